// Replies of a peer on a Unix socket: the reply reader and the chunked body decoder. The decoder
// never grows its input, and a body cut into chunks at fuzzed points decodes to itself.
#include <fmt/format.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "check.hpp"
#include "net/http_post.hpp"

using zelk::fuzz::require;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view raw(reinterpret_cast<const char*>(data), size);
  (void)zelk::net::read_reply(raw);
  require(zelk::net::decode_chunked_body(raw).size() <= raw.size(), "decoding never grows a body");

  // The first byte picks the chunk lengths, the rest is the body.
  if (size < 2) return 0;
  const std::size_t step = data[0] % 17 + 1;
  const std::string_view body = raw.substr(1);
  std::string encoded;
  for (std::size_t at = 0, n = 0; at < body.size(); at += n) {
    n = std::min(body.size() - at, step + at % 5);
    encoded += fmt::format("{:x}\r\n", n);
    encoded.append(body.substr(at, n));
    encoded += "\r\n";
  }
  encoded += "0\r\n\r\n";
  require(zelk::net::decode_chunked_body(encoded) == body, "a chunked body decodes to itself");
  return 0;
}
