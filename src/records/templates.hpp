// Double-brace placeholders ({{ name }}, {{ config.port }}) in an action's texts, filled in from a
// job's inputs. Rendering never fails: a placeholder that cannot be filled stays as written.
#pragma once

#include <string>
#include <string_view>

#include "json/codec.hpp"
#include "json/value.hpp"

namespace zelk::templates {

// A placeholder is "{{", a dotted path of letters, digits and "_" with white space around it, and
// the first "}}" after it; the path selects nested object members of `context`. A string value is
// inserted as its content, any other value as compact JSON; what is inserted is not rendered again.
std::string render(std::string_view text, const Json& context);

// Renders every value of the map in place; the names stay as they are.
void render_env(json::StringMap& env, const Json& context);

}  // namespace zelk::templates
