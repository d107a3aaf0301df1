// The program's entry: the heap, the signal handlers, the console, the command line.
#include <string>
#include <vector>

#include "command_line.h"
#include "console.h"
#include "io/heap.h"
#include "signals.h"

int main(int argc, char** argv) {
  stm2bmp::share_one_heap();
  stm2bmp::signals::install();
  stm2bmp::console con;
  return stm2bmp::start(con, stm2bmp::program_arguments(argc, argv));
}
