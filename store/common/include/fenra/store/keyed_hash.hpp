#pragma once

// The hasher of the hashed collections keyed by texts from outside (the memory backend's tables,
// the engine's admission guards). Keys come from peers (key ids, attestation ids, content
// hashes), so a fixed, public hash function would let a sender pick keys that all land in one
// bucket and turn every lookup into a scan. SipHash under a key drawn at random once per process
// makes bucket placement unpredictable from outside; the price is that iteration order differs
// between runs, which no unsorted listing promises anyway.

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>

namespace fenra::store {

// The process-wide random key, drawn on first use (thread-safe).
const std::array<std::uint8_t, 16>& process_hash_key();

using TextPair = std::pair<std::string, std::string>;

// Transparent: a map keyed by text answers lookups by std::string_view without a copy. A pair
// is hashed from the keyed hashes of its two texts, so ("ab", "c") and ("a", "bc") differ.
struct KeyedHash {
  using is_transparent = void;

  std::size_t operator()(std::string_view text) const noexcept;
  std::size_t operator()(const std::string& text) const noexcept {
    return (*this)(std::string_view(text));
  }
  std::size_t operator()(const char* text) const noexcept {
    return (*this)(std::string_view(text));
  }
  std::size_t operator()(const TextPair& pair) const noexcept {
    return hash_pair(pair.first, pair.second);
  }
  std::size_t operator()(const std::pair<std::string_view, std::string_view>& pair) const noexcept {
    return hash_pair(pair.first, pair.second);
  }

 private:
  static std::size_t hash_pair(std::string_view first, std::string_view second) noexcept;
};

// Byte-wise equality for texts and pairs, transparent like the hasher.
struct KeyEqual {
  using is_transparent = void;

  bool operator()(std::string_view a, std::string_view b) const noexcept { return a == b; }
  template <class A, class B, class C, class D>
  bool operator()(const std::pair<A, B>& a, const std::pair<C, D>& b) const noexcept {
    return std::string_view(a.first) == std::string_view(b.first) &&
           std::string_view(a.second) == std::string_view(b.second);
  }
};

}  // namespace fenra::store
