/*
 * Admits signed witnesses of a Merkle root, converts them to and from stored rows, and looks for
 * contradictions among them. check_witness_for_admission verifies both signatures over the bytes
 * from witness_preimage and returns the row to store; the stored_witness functions range-check
 * signed integers on the way back. compare_stored_witnesses rebuilds witnesses from rows and
 * passes them to compare_witnesses, whose equivocation proofs can be given to
 * witnesses_of_equivocation to collect the supporting rows.
 */
#include "fenra/federation/rules/wholeness_witnesses.hpp"

#include <algorithm>
#include <array>
#include <limits>
#include <map>
#include <set>
#include <span>
#include <tuple>

#include "fenra/base/encoding.hpp"
#include "fenra/crypto/ed25519.hpp"
#include "fenra/crypto/hash.hpp"
#include "fenra/records/hybrid_pair.hpp"

namespace fenra::federation::rules {

namespace {

using records::FederationError;
using records::WitnessAdmitError;
using Kind = records::WitnessAdmitError::Kind;

// Being noreturn is what lets decode end without a return and the switch cases in
// check_witness_for_admission go without a break. The two numbers are filled only for a version
// mismatch.
[[noreturn]] void refuse(Kind kind, std::string detail = {}, std::uint16_t got = 0,
                         std::uint16_t supported = 0) {
  throw FederationError(records::federation_error::WitnessAdmit{
      WitnessAdmitError{kind, std::move(detail), got, supported}});
}

// The put functions write the most significant byte first whatever the host's byte order: 0x0102
// becomes 01 02.
void put_u16(std::vector<std::uint8_t>& out, std::uint16_t v) {
  out.push_back(static_cast<std::uint8_t>(v >> 8));
  out.push_back(static_cast<std::uint8_t>(v));
}
void put_u32(std::vector<std::uint8_t>& out, std::uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(v >> shift));
}
void put_u64(std::vector<std::uint8_t>& out, std::uint64_t v) {
  for (int shift = 56; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(v >> shift));
}
// The length prefix keeps neighbouring texts apart: "ab" then "c" gives different bytes from "a"
// then "bc".
void put_text(std::vector<std::uint8_t>& out, std::string_view text) {
  put_u32(out, static_cast<std::uint32_t>(text.size()));
  out.insert(out.end(), text.begin(), text.end());
}

// Matches anywhere in the name and ignores ASCII case, so "MySelf-1" is caught as well as "self".
bool names_self_or_anonymous(std::string_view ns) {
  std::string lower(ns);
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return lower.find("self") != std::string::npos || lower.find("anonymous") != std::string::npos;
}

// Bad base64 is refused under the kind the caller picks, so a malformed key and a malformed
// signature stay distinguishable, with the field named in the detail.
std::vector<std::uint8_t> decode(std::string_view text, Kind kind, std::string_view field) {
  try {
    return base::base64_decode(text);
  } catch (const base::Error& error) {
    refuse(kind, std::string(field) + ": " + error.what());
  }
}

// Hashes the 64 joined bytes; swapping left and right gives another result, so the order within a
// level matters.
std::array<std::uint8_t, 32> hash_pair(const std::array<std::uint8_t, 32>& left,
                                       const std::array<std::uint8_t, 32>& right) {
  std::array<std::uint8_t, 64> joined{};
  std::copy(left.begin(), left.end(), joined.begin());
  std::copy(right.begin(), right.end(), joined.begin() + 32);
  return crypto::sha256(joined);
}

}  // namespace

// Lays out the bytes that both signatures cover. Field order, integer widths and the tag are all
// part of the signed form, so a change to one of them invalidates existing signatures. The
// 14-character tag and two zero bytes make a 16-byte prefix.
std::vector<std::uint8_t> witness_preimage(const records::WholenessWitness& witness) {
  static constexpr std::string_view kTag = "WW-PREIMAGE-v1";
  std::vector<std::uint8_t> out(kTag.begin(), kTag.end());
  out.push_back(0);
  out.push_back(0);
  put_text(out, witness.peer_id);
  put_u64(out, witness.epoch_id);
  out.insert(out.end(), witness.merkle_root.begin(), witness.merkle_root.end());
  put_u32(out, witness.leaf_count);
  // Sorting a copy makes the signature independent of the order in which namespaces are listed.
  // Duplicates stay in and are counted, unlike in compare_witnesses.
  std::vector<std::string> namespaces = witness.claim_namespaces;
  std::sort(namespaces.begin(), namespaces.end());
  put_u32(out, static_cast<std::uint32_t>(namespaces.size()));
  for (const std::string& ns : namespaces) put_text(out, ns);
  put_u64(out, witness.observed_at_unix_ms);
  put_u16(out, witness.witness_version);
  return out;
}

