#pragma once

// The secret tree of one epoch (RFC 9420, 9): per-leaf handshake and application ratchets
// grown lazily from the encryption secret. Every secret is erased once the values below it are
// derived, and every key once used, so a captured state cannot read what was already read.

#include <cstdint>
#include <map>
#include <utility>

#include "codec.hpp"
#include "suite.hpp"

namespace fenra::edge::mls {

struct RatchetKey {
  std::uint32_t generation = 0;
  Bytes key;
  Bytes nonce;
};

class SecretTree {
 public:
  SecretTree() = default;
  SecretTree(const Suite& s, View encryption_secret, std::uint32_t leaves,
             std::uint32_t out_of_order_tolerance, std::uint32_t maximum_forward_distance);

  RatchetKey next_for_sending(std::uint32_t leaf, bool handshake);
  // Throws MlsError(State) for a generation already used, too old or too far ahead.
  RatchetKey key_for_receiving(std::uint32_t leaf, bool handshake, std::uint32_t generation);

  void write_state(Writer& w) const;
  static SecretTree read_state(const Suite& s, Reader& r);

 private:
  struct Ratchet {
    std::uint32_t generation = 0;
    Bytes secret;
    std::map<std::uint32_t, std::pair<Bytes, Bytes>> skipped;  // generation -> key, nonce
  };
  Ratchet& ratchet(std::uint32_t leaf, bool handshake);
  RatchetKey step(Ratchet& r) const;

  const Suite* s_ = nullptr;
  std::uint32_t leaves_ = 0;
  std::uint32_t tolerance_ = 0;
  std::uint32_t max_forward_ = 0;
  std::map<std::uint32_t, Bytes> node_secrets_;
  std::map<std::uint32_t, std::pair<Ratchet, Ratchet>> ratchets_;  // leaf -> handshake, application
};

}  // namespace fenra::edge::mls
