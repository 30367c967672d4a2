// Fountain manifest admission with real hybrid signatures: the order of the checks (the first
// failure wins), what the signature covers and what it does not, and the per-symbol checks.

#include "fenra/federation/rules/fountain_admission.hpp"

#include <gtest/gtest.h>

#include <array>
#include <functional>
#include <string>
#include <vector>

#include "fenra/base/encoding.hpp"
#include "fenra/base/json/reader.hpp"
#include "fenra/codecs/fountain_manifest.hpp"
#include "fenra/crypto/ed25519.hpp"
#include "fenra/crypto/hash.hpp"
#include "fenra/crypto/mldsa65.hpp"

namespace fenra::federation::rules {
namespace {

using records::FountainManifestV1;
using records::FountainSymbolV1;
using Kind = FountainAdmitError::Kind;

// Builds a small manifest signed with Ed25519 and ML-DSA-65 and checks which altered copies
// admit_fountain_manifest refuses. The fixture makes six symbols, lists their hashes, puts both
// public keys in the envelope and signs last, because the signature covers those fields. Tests
// change a copy, sign it again where the change has to be covered by a valid signature, and read
// the outcome through refusal_of. The byte view handed to the signer borrows from the string,
// which must outlive it.
std::span<const std::uint8_t> bytes_of(const std::string& text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// Fixed seeds give the same key pairs on every run, and with deterministic ML-DSA signing a
// failure can be repeated exactly.
std::array<std::uint8_t, 32> seed(std::uint8_t byte) {
  std::array<std::uint8_t, 32> s{};
  s.fill(byte);
  return s;
}

// The cast keeps only the low eight bits of the id, which loses nothing for the ids 0 to 5 used
// here.
FountainSymbolV1 symbol(std::uint32_t id, std::vector<std::uint8_t> bytes) {
  return {"unit-1", id, static_cast<std::uint8_t>(id), std::move(bytes)};
}

// Yields lower-case hex, the form in which admission writes the hash it computes; the letter-case
// test below depends on that.
std::string hash_of(const FountainSymbolV1& s) {
  return base::hex_encode(crypto::sha256(s.symbol_bytes));
}

// GoogleTest builds a new fixture for each test, so a change made in one cannot reach another. The
// key pairs are made in the initializer list because the constructor body already needs them for
// the envelope and for signing.
class FountainAdmission : public ::testing::Test {
 protected:
  FountainAdmission()
      : ed_(crypto::ed25519_keypair_from_seed(seed(7))),
        ml_(crypto::mldsa65_keypair_from_seed(seed(9))) {
    // Four source and two repair symbols of four bytes each.
    for (std::uint32_t i = 0; i < 6; ++i) {
      // The id is the first byte, so no two symbols share bytes or a hash; symbol 3 is 3, 1, 2, 3.
      symbols_.push_back(symbol(i, {std::uint8_t(i), 1, 2, 3}));
    }
    manifest_.content_id = "unit-1";
    manifest_.corpus_kind = "docs";
    manifest_.manifest_version = 1;
    // The counts must add up to the number of hashes: 4 + 2 = 6. The 15 content bytes need four
    // source symbols of 4 bytes, since three would hold only 12.
    manifest_.n_source = 4;
    manifest_.k_repair = 2;
    manifest_.symbol_size = 4;
    manifest_.original_content_length = 15;
    manifest_.min_viable_symbols = 4;
    // Pushed in id order, because a symbol's id is the index of its hash in this list.
    for (const FountainSymbolV1& s : symbols_) manifest_.symbol_hashes.push_back(hash_of(s));
    base::json::Object envelope;
    envelope.push_back("cohort_scope", base::json::Value("community"));
    envelope.push_back("pubkey_ed25519", base::json::Value(base::base64_encode(ed_.public_key())));
    envelope.push_back("pubkey_ml_dsa_65",
                       base::json::Value(base::base64_encode(ml_.verifying_key())));
    manifest_.envelope = base::json::Value(std::move(envelope));
    manifest_.pqc_key_id = "publisher-abcdefghij";
    sign(manifest_);
  }

  // The Ed25519 signature covers the manifest bytes, and the ML-DSA-65 signature covers those
  // bytes followed by the Ed25519 signature. The classical signature therefore has to be made
  // first, and replacing it later breaks the second one too. The signing bytes are taken before
  // either signature field is set, so signing an altered copy again simply replaces both.
  void sign(FountainManifestV1& m) const {
    const std::string bytes = codecs::fountain_manifest_signing_bytes(m);
    const crypto::Ed25519Signature classical = ed_.sign(bytes_of(bytes));
    std::vector<std::uint8_t> bound(bytes.begin(), bytes.end());
    bound.insert(bound.end(), classical.begin(), classical.end());
    m.signature = base::base64_encode(classical);
    m.signature_ml_dsa_65 =
        base::base64_encode(crypto::mldsa65_sign_deterministic(ml_.signing_key(), bound));
  }

  crypto::Ed25519KeyPair ed_;
  crypto::MlDsa65KeyPair ml_;
  FountainManifestV1 manifest_;
  std::vector<FountainSymbolV1> symbols_;
};

// Owns copies of the error's texts, since the exception is gone once the catch block ends.
struct Refusal {
  Kind kind;
  std::string token;
  std::string message;
};

// An empty result means the manifest was admitted. Only FountainAdmitError is turned into a
// refusal; any other exception escapes and fails the test.
std::optional<Refusal> refusal_of(const FountainManifestV1& m,
                                  const std::vector<FountainSymbolV1>& symbols) {
  try {
    admit_fountain_manifest(m, symbols);
  } catch (const FountainAdmitError& e) {
    return Refusal{e.kind(), std::string(e.token()), e.what()};
  }
  return std::nullopt;
}

TEST_F(FountainAdmission, ASignedManifestPassesWithAllSomeOrNoSymbols) {
  EXPECT_FALSE(refusal_of(manifest_, symbols_));
  // Neither order nor completeness is required of the symbols: two of them, in reverse, pass
  // although min_viable_symbols is 4.
  EXPECT_FALSE(refusal_of(manifest_, {symbols_[5], symbols_[0]}));
  EXPECT_FALSE(refusal_of(manifest_, {}));
  // The key id is not signed: a listing label, changed freely.
  FountainManifestV1 relabelled = manifest_;
  relabelled.pqc_key_id = "someone-else";
  EXPECT_FALSE(refusal_of(relabelled, symbols_));
  // A manifest read back from its written form still verifies.
  EXPECT_FALSE(refusal_of(
      codecs::read_fountain_manifest(codecs::write_fountain_manifest(manifest_)), symbols_));
}

TEST_F(FountainAdmission, RefusalsInCheckOrder) {
  struct Case {
    const char* name;
    std::function<void(FountainManifestV1&, std::vector<FountainSymbolV1>&)> change;
    // Signs the copy again after the change. Without it, the emptied hash list would be refused
    // for its signature before its length was looked at.
    bool resign;
    Kind kind;
    const char* token;
    // Left empty where only the kind and token are compared.
    std::string message;
  };
  const std::string verify = "fountain manifest hybrid verify failed: ";
  const std::string hybrid_required =
      "fountain manifest classical-only / hybrid-pending rejected (Strict) — #225 hard cut";
  // The first row breaks both envelope and version and gets the envelope's refusal, which fixes
  // the order of those two checks. Rows that alter signed content without signing again end at the
  // hybrid verify. The last rows touch only the symbols, so the manifest's signature still holds
  // and the per-symbol checks are reached. Valid ids run from 0 to 5, which makes 6 the first one
  // out of range.
  const std::vector<Case> cases = {
      {"an envelope that is text, before the version is looked at",
       [](auto& m, auto&) {
         m.envelope = base::json::Value("pubkey_ed25519");
         m.manifest_version = 2;
       },
       false, Kind::HybridVerify, "fountain_admit_hybrid_verify",
       verify + "manifest envelope missing pubkey_ed25519"},
      {"an envelope whose Ed25519 key is not text",
       [](auto& m, auto&) {
         *m.envelope.as_object().find("pubkey_ed25519") = base::json::Value(std::int64_t{5});
       },
       false, Kind::HybridVerify, "fountain_admit_hybrid_verify",
       verify + "manifest envelope missing pubkey_ed25519"},
      {"version 2, even signed", [](auto& m, auto&) { m.manifest_version = 2; }, true,
       Kind::UnsupportedVersion, "fountain_admit_unsupported_version",
       "unsupported fountain manifest_version 2 (this build supports 1)"},
      {"a classical-only manifest with a valid Ed25519 signature",
       [](auto& m, auto&) { m.signature_ml_dsa_65.clear(); }, false, Kind::HybridRequired,
       "fountain_admit_hybrid_required", hybrid_required},
      {"a number in the envelope without a canonical form",
       [](auto& m, auto&) { m.envelope.as_object().push_back("big", base::json::parse("1e999")); },
       false, Kind::Canonicalization, "fountain_admit_canonicalization", ""},
      {"one character of one symbol hash changed after signing",
       [](auto& m, auto&) { m.symbol_hashes[3][0] = m.symbol_hashes[3][0] == 'a' ? 'b' : 'a'; },
       false, Kind::HybridVerify, "fountain_admit_hybrid_verify",
       verify + "verify_hybrid_crypto"},
      {"a member inside the envelope changed after signing",
       [](auto& m, auto&) {
         *m.envelope.as_object().find("cohort_scope") = base::json::Value("federation");
       },
       false, Kind::HybridVerify, "fountain_admit_hybrid_verify",
       verify + "verify_hybrid_crypto"},
      {"no ML-DSA-65 key in the envelope",
       [](auto& m, auto&) {
         *m.envelope.as_object().find("pubkey_ml_dsa_65") = base::json::Value(false);
       },
       true, Kind::HybridVerify, "fountain_admit_hybrid_verify",
       verify + "verify_hybrid_pqc_fields_mismatch"},
      {"an empty hash list for four plus two symbols",
       [](auto& m, auto&) { m.symbol_hashes.clear(); }, true, Kind::SymbolHashesLen,
       "fountain_admit_symbol_hashes_len", "symbol_hashes len 0 != n_source + k_repair (6)"},
      {"a symbol of another unit", [](auto&, auto& s) { s[1].content_id = "unit-2"; }, false,
       Kind::SymbolContentId, "fountain_admit_symbol_content_id",
       "symbol content_id unit-2 != manifest content_id unit-1"},
      {"a symbol id of n_source + k_repair", [](auto&, auto& s) { s[2].symbol_id = 6; }, false,
       Kind::SymbolIdRange, "fountain_admit_symbol_id_range", "symbol_id 6 out of range (total 6)"},
      {"the same correct symbol twice", [](auto&, auto& s) { s.push_back(s[4]); }, false,
       Kind::DuplicateSymbolId, "fountain_admit_duplicate_symbol_id",
       "duplicate symbol_id 4 in the provided set"},
      {"a symbol whose bytes changed", [](auto&, auto& s) { s[3].symbol_bytes[1] = 9; }, false,
       Kind::SymbolHash, "fountain_admit_symbol_hash", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Fresh copies for each row, so that one change does not carry over into the next.
    FountainManifestV1 m = manifest_;
    std::vector<FountainSymbolV1> s = symbols_;
    c.change(m, s);
    if (c.resign) sign(m);
    const std::optional<Refusal> refusal = refusal_of(m, s);
    // Fatal, because the lines below dereference the refusal.
    ASSERT_TRUE(refusal);
    EXPECT_EQ(refusal->kind, c.kind);
    EXPECT_EQ(refusal->token, c.token);
    if (!c.message.empty()) {
      EXPECT_EQ(refusal->message, c.message);
    }
  }
}

TEST_F(FountainAdmission, SymbolHashesCompareAsLowerCaseText) {
  FountainManifestV1 upper = manifest_;
  // Only the letters a to f change, so the text differs while the hash value it spells stays the
  // same.
  for (char& ch : upper.symbol_hashes[0]) ch = static_cast<char>(std::toupper(ch));
  // The hashes are signed, so without a new signature the refusal would come from the hybrid
  // verify instead of the comparison.
  sign(upper);
  // Passing symbol 0 alone brings the altered entry into play, as a hash is compared only for a
  // symbol that is supplied.
  const std::optional<Refusal> refusal = refusal_of(upper, {symbols_[0]});
  ASSERT_TRUE(refusal);
  EXPECT_EQ(refusal->message, "symbol 0 sha256 " + manifest_.symbol_hashes[0] + " != signed hash " +
                                  upper.symbol_hashes[0]);
  // Without that symbol the manifest itself is sound.
  EXPECT_FALSE(refusal_of(upper, {symbols_[1]}));
}

}  // namespace
}  // namespace fenra::federation::rules
