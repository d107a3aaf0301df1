#!/usr/bin/env bash
# The Windows program's checks: its suite cross-built and run under wine, its
# zip, then the differential against the Linux program. Any failure fails the
# run.
#
#   tests/windows/check.sh LINUX_BUILD WINDOWS_BUILD
#
# LINUX_BUILD holds a built stm2bmp and make_sample; WINDOWS_BUILD is made
# (or used again) with the suite. The wine prefix lives in WINDOWS_BUILD/wine,
# made once; its server is kept running for the checks and stopped after.
set -euo pipefail
cd "$(dirname "$0")/../.."
linux=$1 windows=$2
jobs=${JOBS:-$(nproc 2>/dev/null || echo 2)}

cmake -S . -B "$windows" -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64.cmake -DCMAKE_BUILD_TYPE=Release -DSTM2BMP_WERROR=ON \
  -DSTM2BMP_TESTS=ON >/dev/null
cmake --build "$windows" -j "$jobs"
# The differential writes today's scan files from legacy ones with this.
cmake --build "$linux" -j "$jobs" --target make_scan_files

export WINEPREFIX=$PWD/$windows/wine WINEDEBUG=-all
seconds() { date +%s.%N; }
start=$(seconds)
# One server for every run, made first so that the prefix is made with it;
# then wine's own services start here, with nothing of a test's output for
# them to hold open.
mkdir -p "$WINEPREFIX"
wineserver -p
trap 'wineserver -k 2>/dev/null || true' EXIT
if [ ! -f "$WINEPREFIX/system.reg" ]; then wineboot -i </dev/null >/dev/null 2>&1; fi
wine cmd /c exit </dev/null >/dev/null 2>&1
echo "wine prefix ready in $(awk "BEGIN { printf \"%.1f\", $(seconds) - $start }") s"

(cd "$windows" && ctest --output-on-failure -j "$jobs")

# The zip holds the program, the README and the manual, and the program in
# it runs where it is unpacked.
(cd "$windows" && cpack -G ZIP >/dev/null)
unpacked=$windows/unpacked
rm -rf "$unpacked"
/usr/bin/python3 -m zipfile -e "$(ls "$windows"/stm2bmp-*-win64.zip)" "$unpacked"
for f in stm2bmp.exe README.txt stm2bmp-manual.txt; do
  [ -s "$unpacked"/stm2bmp-*-win64/$f ] || { echo "the zip lacks $f"; exit 1; }
done
version=$(wine "$unpacked"/stm2bmp-*-win64/stm2bmp.exe --version </dev/null)
[[ $version == "stm2bmp "* ]] || { echo "the program in the zip does not run: $version"; exit 1; }
echo "the zip holds stm2bmp.exe, README.txt and stm2bmp-manual.txt, and the program runs"
/usr/bin/python3 tests/windows/differential.py "$linux" "$windows" "$windows/differential"
