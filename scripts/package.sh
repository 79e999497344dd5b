#!/usr/bin/env bash
# Makes the Debian package from a finished build tree and checks it: lintian,
# the desktop entry, and the control fields the update service compares with
# the build's settings.
#
#   ./scripts/package.sh [BUILD_DIR]     # default: build/
# Prints the package's path on its last line.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-$root/build}" && pwd)
out=$build/package
rm -rf "$out"
mkdir -p "$out"

cmake --build "$build" --target kavri_icons kavri_manual kavri_changelog FenwardenApp KavriGuard kavri_platform_tools >/dev/null
(cd "$build" && cpack -G DEB -B "$out" >"$out/cpack.log" 2>&1) || { cat "$out/cpack.log"; exit 1; }

setting() { sed -n "s/^$1:[A-Z]*=//p" "$build/CMakeCache.txt"; }
name=$(setting KAVRI_DEB_PACKAGE)
arch=$(setting KAVRI_DEB_ARCHITECTURE)
version=$(sed -n 's/^CMAKE_PROJECT_VERSION:[A-Z]*=//p' "$build/CMakeCache.txt")
deb=$out/${name}_${version}_${arch}.deb
[[ -f $deb ]] || { echo "package: $deb was not made" >&2; ls "$out" >&2; exit 1; }

fail=0
check() { # field expected
  local got
  got=$(dpkg-deb --field "$deb" "$1")
  if [[ $got != "$2" ]]; then
    echo "package: $1 is '$got', the update service expects '$2'" >&2
    fail=1
  fi
}
check Package "$name"
check Version "$version"
check Architecture "$arch"

contents=$(dpkg-deb --contents "$deb")
for path in ./usr/bin/FenwardenApp ./usr/libexec/kavri/KavriGuard ./usr/libexec/kavri/hdiutil \
            ./usr/libexec/kavri/kavri-diskimage-helper ./usr/share/man/man1/FenwardenApp.1.gz \
            ./usr/share/icons/hicolor/scalable/apps/ ./usr/share/polkit-1/rules.d/50-kavri-udisks.rules \
            ./usr/lib/udev/rules.d/60-kavri-loop.rules; do
  grep -qF " $path" <<<"$contents" || { echo "package: $path is missing" >&2; fail=1; }
done
# The files under /etc that the package changes belong to others; its
# maintainer scripts add its lines there instead of shipping them.
if grep -qF ' ./etc/' <<<"$contents"; then
  echo "package: ships files under /etc" >&2
  fail=1
fi

unpacked=$(mktemp -d)
trap 'rm -rf "$unpacked"' EXIT
dpkg-deb -x "$deb" "$unpacked"
desktop-file-validate "$unpacked"/usr/share/applications/*.desktop || fail=1
control=$unpacked/DEBIAN
dpkg-deb -e "$deb" "$control"
grep -qxF "btrfs_allow='$(sed -n 's/^btrfs_allow=/&/p' "$root/Resources/udisks2/mount_options.conf")'" "$control/postinst" ||
  { echo "package: the postinst does not carry the udisks2 mount-options line" >&2; fail=1; }

# Errors and warnings fail the check: each is mended, or overridden in the
# package with its reason.
if ! lintian --fail-on error,warning --suppress-tags bad-distribution-in-changes-file "$deb" >"$out/lintian.log" 2>&1; then
  cat "$out/lintian.log" >&2
  fail=1
fi
cat "$out/lintian.log"
((fail == 0)) || exit 1
echo "$deb"
