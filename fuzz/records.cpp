// JSON texts as the front and the store read them: the value reader, and the main records read
// from text. Whatever reads, writes a text that reads back to the same value and the same text.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "check.hpp"
#include "json/node.hpp"
#include "json/writer.hpp"
#include "records/action_spec.hpp"
#include "records/job.hpp"
#include "records/log_records.hpp"
#include "records/secret.hpp"
#include "records/service.hpp"

namespace {

using zelk::fuzz::require;

template <class T>
void round_trip(std::string_view text) {
  auto first = T::from_json(text);
  if (!first) return;
  const std::string written = first->to_json();
  auto second = T::from_json(written);
  require(second.has_value(), "a written record reads back");
  require(second->to_json() == written, "a record's text is stable");
  auto from_value = T::from_value(first->serialize_value());
  require(from_value.has_value(), "a record's value form reads back");
  require(from_value->to_json() == written, "both forms give the same record");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto value = zelk::json::parse_value(text)) {
    const std::string written = zelk::json::dump(*value);
    auto again = zelk::json::parse_value(written);
    require(again.has_value(), "a written value reads back");
    require(*again == *value, "a value survives writing");
    require(zelk::json::dump(*again) == written, "a value's text is stable");
  }
  round_trip<zelk::ActionSpec>(text);
  round_trip<zelk::ServiceSpec>(text);
  round_trip<zelk::Job>(text);
  round_trip<zelk::JobFilter>(text);
  round_trip<zelk::ServiceConfig>(text);
  round_trip<zelk::Secret>(text);
  round_trip<zelk::LogFilter>(text);
  return 0;
}
