/*
 * Turns three optional text values into a ZelkContext, treating one that holds a byte other than
 * tab or printable ASCII as if it were absent.
 */
#include "web/context.hpp"

#include <algorithm>

#include "base/text.hpp"

namespace zelk::web {

namespace {

std::optional<std::string_view> readable(std::optional<std::string_view> value) {
  if (!value) return std::nullopt;
  const bool ok = std::all_of(value->begin(), value->end(), [](char ch) {
    const auto c = static_cast<unsigned char>(ch);
    return c == '\t' || (c >= 0x20 && c <= 0x7E);
  });
  return ok ? value : std::nullopt;
}

}  // namespace

ZelkContext zelk_context(std::optional<std::string_view> context, std::optional<std::string_view> claims,
                         std::optional<std::string_view> forwarded_prefix) {
  ZelkContext out;
  // Text that does not parse gives 0; an absent value leaves the field's default.
  if (auto text = readable(context)) out.context = parse_unsigned<std::uint64_t>(*text).value_or(0);
  if (auto text = readable(claims)) {
    out.claims.emplace();
    std::size_t start = 0;
    for (;;) {
      // Empty pieces are kept: "a,,b" gives three claims, and an empty value gives one empty
      // claim, unlike an absent one.
      const auto comma = text->find(',', start);
      out.claims->emplace_back(trim(text->substr(start, comma - start)));
      if (comma == std::string_view::npos) break;
      start = comma + 1;
    }
  }
  if (auto text = readable(forwarded_prefix)) out.forwarded_prefix.emplace(*text);
  return out;
}

}  // namespace zelk::web