records::MerkleRoot wholeness_witness_root(const std::vector<std::vector<std::uint8_t>>& leaves) {
  // An empty set has a fixed root of its own, the hash of this tag; it also keeps level.front()
  // below from being reached with no elements.
  if (leaves.empty()) {
    static constexpr std::string_view kEmpty = "WW-v1-empty";
    return crypto::sha256(std::span<const std::uint8_t>(
        reinterpret_cast<const std::uint8_t*>(kEmpty.data()), kEmpty.size()));
  }
  // Leaves are sorted by their raw bytes before hashing, so the root does not depend on the order
  // in which the caller gathered them.
  std::vector<std::vector<std::uint8_t>> sorted = leaves;
  std::sort(sorted.begin(), sorted.end());
  std::vector<std::array<std::uint8_t, 32>> level;
  level.reserve(sorted.size());
  for (const auto& leaf : sorted) level.push_back(crypto::sha256(leaf));
  while (level.size() > 1) {
    std::vector<std::array<std::uint8_t, 32>> up;
    for (std::size_t i = 0; i < level.size(); i += 2) {
      // The last node of an odd level is paired with itself. Three leaf hashes a, b, c give the
      // level (ab, cc), and the root is the hash of those two.
      up.push_back(hash_pair(level[i], i + 1 < level.size() ? level[i + 1] : level[i]));
    }
    level = std::move(up);
  }
  return level.front();
}

// The order of the checks decides which refusal is reported when several things are wrong. The row
// is built only after every check has passed, and nothing is written here.
records::StoredWitness check_witness_for_admission(
    const records::WholenessWitness& witness, std::string_view sig_ed25519_b64,
    std::optional<std::string_view> sig_mldsa65_b64, std::string_view pqc_key_id,
    std::string_view ed25519_pubkey_b64, std::optional<std::string_view> mldsa65_pubkey_b64,
    const std::optional<std::vector<std::vector<std::uint8_t>>>& leaves) {
  if (witness.witness_version != kWitnessVersion) {
    refuse(Kind::UnsupportedVersion, {}, witness.witness_version, kWitnessVersion);
  }
  // Both the post-quantum signature and its key are mandatory, and an empty string counts as
  // missing. This test must come before the optionals are dereferenced below.
  if (!sig_mldsa65_b64 || sig_mldsa65_b64->empty() || !mldsa65_pubkey_b64 ||
      mldsa65_pubkey_b64->empty()) {
    refuse(Kind::HybridRequired);
  }
  const std::vector<std::uint8_t> ed_key =
      decode(ed25519_pubkey_b64, Kind::MalformedKey, "ed25519 pubkey");
  const std::vector<std::uint8_t> ml_key =
      decode(*mldsa65_pubkey_b64, Kind::MalformedKey, "ml_dsa_65 pubkey");
  const std::vector<std::uint8_t> ed_sig =
      decode(sig_ed25519_b64, Kind::MalformedSignature, "ed25519 sig");
  const std::vector<std::uint8_t> ml_sig =
      decode(*sig_mldsa65_b64, Kind::MalformedSignature, "ml_dsa_65 sig");

  const std::vector<std::uint8_t> preimage = witness_preimage(witness);
  if (witness.claim_namespaces.empty() ||
      std::any_of(witness.claim_namespaces.begin(), witness.claim_namespaces.end(),
                  names_self_or_anonymous)) {
    refuse(Kind::NamespaceInvalid);
  }
  // A key can be valid base64 and still have the wrong length; it is refused here before it
  // reaches the pair check.
  if (ed_key.size() != crypto::kEd25519PublicKeyBytes) {
    refuse(Kind::HybridVerify, "malformed key or signature");
  }
  switch (records::check_hybrid_pair(preimage, ed_key, ed_sig, ml_key, ml_sig)) {
    case records::HybridPairCheck::Verified:
      break;
    case records::HybridPairCheck::ClassicalFailed:
      refuse(Kind::HybridVerify, "classical signature invalid");
    case records::HybridPairCheck::PostQuantumFailed:
      refuse(Kind::HybridRequired);
  }
  // Without leaves the root is not recomputed, and the row then rests on the signer's word for it.
  if (leaves && wholeness_witness_root(*leaves) != witness.merkle_root) {
    refuse(Kind::RootMismatch);
  }

  records::StoredWitness row;
  row.peer_id = witness.peer_id;
  row.epoch_id = witness.epoch_id;
  row.observed_at_unix_ms = witness.observed_at_unix_ms;
  row.claim_namespaces = witness.claim_namespaces;
  row.merkle_root = base::hex_encode(witness.merkle_root);
  row.leaf_count = witness.leaf_count;
  row.witness_version = kWitnessVersion;
  row.signature = std::string(sig_ed25519_b64);
  row.signature_ml_dsa_65 = std::string(*sig_mldsa65_b64);
  row.pqc_key_id = std::string(pqc_key_id);
  return row;
}

