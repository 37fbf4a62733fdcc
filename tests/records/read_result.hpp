// Reading a record from JSON text in either form, as "ok" or the error's whole text, so that a
// table of cases states input and outcome side by side.
#pragma once

#include <string>

#include "json/node.hpp"

namespace zelk::testing {

template <class T>
std::string value_result(const char* text) {
  auto value = json::parse_value(text);
  if (!value) return "bad test input: " + value.error().text();
  auto r = T::from_value(*value);
  return r ? std::string("ok") : r.error().text();
}

template <class T>
std::string text_result(const char* text) {
  auto r = T::from_json(text);
  return r ? std::string("ok") : r.error().text();
}

}  // namespace zelk::testing
