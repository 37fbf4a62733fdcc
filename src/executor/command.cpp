#include "executor/command.hpp"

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

// The length of the UTF-8 sequence that `lead` starts; 1 for a byte that starts none.
std::size_t sequence_length(unsigned char lead) {
  if (lead >= 0xF0 && lead < 0xF8) return 4;
  if (lead >= 0xE0) return lead < 0xF0 ? 3 : 1;
  if (lead >= 0xC0) return 2;
  return 1;
}

}  // namespace

std::vector<std::string> split_words(std::string_view script) {
  std::vector<std::string> words;
  for (script = trim_start(script); !script.empty(); script = trim_start(script)) {
    // A word ends where white space starts, which trim_start tells by taking something away.
    std::size_t end = 0;
    while (end < script.size() && trim_start(script.substr(end)).size() == script.size() - end)
      end += std::min(sequence_length(static_cast<unsigned char>(script[end])), script.size() - end);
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
