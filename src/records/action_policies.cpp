#include "records/action_policies.hpp"

namespace zelk {

using json::field;

const json::Fields<RetryPolicy>& RetryPolicy::fields() {
  static const json::Fields<RetryPolicy> table{
      "RetryPolicy",
      field("max_attempts", &RetryPolicy::max_attempts).required(),
      field("delay_ms", &RetryPolicy::delay_ms),
      field("backoff", &RetryPolicy::backoff),
      field("max_delay_ms", &RetryPolicy::max_delay_ms).required_in_array().omit_if_empty(),
      field("stability_period_ms", &RetryPolicy::stability_period_ms),
      field("start_timeout_ms", &RetryPolicy::start_timeout_ms),
  };
  return table;
}

const json::Fields<HealthCheckPolicy>& HealthCheckPolicy::fields() {
  static const json::Fields<HealthCheckPolicy> table{
      "HealthCheckPolicy",
      field("interval_ms", &HealthCheckPolicy::interval_ms),
      field("timeout_ms", &HealthCheckPolicy::timeout_ms),
      field("retries", &HealthCheckPolicy::retries),
      field("start_period_ms", &HealthCheckPolicy::start_period_ms),
  };
  return table;
}

const json::Fields<HealthCheck>& HealthCheck::fields() {
  static const json::Fields<HealthCheck> table{
      "HealthCheck",
      field("action", &HealthCheck::action),
      field("tcp_port", &HealthCheck::tcp_port),
      field("http_url", &HealthCheck::http_url),
      field("openrpc_socket", &HealthCheck::openrpc_socket),
      field("openrpc_http_url", &HealthCheck::openrpc_http_url),
      field("health_check_policy", &HealthCheck::health_check_policy).required_in_array().omit_if_empty(),
  };
  return table;
}

const json::Fields<SchedulePolicy>& SchedulePolicy::fields() {
  static const json::Fields<SchedulePolicy> table{
      "SchedulePolicy",
      field("nr_of_instances", &SchedulePolicy::nr_of_instances).required_in_array().omit_if_empty(),
      field("cron", &SchedulePolicy::cron),
      field("interval_ms", &SchedulePolicy::interval_ms),
      field("start_time", &SchedulePolicy::start_time),
      field("end_time", &SchedulePolicy::end_time),
  };
  return table;
}

const json::Fields<AiConfig>& AiConfig::fields() {
  static const json::Fields<AiConfig> table{
      "AiConfig",
      field("model", &AiConfig::model),
      field("system_prompt", &AiConfig::system_prompt).omit_if_empty(),
      field("temperature", &AiConfig::temperature),
      field("max_tokens", &AiConfig::max_tokens),
  };
  return table;
}

}  // namespace zelk
