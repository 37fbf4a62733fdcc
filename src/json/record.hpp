// Records: a plain struct plus one field table give every JSON form of the record. Reading takes
// an object (members in any order, unknown keys skipped) or a positional array of the fields in
// declared order; writing gives an object, in declared order as text and key order as a value.
// A member may also be a tagged variant of records whose members stand flattened in the object
// (json::tagged below).
//
//   struct RetryPolicy : json::Record<RetryPolicy> {
//     std::uint32_t max_attempts = 0;
//     ...
//     static const json::Fields<RetryPolicy>& fields();
//   };
//   // in the .cpp: the table, whose defaults are the struct's initialisers
//   const json::Fields<RetryPolicy>& RetryPolicy::fields() {
//     static const json::Fields<RetryPolicy> table{"RetryPolicy",
//         json::field("max_attempts", &RetryPolicy::max_attempts).required(), ...};
//     return table;
//   }
#pragma once

#include <algorithm>
#include <array>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "json/codec.hpp"

namespace zelk::json {

template <class T>
class FieldBase {
 public:
  explicit FieldBase(std::string_view key) : key_(key) {}
  virtual ~FieldBase() = default;

  std::string_view key() const { return key_; }
  // No default: missing from an object or beyond the end of an array fails the read.
  bool required() const { return required_; }
  // Has a default in the object form only: a positional array must reach it.
  bool required_in_array() const { return required_ || required_in_array_; }

  virtual Status read(const Node& node, T& record) const = 0;
  virtual bool omitted(const T& record) const = 0;
  virtual Json to_value(const T& record) const = 0;
  virtual void write(std::string& out, const T& record) const = 0;

  // A flattened member stands in the enclosing object as several members of its own (a tagged
  // variant); it is read from the members that name no other field.
  virtual bool flattened() const { return false; }
  virtual Status read_rest(const Node& object, const std::vector<std::size_t>& rest, T& record) const {
    (void)rest;
    (void)record;
    return unexpected(object.error("flattened member without a reader"));
  }

  // Puts the member into a value-form object, unless it is omitted.
  virtual void add_to(Json& object, const T& record) const {
    if (!omitted(record)) object[std::string(key_)] = to_value(record);
  }
  // Appends `"key":value` to a text-form object, unless it is omitted.
  virtual void write_member(std::string& out, bool& first, const T& record) const {
    if (omitted(record)) return;
    if (!first) out += ',';
    first = false;
    write_string(out, key_);
    out += ':';
    write(out, record);
  }

 protected:
  std::string_view key_;
  bool required_ = false;
  bool required_in_array_ = false;
  bool omit_if_empty_ = false;
};

template <class T, class M>
class Field final : public FieldBase<T> {
 public:
  Field(std::string_view key, M T::* member) : FieldBase<T>(key), member_(member) {}

  Field&& required() && {
    this->required_ = true;
    return std::move(*this);
  }
  Field&& required_in_array() && {
    this->required_in_array_ = true;
    return std::move(*this);
  }
  // Left out on writing when absent, or an empty text, list or map.
  Field&& omit_if_empty() && {
    this->omit_if_empty_ = true;
    return std::move(*this);
  }

  Status read(const Node& node, T& record) const override { return Codec<M>::read(node, record.*member_); }
  bool omitted(const T& record) const override { return this->omit_if_empty_ && is_empty(record.*member_); }
  Json to_value(const T& record) const override { return Codec<M>::to_value(record.*member_); }
  void write(std::string& out, const T& record) const override { Codec<M>::write(out, record.*member_); }

 private:
  M T::* member_;
};

template <class T, class M>
Field<T, M> field(std::string_view key, M T::* member) {
  return Field<T, M>(key, member);
}

template <class T>
class Fields {
 public:
  template <class... F>
  explicit Fields(std::string_view type_name, F&&... fields) : type_name_(type_name) {
    (list_.push_back(std::make_unique<std::decay_t<F>>(std::forward<F>(fields))), ...);
    expected_ = "struct " + std::string(type_name);
    for (std::size_t k = 0; k < list_.size(); ++k)
      if (list_[k]->flattened()) flattened_ = k;
  }

