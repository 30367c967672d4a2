// A change of the accord holders' seats judged over each backend's own reads: the held accord
// head, the stored decision and the standing holders' key records. The holders' keys are made
// here from fixed seeds; no holder key is custodied, so these cases seat nobody new as a holder.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "federation/tests/crossing/crossing_test_support.hpp"
#include "fenra/base/json/reader.hpp"
#include "fenra/codecs/row_hashes.hpp"
#include "fenra/federation/accord/accord_roster_change.hpp"
#include "fenra/federation/accord/quorum_evidence.hpp"
#include "fenra/federation/accord/seat_change.hpp"
#include "store/tests/directory_backends_fixture.hpp"

namespace fenra::store::test {
namespace {

namespace json = base::json;
namespace accord = federation::accord;
using federation::crossing::testing::Signer;
using records::FederationError;

// Checks how a change of an accord family's seats is judged when everything it rests on is read
// back from the store under test. Setup registers five seeded keys, seats four of them and keeps
// the stored head in held_. A case calls decide, which stores a proposal with its decision and
// names that decision in the change, and then offer, which wraps the same change in a signed
// successor row for verify_accord_roster_change. Decide therefore has to run before offer. Offered
// rows are not put in the store, so held_ stays the head throughout.
const std::string kAccord = "duduzavo-dizivo";

template <typename Store>
class AccordRosterChangeOnBackends : public DirectoryOnBackends<Store> {
 protected:
  void SetUp() override {
    DirectoryOnBackends<Store>::SetUp();
    if (this->IsSkipped() || this->HasFatalFailure()) return;
    // The stored records take their public keys from the signers used later, so quorum signatures
    // can be checked against them. n1 gets the same kind of record as the other four, but no seat
    // below.
    for (const Signer* s : {&h1_, &h2_, &h3_, &h4_, &n1_}) {
      records::KeyRecord record = admissible(s->key_id());
      const records::KeyRecord pinned = s->record();
      record.pubkey_ed25519_base64 = pinned.pubkey_ed25519_base64;
      record.pubkey_ml_dsa_65_base64 = pinned.pubkey_ml_dsa_65_base64;
      put(this->dir(), record);
    }
    records::Family held =
        family(kAccord, {member("h1"), member("h2"), member("h3"), member("h4")});
    held.consensus_protocol = "quorum:3/4";
    this->dir().put_family_local(held);
    // Read back rather than kept from the local value, because decide and offer both bind to the
    // persist_row_hash the store gives.
    held_ = *this->dir().lookup_family(kAccord);
  }

  // Stores the proposal and an authorized decision binding `change`, and names it there.
  void decide(json::Value& change, const std::string& nonce) {
    this->dir().issue_accord_nonce(kAccord, nonce);
    const records::AccordProposal p{
        kAccord,
        records::AccordAction::roster_change,
        nonce,
        "2026-01-01T00:00:00Z",
        held_.persist_row_hash,
        accord::seat_change_digest(kAccord, accord::decode_seat_change(change))};
    this->dir().put_accord_proposal(p, {});
    this->dir().put_accord_decision({p, {"h1", "h2", "h3", "h4"}, 3, 0, 0, true});
    // The decision is named by the digest of p, and p already contains the digest of the change,
    // so this field can only be filled in last.
    change.as_object().set("decision", json::Value(accord::compute_proposal_digest(p)));
  }

  records::SignedFamily offer(std::vector<records::FamilyMember> members, const json::Value& change,
                              const std::vector<const Signer*>& quorum,
                              const std::string& cosigner = "") const {
    records::SignedFamily row;
    row.family = held_;
    row.family.members = std::move(members);
    row.family.prev_head_digest = held_.persist_row_hash;
    row.authority_key_id = "h1";
    if (!cosigner.empty()) row.cosignatures = {{cosigner, "sig", std::nullopt}};
    json::Object envelope;
    envelope.push_back("kind", json::Value(accord::kAccordRosterChangeKind));
    envelope.push_back("family_key_id", json::Value(kAccord));
    envelope.push_back("prior_persist_row_hash", json::Value(held_.persist_row_hash));
    // Hashed after the members and prev_head_digest are replaced; taken earlier, it would name a
    // row other than the one offered.
    envelope.push_back("next_persist_row_hash", json::Value(codecs::family_row_hash(row.family)));
    envelope.push_back("changes", json::Value(json::Array{change}));
    records::GroupSupersedeProof proof{
        held_.persist_row_hash, json::Value(std::move(envelope)), {}};
    // The signatures cover the finished envelope inside the proof, so an edit to it after this
    // loop would leave them not matching.
    for (const Signer* s : quorum) {
      const auto sig = s->sign(proof.change_envelope);
      proof.quorum_signatures.push_back({s->key_id(), sig.classical, sig.pqc});
    }
    row.supersede_proof = std::move(proof);
    return row;
  }

  Signer h1_{"h1", 41}, h2_{"h2", 42}, h3_{"h3", 43}, h4_{"h4", 44}, n1_{"n1", 45};
  records::Family held_;
};

TYPED_TEST_SUITE(AccordRosterChangeOnBackends, AllBackends);

TYPED_TEST(AccordRosterChangeOnBackends, ADecidedMajorityRemovalPassesAndEachShortfallIsRefused) {
  json::Value removal = json::parse(R"({"remove":["h4"]})");
  this->decide(removal, "n-1");
  const std::vector<records::FamilyMember> three{member("h1"), member("h2"), member("h3")};
  // Three of four is more than half. h4 may sign for its own removal because the count runs over
  // the standing roster, not the proposed one.
  const auto added = accord::verify_accord_roster_change(
      this->dir(), this->offer(three, removal, {&this->h1_, &this->h2_, &this->h4_}));
  ASSERT_TRUE(added);
  EXPECT_TRUE(added->empty()) << "a removal seats nobody";

  // The same decided change without h4's signature: two of four is exactly half, which is no
  // strict majority.
  EXPECT_STREQ(refusal_of([&] {
                 accord::verify_accord_roster_change(
                     this->dir(), this->offer(three, removal, {&this->h1_, &this->h2_}));
               }).what(),
               "root charter admission refused: accord_roster_change_short: yes-cosigns from "
               "fewer than a strict majority of the standing roster (3 of 4)");

  // A key that is no accord holder cannot take a seat, even decided, quorate and consenting.
  json::Value swap = json::parse(R"({"remove":["h4"],"add":[{"key_id":"n1"}]})");
  this->decide(swap, "n-2");
  std::vector<records::FamilyMember> with_n1 = three;
  with_n1.push_back({"n1", at("2026-02-01T00:00:00Z"), std::nullopt});
  // Three of four sign again and n1 itself is the cosigner, so what is left to refuse is the kind
  // of key record n1 has.
  const FederationError refused = refusal_of([&] {
    accord::verify_accord_roster_change(
        this->dir(), this->offer(with_n1, swap, {&this->h1_, &this->h2_, &this->h3_}, "n1"));
  });
  EXPECT_EQ(refused.kind_token(), "federation_charter_invalid");
  EXPECT_STREQ(refused.what(),
               "root charter admission refused: accord_roster_change_not_a_holder_key: n1 is not "
               "an accord_holder key record (VR 4.2.6)");
}

}  // namespace
}  // namespace fenra::store::test
