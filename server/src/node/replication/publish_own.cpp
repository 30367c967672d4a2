/*
 * Keeps the list of key ids the node publishes as its own and expands key ids into replication
 * subjects. The list begins with the node's own identities, and add_owner_to_publish_set appends
 * the owner once one of the candidates resolves to one. Readers take copies of the shared set, so
 * they hold no lock while using it.
 */
#include "node/replication/publish_own.hpp"

#include <algorithm>
#include <utility>

#include "node/identity_pins.hpp"
#include "fenra/base/log.hpp"
#include "fenra/federation/admission/steward_readers.hpp"
#include "fenra/records/key_id.hpp"

namespace fenra::server::node::replication {

namespace {

// Takes no lock: it is used on a local list and in the constructor, before the set can be shared.
void push_unique(std::vector<std::string>& list, std::string key_id) {
  if (std::find(list.begin(), list.end(), key_id) == list.end()) list.push_back(std::move(key_id));
}

}  // namespace

PublishOwnSet::PublishOwnSet(std::vector<std::string> initial) {
  for (auto& key_id : initial) push_unique(keys_, std::move(key_id));
}

std::vector<std::string> PublishOwnSet::snapshot() const {
  std::lock_guard lock(mutex_);
  return keys_;
}

// Test and append share one lock, so of several callers adding the same new key id exactly one
// gets true.
bool PublishOwnSet::append(std::string key_id) {
  std::lock_guard lock(mutex_);
  if (std::find(keys_.begin(), keys_.end(), key_id) != keys_.end()) return false;
  keys_.push_back(std::move(key_id));
  return true;
}

bool PublishOwnSet::contains(std::string_view key_id) const {
  std::lock_guard lock(mutex_);
  return std::find(keys_.begin(), keys_.end(), key_id) != keys_.end();
}

std::vector<std::string> publish_own_key_ids(std::string_view node_key_id) {
  // The node's key id goes in first and unconditionally; the pinned identities follow only where
  // they add something new.
  std::vector<std::string> out{std::string(node_key_id)};
  if (auto actor = node::pinned_actor_identity()) push_unique(out, std::move(*actor));
  if (auto signer = node::pinned_node_signer()) {
    push_unique(out, records::format_key_id(signer->label, signer->ed25519_public_key));
  }
  return out;
}

OwnerLookup owner_lookup_over(std::shared_ptr<const fenra::federation::FederationDirectory> directory) {
  return [directory = std::move(directory)](std::string_view key_id) -> std::optional<std::string> {
    // Without a directory the lookup answers "no owner" rather than throwing, which leaves a later
    // admission attempt possible.
    if (!directory) return std::nullopt;
    return fenra::federation::admission::owner_of(*directory, key_id);
  };
}

// Candidates are tried in order and the first owner found wins. Concurrent calls may both look the
// owner up, but append lets only one of them report true and log the gain.
bool add_owner_to_publish_set(OwnerAdmission& admission) {
  if (admission.done.load(std::memory_order_acquire)) return false;
  std::optional<std::string> owner;
  for (const auto& candidate : admission.candidates) {
    try {
      owner = admission.owner_of(candidate);
    } catch (const std::exception&) {
      owner.reset();  // an unreadable owner moves on to the next candidate
    }
    if (owner) break;
  }
  if (!owner) return false;
  // The lookups ran unlocked; the set's own lock covers the test and the append.
  if (!admission.set->append(*owner)) {
    admission.done.store(true, std::memory_order_release);
    return false;
  }
  base::log::info("fenra_server::compose",
                  "publish-own set gains this node's OWNER — their self-plane rows "
                  "(owner-binding, occurrences) now advertise to consent peers (FenraServer#472 "
                  "arc)",
                  {{"owner", *owner}});
  admission.done.store(true, std::memory_order_release);
  return true;
}

std::vector<ReplicationSubject> replication_subjects(const std::vector<std::string>& key_ids) {
  std::vector<ReplicationSubject> out;
  // Each key id yields one subject per self-plane kind, so two key ids give 2 x 14 = 28, with all
  // kinds of the first key before those of the second. Repeated key ids in the input are not
  // removed.
  out.reserve(key_ids.size() * std::size(kSelfPlaneKinds));
  for (const auto& key_id : key_ids) {
    for (ReplicationKind kind : kSelfPlaneKinds) out.push_back({key_id, kind});
  }
  return out;
}

}  // namespace fenra::server::node::replication
