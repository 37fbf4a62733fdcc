/*
 * Exercises the run store and its links to jobs. The fixture's helpers insert real job and run
 * rows and hand back their ids, from which the tests build their expectations. Membership lives in
 * a link table beside the run row, so it is read with job_ids rather than from the run that get
 * returns. The tests check both sides of that split as runs are updated, archived, purged and
 * removed.
 */
#include <gtest/gtest.h>

#include "base/clock.hpp"
#include "fixture.hpp"

namespace zelk::db::testing {
namespace {

class Runs : public DbTest {
 protected:
  // Saves a real row, since a run can only be linked to jobs that exist.
  std::uint32_t job(const char* action) {
    Job j;
    j.action = action;
    return *db_->jobs.save(j);
  }
  std::uint32_t run(std::uint64_t created_at, RunStatus status = RunStatus::Running,
                    std::optional<std::string> service = std::nullopt, std::vector<std::uint32_t> jobs = {}) {
    RunRecord r;
    r.created_at = created_at;
    r.status = status;
    r.service_id = std::move(service);
    r.jobs = std::move(jobs);
    return *db_->runs.insert(r);
  }
  // Keeps the order of the list, so comparing the ids checks the sorting as well as the content.
  std::vector<std::uint32_t> ids(const std::vector<RunRecord>& runs) {
    std::vector<std::uint32_t> out;
    for (const auto& r : runs) out.push_back(r.id);
    return out;
  }
};

TEST_F(Runs, InsertLinksJobsAndReadsBackEveryField) {
  const auto five = job("a");
  RunRecord r;
  r.name = "boot";
  r.context_name = "ctx";
  r.service_id = "svc";
  r.created_at = 1;
  r.started_at = 2;
  r.finished_at = 3;
  r.status = RunStatus::WaitingDeps;
  // Dependencies are stored as JSON text without a check that runs 3 and 7 exist; neither does
  // here.
  r.dependencies = {3, 7};
  // The 0 and the repeated id are dropped without an error, which leaves one link.
  r.jobs = {five, 0, five};
  const auto id = *db_->runs.insert(r);
  EXPECT_EQ(*db_->runs.job_ids(id), (std::vector<std::uint32_t>{five}));
  EXPECT_EQ(scalar("SELECT deps_json = '[3,7]' AND status = 'waiting_deps' FROM runs"), 1);

  auto back = **db_->runs.get(id);
  // get does not fill in the members; job_ids is the way to them.
  EXPECT_TRUE(back.jobs.empty());
  EXPECT_EQ(back.name, "boot");
  EXPECT_EQ(back.context_name, "ctx");
  EXPECT_EQ(back.service_id, "svc");
  EXPECT_EQ(back.finished_at, 3u);
  EXPECT_EQ(back.status, RunStatus::WaitingDeps);
  EXPECT_EQ(back.dependencies, (std::vector<std::uint32_t>{3, 7}));

  back.status = RunStatus::Ok;
  back.archived = true;
  back.service_id.reset();
  // back.jobs is empty at this point, yet the links survive: update writes the run's own fields
  // and leaves its membership alone.
  ASSERT_TRUE(db_->runs.update(back));
  auto updated = **db_->runs.get(id);
  EXPECT_EQ(updated.status, RunStatus::Ok);
  EXPECT_TRUE(updated.archived);
  EXPECT_FALSE(updated.service_id);
  EXPECT_EQ(*db_->runs.job_ids(id), (std::vector<std::uint32_t>{five}));
  EXPECT_FALSE(*db_->runs.get(99));
}

TEST_F(Runs, LinksToMissingRowsAreRefused) {
  const auto a = job("a");
  RunRecord r;
  // Links are made in order: a succeeds, 42 fails and ends the insert. It is not all or nothing,
  // so a failed insert can still leave a run behind.
  r.jobs = {a, 42, a + 1};
  auto failed = db_->runs.insert(r);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().text(), "Database error: FOREIGN KEY constraint failed");
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM runs"), 1);  // the run and the links before stay
  EXPECT_EQ(*db_->runs.job_ids(1), (std::vector<std::uint32_t>{a}));
  EXPECT_TRUE(db_->runs.link_job(1, a));  // repeated: ignored
  EXPECT_FALSE(db_->runs.link_job(9, a));
  EXPECT_TRUE(*db_->runs.remove(1));
  EXPECT_FALSE(*db_->runs.remove(1));
  // Removing the run took its links along but not the job itself.
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM run_jobs"), 0);
  EXPECT_TRUE(*db_->jobs.get(a));
}

TEST_F(Runs, DamagedTextsReadAsDefaults) {
  // Row 1 has a status in the wrong case and an object for a list; row 2 has a negative id in its
  // list. Both are read leniently, as Created and as no dependencies.
  exec("INSERT INTO runs (name, status, deps_json) VALUES ('r', 'Running', '{}'), ('n', 'ok', '[-1]')");
  EXPECT_EQ((*db_->runs.get(1))->status, RunStatus::Created);
  EXPECT_TRUE((*db_->runs.get(1))->dependencies.empty());
  EXPECT_TRUE((*db_->runs.get(2))->dependencies.empty());
  // Text in a number column has no default to fall back on, so reading the row fails.
  exec("UPDATE runs SET created_at = 'soon' WHERE id = 2");
  EXPECT_FALSE(db_->runs.get(2));
  EXPECT_TRUE(db_->runs.list_active());  // not active, so not read
  // Row 1 reads as Created and so counts as active; its bad column fails the whole list instead of
  // being skipped.
  exec("UPDATE runs SET started_at = 'soon' WHERE id = 1");
  EXPECT_FALSE(db_->runs.list_active());
}

TEST_F(Runs, NewestFirstWithTiesByIdAndTheActiveOnes) {
  const auto a = run(100, RunStatus::Running, "svc");
  const auto b = run(100, RunStatus::Created, "svc");  // same millisecond, started later
  const auto c = run(50, RunStatus::Ok, "svc");
  const auto d = run(200, RunStatus::Error);
  const auto e = run(150, RunStatus::Halted);
  const auto f = run(10, RunStatus::WaitingDeps);
  // These become ids 7 and 8, after the six runs above. An unknown status must not hide a run from
  // the active list.
  exec("INSERT INTO runs (created_at, status) VALUES (5, 'Bogus'), (4, 'starting')");
  RunRecord archived = **db_->runs.get(a);
  // b and a tie at 100 and the higher id goes first; then come 10, 5 and 4. The Ok, Error and
  // Halted runs are left out.
  EXPECT_EQ(ids(*db_->runs.list_active()), (std::vector<std::uint32_t>{b, a, f, 7, 8}));
  archived.archived = true;
  db_->runs.update(archived);
  EXPECT_EQ(ids(*db_->runs.list_active()), (std::vector<std::uint32_t>{b, f, 7, 8}));
  EXPECT_EQ((*db_->runs.latest_for_service("svc"))->id, b);
  EXPECT_FALSE(*db_->runs.latest_for_service("none"));
  (void)c, (void)d, (void)e;
}

TEST_F(Runs, ListForJobsAndArchiveAndPurge) {
  const auto j1 = job("a"), j2 = job("b"), j3 = job("c");
  const auto r1 = run(1, RunStatus::Running, "svc", {j1, j2});
  const auto r2 = run(2, RunStatus::Ok, "svc", {j3});
  EXPECT_TRUE(db_->runs.list_for_jobs({})->empty());
  // Both jobs belong to r1, which is listed once.
  EXPECT_EQ(*db_->runs.list_for_jobs({j2, j1}), (std::vector<std::uint32_t>{r1}));
  // The unknown job 99 is ignored, and the runs come in id order, not in the order of the jobs
  // asked for.
  EXPECT_EQ(*db_->runs.list_for_jobs({j3, j1, 99}), (std::vector<std::uint32_t>{r1, r2}));

  // Returns the ids archived by this call, which is why a repeat is empty. Runs still marked
  // Running are archived as well.
  EXPECT_EQ(*db_->runs.archive_for_service("svc"), (std::vector<std::uint32_t>{r1, r2}));
  EXPECT_TRUE(db_->runs.archive_for_service("svc")->empty());
  // Read again after the archiving: saving an earlier copy would write archived back as false.
  auto done = **db_->runs.get(r2);
  done.finished_at = now_ms();
  db_->runs.update(done);
  EXPECT_EQ(*db_->runs.purge_archived(now_ms() + 1000), 1);  // cutoff 0: only the unfinished one
  EXPECT_EQ(*db_->runs.purge_archived(60000), 0);            // finished just now
  EXPECT_FALSE(*db_->runs.get(r1));
  EXPECT_EQ(*db_->runs.job_ids(r1), std::vector<std::uint32_t>{});
}

TEST_F(Runs, ListCountsJobsAndNamesActions) {
  const auto a1 = job("a"), a2 = job("a"), b = job("b");
  const auto full = run(3, RunStatus::Running, std::nullopt, {a1, a2, b});
  const auto empty = run(2);
  RunRecord other;
  other.context_name = "other";
  other.created_at = 1;
  other.archived = true;
  const auto archived = *db_->runs.insert(other);

  auto all = *db_->runs.list(std::nullopt, std::nullopt, ArchiveScope::Active);
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0].run.id, full);
  EXPECT_EQ(all[0].job_count, 3u);
  // Job actions are named once each, though two jobs share "a", and their order is not fixed.
  EXPECT_TRUE(all[0].action_names == "a,b" || all[0].action_names == "b,a") << all[0].action_names;
  // A run without jobs must still be listed, with a count of 0.
  EXPECT_EQ(all[1].run.id, empty);
  EXPECT_EQ(all[1].job_count, 0u);
  EXPECT_EQ(all[1].action_names, "");

  // A limit of 0 means no rows, whereas an absent limit falls back to 100.
  EXPECT_EQ(db_->runs.list(std::nullopt, 0, ArchiveScope::All)->size(), 0u);
  EXPECT_EQ(db_->runs.list(std::nullopt, std::nullopt, ArchiveScope::All)->size(), 3u);
  auto only = *db_->runs.list(std::nullopt, std::nullopt, ArchiveScope::ArchivedOnly);
  ASSERT_EQ(only.size(), 1u);
  EXPECT_EQ(only[0].run.id, archived);
  EXPECT_EQ(db_->runs.list("other", std::nullopt, ArchiveScope::All)->size(), 1u);
  // Context and scope apply together: the only run in this context is archived.
  EXPECT_EQ(db_->runs.list("other", std::nullopt, ArchiveScope::Active)->size(), 0u);

  // Brings the table to 123 runs, enough to show the default limit at work.
  for (int k = 0; k < 120; ++k) run(100 + k);
  EXPECT_EQ(db_->runs.list(std::nullopt, std::nullopt, ArchiveScope::All)->size(), 100u);
}

}  // namespace
}  // namespace zelk::db::testing
