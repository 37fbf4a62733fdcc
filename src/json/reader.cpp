// The JSON text parser. Its error texts and the nesting limit are part of the interface.
#include <charconv>
#include <cmath>
#include <cstdlib>

#include "base/text.hpp"
#include "json/node.hpp"

namespace zelk::json {

namespace {

// The outermost container has depth 1 and each nested one adds 1; a container is refused once its
// depth reaches this number. So 127 nested arrays parse and the 128th opening bracket fails. This
// also bounds the stack used by the recursion through value(), array() and object().
constexpr int kMaxDepth = 128;

// A recursive-descent reader around one cursor, i_, that only moves forward. value() looks at one
// character and hands over to the method for that kind, which leaves the cursor just past what it
// consumed. The first error is passed up through the callers and the partly filled tree is
// dropped. The text is viewed, not owned, so it must outlive the parser.
class Parser {
 public:
  explicit Parser(std::string_view text) : s_(text) {}

  Result<Node, Error> parse_whole() {
    Node node;
    if (auto r = value(node, 0); !r) return unexpected(r.error());
    skip_ws();
    // Without this test `nullx` would pass as null, since ident() stops after the last letter of
    // its word.
    if (i_ < s_.size()) return unexpected(fail_here("trailing characters"));
    return node;
  }

 private:
  std::string_view s_;
  std::size_t i_ = 0;
  std::uint32_t line_ = 1;
  // Offset of the first byte of the current line. Columns are byte distances from it, so a
  // two-byte character moves the column by two.
  std::size_t line_start_ = 0;

  using Status = Result<void, Error>;

  Error make(std::string message, std::size_t column) const {
    return Error{std::move(message), Error::Kind::Syntax, line_, static_cast<std::uint32_t>(column)};
  }
  // An error at the character under the reader.
  Error fail_here(std::string message) const { return make(std::move(message), i_ - line_start_ + 1); }
  // An error at the end of the text.
  Error fail_eof(std::string message) const { return make(std::move(message), i_ - line_start_); }

  // Call this right after the value's last character is consumed. The cursor then stands one past
  // it, so the plain difference is already the 1-based column of that character: after `true` at
  // the start of a line, i_ is 4 and so is the column.
  void mark_end(Node& node) const {
    node.line = line_;
    node.column = static_cast<std::uint32_t>(i_ - line_start_);
  }

  void skip_ws() {
    while (i_ < s_.size()) {
      const char c = s_[i_];
      // Lines are counted only here. That is enough because a raw newline is refused inside
      // strings and cannot be part of a number or word.
      if (c == '\n') {
        ++line_;
        line_start_ = i_ + 1;
      } else if (c != ' ' && c != '\t' && c != '\r') {
        return;
      }
      ++i_;
    }
  }

  bool at_end() const { return i_ >= s_.size(); }
  char peek() const { return s_[i_]; }

  Status value(Node& node, int depth) {
    skip_ws();
    if (at_end()) return unexpected(fail_eof("EOF while parsing a value"));
    switch (peek()) {
      case 'n': return ident(node, "null", Node::Kind::Null, false);
      case 't': return ident(node, "true", Node::Kind::Bool, true);
      case 'f': return ident(node, "false", Node::Kind::Bool, false);
      case '"':
        node.kind = Node::Kind::String;
        ++i_;
        if (auto r = string(node.text); !r) return r;
        mark_end(node);
        return {};
      case '[': return array(node, depth + 1);
      case '{': return object(node, depth + 1);
      default:
        if (peek() == '-' || (peek() >= '0' && peek() <= '9')) return number(node);
        return unexpected(fail_here("expected value"));
    }
  }