// Storage uses signed 64-bit integers, and a larger value would come back negative, which the
// readers below refuse. Call this before writing a row: 9223372036854775807 passes and the next
// value does not.
void check_witness_storable(const records::StoredWitness& row) {
  constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  if (row.epoch_id > kMax) throw FederationError::backend("witness epoch_id exceeds i64");
  if (row.observed_at_unix_ms > kMax) {
    throw FederationError::backend("witness observed_at_unix_ms exceeds i64");
  }
}

std::uint64_t stored_witness_epoch(std::int64_t value) {
  if (value < 0) throw FederationError::backend("witness epoch_id out of u64 range");
  return static_cast<std::uint64_t>(value);
}

// The bounds are tested before the cast, which would otherwise wrap: 4294967296 would silently
// become 0.
std::uint32_t stored_witness_leaf_count(std::int64_t value) {
  if (value < 0 || value > std::numeric_limits<std::uint32_t>::max()) {
    throw FederationError::backend("witness leaf_count out of u32 range");
  }
  return static_cast<std::uint32_t>(value);
}

std::uint64_t stored_witness_observed_at(std::int64_t value) {
  if (value < 0) throw FederationError::backend("witness observed_at out of u64 range");
  return static_cast<std::uint64_t>(value);
}

std::uint16_t stored_witness_version(std::int64_t value) {
  if (value < 0 || value > std::numeric_limits<std::uint16_t>::max()) {
    throw FederationError::backend("witness_version out of u16 range");
  }
  return static_cast<std::uint16_t>(value);
}

// Newest observation first, and the higher epoch first when the times are equal. The stable sort
// keeps the incoming order for full ties.
void order_witnesses(std::vector<records::StoredWitness>& rows) {
  std::stable_sort(rows.begin(), rows.end(),
                   [](const records::StoredWitness& a, const records::StoredWitness& b) {
                     return std::tie(a.observed_at_unix_ms, a.epoch_id) >
                            std::tie(b.observed_at_unix_ms, b.epoch_id);
                   });
}

// The sort has to come before the cut, because resize drops the rows at the end, which are then
// the oldest. Shorter lists are only reordered.
void retain_newest_witnesses(std::vector<records::StoredWitness>& rows) {
  order_witnesses(rows);
  if (rows.size() > kWitnessCorpusDepth) rows.resize(kWitnessCorpusDepth);
}

