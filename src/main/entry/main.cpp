/*
 * Hands the arguments to program_main and exits with its status.
 */
#include "main/program.hpp"

int main(int argc, char** argv) { return korvel::main::program_main(argc, argv); }
