#include "secrets/forge.hpp"

#include <curl/curl.h>
#include <fmt/format.h>

#include <memory>
#include <mutex>

#include "json/node.hpp"

namespace zelk::secrets {

namespace {

constexpr std::string_view kCreateRepoBody =
    R"({"auto_init":true,"default_branch":"main","description":"Personal environment variables and API keys","name":"secrets","private":true})";

struct CurlDeleter {
  void operator()(CURL* curl) const { curl_easy_cleanup(curl); }
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};

std::size_t append_body(char* data, std::size_t size, std::size_t count, void* sink) {
  static_cast<std::string*>(sink)->append(data, size * count);
  return size * count;
}

}  // namespace

ForgeClient::ForgeClient(std::string base, std::string token, std::uint64_t timeout_ms)
    : base_(std::move(base)), token_(std::move(token)), timeout_ms_(timeout_ms) {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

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
  std::unique_ptr<CURL, CurlDeleter> curl(curl_easy_init());
  if (!curl) return unexpected(std::string("failed to initialise the HTTP client"));
  curl_slist* headers = curl_slist_append(nullptr, ("Authorization: token " + token_).c_str());
  if (body) headers = curl_slist_append(headers, "Content-Type: application/json");
  std::unique_ptr<curl_slist, CurlDeleter> header_list(headers);

  const std::string url = base_ + std::string(path);
  std::string received;
  char error[CURL_ERROR_SIZE] = {};
  CURL* h = curl.get();
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout_ms_));
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, header_list.get());
  curl_easy_setopt(h, CURLOPT_USERAGENT, "zelk_proc_server");
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, error);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, append_body);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &received);
  if (body) {
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, body->c_str());
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE, static_cast<long>(body->size()));
  }
  if (const CURLcode code = curl_easy_perform(h); code != CURLE_OK)
    return unexpected(error[0] ? fmt::format("{}: {}", curl_easy_strerror(code), error)
                               : std::string(curl_easy_strerror(code)));

  ForgeResponse response;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &response.status);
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
