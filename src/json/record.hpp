// Records: a plain struct plus one field table give every JSON form of the record. Reading takes
// an object (members in any order, unknown keys skipped) or a positional array of the fields in
// declared order; writing gives an object, in declared order as text and key order as a value.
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

#include <memory>
#include <string>
#include <string_view>
#include <utility>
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
  }

  std::string_view type_name() const { return type_name_; }
  const std::string& expected() const { return expected_; }
  std::size_t size() const { return list_.size(); }
  const FieldBase<T>& operator[](std::size_t k) const { return *list_[k]; }

  Result<T, Error> read(const Node& node) const {
    if (node.kind == Node::Kind::Object) return read_object(node);
    if (node.kind == Node::Kind::Array) return read_array(node);
    return unexpected(node.invalid_type(expected_));
  }

  Json to_value(const T& record) const {
    Json out = Json::object();
    for (const auto& f : list_)
      if (!f->omitted(record)) out[std::string(f->key())] = f->to_value(record);
    return out;
  }

  void write(std::string& out, const T& record) const {
    out += '{';
    bool first = true;
    for (const auto& f : list_) {
      if (f->omitted(record)) continue;
      if (!first) out += ',';
      first = false;
      write_string(out, f->key());
      out += ':';
      f->write(out, record);
    }
    out += '}';
  }

 private:
  std::string_view type_name_;
  std::string expected_;
  std::vector<std::unique_ptr<FieldBase<T>>> list_;

  Result<T, Error> read_object(const Node& node) const {
    T record{};
    std::vector<bool> seen(list_.size());
    for (std::size_t m = 0; m < node.keys.size(); ++m) {
      std::size_t k = 0;
      while (k < list_.size() && list_[k]->key() != node.keys[m]) ++k;
      if (k == list_.size()) continue;
      if (seen[k]) return unexpected(node.items[m].error(fmt::format("duplicate field `{}`", node.keys[m])));
      seen[k] = true;
      ZELK_CHECK(list_[k]->read(node.items[m], record));
    }
    for (std::size_t k = 0; k < list_.size(); ++k)
      if (!seen[k] && list_[k]->required())
        return unexpected(node.error(fmt::format("missing field `{}`", list_[k]->key())));
    return record;
  }

  Result<T, Error> read_array(const Node& node) const {
    const auto n = node.items.size();
    if (n > list_.size()) {
      if (node.positioned()) return unexpected(node.items[list_.size()].error("trailing characters"));
      return unexpected(node.error(fmt::format("invalid length {}, expected fewer elements in array", n)));
    }
    T record{};
    for (std::size_t k = 0; k < n; ++k) ZELK_CHECK(list_[k]->read(node.items[k], record));
    for (std::size_t k = n; k < list_.size(); ++k)
      if (list_[k]->required_in_array())
        return unexpected(node.error(fmt::format("invalid length {}, expected struct {} with {} elements", k,
                                                 type_name_, list_.size())));
    return record;
  }
};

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
