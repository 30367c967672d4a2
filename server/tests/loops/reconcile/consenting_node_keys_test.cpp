// The node keys a key's consent lets rows go to: a consenting node stands for itself (also when
// its identity type lists node beside another entry), a consenting person for the nodes it
// owns, an unknown peer for nothing; and each failing read fails the whole call with its step.

#include "loops/reconcile/consenting_node_keys.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "fenra/testing/directory_doubles.hpp"
#include "fenra/records/federation_error.hpp"
#include "fenra/records/identity_occurrence.hpp"
#include "fenra/server/error.hpp"

#if FENRA_UNSCRIPTED_DIRECTORY_AVAILABLE

namespace fenra::server::loops::reconcile {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Key records, a person's devices and the machine's own consent peers; a lookup of a key in
// `failing` throws.
class PeerDirectory : public fenra::testing::UnscriptedDirectory {
 public:
  std::map<std::string, records::KeyRecord, std::less<>> keys;
  std::vector<records::IdentityOccurrence> occurrences;
  std::vector<std::string> peers;
  std::set<std::string, std::less<>> failing;
  bool peers_fail = false;

  std::optional<records::KeyRecord> lookup_public_key(std::string_view key) const override {
    if (failing.contains(key)) throw records::FederationError::backend("lookup down");
    const auto it = keys.find(key);
    return it == keys.end() ? std::nullopt : std::optional(it->second);
  }
  std::vector<records::Attestation> list_attestations_for(std::string_view) const override {
    return {};
  }
  std::vector<records::Attestation> list_attestations_by(std::string_view) const override {
    return {};
  }
  std::vector<records::IdentityOccurrence> list_identity_occurrences_for(
      std::string_view key) const override {
    std::vector<records::IdentityOccurrence> out;
    for (const auto& o : occurrences) {
      if (o.identity_key_id == key) out.push_back(o);
    }
    return out;
  }
  std::vector<records::IdentityOccurrence> list_identity_occurrences_by_occurrence_key(
      std::string_view key) const override {
    std::vector<records::IdentityOccurrence> out;
    for (const auto& o : occurrences) {
      if (o.occurrence_key_id == key) out.push_back(o);
    }
    return out;
  }
  std::vector<records::IdentityOccurrenceRevocation> list_identity_occurrence_revocations_for(
      std::string_view) const override {
    return {};
  }
  std::vector<std::string> list_consent_peers(std::string_view) const override {
    if (peers_fail) throw records::FederationError::backend("peers down");
    return peers;
  }
  std::vector<std::pair<std::string, std::string>> list_consent_peers_for(
      std::string_view) const override {
    return {};
  }

  void key(const std::string& id, const std::string& identity_type,
           std::vector<std::string> roles = {}) {
    records::KeyRecord record;
    record.key_id = id;
    record.identity_type = identity_type;
    record.roles = std::move(roles);
    keys[id] = record;
  }
  // A node of the person `owner`.
  void owned_node(const std::string& owner, const std::string& node) {
    key(node, "node", {"node"});
    records::IdentityOccurrence o;
    o.identity_key_id = owner;
    o.occurrence_key_id = node;
    o.asserted_at = base::Instant::now();
    o.asserted_at.seconds -= 86'400;
    occurrences.push_back(o);
  }
};

std::string failure(const engine::EngineServices& services) {
  try {
    consenting_node_keys(services, "machine");
  } catch (const NodeError& error) {
    return error.what();
  }
  return "no error";
}

TEST(ConsentingNodeKeys, ResolvesEachConsentingPeerToTheNodesThatStandForIt) {
  auto dir = std::make_shared<PeerDirectory>();
  engine::EngineServices services;
  services.directory = dir;
  dir->key("alice", "user");
  dir->owned_node("alice", "node-b");
  dir->owned_node("alice", "node-a");
  dir->key("relay", "relay,node");
  dir->key("hub", "node");
  dir->peers = {"relay", "alice", "stranger", "hub", "node-a"};
  // node-a is listed once though both alice and the grant itself name it; the stranger has no
  // record and owns nothing.
  EXPECT_THAT(consenting_node_keys(services, "machine"),
              ElementsAre("hub", "node-a", "node-b", "relay"));

  dir->peers = {"stranger"};
  EXPECT_THAT(consenting_node_keys(services, "machine"), IsEmpty());

  dir->peers = {"hub", "broken"};
  dir->failing.insert("broken");
  EXPECT_EQ(failure(services), "lookup_public_key(broken): backend: lookup down");
  dir->peers_fail = true;
  EXPECT_EQ(failure(services), "consent_peers_by_principals(machine): backend: peers down");
}

}  // namespace
}  // namespace fenra::server::loops::reconcile

#endif
