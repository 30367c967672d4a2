// Handing a member's community epochs to a new device, and the device-add cascade behind the
// directory's rewrap_to_new_recipient, on the stores that hold content.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fenra/base/log.hpp"
#include "fenra/federation/at_rest/member_rewrap.hpp"
#include "fenra/records/identity_occurrence.hpp"
#include "store/tests/at_rest_blob_fixture.hpp"
#include "store/tests/directory_backends_fixture.hpp"

namespace fenra::store::test {
namespace {

using federation::MinterEpoch;
using at_rest::ContentMiss;
using at_rest::DeviceRewrapReport;

template <typename Store>
class AtRestMemberRewrap : public AtRestOnBackends<Store> {
 protected:
  // An epoch of `minter` whose self-retention wrap this node keeps, with a member grant held by
  // each of `holders`.
  void put_epoch(const std::string& minter, std::uint64_t epoch,
                 const std::vector<std::string>& holders, bool retained = true) {
    const at_rest::Dek dek = fresh_dek();
    if (retained) {
      const federation::ContentMasterKey master = this->blobs().resolve_content_master_key();
      this->blobs().community_dek_put_self_retention(
          "com", minter, epoch, at_rest::wrap_dek_for_persist(master, dek.bytes()),
          base::Instant::now());
    }
    for (const std::string& holder : holders) {
      this->blobs().community_dek_put_member_grant(
          "com", minter, static_cast<std::int64_t>(epoch), holder,
          at_rest::kKeyGrantWrapV2Algorithm,
          at_rest::wrap_key_grant_v2(other_.published().x25519_base64,
                                     other_.published().ml_kem_768_base64, dek.bytes()));
    }
  }
  DeviceRewrapReport rewrap(bool own_only) {
    return at_rest::rewrap_member_epochs_to_device(this->blobs(), "com", {"alice", "alice-phone"},
                                                   "alice-phone", "node", own_only,
                                                   this->node_keys());
  }

