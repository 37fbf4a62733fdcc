#include "json/node.hpp"

#include <fmt/format.h>

#include "base/text.hpp"
#include "json/writer.hpp"

namespace zelk::json {

Error Node::error(std::string message) const {
  return Error{std::move(message), Error::Kind::Data, line, column};
}

std::string Node::unexpected() const {
  switch (kind) {
    case Kind::Null: return "null";
    case Kind::Bool: return fmt::format("boolean `{}`", boolean);
    case Kind::Unsigned: return fmt::format("integer `{}`", u);
    case Kind::Signed: return fmt::format("integer `{}`", i);
    case Kind::Float: return fmt::format("floating point `{}`", format_float(f));
    case Kind::Array: return "sequence";
    case Kind::Object: return "map";
    case Kind::String: break;
  }
  // Strings leave the switch by break and get their quoted form here.
  return "string " + debug_quoted(text);
}

Error Node::invalid_type(std::string_view expected) const {
  return error(fmt::format("invalid type: {}, expected {}", unexpected(), expected));
}

Error Node::invalid_value(std::string_view expected) const {
  return error(fmt::format("invalid value: {}, expected {}", unexpected(), expected));
}

Json Node::to_value() const {
  switch (kind) {
    case Kind::Null: return nullptr;
    case Kind::Bool: return boolean;
    case Kind::Unsigned: return u;
    case Kind::Signed: return i;
    case Kind::Float: return f;
    case Kind::String: return text;
    case Kind::Array: {
      // Starting from an explicit array keeps an empty list an array; a default-made Json would be
      // null. The object case below does the same.
      Json out = Json::array();
      for (const auto& item : items) out.push_back(item.to_value());
      return out;
    }
    case Kind::Object: {
      Json out = Json::object();
      // A key that stands twice keeps the value that stands last.
      for (std::size_t k = 0; k < keys.size(); ++k) out[keys[k]] = items[k].to_value();
      return out;
    }
  }
  return nullptr;
}

Node Node::from_value(const Json& value) {
  Node node;
  switch (value.type()) {
    // Null, discarded and binary values all leave the node at its default kind, so they read as
    // null.
    case Json::value_t::null:
    case Json::value_t::discarded:
    case Json::value_t::binary: break;
    case Json::value_t::boolean:
      node.kind = Kind::Bool;
      node.boolean = value.get<bool>();
      break;
    case Json::value_t::number_unsigned:
      node.kind = Kind::Unsigned;
      node.u = value.get<std::uint64_t>();
      break;
    case Json::value_t::number_integer: {
      const auto v = value.get<std::int64_t>();
      // A non-negative integer becomes Unsigned even when the value stores it as signed, matching
      // what the text parser yields: a stored signed 7 gives u = 7, and only a value such as -7
      // gives Signed.
      if (v >= 0) {
        node.kind = Kind::Unsigned;
        node.u = static_cast<std::uint64_t>(v);
      } else {
        node.kind = Kind::Signed;
        node.i = v;
      }
      break;
    }
    case Json::value_t::number_float:
      node.kind = Kind::Float;
      node.f = value.get<double>();
      break;
    case Json::value_t::string:
      node.kind = Kind::String;
      node.text = value.get<std::string>();
      break;
    case Json::value_t::array:
      node.kind = Kind::Array;
      node.items.reserve(value.size());
      for (const auto& item : value) node.items.push_back(from_value(item));
      break;
    case Json::value_t::object:
      node.kind = Kind::Object;
      node.items.reserve(value.size());
      node.keys.reserve(value.size());
      for (const auto& [key, item] : value.items()) {
        // Key and value are pushed in the same step because to_value() and the record readers pair
        // keys[k] with items[k].
        node.keys.push_back(key);
        node.items.push_back(from_value(item));
      }
      break;
  }
  return node;
}

}  // namespace zelk::json
