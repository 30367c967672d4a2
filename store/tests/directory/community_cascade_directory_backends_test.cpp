// The community cascade directory on SQLite and PostgreSQL alike: every roster member in roster
// order, with its active devices inside the community's audience (keys copied as published or
// absent), devices revoked ahead or before their assertion still listed, and the latest removal
// already in effect, whatever the list order.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fenra/federation/community_dek/cascade_directory.hpp"
#include "fenra/federation/generated/forwarding_directory.hpp"
#include "fenra/records/identity_occurrence_revocation.hpp"
#include "store/tests/community_member_fixture.hpp"

namespace fenra::store::test {
namespace {

using federation::community_dek::CascadeDirectory;
using federation::community_dek::community_cascade_directory;

template <typename Store>
class CascadeDirectoryOnBackends : public CommunityMemberOnBackends<Store> {
 protected:
  // A community whose roster lists `members` in this order, the first as founder.
  void community(const std::string& id, const std::vector<std::string>& members) {
    put(this->dir(), admissible(id, "user"));
    std::string roster;
    for (const std::string& m : members) {
      if (!this->dir().lookup_public_key(m)) put(this->dir(), admissible(m, "user"));
      roster += std::string(roster.empty() ? "" : ",") + "{\"key_id\":\"" + m +
                "\",\"joined_at\":\"2026-01-01T00:00:00Z\"" +
                (roster.empty() ? ",\"role\":\"founder\"" : "") + "}";
    }
    this->store_.exec("INSERT INTO " + this->t("federation_communities") +
                      " (community_key_id, community_name, members, founded_at, "
                      "consensus_protocol, persist_row_hash, admitted_at) VALUES ('" + id +
                      "', '" + id + "', '[" + roster +
                      "]', '2026-01-01T00:00:00+00:00', 'founder_only', 'h', "
                      "'2026-01-01T00:00:00+00:00')");
  }

  void device(const std::string& member, const std::string& id, const std::string& device_class,
              std::optional<records::EncryptionPubkeys> keys,
              base::Instant asserted_at = at("2026-01-01T00:00:00Z")) {
    if (!this->dir().lookup_public_key(id)) put(this->dir(), admissible(id, "agent"));
    records::IdentityOccurrence o;
    o.identity_key_id = member;
    o.occurrence_key_id = id;
    o.device_class = device_class;
    o.asserted_at = asserted_at;
    o.encryption_pubkeys = std::move(keys);
    this->dir().put_identity_occurrence_local(o);
  }

  void revoke_device(const std::string& member, const std::string& id, base::Instant effective_at) {
    records::IdentityOccurrenceRevocation r;
    r.identity_key_id = member;
    r.occurrence_key_id = id;
    r.revoked_at = effective_at;
    r.effective_at = effective_at;
    this->dir().put_identity_occurrence_revocation_local(r);
  }

  // A removal row as the directory stores it.
  void removal(const std::string& community, const std::string& member, base::Instant when) {
    const std::string text = base::format_rfc3339(when);
    this->store_.exec("INSERT INTO " + this->t("federation_community_membership_revocations") +
                      " (community_key_id, removed_identity_key_id, removed_at, effective_at, "
                      "persist_row_hash, admitted_at) VALUES ('" + community + "', '" + member +
                      "', '" + text + "', '" + text + "', 'h', '" + text + "')");
  }

