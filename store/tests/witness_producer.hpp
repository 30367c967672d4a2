/*
 * Builds signed witnesses and submits them to a federation directory. A test fills a record with
 * witness(), has Producer::sign() serialize it through preimage() and sign it, may then alter the
 * Signed result, and passes that to put(). The Merkle root is part of the signed bytes, so a case
 * that discloses leaves must store the result of leaves_root() in the witness before signing. It
 * must also fill Signed::leaves itself, since sign() leaves that unset.
 */
#pragma once

// A producer of wholeness witnesses for the store cases: fixed hybrid keys, the preimage the
// witness signs built here byte by byte from its layout, and the disclosed leaves' root computed
// with OpenSSL, so neither comes from the code under test.

#include <openssl/sha.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fenra/base/encoding.hpp"
#include "fenra/crypto/ed25519.hpp"
#include "fenra/crypto/mldsa65.hpp"
#include "fenra/federation/federation_directory.hpp"
#include "fenra/records/wholeness_witness.hpp"

namespace fenra::store::test::witnesses {

using records::MerkleRoot;
using records::WholenessWitness;
using Bytes = std::vector<std::uint8_t>;

inline Bytes sha(const Bytes& data) {
  Bytes out(SHA256_DIGEST_LENGTH);
  SHA256(data.data(), data.size(), out.data());
  return out;
}

// The digest must not be longer than the root; a shorter one would leave zeros at the end.
inline MerkleRoot root_of(const Bytes& digest) {
  MerkleRoot root{};
  std::copy(digest.begin(), digest.end(), root.begin());
  return root;
}

// Sorted leaves, each hashed; pairs hashed as left || right, an odd last node with itself.
inline MerkleRoot leaves_root(std::vector<Bytes> leaves) {
  // Sorting the by-value copy makes the root independent of the order the caller gives.
  std::sort(leaves.begin(), leaves.end());
  std::vector<Bytes> level;
  for (const Bytes& leaf : leaves) level.push_back(sha(leaf));
  // Leaves a, b, c give H(H(H(a) H(b)) H(H(c) H(c))). A single leaf skips the loop, so its hash is
  // the root.
  while (level.size() > 1) {
    std::vector<Bytes> up;
    for (std::size_t i = 0; i < level.size(); i += 2) {
      Bytes joined = level[i];
      const Bytes& right = i + 1 < level.size() ? level[i + 1] : level[i];
      joined.insert(joined.end(), right.begin(), right.end());
      up.push_back(sha(joined));
    }
    level = std::move(up);
  }
  // Needs at least one leaf, as front() has nothing to return on an empty level.
  return root_of(level.front());
}

// Appends the low bytes of v, highest first: 3 in 4 bytes becomes 00 00 00 03.
inline void be(Bytes& out, std::uint64_t v, int bytes) {
  for (int i = bytes - 1; i >= 0; --i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}
// The length prefix keeps neighbouring strings apart, so "ab", "c" and "a", "bc" give different
// bytes.
inline void text(Bytes& out, std::string_view s) {
  be(out, s.size(), 4);
  out.insert(out.end(), s.begin(), s.end());
}

inline Bytes preimage(const WholenessWitness& w) {
  const std::string_view tag = "WW-PREIMAGE-v1";
  Bytes out(tag.begin(), tag.end());
  // The tag has 14 characters and is padded with two zero bytes.
  out.resize(16, 0);
  text(out, w.peer_id);
  be(out, w.epoch_id, 8);
  out.insert(out.end(), w.merkle_root.begin(), w.merkle_root.end());
  be(out, w.leaf_count, 4);
  // Sorts a copy, so the signed bytes do not depend on the order of the namespaces, and the
  // witness keeps its own.
  std::vector<std::string> names = w.claim_namespaces;
  std::sort(names.begin(), names.end());
  be(out, names.size(), 4);
  for (const std::string& n : names) text(out, n);
  be(out, w.observed_at_unix_ms, 8);
  be(out, w.witness_version, 2);
  return out;
}

// A producer with fixed hybrid keys, and what it hands the directory for one witness.
struct Producer {
  // The same seed gives the same keys every time. The XOR keeps the two key seeds different: 0x01
  // fills one and 0x5b the other.
  explicit Producer(std::uint8_t seed)
      : ed(crypto::ed25519_keypair_from_seed(filled(seed))),
        ml(crypto::mldsa65_keypair_from_seed(filled(seed ^ 0x5a))) {}

  static std::array<std::uint8_t, 32> filled(std::uint8_t byte) {
    std::array<std::uint8_t, 32> s{};
    s.fill(byte);
    return s;
  }

  struct Signed {
    WholenessWitness witness;
    std::string sig_ed, ed_pub;
    std::optional<std::string> sig_ml, ml_pub;
    std::string pqc_key_id = "mldsa-key-1";
    std::optional<std::vector<Bytes>> leaves;
  };

  Signed sign(WholenessWitness w) const {
    const Bytes message = preimage(w);
    const crypto::Ed25519Signature classical = ed.sign(message);
    // The ML-DSA signature covers the message followed by the Ed25519 signature, so replacing the
    // Ed25519 signature invalidates it too.
    Bytes bound = message;
    bound.insert(bound.end(), classical.begin(), classical.end());
    Signed s;
    s.witness = std::move(w);
    s.sig_ed = base::base64_encode(classical);
    s.ed_pub = base::base64_encode(ed.public_key());
    s.sig_ml = base::base64_encode(crypto::mldsa65_sign_deterministic(ml.signing_key(), bound));
    s.ml_pub = base::base64_encode(ml.verifying_key());
    return s;
  }

  crypto::Ed25519KeyPair ed;
  crypto::MlDsa65KeyPair ml;
};

// The views point into s and are valid for this call; the lambda takes its argument by reference
// so that they do not refer to a copy.
inline void put(const federation::FederationDirectory& dir, const Producer::Signed& s) {
  auto view = [](const std::optional<std::string>& t) -> std::optional<std::string_view> {
    if (!t) return std::nullopt;
    return std::string_view(*t);
  };
  dir.put_wholeness_witness(s.witness, s.sig_ed, view(s.sig_ml), s.pqc_key_id, s.ed_pub,
                            view(s.ml_pub), s.leaves);
}

// The root is one repeated byte and the leaf count is fixed, so neither matches real leaves until
// a test sets them.
inline WholenessWitness witness(std::string peer, std::uint64_t epoch, std::uint64_t observed,
                         std::uint8_t root_byte = 0x11,
                         std::vector<std::string> namespaces = {"b.posts", "a.files"}) {
  WholenessWitness w;
  w.peer_id = std::move(peer);
  w.claim_namespaces = std::move(namespaces);
  w.epoch_id = epoch;
  w.merkle_root.fill(root_byte);
  w.observed_at_unix_ms = observed;
  w.leaf_count = 3;
  w.witness_version = 1;
  return w;
}

}  // namespace fenra::store::test::witnesses
