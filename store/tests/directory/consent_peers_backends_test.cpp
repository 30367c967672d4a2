// Replication consent on every backend, through the gated attestation write with rows signed by
// real hybrid keys: a key's consent role set and cleared, the consent peers that stored grants
// project and that retractions remove, the authorship rules that refuse a grant (nothing
// stored), an owner's stored grant narrowing what one of its nodes may receive, and the send set
// those peers and the nodes the owner owns make.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "fenra/base/json/reader.hpp"
#include "fenra/base/json/value.hpp"
#include "fenra/federation/audience/replication_grants.hpp"
#include "fenra/federation/audience/send_set.hpp"
#include "fenra/records/identity_occurrence.hpp"
#include "fenra/records/outcomes.hpp"
#include "store/tests/directory_backends_fixture.hpp"
#include "store/tests/signed_attestation_rows.hpp"

namespace fenra::store::test {
namespace {

using base::json::Object;
using base::json::Value;
using federation::crossing::testing::error_of;
using records::Attestation;
using records::AttestationOutcome;
using records::FederationError;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

template <typename Store>
class ConsentPeers : public DirectoryOnBackends<Store> {
 protected:
  ConsentPeers() : owner_("owner-key", 21), node_("node-key", 22) {}

  void SetUp() override {
    DirectoryOnBackends<Store>::SetUp();
    if (this->IsSkipped() || this->HasFatalFailure()) return;
    // The owner is a person; the node is a machine.
    for (auto [signer, role] : {std::pair{&owner_, "user"}, std::pair{&node_, "agent"}}) {
      records::KeyRecord record = admissible(signer->key_id(), role);
      const records::KeyRecord pinned = signer->record();
      record.pubkey_ed25519_base64 = pinned.pubkey_ed25519_base64;
      record.pubkey_ml_dsa_65_base64 = pinned.pubkey_ml_dsa_65_base64;
      put(this->dir(), record);
    }
    for (const char* peer : {"peer-a", "peer-b", "peer-c"}) put(this->dir(), admissible(peer));
  }

  // A replication grant by `signer` to `peers`; `payload_extra` members join the payload.
  Attestation grant(const Signer& signer, std::string id, std::vector<std::string> peers,
                    std::string payload_extra = "") const {
    Object extra;
    extra.push_back("dimension", Value("consent:replication:v1"));
    extra.push_back("payload",
                    base::json::parse(R"({"grants":"transfer","attestation_prefixes":[])" +
                                      payload_extra + "}"));
    return signed_federation_row(signer, std::move(id), "scores", node_.key_id(), microsecond_now(),
                                 extra, std::move(peers));
  }
  Attestation retraction(const Signer& signer, std::string id, std::string type,
                         std::string target) const {
    Object extra;
    extra.push_back("references_attestation_id", Value(std::move(target)));
    return signed_federation_row(signer, std::move(id), std::move(type), node_.key_id(),
                                 microsecond_now(), extra);
  }
  AttestationOutcome write(const Attestation& row) const {
    return this->dir().put_attestation(records::SignedAttestation{row});
  }

