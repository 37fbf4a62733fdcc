#include "scripts/file_hash.hpp"

#include <fmt/format.h>

#include <bit>

#include "scripts/files.hpp"

namespace zelk::scripts {

namespace {

void sip_round(std::uint64_t (&v)[4]) {
  v[0] += v[1];
  v[1] = std::rotl(v[1], 13) ^ v[0];
  v[0] = std::rotl(v[0], 32);
  v[2] += v[3];
  v[3] = std::rotl(v[3], 16) ^ v[2];
  v[0] += v[3];
  v[3] = std::rotl(v[3], 21) ^ v[0];
  v[2] += v[1];
  v[1] = std::rotl(v[1], 17) ^ v[2];
  v[2] = std::rotl(v[2], 32);
}

}  // namespace

SipHasher13::SipHasher13(std::uint64_t k0, std::uint64_t k1)
    : v_{k0 ^ 0x736f6d6570736575ULL, k1 ^ 0x646f72616e646f6dULL, k0 ^ 0x6c7967656e657261ULL,
         k1 ^ 0x7465646279746573ULL} {}

void SipHasher13::absorb(std::uint64_t m) {
  v_[3] ^= m;
  sip_round(v_);
  v_[0] ^= m;
}

void SipHasher13::write(std::string_view bytes) {
  for (const char c : bytes) {
    tail_ |= std::uint64_t{static_cast<unsigned char>(c)} << (8 * (length_ % 8));
    if (++length_ % 8 == 0) {
      absorb(tail_);
      tail_ = 0;
    }
  }
}

std::uint64_t SipHasher13::finish() const {
  SipHasher13 s = *this;
  s.absorb(s.tail_ | (s.length_ << 56));
  s.v_[2] ^= 0xff;
  for (int i = 0; i < 3; ++i) sip_round(s.v_);
  return s.v_[0] ^ s.v_[1] ^ s.v_[2] ^ s.v_[3];
}

std::string content_hash(std::string_view bytes) {
  char length[8];
  for (std::size_t i = 0; i < 8; ++i)
    length[i] = static_cast<char>((std::uint64_t{bytes.size()} >> (8 * i)) & 0xff);
  SipHasher13 hasher(0, 0);
  hasher.write(std::string_view(length, sizeof length));
  hasher.write(bytes);
  return fmt::format("{:x}", hasher.finish());
}

std::string file_hash(const std::string& path) {
  auto content = read_file(path);
  return content ? content_hash(*content) : std::string();
}

}  // namespace zelk::scripts
