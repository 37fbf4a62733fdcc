// The in-memory JSON value: objects keep their keys in ascending byte order, and unsigned,
// signed and floating-point numbers stay apart.
#pragma once

#include <nlohmann/json.hpp>

namespace zelk {

using Json = nlohmann::json;

}  // namespace zelk
