// The program line of a job: the program and arguments that run a script under its interpreter.
// Plain process jobs and terminal jobs build their commands from the same table.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "records/enums.hpp"

namespace zelk::executor {

struct ProgramLine {
  std::string program;  // a path, or a name looked up on the child's PATH
  std::vector<std::string> args;
  bool operator==(const ProgramLine&) const = default;
};

// The words of an "exec" script: split at runs of Unicode white space, with no quoting, escaping
// or expansion.
std::vector<std::string> split_words(std::string_view script);

// The whole script is one argument after the interpreter's flag ("-e" for the JavaScript runtimes,
// whose "-c" only checks syntax); "exec" runs the script's first word with the others as its
// arguments, and a script without words as the program name. Nothing for "ai" and "mcp", which
// start no process.
std::optional<ProgramLine> program_line(Interpreter interpreter, const std::string& script);

}  // namespace zelk::executor