  std::string_view type_name() const { return type_name_; }
  const std::string& expected() const { return expected_; }
  std::size_t size() const { return list_.size(); }
  const FieldBase<T>& operator[](std::size_t k) const { return *list_[k]; }

  // A record with a flattened member has no positional form.
  Result<T, Error> read(const Node& node) const {
    if (node.kind == Node::Kind::Object) return read_object(node);
    if (node.kind == Node::Kind::Array && !flattened_) return read_array(node);
    return unexpected(node.invalid_type(expected_));
  }

  Json to_value(const T& record) const {
    Json out = Json::object();
    add_members(out, record);
    return out;
  }
  void add_members(Json& object, const T& record) const {
    for (const auto& f : list_) f->add_to(object, record);
  }

  void write(std::string& out, const T& record) const {
    out += '{';
    bool first = true;
    write_members(out, first, record);
    out += '}';
  }
  void write_members(std::string& out, bool& first, const T& record) const {
    for (const auto& f : list_) f->write_member(out, first, record);
  }

 private:
  std::string_view type_name_;
  std::string expected_;
  std::vector<std::unique_ptr<FieldBase<T>>> list_;
  std::optional<std::size_t> flattened_;

  Result<T, Error> read_object(const Node& node) const {
    T record{};
    std::vector<bool> seen(list_.size());
    std::vector<std::size_t> rest;  // members that name no field, for the flattened member
    for (std::size_t m = 0; m < node.keys.size(); ++m) {
      std::size_t k = 0;
      while (k < list_.size() && (list_[k]->flattened() || list_[k]->key() != node.keys[m])) ++k;
      if (k == list_.size()) {
        if (flattened_) rest.push_back(m);
        continue;
      }
      if (seen[k]) return unexpected(node.items[m].error(fmt::format("duplicate field `{}`", node.keys[m])));
      seen[k] = true;
      ZELK_CHECK(list_[k]->read(node.items[m], record));
    }
    if (flattened_) {
      ZELK_CHECK(list_[*flattened_]->read_rest(node, rest, record));
      seen[*flattened_] = true;
    }
    for (std::size_t k = 0; k < list_.size(); ++k)
      if (!seen[k] && list_[k]->required())
        return unexpected(node.error(fmt::format("missing field `{}`", list_[k]->key())));
    return record;
  }

  Result<T, Error> read_array(const Node& node) const {
    const auto n = node.items.size();
    // The elements are read in order, so one that does not fit is reported before an array that
    // goes on past the last field.
    T record{};
    for (std::size_t k = 0; k < std::min(n, list_.size()); ++k)
      ZELK_CHECK(list_[k]->read(node.items[k], record));
    if (n > list_.size()) {
      if (node.positioned()) return unexpected(node.items[list_.size()].error("trailing characters"));
      return unexpected(node.error(fmt::format("invalid length {}, expected fewer elements in array", n)));
    }
    for (std::size_t k = n; k < list_.size(); ++k)
      if (list_[k]->required_in_array())
        return unexpected(node.error(fmt::format("invalid length {}, expected struct {} with {} elements", k,
                                                 type_name_, list_.size())));
    return record;
  }
};

// A member that is one of several records told apart by a tag. In the enclosing object the tag
// stands under the member's key beside the chosen record's own members; each alternative names its
// tag text as `static constexpr std::string_view tag`. The tag is resolved once the object has
// ended, from the members that name none of the enclosing record's fields, so the enclosing
// record's own errors come first; an integer tag selects an alternative by its index. The
// enclosing record then has no positional form.
template <class T, class V>
class TaggedField;

template <class T, class... A>
class TaggedField<T, std::variant<A...>> final : public FieldBase<T> {
  using V = std::variant<A...>;
  static constexpr std::array<std::string_view, sizeof...(A)> tags{A::tag...};

 public:
  TaggedField(std::string_view key, V T::* member) : FieldBase<T>(key), member_(member) {
    this->required_ = true;
  }

  bool flattened() const override { return true; }

  Status read(const Node& node, T& record) const override {
    if (node.kind != Node::Kind::Object) return unexpected(node.invalid_type("a map"));
    std::vector<std::size_t> all(node.keys.size());
    for (std::size_t m = 0; m < all.size(); ++m) all[m] = m;
    return read_rest(node, all, record);
  }

