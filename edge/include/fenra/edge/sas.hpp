#pragma once

// The peer short authentication string: what two operators read to each other to confirm that
// their nodes hold each other's true Ed25519 keys. It is computed from the two public keys and
// does not depend on which side computes it: the 64 key bytes are sorted before hashing, so
// swapping the keys (or any two pairs whose bytes form the same multiset) gives the same string.
//
//   digest = SHA-256(sort_bytes(local || peer) || "fenra-edge::peer-sas::v1\0")
//   words  = the first `count` 11-bit groups of the digest (most significant bit first), each an
//            index into the 2048-word English mnemonic list
//   digits = the digest's first 8 bytes, big-endian, modulo 10^digits, zero-padded
//
// The derivation is pure and may run on any thread. gather_sas_keys reads the two keys: the
// local one from the caller's signer, the peer's from the directory; it blocks on the directory.

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "fenra/base/error.hpp"

namespace fenra::edge {

class Edge;
class DirectoryVerifier;

inline constexpr std::size_t kSasKeyBytes = 32;
// 24 ASCII characters and a zero byte.
inline constexpr std::string_view kSasLabel{"fenra-edge::peer-sas::v1\0", 25};
inline constexpr std::uint64_t kSasMaxWords = 23;   // 23 * 11 = 253 bits of the 256
inline constexpr std::uint64_t kSasMaxDigits = 19;  // 10^19 still fits in 64 bits

using SasKey = std::array<std::uint8_t, kSasKeyBytes>;
using SasDigest = std::array<std::uint8_t, 32>;

class SasError : public base::Error {
 public:
  // Declaration order is part of the contract.
  enum class Kind : std::uint8_t { WordsOutOfRange, DigitsOutOfRange, PeerNotFound };

  // "peer_sas words must be in 1..=23, got {count}"
  static SasError words_out_of_range(std::uint64_t count);
  // "peer_sas_digits digits must be in 1..=19, got {digits}"
  static SasError digits_out_of_range(std::uint64_t digits);
  // "peer key_id not found in federation directory: {peer_key_id}"
  static SasError peer_not_found(std::string_view peer_key_id);

  Kind kind() const noexcept { return kind_; }

 private:
  SasError(Kind kind, std::string text) : base::Error(std::move(text)), kind_(kind) {}
  Kind kind_;
};

SasDigest sas_digest(const SasKey& local, const SasKey& peer);
// `count` words in derivation order; SasError (WordsOutOfRange) outside 1..=23.
std::vector<std::string> sas_words(const SasKey& local, const SasKey& peer, std::uint64_t count);
// Exactly `digits` decimal characters; SasError (DigitsOutOfRange) outside 1..=19.
std::string sas_digits(const SasKey& local, const SasKey& peer, std::uint64_t digits);

// The 2048 words of the English mnemonic list, index 0 "abandon" to 2047 "zoo", and the list's
// text as it is built in (one word per line, each line ending in a newline).
std::span<const std::string_view> sas_word_list();
std::string_view sas_word_list_text();

// The failure of gathering the two keys; each kind's text names where it failed.
class SasKeyError : public base::Error {
 public:
  enum class Kind : std::uint8_t { LocalSigner, DirectoryLookup, PeerNotFound, LocalKeyLength };

  // "local signer public_key: {text}"
  static SasKeyError local_signer(std::string_view text);
  // "directory lookup: {text}"
  static SasKeyError directory_lookup(std::string_view text);
  // "peer not found: {peer_key_id}"
  static SasKeyError peer_not_found(std::string_view peer_key_id);
  // "local pubkey must be 32 bytes for SAS derivation, got {n}"
  static SasKeyError local_key_length(std::size_t n);

  Kind kind() const noexcept { return kind_; }
  // PeerNotFound: the key id asked for; empty otherwise.
  const std::string& peer_key_id() const noexcept { return peer_key_id_; }

 private:
  SasKeyError(Kind kind, std::string text, std::string peer_key_id = {})
      : base::Error(std::move(text)), kind_(kind), peer_key_id_(std::move(peer_key_id)) {}
  Kind kind_;
  std::string peer_key_id_;
};

struct SasKeys {
  SasKey local{};
  SasKey peer{};
};

// The local public key as `local_public_key` reads it (anything it throws is LocalSigner), which
// must be 32 bytes (LocalKeyLength), then the peer's Ed25519 key through `directory` (a throw is
// DirectoryLookup, including a stored key that is not 32 bytes of base64; no record is
// PeerNotFound). Throws SasKeyError.
SasKeys gather_sas_keys(const std::function<std::vector<std::uint8_t>()>& local_public_key,
                        const DirectoryVerifier& directory, std::string_view peer_key_id);
// Over the edge's signer and its directory.
SasKeys gather_sas_keys(const Edge& edge, std::string_view peer_key_id);

}  // namespace fenra::edge
