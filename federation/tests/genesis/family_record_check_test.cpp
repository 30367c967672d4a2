// The accord family record a bundle carries, over holders with real hybrid keys made here: a
// record signed by every holder over its canonical bytes passes, and each way a record or its
// charter departs from what this build seeds is refused with its own text.

#include "fenra/federation/genesis/family_record_check.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>
#include <string>

#include "federation/tests/membership/quorum_test_keys.hpp"
#include "fenra/codecs/family.hpp"
#include "fenra/federation/genesis/seeds.hpp"
#include "fenra/records/federation_error.hpp"
#include "fenra/records/signing_value.hpp"

namespace fenra::federation::genesis {
namespace {

namespace json = base::json;
using membership::test::HybridMember;

// Four signers with fixed seeds 31 to 34. The first three fill the seats in holders(); stranger
// can sign just as well but appears in no holder record, so a refusal of Z9 turns on the seat and
// not on a bad signature.
struct Holders {
  HybridMember a{"A1", 31}, b{"B1", 32}, c{"C1", 33}, stranger{"Z9", 34};
};
// The function-local static builds the keys on first use and shares them from then on, so a
// signature made through one helper matches the public keys that holder_record copies out later.
const Holders& members() {
  static const Holders h;
  return h;
}

// Sets the id, both public keys and the role, and leaves the other fields at their defaults. The
// public keys come from the same HybridMember that signature_by signs with, which is what lets the
// check verify the shares.
records::SignedKeyRecord holder_record(const HybridMember& m) {
  records::SignedKeyRecord r;
  r.record.key_id = m.key_id();
  r.record.pubkey_ed25519_base64 = m.ed25519_public_base64();
  r.record.pubkey_ml_dsa_65_base64 = m.mldsa65_public_base64();
  r.record.identity_type = "accord_holder";
  return r;
}

// The order A1, B1, C1 carries meaning: the genesis head seats its founders in this order, and the
// refusal for missing signatures lists ids in it too.
std::vector<records::SignedKeyRecord> holders() {
  return {holder_record(members().a), holder_record(members().b), holder_record(members().c)};
}

// Builds the one attestation that stands for the charter. Commitments go into its envelope, so a
// test that changes them has a different charter and must rebuild the family head that names its
// digest.
records::SignedAttestation charter_row(json::Value commitments) {
  records::SignedAttestation row;
  row.attestation.attestation_id = "charter-1";
  row.attestation.attesting_key_id = "A1";
  row.attestation.attested_key_id = "duduzavo-dizivo";
  row.attestation.attestation_type = "delegates_to";
  json::Object envelope{{"dimension", "trust:charter:v1"}};
  // A null argument leaves the member out altogether instead of writing a JSON null, which is how
  // the "no commitments" case gets a charter that says nothing about recovery.
  if (!commitments.is_null()) envelope.set("recovery_commitments", std::move(commitments));
  row.attestation.attestation_envelope = std::move(envelope);
  row.attestation.scrub_key_id = "A1";
  return row;
}

// Maps each id to a distinct text: {"A1", "C1"} gives A1 the value "commit-A1" and C1 the value
// "commit-C1". Members are set in the order of the arguments, which the stray-commitment case uses
// to put Z9 ahead of Y0.
json::Value commitments_for(std::initializer_list<const char*> key_ids) {
  json::Object out;
  for (const char* id : key_ids) out.set(id, std::string("commit-") + id);
  return out;
}

// Signs the JCS canonical bytes of the family's signing value, so the signers of one family sign
// identical bytes. A family edited after this call no longer matches its signatures, unless the
// edit is to a field the signing value leaves out.
records::RosterCosignature signature_by(const HybridMember& m, const records::Family& family) {
  const records::ThresholdSignature share =
      m.share(json::jcs_canonicalize(records::signing_value(codecs::family_value(family))));
  return {m.key_id(), share.ed25519_signature_base64, share.mldsa65_signature_base64};
}

// The family signed by `signers`: the first as its authority, the others as co-signers.
records::SignedFamily signed_by(const records::Family& family,
                                const std::vector<const HybridMember*>& signers) {
  records::SignedFamily out;
  out.family = family;
  for (std::size_t i = 0; i < signers.size(); ++i) {
    records::RosterCosignature s = signature_by(*signers[i], family);
    // With {a, b, c} this puts A1 in the record's own signature columns and leaves B1 and C1 as
    // cosignatures 0 and 1. Later tests rely on those positions when they tamper with B1's entry.
    if (i == 0) {
      out.authority_key_id = s.authority_key_id;
      out.scrub_signature_classical = s.scrub_signature_classical;
      out.scrub_signature_pqc = s.scrub_signature_pqc;
    } else {
      out.cosignatures.push_back(std::move(s));
    }
  }
  return out;
}

// The digest is computed from the bundle as it stands at the call, so the attestations must be in
// place first. Calling this before replacing the charter would give a head that names the old one.
records::Family head_of(const records::GenesisBundle& bundle) {
  return accord_family_genesis_head("duduzavo-dizivo", "quorum:2/3", holders(),
                                    baked_charter_digest(bundle));
}

// A bundle whose charter commits every holder and whose family record every holder signed.
records::GenesisBundle good_bundle() {
  records::GenesisBundle b;
  b.family_key_id = "duduzavo-dizivo";
  b.attestations = {charter_row(commitments_for({"A1", "B1", "C1"}))};
  const Holders& h = members();
  // Comes after the attestations are assigned because head_of reads the charter from them.
  b.roster_records = {signed_by(head_of(b), {&h.a, &h.b, &h.c})};
  return b;
}

// Returns a reference into the bundle so that a case can edit the record in place. The last roster
// record must exist and be a family: back() on an empty list is undefined, and std::get throws on
// another alternative.
records::SignedFamily& family_of(records::GenesisBundle& b) {
  return std::get<records::SignedFamily>(b.roster_records.back());
}

TEST(AccordFamilyGenesisHead, FoundersInHolderOrderEntrenchedWithTheCharter) {
  // The id, protocol and digest are short made-up values that differ from the real seed, so seeing
  // them again in the result shows that they come from the arguments and not from constants.
  const records::Family head = accord_family_genesis_head("fk", "quorum:3/3", holders(), "cd");
  const base::Instant founded = base::parse_rfc3339("2026-05-01T00:00:00Z");
  EXPECT_EQ(head.family_key_id, "fk");
  EXPECT_EQ(head.family_name, "HUMANITY_ACCORD");
  ASSERT_EQ(head.members.size(), 3u);
  for (std::size_t i = 0; i < 3; ++i) {
    // Each founder's joining instant is the family's founding instant, and the position follows
    // the holder list.
    EXPECT_EQ(head.members[i],
              (records::FamilyMember{holders()[i].record.key_id, founded, "founder"}));
  }
  EXPECT_EQ(head.founded_at, founded);
  EXPECT_EQ(head.consensus_protocol, "quorum:3/3");
  EXPECT_TRUE(head.consensus_protocol_entrenched);
  EXPECT_FALSE(head.dissolved_at);
  EXPECT_EQ(head.prev_head_digest, "");
  EXPECT_EQ(head.charter_digest, "cd");
  // The head leaves the row hash empty; it belongs to the stored row and is not part of the
  // statement that the holders sign.
  EXPECT_EQ(head.persist_row_hash, "");
}

TEST(FamilyRecordCheck, RecordSignedByEveryHolderPasses) {
  EXPECT_EQ(check_accord_family_record(good_bundle(), holders()), std::nullopt);
  // A holder signing twice is verified twice and counted once.
  records::GenesisBundle twice = good_bundle();
  // The front cosignature is B1's, so the record now holds four signatures by three holders. The
  // check must neither reject the repeat nor let it stand in for another holder.
  family_of(twice).cosignatures.push_back(family_of(twice).cosignatures.front());
  EXPECT_EQ(check_accord_family_record(twice, holders()), std::nullopt);
  // The row hash is not part of what is compared or signed.
  records::GenesisBundle hashed = good_bundle();
  family_of(hashed).family.persist_row_hash = "ab12";
  EXPECT_EQ(check_accord_family_record(hashed, holders()), std::nullopt);
}

TEST(FamilyRecordCheck, EachDepartureIsRefusedWithItsText) {
  const Holders& h = members();
  const std::string carries_no =
      "the bundle carries no duduzavo-dizivo family record (VR rc7: the family's genesis head is "
      "a member of bundle.attestations)";
  const std::string not_seeded =
      "the carried duduzavo-dizivo record is not the family this build seeds";
  // Re-signs the changed family with every holder so that only the change is judged.
  const auto resigned = [&](const std::function<void(records::Family&)>& change) {
    // The change is captured by copy because the std::function passed in is a temporary that is
    // gone by the time the table is run. Capturing h by reference is sound, as it refers to the
    // static in members().
    return [change, &h](records::GenesisBundle& b) {
      records::Family f = family_of(b).family;
      change(f);
      family_of(b) = signed_by(f, {&h.a, &h.b, &h.c});
    };
  };
  const std::string missing_b1 =
      "the family record lacks the founding signature of [\"B1\"] (every holder signs the "
      "genesis head)";
  // The refusal is compared whole, so the cases also fix which of several possible objections is
  // reported first.
  struct Case {
    const char* name;
    std::function<void(records::GenesisBundle&)> change;
    std::string refusal;
  };
  const Case cases[] = {
      {"no family element", [](records::GenesisBundle& b) { b.roster_records.clear(); },
       carries_no},
      {"another family only",
       resigned([](records::Family& f) { f.family_key_id = "other-family"; }), carries_no},
      {"member order", resigned([](records::Family& f) { std::swap(f.members[0], f.members[1]); }),
       not_seeded},
      {"protocol", resigned([](records::Family& f) { f.consensus_protocol = "quorum:3/3"; }),
       not_seeded},
      {"not entrenched",
       resigned([](records::Family& f) { f.consensus_protocol_entrenched = false; }), not_seeded},
      {"charter digest", resigned([](records::Family& f) { f.charter_digest = "00"; }), not_seeded},
      {"no commitments",
       [](records::GenesisBundle& b) {
         // The head is rebuilt from the altered charter and signed again, so the digest it names
         // belongs to this charter and the check gets as far as the commitments.
         b.attestations = {charter_row(nullptr)};
         family_of(b) = signed_by(head_of(b), {&members().a, &members().b, &members().c});
       },
       "accord_recovery_commitment_missing: holder A1 has no recovery commitment in the charter "
       "the version names (VR 4.2.6: committed in the charter at seating)"},
      {"commitments not an object",
       [](records::GenesisBundle& b) {
         // The array lists the three holder ids but is not an object keyed by them, so it counts
         // as no commitment at all and the first holder, A1, is named.
         b.attestations = {charter_row(json::Array{"A1", "B1", "C1"})};
         family_of(b) = signed_by(head_of(b), {&members().a, &members().b, &members().c});
       },
       "accord_recovery_commitment_missing: holder A1 has no recovery commitment in the charter "
       "the version names (VR 4.2.6: committed in the charter at seating)"},
      {"one holder uncommitted",
       [](records::GenesisBundle& b) {
         // Two things are wrong here: B1 is uncommitted and Y0 holds no seat. The expected text
         // names B1, so a missing commitment is reported ahead of a stray one.
         b.attestations = {charter_row(commitments_for({"A1", "C1", "Y0"}))};
         family_of(b) = signed_by(head_of(b), {&members().a, &members().b, &members().c});
       },
       "accord_recovery_commitment_missing: holder B1 has no recovery commitment in the charter "
       "the version names (VR 4.2.6: committed in the charter at seating)"},
      {"stray commitments, first in byte order",
       [](records::GenesisBundle& b) {
         // Both Z9 and Y0 are stray and Z9 was inserted first. Y0 is still the one named, because
         // Y sorts before Z in byte order.
         b.attestations = {charter_row(commitments_for({"Z9", "A1", "B1", "C1", "Y0"}))};
         family_of(b) = signed_by(head_of(b), {&members().a, &members().b, &members().c});
       },
       "accord_recovery_commitment_stray: the charter commits a recovery key for Y0, which holds "
       "no seat"},
      {"a stranger also signed",
       [](records::GenesisBundle& b) {
         // The three founding signatures stay in place and Z9's is genuine over the same family,
         // which leaves the missing seat as the sole ground for refusal.
         family_of(b).cosignatures.push_back(signature_by(members().stranger, family_of(b).family));
       },
       "Z9 signed the family record and is not a holder"},
      {"two of three signed",
       [](records::GenesisBundle& b) {
         family_of(b) = signed_by(family_of(b).family, {&members().a, &members().c});
       },
       missing_b1},
      {"one of three signed, the list keeps holder order",
       [](records::GenesisBundle& b) {
         // B1 moves from co-signer to authority. Its signature counts the same in either place, so
         // the missing ones are A1 and C1.
         family_of(b) = signed_by(family_of(b).family, {&members().b});
       },
       "the family record lacks the founding signature of [\"A1\", \"C1\"] (every holder signs "
       "the genesis head)"},
      {"no authority, co-signers only",
       [](records::GenesisBundle& b) {
         records::SignedFamily& f = family_of(b);
         // An empty authority id is read as no signature, not as an unknown signer. The result is
         // that A1 is listed as missing, while B1 and C1 still count from the cosignatures.
         f.authority_key_id.clear();
         f.scrub_signature_classical.clear();
         f.scrub_signature_pqc.reset();
       },
       "the family record lacks the founding signature of [\"A1\"] (every holder signs the "
       "genesis head)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from a fresh bundle because the changes edit it in place and would
    // otherwise add up.
    records::GenesisBundle b = good_bundle();
    c.change(b);
    EXPECT_EQ(check_accord_family_record(b, holders()), c.refusal);
  }
}

TEST(FamilyRecordCheck, SignaturesVerifyBothHalvesAgainstTheGivenHolderKeys) {
  // Applies a change to a good bundle and returns the refusal. An accepted record comes back as
  // "passed", which lacks the expected prefix, so a wrong acceptance fails the test with a
  // readable value.
  const auto refusal_with = [](const std::function<void(records::GenesisBundle&)>& change,
                               std::vector<records::SignedKeyRecord> with = holders()) {
    records::GenesisBundle b = good_bundle();
    change(b);
    return check_accord_family_record(b, with).value_or("passed");
  };
  const std::string prefix = "B1's signature over the family record: ";
  // Only the Ed25519 half.
  const std::string classical_only = refusal_with(
      [](records::GenesisBundle& b) { family_of(b).cosignatures[0].scrub_signature_pqc.reset(); });
  // rfind with position 0 finds the prefix at the very start or not at all. The text after it
  // comes from the signature verifier and is left open here.
  EXPECT_EQ(classical_only.rfind(prefix, 0), 0u) << classical_only;
  // A changed post-quantum half.
  const std::string changed = refusal_with([](records::GenesisBundle& b) {
    // B1 gets C1's post-quantum half, a well-formed signature over the same bytes but by another
    // key. B1's Ed25519 half is still right, so a check of that half alone would let this through.
    family_of(b).cosignatures[0].scrub_signature_pqc =
        family_of(b).cosignatures[1].scrub_signature_pqc;
  });
  EXPECT_EQ(changed.rfind(prefix, 0), 0u) << changed;
  // The keys are the given holder records', not whatever signed: B1's seat with C1's keys.
  std::vector<records::SignedKeyRecord> swapped = holders();
  // The seat keeps the id B1 and takes both of C1's public keys. The family lists ids and not
  // keys, so it still equals the seeded one and the refusal has to come from verifying B1's
  // signature.
  swapped[1].record.pubkey_ed25519_base64 = swapped[2].record.pubkey_ed25519_base64;
  swapped[1].record.pubkey_ml_dsa_65_base64 = swapped[2].record.pubkey_ml_dsa_65_base64;
  const std::string wrong_key = refusal_with([](records::GenesisBundle&) {}, swapped);
  EXPECT_EQ(wrong_key.rfind(prefix, 0), 0u) << wrong_key;
}

TEST(FamilyRecordCheck, MissingFoundersKeepHolderOrderAndListsQuoteWithEscapes) {
  EXPECT_EQ(missing_founders(holders(), {"B1"}), (std::vector<std::string>{"A1", "C1"}));
  // An extra signer is ignored by this function, which answers who is missing. A signer without a
  // seat is refused separately, as the case with Z9 above shows.
  EXPECT_EQ(missing_founders(holders(), {"A1", "B1", "C1", "Z9"}), std::vector<std::string>{});
  EXPECT_EQ(debug_key_id_list({}), "[]");
  // A quote and a backslash inside an id are each escaped with a backslash, so an id cannot break
  // out of its quotes in the list.
  EXPECT_EQ(debug_key_id_list({"a\"b", "c\\d"}), R"(["a\"b", "c\\d"])");
}

TEST(FamilyRecordCheck, SignatureErrorNamesTheSignerAndKeepsTheErrorsText) {
  const records::FederationError error = records::FederationError::invalid_argument("pq half");
  // The expectation is built from error.what() because a FederationError may add wording of its
  // own around the message it was given.
  EXPECT_EQ(family_signature_error("A1", error),
            std::string("A1's signature over the family record: ") + error.what());
  // With an empty signer and an empty error nothing is substituted, and the fixed wording remains
  // as it is.
  EXPECT_EQ(family_signature_error("", std::runtime_error("")),
            "'s signature over the family record: ");
}

}  // namespace
}  // namespace fenra::federation::genesis
