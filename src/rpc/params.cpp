#include "rpc/params.hpp"

#include <fmt/format.h>

#include <limits>

#include "base/text.hpp"

namespace zelk::rpc {

std::optional<std::uint64_t> as_unsigned(const Json* value) {
  if (!value) return std::nullopt;
  if (value->is_number_unsigned()) return value->get<std::uint64_t>();
  if (value->is_number_integer() && value->get<std::int64_t>() >= 0)
    return static_cast<std::uint64_t>(value->get<std::int64_t>());
  return std::nullopt;
}

RpcError missing(std::string_view key) {
  return RpcError::invalid_params(fmt::format("missing '{}' parameter", key));
}

const Json* Params::member(std::string_view key) const {
  if (!value_.is_object()) return nullptr;
  auto it = value_.find(key);
  return it == value_.end() ? nullptr : &*it;
}

std::optional<std::string> Params::string(std::string_view key) const {
  const Json* m = member(key);
  if (!m || !m->is_string()) return std::nullopt;
  return m->get<std::string>();
}

std::string Params::string_or(std::string_view key, std::string_view fallback) const {
  auto text = string(key);
  return text ? std::move(*text) : std::string(fallback);
}

Result<std::string, RpcError> Params::required_string(std::string_view key) const {
  auto text = string(key);
  if (!text) return unexpected(missing(key));
  return std::move(*text);
}

bool Params::flag(std::string_view key) const {
  const Json* m = member(key);
  return m && m->is_boolean() && m->get<bool>();
}

std::optional<bool> Params::boolean(std::string_view key) const {
  const Json* m = member(key);
  if (!m || !m->is_boolean()) return std::nullopt;
  return m->get<bool>();
}

std::optional<std::uint64_t> Params::unsigned_integer(std::string_view key) const {
  return as_unsigned(member(key));
}

Result<std::uint32_t, RpcError> read_id(const Json* value, std::string_view key,
                                        std::string_view invalid_message) {
  if (auto number = as_unsigned(value)) {
    if (*number > std::numeric_limits<std::uint32_t>::max())
      return unexpected(RpcError::invalid_params(std::string(invalid_message)));
    return static_cast<std::uint32_t>(*number);
  }
  if (value && value->is_string()) {
    if (auto number = parse_unsigned<std::uint32_t>(value->get_ref<const std::string&>())) return *number;
    return unexpected(RpcError::invalid_params(std::string(invalid_message)));
  }
  return unexpected(missing(key));
}

}  // namespace zelk::rpc
