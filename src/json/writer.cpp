/*
 * Turns a Json value into compact text by appending to one string that the caller passes in. dump
 * starts that string empty; write walks the value depth first, calls itself for nested arrays and
 * objects, and leaves strings and floats to their own helpers. No state is kept between calls, and
 * text already in the string stays in front of what is added.
 */
#include "json/writer.hpp"

#include <charconv>
#include <cmath>
#include <cstdlib>

#include <fmt/format.h>

namespace zelk::json {

std::string format_float(double value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
  if (value == 0) return std::signbit(value) ? "-0.0" : "0.0";

  char buf[40];
  // Without a precision, to_chars gives the fewest digits that read back as the same double. The
  // longest such text, like -1.7976931348623157e+308, has 24 characters, so the buffer always has
  // room.
  auto res = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<std::size_t>(res.ptr - buf));  // "-d.ddde+XX"
  std::string out;
  if (sci.front() == '-') {
    out += '-';
    sci.remove_prefix(1);
  }
  const auto e = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, e))
    if (c != '.') digits += c;
  const int p = std::atoi(std::string(sci.substr(e + 1)).c_str());
  const int n = static_cast<int>(digits.size());

  // Here p is the power of ten of the first digit and n the number of digits. 123.45 arrives as
  // 1.2345e+02, so p is 2, n is 5 and the point goes after the third digit.
  if (p >= -5 && p <= 15) {
    if (p >= 0) {
      // No digit falls behind the point: 1500 has digits 15 and p 3, so two zeros follow, and the
      // ".0" keeps the number a float when it is read back.
      if (n - 1 <= p) {
        out += digits;
        out.append(static_cast<std::size_t>(p + 1 - n), '0');
        out += ".0";
      } else {
        out.append(digits, 0, static_cast<std::size_t>(p + 1));
        out += '.';
        out.append(digits, static_cast<std::size_t>(p + 1));
      }
    } else {
      out += "0.";
      out.append(static_cast<std::size_t>(-p - 1), '0');
      out += digits;
    }
    return out;
  }
  out += digits[0];
  if (n > 1) {
    out += '.';
    out.append(digits, 1);
  }
  // The exponent is printed without padding: to_chars gives 1e-07, and this gives 1e-7.
  fmt::format_to(std::back_inserter(out), "e{}{}", p < 0 ? '-' : '+', std::abs(p));
  return out;
}

void write_float(std::string& out, double value) {
  if (!std::isfinite(value)) {
    out += "null";
    return;
  }
  out += format_float(value);
}

void write_string(std::string& out, std::string_view text) {
  static constexpr char hex[] = "0123456789abcdef";
  out += '"';
  std::size_t run = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    // Plain bytes, including those of 0x80 and above, stay in the current run, which is copied
    // whole at the next escape or at the end.
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    out.append(text.substr(run, i - run));
    run = i + 1;
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        out += "\\u00";
        out += hex[c >> 4];
        out += hex[c & 0xF];
    }
  }
  out.append(text.substr(run));
  out += '"';
}

void write(std::string& out, const Json& value) {
  switch (value.type()) {
    case Json::value_t::null:
    case Json::value_t::discarded: out += "null"; break;
    case Json::value_t::boolean: out += value.get<bool>() ? "true" : "false"; break;
    case Json::value_t::number_unsigned:
      fmt::format_to(std::back_inserter(out), "{}", value.get<std::uint64_t>());
      break;
    case Json::value_t::number_integer:
      fmt::format_to(std::back_inserter(out), "{}", value.get<std::int64_t>());
      break;
    case Json::value_t::number_float: write_float(out, value.get<double>()); break;
    case Json::value_t::string: write_string(out, value.get_ref<const std::string&>()); break;
    case Json::value_t::array: {
      out += '[';
      bool first = true;
      for (const auto& item : value) {
        if (!first) out += ',';
        first = false;
        write(out, item);
      }
      out += ']';
      break;
    }
    case Json::value_t::object: {
      out += '{';
      bool first = true;
      for (const auto& [key, item] : value.items()) {
        if (!first) out += ',';
        first = false;
        write_string(out, key);
        out += ':';
        write(out, item);
      }
      out += '}';
      break;
    }
    case Json::value_t::binary: out += "null"; break;
  }
}

std::string dump(const Json& value) {
  std::string out;
  write(out, value);
  return out;
}

}  // namespace zelk::json
