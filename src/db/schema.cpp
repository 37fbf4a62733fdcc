#include "db/schema.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "db/file.hpp"

namespace zelk::db {

namespace {

constexpr const char* kActions = R"(
CREATE TABLE IF NOT EXISTS actions (
    context_name TEXT NOT NULL DEFAULT 'core',
    name TEXT NOT NULL,
    spec_json TEXT NOT NULL DEFAULT '{}',
    created_at INTEGER NOT NULL DEFAULT 0,
    updated_at INTEGER NOT NULL DEFAULT 0,
    PRIMARY KEY (context_name, name)
);
CREATE INDEX IF NOT EXISTS idx_actions_context ON actions(context_name);
)";

constexpr const char* kJobs = R"(
CREATE TABLE IF NOT EXISTS jobs (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    context_name TEXT NOT NULL DEFAULT 'core',
    action TEXT NOT NULL DEFAULT '',
    description TEXT,
    spec_json TEXT NOT NULL DEFAULT '{}',
    script TEXT NOT NULL DEFAULT '',
    phase TEXT NOT NULL DEFAULT 'pending',
    attempt INTEGER NOT NULL DEFAULT 0,
    created_at INTEGER NOT NULL DEFAULT 0,
    started_at INTEGER NOT NULL DEFAULT 0,
    finished_at INTEGER NOT NULL DEFAULT 0,
    exit_code INTEGER NOT NULL DEFAULT 0,
    error TEXT NOT NULL DEFAULT '',
    tags_json TEXT NOT NULL DEFAULT '[]',
    pid INTEGER,
    service_id TEXT,
    action_id TEXT,
    is_process INTEGER NOT NULL DEFAULT 0,
    run_id INTEGER DEFAULT NULL,
    cpu_percent REAL,
    memory_bytes INTEGER,
    uptime_secs INTEGER,
    stats_samples INTEGER,
    archived INTEGER NOT NULL DEFAULT 0,
    proc_start TEXT
);
)";

// Columns that earlier layouts of the table lack, added in this order.
constexpr const char* kJobColumns[] = {
    "ALTER TABLE jobs ADD COLUMN service_id TEXT;",
    "ALTER TABLE jobs ADD COLUMN action_id TEXT;",
    "ALTER TABLE jobs ADD COLUMN is_process INTEGER NOT NULL DEFAULT 0;",
    "ALTER TABLE jobs ADD COLUMN cpu_percent REAL;",
    "ALTER TABLE jobs ADD COLUMN memory_bytes INTEGER;",
    "ALTER TABLE jobs ADD COLUMN uptime_secs INTEGER;",
    "ALTER TABLE jobs ADD COLUMN stats_samples INTEGER;",
    "ALTER TABLE jobs ADD COLUMN run_id INTEGER DEFAULT NULL;",
    "ALTER TABLE jobs ADD COLUMN archived INTEGER NOT NULL DEFAULT 0;",
    "ALTER TABLE jobs ADD COLUMN proc_start TEXT;",
};

// A job still recorded as running when the file is opened is a process job from then on.
constexpr const char* kJobBackfill =
    "UPDATE jobs SET is_process = 1 WHERE phase = 'running' AND is_process = 0;";

constexpr const char* kJobIndexes = R"(
CREATE INDEX IF NOT EXISTS idx_jobs_phase ON jobs(phase);
CREATE INDEX IF NOT EXISTS idx_jobs_created ON jobs(created_at);
CREATE INDEX IF NOT EXISTS idx_jobs_context ON jobs(context_name);
CREATE INDEX IF NOT EXISTS idx_jobs_action ON jobs(action);
CREATE INDEX IF NOT EXISTS idx_jobs_service_id ON jobs(service_id);
CREATE INDEX IF NOT EXISTS idx_jobs_action_id ON jobs(action_id);
CREATE INDEX IF NOT EXISTS idx_jobs_service_phase ON jobs(service_id, phase);
CREATE INDEX IF NOT EXISTS idx_jobs_run_id ON jobs(run_id);
CREATE INDEX IF NOT EXISTS idx_jobs_archived ON jobs(archived);
)";

constexpr const char* kRuns = R"(
CREATE TABLE IF NOT EXISTS runs (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    name TEXT NOT NULL DEFAULT '',
    context_name TEXT NOT NULL DEFAULT 'core',
    service_id TEXT DEFAULT NULL,
    created_at INTEGER NOT NULL DEFAULT 0,
    started_at INTEGER NOT NULL DEFAULT 0,
    finished_at INTEGER NOT NULL DEFAULT 0,
    status TEXT NOT NULL DEFAULT 'created',
    deps_json TEXT NOT NULL DEFAULT '[]',
    archived INTEGER NOT NULL DEFAULT 0
);
CREATE TABLE IF NOT EXISTS run_jobs (
    run_id INTEGER NOT NULL,
    job_id INTEGER NOT NULL,
    PRIMARY KEY (run_id, job_id),
    FOREIGN KEY (run_id) REFERENCES runs(id) ON DELETE CASCADE,
    FOREIGN KEY (job_id) REFERENCES jobs(id) ON DELETE CASCADE
);
)";

