#pragma once

namespace korvel::main {

// Parses the command line, runs one command and returns the process exit status.
int program_main(int argc, char** argv);

}  // namespace korvel::main
