// How each member type is read from a Node and written in both forms. A record's field table
// (json/record.hpp) is made of these; a new member type is one more Codec specialisation.
#pragma once

#include <array>
#include <concepts>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include <fmt/format.h>

#include "base/result.hpp"
#include "json/error.hpp"
#include "json/node.hpp"
#include "json/value.hpp"
#include "json/writer.hpp"

namespace zelk::json {

using Status = Result<void, Error>;

template <class T, class = void>
struct Codec;

// ---- Enumerations -----------------------------------------------------------------------------
//
// An enumeration of plain values names them in a specialisation:
//   template <> struct EnumNames<Interpreter> { static constexpr std::array names{"bash", ...}; };
// The names are in declared order, so the value's index is its position.

template <class E>
struct EnumNames;

template <class E>
concept NamedEnum = std::is_enum_v<E> && requires { EnumNames<E>::names; };

template <NamedEnum E>
constexpr std::string_view enum_name(E value) {
  return EnumNames<E>::names[static_cast<std::size_t>(value)];
}

// The expected part of the unknown-variant error: "`a` or `b`", or "one of `a`, `b`, `c`".
template <std::size_t N>
std::string names_expected(const std::array<std::string_view, N>& names) {
  if constexpr (N == 2) {
    return fmt::format("`{}` or `{}`", names[0], names[1]);
  } else {
    std::string out = "one of ";
    for (std::size_t k = 0; k < N; ++k) out += fmt::format("{}`{}`", k ? ", " : "", names[k]);
    return out;
  }
}

template <NamedEnum E>
const std::string& enum_expected() {
  static const std::string text = names_expected(EnumNames<E>::names);
  return text;
}

template <NamedEnum E>
std::optional<E> enum_lookup(std::string_view name) {
  const auto& names = EnumNames<E>::names;
  for (std::size_t k = 0; k < names.size(); ++k)
    if (names[k] == name) return static_cast<E>(k);
  return std::nullopt;
}

// The value whose name is `name` exactly, or the unknown-variant error.
template <NamedEnum E>
Result<E, Error> enum_from_name(std::string_view name) {
  if (auto value = enum_lookup<E>(name)) return *value;
  return unexpected(Error{fmt::format("unknown variant `{}`, expected {}", name, enum_expected<E>())});
}

// A stored text: an unknown one silently becomes the first value.
template <NamedEnum E>
E enum_from_stored(std::string_view text) {
  return enum_lookup<E>(text).value_or(static_cast<E>(0));
}

template <NamedEnum E>
struct Codec<E> {
  static Status read(const Node& node, E& out) {
    std::string_view name;
    if (node.kind == Node::Kind::Object) {
      if (node.items.size() != 1) {
        if (node.positioned()) return unexpected(node.error("expected value"));
        return unexpected(node.error("invalid value: map, expected map with a single key"));
      }
      if (node.items[0].kind != Node::Kind::Null) return unexpected(node.items[0].invalid_type("unit"));
      name = node.keys[0];
    } else if (node.kind == Node::Kind::String) {
      name = node.text;
    } else {
      if (node.positioned()) return unexpected(node.error("expected value"));
      return unexpected(node.invalid_type("string or map"));
    }
    auto value = enum_from_name<E>(name);
    if (!value) return unexpected(node.error(value.error().message));
    out = *value;
    return {};
  }
  static Json to_value(E value) { return std::string(enum_name(value)); }
  static void write(std::string& out, E value) { write_string(out, enum_name(value)); }
};

// ---- Scalars ----------------------------------------------------------------------------------

template <>
struct Codec<bool> {
  static Status read(const Node& node, bool& out) {
    if (node.kind != Node::Kind::Bool) return unexpected(node.invalid_type("a boolean"));
    out = node.boolean;
    return {};
  }
  static Json to_value(bool value) { return value; }
  static void write(std::string& out, bool value) { out += value ? "true" : "false"; }
};

template <>
struct Codec<std::string> {
  static Status read(const Node& node, std::string& out) {
    if (node.kind != Node::Kind::String) return unexpected(node.invalid_type("a string"));
    out = node.text;
    return {};
  }
  static Json to_value(const std::string& value) { return value; }
  static void write(std::string& out, const std::string& value) { write_string(out, value); }
};

template <class T>
constexpr std::string_view integer_name() {
  if constexpr (std::is_same_v<T, std::uint8_t>)
    return "u8";
  else if constexpr (std::is_same_v<T, std::uint16_t>)
    return "u16";
  else if constexpr (std::is_same_v<T, std::uint32_t>)
    return "u32";
  else if constexpr (std::is_same_v<T, std::uint64_t>)
    return "u64";
  else if constexpr (std::is_same_v<T, std::int32_t>)
    return "i32";
  else
    return "i64";
}

template <class T>
struct Codec<T, std::enable_if_t<std::is_integral_v<T> && !std::is_same_v<T, bool>>> {
  static Status read(const Node& node, T& out) {
    if (node.kind == Node::Kind::Unsigned) {
      if (node.u > static_cast<std::uint64_t>(std::numeric_limits<T>::max()))
        return unexpected(node.invalid_value(integer_name<T>()));
      out = static_cast<T>(node.u);
      return {};
    }
    if (node.kind == Node::Kind::Signed) {
      if constexpr (std::is_signed_v<T>) {
        if (node.i >= std::numeric_limits<T>::min()) {
          out = static_cast<T>(node.i);
          return {};
        }
      }
      return unexpected(node.invalid_value(integer_name<T>()));
    }
    return unexpected(node.invalid_type(integer_name<T>()));
  }
  static Json to_value(T value) { return value; }
  static void write(std::string& out, T value) { fmt::format_to(std::back_inserter(out), "{}", value); }
};

template <class T>
struct Codec<T, std::enable_if_t<std::is_floating_point_v<T>>> {
  static Status read(const Node& node, T& out) {
    switch (node.kind) {
      case Node::Kind::Unsigned: out = static_cast<T>(node.u); return {};
      case Node::Kind::Signed: out = static_cast<T>(node.i); return {};
      case Node::Kind::Float: out = static_cast<T>(node.f); return {};
      default: return unexpected(node.invalid_type(std::is_same_v<T, float> ? "f32" : "f64"));
    }
  }
  static Json to_value(T value) {
    const auto d = static_cast<double>(value);
    return std::isfinite(d) ? Json(d) : Json(nullptr);
  }
  static void write(std::string& out, T value) { write_float(out, static_cast<double>(value)); }
};

// A raw JSON value, kept as it is.
template <>
struct Codec<Json> {
  static Status read(const Node& node, Json& out) {
    out = node.to_value();
    return {};
  }
  static Json to_value(const Json& value) { return value; }
  static void write(std::string& out, const Json& value) { json::write(out, value); }
};

// ---- Containers -------------------------------------------------------------------------------

template <class T>
struct Codec<std::optional<T>> {
  static Status read(const Node& node, std::optional<T>& out) {
    if (node.kind == Node::Kind::Null) {
      out.reset();
      return {};
    }
    T inner{};
    ZELK_CHECK(Codec<T>::read(node, inner));
    out = std::move(inner);
    return {};
  }
  static Json to_value(const std::optional<T>& value) {
    return value ? Codec<T>::to_value(*value) : Json(nullptr);
  }
  static void write(std::string& out, const std::optional<T>& value) {
    if (value)
      Codec<T>::write(out, *value);
    else
      out += "null";
  }
};

template <class T>
struct Codec<std::vector<T>> {
  static Status read(const Node& node, std::vector<T>& out) {
    if (node.kind != Node::Kind::Array) return unexpected(node.invalid_type("a sequence"));
    std::vector<T> items(node.items.size());
    for (std::size_t k = 0; k < items.size(); ++k) ZELK_CHECK(Codec<T>::read(node.items[k], items[k]));
    out = std::move(items);
    return {};
  }
  static Json to_value(const std::vector<T>& value) {
    Json out = Json::array();
    for (const auto& item : value) out.push_back(Codec<T>::to_value(item));
    return out;
  }
  static void write(std::string& out, const std::vector<T>& value) {
    out += '[';
    for (std::size_t k = 0; k < value.size(); ++k) {
      if (k) out += ',';
      Codec<T>::write(out, value[k]);
    }
    out += ']';
  }
};

using StringMap = std::map<std::string, std::string>;

template <>
struct Codec<StringMap> {
  static Status read(const Node& node, StringMap& out) {
    if (node.kind != Node::Kind::Object) return unexpected(node.invalid_type("a map"));
    StringMap map;
    for (std::size_t k = 0; k < node.keys.size(); ++k) {
      std::string value;
      ZELK_CHECK(Codec<std::string>::read(node.items[k], value));
      map[node.keys[k]] = std::move(value);  // a key named twice keeps the later value
    }
    out = std::move(map);
    return {};
  }
  static Json to_value(const StringMap& value) {
    Json out = Json::object();
    for (const auto& [k, v] : value) out[k] = v;
    return out;
  }
  static void write(std::string& out, const StringMap& value) {
    out += '{';
    bool first = true;
    for (const auto& [k, v] : value) {
      if (!first) out += ',';
      first = false;
      write_string(out, k);
      out += ':';
      write_string(out, v);
    }
    out += '}';
  }
};

// Whether a member counts as empty for the writers that leave empty members out.
template <class T>
bool is_empty(const T& value) {
  if constexpr (requires { value.has_value(); })
    return !value.has_value();
  else if constexpr (requires { value.empty(); })
    return value.empty();
  else
    return false;
}

// ---- Whole values of any member type --------------------------------------------------------

template <class T>
Result<T, Error> read_value(const Json& value) {
  T out{};
  ZELK_CHECK(Codec<T>::read(Node::from_value(value), out));
  return out;
}

// Reads the whole text: only white space may follow the value.
template <class T>
Result<T, Error> read_json(std::string_view text) {
  ZELK_TRY(node, parse(text));
  T out{};
  ZELK_CHECK(Codec<T>::read(node, out));
  return out;
}

template <class T>
Json to_value(const T& value) {
  return Codec<T>::to_value(value);
}

template <class T>
std::string to_json(const T& value) {
  std::string out;
  Codec<T>::write(out, value);
  return out;
}

}  // namespace zelk::json