constexpr const char* kRunColumns[] = {
    "ALTER TABLE runs ADD COLUMN service_id TEXT DEFAULT NULL;",
    "ALTER TABLE runs ADD COLUMN name TEXT NOT NULL DEFAULT '';",
    "ALTER TABLE runs ADD COLUMN archived INTEGER NOT NULL DEFAULT 0;",
};

constexpr const char* kRunIndexes = R"(
CREATE INDEX IF NOT EXISTS idx_runs_status ON runs(status);
CREATE INDEX IF NOT EXISTS idx_runs_context ON runs(context_name);
CREATE INDEX IF NOT EXISTS idx_runs_service_id ON runs(service_id);
CREATE INDEX IF NOT EXISTS idx_runs_archived ON runs(archived);
)";

constexpr const char* kSecrets = R"(
CREATE TABLE IF NOT EXISTS secrets (
    context_name TEXT NOT NULL DEFAULT 'core',
    key TEXT NOT NULL,
    value TEXT NOT NULL DEFAULT '',
    description TEXT NOT NULL DEFAULT '',
    created_at INTEGER NOT NULL DEFAULT 0,
    updated_at INTEGER NOT NULL DEFAULT 0,
    tags_json TEXT NOT NULL DEFAULT '[]',
    PRIMARY KEY (context_name, key)
);
CREATE INDEX IF NOT EXISTS idx_secrets_context ON secrets(context_name);
)";

constexpr const char* kServices = R"(
CREATE TABLE IF NOT EXISTS services (
    context_name TEXT NOT NULL DEFAULT 'core',
    name TEXT NOT NULL,
    spec_json TEXT NOT NULL,
    created_at INTEGER NOT NULL DEFAULT 0,
    updated_at INTEGER NOT NULL DEFAULT 0,
    PRIMARY KEY (context_name, name)
);
CREATE INDEX IF NOT EXISTS idx_services_context ON services(context_name);
)";

void exec_passing_over(sql::Connection& conn, const char* sql) { (void)conn.exec(sql); }

constexpr int kOpenFlags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX;
constexpr int kBusyTimeoutMs = 5000;

// The file holds secret values as given, so it is made private before SQLite first opens it,
// whatever the umask. SQLite gives its -wal and -shm files the mode of the database file from the
// moment it creates them. An existing file keeps its mode.
void create_private(const std::string& path) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return;  // it exists, or SQLite will report why it cannot be made
  (void)::fchmod(fd, 0600);
  ::close(fd);
}

}  // namespace

sql::DbResult<sql::Connection> connect(const std::string& path) {
  ZELK_TRY(file, database_file(path));
  if (file) create_private(*file);
  ZELK_TRY(conn, sql::Connection::open(sqlite_name(path), kOpenFlags));
  sqlite3_busy_timeout(conn.raw(), kBusyTimeoutMs);
  // synchronous stays FULL, also in WAL mode: a write that returned survives a power cut.
  ZELK_CHECK(conn.exec("PRAGMA journal_mode=WAL; PRAGMA foreign_keys=ON; PRAGMA synchronous=FULL;"));
  ZELK_CHECK(ensure_schema(conn));
  return conn;
}

namespace {

sql::DbResult<void> create_tables(sql::Connection& conn) {
  ZELK_CHECK(conn.exec(kActions));

  ZELK_CHECK(conn.exec(kJobs));
  for (const char* alter : kJobColumns) exec_passing_over(conn, alter);
  exec_passing_over(conn, kJobBackfill);
  exec_passing_over(conn, kJobIndexes);

  ZELK_CHECK(conn.exec(kRuns));
  for (const char* alter : kRunColumns) exec_passing_over(conn, alter);
  exec_passing_over(conn, kRunIndexes);

  ZELK_CHECK(conn.exec(kSecrets));
  ZELK_CHECK(conn.exec(kServices));
  return {};
}

}  // namespace

// One transaction, so that a new file costs one commit rather than one for each table and index.
// A column that already exists fails its own statement only.
sql::DbResult<void> ensure_schema(sql::Connection& conn) {
  return conn.transaction([&] { return create_tables(conn); });
}

}  // namespace zelk::db
