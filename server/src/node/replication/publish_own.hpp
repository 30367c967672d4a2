#pragma once

// Which authors the node advertises as its own and which (key id, record kind) subjects its
// replication follows. The publish-own set starts with the node's own identities and gains the
// node's owner once ownership resolves, so that the owner's self-plane rows travel with the
// node's.
//
// Threads: the set is shared by the replication runtime and whichever task admits the owner;
// its one mutex ("self_publish_keys") is held only for a membership test and an append, never
// across an owner lookup.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace fenra::federation {
class FederationDirectory;
}
#include "fenra/edge/replication/bridge_codecs.hpp"

namespace fenra::server::node::replication {

// The replication bridge's one-byte record-kind code and its wire word: the edge's own.
using ReplicationKind = edge::replication::EnvelopeKind;
inline std::string_view replication_kind_word(ReplicationKind kind) noexcept {
  return edge::replication::envelope_kind_token(kind);
}

// The fourteen self-plane kinds in the order subjects are produced.
inline constexpr ReplicationKind kSelfPlaneKinds[] = {
    ReplicationKind::attestation,
    ReplicationKind::key,
    ReplicationKind::identity_occurrence,
    ReplicationKind::transport_destination,
    ReplicationKind::community,
    ReplicationKind::community_membership_revocation,
    ReplicationKind::community_membership_widening,
    ReplicationKind::family,
    ReplicationKind::family_membership_revocation,
    ReplicationKind::identity_occurrence_revocation,
    ReplicationKind::revocation,
    ReplicationKind::location_proof,
    ReplicationKind::family_membership_widening,
    ReplicationKind::community_membership_listing,
};

struct ReplicationSubject {
  std::string key_id;
  ReplicationKind kind;
  bool operator==(const ReplicationSubject&) const = default;
};

// Key ids without repeats, only ever appended.
class PublishOwnSet {
 public:
  explicit PublishOwnSet(std::vector<std::string> initial);
  std::vector<std::string> snapshot() const;
  // False when the key id was already there.
  bool append(std::string key_id);
  bool contains(std::string_view key_id) const;

 private:
  mutable std::mutex mutex_;  // "self_publish_keys": guards keys_
  std::vector<std::string> keys_;
};

// The node's key id, then the pinned actor identity, then the key id of the pinned node signer
// (label and Ed25519 key), each unless already present.
std::vector<std::string> publish_own_key_ids(std::string_view node_key_id);

// The owner of a key: the single responsible owner bound to it, none, or a throw when the
// directory cannot answer.
using OwnerLookup = std::function<std::optional<std::string>(std::string_view key_id)>;
OwnerLookup owner_lookup_over(std::shared_ptr<const fenra::federation::FederationDirectory> directory);

// The owner admission's state: the candidates whose owner is looked for, the shared set and a
// done flag that, once set, stays set.
struct OwnerAdmission {
  OwnerLookup owner_of;
  std::vector<std::string> candidates;
  std::shared_ptr<PublishOwnSet> set;
  std::atomic<bool> done{false};
};

// True when this call appended the owner. A failing or empty lookup moves on to the next
// candidate; with no owner found the flag stays clear so that a later call tries again.
bool add_owner_to_publish_set(OwnerAdmission& admission);

std::vector<ReplicationSubject> replication_subjects(const std::vector<std::string>& key_ids);

}  // namespace fenra::server::node::replication