  Signer owner_, node_;
};

using ConsentBackends = ::testing::Types<MemoryStore, SqliteStore, PostgresStore>;
TYPED_TEST_SUITE(ConsentPeers, ConsentBackends);

TYPED_TEST(ConsentPeers, ConsentRoleIsSetOverwrittenAndCleared) {
  const federation::FederationDirectory& dir = this->dir();
  const std::string hash = dir.lookup_public_key("peer-a")->persist_row_hash;
  dir.set_consent_role("peer-a", "partnered");
  EXPECT_EQ(dir.lookup_public_key("peer-a")->consent_role, std::optional<std::string>("partnered"));
  dir.set_consent_role("peer-a", "peer");
  EXPECT_EQ(dir.lookup_public_key("peer-a")->consent_role, std::optional<std::string>("peer"));
  // The role lies outside the row hash.
  EXPECT_EQ(dir.lookup_public_key("peer-a")->persist_row_hash, hash);
  // "unregistered" is the stored default: the key reads back without a role.
  dir.set_consent_role("peer-a", "unregistered");
  EXPECT_EQ(dir.lookup_public_key("peer-a")->consent_role, std::nullopt);

  struct Case {
    const char* key;
    const char* role;
    std::string text;
  };
  const std::vector<Case> refusals = {
      {"ghost", "peer", "invalid argument: set_consent_role: no federation_keys row for ghost"},
      {"peer-a", "Peer",
       "invalid argument: consent_role 'Peer' is not a recognized VR 3.4.7.2 token (expected one "
       "of: unregistered, temporary, partnered, anonymous, authorized_review, peer)"},
      {"ghost", "", "invalid argument: consent_role '' is not a recognized VR 3.4.7.2 token"},
  };
  for (const Case& c : refusals) {
    SCOPED_TRACE(c.role);
    const FederationError error = error_of([&] { dir.set_consent_role(c.key, c.role); });
    EXPECT_EQ(error.kind_token(), "federation_invalid_argument");
    EXPECT_EQ(std::string(error.what()).rfind(c.text, 0), 0u) << error.what();
  }
  EXPECT_EQ(dir.lookup_public_key("peer-a")->consent_role, std::nullopt);
}

TYPED_TEST(ConsentPeers, GrantsProjectTheirPeersAndRetractionsRemoveThem) {
  const federation::FederationDirectory& dir = this->dir();
  EXPECT_THAT(dir.list_consent_peers("node-key"), IsEmpty());

  // The node's own grants (no for_key_id); a peer named twice is listed once.
  ASSERT_EQ(this->write(this->grant(this->node_, "g-1", {"peer-b", "peer-a"})),
            AttestationOutcome::Inserted);
  ASSERT_EQ(this->write(this->grant(this->node_, "g-2", {"peer-b"})), AttestationOutcome::Inserted);
  EXPECT_THAT(dir.list_consent_peers("node-key"), ElementsAre("peer-a", "peer-b"));
  // The owner's grant for its node is listed under the owner, its author.
  ASSERT_EQ(
      this->write(this->grant(this->owner_, "g-3", {"peer-c"}, R"(,"for_key_id":"node-key")")),
      AttestationOutcome::Inserted);
  EXPECT_THAT(dir.list_consent_peers("owner-key"), ElementsAre("peer-c"));
  EXPECT_THAT(dir.list_consent_peers("node-key"), ElementsAre("peer-a", "peer-b"));
  // The grants themselves, newest first; by machine only those that name it.
  EXPECT_THAT(ids_of(dir.list_live_consent_grants_by("node-key")), ElementsAre("g-2", "g-1"));
  EXPECT_THAT(ids_of(dir.list_live_consent_grants_for("node-key")), ElementsAre("g-3"));
  EXPECT_THAT(dir.list_consent_peers_for("node-key"),
              ElementsAre(std::pair<std::string, std::string>("owner-key", "peer-c")));
  EXPECT_THAT(dir.list_live_consent_grants_for("owner-key"), IsEmpty());

  // g-2 took peer-b's row over from g-1: withdrawing g-1 leaves peer-b to g-2.
  ASSERT_EQ(this->write(this->retraction(this->node_, "w-1", "withdraws", "g-1")),
            AttestationOutcome::Inserted);
  EXPECT_THAT(dir.list_consent_peers("node-key"), ElementsAre("peer-b"));
  EXPECT_THAT(ids_of(dir.list_live_consent_grants_by("node-key")), ElementsAre("g-2"));
  ASSERT_EQ(this->write(this->retraction(this->node_, "r-2", "recants", "g-2")),
            AttestationOutcome::Inserted);
  EXPECT_THAT(dir.list_consent_peers("node-key"), IsEmpty());
  // A retraction of a grant not held removes nothing; the grants themselves stay stored.
  ASSERT_EQ(this->write(this->retraction(this->owner_, "w-9", "withdraws", "g-404")),
            AttestationOutcome::Inserted);
  EXPECT_THAT(dir.list_consent_peers("owner-key"), ElementsAre("peer-c"));
  std::vector<std::string> held = ids_of(dir.list_attestations_by("node-key"));
  std::sort(held.begin(), held.end());
  EXPECT_EQ(held, (std::vector<std::string>{"g-1", "g-2", "r-2", "w-1"}));
}

// Consent is by humans: a machine names only itself, and a key's grant for itself carries no
// allow list. A refused grant leaves nothing behind.
TYPED_TEST(ConsentPeers, AuthorshipRulesRefuseAGrantAndStoreNothing) {
  struct Case {
    const char* name;
    Attestation row;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"a machine naming another key",
       this->grant(this->node_, "x-1", {"peer-a"}, R"(,"for_key_id":"owner-key")"),
       "invalid argument: consent row by node-key names for_key_id owner-key: a machine author "
       "may name only itself \u2014 consent is by humans, and infrastructure cannot consent on "
       "another machine's behalf (FenraPersist#857, RUZ/CONSENT_BY_HUMANS.md \u00a74)"},
      {"a self grant with an allow list",
       this->grant(this->node_, "x-2", {"peer-a"},
                   R"(,"for_key_id":"node-key","cohorts":[{"scope":"community","target":"c"}])"),
       "invalid argument: consent_cohorts_not_owner_grant: a consent:replication grant by "
       "node-key for itself carries \"cohorts\" \u2014 the per-node allow list rides only the "
       "owner's grant for one of their own nodes, never a node-to-peer grant (VR 3.3.7, "
       "FenraPersist#963)"},
      {"a person's grant for itself with an allow list",
       this->grant(this->owner_, "x-3", {"peer-a"},
                   R"(,"for_key_id":"owner-key","cohorts":[{"scope":"family","target":"f"}])"),
       "invalid argument: consent_cohorts_not_owner_grant: a consent:replication grant by "
       "owner-key for itself carries \"cohorts\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const FederationError error = error_of([&] { (void)this->write(c.row); });
    EXPECT_EQ(error.kind_token(), "federation_invalid_argument");
    EXPECT_EQ(std::string(error.what()).rfind(c.text, 0), 0u) << error.what();
    EXPECT_EQ(this->dir().get_attestation(c.row.attestation_id), std::nullopt);
  }
  EXPECT_THAT(this->dir().list_consent_peers("node-key"), IsEmpty());
  EXPECT_THAT(this->dir().list_consent_peers("owner-key"), IsEmpty());
}

// The owner's stored grants are what the replication audience reads: two live grants narrow
// each other, and withdrawing one widens the node back to the other's list.
TYPED_TEST(ConsentPeers, AnOwnersStoredGrantsNarrowWhatItsNodeReceives) {
  using federation::audience::CohortAllowList;
  using federation::audience::live_replication_grants;
  const federation::FederationDirectory& dir = this->dir();
  EXPECT_EQ(live_replication_grants(dir, "owner-key", "node-key"), std::nullopt);
  ASSERT_EQ(
      this->write(this->grant(
          this->owner_, "o-1", {"peer-a"},
          R"(,"for_key_id":"node-key","cohorts":[{"scope":"community","target":"g"},{"scope":"family","target":"f"}])")),
      AttestationOutcome::Inserted);
  ASSERT_EQ(this->write(this->grant(
                this->owner_, "o-2", {"peer-a"},
                R"(,"for_key_id":"node-key","cohorts":[{"scope":"family","target":"f"}])")),
            AttestationOutcome::Inserted);
  EXPECT_EQ(live_replication_grants(dir, "owner-key", "node-key"),
            (CohortAllowList{{"family", "f"}}));
  ASSERT_EQ(this->write(this->retraction(this->owner_, "w-2", "withdraws", "o-2")),
            AttestationOutcome::Inserted);
  EXPECT_EQ(live_replication_grants(dir, "owner-key", "node-key"),
            (CohortAllowList{{"community", "g"}, {"family", "f"}}));
  // The peer projection keeps one row per (author, machine, peer): o-2 had taken o-1's row over,
  // so withdrawing o-2 leaves no peer row although o-1 is still a live grant.
  EXPECT_THAT(dir.list_consent_peers("owner-key"), IsEmpty());
  EXPECT_THAT(dir.list_live_consent_grants_for("node-key"), IsEmpty());
}

// The send set: consent peers of the machine (its own grants and its owner's grants for it), and
// within self and family the owner's devices the audience admits, never the key itself.
TYPED_TEST(ConsentPeers, TheSendSetAddsTheCollectiveOnlyWithinSelfAndFamily) {
  using federation::audience::consent_peers_by_principals;
  using federation::audience::send_set_for;
  const federation::FederationDirectory& dir = this->dir();
  put(dir, admissible("owner-phone"));
  put(dir, admissible("stray-phone"));
  for (auto [device, device_class] :
       {std::pair{"node-key", "server"}, {"owner-phone", "phone"}, {"stray-phone", "phone"}}) {
    records::IdentityOccurrence row;
    row.identity_key_id = "owner-key";
    row.occurrence_key_id = device;
    row.device_class = device_class;
    row.asserted_at = at("2026-01-01T00:00:00Z");
    dir.put_identity_occurrence_local(row);
  }
  // The owner binds the node and her phone as their owner; the stray phone speaks for her but
  // she never bound it, so it is none of her nodes.
  Object owner_binding;
  owner_binding.push_back("delegation_purpose", Value("owner_binding"));
  for (const char* device : {"node-key", "owner-phone"}) {
    ASSERT_EQ(this->write(signed_federation_row(this->owner_, std::string("own-") + device,
                                                "delegates_to", device, microsecond_now(),
                                                owner_binding)),
              AttestationOutcome::Inserted);
  }
  dir.put_family_local(family("fam", {member("owner-key", "founder")}));
  EXPECT_THAT(send_set_for(dir, "node-key", "community"), IsEmpty());

  ASSERT_EQ(this->write(this->grant(this->node_, "s-1", {"peer-a"})), AttestationOutcome::Inserted);
  ASSERT_EQ(this->write(this->grant(this->owner_, "s-2", {"peer-b", "node-key"},
                                    R"(,"for_key_id":"node-key")")),
            AttestationOutcome::Inserted);
  EXPECT_THAT(consent_peers_by_principals(dir, "node-key"),
              ElementsAre("node-key", "peer-a", "peer-b"));

  struct Case {
    const char* key;
    const char* scope;
    std::vector<std::string> sent;
  };
  const std::vector<Case> cases = {
      // The owner's phone gets the node's self and family rows; the node never itself, nor
      // the phone she never bound.
      {"node-key", "self", {"owner-phone", "peer-a", "peer-b"}},
      {"node-key", "family", {"owner-phone", "peer-a", "peer-b"}},
      {"node-key", "community", {"peer-a", "peer-b"}},
      {"node-key", "federation", {"peer-a", "peer-b"}},
      // A server receives none of its owner's self or family rows without an allow list.
      {"owner-phone", "self", {}},
      {"owner-phone", "family", {}},
      {"nobody", "self", {}},
      // The stray phone still speaks for her: her own nodes are its self set.
      {"stray-phone", "self", {"owner-phone"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.key) + " at " + c.scope);
    EXPECT_EQ(send_set_for(dir, c.key, c.scope), c.sent);
  }
}

}  // namespace
}  // namespace fenra::store::test
