#pragma once

// The wiping byte array that holds every fixed-size secret the crypto layer hands out.

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

namespace fenra::crypto {

// Overwrites `size` bytes at `data` in a way the compiler cannot drop.
void secure_wipe(void* data, std::size_t size) noexcept;

// N secret bytes, wiped when destroyed. Copies are independent and each wipes itself, so a copy
// never leaves an unwiped trace behind; a moved-from value keeps its bytes until destroyed.
template <std::size_t N>
class SecretBytes {
 public:
  SecretBytes() noexcept = default;
  explicit SecretBytes(std::span<const std::uint8_t, N> bytes) noexcept {
    for (std::size_t i = 0; i < N; ++i) bytes_[i] = bytes[i];
  }
  SecretBytes(const SecretBytes&) noexcept = default;
  SecretBytes& operator=(const SecretBytes&) noexcept = default;
  ~SecretBytes() { secure_wipe(bytes_.data(), N); }

  static constexpr std::size_t size() noexcept { return N; }
  std::uint8_t* data() noexcept { return bytes_.data(); }
  const std::uint8_t* data() const noexcept { return bytes_.data(); }
  std::span<const std::uint8_t, N> bytes() const noexcept { return bytes_; }
  std::span<std::uint8_t, N> mutable_bytes() noexcept { return bytes_; }

 private:
  std::array<std::uint8_t, N> bytes_{};
};

}  // namespace fenra::crypto
