// The daemon's two periodic chores: sampling the processes of running jobs, and removing log data
// older than a week.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/thread_pool.hpp>

#include <chrono>
#include <memory>

#include "db/db.hpp"

namespace zelk::daemon {

struct PeriodicSettings {
  std::chrono::milliseconds sample_period{5000};
  // Every n-th sample folds the figures into the job rows: once a minute.
  unsigned samples_per_write = 12;
  std::chrono::milliseconds cleanup_period{3600 * 1000};
  std::uint32_t log_retention_s = 7 * 86400;
};

// Refreshes the figures of every running job's process every period, and every n-th time writes
// them into the job rows as running averages.
boost::asio::awaitable<void> stats_sampler_task(std::shared_ptr<db::Db> db, PeriodicSettings settings);

// Removes log data older than the retention at once and then every period; the removal, which
// waits for the log writer, runs on the blocking pool.
boost::asio::awaitable<void> log_cleanup_task(std::shared_ptr<db::Db> db, boost::asio::thread_pool& blocking,
                                              PeriodicSettings settings);

}  // namespace zelk::daemon