// Two different roots for the same peer, epoch and namespace set are an equivocation. Different
// roots that never meet in one group are only a divergence.
records::WitnessVerdict compare_witnesses(const std::vector<records::WholenessWitness>& witnesses) {
  using Key = std::tuple<std::string, std::uint64_t, std::vector<std::string>>;
  std::map<Key, std::set<records::MerkleRoot>> groups;
  std::set<records::MerkleRoot> every_root;
  for (const records::WholenessWitness& w : witnesses) {
    // Reduces the list to a set so that ["b", "a", "a"] and ["a", "b"] fall into the same group.
    std::vector<std::string> set = w.claim_namespaces;
    std::sort(set.begin(), set.end());
    set.erase(std::unique(set.begin(), set.end()), set.end());
    groups[Key{w.peer_id, w.epoch_id, std::move(set)}].insert(w.merkle_root);
    every_root.insert(w.merkle_root);
  }
  records::WitnessVerdict verdict;
  for (const auto& [key, roots] : groups) {
    // Walks neighbouring roots in sorted order, so n distinct roots give n - 1 proofs: r1, r2, r3
    // yield (r1, r2) and (r2, r3). Each group holds at least one root, which makes the first step
    // past begin valid.
    for (auto next = roots.begin(), at = next++; next != roots.end(); at = next++) {
      verdict.equivocations.push_back(records::WitnessEquivocation{
          std::get<0>(key), std::get<2>(key), std::get<1>(key), *at, *next});
    }
  }
  // Equivocation takes precedence over divergence. With no contradiction, or no input, the kind
  // keeps its default value.
  if (!verdict.equivocations.empty()) {
    verdict.kind = records::WitnessVerdict::Kind::Equivocation;
  } else if (every_root.size() > 1) {
    verdict.kind = records::WitnessVerdict::Kind::Divergent;
  }
  return verdict;
}

// Accepts 64 hex digits in either case. The length test ensures 32 decoded bytes, so the copy
// fills the root exactly.
records::MerkleRoot parse_witness_root(std::string_view text) {
  const bool hex = text.size() == 64 && std::all_of(text.begin(), text.end(), [](char c) {
                     return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') ||
                            (c >= 'A' && c <= 'F');
                   });
  if (!hex) refuse(Kind::MalformedRoot);
  std::string lower(text);
  for (char& c : lower) {
    if (c >= 'A' && c <= 'F') c = static_cast<char>(c - 'A' + 'a');
  }
  const std::vector<std::uint8_t> bytes = base::hex_decode(lower);
  records::MerkleRoot root{};
  std::copy(bytes.begin(), bytes.end(), root.begin());
  return root;
}

// One row with a malformed root makes parse_witness_root throw, so the whole comparison fails
// instead of skipping that row.
records::WitnessVerdict compare_stored_witnesses(const std::vector<records::StoredWitness>& rows) {
  std::vector<records::WholenessWitness> witnesses;
  witnesses.reserve(rows.size());
  for (const records::StoredWitness& row : rows) {
    records::WholenessWitness w;
    w.peer_id = row.peer_id;
    w.claim_namespaces = row.claim_namespaces;
    w.epoch_id = row.epoch_id;
    w.observed_at_unix_ms = row.observed_at_unix_ms;
    w.leaf_count = row.leaf_count;
    w.witness_version = row.witness_version;
    w.merkle_root = parse_witness_root(row.merkle_root);
    witnesses.push_back(std::move(w));
  }
  return compare_witnesses(witnesses);
}

std::vector<records::StoredWitness> witnesses_of_equivocation(
    const std::vector<records::StoredWitness>& rows, const records::WitnessEquivocation& proof) {
  const auto hex = [](const records::MerkleRoot& root) {
    return base::hex_encode(std::span<const std::uint8_t>(root.data(), root.size()));
  };
  // Roots are compared as text, so stored roots must use the spelling of hex_encode, as rows from
  // check_witness_for_admission do.
  const std::string root_a = hex(proof.root_a);
  const std::string root_b = hex(proof.root_b);
  // Only sorted here, so the proof's list must be free of duplicates, as those from
  // compare_witnesses are; a repeated name would match no row.
  std::vector<std::string> wanted = proof.claim_namespaces;
  std::sort(wanted.begin(), wanted.end());
  std::vector<records::StoredWitness> held;
  for (const records::StoredWitness& row : rows) {
    if (row.epoch_id != proof.epoch_id) continue;
    if (row.merkle_root != root_a && row.merkle_root != root_b) continue;
    std::vector<std::string> set = row.claim_namespaces;
    std::sort(set.begin(), set.end());
    set.erase(std::unique(set.begin(), set.end()), set.end());
    if (set != wanted) continue;
    held.push_back(row);
  }
  return held;
}

}  // namespace fenra::federation::rules