  CascadeDirectory read(const std::string& community) {
    return community_cascade_directory(this->dir(), *this->dir().lookup_community(community));
  }
};

TYPED_TEST_SUITE(CascadeDirectoryOnBackends, BlobBackends, BlobBackendNames);

std::vector<std::string> device_ids(const federation::community_dek::CascadeMember& member) {
  std::vector<std::string> out;
  for (const auto& o : member.active_occurrences) out.push_back(o.occurrence_key_id);
  return out;
}

base::Instant from_now(std::int64_t seconds) {
  return base::Instant{base::Instant::now().seconds + seconds, 0};
}

TYPED_TEST(CascadeDirectoryOnBackends, MembersInRosterOrderWithTheirDevicesInTheAudience) {
  this->community("c2", {"zed", "amy", "bob"});
  const federation::ContentKemPublicKeys own = this->blobs().load_or_init_content_kem_identity();
  const records::EncryptionPubkeys keys{own.content_x25519_pubkey_b64,
                                        own.content_ml_kem_768_pubkey_b64};
  this->device("zed", "zed-phone", "phone", keys);
  this->device("zed", "zed-agent", "agent", std::nullopt);
  this->device("bob", "bob-old", "laptop", keys);
  this->revoke_device("bob", "bob-old", at("2026-02-01T00:00:00Z"));
  this->device("bob", "bob-later", "laptop", keys);
  this->revoke_device("bob", "bob-later", from_now(3600));  // not in effect yet
  this->device("bob", "bob-back", "embedded", keys, at("2026-03-01T00:00:00Z"));
  this->revoke_device("bob", "bob-back", at("2026-02-01T00:00:00Z"));  // before its assertion

  const CascadeDirectory cascade = this->read("c2");
  ASSERT_EQ(cascade.cascade_members.size(), 3u);
  EXPECT_EQ(cascade.cascade_members[0].member_key_id, "zed");
  EXPECT_EQ(device_ids(cascade.cascade_members[0]),
            (std::vector<std::string>{"zed-agent", "zed-phone"}));
  EXPECT_EQ(cascade.cascade_members[0].active_occurrences[0].encryption_pubkeys, std::nullopt);
  EXPECT_EQ(cascade.cascade_members[0].active_occurrences[1].encryption_pubkeys, keys);
  // amy's only device is c1's member fixture's phone: a member of c2 all the same.
  EXPECT_EQ(cascade.cascade_members[1].member_key_id, "amy");
  EXPECT_EQ(device_ids(cascade.cascade_members[1]), std::vector<std::string>{"amy-phone"});
  EXPECT_EQ(cascade.cascade_members[2].member_key_id, "bob");
  EXPECT_EQ(device_ids(cascade.cascade_members[2]),
            (std::vector<std::string>{"bob-back", "bob-later"}));
  EXPECT_EQ(cascade.latest_removal_at, std::nullopt);

  this->community("c3", {"cal"});
  ASSERT_EQ(this->read("c3").cascade_members.size(), 1u);
  EXPECT_TRUE(this->read("c3").cascade_members[0].active_occurrences.empty());
}

TYPED_TEST(CascadeDirectoryOnBackends, TheLatestRemovalInEffectWinsWhateverTheListOrder) {
  this->community("c2", {"amy", "bob", "cal", "dan", "eve"});
  // Listed by removed member: bob, cal, dan, eve; the greatest in effect is cal's.
  this->removal("c2", "bob", at("2026-02-01T00:00:00Z"));
  this->removal("c2", "cal", at("2026-02-03T04:05:06.5Z"));
  this->removal("c2", "dan", at("2026-01-15T00:00:00Z"));
  this->removal("c2", "eve", from_now(3600));
  EXPECT_EQ(this->read("c2").latest_removal_at, at("2026-02-03T04:05:06.5Z"));
  // Only another community's removals, or only future ones: none.
  this->community("c3", {"amy", "bob"});
  EXPECT_EQ(this->read("c3").latest_removal_at, std::nullopt);
  this->removal("c3", "bob", from_now(60));
  EXPECT_EQ(this->read("c3").latest_removal_at, std::nullopt);

  // At the read's own instant: a removal dated exactly then counts, one nanosecond earlier
  // not (PostgreSQL keeps microseconds, so the removals are dated on whole microseconds).
  this->community("c4", {"amy", "bob", "cal"});
  const base::Instant then = at("2026-04-01T00:00:00.123456Z");
  const base::Instant next{then.seconds, then.nanos + 1000};
  this->removal("c4", "bob", then);
  this->removal("c4", "cal", next);
  const auto latest_at = [&](base::Instant now) {
    return community_cascade_directory(this->dir(), *this->dir().lookup_community("c4"), now)
        .latest_removal_at;
  };
  EXPECT_EQ(latest_at(base::Instant{then.seconds, then.nanos - 1}), std::nullopt);
  EXPECT_EQ(latest_at(then), then);
  EXPECT_EQ(latest_at(base::Instant{next.seconds, next.nanos - 1}), then);
  EXPECT_EQ(latest_at(next), next);
}

// The store, except that one member's attestations cannot be read.
class UnreadableAttestations : public federation::ForwardingFederationDirectory {
 public:
  using ForwardingFederationDirectory::ForwardingFederationDirectory;
  std::vector<records::Attestation> list_attestations_by(std::string_view key_id) const override {
    if (key_id == "bob") throw records::FederationError::backend("attestations of bob unreadable");
    return ForwardingFederationDirectory::list_attestations_by(key_id);
  }
};

TYPED_TEST(CascadeDirectoryOnBackends, AFailingAudienceCheckOfTheLastDeviceFailsTheWholeRead) {
  this->community("c2", {"amy", "bob"});
  this->device("bob", "bob", "laptop", std::nullopt);    // the member's own key: no consent read
  this->device("bob", "bob-tab", "phone", std::nullopt);  // the last device: its consent read fails
  const UnreadableAttestations failing(this->dir());
  try {
    community_cascade_directory(failing, *this->dir().lookup_community("c2"));
    FAIL() << "the read succeeded";
  } catch (const federation::BlobError& error) {
    EXPECT_EQ(error.kind(), federation::BlobError::Kind::Backend);
    EXPECT_EQ(std::string(error.what()),
              "backend: community DEK cascade directory: backend: attestations of bob unreadable");
  }
}

}  // namespace
}  // namespace fenra::store::test