  Status ident(Node& node, std::string_view word, Node::Kind kind, bool truth) {
    // Text that ends early, such as `tru`, is an EOF error, while a wrong letter is reported where
    // it stands: `trux` fails at column 4.
    for (char expected : word) {
      if (at_end()) return unexpected(fail_eof("EOF while parsing a value"));
      if (peek() != expected) return unexpected(fail_here("expected ident"));
      ++i_;
    }
    node.kind = kind;
    node.boolean = truth;
    mark_end(node);
    return {};
  }

  static bool digit(char c) { return c >= '0' && c <= '9'; }

  // Checks the JSON grammar by hand before converting, because strtod alone would also take forms
  // that JSON forbids, such as `1.` or `0x10`. Integers that fit keep a 64-bit kind; a fraction or
  // an exponent makes a Float, even for `1e2`.
  Status number(Node& node) {
    const std::size_t start = i_;
    const bool negative = peek() == '-';
    if (negative) ++i_;
    if (at_end()) return unexpected(fail_eof("EOF while parsing a value"));
    if (!digit(peek())) return unexpected(fail_here("invalid number"));
    if (peek() == '0') {
      ++i_;
      // A leading zero must be the whole integer part: `0` and `0.5` pass, `01` fails at the 1.
      if (!at_end() && digit(peek())) return unexpected(fail_here("invalid number"));
    } else {
      while (!at_end() && digit(peek())) ++i_;
    }
    bool is_float = false;
    if (!at_end() && peek() == '.') {
      is_float = true;
      ++i_;
      if (at_end()) return unexpected(fail_eof("EOF while parsing a value"));
      if (!digit(peek())) return unexpected(fail_here("invalid number"));
      while (!at_end() && digit(peek())) ++i_;
    }
    if (!at_end() && (peek() == 'e' || peek() == 'E')) {
      is_float = true;
      ++i_;
      if (!at_end() && (peek() == '+' || peek() == '-')) ++i_;
      if (at_end()) return unexpected(fail_eof("EOF while parsing a value"));
      if (!digit(peek())) return unexpected(fail_here("invalid number"));
      while (!at_end() && digit(peek())) ++i_;
    }
    const auto text = s_.substr(start, i_ - start);
    if (!is_float) {
      const auto digits = negative ? text.substr(1) : text;
      std::uint64_t magnitude = 0;
      auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), magnitude);
      if (ec == std::errc{}) {
        // `-0` is stored as Unsigned 0, so a Signed node from the parser is always below zero.
        if (!negative || magnitude == 0) {
          node.kind = Node::Kind::Unsigned;
          node.u = magnitude;
          mark_end(node);
          return {};
        }
        // The negative range reaches one further than the positive, down to -9223372036854775808.
        // Subtracting in unsigned arithmetic wraps instead of overflowing: magnitude 5 becomes
        // 2^64 - 5, which casts to -5. Anything beyond the range falls through to the float path.
        if (magnitude <= static_cast<std::uint64_t>(INT64_MAX) + 1) {
          node.kind = Node::Kind::Signed;
          node.i = static_cast<std::int64_t>(0 - magnitude);
          mark_end(node);
          return {};
        }
      }
    }
    // Floats, and integers too large for 64 bits.
    const std::string copy(text);
    // strtod reads up to a terminating null, which a slice of the text does not have; hence the
    // copy.
    char* end = nullptr;
    const double d = std::strtod(copy.c_str(), &end);
    // A value too large for a double, such as `1e999`, comes back infinite and is refused, while a
    // tiny one such as `1e-999` is accepted as zero or close to it. The cursor is already past the
    // number, so the column is that of its last character.
    if (std::isinf(d)) return unexpected(make("number out of range", i_ - line_start_));
    node.kind = Node::Kind::Float;
    node.f = d;
    mark_end(node);
    return {};
  }

