#include "rpc/secret.hpp"

#include "base/clock.hpp"
#include "secrets/catalogue.hpp"
#include "secrets/sync.hpp"

namespace zelk::rpc {

namespace {

RpcError not_found(const std::string& key) { return {code::not_found, "secret '" + key + "' not found"}; }

// The filter of secret.list: none, null or {} select everything; a member the filter object lacks
// counts as empty.
Result<SecretFilter, RpcError> read_filter(const Params& params) {
  const Json& value = params.value();
  if (value.is_null() || (value.is_object() && value.empty())) return SecretFilter{};
  const Json* member = params.member("filter");
  Json filter = member ? *member : value;
  if (filter.is_null()) return SecretFilter{};
  if (filter.is_object()) {
    filter.emplace("context_name", "");
    filter.emplace("key", "");
    filter.emplace("tags", Json::array());
  }
  return read_record<SecretFilter>(filter);
}

Result<std::string, RpcError> forge_token(const Params& params) {
  auto token = params.string("forge_token");
  if (!token || token->empty()) return unexpected(RpcError::invalid_params("forge_token is required"));
  return std::move(*token);
}

}  // namespace

RpcResult handle_secret_get(const Params& params, AppState& app) {
  ZELK_TRY(key, params.required_string("key"));
  ZELK_TRY(secret, app.db->secrets.get(params.context(), key));
  if (!secret) return unexpected(not_found(key));
  return to_result(*secret);
}

RpcResult handle_secret_set(const Params& params, AppState& app) {
  ZELK_TRY(secret, params.record<Secret>("secret"));
  const std::uint64_t now = now_s();
  auto stored = app.db->secrets.get(secret.context_name, secret.key);
  if (stored && *stored)
    secret.created_at = (*stored)->created_at;
  else if (secret.created_at == 0)
    secret.created_at = now;
  secret.updated_at = now;
  ZELK_CHECK(app.db->secrets.upsert(secret));
  return Json{{"ok", true}};
}

RpcResult handle_secret_list(const Params& params, AppState& app) {
  ZELK_TRY(filter, read_filter(params));
  ZELK_TRY(secrets, app.db->secrets.list(filter));
  return Json{{"secrets", to_result(secrets)}};
}

RpcResult handle_secret_delete(const Params& params, AppState& app) {
  ZELK_TRY(key, params.required_string("key"));
  ZELK_TRY(removed, app.db->secrets.remove(params.context(), key));
  if (!removed) return unexpected(not_found(key));
  return Json{{"ok", true}};
}

RpcResult handle_secret_init(const Params&, AppState& app) {
  const secrets::CatalogueCounts counts = secrets::import_secret_catalogue(app.db->secrets);
  return Json{{"imported", counts.imported},
              {"keys_checked", counts.keys_checked},
              {"ok", true},
              {"skipped", counts.skipped}};
}

RpcResult handle_secret_pull(const Params& params, AppState& app) {
  ZELK_TRY(token, forge_token(params));
  auto pulled = secrets::pull(secrets::SyncSettings{}, token, app.db->secrets);
  if (!pulled) return unexpected(RpcError::internal(pulled.error()));
  return Json{{"from_env", pulled->from_env},
              {"ok", true},
              {"pulled", pulled->pulled},
              {"username", pulled->username}};
}

RpcResult handle_secret_push(const Params& params, AppState& app) {
  ZELK_TRY(token, forge_token(params));
  auto pushed = secrets::push(secrets::SyncSettings{}, token, app.db->secrets);
  if (!pushed) return unexpected(RpcError::internal(pushed.error()));
  return Json{{"created_repo", pushed->created_repo},
              {"ok", true},
              {"pushed", pushed->pushed},
              {"username", pushed->username}};
}

}  // namespace zelk::rpc
