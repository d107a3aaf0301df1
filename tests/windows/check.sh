#!/usr/bin/env bash
# The Windows program's checks: its import table, its suite cross-built and
# run under wine, its zip, then the differential against the Linux program.
# Any failure fails the run.
#
#   tests/windows/check.sh LINUX_BUILD WINDOWS_BUILD
#
# LINUX_BUILD holds a built stm2bmp and make_sample; WINDOWS_BUILD is made
# (or used again) with the suite. The wine prefix lives in WINDOWS_BUILD/wine,
# made once; its server is kept running for the checks and stopped after.
# JOBS sets the build's parallel jobs (all the cores by default).
set -euo pipefail
cd "$(dirname "$0")/../.."
linux=$1 windows=$2
jobs=${JOBS:-$(nproc 2>/dev/null || echo 2)}
mingw=x86_64-w64-mingw32

cmake -S . -B "$windows" -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64.cmake -DCMAKE_BUILD_TYPE=Release -DSTM2BMP_WERROR=ON \
  -DSTM2BMP_TESTS=ON >/dev/null
cmake --build "$windows" -j "$jobs"
# The differential writes today's scan files from legacy ones with this.
cmake --build "$linux" -j "$jobs" --target make_scan_files

# The program may import only DLLs that every Windows has: anything else
# (zlib1.dll, a MinGW runtime DLL) is missing where the zip is unpacked.
allowed="kernel32.dll msvcrt.dll advapi32.dll ntdll.dll user32.dll gdi32.dll shell32.dll shlwapi.dll ole32.dll
  oleaut32.dll ws2_32.dll bcrypt.dll crypt32.dll secur32.dll userenv.dll version.dll"
check_imports() {
  local imports foreign=()
  imports=$($mingw-objdump -p "$1" | awk '/DLL Name:/ { print tolower($3) }')
  [ -n "$imports" ] || { echo "$1: no import table read"; exit 1; }
  for dll in $imports; do
    [[ " $(echo $allowed) " == *" $dll "* ]] || foreign+=("$dll")
  done
  if [ "${#foreign[@]}" -gt 0 ]; then
    echo "$1 imports DLLs that are not Windows' own: ${foreign[*]}"
    exit 1
  fi
  echo "$1 imports only Windows' own DLLs: $(echo $imports)"
}
check_imports "$windows/stm2bmp.exe"

export WINEPREFIX=$PWD/$windows/wine WINEDEBUG=-all
unset WINEPATH WINEDLLPATH WINEDLLOVERRIDES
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

# Wine has a zlib1.dll of its own, which it would lend to a program that
# imports one. Its own user32 needs it, and so do conhost and cmd, so it is
# taken away from the programs under test alone: each by its name, in the
# registry's per-program DLL overrides (an empty one disables the DLL).
# zlib_probe.exe is linked against zlib1.dll, as stm2bmp.exe once was: it
# must fail to start here, and start under another name.
probe=$windows/zlib_probe.exe
$mingw-g++-posix -O -o "$probe" tests/windows/zlib_probe.cpp -lz
cp "$probe" "$windows/zlib_probe_lent.exe"
overrides=$windows/no-zlib1.reg
{
  printf 'REGEDIT4\r\n'
  find "$windows" -path "$windows/wine" -prune -o -name '*.exe' -not -name zlib_probe_lent.exe -printf '%f\n' | sort -u |
    while read -r exe; do
      printf '\r\n[HKEY_CURRENT_USER\\Software\\Wine\\AppDefaults\\%s\\DllOverrides]\r\n"zlib1"=""\r\n' "$exe"
    done
} >"$overrides"
wine reg import "$(winepath -w "$overrides")" </dev/null >/dev/null 2>&1
wine "$windows/zlib_probe_lent.exe" </dev/null || { echo "the probe does not start even with wine's zlib1.dll"; exit 1; }
if wine "$probe" </dev/null 2>/dev/null; then
  echo "wine still lends its zlib1.dll to the programs under test"
  exit 1
fi
echo "wine's zlib1.dll is kept from the programs under test (a program that imports it fails to start)"

# A test that fails is run once more before the suite fails: now and then,
# on a loaded machine, wine ends a program it has just started before the
# program prints a line (seen once in many runs, on a console test, in
# 0.1 s and without a word of output). A fault of the program fails twice.
(cd "$windows" && ctest --output-on-failure -j "$jobs" --repeat until-pass:2)

# The zip holds the program, the Windows README, the manual and the licence,
# the texts in ASCII with CR LF line ends, and the program in it runs where
# it is unpacked.
(cd "$windows" && cpack -G ZIP >/dev/null)
unpacked=$windows/unpacked
rm -rf "$unpacked"
zip=$(ls "$windows"/stm2bmp-*-win64.zip)
/usr/bin/python3 - "$zip" <<'PY'
import sys, zipfile
wanted = {"stm2bmp.exe", "README.txt", "stm2bmp-manual.txt", "LICENSE.txt"}
names = zipfile.ZipFile(sys.argv[1]).namelist()
held = {n.split("/", 1)[1] for n in names if not n.endswith("/")}
faults = [f"the zip lacks {n}" for n in sorted(wanted - held)]
faults += [f"the zip holds {n}, which it should not" for n in sorted(held - wanted)]
for n in names:
    if not n.endswith(".txt"):
        continue
    text = zipfile.ZipFile(sys.argv[1]).read(n)
    if not text:
        faults.append(f"{n} is empty")
    if any(b > 0x7E or (b < 0x20 and b not in b"\r\n\t\f") for b in text):
        faults.append(f"{n} is not plain ASCII")
    if text.count(b"\n") != text.count(b"\r\n") or text.count(b"\r") != text.count(b"\r\n") or not text.endswith(b"\r\n"):
        faults.append(f"{n} has line ends other than CR LF")
if faults:
    sys.exit("\n".join(faults))
PY
/usr/bin/python3 -m zipfile -e "$zip" "$unpacked"
exe=$(ls "$unpacked"/stm2bmp-*-win64/stm2bmp.exe)
check_imports "$exe"
version=$(wine "$exe" --version </dev/null)
[[ $version == "stm2bmp "* ]] || { echo "the program in the zip does not run: $version"; exit 1; }
echo "the zip holds stm2bmp.exe, README.txt, stm2bmp-manual.txt and LICENSE.txt (ASCII, CR LF), and the program runs"
/usr/bin/python3 tests/windows/differential.py "$linux" "$windows" "$windows/differential"
