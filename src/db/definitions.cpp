/*
 * Keeps actions and services as JSON text in rows keyed by context and name. Each store method
 * takes a Hold on the shared connection, then prepares, binds and steps its statement under it.
 * Writers build the JSON and read the clock before they take the lock. Readers skip text that does
 * not parse, but treat database errors differently: the action lists return them, while the
 * service list ends with what it has.
 */
#include "db/definitions.hpp"

#include "base/clock.hpp"
#include "db/shared.hpp"

namespace zelk::db {

namespace {

using sql::DbResult;
using sql::Statement;

// Reads one row at most, which is enough because the callers select by the key that the upserts
// treat as unique. The result is empty both for no row and for text that from_json rejects; a
// failed step or column read is an error.
template <class T>
DbResult<std::optional<T>> first_record(Statement& st) {
  ZELK_TRY(row, st.step());
  if (!row) return std::optional<T>{};
  ZELK_TRY(text, st.text(0));
  auto record = T::from_json(text);
  return record ? std::optional<T>(std::move(*record)) : std::nullopt;
}

DbResult<bool> removed(detail::Hold& hold, const char* sql, const std::string& context_name,
                       const std::string& name) {
  ZELK_TRY(st, hold->prepare(sql));
  st.bind(1, context_name).bind(2, name);
  ZELK_CHECK(st.run());
  // Read under the same hold as the DELETE, so that no other caller's statement can replace the
  // count. Zero means that no row had this key, which gives false rather than an error.
  return hold->changes() > 0;
}

// Rows of (context_name, spec_json) or (spec_json); the first failure ends the list with it.
template <class Out, class F>
DbResult<std::vector<Out>> action_rows(Statement& st, F make) {
  std::vector<Out> out;
  while (true) {
    ZELK_TRY(row, st.step());
    if (!row) return out;
    // make decides what a row adds: it may succeed without appending, which skips the row, while
    // an error from it discards the rows gathered so far.
    ZELK_CHECK(make(st, out));
  }
}

DbResult<Statement> action_list(detail::Hold& hold, const std::optional<std::string>& context_name,
                                bool with_context) {
  // The context is bound, never written into the SQL, so at most four different texts reach the
  // statement cache.
  const char* columns =
      with_context ? "SELECT context_name, spec_json FROM actions " : "SELECT spec_json FROM actions ";
  if (!context_name) return hold->cached(std::string(columns) + "ORDER BY context_name, name");
  ZELK_TRY(st, hold->cached(std::string(columns) + "WHERE context_name = ?1 ORDER BY name"));
  st.bind(1, *context_name);
  return st;
}

}  // namespace

Result<void, DbError> ActionsDb::upsert(const std::string& context_name, const ActionSpec& action) const {
  const auto text = action.to_json();
  const auto now = now_ms();
  // Declared before st, so the statement is destroyed while the lock is still held.
  detail::Hold hold(*conn_);
  // A conflict leaves created_at alone: an insert at 1000 and a replacement at 5000 give
  // created_at 1000 and updated_at 5000.
  ZELK_TRY(st, hold->prepare(
                   "INSERT INTO actions (context_name, name, spec_json, created_at, updated_at)\n"
                   "         VALUES (?1, ?2, ?3, ?4, ?5)\n"
                   "         ON CONFLICT(context_name, name) DO UPDATE SET spec_json=?3, updated_at=?5"));
  st.bind(1, context_name).bind(2, action.name).bind(3, text).bind(4, now).bind(5, now);
  return st.run();
}

Result<std::optional<ActionSpec>, DbError> ActionsDb::get(const std::string& context_name,
                                                          const std::string& name) const {
  detail::Hold hold(*conn_);
  ZELK_TRY(st, hold->cached("SELECT spec_json FROM actions WHERE context_name = ?1 AND name = ?2"));
  st.bind(1, context_name).bind(2, name);
  return first_record<ActionSpec>(st);
}

Result<std::vector<ActionSpec>, DbError> ActionsDb::list(
    const std::optional<std::string>& context_name) const {
  detail::Hold hold(*conn_);
  ZELK_TRY(st, action_list(hold, context_name, false));
  return action_rows<ActionSpec>(st, [](const Statement& s, std::vector<ActionSpec>& out) -> DbResult<void> {
    ZELK_TRY(text, s.text(0));
    if (auto spec = ActionSpec::from_json(text)) out.push_back(std::move(*spec));
    return {};
  });
}

Result<std::vector<std::pair<std::string, ActionSpec>>, DbError> ActionsDb::list_with_context(
    const std::optional<std::string>& context_name) const {
  using Pair = std::pair<std::string, ActionSpec>;
  detail::Hold hold(*conn_);
  ZELK_TRY(st, action_list(hold, context_name, true));
  return action_rows<Pair>(st, [](const Statement& s, std::vector<Pair>& out) -> DbResult<void> {
    // With the context selected, spec_json moves from column 0 to column 1.
    ZELK_TRY(context, s.text(0));
    ZELK_TRY(text, s.text(1));
    if (auto spec = ActionSpec::from_json(text)) out.emplace_back(std::move(context), std::move(*spec));
    return {};
  });
}

Result<bool, DbError> ActionsDb::remove(const std::string& context_name, const std::string& name) const {
  detail::Hold hold(*conn_);
  return removed(hold, "DELETE FROM actions WHERE context_name = ?1 AND name = ?2", context_name, name);
}

Result<void, DbError> ServicesDb::upsert(const ServiceConfig& service) const {
  const auto text = service.to_json();
  const auto now = now_ms();
  detail::Hold hold(*conn_);
  // ?4 fills both times of a new row; on a conflict, excluded stands for the values that the
  // insert offered, and created_at stays.
  ZELK_TRY(st, hold->prepare(
                   "INSERT INTO services (context_name, name, spec_json, created_at, updated_at)\n"
                   "         VALUES (?1, ?2, ?3, ?4, ?4)\n"
                   "         ON CONFLICT(context_name, name) DO UPDATE SET spec_json=excluded.spec_json, "
                   "updated_at=excluded.updated_at"));
  st.bind(1, service.context_name).bind(2, service.service.name).bind(3, text).bind(4, now);
  return st.run();
}

Result<std::optional<ServiceConfig>, DbError> ServicesDb::get(const std::string& context_name,
                                                              const std::string& name) const {
  detail::Hold hold(*conn_);
  ZELK_TRY(st, hold->cached("SELECT spec_json FROM services WHERE context_name=?1 AND name=?2"));
  st.bind(1, context_name).bind(2, name);
  return first_record<ServiceConfig>(st);
}

Result<std::vector<ServiceConfig>, DbError> ServicesDb::list(
    const std::optional<std::string>& context_name) const {
  detail::Hold hold(*conn_);
  auto prepared = context_name
                      ? hold->cached("SELECT spec_json FROM services WHERE context_name=?1 ORDER BY name")
                      : hold->cached("SELECT spec_json FROM services ORDER BY context_name, name");
  ZELK_TRY(st, std::move(prepared));
  // Only the query for one context has a ?1 to bind.
  if (context_name) st.bind(1, *context_name);
  std::vector<ServiceConfig> out;
  while (true) {
    auto row = st.step();
    // A failed step returns just as the end of the rows does: an error on the third row gives the
    // first two as a success.
    if (!row || !*row) return out;
    auto text = st.text(0);
    // An unreadable column costs this row alone, whereas the action lists would return the error.
    if (!text) continue;
    if (auto config = ServiceConfig::from_json(*text)) out.push_back(std::move(*config));
  }
}

Result<bool, DbError> ServicesDb::remove(const std::string& context_name, const std::string& name) const {
  detail::Hold hold(*conn_);
  return removed(hold, "DELETE FROM services WHERE context_name=?1 AND name=?2", context_name, name);
}

}  // namespace zelk::db
