#include "main/program.hpp"

#include <cstdio>

namespace korvel::main {

int program_main(int, char**) {
  std::fputs("Error: this build does not have its command line yet\n", stderr);
  return 1;
}

}  // namespace korvel::main
