// What the supervisor does once, before its first tick: settle the jobs an earlier daemon left
// running, start every stored service, and re-create the failed and cancelled processes of
// services. The rows written here are pending jobs that the following ticks dispatch.
#pragma once

#include <cstdint>
#include <optional>

#include "db/db.hpp"

namespace zelk::supervisor {

// For a running row of an older daemon, which saved no identity of its process, and where jobs are
// held by process group and session: how much later than the job's recorded start its process may
// have started and still be taken for that job's process (the recorded start is taken after the
// spawn, and clocks are read apart). A row with the identity takes that process alone; where jobs
// are held by cgroups, membership counts too.
inline constexpr std::uint64_t kReattachSlackMs = 5000;

// When the process started, in milliseconds since the Unix epoch; nothing once it has gone.
std::optional<std::uint64_t> process_start_ms(std::uint32_t pid);

// Whether a live process that started at `process_started_ms` can be the process of a job that
// started at `job_started_at`. A process that started later is a newcomer that reused the pid.
bool may_reattach(std::optional<std::uint64_t> process_started_ms, std::uint64_t job_started_at);

// Jobs left running: kept when their process still lives and is theirs, else failed. Then what a
// daemon's death left of settled jobs is ended: a non-empty cgroup of a cancelled job or of a
// service's job gets SIGKILL, and is waited for before services start.
void recover_running_jobs(const db::Db& db);
// A run and pending jobs for every service without an open job, each context in start order.
void autostart_services(const db::Db& db);
// A new pending job for each failed or cancelled process job of a service without an open job.
void restart_process_jobs(const db::Db& db);

}  // namespace zelk::supervisor
