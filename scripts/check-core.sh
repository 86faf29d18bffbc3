#!/usr/bin/env bash
# The system's own logic reaches the operating system only through the
# platform headers: no system header and no platform #ifdef outside
# src/platform.
set -euo pipefail
cd "$(dirname "$0")/.."
bad=$(grep -nE '^\s*#\s*include\s*<(sys/|netinet/|arpa/|unistd|fcntl|poll|signal|pthread|windows|winsock|ws2|termios|dlfcn)' \
        src/common src/host src/control src/registrations src/forwarders -r || true)
bad+=$(grep -nE '^\s*#\s*(if|ifdef|ifndef|elif).*(_WIN32|__linux__|__unix__|_POSIX|__APPLE__|WIN32)' \
        src/common src/host src/control src/registrations src/forwarders -r || true)
if [ -n "$bad" ]; then
  echo "$bad"
  echo "system code must reach the platform only through src/platform/*.h" >&2
  exit 1
fi
echo "core is platform-free"
