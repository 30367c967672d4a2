/*
 * Asks the node's consent peers for the testimony that concerns its owner. receive_axis_pull does
 * the walk over injected sources: it collects the node's own keys, finds their owner, gathers
 * peers and sends each one a pull, and its outcome type says where the walk stopped.
 * node_receive_axis_sources binds those sources to the pinned identities, the directory and the
 * composed replication runtime. spawn_receive_axis_pull runs the whole walk in the background, and
 * the runtime must have been registered through hold_composed_replication_runtime by the time that
 * task builds its sources.
 */
#include "node/replication/receive_axis.hpp"

#include <algorithm>
#include <mutex>
#include <thread>

#include "node/identity_pins.hpp"
#include "fenra/base/log.hpp"
#include "fenra/base/text.hpp"
#include "fenra/edge/replication/runtime.hpp"
#include "fenra/engine/runtime.hpp"
#include "fenra/federation/audience/send_set.hpp"
#include "fenra/federation/federation_directory.hpp"
#include "node/owner/owner.hpp"

namespace fenra::server::loops::reconcile {

namespace {

constexpr std::string_view kTarget = "fenra_server::receive_axis";

bool holds(const std::vector<std::string>& list, const std::string& id) {
  return std::find(list.begin(), list.end(), id) != list.end();
}

// The reference is weak, so registering a runtime here does not prolong its life.
struct RuntimeSlot {
  std::mutex mutex;  // guards runtime
  std::weak_ptr<edge::replication::ReplicationRuntime> runtime;
};

RuntimeSlot& runtime_slot() {
  static RuntimeSlot slot;
  return slot;
}

}  // namespace

// The owner is settled before the pull function is looked at, so an unclaimed node reports Skipped
// even when it also has no replication runtime. A throw from owner_of is not caught here and
// reaches the caller; failures of single peer reads and pulls are caught and logged.
ReceiveAxisOutcome receive_axis_pull(const std::string& node_key_id,
                                     const ReceiveAxisSources& sources) {
  std::vector<std::string> own_keys{node_key_id};
  // The owner may be bound to any of the node's identities, so the pinned ones are tried after the
  // node key. An unset or repeated identity is left out.
  for (const auto& pinned : {sources.wire_identity, sources.actor_identity}) {
    if (pinned && !holds(own_keys, *pinned)) own_keys.push_back(*pinned);
  }
  std::optional<std::string> owner;
  for (const std::string& key : own_keys) {
    // The assignment is the test: the loop stops at the first key with an owner, and later keys
    // are not asked.
    if ((owner = sources.owner_of(key))) break;
  }
  if (!owner) {
    base::log::info(kTarget,
                    "receive-axis pull SKIPPED \u2014 this node has no bound owner yet, so there "
                    "is no subject to pull testimony for (FenraEdge#462). This is the unclaimed "
                    "state, not a failure.",
                    {{"node_key_id", node_key_id}, {"own_keys", base::joined(own_keys, ", ")}});
    return ReceiveAxisSkipped{};
  }
  if (!sources.pull) {
    base::log::warn(kTarget,
                    "receive-axis pull UNAVAILABLE \u2014 no replication runtime this boot (no "
                    "Reticulum transport), so the owner's testimony cannot be recovered. "
                    "owned-nodes and any conferred duty will show only what this node already "
                    "holds.",
                    {{"owner", *owner}});
    return ReceiveAxisUnavailable{};
  }
  std::vector<std::string> peers;
  // Peers are gathered for every own key, not just the one that led to the owner, since consent
  // may be recorded under another identity.
  for (const std::string& key : own_keys) {
    std::vector<std::string> read;
    try {
      read = sources.consent_peers(key);
    } catch (const std::exception& e) {
      base::log::warn(kTarget,
                      "receive-axis pull: consent peer read FAILED for this key \u2014 its peers "
                      "are missing from the pull",
                      {{"key_id", key}, {"error", e.what()}});
      // A failed read costs only this key's peers. If no key yields any, the outcome below is
      // NoPeers, with these warnings showing the failed reads.
      continue;
    }
    for (std::string& peer : read) {
      // Leaves out the node itself and repeats. With own keys A and B, where A lists D and B, and
      // B lists C and D, the list becomes D, C and is sorted to C, D.
      if (!holds(own_keys, peer) && !holds(peers, peer)) peers.push_back(std::move(peer));
    }
  }
  // Makes the order of pulls and log entries independent of the order in which the keys were read.
  std::sort(peers.begin(), peers.end());
  if (peers.empty()) {
    base::log::warn(kTarget,
                    "receive-axis pull found NO PEERS \u2014 the owner's testimony exists "
                    "somewhere, but this node knows nowhere to ask. Distinct from 'asked and got "
                    "nothing': check consent:replication grants.",
                    {{"owner", *owner},
                     {"node_key_id", node_key_id},
                     {"own_keys", base::joined(own_keys, ", ")}});
    return ReceiveAxisNoPeers{};
  }
  std::vector<std::string> failed;
  for (const std::string& peer : peers) {
    std::string error;
    try {
      // The pull returns its errors as a list; when they join to an empty text, the peer counts as
      // asked successfully.
      error = base::joined((*sources.pull)(peer, *owner), "; ");
    } catch (const std::exception& e) {
      error = e.what();
      // An exception with an empty what() would otherwise pass for success at the test below.
      if (error.empty()) error = "pull failed";
    }
    if (error.empty()) continue;
    base::log::warn(kTarget, "receive-axis pull FAILED for this peer",
                    {{"peer", peer}, {"owner", *owner}, {"error", error}});
    // One peer's failure does not stop the others. The outcome is Dispatched even if every pull
    // failed, so callers must look at the failed list, whose entries read "peer: error".
    failed.push_back(peer + ": " + error);
  }
  base::log::info(kTarget,
                  "receive-axis pull DISPATCHED (FenraEdge#462) \u2014 asked each peer for every "
                  "row where this owner is the data_subject or the sender. Replies converge over "
                  "each peer's next round; owned-nodes and conferred duties fill in as they land.",
                  {{"owner", *owner},
                   {"peers", base::joined(peers, ", ")},
                   {"peer_count", static_cast<std::uint64_t>(peers.size())},
                   {"failed", static_cast<std::uint64_t>(failed.size())}});
  return ReceiveAxisDispatched{*owner, std::move(peers), std::move(failed)};
}

// The lambdas hold shared references to the directory and the runtime, so both stay alive as long
// as the sources do. The pinned identities are read once, when this is called.
ReceiveAxisSources node_receive_axis_sources(
    std::shared_ptr<const federation::FederationDirectory> directory) {
  ReceiveAxisSources sources;
  sources.wire_identity = node::pinned_wire_identity();
  sources.actor_identity = node::pinned_actor_identity();
  sources.owner_of = [directory](const std::string& key) -> std::optional<std::string> {
    if (!directory) return std::nullopt;
    return routes::setup::owner_of(*directory, key);
  };
  sources.consent_peers = [directory](const std::string& key) {
    // Throws instead of returning an empty list, so that a missing directory is not mistaken for a
    // node without consent peers.
    if (!directory) throw std::runtime_error("this node holds no federation directory");
    return federation::audience::consent_peers_by_principals(*directory, key);
  };
  // With no live runtime, pull stays unset, which receive_axis_pull reports as Unavailable.
  if (std::shared_ptr<edge::replication::ReplicationRuntime> runtime =
          composed_replication_runtime()) {
    sources.pull = [runtime](const std::string& peer, const std::string& subject) {
      return runtime->pull_subject_testimony(peer, subject);
    };
  }
  return sources;
}

// Returns without waiting, and the outcome is dropped: only the log tells how the pull went. The
// sources are built inside the task, so they reflect the pins and runtime at the time it runs.
void spawn_receive_axis_pull(engine::Runtime* runtime, std::string node_key_id,
                             std::shared_ptr<const federation::FederationDirectory> directory) {
  auto task = [node_key_id = std::move(node_key_id), directory = std::move(directory)] {
    // An exception leaving a detached thread's function would terminate the process, so
    // std::exception is stopped here.
    try {
      (void)receive_axis_pull(node_key_id, node_receive_axis_sources(directory));
    } catch (const std::exception& e) {
      base::log::debug(kTarget, "receive-axis pull ended early", {{"error", e.what()}});
    }
  };
  // A null runtime means the caller's current one, if there is one; otherwise the task gets its
  // own thread.
  if (runtime == nullptr) runtime = engine::Runtime::current();
  if (runtime != nullptr) {
    try {
      // Passed as an lvalue so that the task is still whole for the thread below if spawning
      // throws.
      runtime->spawn_blocking(task);
      return;
    } catch (const std::exception&) {
      // The runtime refused the task: a thread of its own carries it.
    }
  }
  std::thread(std::move(task)).detach();
}

// Replaces the runtime registered before; passing null clears the slot.
void hold_composed_replication_runtime(
    const std::shared_ptr<edge::replication::ReplicationRuntime>& runtime) {
  RuntimeSlot& slot = runtime_slot();
  std::lock_guard lock(slot.mutex);
  slot.runtime = runtime;
}

std::shared_ptr<edge::replication::ReplicationRuntime> composed_replication_runtime() {
  RuntimeSlot& slot = runtime_slot();
  std::lock_guard lock(slot.mutex);
  // lock() either yields an owning pointer or null once the runtime is gone, so a caller never
  // gets one already being destroyed.
  return slot.runtime.lock();
}

}  // namespace fenra::server::loops::reconcile
