/*
 * Builds an error's display text, with the position when line is nonzero.
 */
#include "json/error.hpp"

#include <fmt/format.h>

namespace zelk::json {

std::string Error::text() const {
  if (line == 0) return message;
  return fmt::format("{} at line {} column {}", message, line, column);
}

}  // namespace zelk::json
