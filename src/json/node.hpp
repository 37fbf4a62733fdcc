// The tree that records are read from. Text is parsed into it with the position after each value;
// an in-memory JSON value converts into it without positions. Object members keep their order and
// repeats, so a record reader can refuse a field named twice in text.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "json/error.hpp"
#include "json/value.hpp"

namespace zelk::json {

struct Node {
  enum class Kind : std::uint8_t { Null, Bool, Unsigned, Signed, Float, String, Array, Object };

  Kind kind = Kind::Null;
  bool boolean = false;
  std::uint64_t u = 0;
  std::int64_t i = 0;
  double f = 0;
  std::string text;               // a string's content
  std::vector<Node> items;        // array elements, or object member values
  std::vector<std::string> keys;  // object member keys, parallel to `items`
  std::uint32_t line = 0;         // position after the value; 0 in the value form
  std::uint32_t column = 0;

  bool positioned() const { return line != 0; }

  // An error located at this value.
  Error error(std::string message) const;
  // The unexpected part of an invalid-type or invalid-value error for this value.
  std::string unexpected() const;
  Error invalid_type(std::string_view expected) const;
  Error invalid_value(std::string_view expected) const;

  Json to_value() const;
  static Node from_value(const Json& value);
};

// Parses one JSON value from the whole text: only white space may follow it.
Result<Node, Error> parse(std::string_view text);

// Parses JSON text into an in-memory value.
Result<Json, Error> parse_value(std::string_view text);

}  // namespace zelk::json
