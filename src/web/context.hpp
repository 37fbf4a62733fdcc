// The request context that every HTTP request carries, taken from its headers. It grants and
// refuses nothing: unreadable or malformed headers only give the defaults.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zelk::web {

struct ZelkContext {
  std::uint64_t context = 0;                       // x-zelk-context; 0 when absent or not a number
  std::optional<std::vector<std::string>> claims;  // x-zelk-claims, split at "," and trimmed
  std::optional<std::string> forwarded_prefix;     // x-forwarded-prefix, as delivered

  bool operator==(const ZelkContext&) const = default;
};

// From the first value of each header, absent when the request lacks it. A value is used only when
// it is readable text: tabs and the bytes 0x20 to 0x7E.
ZelkContext zelk_context(std::optional<std::string_view> context, std::optional<std::string_view> claims,
                         std::optional<std::string_view> forwarded_prefix);

}  // namespace zelk::web
