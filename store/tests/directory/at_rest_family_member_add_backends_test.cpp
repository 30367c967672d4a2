// A newly seated family member's devices receive the family's earlier content, the run is
// traced in the hard-case log and the grown key-grant sets are handed to the emitter; a key id
// the roster does not name, or an unknown family, writes nothing.

#include <gtest/gtest.h>

#include <string>
#include <variant>
#include <vector>

#include "fenra/federation/at_rest/family_member_add.hpp"
#include "fenra/records/hard_case_event.hpp"
#include "store/tests/at_rest_blob_fixture.hpp"
#include "store/tests/directory_backends_fixture.hpp"

namespace fenra::store::test {
namespace {

using federation::BlobError;
namespace axis = federation::key_grants::key_grant_axis;

// Runs the step that gives a newly seated family member's devices access to content the family
// already had. Setup builds a family of alice and bob, with devices that differ in class and in
// whether they publish encryption keys. A test seals a blob, grants it to alice's laptop and calls
// add for bob, then compares the outcome, the stored grants, the emitted axes and the hard-case
// log. The roster must already name the member, because the step extends grants and does not seat
// anyone.
template <typename Store>
class AtRestFamilyMemberAdd : public AtRestOnBackends<Store> {
 protected:
  void SetUp() override {
    AtRestOnBackends<Store>::SetUp();
    if (this->IsSkipped() || this->HasFatalFailure()) return;
    // carol gets a key record but no place in the roster, so the later refusal of her turns on
    // membership, not on an unknown key.
    for (const char* id : {"alice", "bob", "carol"}) put(this->dir(), admissible(id, "user"));
    this->dir().put_family_local(family("fam", {member("alice"), member("bob")}));
    occurrence("alice", "alice-laptop", "laptop", this->other_.published());
    occurrence("bob", "bob-phone", "phone", this->node_keys());
    occurrence("bob", "bob-agent", "agent", this->node_keys());  // refused for family content
    occurrence("bob", "bob-tablet", "phone", std::nullopt);      // publishes no keys
  }
  // Stores the device's own key record before the row linking it to its owner. Passing no keys
  // makes a device to which nothing can be wrapped.
  void occurrence(const std::string& identity, const std::string& key,
                  const std::string& device_class,
                  const std::optional<records::EncryptionPubkeys>& keys) {
    put(this->dir(), admissible(key, "agent"));
    records::IdentityOccurrence o;
    o.identity_key_id = identity;
    o.occurrence_key_id = key;
    o.device_class = device_class;
    o.asserted_at = at("2026-01-01T00:00:00Z");
    o.persist_row_hash = "h";
    o.encryption_pubkeys = keys;
    this->dir().put_identity_occurrence_local(o);
  }
  // Collects what the step hands to its emitter. emitted_ grows across calls, so a test that calls
  // this twice has to clear it in between.
  at_rest::RekeyOutcome add(const std::string& member) {
    return at_rest::rekey_family_member_add(
        this->dir(), this->blobs(), "fam", member,
        [&](const federation::key_grants::KeyGrantAxis& a) { emitted_.push_back(a); },
        base::Instant::now());
  }

  DeviceKeys other_;
  std::vector<federation::key_grants::KeyGrantAxis> emitted_;
};

TYPED_TEST_SUITE(AtRestFamilyMemberAdd, ContentBackends);

TYPED_TEST(AtRestFamilyMemberAdd, TheNewMembersAdmittedDevicesReceiveTheFamilysContent) {
  const at_rest::Dek dek = fresh_dek();
  const auto photo = this->put_sealed("family photo", dek);
  this->put_self_row(photo, dek);
  // Alice's grant ties the blob to a device of the family before bob is added; his own devices
  // hold none yet.
  this->put_device_grant(photo, "alice-laptop", this->other_.published(), dek);

  const at_rest::RekeyOutcome outcome = this->add("bob");
  EXPECT_EQ(outcome.blobs_scanned, 1u);
  // Of bob's three devices, only the phone both publishes keys and has a class admitted to family
  // content. The count of 1 is the single blob it received.
  EXPECT_EQ(outcome.granted, (std::vector<std::pair<std::string, std::uint64_t>>{{"bob-phone", 1}}));
  // The tablet is reported because it has no keys to wrap to. The agent device does publish keys
  // but is turned away by its class, and it is not listed here.
  EXPECT_EQ(outcome.excluded, std::vector<std::string>{"bob-tablet"});
  // Alice's grant must survive the run, with bob's phone added beside it.
  EXPECT_EQ(this->blobs().list_at_rest_grant_recipients(photo),
            (std::vector<std::string>{"alice-laptop", "bob-phone"}));
  // One blob's grant set grew, so one axis is emitted, naming the blob by its hex hash along with
  // the family.
  ASSERT_EQ(this->emitted_.size(), 1u);
  EXPECT_EQ(std::get<axis::Content>(this->emitted_[0]),
            (axis::Content{base::hex_encode(photo), "family", "fam"}));
  // Two membership rows and one exclusion row.
  EXPECT_EQ(this->dir().list_hard_case_events(std::string_view("family_membership_change"),
                                              std::nullopt).size(),
            2u);
  EXPECT_EQ(this->dir().list_hard_case_events(std::string_view("recipient_excluded"),
                                              std::nullopt).size(),
            1u);

  // Again: nothing granted, nothing emitted.
  this->emitted_.clear();
  // The phone already holds its grant, so a repeated run changes no blob. This makes it harmless
  // to run the step again for the same member.
  const at_rest::RekeyOutcome again = this->add("bob");
  EXPECT_TRUE(again.changed_blobs.empty());
  EXPECT_TRUE(this->emitted_.empty());
}

TYPED_TEST(AtRestFamilyMemberAdd, AKeyTheRosterDoesNotNameOrAnUnknownFamilyWritesNothing) {
  const BlobError stranger = blob_refusal([&] { this->add("carol"); });
  EXPECT_EQ(stranger.kind_token(), "blob_invalid_argument");
  // Searching backwards from position 0 can match only at the start, so a result of 0 means the
  // message begins with this text; whatever follows it is left open.
  EXPECT_EQ(std::string(stranger.what()).rfind(
                "invalid argument: rekey_family_member_add: carol is not an active member of "
                "family fam. The roster grow is the caller's",
                0),
            0u);
  // Called directly because add is fixed to the family fam. bob is a registered key, which leaves
  // the family id as the unknown part.
  const BlobError unknown = blob_refusal([&] {
    at_rest::rekey_family_member_add(this->dir(), this->blobs(), "no-such-family", "bob",
                                     [](const auto&) {}, base::Instant::now());
  });
  EXPECT_EQ(std::string(unknown.what()),
            "invalid argument: rekey_family_member_add names unknown family_key_id "
            "no-such-family");
  // Checked after both refusals with no filter, so neither may have logged an event before it gave
  // up.
  EXPECT_TRUE(this->dir().list_hard_case_events(std::nullopt, std::nullopt).empty());
}

}  // namespace
}  // namespace fenra::store::test
