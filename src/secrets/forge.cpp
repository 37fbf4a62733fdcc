#include "secrets/forge.hpp"

#include <curl/curl.h>
#include <dlfcn.h>
#include <fmt/format.h>

#include <memory>
#include <optional>

#include "json/node.hpp"

namespace zelk::secrets {

namespace {

constexpr std::string_view kCreateRepoBody =
    R"({"auto_init":true,"default_branch":"main","description":"Personal environment variables and API keys","name":"secrets","private":true})";

// The calls of libcurl that the client makes. Loading and initialising the library and the many it
// pulls in took a new daemon a quarter of its start-up, and only the forge methods need them, so
// they are loaded on the first request rather than with the program.
struct Curl {
  decltype(&curl_easy_init) easy_init;
  decltype(&curl_easy_cleanup) easy_cleanup;
  decltype(&curl_easy_setopt) easy_setopt;
  decltype(&curl_easy_perform) easy_perform;
  decltype(&curl_easy_getinfo) easy_getinfo;
  decltype(&curl_easy_strerror) easy_strerror;
  decltype(&curl_slist_append) slist_append;
  decltype(&curl_slist_free_all) slist_free_all;
};

// Loaded and initialised once, on first use from any thread; nothing when it cannot be loaded.
const Curl* curl() {
  static const std::optional<Curl> loaded = []() -> std::optional<Curl> {
    void* lib = ::dlopen("libcurl.so.4", RTLD_NOW | RTLD_LOCAL);
    if (!lib) return std::nullopt;
    bool found = true;
    auto bind = [&]<typename F>(F& fn, const char* name) {
      fn = reinterpret_cast<F>(::dlsym(lib, name));
      found = found && fn != nullptr;
    };
    Curl api{};
    decltype(&curl_global_init) global_init = nullptr;
    bind(global_init, "curl_global_init");
    bind(api.easy_init, "curl_easy_init");
    bind(api.easy_cleanup, "curl_easy_cleanup");
    bind(api.easy_setopt, "curl_easy_setopt");
    bind(api.easy_perform, "curl_easy_perform");
    bind(api.easy_getinfo, "curl_easy_getinfo");
    bind(api.easy_strerror, "curl_easy_strerror");
    bind(api.slist_append, "curl_slist_append");
    bind(api.slist_free_all, "curl_slist_free_all");
    if (!found || global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) return std::nullopt;
    return api;
  }();
  return loaded ? &*loaded : nullptr;
}

struct CurlDeleter {
  void operator()(CURL* handle) const { curl()->easy_cleanup(handle); }
  void operator()(curl_slist* list) const { curl()->slist_free_all(list); }
};

std::size_t append_body(char* data, std::size_t size, std::size_t count, void* sink) {
  static_cast<std::string*>(sink)->append(data, size * count);
  return size * count;
}

}  // namespace

ForgeClient::ForgeClient(std::string base, std::string token, std::uint64_t timeout_ms)
    : base_(std::move(base)), token_(std::move(token)), timeout_ms_(timeout_ms) {}

Result<ForgeResponse, std::string> ForgeClient::get(std::string_view path) const {
  return request(path, nullptr);
}

Result<ForgeResponse, std::string> ForgeClient::post(std::string_view path,
                                                     std::string_view json_body) const {
  const std::string body(json_body);
  return request(path, &body);
}

Result<ForgeResponse, std::string> ForgeClient::request(std::string_view path,
                                                        const std::string* body) const {
  const Curl* api = curl();
  std::unique_ptr<CURL, CurlDeleter> handle(api ? api->easy_init() : nullptr);
  if (!handle) return unexpected(std::string("failed to initialise the HTTP client"));
  curl_slist* headers = api->slist_append(nullptr, ("Authorization: token " + token_).c_str());
  if (body) headers = api->slist_append(headers, "Content-Type: application/json");
  std::unique_ptr<curl_slist, CurlDeleter> header_list(headers);

  const std::string url = base_ + std::string(path);
  std::string received;
  char error[CURL_ERROR_SIZE] = {};
  CURL* h = handle.get();
  const auto set = api->easy_setopt;
  set(h, CURLOPT_URL, url.c_str());
  set(h, CURLOPT_PROTOCOLS_STR, "http,https");
  set(h, CURLOPT_NOSIGNAL, 1L);
  set(h, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout_ms_));
  set(h, CURLOPT_HTTPHEADER, header_list.get());
  set(h, CURLOPT_USERAGENT, "zelk_proc_server");
  set(h, CURLOPT_ERRORBUFFER, error);
  set(h, CURLOPT_WRITEFUNCTION, append_body);
  set(h, CURLOPT_WRITEDATA, &received);
  if (body) {
    set(h, CURLOPT_POSTFIELDS, body->c_str());
    set(h, CURLOPT_POSTFIELDSIZE, static_cast<long>(body->size()));
  }
  if (const CURLcode code = api->easy_perform(h); code != CURLE_OK)
    return unexpected(error[0] ? fmt::format("{}: {}", api->easy_strerror(code), error)
                               : std::string(api->easy_strerror(code)));

  ForgeResponse response;
  api->easy_getinfo(h, CURLINFO_RESPONSE_CODE, &response.status);
  if (auto parsed = json::parse_value(received)) response.body = std::move(*parsed);
  return response;
}

Result<void, std::string> ForgeClient::check_reachable() const {
  auto response = get("/api/v1/user");
  if (!response || response->status != 200)
    return unexpected(std::string("cannot reach Forge \u2014 check network and FORGE_TOKEN"));
  return {};
}

Result<std::string, std::string> ForgeClient::login() const {
  auto response = get("/api/v1/user");
  if (!response) return unexpected("forge API error: " + response.error());
  if (response->status != 200)
    return unexpected(fmt::format("forge user API returned status {}", response->status));
  const Json& body = response->body;
  if (!body.is_object() || !body.contains("login") || !body["login"].is_string())
    return unexpected(std::string("no 'login' field in forge user response"));
  return body["login"].get<std::string>();
}

bool ForgeClient::repo_exists(std::string_view full_name) const {
  auto response = get(fmt::format("/api/v1/repos/{}", full_name));
  return response && response->status == 200;
}

Result<void, std::string> ForgeClient::create_repo() const {
  auto response = post("/api/v1/user/repos", kCreateRepoBody);
  if (!response) return unexpected("forge API POST error: " + response.error());
  if (response->status != 200 && response->status != 201)
    return unexpected(fmt::format("create repo returned status {}", response->status));
  return {};
}

}  // namespace zelk::secrets
