// The program's entry: the signal handlers, the console, the command line.
#include <string>
#include <vector>

#include "command_line.h"
#include "console.h"
#include "signals.h"

int main(int argc, char** argv) {
  stm2bmp::signals::install();
  stm2bmp::console con;
  return stm2bmp::start(con, stm2bmp::program_arguments(argc, argv));
}
