/*
 * Stores secrets by context and key, and reads them back singly or through a filter. Writes check
 * their times before touching the connection and then go through write, which inserts or
 * overwrites. Reads share one column list and the read helper. In list, SQL narrows by context and
 * key, while tags are compared here after each row is decoded.
 */
#include "db/secrets.hpp"

#include <algorithm>
#include <limits>

#include "db/shared.hpp"
#include "records/job.hpp"

namespace zelk::db {

namespace {

using sql::DbResult;
using sql::Statement;

// Already holds the SELECT word, so callers append only the FROM part. read takes these seven
// columns by position, 0 to 6.
constexpr const char* kColumns =
    "SELECT context_name, key, value, description, created_at, updated_at, tags_json\n";

DbResult<Secret> read(const Statement& st) {
  Secret s;
  ZELK_TRY(context_name, st.text(0));
  s.context_name = std::move(context_name);
  ZELK_TRY(key, st.text(1));
  s.key = std::move(key);
  ZELK_TRY(value, st.text(2));
  s.value = std::move(value);
  ZELK_TRY(description, st.text(3));
  s.description = std::move(description);
  ZELK_TRY(created_at, st.integer(4));
  s.created_at = static_cast<std::uint64_t>(created_at);
  ZELK_TRY(updated_at, st.integer(5));
  s.updated_at = static_cast<std::uint64_t>(updated_at);
  ZELK_TRY(tags, st.text(6));
  // Tags that do not parse leave the secret with its default tags, and the rest of it is still
  // returned.
  if (auto parsed = tags_from_json(tags)) s.tags = std::move(*parsed);
  return s;
}

// SQLite integers are signed 64-bit, so a time above 9223372036854775807 has no stored form and is
// refused here instead of turning negative.
DbResult<std::int64_t> signed_time(std::uint64_t t) {
  if (t > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
    return unexpected(DbError::database("out of range integral type conversion attempted"));
  return static_cast<std::int64_t>(t);
}

// Order and repeats do not matter, and an empty `wanted` accepts every secret.
bool has_all(const std::vector<std::string>& tags, const std::vector<std::string>& wanted) {
  return std::all_of(wanted.begin(), wanted.end(),
                     [&](const auto& t) { return std::find(tags.begin(), tags.end(), t) != tags.end(); });
}

// On a conflict created_at is left out of the update, so an overwritten secret keeps its first
// creation time. If the same context and key occur twice in the span, the later value stays.
DbResult<void> write(sql::Connection& conn, std::span<const Secret> secrets) {
  for (const auto& secret : secrets) {
    ZELK_TRY(
        st,
        conn.cached(
            "INSERT INTO secrets (context_name, key, value, description, created_at, updated_at, tags_json)\n"
            "         VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)\n"
            "         ON CONFLICT(context_name, key) DO UPDATE SET\n"
            "             value = excluded.value,\n"
            "             description = excluded.description,\n"
            "             updated_at = excluded.updated_at,\n"
            "             tags_json = excluded.tags_json"));
    st.bind(1, secret.context_name)
        .bind(2, secret.key)
        .bind(3, secret.value)
        .bind(4, secret.description)
        .bind(5, secret.created_at)
        .bind(6, secret.updated_at)
        .bind(7, tags_to_json(secret.tags));
    ZELK_CHECK(st.run());
  }
  return {};
}

}  // namespace

Result<std::optional<Secret>, DbError> SecretsDb::get(const std::string& context_name,
                                                      const std::string& key) const {
  detail::Hold hold(*conn_);
  ZELK_TRY(
      st, hold->cached(std::string(kColumns) + "         FROM secrets WHERE context_name = ?1 AND key = ?2"));
  st.bind(1, context_name).bind(2, key);
  ZELK_TRY(row, st.step());
  if (!row) return std::optional<Secret>{};
  ZELK_TRY(secret, read(st));
  return std::optional<Secret>(std::move(secret));
}

Result<void, DbError> SecretsDb::upsert(std::span<const Secret> secrets) const {
  // Every time is checked before the first write, so a bad one in the last secret leaves the
  // earlier ones unwritten too.
  for (const auto& secret : secrets) {
    ZELK_CHECK(signed_time(secret.created_at));
    ZELK_CHECK(signed_time(secret.updated_at));
  }
  detail::Hold hold(*conn_);
  // A single statement is atomic by itself, so only two or more secrets need a transaction to be
  // stored together or not at all. An empty span writes nothing and succeeds.
  if (secrets.size() <= 1) return write(*hold, secrets);
  return hold->transaction([&] { return write(*hold, secrets); });
}

Result<std::vector<Secret>, DbError> SecretsDb::list(const SecretFilter& filter) const {
  std::vector<std::string> params;
  std::string where;
  if (!filter.context_name.empty()) {
    params.push_back(filter.context_name);
    where = "WHERE context_name = ?1";
  }
  if (!filter.key.empty()) {
    std::string pattern = filter.key;
    // A key filter of "api*" becomes the LIKE pattern "api%"; without a star the pattern has to
    // cover the whole key.
    std::replace(pattern.begin(), pattern.end(), '*', '%');
    // Pushed before the placeholder is numbered, so the size is its own position: ?2 after a
    // context, ?1 when the key is the only filter.
    params.push_back(std::move(pattern));
    where += (where.empty() ? "WHERE key LIKE ?" : " AND key LIKE ?") + std::to_string(params.size());
  }
  detail::Hold hold(*conn_);
  ZELK_TRY(st, hold->prepare(std::string(kColumns) + "         FROM secrets " + where +
                             " ORDER BY context_name, key"));
  for (std::size_t k = 0; k < params.size(); ++k) st.bind(static_cast<int>(k + 1), params[k]);
  std::vector<Secret> out;
  while (true) {
    ZELK_TRY(row, st.step());
    if (!row) return out;
    ZELK_TRY(secret, read(st));
    // A secret lacking one of the wanted tags is dropped after decoding, so the query may step
    // through more rows than are returned.
    if (has_all(secret.tags, filter.tags)) out.push_back(std::move(secret));
  }
}

Result<bool, DbError> SecretsDb::remove(const std::string& context_name, const std::string& key) const {
  detail::Hold hold(*conn_);
  ZELK_TRY(st, hold->prepare("DELETE FROM secrets WHERE context_name = ?1 AND key = ?2"));
  st.bind(1, context_name).bind(2, key);
  ZELK_CHECK(st.run());
  // False means that no such secret existed, which is not an error.
  return hold->changes() > 0;
}

}  // namespace zelk::db