  Result<std::uint16_t, Error> hex4() {
    std::uint16_t n = 0;
    for (int k = 0; k < 4; ++k) {
      if (at_end()) return unexpected(fail_eof("EOF while parsing a string"));
      const char c = peek();
      int d;
      if (c >= '0' && c <= '9')
        d = c - '0';
      else if (c >= 'a' && c <= 'f')
        d = c - 'a' + 10;
      else if (c >= 'A' && c <= 'F')
        d = c - 'A' + 10;
      else
        return unexpected(fail_here("invalid escape"));
      n = static_cast<std::uint16_t>(n * 16 + d);
      ++i_;
    }
    return n;
  }

  // The first byte's high bits give the sequence length and each later byte carries six bits.
  // 0x20AC takes the three-byte branch: 0xE0 | 2, 0x80 | 2 and 0x80 | 0x2C give E2 82 AC. string()
  // must reject or combine surrogates before calling, as nothing here tests for them.
  static void append_utf8(std::string& out, char32_t c) {
    if (c < 0x80) {
      out += static_cast<char>(c);
    } else if (c < 0x800) {
      out += static_cast<char>(0xC0 | (c >> 6));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
      out += static_cast<char>(0xE0 | (c >> 12));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | (c >> 18));
      out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    }
  }

  // Reads the rest of a string whose opening quote has been consumed.
  Status string(std::string& out) {
    // Each round appends a run of plain ASCII in one go, then deals with the byte that stopped it:
    // the closing quote, a control character, a multi-byte character or an escape.
    while (true) {
      std::size_t run = i_;
      while (i_ < s_.size()) {
        const auto c = static_cast<unsigned char>(s_[i_]);
        if (c == '"' || c == '\\' || c < 0x20 || c >= 0x80) break;
        ++i_;
      }
      out.append(s_.substr(run, i_ - run));
      if (at_end()) return unexpected(fail_eof("EOF while parsing a string"));
      const auto c = static_cast<unsigned char>(peek());
      if (c == '"') {
        ++i_;
        return {};
      }
      if (c < 0x20)
        return unexpected(fail_here("control character (\\u0000-\\u001F) found while parsing a string"));
      if (c >= 0x80) {
        if (auto r = utf8_char(out); !r) return r;
        continue;
      }
      ++i_;  // backslash
      if (at_end()) return unexpected(fail_eof("EOF while parsing a string"));
      const char e = peek();
      // Advancing before the switch puts hex4() on its first digit. It is also why the default
      // case computes its column without adding 1: the cursor is already past the bad character.
      ++i_;
      switch (e) {
        case '"': out += '"'; break;
        case '\\': out += '\\'; break;
        case '/': out += '/'; break;
        case 'b': out += '\b'; break;
        case 'f': out += '\f'; break;
        case 'n': out += '\n'; break;
        case 'r': out += '\r'; break;
        case 't': out += '\t'; break;
        case 'u': {
          auto n1 = hex4();
          if (!n1) return unexpected(n1.error());
          // A surrogate pair has to open with D800 to DBFF, so a code from the second half has no
          // partner when it comes first.
          if (*n1 >= 0xDC00 && *n1 <= 0xDFFF)
            return unexpected(fail_here("lone leading surrogate in hex escape"));
          if (*n1 >= 0xD800 && *n1 <= 0xDBFF) {
            if (at_end()) return unexpected(fail_eof("EOF while parsing a string"));
            if (peek() != '\\') return unexpected(fail_here("unexpected end of hex escape"));
            ++i_;
            if (at_end()) return unexpected(fail_eof("EOF while parsing a string"));
            if (peek() != 'u') return unexpected(fail_here("unexpected end of hex escape"));
            ++i_;
            auto n2 = hex4();
            if (!n2) return unexpected(n2.error());
            if (*n2 < 0xDC00 || *n2 > 0xDFFF)
              return unexpected(fail_here("lone leading surrogate in hex escape"));
            append_utf8(out, 0x10000 + ((static_cast<char32_t>(*n1) - 0xD800) << 10) + (*n2 - 0xDC00));
          } else {
            append_utf8(out, *n1);
          }
          break;
        }
        default: return unexpected(make("invalid escape", i_ - line_start_));
      }
    }
  }

  // Copies one multi-byte UTF-8 character, refusing invalid sequences.
  Status utf8_char(std::string& out) {
    const auto sequence = utf8_sequence(s_.substr(i_));
    // Tested before the length, so text that ends in the middle of a character is reported as an
    // EOF and not as an invalid code point.
    if (sequence.cut_short) return unexpected(fail_eof("EOF while parsing a string"));
    if (sequence.length == 0) return unexpected(fail_here("invalid unicode code point"));
    out.append(s_.substr(i_, sequence.length));
    i_ += sequence.length;
    return {};
  }

  Status array(Node& node, int depth) {
    if (depth >= kMaxDepth) return unexpected(fail_here("recursion limit exceeded"));
    node.kind = Node::Kind::Array;
    ++i_;
    skip_ws();
    if (at_end()) return unexpected(fail_eof("EOF while parsing a list"));
    if (peek() == ']') {
      ++i_;
      mark_end(node);
      return {};
    }
    while (true) {
      // The reference to the new element stays valid during the recursion, which appends to that
      // element's own items and never to this node's.
      node.items.emplace_back();
      if (auto r = value(node.items.back(), depth); !r) return r;
      ZELK_TRY(closed, close_or_comma(node, ']', "EOF while parsing a list", "expected `,` or `]`"));
      if (closed) return {};
    }
  }

  Status object(Node& node, int depth) {
    if (depth >= kMaxDepth) return unexpected(fail_here("recursion limit exceeded"));
    node.kind = Node::Kind::Object;
    ++i_;
    skip_ws();
    if (at_end()) return unexpected(fail_eof("EOF while parsing an object"));
    if (peek() == '}') {
      ++i_;
      mark_end(node);
      return {};
    }
    while (true) {
      // peek() needs no end test here: on the first round the checks above, and later
      // close_or_comma(), have skipped white space and ruled out the end of the text.
      if (peek() != '"') return unexpected(fail_here("key must be a string"));
      ++i_;
      // A repeated key is stored again, not merged. Each completed round adds one key and one
      // item, which keeps the two lists parallel.
      node.keys.emplace_back();
      if (auto r = string(node.keys.back()); !r) return r;
      skip_ws();
      if (at_end()) return unexpected(fail_eof("EOF while parsing an object"));
      if (peek() != ':') return unexpected(fail_here("expected `:`"));
      ++i_;
      node.items.emplace_back();
      if (auto r = value(node.items.back(), depth); !r) return r;
      ZELK_TRY(closed, close_or_comma(node, '}', "EOF while parsing an object", "expected `,` or `}`"));
      if (closed) return {};
    }
  }

  // After an element or member: true when `close` ends the container, false after a "," that
  // another one must follow.
  Result<bool, Error> close_or_comma(Node& node, char close, const char* eof, const char* expected) {
    skip_ws();
    if (at_end()) return unexpected(fail_eof(eof));
    if (peek() == close) {
      ++i_;
      mark_end(node);
      return true;
    }
    if (peek() != ',') return unexpected(fail_here(expected));
    ++i_;
    // Looking past the comma tells `[1,]` from `[1,2]` and puts the error on the bracket, at
    // column 4. It also leaves the cursor on the next element or key, as object() relies on.
    skip_ws();
    if (at_end()) return unexpected(fail_eof("EOF while parsing a value"));
    if (peek() == close) return unexpected(fail_here("trailing comma"));
    return false;
  }
};

}  // namespace

// Nodes hold their own copies of strings and keys, so the result may outlive the text.
Result<Node, Error> parse(std::string_view text) { return Parser(text).parse_whole(); }

Result<Json, Error> parse_value(std::string_view text) {
  // Going through the tree means syntax errors carry a position, but the returned value has none,
  // and repeated keys have collapsed into one.
  ZELK_TRY(node, parse(text));
  return node.to_value();
}

}  // namespace zelk::json
