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

}  // namespace zelk
