// A program linked as stm2bmp.exe once was: against zlib1.dll, which no
// Windows has. tests/windows/check.sh runs it to show that the suite's wine
// lends no zlib1.dll of its own to the programs it tests.
#include <zlib.h>

int main() { return zlibVersion()[0] == '1' ? 0 : 1; }
