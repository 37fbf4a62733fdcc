/*
 * Exercises the job store through the fixture's database handle: jobs go in by save or by raw SQL
 * and come back by the store's readers, with scalar queries for what those readers would hide. Raw
 * SQL is used for rows that save has no way to write. Several tests assert literal ids such as 1
 * and 2, so they count on an empty table at their start and on the order of their inserts.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include "base/clock.hpp"
#include "fixture.hpp"

namespace zelk::db::testing {
namespace {

// Leaves the id at its default, which save takes as a request to insert; a job that carries an id
// is written over its row instead.
Job make_job(std::string action, JobStatus phase = JobStatus::Pending, std::uint64_t created_at = 1000) {
  Job job;
  job.action = std::move(action);
  job.phase = phase;
  job.created_at = created_at;
  return job;
}

using Jobs = DbTest;

TEST_F(Jobs, SaveInsertsThenOverwritesEveryField) {
  Job job = make_job("build");
  job.description = "desc";
  job.spec.name = "build";
  job.spec.script = "echo hi";
  // The explicit length keeps the NUL byte; built from the literal alone, the string would end
  // after "a".
  job.script = std::string("a\0b", 3);
  job.attempt = 2;
  // 2147483648, one above the largest signed 32-bit value, so a column read through a signed int
  // would come back wrong.
  job.started_at = 1u << 31;
  job.finished_at = 0xFFFF'FFFF'FFFF'FFF0ull;  // kept bit for bit in a signed column
  job.exit_code = -9;
  job.error = "boom";
  job.tags = {"x", "y \"quoted\""};
  job.pid = 4000000000u;
  job.service_id = "svc";
  job.action_id = "act";
  job.run_id = 7;
  job.is_process = true;
  job.cpu_percent = 12.5f;
  job.memory_bytes = 1ull << 40;
  job.uptime_secs = 5;
  job.stats_samples = 3;
  job.archived = true;

  auto id = db_->jobs.save(job);
  ASSERT_TRUE(id) << id.error().text();
  EXPECT_EQ(*id, 1u);
  auto back = db_->jobs.get(1);
  ASSERT_TRUE(back && *back);
  // The expected copy needs the id the database assigned before the two JSON texts can match.
  job.id = 1;
  EXPECT_EQ((*back)->to_json(), job.to_json());
  EXPECT_EQ((*back)->script, job.script);
  EXPECT_EQ(*db_->jobs.save(make_job("again")), 2u);

  // The copy carries id 1, so this save overwrites row 1 and adds none. Emptied fields must
  // replace the old values too.
  Job changed = **back;
  changed.phase = JobStatus::Failed;
  changed.description.reset();
  changed.pid.reset();
  changed.tags.clear();
  EXPECT_EQ(*db_->jobs.save(changed), 1u);
  EXPECT_EQ((*db_->jobs.get(1))->to_json(), changed.to_json());
  // Looks at the columns themselves, because reading is lenient: other texts than '[]' also come
  // back as empty tags. The result is 1 only if all three conditions hold.
  EXPECT_EQ(scalar("SELECT tags_json = '[]' AND description IS NULL AND pid IS NULL FROM jobs WHERE id = 1"),
            1);

  // An id that no row has changes nothing and is no error.
  Job ghost = make_job("ghost");
  ghost.id = 7;
  // The result is just the id passed in, so it does not tell whether a row was written; the count
  // and the empty get do.
  EXPECT_EQ(*db_->jobs.save(ghost), 7u);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM jobs"), 2);
  EXPECT_FALSE(*db_->jobs.get(7));
}

TEST_F(Jobs, DamagedRowsFollowTheirReadingRules) {
  // Row 1 has damage that reading tolerates: bad spec and tags become defaults, and the
  // capitalised phase matches no known one and reads as Pending. Row 2 is sound and is damaged
  // case by case below.
  exec(R"(INSERT INTO jobs (id, action, spec_json, tags_json, phase, cpu_percent) VALUES
           (1, 'a', 'not json', '{}', 'Running', 3),
           (2, 'b', '{}', '["t"]', 'failed', NULL))");
  auto one = *db_->jobs.get(1);
  ASSERT_TRUE(one);
  EXPECT_EQ(one->spec.to_json(), ActionSpec{}.to_json());
  EXPECT_TRUE(one->tags.empty());
  EXPECT_EQ(one->phase, JobStatus::Pending);
  EXPECT_EQ(one->cpu_percent, 3.0f);

  // Values another program wrote that no field can hold.
  struct Case {
    // Each statement hits row 2 alone. 2147483648 is one more than a signed 32-bit exit code can
    // hold; the last two store blobs where text is expected.
    const char* damage;
  } cases[] = {
      {"UPDATE jobs SET exit_code = 2147483648 WHERE id = 2"},
      {"UPDATE jobs SET attempt = 'x' WHERE id = 2"},
      {"UPDATE jobs SET cpu_percent = 'fast' WHERE id = 2"},
      {"UPDATE jobs SET script = x'00ff' WHERE id = 2"},
      {"UPDATE jobs SET spec_json = x'7b7d' WHERE id = 2"},
  };
  // Puts both rows within reach of restartable_process_jobs and list_for_run. Row 1 still reads as
  // Pending, so only row 2 is restartable.
  exec("UPDATE jobs SET service_id = 's', action_id = 'a', is_process = 1, run_id = 5");
  for (const auto& c : cases) {
    // Restores every column that a case damages, so that a failure belongs to the current case
    // alone. A case for another column needs that column added here.
    exec(
        "UPDATE jobs SET exit_code = 0, attempt = 0, cpu_percent = NULL, script = '', spec_json = '{}' WHERE "
        "id = 2");
    ASSERT_TRUE(*db_->jobs.get(2)) << c.damage;
    EXPECT_EQ(db_->jobs.restartable_process_jobs().size(), 1u);
    exec(c.damage);
    // One bad row, four outcomes: get and list_for_run fail, restartable_process_jobs skips it,
    // and list drops it from the page but keeps it in the total.
    auto failed = db_->jobs.get(2);
    ASSERT_FALSE(failed) << c.damage;
    EXPECT_TRUE(failed.error().text().starts_with("Database error: ")) << failed.error().text();
    EXPECT_TRUE(db_->jobs.restartable_process_jobs().empty()) << c.damage;  // skipped, no error
    auto page = db_->jobs.list(JobFilter{});
    ASSERT_TRUE(page);
    EXPECT_EQ(page->total, 2u) << c.damage;
    ASSERT_EQ(page->jobs.size(), 1u) << c.damage;  // left out of the page, still counted
    EXPECT_EQ(page->jobs[0].id, 1u);
    EXPECT_FALSE(db_->jobs.list_for_run(5)) << "no partial list";
  }
  // The connection is still usable after each failure.
  EXPECT_TRUE(db_->jobs.save(make_job("after")));
}

TEST_F(Jobs, UpdateDecidesAndSavesUnderOneHold) {
  const auto id = *db_->jobs.save(make_job("work", JobStatus::Running));
  // The callback's result decides the write: true saves the changed job, false leaves the row as
  // it was. Either way update returns the job.
  auto cancel = [](Job& j) {
    if (is_terminal(j.phase)) return false;
    j.phase = JobStatus::Cancelled;
    return true;
  };
  auto after = db_->jobs.update(id, cancel);
  ASSERT_TRUE(after && *after);
  EXPECT_EQ((*after)->phase, JobStatus::Cancelled);
  // The executor finishing later leaves the cancellation alone.
  auto finish = db_->jobs.update(id, [](Job& j) {
    if (j.phase == JobStatus::Cancelled) return false;
    j.phase = JobStatus::Succeeded;
    return true;
  });
  EXPECT_EQ((**finish).phase, JobStatus::Cancelled);
  EXPECT_EQ((*db_->jobs.get(id))->phase, JobStatus::Cancelled);
  // A missing row is no error: the call succeeds with an empty optional.
  EXPECT_FALSE(*db_->jobs.update(999, cancel));

  // Racing writers never lose an increment.
  std::vector<std::thread> threads;
  // 4 threads times 50 updates give 200. If the read and the save were separate steps, two threads
  // could both read 10 and both write 11, and the total would fall short.
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&] {
      for (int k = 0; k < 50; ++k)
        ASSERT_TRUE(db_->jobs.update(id, [](Job& j) { return ++j.attempt, true; }));
    });
  // Joined before the count is read, and because destroying a joinable thread ends the program.
  for (auto& t : threads) t.join();
  EXPECT_EQ((*db_->jobs.get(id))->attempt, 200u);
}

TEST_F(Jobs, RemoveTakesTheMembershipAlong) {
  const auto a = *db_->jobs.save(make_job("a"));
  const auto b = *db_->jobs.save(make_job("b"));
  RunRecord run;
  run.jobs = {a, b};
  const auto run_id = *db_->runs.insert(run);
  EXPECT_TRUE(*db_->jobs.remove(a));
  EXPECT_FALSE(*db_->jobs.remove(a));
  // Job a's link went with its row, so the run lists only b.
  EXPECT_EQ(*db_->runs.job_ids(run_id), (std::vector<std::uint32_t>{b}));
}

TEST_F(Jobs, StatsCountEveryPhaseAndUnknownOnesInTheTotal) {
  EXPECT_EQ(db_->jobs.stats()->to_json(), JobStats{}.to_json());
  for (auto phase : {JobStatus::Pending, JobStatus::Running, JobStatus::Running, JobStatus::Failed})
    db_->jobs.save(make_job("x", phase));
  // 'Exploded' counts in the total alone, 'retrying' in its own counter as well: 4 + 2 = 6 rows,
  // of which the phase counters cover 5.
  exec("INSERT INTO jobs (phase) VALUES ('Exploded'), ('retrying')");
  auto s = *db_->jobs.stats();
  EXPECT_EQ(s.total, 6u);
  EXPECT_EQ(s.pending, 1u);
  EXPECT_EQ(s.running, 2u);
  EXPECT_EQ(s.failed, 1u);
  EXPECT_EQ(s.retrying, 1u);
  EXPECT_EQ(s.succeeded + s.waiting + s.cancelled, 0u);
}

TEST_F(Jobs, PurgeCountsAndDeletesOldSettledJobs) {
  const auto now = now_ms();
  for (int k = 0; k < 5; ++k) {
    Job j = make_job("old", k % 2 ? JobStatus::Succeeded : JobStatus::Cancelled);
    j.finished_at = now - 100000;
    db_->jobs.save(j);
  }
  Job never = make_job("never finished", JobStatus::Failed);  // finished_at 0 is never purged
  db_->jobs.save(never);
  // Old enough by its finish time, so only its phase keeps it from being purged.
  Job running = make_job("running", JobStatus::Running);
  running.finished_at = now - 100000;
  db_->jobs.save(running);
  Job young = make_job("young", JobStatus::Failed);
  young.finished_at = now;
  db_->jobs.save(young);

  // The first argument is an age in milliseconds: jobs finished 100000 ago are past 50000, the
  // young one is not. The flag asks for a count without deleting.
  auto dry = db_->jobs.purge(50000, true);
  EXPECT_EQ(dry.to_json(), R"({"deleted":0,"would_delete":5,"dry_run":true})");
  EXPECT_EQ(db_->jobs.purge(now + 1, false).would_delete, 0u);  // cutoff 0
  auto real = db_->jobs.purge(50000, false);
  EXPECT_EQ(real.to_json(), R"({"deleted":5,"would_delete":5,"dry_run":false})");
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM jobs"), 3);
}

TEST_F(Jobs, RestartableProcessJobs) {
  auto process = [&](JobStatus phase, bool archived, bool with_ids) {
    Job j = make_job("p", phase);
    j.is_process = true;
    j.archived = archived;
    if (with_ids) j.service_id = "svc", j.action_id = "act";
    return *db_->jobs.save(j);
  };
  // Only these first two qualify. Each later row fails on one trait: it succeeded, is archived,
  // lacks its ids or is not a process.
  const auto failed = process(JobStatus::Failed, false, true);
  const auto cancelled = process(JobStatus::Cancelled, false, true);
  process(JobStatus::Succeeded, false, true);
  process(JobStatus::Failed, true, true);
  process(JobStatus::Failed, false, false);
  db_->jobs.save(make_job("not a process", JobStatus::Failed));
  std::vector<std::uint32_t> ids;
  for (const auto& j : db_->jobs.restartable_process_jobs()) ids.push_back(j.id);
  std::sort(ids.begin(), ids.end());
  EXPECT_EQ(ids, (std::vector<std::uint32_t>{failed, cancelled}));
}

TEST_F(Jobs, ProcessStatsAreRunningMeans) {
  Job j = make_job("p", JobStatus::Running);
  j.pid = 321;
  const auto id = *db_->jobs.save(j);
  // Has a pid but is settled, so a sample for 999 must change no row.
  Job done = make_job("done", JobStatus::Succeeded);
  done.pid = 999;
  db_->jobs.save(done);

  // Memory is averaged in whole numbers from the stored mean: (1000 + 1001) / 2 gives 1000, then
  // (2 * 1000 + 1003) / 3 gives 1001.
  struct Sample {
    float cpu;
    std::uint64_t memory;
    float want_cpu;
    std::uint64_t want_memory;
  } samples[] = {{10.0f, 1000, 10.0f, 1000}, {20.0f, 1001, 15.0f, 1000}, {30.0f, 1003, 20.0f, 1001}};
  std::uint64_t n = 0;
  for (const auto& s : samples) {
    // n is raised inside the call, so the checks below see the new count. Uptime is replaced by
    // the latest value, not averaged.
    EXPECT_EQ(*db_->jobs.record_process_stats(321, s.cpu, s.memory, ++n * 5), 1);
    auto back = **db_->jobs.get(id);
    EXPECT_EQ(back.cpu_percent, s.want_cpu);
    EXPECT_EQ(back.memory_bytes, s.want_memory);
    EXPECT_EQ(back.stats_samples, n);
    EXPECT_EQ(back.uptime_secs, n * 5);
  }
  EXPECT_EQ(*db_->jobs.record_process_stats(999, 1.0f, 1, 1), 0);

  // Many samples in one step: each pid's row folds its own, and an unknown pid changes nothing.
  const db::ProcessSample batch[] = {{999, 1.0f, 1, 1}, {321, 40.0f, 1004, 20}};
  EXPECT_EQ(*db_->jobs.record_process_stats(batch), 1);
  auto back = **db_->jobs.get(id);
  // Three samples with mean 20 and one of 40: (60 + 40) / 4 = 25.
  EXPECT_EQ(back.cpu_percent, 25.0f);
  EXPECT_EQ(back.stats_samples, 4u);
  EXPECT_EQ(back.uptime_secs, 20u);

  // Every running or retrying row with the pid takes the sample.
  Job again = make_job("p2", JobStatus::Retrying);
  again.pid = 321;
  const auto again_id = *db_->jobs.save(again);
  const db::ProcessSample shared[] = {{321, 50.0f, 1005, 25}};
  // The result counts rows, not samples: one sample reached two rows, each with its own count.
  EXPECT_EQ(*db_->jobs.record_process_stats(shared), 2);
  EXPECT_EQ((**db_->jobs.get(again_id)).stats_samples, 1u);
  EXPECT_EQ((**db_->jobs.get(id)).stats_samples, 5u);
}

TEST_F(Jobs, ArchiveAndPurgeArchived) {
  auto job = [&](JobStatus phase, std::optional<std::uint32_t> run, std::uint64_t finished) {
    Job j = make_job("j", phase);
    j.run_id = run;
    j.service_id = "svc";
    j.finished_at = finished;
    return *db_->jobs.save(j);
  };
  const auto now = now_ms();
  const auto running = job(JobStatus::Running, std::nullopt, 0);
  const auto old = job(JobStatus::Succeeded, std::nullopt, now - 100000);
  const auto young = job(JobStatus::Failed, std::nullopt, now);
  const auto in_run = job(JobStatus::Running, 4, 0);
  // Archiving by run takes even a running job, while archiving by service passes over it.
  EXPECT_EQ(*db_->jobs.archive_for_run(4), 1);
  EXPECT_EQ(*db_->jobs.archive_for_run(4), 0);
  EXPECT_EQ(*db_->jobs.archive_for_service("svc"), 2);  // the running one stays
  EXPECT_EQ(*db_->jobs.archive_for_service("svc"), 0);
  EXPECT_FALSE((*db_->jobs.get(running))->archived);

  // Unlike purge, this takes archived jobs whose finished_at is 0. The young one is archived too
  // but finished too recently.
  auto purged = *db_->jobs.purge_archived(50000);
  std::sort(purged.begin(), purged.end());
  EXPECT_EQ(purged, (std::vector<std::uint32_t>{old, in_run}));  // in_run never finished
  EXPECT_TRUE(db_->jobs.purge_archived(50000)->empty());
  EXPECT_TRUE(*db_->jobs.get(young));
}

TEST_F(Jobs, ListForRunInIdOrder) {
  // No run is inserted here: a job's run_id need not name an existing row.
  for (auto run : {2u, 1u, 2u}) {
    Job j = make_job("j");
    j.run_id = run;
    db_->jobs.save(j);
  }
  auto jobs = *db_->jobs.list_for_run(2);
  ASSERT_EQ(jobs.size(), 2u);
  EXPECT_EQ(jobs[0].id, 1u);
  EXPECT_EQ(jobs[1].id, 3u);
}

}  // namespace
}  // namespace zelk::db::testing
