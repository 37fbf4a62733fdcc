// A JSON reading error: its message and, when read from text, the line and column where the
// reader stood. Malformed text is told apart from well-formed JSON that does not fit the record.
#pragma once

#include <cstdint>
#include <string>

namespace zelk::json {

struct Error {
  enum class Kind : std::uint8_t { Syntax, Data };

  std::string message;
  Kind kind = Kind::Data;
  std::uint32_t line = 0;  // 0 in the value form, which has no position
  std::uint32_t column = 0;

  // The message, with " at line {} column {}" when the error has a position.
  std::string text() const;
  bool is_syntax() const { return kind == Kind::Syntax; }
};

}  // namespace zelk::json
