#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>

#include "db/schema.hpp"
#include "fixture.hpp"

namespace zelk::db::testing {
namespace {

unsigned mode_of(const std::string& path) {
  struct stat st{};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 0777;
}

std::set<std::string> names(const sql::Connection& conn, const char* type) {
  std::set<std::string> out;
  auto& c = const_cast<sql::Connection&>(conn);
  auto st = c.prepare(std::string("SELECT name FROM sqlite_master WHERE type = '") + type +
                      "' AND name NOT LIKE 'sqlite_autoindex%'");
  while (*st->step()) out.insert(*st->text(0));
  return out;
}

using DbOpen = DbTest;

TEST_F(DbOpen, CreatesFoldersAndAPrivateFileWithTheWholeSchema) {
  const auto path = (dir_.path() / "a" / "b" / "c.db").string();
  const mode_t old = ::umask(0);
  auto db = Db::open(path);
  ::umask(old);
  ASSERT_TRUE(db) << db.error().text();
  EXPECT_EQ((*db)->path, path);
  EXPECT_EQ(mode_of(path), 0600u);
  EXPECT_EQ(mode_of(path + "-wal"), 0600u);
  EXPECT_EQ(mode_of(path + "-shm"), 0600u);

  auto conn = *sql::Connection::open(path, SQLITE_OPEN_READWRITE);
  EXPECT_EQ(names(conn, "table"), (std::set<std::string>{"actions", "jobs", "runs", "run_jobs", "secrets",
                                                         "services", "sqlite_sequence"}));
  EXPECT_EQ(names(conn, "index"),
            (std::set<std::string>{
                "idx_actions_context", "idx_jobs_phase", "idx_jobs_created", "idx_jobs_context",
                "idx_jobs_action", "idx_jobs_service_id", "idx_jobs_action_id", "idx_jobs_service_phase",
                "idx_jobs_run_id", "idx_jobs_archived", "idx_runs_status", "idx_runs_context",
                "idx_runs_service_id", "idx_runs_archived", "idx_secrets_context", "idx_services_context"}));
  auto seq = conn.prepare("SELECT COUNT(*) FROM sqlite_sequence");
  ASSERT_TRUE(*seq->step());
  EXPECT_EQ(*seq->integer(0), 0);
}

// Whatever form names the file, a file made here is private: a URI, with or without an empty or
// local authority (in any case), escapes and a query, and links that dangle, relative or absolute,
// also one reached through a linked folder, whose ".." the kernel takes from the real folder.
TEST_F(DbOpen, EveryFormOfPathMakesAPrivateFile) {
  namespace fs = std::filesystem;
  const std::string base = dir_.path().string();
  fs::create_directories(base + "/links");
  fs::create_symlink("../made/by-link.db", base + "/links/relative.db");
  fs::create_symlink(base + "/links/relative.db", base + "/links/chain.db");
  fs::create_directories(base + "/real/sub");
  fs::create_directories(base + "/real/x");
  fs::create_symlink(base + "/real/sub", base + "/linked");
  fs::create_symlink("../x/db.sqlite", base + "/real/sub/db");
  struct Case {
    std::string path, file;
  } cases[] = {
      {"file:" + base + "/u1/plain.db", base + "/u1/plain.db"},
      {"file://" + base + "/u2/empty%20host.db?mode=rwc&cache=private", base + "/u2/empty host.db"},
      {"file://localhost" + base + "/u3/local.db#part", base + "/u3/local.db"},
      {base + "/links/chain.db", base + "/made/by-link.db"},
      {"file://LocalHost" + base + "/u4/upper.db", base + "/u4/upper.db"},
      {base + "/linked/db", base + "/real/x/db.sqlite"},
  };
  const mode_t old = ::umask(0);
  for (const auto& c : cases) {
    auto db = Db::open(c.path);
    ASSERT_TRUE(db) << c.path << ": " << db.error().text();
    ASSERT_TRUE((*db)->actions.list("core")) << c.path;
    for (const char* suffix : {"", "-wal", "-shm"})
      EXPECT_EQ(mode_of(c.file + suffix), 0600u) << c.path << suffix;
  }
  ::umask(old);
  EXPECT_TRUE(fs::is_symlink(base + "/links/relative.db"));
  EXPECT_FALSE(fs::exists(base + "/x"));

  // A file that exists keeps its mode; another host's file is no file of ours.
  ::close(::open((base + "/kept.db").c_str(), O_CREAT | O_WRONLY, 0640));
  ::chmod((base + "/kept.db").c_str(), 0640);
  ASSERT_TRUE(Db::open("file:" + base + "/kept.db"));
  EXPECT_EQ(mode_of(base + "/kept.db"), 0640u);
  auto remote = Db::open("file://elsewhere" + base + "/remote.db");
  ASSERT_FALSE(remote);
  EXPECT_TRUE(remote.error().text().starts_with("Invalid path: ")) << remote.error().text();
  EXPECT_FALSE(fs::exists(base + "/remote.db"));
  EXPECT_TRUE(Db::open("file::memory:") && Db::open("file:" + base + "/mem.db?mode=memory"));
  EXPECT_FALSE(fs::exists(base + "/mem.db"));
}

TEST_F(DbOpen, TheConnectionIsDurableWithForeignKeys) {
  auto conn = connect((dir_.path() / "p.db").string());
  ASSERT_TRUE(conn) << conn.error().text();
  const std::pair<const char*, std::int64_t> pragmas[] = {{"PRAGMA synchronous", 2},
                                                          {"PRAGMA foreign_keys", 1}};
  for (const auto& [pragma, want] : pragmas) {
    auto st = conn->prepare(pragma);
    ASSERT_TRUE(*st->step());
    EXPECT_EQ(*st->integer(0), want) << pragma;
  }
  auto mode = conn->prepare("PRAGMA journal_mode");
  ASSERT_TRUE(*mode->step());
  EXPECT_EQ(*mode->text(0), "wal");
  auto refused = conn->exec("INSERT INTO run_jobs (run_id, job_id) VALUES (1, 1)");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "Database error: FOREIGN KEY constraint failed");
}

TEST_F(DbOpen, AParentThatIsAFileIsAnIoError) {
  const auto blocker = dir_.path() / "plain";
  std::ofstream(blocker) << "x";
  auto db = Db::open((blocker / "sub" / "x.db").string());
  ASSERT_FALSE(db);
  EXPECT_EQ(db.error().kind, DbError::Kind::Io);
  EXPECT_TRUE(db.error().text().starts_with("IO error: ")) << db.error().text();
  EXPECT_FALSE(std::filesystem::exists(blocker / "sub"));
}

TEST_F(DbOpen, AFileThatIsNoDatabaseIsADatabaseError) {
  const auto path = (dir_.path() / "junk.db").string();
  std::ofstream(path) << std::string(4096, 'x');
  auto db = Db::open(path);
  ASSERT_FALSE(db);
  EXPECT_EQ(db.error().text(), "Database error: file is not a database");
}

TEST_F(DbOpen, MigratesAnOldLayoutInPlace) {
  const auto path = (dir_.path() / "old.db").string();
  {
    auto conn = *sql::Connection::open(path, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
    ASSERT_TRUE(conn.exec(R"(
      CREATE TABLE jobs (id INTEGER PRIMARY KEY AUTOINCREMENT, context_name TEXT NOT NULL DEFAULT 'core',
        action TEXT NOT NULL DEFAULT '', description TEXT, spec_json TEXT NOT NULL DEFAULT '{}',
        script TEXT NOT NULL DEFAULT '', phase TEXT NOT NULL DEFAULT 'pending', attempt INTEGER NOT NULL DEFAULT 0,
        created_at INTEGER NOT NULL DEFAULT 0, started_at INTEGER NOT NULL DEFAULT 0,
        finished_at INTEGER NOT NULL DEFAULT 0, exit_code INTEGER NOT NULL DEFAULT 0,
        error TEXT NOT NULL DEFAULT '', tags_json TEXT NOT NULL DEFAULT '[]', pid INTEGER);
      CREATE TABLE runs (id INTEGER PRIMARY KEY AUTOINCREMENT, context_name TEXT NOT NULL DEFAULT 'core',
        created_at INTEGER NOT NULL DEFAULT 0, started_at INTEGER NOT NULL DEFAULT 0,
        finished_at INTEGER NOT NULL DEFAULT 0, status TEXT NOT NULL DEFAULT 'created',
        deps_json TEXT NOT NULL DEFAULT '[]');
      INSERT INTO jobs (action, phase, pid) VALUES ('a', 'running', 41), ('b', 'failed', NULL), ('c', 'pending', 7);
      INSERT INTO runs (status) VALUES ('running');
    )"));
  }
  for (int pass = 0; pass < 2; ++pass) {  // the second open finds every column and changes nothing
    auto db = Db::open(path);
    ASSERT_TRUE(db) << db.error().text();
    auto conn = *sql::Connection::open(path, SQLITE_OPEN_READWRITE);
    auto jobs = conn.prepare(
        "SELECT id, is_process, archived, service_id, action_id, run_id, cpu_percent, stats_samples FROM "
        "jobs "
        "ORDER BY id");
    const std::int64_t want_process[] = {1, 0, 0};
    for (int k = 0; k < 3; ++k) {
      ASSERT_TRUE(*jobs->step());
      EXPECT_EQ(*jobs->integer(0), k + 1);
      EXPECT_EQ(*jobs->integer(1), want_process[k]);
      EXPECT_EQ(*jobs->integer(2), 0);
      for (int col = 3; col < 8; ++col) EXPECT_TRUE(jobs->is_null(col));
    }
    auto runs = conn.prepare("SELECT name, service_id, archived FROM runs");
    ASSERT_TRUE(*runs->step());
    EXPECT_EQ(*runs->text(0), "");
    EXPECT_TRUE(runs->is_null(1));
    EXPECT_EQ(*runs->integer(2), 0);
    EXPECT_EQ(names(conn, "index").count("idx_jobs_archived"), 1u);
    EXPECT_EQ(names(conn, "index").count("idx_runs_archived"), 1u);
    EXPECT_EQ((*db)->begin_drain(), (std::vector<std::uint32_t>{41}));
  }
}

TEST_F(DbOpen, BeginDrainSetsTheFlagAndGivesRunningPids) {
  EXPECT_FALSE(db_->is_draining());
  EXPECT_TRUE(db_->begin_drain().empty());
  EXPECT_TRUE(db_->is_draining());
  exec(
      "INSERT INTO jobs (phase, pid) VALUES ('running', 10), ('retrying', 11), ('running', NULL), "
      "('succeeded', 12), ('pending', 13)");
  auto pids = db_->begin_drain();
  std::sort(pids.begin(), pids.end());
  EXPECT_EQ(pids, (std::vector<std::uint32_t>{10, 11}));
}

using Wipe = DbTest;

constexpr const char* kFill = R"(
  INSERT INTO actions (context_name, name) VALUES ('core', 'a1'), ('core', 'a2');
  INSERT INTO services (context_name, name, spec_json) VALUES ('core', 's1', '{}');
  INSERT INTO jobs (action) VALUES ('j1'), ('j2'), ('j3');
  INSERT INTO runs (name) VALUES ('r1');
  INSERT INTO run_jobs (run_id, job_id) VALUES (1, 1), (1, 2);
  INSERT INTO secrets (context_name, key, value) VALUES ('core', 'k1', 'v'), ('core', 'k2', 'v'),
    ('x', 'k1', 'v'), ('x', 'k3', 'v');
)";

TEST_F(Wipe, EmptiesAllButSecretsAndResetsTheCounters) {
  exec(kFill);
  db_->begin_drain();
  auto deleted = db_->wipe_all();
  ASSERT_TRUE(deleted) << deleted.error().text();
  EXPECT_EQ(*deleted, 9);  // 2 memberships, 1 run, 3 jobs, 1 service, 2 actions
  EXPECT_FALSE(db_->is_draining());
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM secrets"), 4);
  for (const char* table : {"actions", "services", "jobs", "runs", "run_jobs", "sqlite_sequence"})
    EXPECT_EQ(scalar(std::string("SELECT COUNT(*) FROM ") + table), 0) << table;
  exec("INSERT INTO jobs (action) VALUES ('next')");
  EXPECT_EQ(scalar("SELECT MAX(id) FROM jobs"), 1);

  auto again = db_->wipe_all();
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, 1);
}

TEST_F(Wipe, AFailureIsRolledBackAndLeavesTheFlagSet) {
  exec(kFill);
  // Another program's trigger refuses the last of the five deletes.
  exec(
      "CREATE TRIGGER keep_actions BEFORE DELETE ON actions BEGIN SELECT RAISE(ABORT, 'actions are kept'); "
      "END;");
  db_->begin_drain();
  auto failed = db_->wipe_all();
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().text(), "Database error: actions are kept");
  EXPECT_TRUE(db_->is_draining());
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM run_jobs"), 2);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM jobs"), 3);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM sqlite_sequence"), 2);

  // No transaction is left open: the next operation's writes are committed on their own.
  exec("DROP TRIGGER keep_actions");
  auto done = db_->wipe_all();
  ASSERT_TRUE(done) << done.error().text();
  EXPECT_EQ(*done, 9);
  EXPECT_FALSE(db_->is_draining());
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM jobs"), 0);
}

