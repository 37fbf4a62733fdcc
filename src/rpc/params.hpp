// How handlers read their parameters: one JSON value, positional ones already named. Members are
// read by key; when the parameters are not an object every key is missing. Each reader gives the
// value or the -32602 error that the handlers answer with.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "json/record.hpp"
#include "rpc/envelope.hpp"

namespace zelk::rpc {

// "missing '{key}' parameter".
RpcError missing(std::string_view key);

// A non-negative JSON integer, whether the value holds it as unsigned or as signed; none for a
// missing value or any other.
std::optional<std::uint64_t> as_unsigned(const Json* value);

// An identifier: a JSON integer up to 4294967295, or a string of an unsigned 32-bit decimal
// (optional "+", digits only). A larger integer or another string gives `invalid_message`; no
// value (nullptr) or one of any other type gives "missing '{key}' parameter".
Result<std::uint32_t, RpcError> read_id(const Json* value, std::string_view key,
                                        std::string_view invalid_message);

// Reads a record from a JSON value; a failure answers -32602 with the reader's text.
template <json::IsRecord T>
Result<T, RpcError> read_record(const Json& value) {
  auto record = T::from_value(value);
  if (!record) return unexpected(RpcError::invalid_params(record.error().text()));
  return std::move(*record);
}

class Params {
 public:
  explicit Params(const Json& value) : value_(value) {}

  const Json& value() const { return value_; }
  // The member, whatever its type (null included), or nullptr when absent.
  const Json* member(std::string_view key) const;

  // The member when it is a string.
  std::optional<std::string> string(std::string_view key) const;
  // The member when it is a string, else `fallback`.
  std::string string_or(std::string_view key, std::string_view fallback) const;
  // The context name: the member `context` when it is a string, else "core".
  std::string context() const { return string_or("context", "core"); }
  // The member when it is a string, else "missing '{key}' parameter".
  Result<std::string, RpcError> required_string(std::string_view key) const;

  // True only when the member is the JSON value true.
  bool flag(std::string_view key) const;
  // The member when it is a boolean.
  std::optional<bool> boolean(std::string_view key) const;
  // The member when it is a non-negative JSON integer.
  std::optional<std::uint64_t> unsigned_integer(std::string_view key) const;

  // The member read as an identifier (read_id).
  Result<std::uint32_t, RpcError> id(std::string_view key, std::string_view invalid_message) const {
    return read_id(member(key), key, invalid_message);
  }

  // The record held by the member `key` when present, else the whole parameters; a reading failure
  // answers with the reader's text.
  template <json::IsRecord T>
  Result<T, RpcError> record(std::string_view key) const {
    const Json* source = member(key);
    return read_record<T>(source ? *source : value_);
  }

 private:
  const Json& value_;
};

}  // namespace zelk::rpc