  Status read_rest(const Node& object, const std::vector<std::size_t>& rest, T& record) const override {
    std::optional<std::size_t> index;
    Node body;  // the members left for the alternative, located where the object ends
    body.kind = Node::Kind::Object;
    body.line = object.line;
    body.column = object.column;
    for (const auto m : rest) {
      if (object.keys[m] != this->key()) {
        body.keys.push_back(object.keys[m]);
        body.items.push_back(object.items[m]);
        continue;
      }
      if (index) return unexpected(object.error(fmt::format("duplicate field `{}`", this->key())));
      ZELK_TRY(k, identify(object, object.items[m]));
      index = k;
    }
    if (!index) return unexpected(object.error(fmt::format("missing field `{}`", this->key())));
    return read_alternative(*index, body, record.*member_);
  }

  bool omitted(const T&) const override { return false; }

  Json to_value(const T& record) const override {
    Json out = Json::object();
    add_to(out, record);
    return out;
  }
  void write(std::string& out, const T& record) const override {
    out += '{';
    bool first = true;
    write_member(out, first, record);
    out += '}';
  }

  void add_to(Json& object, const T& record) const override {
    const V& value = record.*member_;
    object[std::string(this->key())] = std::string(tags[value.index()]);
    std::visit([&](const auto& alt) { alt.fields().add_members(object, alt); }, value);
  }
  void write_member(std::string& out, bool& first, const T& record) const override {
    const V& value = record.*member_;
    if (!first) out += ',';
    first = false;
    write_string(out, this->key());
    out += ':';
    write_string(out, tags[value.index()]);
    std::visit([&](const auto& alt) { alt.fields().write_members(out, first, alt); }, value);
  }

 private:
  V T::* member_;

  // The alternative that a tag value names. Errors stand where the object ends.
  static Result<std::size_t, Error> identify(const Node& object, const Node& tag) {
    if (tag.kind == Node::Kind::String) {
      for (std::size_t k = 0; k < tags.size(); ++k)
        if (tags[k] == tag.text) return k;
      return unexpected(
          object.error(fmt::format("unknown variant `{}`, expected {}", tag.text, names_expected(tags))));
    }
    if (tag.kind == Node::Kind::Unsigned) {
      if (tag.u < tags.size()) return static_cast<std::size_t>(tag.u);
      return unexpected(object.error(fmt::format(
          "invalid value: integer `{}`, expected variant index 0 <= i < {}", tag.u, tags.size())));
    }
    return unexpected(object.error(tag.invalid_type("variant identifier").message));
  }

  template <std::size_t I = 0>
  static Status read_alternative(std::size_t index, const Node& body, V& out) {
    if constexpr (I < sizeof...(A)) {
      if (index != I) return read_alternative<I + 1>(index, body, out);
      using Alt = std::variant_alternative_t<I, V>;
      ZELK_TRY(alt, Alt::fields().read(body));
      out.template emplace<I>(std::move(alt));
    }
    return {};
  }
};

template <class T, class V>
TaggedField<T, V> tagged(std::string_view key, V T::* member) {
  return TaggedField<T, V>(key, member);
}

// The four forms of a record, from its field table.
template <class T>
struct Record {
  static Result<T, Error> from_node(const Node& node) { return T::fields().read(node); }
  static Result<T, Error> from_value(const Json& value) { return from_node(Node::from_value(value)); }
  // Reads the whole text: only white space may follow the record.
  static Result<T, Error> from_json(std::string_view text) {
    ZELK_TRY(node, parse(text));
    return from_node(node);
  }

  Json serialize_value() const { return T::fields().to_value(self()); }
  void serialize(std::string& out) const { T::fields().write(out, self()); }
  std::string to_json() const {
    std::string out;
    serialize(out);
    return out;
  }

 private:
  const T& self() const { return static_cast<const T&>(*this); }
};

template <class T>
concept IsRecord = std::is_base_of_v<Record<T>, T>;

template <IsRecord T>
struct Codec<T> {
  static Status read(const Node& node, T& out) {
    ZELK_TRY(record, T::from_node(node));
    out = std::move(record);
    return {};
  }
  static Json to_value(const T& value) { return value.serialize_value(); }
  static void write(std::string& out, const T& value) { value.serialize(out); }
};

}  // namespace zelk::json
