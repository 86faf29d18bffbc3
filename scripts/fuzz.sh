#!/usr/bin/env bash
# Build the fuzz targets with clang, AddressSanitizer and
# UndefinedBehaviorSanitizer into build-fuzz/, and run each for SECONDS
# (default 30) from its seed corpus in fuzz/corpus/TARGET/.  Fails when a
# target crashes or one of its checks fails; the input that did it is kept
# in build-fuzz/artifacts/.
#
#   scripts/fuzz.sh [SECONDS] [TARGET...]
#
# A new target is one ferrygate_add_fuzzer line in CMakeLists.txt and one
# entry in TARGETS below (and its seeds in fuzz/corpus/TARGET/).
set -euo pipefail
cd "$(dirname "$0")/.."

TARGETS=(
  fuzz_load         # LoadRegistrations on fuzzed store values: the reading rules
  fuzz_regfile      # ferrygate-reg's REGEDIT4 import and export
  fuzz_session      # an administrative session's line reader, parsers and replies
)

seconds=${1:-30}
[ $# -gt 0 ] && shift
[ $# -gt 0 ] && TARGETS=("$@")
case "$seconds" in
  ''|*[!0-9]*) echo "usage: $0 [SECONDS] [TARGET...]" >&2; exit 2 ;;
esac

# clang, and the fuzzer runtime of that clang's version.
scripts/deps.sh clang
version=$(clang --version | sed -n 's/.*clang version \([0-9]*\).*/\1/p' | head -n 1)
scripts/deps.sh clang "libclang-rt-$version-dev"

dir=build-fuzz
CC=clang CXX=clang++ cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DFERRYGATE_FUZZ=ON -DFERRYGATE_TESTS=OFF >/dev/null
cmake --build "$dir" --target "${TARGETS[@]}"

mkdir -p "$dir/artifacts" "$dir/logs"
# New inputs go to a scratch corpus; the seeds in the repository stay as they are.
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
export ASAN_OPTIONS=abort_on_error=1:detect_leaks=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
failed=()
for target in "${TARGETS[@]}"; do
  mkdir -p "$work/$target" "fuzz/corpus/$target"
  log="$dir/logs/$target.log"
  echo "== $target for $seconds s"
  if "$dir/$target" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
       -artifact_prefix="$dir/artifacts/$target-" "$work/$target" "fuzz/corpus/$target" >"$log" 2>&1; then
    grep -E '^(stat::number_of_executed_units|Done )' "$log" || true
  else
    tail -n 60 "$log"
    echo "$target FAILED (log: $log)" >&2
    failed+=("$target")
  fi
done
if [ ${#failed[@]} -gt 0 ]; then
  echo "fuzzing failed: ${failed[*]}" >&2
  exit 1
fi
echo "fuzzing passed: ${TARGETS[*]}"
