// The settings records that live inside an action specification: retry, health checks and
// their timing, the schedule, and the AI settings. They carry settings only; they check nothing.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "json/record.hpp"

namespace zelk {

struct RetryPolicy : json::Record<RetryPolicy> {
  std::uint32_t max_attempts = 0;
  std::uint64_t delay_ms = 1000;
  bool backoff = false;
  std::optional<std::uint64_t> max_delay_ms;
  std::uint64_t stability_period_ms = 30000;
  std::uint64_t start_timeout_ms = 30000;

  static const json::Fields<RetryPolicy>& fields();
};

struct HealthCheckPolicy : json::Record<HealthCheckPolicy> {
  std::uint64_t interval_ms = 10000;
  std::uint64_t timeout_ms = 5000;
  std::uint32_t retries = 3;
  std::uint64_t start_period_ms = 0;

  static const json::Fields<HealthCheckPolicy>& fields();
};

// One health check of an action; 0 and the empty text mean that a target is not set.
struct HealthCheck : json::Record<HealthCheck> {
  std::string action;
  std::uint16_t tcp_port = 0;
  std::string http_url;
  std::string openrpc_socket;
  std::string openrpc_http_url;
  std::optional<HealthCheckPolicy> health_check_policy;

  static const json::Fields<HealthCheck>& fields();
};

struct SchedulePolicy : json::Record<SchedulePolicy> {
  std::optional<std::uint8_t> nr_of_instances;
  std::string cron;
  std::uint32_t interval_ms = 0;
  std::uint32_t start_time = 0;  // Unix seconds; 0 leaves the window open on that side
  std::uint32_t end_time = 0;

  static const json::Fields<SchedulePolicy>& fields();
};

struct AiConfig : json::Record<AiConfig> {
  std::string model;
  std::string system_prompt;
  double temperature = 0.0;
  std::uint32_t max_tokens = 0;

  static const json::Fields<AiConfig>& fields();
};

}  // namespace zelk
