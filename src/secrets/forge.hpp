// The forge's HTTP API as the sync uses it. Every request carries the header
// "Authorization: token {t}", verifies certificates, takes its proxy from the usual variables and
// has one deadline for the whole exchange; every HTTP status comes back to the caller.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "json/value.hpp"

namespace zelk::secrets {

struct ForgeResponse {
  long status = 0;
  Json body;  // null when the body is not JSON
};

class ForgeClient {
 public:
  // `base` is the scheme and host, without a trailing slash.
  ForgeClient(std::string base, std::string token, std::uint64_t timeout_ms);

  // The transport failure is the HTTP client's text.
  Result<ForgeResponse, std::string> get(std::string_view path) const;
  Result<ForgeResponse, std::string> post(std::string_view path, std::string_view json_body) const;

  // Status 200 on the user request.
  Result<void, std::string> check_reachable() const;
  // The login of the token's user.
  Result<std::string, std::string> login() const;
  bool repo_exists(std::string_view full_name) const;
  // Creates the private repository "secrets" with a first commit on "main".
  Result<void, std::string> create_repo() const;

 private:
  Result<ForgeResponse, std::string> request(std::string_view path, const std::string* body) const;

  std::string base_;
  std::string token_;
  std::uint64_t timeout_ms_;
};

}  // namespace zelk::secrets
