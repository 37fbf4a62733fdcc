#include "base/text.hpp"

#include <fmt/format.h>
#include <unicase.h>

#include <cstring>
#include <memory>

namespace zelk {

namespace {

template <class Map>
std::string map_case(std::string_view text, Map map, char (*ascii)(char)) {
  bool plain = true;
  for (char ch : text) plain &= static_cast<unsigned char>(ch) < 0x80;
  if (plain || !is_valid_utf8(text)) {
    std::string out(text);
    for (char& ch : out) ch = ascii(ch);
    return out;
  }
  std::size_t length = 0;
  std::unique_ptr<uint8_t, decltype(&std::free)> mapped(
      map(reinterpret_cast<const uint8_t*>(text.data()), text.size(), nullptr, nullptr, nullptr, &length),
      &std::free);
  if (!mapped) return std::string(text);
  return std::string(reinterpret_cast<const char*>(mapped.get()), length);
}

}  // namespace

Utf8Sequence utf8_sequence(std::string_view s) {
  const auto b0 = static_cast<unsigned char>(s[0]);
  if (b0 < 0x80) return {1, 0, false};
  std::size_t need;
  unsigned char lo = 0x80, hi = 0xBF;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 2;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 3;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 4;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    return {0, 1, false};
  }
  for (std::size_t i = 1; i < need; ++i) {
    if (i >= s.size()) return {0, i, true};
    const auto b = static_cast<unsigned char>(s[i]);
    if (b < lo || b > hi) return {0, i, false};
    lo = 0x80;
    hi = 0xBF;
  }
  return {need, 0, false};
}

char32_t utf8_decode(std::string_view sequence) {
  const auto len = sequence.size();
  const auto b0 = static_cast<unsigned char>(sequence[0]);
  if (len == 1) return b0;
  char32_t c = b0 & (0x7F >> len);
  for (std::size_t k = 1; k < len; ++k) c = (c << 6) | (static_cast<unsigned char>(sequence[k]) & 0x3F);
  return c;
}

bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

bool is_valid_utf8(std::string_view bytes) {
  std::size_t i = 0;
  while (i < bytes.size()) {
    if (static_cast<unsigned char>(bytes[i]) < 0x80) {
      ++i;
      continue;
    }
    const auto n = utf8_sequence(bytes.substr(i)).length;
    if (n == 0) return false;
    i += n;
  }
  return true;
}

std::string utf8_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  std::size_t i = 0;
  while (i < bytes.size()) {
    const auto seq = utf8_sequence(bytes.substr(i));
    if (seq.length == 0) {
      out += "\xEF\xBF\xBD";
      i += seq.invalid;
    } else {
      out.append(bytes.substr(i, seq.length));
      i += seq.length;
    }
  }
  return out;
}

std::size_t utf8_complete_prefix(std::string_view bytes) {
  // Look back at most three bytes for the lead byte of a sequence that the end cuts short.
  const std::size_t n = bytes.size();
  for (std::size_t back = 1; back <= 3 && back <= n; ++back) {
    const auto b = static_cast<unsigned char>(bytes[n - back]);
    if ((b & 0xC0) == 0x80) continue;  // continuation byte: keep looking
    if (b < 0xC2 || b > 0xF4) return n;
    const std::size_t need = b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : 2;
    // Only hold back what could still become valid; a sequence already broken goes out now.
    if (need > back && utf8_sequence(bytes.substr(n - back)).cut_short) return n - back;
    return n;
  }
  return n;
}

std::string_view trim_start(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    const auto len = utf8_sequence(text.substr(i)).length;
    if (len == 0 || !is_white_space(utf8_decode(text.substr(i, len)))) break;
    i += len;
  }
  return text.substr(i);
}

std::string_view trim_end(std::string_view text) {
  std::size_t end = text.size();
  while (end > 0) {
    std::size_t start = end - 1;
    while (start > 0 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80 && end - start < 4) --start;
    const auto len = utf8_sequence(text.substr(start, end - start)).length;
    if (len != end - start || !is_white_space(utf8_decode(text.substr(start, len)))) break;
    end = start;
  }
  return text.substr(0, end);
}

std::string_view trim(std::string_view text) { return trim_end(trim_start(text)); }

std::string to_lower(std::string_view text) {
  return map_case(text, u8_tolower,
                  [](char c) -> char { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; });
}

std::string to_upper(std::string_view text) {
  return map_case(text, u8_toupper,
                  [](char c) -> char { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 32) : c; });
}

std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    auto nl = text.find('\n');
    auto line = text.substr(0, nl);
    if (!line.empty() && line.back() == '\r' && nl != std::string_view::npos) line.remove_suffix(1);
    lines.push_back(line);
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return lines;
}

std::string os_error(int code) {
  char buffer[256];
  const char* description = strerror_r(code, buffer, sizeof buffer);
  return fmt::format("{} (os error {})", description, code);
}

std::string exception_text(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown exception";
  }
}

bool has_control(std::string_view text) {
  for (std::size_t k = 0; k < text.size(); ++k) {
    const auto c = static_cast<unsigned char>(text[k]);
    if (c < 0x20 || c == 0x7F) return true;
    // The controls U+0080 to U+009F are the two bytes C2 80 to C2 9F.
    if (c == 0xC2 && k + 1 < text.size() && (static_cast<unsigned char>(text[k + 1]) & 0xE0) == 0x80)
      return true;
  }
  return false;
}

std::string debug_quoted(std::string_view text) {
  std::string out = "\"";
  for (std::size_t k = 0; k < text.size(); ++k) {
    const char ch = text[k];
    const auto c = static_cast<unsigned char>(ch);
    // The controls U+0080 to U+009F are the two bytes C2 80 to C2 9F.
    if (c == 0xC2 && k + 1 < text.size()) {
      const auto next = static_cast<unsigned char>(text[k + 1]);
      if (next >= 0x80 && next <= 0x9F) {
        fmt::format_to(std::back_inserter(out), "\\u{{{:x}}}", next);
        ++k;
        continue;
      }
    }
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\0': out += "\\0"; break;
      default:
        if (c < 0x20 || c == 0x7F)
          fmt::format_to(std::back_inserter(out), "\\u{{{:x}}}", c);
        else
          out += ch;
    }
  }
  out += '"';
  return out;
}

}  // namespace zelk
