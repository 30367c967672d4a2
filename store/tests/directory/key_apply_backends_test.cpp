// The replicated door of key records on every backend: what an offer does to the held row
// (insert, adoption refusals, re-scrubs, downgrades, rebinds), that a refusal writes nothing,
// that a re-offer of held bytes is settled, and that a rebind keeps the replaced proof.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <variant>
#include <vector>

#include "federation/tests/genesis/seed_documents.hpp"
#include "fenra/base/json/canonical.hpp"
#include "fenra/codecs/row_hashes.hpp"
#include "fenra/federation/replication_policy/settle.hpp"
#include "fenra/records/outcomes.hpp"
#include "store/tests/directory_backends_fixture.hpp"

namespace fenra::store::test {
namespace {

using federation::genesis::test::HybridMember;
using federation::genesis::test::sha256_hex;
using federation::genesis::test::signed_key_record;

// Builds signed key records for four fixed hybrid members, offers them to a directory and compares
// two things: the outcome, turned into text by shown(), and the row read back for n-1. The
// subject's record is either signed by itself or anchored by an authority, and the helpers below
// edit a copy and sign it again, so that an offer differs from the held row in one chosen way. The
// table test opens a fresh store for each case, while the other tests use the fixture's directory
// through apply(). Members are function statics, so one key pair per member serves the whole run.
const HybridMember& subject() {
  static const HybridMember member{"n-1", 21};
  return member;
}
const HybridMember& authority() {
  static const HybridMember member{"auth", 22};
  return member;
}
const HybridMember& other_authority() {
  static const HybridMember member{"auth-2", 23};
  return member;
}
// Supplies foreign key material: its public key stands in for a swapped one, and its signature for
// a forged one.
const HybridMember& stranger() {
  static const HybridMember member{"n-x", 24};
  return member;
}

// `record` signed again by `signer` over its (possibly edited) envelope.
records::KeyRecord signed_by(records::KeyRecord record, const HybridMember& signer) {
  // The content hash and both signature halves are taken from this one canonical string, so they
  // agree with each other. Edits to the envelope must come before this call; a later edit would
  // leave the proof covering the old bytes. Fields outside the envelope are not signed and can be
  // changed afterwards.
  const std::string canonical = base::json::jcs_canonicalize(record.registration_envelope);
  record.original_content_hash = sha256_hex(canonical);
  const records::ThresholdSignature share = signer.share(canonical);
  record.scrub_key_id = signer.key_id();
  record.scrub_signature_classical = share.ed25519_signature_base64;
  record.scrub_signature_pqc = share.mldsa65_signature_base64;
  return record;
}

records::KeyRecord self_signed(const HybridMember& member) {
  // Passing the member as both subject and signer is what makes the record self-signed. Two calls
  // give different ML-DSA-65 halves, so a test that needs identical bytes must keep one result and
  // reuse it.
  return signed_key_record(member, member, "agent", {});
}

// A self-signed record of n-1 whose envelope does not name its identity type: it does not bind
// its subject, so a binding re-signing of the same claim may replace it.
records::KeyRecord unbound() {
  records::KeyRecord record = self_signed(subject());
  // Erasing the member changes the signed bytes, hence the new signature on the next line; without
  // it the record would fail on its proof instead of showing the missing binding.
  record.registration_envelope.as_object().erase("identity_type");
  return signed_by(std::move(record), subject());
}

records::KeyRecord with_envelope_member(records::KeyRecord record, std::string name,
                                        std::string value, const HybridMember& signer) {
  // Adds a member to the envelope and signs again, giving a second valid registration whose
  // content differs from the first.
  record.registration_envelope.as_object().push_back(std::move(name),
                                                     base::json::Value(std::move(value)));
  return signed_by(std::move(record), signer);
}

std::string shown(const records::ReplicatedKeyOutcome& outcome) {
  // Indexed by the numeric value of KeyApplyRefusal, so the names must stand in the enumerators'
  // order. A reason inserted in the middle of the enum has to be inserted here at the same place,
  // or later refusals would print under the wrong name.
  static constexpr std::string_view kReasons[] = {
      "pubkey_swap",     "downgrade",          "conflicting_version",
      "re_scrub",        "already_anchored_identical", "unverifiable_signature",
      "rebind_changes_record", "record_absent", "not_self_signed",
      "owner_absent",    "owner_ambiguous",    "store_conflict",
      "node_identity_fused", "node_identity_changed"};
  return std::visit(
      [](const auto& o) -> std::string {
        using O = std::decay_t<decltype(o)>;
        // Each alternative of the outcome needs a branch of its own, as there is no fallback text
        // at the end of the chain.
        if constexpr (std::is_same_v<O, records::Inserted>) return "inserted";
        if constexpr (std::is_same_v<O, records::Upgraded>) return "upgraded";
        if constexpr (std::is_same_v<O, records::Rebound>) return "rebound";
        if constexpr (std::is_same_v<O, records::Unchanged>) return "unchanged";
        if constexpr (std::is_same_v<O, records::Superseded>) return "superseded";
        if constexpr (std::is_same_v<O, records::Refused<records::KeyApplyRefusal>>) {
          return "refused " + std::string(kReasons[static_cast<std::size_t>(o.reason)]);
        }
      },
      outcome);
}

template <typename Store>
class KeyApplyOnEveryBackend : public DirectoryOnBackends<Store> {
 protected:
  // Refused offers come back as text such as "refused downgrade"; an offer that throws passes its
  // exception through to the caller.
  std::string apply(const records::KeyRecord& record) {
    return shown(this->dir().apply_replicated_key_record(records::SignedKeyRecord{record}));
  }
};
TYPED_TEST_SUITE(KeyApplyOnEveryBackend, AllBackends);

TYPED_TEST(KeyApplyOnEveryBackend, EachOfferAgainstTheHeldRow) {
  struct Case {
    const char* name;
    std::vector<records::KeyRecord> held;  // n-1's row last
    records::KeyRecord offered;
    const char* outcome;
    // True also for an unchanged offer whose bytes are the held ones, since the row then still
    // matches what was offered.
    bool offered_is_stored;  // else the held n-1 row (or none) stays
  };
  records::KeyRecord anchored = signed_key_record(subject(), authority(), "agent", {});
  records::KeyRecord anchored_again = anchored;
  // The completion instant is the one difference from the held anchored record; signer and
  // signatures are the same, which is why the refusal is already_anchored_identical and not
  // re_scrub.
  anchored_again.pqc_completed_at = base::parse_rfc3339("2026-04-01T00:00:01Z");
  records::KeyRecord swapped = self_signed(subject());
  // The record is not signed again, yet the expected outcome is pubkey_swap: a changed key is
  // reported as such and not as a bad signature.
  swapped.pubkey_ed25519_base64 = stranger().ed25519_public_base64();
  records::KeyRecord moved_ref = self_signed(subject());
  moved_ref.identity_ref = "elsewhere";
  moved_ref.registration_envelope.as_object().push_back("note", base::json::Value("moved"));
  // Signed again after the edit, so the proof holds and the refusal can only come from the moved
  // identity_ref.
  moved_ref = signed_by(std::move(moved_ref), subject());
  // ML-DSA-65 signing is randomised: the same bytes again must be this one record.
  const records::KeyRecord mine = self_signed(subject());
  const records::KeyRecord auth = self_signed(authority());
  // The held registration as another node wrote it when it registered the same signed
  // envelope: at its own instant, with a proof made again over the same bytes.
  records::KeyRecord registered_elsewhere = signed_by(mine, subject());
  // These instants lie outside the envelope, so setting them after signing leaves the new proof
  // valid.
  registered_elsewhere.valid_from = base::parse_rfc3339("2026-04-02T00:00:00Z");
  registered_elsewhere.scrub_timestamp = registered_elsewhere.valid_from;
  registered_elsewhere.pqc_completed_at = registered_elsewhere.valid_from;
  records::KeyRecord elsewhere_with_roles = registered_elsewhere;
  // The roles are the one difference from the previous record, and they turn its "unchanged" into
  // a conflicting version.
  elsewhere_with_roles.roles = {"extra"};
  const records::KeyRecord auth2 = self_signed(other_authority());
  // Rows in `held` are put in the order listed, with an authority's own record ahead of the row it
  // anchored. In the "no owner" case the authority's key is held and the offer is still refused as
  // owner_absent, so holding the signer's key does not by itself settle ownership.
  const Case cases[] = {
      {"new key", {}, self_signed(subject()), "inserted", true},
      {"held bytes", {mine}, mine, "unchanged", true},
      {"pubkey swap", {self_signed(subject())}, swapped, "refused pubkey_swap", false},
      {"anchored over self-signed, no owner", {auth, self_signed(subject())}, anchored,
       "refused owner_absent", false},
      {"self-signed over anchored", {auth, anchored}, self_signed(subject()), "refused downgrade",
       false},
      {"same anchor again", {auth, anchored}, anchored_again,
       "refused already_anchored_identical", false},
      {"another anchor", {auth, auth2, anchored},
       signed_key_record(subject(), other_authority(), "agent", {}), "refused re_scrub", false},
      {"binding re-signing", {unbound()}, self_signed(subject()), "rebound", true},
      {"both bind", {self_signed(subject())},
       with_envelope_member(self_signed(subject()), "note", "again", subject()),
       "refused conflicting_version", false},
      {"re-signing moves the claim", {unbound()}, moved_ref, "refused rebind_changes_record",
       false},
      {"the held registration, registered elsewhere", {mine}, registered_elsewhere, "unchanged",
       false},
      {"the held registration claiming other roles", {mine}, elsewhere_with_roles,
       "refused conflicting_version", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A store per case keeps one case's rows from deciding the next one's outcome.
    TypeParam store;
    const auto dir = store.open();
    for (const records::KeyRecord& row : c.held) put(*dir, row);
    // Read after the held rows are in place and before the offer, so it is empty for the new key
    // and n-1's row otherwise.
    const std::optional<records::KeyRecord> before = dir->lookup_public_key("n-1");
    EXPECT_EQ(shown(dir->apply_replicated_key_record(records::SignedKeyRecord{c.offered})),
              c.outcome);
    const std::optional<records::KeyRecord> after = dir->lookup_public_key("n-1");
    if (c.offered_is_stored) {
      ASSERT_TRUE(after);
      // The expected hash is computed from the offered record, not copied from its
      // persist_row_hash field.
      EXPECT_EQ(after->persist_row_hash, codecs::key_record_row_hash(c.offered));
      EXPECT_EQ(after->scrub_signature_classical, c.offered.scrub_signature_classical);
    } else {
      // Compares the whole record, so a refusal that touched a single field would show.
      EXPECT_EQ(after, before);
    }
  }
}

TYPED_TEST(KeyApplyOnEveryBackend, ANewKeyMustProveItsRegistration) {
  records::KeyRecord forged = self_signed(subject());
  // Only the Ed25519 half is replaced; the ML-DSA-65 half stays genuine, so one bad half must be
  // enough to refuse the record.
  forged.scrub_signature_classical = self_signed(stranger()).scrub_signature_classical;
  // The failure arrives as a thrown FederationError, not as a Refused outcome.
  const records::FederationError error = refusal_of([&] { (void)this->apply(forged); });
  EXPECT_EQ(error.kind_token(), refusal_kind<TypeParam>("federation_signature_invalid"));
  EXPECT_FALSE(this->dir().lookup_public_key("n-1"));
}

TYPED_TEST(KeyApplyOnEveryBackend, ARebindKeepsTheReplacedProofAndSettlesItsReoffer) {
  const auto& dir = this->dir();
  put(dir, unbound());
  // Kept in a variable because the second offer below must carry the same signature bytes.
  const records::KeyRecord rebound = self_signed(subject());
  EXPECT_EQ(this->apply(rebound), "rebound");
  const std::optional<records::KeyRecord> stored = dir.lookup_public_key("n-1");
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->registration_envelope, rebound.registration_envelope);
  // The claim stays the held one; only the proof moved.
  EXPECT_EQ(stored->identity_type, unbound().identity_type);
  EXPECT_EQ(this->apply(rebound), "unchanged");
  // The replaced proof is refused as a step back.
  EXPECT_EQ(this->apply(unbound()), "refused conflicting_version");
  // Neither the repeated offer nor the replaced proof changed the row written by the rebind.
  EXPECT_EQ(dir.lookup_public_key("n-1"), stored);
}

TYPED_TEST(KeyApplyOnEveryBackend, OnlyTheHeldBytesSettleAndAnOfferedRowHashDecidesNothing) {
  using federation::replication_policy::already_held_total;
  using federation::replication_policy::EnvelopeKind;
  const auto& dir = this->dir();
  ASSERT_EQ(this->apply(self_signed(subject())), "inserted");
  const std::optional<records::KeyRecord> stored = dir.lookup_public_key("n-1");
  ASSERT_TRUE(stored);

  records::KeyRecord lying = *stored;
  // A made-up hash over true content: "unchanged" shows that the planner does not believe the
  // field.
  lying.persist_row_hash = std::string(64, 'f');
  records::KeyRecord swapped = *stored;
  swapped.pubkey_ed25519_base64 = stranger().ed25519_public_base64();  // the held row hash kept
  struct Case {
    const char* name;
    records::KeyRecord offered;
    const char* outcome;
    std::uint64_t settled;
  };
  const Case cases[] = {
      {"the served bytes", *stored, "unchanged", 1},
      // Planned on its recomputed hash: the same row, so unchanged, but not settled.
      {"another row hash on the held content", lying, "unchanged", 0},
      {"the held row hash on another key", swapped, "refused pubkey_swap", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The counter is asked by kind alone, not by store, so earlier offers may be in it and the
    // test checks the difference.
    const std::uint64_t before = already_held_total(EnvelopeKind::Key);
    EXPECT_EQ(this->apply(c.offered), c.outcome);
    EXPECT_EQ(already_held_total(EnvelopeKind::Key), before + c.settled);
    EXPECT_EQ(dir.lookup_public_key("n-1"), stored);
  }
}

}  // namespace
}  // namespace fenra::store::test