  DeviceKeys other_;
};

TYPED_TEST_SUITE(AtRestMemberRewrap, ContentBackends);

TYPED_TEST(AtRestMemberRewrap, TheDeviceReceivesEveryEpochItsMemberHoldsAndARepeatHoldsThemAll) {
  this->put_epoch("node", 1, {"alice"});
  this->put_epoch("node", 2, {"alice"});
  this->put_epoch("node", 3, {"bob"});                          // not the member's
  this->put_epoch("peer", 1, {"alice"});                        // another minter, retained here
  this->put_epoch("peer", 2, {"alice"}, /*retained=*/false);    // minted elsewhere
  this->put_epoch("node", 4, {"alice"}, /*retained=*/false);    // lost locally
  this->put_epoch("node", 5, {"alice-phone"});  // held under the device's own key: no candidate
  this->put_epoch("node", 6, {"alice"});
  // Destroyed with its grants kept (as grants admitted from a peer after the destruction
  // are): the row stays, its wrap is gone.
  this->store_.exec(
      "UPDATE federation_community_dek SET key_state = 'destroyed', wrapped_dek = NULL WHERE "
      "minter_key_id = 'node' AND epoch = 6");

  const DeviceRewrapReport first = this->rewrap(/*own_only=*/false);
  EXPECT_EQ(first.epochs_scanned, 6u);
  EXPECT_EQ(first.granted, (std::vector<MinterEpoch>{{"node", 1}, {"node", 2}}));
  EXPECT_EQ(first.local_only, (std::vector<MinterEpoch>{{"peer", 1}}));
  EXPECT_TRUE(first.already_held.empty());
  EXPECT_EQ(first.content_miss,
            (std::vector<ContentMiss>{{"node", 4, "lost_locally"},
                                      {"node", 6, "destroyed"},
                                      {"peer", 2, "minted_elsewhere"}}));
  // The device's new grant opens with its own keys (here: this node's) to the epoch's DEK.
  const auto wrap = this->blobs().community_dek_member_grant_wrap("com", "node", 1, "alice-phone");
  ASSERT_TRUE(wrap.has_value());
  EXPECT_EQ(wrap->wrap_algorithm, at_rest::kKeyGrantWrapV2Algorithm);
  EXPECT_NO_THROW(
      at_rest::unwrap_key_grant_v2(this->blobs().load_content_kem_private_halves(), wrap->wrapped_dek));

  const DeviceRewrapReport again = this->rewrap(/*own_only=*/false);
  EXPECT_TRUE(again.granted.empty());
  EXPECT_TRUE(again.local_only.empty());
  EXPECT_EQ(again.already_held,
            (std::vector<MinterEpoch>{{"node", 1}, {"node", 2}, {"peer", 1}}));
  EXPECT_EQ(again.content_miss, first.content_miss);

  // Restricted to this node's epochs, another minter's are not even considered.
  EXPECT_EQ(this->rewrap(/*own_only=*/true).epochs_scanned, 4u);
}

TYPED_TEST(AtRestMemberRewrap, MalformedDeviceKeysFailTheCallOnlyWhenSomethingIsMissing) {
  const records::EncryptionPubkeys broken{"not base64!", "AAAA"};
  // Nothing held: nothing to wrap, no failure, no master loaded.
  EXPECT_EQ(at_rest::rewrap_member_epochs_to_device(this->blobs(), "com", {"alice"}, "dev",
                                                    "node", true, broken)
                .epochs_scanned,
            0u);
  this->put_epoch("node", 1, {"alice"});
  try {
    at_rest::rewrap_member_epochs_to_device(this->blobs(), "com", {"alice"}, "dev", "node", true,
                                            broken);
    ADD_FAILURE() << "malformed keys were wrapped to";
  } catch (const records::FederationError& error) {
    EXPECT_EQ(error.kind_token(), "federation_backend");
    EXPECT_EQ(std::string(error.what()).rfind(
                  "backend: device re-wrap (#916): backend: at-rest cascade crypto: ", 0),
              0u)
        << error.what();
  }
}

// The device-add cascade through the directory operation: the owner's new phone receives the
// self content its laptop holds; without a node key the community re-wrap is skipped with a
// warning that names owner and device.
TYPED_TEST(AtRestMemberRewrap, ANewDeviceOfAnOwnerReceivesTheOwnersSelfContent) {
  const auto& dir = this->dir();
  for (const char* id : {"alice", "alice-phone", "alice-laptop"}) {
    put(dir, admissible(id, std::string(id) == "alice" ? "user" : "agent"));
  }
  records::IdentityOccurrence laptop;
  laptop.identity_key_id = "alice";
  laptop.occurrence_key_id = "alice-laptop";
  laptop.device_class = "laptop";
  laptop.asserted_at = at("2026-01-01T00:00:00Z");
  laptop.persist_row_hash = "h";
  laptop.encryption_pubkeys = this->other_.published();
  records::IdentityOccurrence phone = laptop;
  phone.occurrence_key_id = "alice-phone";
  phone.device_class = "phone";
  phone.encryption_pubkeys = this->node_keys();
  dir.put_identity_occurrence_local(laptop);
  dir.put_identity_occurrence_local(phone);

  const at_rest::Dek dek = fresh_dek();
  const auto note = this->put_sealed("a note to self", dek, "self");
  this->put_self_row(note, dek, "self");
  this->put_device_grant(note, "alice-laptop", this->other_.published(), dek, "self");

  base::log::Capture log;
  dir.rewrap_to_new_recipient("alice", "alice-phone");
  EXPECT_EQ(this->blobs().list_at_rest_grant_recipients(note),
            (std::vector<std::string>{"alice-laptop", "alice-phone"}));
  EXPECT_NO_THROW(at_rest::unwrap_key_grant_v2(
      this->blobs().load_content_kem_private_halves(),
      this->blobs().get_at_rest_grant(note, "alice-phone")->wrapped_dek));
  bool warned = false;
  for (const base::log::Event& event : log.events()) {
    if (event.message.find("no node key set on this backend") != std::string::npos) {
      warned = true;
      EXPECT_EQ(event.fields.size(), 2u);
    }
  }
  EXPECT_TRUE(warned);

  // A key that is not an active occurrence of the owner, and the owner itself, receive nothing.
  dir.rewrap_to_new_recipient("alice", "stranger");
  dir.rewrap_to_new_recipient("alice", "alice");
  EXPECT_EQ(this->blobs().list_at_rest_grant_recipients(note),
            (std::vector<std::string>{"alice-laptop", "alice-phone"}));
}

// The minter's sweep touches only what it may: a device its member does not own ends a
// narrowed run before any listing, and a community with key rows here but no row in the
// directory is passed over without failing the run.
TYPED_TEST(AtRestMemberRewrap, TheSweepLeavesAloneWhatItCannotVouchFor) {
  this->put_epoch("node", 1, {"alice"});
  const auto narrowed = at_rest::rewrap_own_epochs_to_member_devices(
      this->dir(), this->blobs(), "node", at_rest::DeviceNarrowing{"alice", "alice-phone"},
      base::Instant::now());
  EXPECT_TRUE(narrowed.changed.empty());
  EXPECT_TRUE(narrowed.keyless.empty());

  const auto full = at_rest::rewrap_own_epochs_to_member_devices(
      this->dir(), this->blobs(), "node", std::nullopt, base::Instant::now());
  EXPECT_TRUE(full.changed.empty());
  EXPECT_TRUE(full.keyless.empty());
  EXPECT_FALSE(this->blobs().community_dek_has_member_grant("com", "node", 1, "alice-phone"));
}

}  // namespace
}  // namespace fenra::store::test
