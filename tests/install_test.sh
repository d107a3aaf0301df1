#!/usr/bin/env bash
# The installed tree and the Debian package hold the program and its manual
# page, and the manual page renders without a warning.
# usage: install_test.sh BUILD_DIR SOURCE_DIR
set -euo pipefail
build=$1
source=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

command -v groff >/dev/null || { echo "groff is missing: install the Debian package groff-base"; exit 1; }
groff_out=$(groff -ww -z -man "$source/docs/stm2bmp.1" 2>&1)
[ -z "$groff_out" ] || { echo "groff warns: $groff_out"; exit 1; }

cmake --install "$build" --prefix "$work/prefix" >/dev/null
for f in bin/stm2bmp share/man/man1/stm2bmp.1; do
  [ -f "$work/prefix/$f" ] || { echo "the installed tree lacks $f"; exit 1; }
done
"$work/prefix/bin/stm2bmp" --version | grep -q '^stm2bmp ' || { echo "the installed program does not run"; exit 1; }

command -v dpkg-deb >/dev/null || { echo "dpkg-deb is missing: install the Debian package dpkg"; exit 1; }
(cd "$build" && cpack -G DEB -B "$work/package" >/dev/null)
deb=$(ls "$work"/package/*.deb)
contents=$(dpkg-deb -c "$deb")
for f in ./usr/bin/stm2bmp ./usr/share/man/man1/stm2bmp.1; do
  grep -q " $f\$" <<<"$contents" || { echo "the package lacks $f:"; echo "$contents"; exit 1; }
done
echo "installed tree and $(basename "$deb") hold the program and its manual page"
