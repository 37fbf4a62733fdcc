// The database file: how its connection is opened, its tables, indexes and in-place migrations.
#pragma once

#include <string>

#include "db/sqlite.hpp"

namespace zelk::db {

// Creates what is missing, one table family after the other: actions, jobs, runs with run_jobs,
// secrets, services. Column additions, the back-fill and the index batches of the jobs and runs
// families may fail (a column that exists already answers "duplicate column name"); those failures
// are passed over, every other one is returned.
sql::DbResult<void> ensure_schema(sql::Connection& conn);

// Opens the one connection of a Db on `path`: created private when missing, busy time-out 5000 ms,
// WAL, foreign keys on, synchronous FULL, the schema ensured.
sql::DbResult<sql::Connection> connect(const std::string& path);

}  // namespace zelk::db
