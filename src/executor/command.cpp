#include "executor/command.hpp"

#include <algorithm>
#include <array>

#include "base/text.hpp"

namespace zelk::executor {

namespace {

struct ScriptProgram {
  Interpreter interpreter;
  std::string_view program;
  std::string_view flag;
};

constexpr std::array<ScriptProgram, 7> kScriptPrograms{{
    {Interpreter::Bash, "/bin/bash", "-c"},
    {Interpreter::Sh, "/bin/sh", "-c"},
    {Interpreter::Rhai, "rhai", "-c"},
    {Interpreter::Python3, "/usr/bin/python3", "-c"},
    {Interpreter::Bun, "bun", "-e"},
    {Interpreter::Node, "node", "-e"},
    {Interpreter::Nushell, "nu", "-c"},
}};

}  // namespace

std::vector<std::string> split_words(std::string_view script) {
  std::vector<std::string> words;
  for (script = trim_start(script); !script.empty(); script = trim_start(script)) {
    // A word ends where white space starts, which trim_start tells by taking something away.
    std::size_t end = 0;
    while (end < script.size() && trim_start(script.substr(end)).size() == script.size() - end)
      end += std::max<std::size_t>(utf8_sequence(script.substr(end)).length, 1);
    words.emplace_back(script.substr(0, end));
    script.remove_prefix(end);
  }
  return words;
}

std::optional<ProgramLine> program_line(Interpreter interpreter, const std::string& script) {
  for (const auto& entry : kScriptPrograms)
    if (entry.interpreter == interpreter)
      return ProgramLine{std::string(entry.program), {std::string(entry.flag), script}};
  if (interpreter != Interpreter::Exec) return std::nullopt;
  auto words = split_words(script);
  if (words.empty()) return ProgramLine{script, {}};
  ProgramLine line{std::move(words.front()), {}};
  line.args.assign(std::make_move_iterator(words.begin() + 1), std::make_move_iterator(words.end()));
  return line;
}

}  // namespace zelk::executor