TEST_F(DbOpen, ChangeStampMovesOnlyWithWrites) {
  auto first = db_->change_stamp();
  ASSERT_TRUE(first);
  EXPECT_EQ(*db_->change_stamp(), *first);
  db_->begin_drain();  // a read
  EXPECT_EQ(*db_->change_stamp(), *first);

  exec("INSERT INTO jobs (action) VALUES ('by another program')");
  auto second = *db_->change_stamp();
  EXPECT_NE(second, *first);
  EXPECT_EQ(*db_->change_stamp(), second);

  // Process figures are read by nothing that the stamp guards; every other own write moves it.
  Job running;
  running.action = "figures";
  running.phase = JobStatus::Running;
  running.pid = 4242;
  ASSERT_TRUE(db_->jobs.save(running));
  const auto third = *db_->change_stamp();
  EXPECT_NE(third, second);
  ASSERT_EQ(*db_->jobs.record_process_stats(4242, 1.0f, 2, 3), 1);
  EXPECT_EQ(*db_->change_stamp(), third);

  ASSERT_TRUE(db_->wipe_all());
  EXPECT_NE(*db_->change_stamp(), third);
}

TEST_F(DbOpen, CarriesOneLogStoreForLoggerAndLogs) {
  ASSERT_TRUE(db_->logger);
  EXPECT_EQ(db_->logs.logger(), db_->logger);
}

}  // namespace
}  // namespace zelk::db::testing
