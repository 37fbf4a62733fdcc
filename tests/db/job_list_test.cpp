#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <limits>

#include "db/job_rows.hpp"
#include "fixture.hpp"

namespace zelk::db::testing {
namespace {

using JobList = DbTest;

std::vector<std::uint32_t> ids(const JobListResult& r) {
  std::vector<std::uint32_t> out;
  for (const auto& j : r.jobs) out.push_back(j.id);
  return out;
}

class JobListFilled : public DbTest {
 protected:
  void SetUp() override {
    DbTest::SetUp();
    struct Row {
      const char* context;
      const char* action;
      JobStatus phase;
      std::uint64_t created;
      const char* service;
      std::optional<std::uint32_t> run;
      std::vector<std::string> tags;
      bool archived;
    } rows[] = {
        {"core", "web", JobStatus::Running, 100, "web", 4, {"t"}, false},                          // 1
        {"core", "web.start", JobStatus::Failed, 200, "web", 4, {}, false},                        // 2
        {"core", "web:probe", JobStatus::Running, 300, nullptr, std::nullopt, {"t", "u"}, false},  // 3
        {"core", "webby", JobStatus::Running, 300, nullptr, std::nullopt, {}, false},              // 4
        {"other", "WEB.x", JobStatus::Pending, 400, "web", std::nullopt, {}, false},               // 5
        {"core", "web", JobStatus::Succeeded, 500, "web", 4, {"t"}, true},                         // 6
    };
    for (const auto& r : rows) {
      Job j;
      j.context_name = r.context;
      j.action = r.action;
      j.phase = r.phase;
      j.created_at = r.created;
      if (r.service) j.service_id = r.service;
      j.run_id = r.run;
      j.tags = r.tags;
      j.archived = r.archived;
      j.exit_code = 3;
      ASSERT_TRUE(db_->jobs.save(j));
    }
  }
};

TEST_F(JobListFilled, FiltersCombineAndArchivedJobsStayOutByDefault) {
  struct Case {
    const char* name;
    JobFilter filter;
    std::vector<std::uint32_t> page;
    std::uint64_t total;
  };
  auto f = [](auto edit) {
    JobFilter filter;
    edit(filter);
    return filter;
  };
  const Case cases[] = {
      // Newest first; equal created_at: the higher id first.
      {"default", JobFilter{}, {5, 4, 3, 2, 1}, 5},
      {"context and phase",
       f([](auto& x) { x.context_name = "core", x.phase = JobStatus::Running; }),
       {4, 3, 1},
       3},
      {"service name", f([](auto& x) { x.zelk_proc_service_name = "web"; }), {3, 2, 1}, 3},
      {"service name in a context with a run",
       f([](auto& x) { x.context_name = "core", x.zelk_proc_service_name = "web", x.run_id = 4; }),
       {2, 1},
       2},
      {"both bounds inclusive",
       f([](auto& x) { x.created_after_ms = 200, x.created_before_ms = 300; }),
       {4, 3, 2},
       3},
      {"service id", f([](auto& x) { x.service_id = "web"; }), {5, 2, 1}, 3},
      {"include archived", f([](auto& x) { x.include_archived = true; }), {6, 5, 4, 3, 2, 1}, 6},
      {"archived only", f([](auto& x) { x.archived_only = true, x.include_archived = false; }), {6}, 1},
      {"tag on the page only", f([](auto& x) { x.tag = "t"; }), {3, 1}, 5},
      {"tag after the limit", f([](auto& x) { x.tag = "t", x.limit = 2; }), {}, 5},
      {"limit 0", f([](auto& x) { x.limit = 0; }), {}, 5},
      {"offset", f([](auto& x) { x.limit = 2, x.offset = 1; }), {4, 3}, 5},
  };
  for (const auto& c : cases) {
    auto r = db_->jobs.list(c.filter);
    ASSERT_TRUE(r) << c.name << ": " << r.error().text();
    EXPECT_EQ(ids(*r), c.page) << c.name;
    EXPECT_EQ(r->total, c.total) << c.name;
  }
}

TEST_F(JobListFilled, SummariesAndTheFixedLists) {
  auto page = *db_->jobs.list(JobFilter{});
  ASSERT_EQ(page.jobs.size(), 5u);
  EXPECT_EQ(page.jobs[3].exit_code, 3);             // failed: settled, so the exit code shows
  EXPECT_EQ(page.jobs[4].exit_code, std::nullopt);  // running
  EXPECT_EQ(page.jobs[4].name, "web");

  auto service = *db_->jobs.list_for_service("web");
  EXPECT_EQ(ids(service), (std::vector<std::uint32_t>{5, 2, 1}));
  EXPECT_EQ(service.total, 3u);
  // Open: neither settled nor archived; a phase the store does not know reads as pending.
  auto open_ids = [&] {
    std::vector<std::uint32_t> out;
    const auto open = db_->jobs.open_for_service("web");
    for (const auto& job : *open) out.push_back(job.id);
    return out;
  };
  EXPECT_EQ(open_ids(), (std::vector<std::uint32_t>{5, 1}));
  exec("UPDATE jobs SET phase = 'Failed' WHERE id = 2");
  exec("UPDATE jobs SET phase = 'waiting' WHERE id = 6");
  EXPECT_EQ(open_ids(), (std::vector<std::uint32_t>{5, 2, 1}));
  exec("UPDATE jobs SET action_id = 'act' WHERE id IN (1, 5, 6)");
  EXPECT_EQ(ids(*db_->jobs.list_for_action(std::nullopt, "act")), (std::vector<std::uint32_t>{5, 1}));
  EXPECT_EQ(ids(*db_->jobs.list_for_action("core", "act")), (std::vector<std::uint32_t>{1}));
}

Job job_at(std::string action, std::uint64_t created_at) {
  Job job;
  job.action = std::move(action);
  job.created_at = created_at;
  return job;
}

std::vector<std::uint32_t> sorted_ids(const JobListResult& r) {
  auto out = ids(r);
  std::sort(out.begin(), out.end());
  return out;
}

// Times are unsigned: a bound from 2^63 up lies above every time of the clock, and a stored time
// that high lies above every lower one.
TEST_F(JobList, CreationBoundsCompareAsUnsigned) {
  constexpr std::uint64_t top = std::numeric_limits<std::uint64_t>::max();
  constexpr std::uint64_t half = std::uint64_t{1} << 63;
  for (std::uint64_t at : {std::uint64_t{100}, std::uint64_t{200}, half, top})
    ASSERT_TRUE(db_->jobs.save(job_at("a", at)));  // ids 1 to 4
  struct Case {
    std::optional<std::uint64_t> after, before;
    std::vector<std::uint32_t> ids;
  };
  const Case cases[] = {
      {150, std::nullopt, {2, 3, 4}},
      {half, std::nullopt, {3, 4}},
      {half + 1, std::nullopt, {4}},
      {top, std::nullopt, {4}},
      {std::nullopt, 150, {1}},
      {std::nullopt, half - 1, {1, 2}},
      {std::nullopt, half + 1, {1, 2, 3}},
      {std::nullopt, top, {1, 2, 3, 4}},
      {0, half - 1, {1, 2}},
      {half, top - 1, {3}},
      {200, 200, {2}},
      {201, 199, {}},
  };
  for (const auto& c : cases) {
    JobFilter filter;
    filter.created_after_ms = c.after;
    filter.created_before_ms = c.before;
    auto r = db_->jobs.list(filter);
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(sorted_ids(*r), c.ids) << c.after.value_or(0) << ".." << c.before.value_or(0);
    EXPECT_EQ(r->total, c.ids.size()) << c.after.value_or(0) << ".." << c.before.value_or(0);
  }
  // With only times of the clock, as the daemon writes them, a bound past them all.
  exec("DELETE FROM jobs WHERE created_at < 0");
  JobFilter after_all;
  after_all.created_after_ms = top;
  EXPECT_EQ(db_->jobs.list(after_all)->total, 0u);
  JobFilter before_all;
  before_all.created_before_ms = half + 1;
  EXPECT_EQ(db_->jobs.list(before_all)->total, 2u);
}

// The service name is bytes, not a pattern: "_" and "%" are themselves and case counts.
TEST_F(JobList, ServiceNameMatchesItsExactBytesThenAPointOrAColon) {
  const char* actions[] = {"api_svc",   "api_svc.run", "api_svc:worker", "apiXsvc.run", "API_SVC:worker",
                           "api_svc_x", "api_svc/x",   "api_svc;x",      "api_svc.",    "api_svcs.run",
                           "api%.x",    "api%",        "apiZ.x",         ".x",          "a"};
  for (std::size_t i = 0; i < std::size(actions); ++i)
    ASSERT_TRUE(db_->jobs.save(job_at(actions[i], 1000 - i)));  // ids 1 to 15, newest first
  struct Case {
    const char* name;
    std::vector<std::uint32_t> ids;
  } cases[] = {
      {"api_svc", {1, 2, 3, 9}}, {"api%", {11, 12}}, {"api", {}}, {"a", {15}}, {"", {14}},
  };
  for (const auto& c : cases) {
    JobFilter filter;
    filter.zelk_proc_service_name = c.name;
    auto r = db_->jobs.list(filter);
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(sorted_ids(*r), c.ids) << c.name;
    EXPECT_EQ(r->total, c.ids.size()) << c.name;
  }
}

// The supervisor asks these every tick for ever: their plans must not read the history.
TEST_F(JobList, HotQueriesUseTheirIndexes) {
  auto conn = raw();
  auto plan = [&](const std::string& sql) {
    std::string out;
    auto st = conn.prepare("EXPLAIN QUERY PLAN " + sql);
    EXPECT_TRUE(st) << sql;
    while (*st->step()) out += *st->text(3) + "\n";
    return out;
  };
  auto by_phase = [](JobStatus phase) {
    JobFilter f;
    f.phase = phase;
    return job_rows::list_query(f);
  };
  const auto pending = by_phase(JobStatus::Pending);
  EXPECT_NE(plan(pending.page_sql).find("USING INDEX idx_jobs_phase (phase=?)"), std::string::npos)
      << plan(pending.page_sql);
  EXPECT_NE(plan(pending.count_sql).find("idx_jobs_phase (phase=?)"), std::string::npos)
      << plan(pending.count_sql);

  const auto page = job_rows::list_query(JobFilter{}).page_sql;
  EXPECT_EQ(plan(page), "SCAN jobs USING INDEX idx_jobs_created\n") << "no sort, no archive index";

  JobFilter service;
  service.service_id = "web";
  service.phase = JobStatus::Running;
  EXPECT_NE(
      plan(job_rows::list_query(service).page_sql).find("idx_jobs_service_phase (service_id=? AND phase=?)"),
      std::string::npos);

  JobFilter by_name;
  by_name.zelk_proc_service_name = "web";
  for (const auto& sql : {job_rows::list_query(by_name).page_sql, job_rows::list_query(by_name).count_sql}) {
    const auto text = plan(sql);
    EXPECT_NE(text.find("idx_jobs_action (action=?)"), std::string::npos) << text;
    EXPECT_NE(text.find("idx_jobs_action (action>? AND action<?)"), std::string::npos) << text;
    EXPECT_EQ(text.find("SCAN jobs"), std::string::npos) << text;
  }

  // What the service methods and the common lists ask: their cost follows the answer.
  const auto open = plan(std::string("SELECT id FROM jobs ") + job_rows::kOpenOfService);
  EXPECT_NE(open.find("MULTI-INDEX OR"), std::string::npos) << open;
  EXPECT_NE(open.find("idx_jobs_service_phase (service_id=? AND phase>? AND phase<?)"), std::string::npos)
      << open;
  EXPECT_EQ(open.find("idx_jobs_service_phase (service_id=?)\n"), std::string::npos) << open;
  JobFilter recent;
  recent.created_after_ms = 1000;
  for (const auto& sql :
       {job_rows::list_query(recent, false).page_sql, job_rows::list_query(recent, false).count_sql})
    EXPECT_NE(plan(sql).find("idx_jobs_created (created_at>?)"), std::string::npos) << plan(sql);
  JobFilter archived;
  archived.archived_only = true;
  archived.include_archived = false;
  EXPECT_NE(plan(job_rows::list_query(archived).page_sql).find("idx_jobs_archived (archived=?)"),
            std::string::npos)
      << plan(job_rows::list_query(archived).page_sql);

  for (const char* sql : {"SELECT pid FROM jobs WHERE phase IN ('running','retrying') AND pid IS NOT NULL",
                          "UPDATE jobs SET uptime_secs = 1 WHERE pid=?4 AND phase IN ('running','retrying')"})
    EXPECT_NE(plan(sql).find("idx_jobs_phase (phase=?)"), std::string::npos) << sql << "\n" << plan(sql);

  const auto active = plan(
      "SELECT id FROM runs WHERE +archived = 0 AND (status < 'error' OR (status > 'error' AND status < "
      "'halted') "
      "OR (status > 'halted' AND status < 'ok') OR status > 'ok') ORDER BY created_at DESC, id DESC");
  EXPECT_NE(active.find("MULTI-INDEX OR"), std::string::npos) << active;
  EXPECT_EQ(active.find("SCAN runs"), std::string::npos) << active;
}

}  // namespace
}  // namespace zelk::db::testing
