#include "db/jobs.hpp"

#include "db/shared.hpp"

namespace zelk::db {

std::vector<std::uint32_t> JobsDb::running_pids() const {
  std::vector<std::uint32_t> pids;
  detail::Hold hold(*conn_);
  auto st = hold->cached("SELECT pid FROM jobs WHERE phase IN ('running','retrying') AND pid IS NOT NULL");
  if (!st) return pids;
  while (true) {
    auto row = st->step();
    if (!row || !*row) break;
    if (auto pid = st->integer(0)) pids.push_back(static_cast<std::uint32_t>(*pid));
  }
  return pids;
}

}  // namespace zelk::db
