#!/usr/bin/env bash
# Build the Debian package of Ferrygate: the three programs stripped, the
# systemd unit and its commented settings file, the manual pages, the bash
# completions and the licence, with a post-install step that creates the
# store key.  Builds into build-package/ and prints the path of the .deb on
# its last line.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh
need=()
command -v dpkg-shlibdeps >/dev/null 2>&1 || need+=(dpkg-dev)
if [ ${#need[@]} -gt 0 ]; then
  sudo=""
  [ "$(id -u)" -eq 0 ] || sudo="sudo"
  $sudo apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${need[@]}" </dev/null
fi

dir=build-package
stage=$dir/stage
cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX=/usr \
  -DFERRYGATE_TESTS=OFF -DFERRYGATE_INSTALL_CREATE_KEY=OFF \
  -DFERRYGATE_SYSTEMD_UNIT_DIR=/lib/systemd/system >/dev/null
cmake --build "$dir" --target ferrygate ferrygatectl ferrygate-reg man_pages
rm -rf "$stage"
DESTDIR="$PWD/$stage" cmake --install "$dir" --strip >/dev/null

for page in ferrygate ferrygatectl ferrygate-reg; do
  [ -f "$stage/usr/share/man/man8/$page.8" ] || { echo "package: manual page $page.8 was not built" >&2; exit 1; }
  gzip -9n "$stage/usr/share/man/man8/$page.8"
done
install -D -m 0644 LICENSE "$stage/usr/share/doc/ferrygate/copyright"
# The service's settings, every one commented out: a file of the
# administrator's, which an upgrade keeps as it was edited.
install -D -m 0644 contrib/debian/ferrygate.default "$stage/etc/default/ferrygate"

version=$("$dir/ferrygate" --version | sed -n 's/^ferrygate //p')
arch=$(dpkg --print-architecture)
# The libraries the programs link, as dpkg-shlibdeps finds them.
shlib=$(mktemp -d)
trap 'rm -rf "$shlib"' EXIT
mkdir -p "$shlib/debian"
printf 'Source: ferrygate\n\nPackage: ferrygate\nArchitecture: any\n' >"$shlib/debian/control"
depends=$(cd "$shlib" && dpkg-shlibdeps -O "$OLDPWD/$stage/usr/bin/ferrygate" "$OLDPWD/$stage/usr/bin/ferrygatectl" \
            "$OLDPWD/$stage/usr/bin/ferrygate-reg" 2>/dev/null | sed -n 's/^shlibs:Depends=//p')
size=$(du -sk --exclude=DEBIAN "$stage" | cut -f1)

mkdir -p "$stage/DEBIAN"
sed -e "s/@VERSION@/$version/" -e "s/@ARCH@/$arch/" -e "s/@SIZE@/$size/" -e "s/@DEPENDS@/$depends/" \
  contrib/debian/control.in >"$stage/DEBIAN/control"
install -m 0755 contrib/debian/postinst contrib/debian/prerm contrib/debian/postrm "$stage/DEBIAN/"
echo /etc/default/ferrygate >"$stage/DEBIAN/conffiles"
(cd "$stage" && find . -path ./DEBIAN -prune -o -type f -printf '%P\0' | sort -z | xargs -0 md5sum) \
  >"$stage/DEBIAN/md5sums"

deb="$dir/ferrygate_${version}_${arch}.deb"
dpkg-deb --root-owner-group -Zxz --build "$stage" "$deb" >/dev/null
echo "$deb"
