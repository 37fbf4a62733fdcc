// Compact JSON text: strings escaped as the system writes them, floats in their shortest form.
#pragma once

#include <string>
#include <string_view>

#include "json/value.hpp"

namespace zelk::json {

// A finite double in the shortest form that reads back the same ("1.0", "0.001", "1e+16");
// "NaN", "inf" and "-inf" otherwise (as error messages name them).
std::string format_float(double value);

// Appends a double, or null when it is not finite.
void write_float(std::string& out, double value);
void write_string(std::string& out, std::string_view text);

// Appends a value as compact text, object keys in the value's (sorted) order.
void write(std::string& out, const Json& value);
std::string dump(const Json& value);

}  // namespace zelk::json
