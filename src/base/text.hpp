// Small text rules that many parts of the system share, each written once.
#pragma once

#include <charconv>
#include <cstdint>
#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zelk {

// An unsigned decimal of the given width: ASCII digits with an optional leading "+", nothing else.
template <class T>
std::optional<T> parse_unsigned(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty() || text.front() < '0' || text.front() > '9') return std::nullopt;
  T value{};
  const auto* end = text.data() + text.size();
  auto [ptr, ec] = std::from_chars(text.data(), end, value);
  if (ec != std::errc{} || ptr != end) return std::nullopt;
  return value;
}

// How the UTF-8 sequence at the start of non-empty `bytes` reads: one character of `length`
// bytes, or (length 0) an invalid sequence whose maximal prefix, as the Unicode recommendation for
// U+FFFD counts it, is `invalid` bytes long. `cut_short` tells that the bytes ended before a
// sequence that was still valid could end.
struct Utf8Sequence {
  std::size_t length = 0;
  std::size_t invalid = 0;
  bool cut_short = false;
};
Utf8Sequence utf8_sequence(std::string_view bytes);

// The code point of one valid sequence, as `utf8_sequence` measured it.
char32_t utf8_decode(std::string_view sequence);

// The White_Space property of Unicode.
bool is_white_space(char32_t c);

bool is_valid_utf8(std::string_view bytes);

// Decodes bytes as UTF-8, each maximal invalid sequence becoming one U+FFFD.
std::string utf8_lossy(std::string_view bytes);

// The length of the longest prefix of `bytes` that ends on a character boundary: an incomplete
// sequence at the end is left for the next read.
std::size_t utf8_complete_prefix(std::string_view bytes);

// Strips Unicode white space (the White_Space property) from both ends, or one end.
std::string_view trim(std::string_view text);
std::string_view trim_start(std::string_view text);
std::string_view trim_end(std::string_view text);

// Full Unicode case mapping of UTF-8 text; invalid input is mapped byte for byte in ASCII only.
std::string to_lower(std::string_view text);
std::string to_upper(std::string_view text);

// Splits on "\n", dropping one "\r" before each; a final line ending gives no empty last line.
std::vector<std::string_view> split_lines(std::string_view text);

inline bool has_nul(std::string_view text) { return text.find('\0') != std::string_view::npos; }

// A system error as "{description} (os error {code})".
std::string os_error(int code);

// What a caught exception says: its what(), or "unknown exception" for one of another kind.
std::string exception_text(const std::exception_ptr& error);

// The text between double quotes with `"`, `\`, LF, CR, tab and NUL escaped as `\"`, `\\`, `\n`,
// `\r`, `\t` and `\0`, and the other C0 and C1 controls and DEL as `\u{hex}`.
std::string debug_quoted(std::string_view text);
// Whether the text holds a C0 or C1 control or DEL.
bool has_control(std::string_view text);

}  // namespace zelk
