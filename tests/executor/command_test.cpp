#include "executor/command.hpp"

#include <gtest/gtest.h>

namespace zelk::executor {
namespace {

using Args = std::vector<std::string>;

TEST(ProgramLine, ScriptInterpretersTakeTheWholeScriptAsOneArgument) {
  const std::string script = "echo 'a b'; exit 3";
  struct Case {
    Interpreter interpreter;
    ProgramLine expected;
  };
  const Case cases[] = {
      {Interpreter::Bash, {"/bin/bash", {"-c", script}}},
      {Interpreter::Sh, {"/bin/sh", {"-c", script}}},
      {Interpreter::Rhai, {"rhai", {"-c", script}}},
      {Interpreter::Python3, {"/usr/bin/python3", {"-c", script}}},
      {Interpreter::Bun, {"bun", {"-e", script}}},
      {Interpreter::Node, {"node", {"-e", script}}},
      {Interpreter::Nushell, {"nu", {"-c", script}}},
  };
  for (const auto& c : cases) EXPECT_EQ(program_line(c.interpreter, script), c.expected);
  EXPECT_EQ(program_line(Interpreter::Ai, script), std::nullopt);
  EXPECT_EQ(program_line(Interpreter::Mcp, script), std::nullopt);
}

TEST(ProgramLine, ExecSplitsAtUnicodeWhiteSpaceWithoutQuoting) {
  EXPECT_EQ(program_line(Interpreter::Exec, "  ls   -la \t /tmp  \n"), (ProgramLine{"ls", {"-la", "/tmp"}}));
  EXPECT_EQ(program_line(Interpreter::Exec, "echo \"a b\" 'c'"),
            (ProgramLine{"echo", {"\"a", "b\"", "'c'"}}));
  // U+3000 IDEOGRAPHIC SPACE and U+00A0 NO-BREAK SPACE are white space too.
  EXPECT_EQ(program_line(Interpreter::Exec, "a\u3000b\u00a0c"), (ProgramLine{"a", {"b", "c"}}));
  // Letters beyond ASCII stay whole.
  EXPECT_EQ(program_line(Interpreter::Exec, "échö 备份"), (ProgramLine{"échö", {"备份"}}));
  // A script of white space alone is the program name as it stands; the spawn then fails.
  EXPECT_EQ(program_line(Interpreter::Exec, "  \t "), (ProgramLine{"  \t ", {}}));
  EXPECT_EQ(split_words(""), Args{});
  // A stray lead byte is one byte: the white space after it still ends the word.
  EXPECT_EQ(split_words("a\xF0 b"), (Args{"a\xF0", "b"}));
}

}  // namespace
}  // namespace zelk::executor
