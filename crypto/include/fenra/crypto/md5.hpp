#pragma once

// MD5 (RFC 1321) fed piece by piece, kept to the one use that needs it: HMAC-MD5 for the local
// management clients that answer a challenge in the older form. Not a hash for anything else.

#include <array>
#include <cstdint>
#include <span>

namespace fenra::crypto {

class Md5 {
 public:
  Md5();
  ~Md5();
  Md5(Md5&& other) noexcept;
  Md5& operator=(Md5&& other) noexcept;
  Md5(const Md5&) = delete;
  Md5& operator=(const Md5&) = delete;

  void update(std::span<const std::uint8_t> bytes);
  // Ends the computation: a finished one takes nothing more.
  std::array<std::uint8_t, 16> finish();

 private:
  struct Context;
  Context* context_;
};

}  // namespace fenra::crypto
