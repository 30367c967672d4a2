/*
 * Derives two key pairs per holder from one seed byte, signs an invocation's canonical text with
 * both, and feeds the same public keys to the roster reads. A test picks holders, calls entrench()
 * to seat them in a directory, builds an invocation and collects a signature from each signer.
 * Seats, key records and signatures carry the same id and keys, so a signature can be matched to
 * its roster entry. The directory's fields are public and read afresh on each call, so a test may
 * change them between calls.
 */
#pragma once

// Accord fixtures: holders with real hybrid keys that sign invocations the way a holder app
// does, and a directory that answers the roster reads from plain containers.

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "routes/accord/accord_object.hpp"
#include "fenra/testing/directory_doubles.hpp"
#include "fenra/base/encoding.hpp"
#include "fenra/crypto/ed25519.hpp"
#include "fenra/crypto/mldsa65.hpp"
#include "fenra/records/family.hpp"
#include "fenra/records/key_record.hpp"

namespace fenra::server::routes::accord::test {

class Holder {
 public:
  // The second seed is the first plus 100, so the two key pairs of a holder start from different
  // bytes: seed byte 1 fills one seed with 1s and the other with 101s. The cast wraps past 255, so
  // 200 would give 44.
  Holder(std::string id, std::uint8_t seed_byte)
      : id_(std::move(id)),
        ed_(crypto::ed25519_keypair_from_seed(seed(seed_byte))),
        pq_(crypto::mldsa65_keypair_from_seed(seed(static_cast<std::uint8_t>(seed_byte + 100)))) {}

  const std::string& id() const { return id_; }
  std::string ed_public() const { return base::base64_encode(ed_.public_key()); }
  std::string pq_public() const { return base::base64_encode(pq_.verifying_key()); }

  // Passing false leaves the ML-DSA key unset, which gives a seat that has only its Ed25519 key.
  ThresholdMember seat(bool with_pq = true) const {
    ThresholdMember m;
    m.member_id = id_;
    m.ed25519_public_key_base64 = ed_public();
    if (with_pq) m.mldsa65_public_key_base64 = pq_public();
    return m;
  }
  records::KeyRecord key_record() const {
    records::KeyRecord r;
    r.key_id = id_;
    r.pubkey_ed25519_base64 = ed_public();
    r.pubkey_ml_dsa_65_base64 = pq_public();
    r.identity_type = "accord_holder";
    return r;
  }
  ThresholdSignature sign(const Invocation& invocation) const {
    return sign_text(invocation_canonical_bytes(invocation));
  }
  ThresholdSignature sign_text(const std::string& text) const {
    const std::vector<std::uint8_t> message(text.begin(), text.end());
    const auto ed_sig = ed_.sign(message);
    // The ML-DSA signature covers the message followed by the raw Ed25519 signature, so the
    // Ed25519 one must be made first. Signing the bare message here would drop the binding between
    // the two halves.
    std::vector<std::uint8_t> bound = message;
    bound.insert(bound.end(), ed_sig.begin(), ed_sig.end());
    ThresholdSignature s;
    s.member_id = id_;
    s.ed25519_signature_base64 = base::base64_encode(ed_sig);
    s.mldsa65_signature_base64 =
        base::base64_encode(crypto::mldsa65_sign(pq_.signing_key(), bound));
    return s;
  }

 private:
  static std::array<std::uint8_t, 32> seed(std::uint8_t b) {
    std::array<std::uint8_t, 32> s{};
    s.fill(b);
    return s;
  }
  std::string id_;
  crypto::Ed25519KeyPair ed_;
  crypto::MlDsa65KeyPair pq_;
};

// The three holders the accord tests seat (seeds 1, 2 and 3), keyed once per process.
inline const Holder& a() {
  // Built on the first call and kept until the process ends, so a pointer to it can go into the
  // seat list of entrench().
  static const Holder h("A1", 1);
  return h;
}
inline const Holder& b() {
  static const Holder h("B1", 2);
  return h;
}
inline const Holder& c() {
  static const Holder h("C1", 3);
  return h;
}

// The roster reads: an optional accord family with its members' key records, and the pinned
// accord-holder records.
class RosterDirectory : public fenra::testing::UnscriptedDirectory {
 public:
  std::optional<records::Family> family;
  std::vector<records::KeyRecord> family_keys;
  std::vector<records::KeyRecord> holders;
  bool down = false;

  std::optional<records::Family> lookup_family(std::string_view key) const override {
    if (down) throw std::runtime_error("directory down");
    // With no family set, or one under another key, the answer is none; only `down` throws.
    return family && family->family_key_id == key ? family : std::nullopt;
  }
  // Both arguments are ignored: the same keys come back whichever cohort is asked for.
  std::vector<records::KeyRecord> active_member_keys(records::RosteredCohort,
                                                     std::string_view) const override {
    if (down) throw std::runtime_error("directory down");
    return family_keys;
  }
  std::vector<records::KeyRecord> list_keys_by_identity_type(std::string_view type) const override {
    if (down) throw std::runtime_error("directory down");
    return type == "accord_holder" ? holders : std::vector<records::KeyRecord>{};
  }

  // Replaces the family and its member keys together, so a second call leaves nothing of the
  // first. `holders` is untouched; a test that needs pinned records fills it itself.
  void entrench(const std::vector<const Holder*>& seats, std::string protocol) {
    records::Family f;
    f.family_key_id = std::string(kAccordFamilyKeyId);
    f.family_name = "HUMANITY_ACCORD";
    f.consensus_protocol = std::move(protocol);
    family = f;
    family_keys.clear();
    for (const Holder* h : seats) family_keys.push_back(h->key_record());
  }
};

// The nonce and assertion time are fixed, so two invocations differ only by kind, id and expiry.
inline Invocation invocation(InvocationKind kind, std::string id,
                             std::string valid_until = "2099-01-01T00:00:00Z") {
  Invocation i;
  i.invocation_kind = kind;
  i.invocation_id = std::move(id);
  i.nonce = "n0nce";
  i.asserted_at = "2026-01-01T00:00:00.000Z";
  i.valid_until = std::move(valid_until);
  i.payload_sha256 = sha256_hex("");
  return i;
}

}  // namespace fenra::server::routes::accord::test
