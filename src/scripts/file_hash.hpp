// The content fingerprint of a script file, as the folder index keeps it: SipHash-1-3 with both
// keys 0 over the file's length (64-bit little-endian) followed by its bytes, in lower-case
// hexadecimal without leading zeros.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace zelk::scripts {

// SipHash-1-3 over everything written, in pieces of any size.
class SipHasher13 {
 public:
  SipHasher13(std::uint64_t k0, std::uint64_t k1);
  void write(std::string_view bytes);
  std::uint64_t finish() const;

 private:
  void absorb(std::uint64_t m);

  std::uint64_t v_[4];
  std::uint64_t tail_ = 0;  // the bytes of an unfinished word, little-endian
  std::uint64_t length_ = 0;
};

// The fingerprint of these bytes.
std::string content_hash(std::string_view bytes);

// The fingerprint of the file's content; empty when the file cannot be read.
std::string file_hash(const std::string& path);

}  // namespace zelk::scripts
