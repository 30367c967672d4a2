#pragma once

// The receive-axis pull: a node just claimed, or booting with an owner already bound, may hold
// none of the rows where its owner is the data subject or the sender (keys, occurrences and
// their revocations, routes, attestations). Anti-entropy never offers those self-plane rows,
// so the node asks for them: it finds the owner of the keys it acts as, the peers it may
// replicate with under the owner's consent, and asks each peer, one after the other, for the
// owner's rows on every subject-pullable plane. The rows arrive later through the ordinary
// rounds; the pull only sends the requests. It keeps no state, retries nothing within a run and
// never fails: every failure is logged and folded into its outcome, which no caller reads.
//
// Threads: `receive_axis_pull` blocks on the directory and the runtime's sends; it takes no
// lock of its own. `spawn_receive_axis_pull` runs it as a detached task. The composed-runtime
// slot is a process-wide weak reference guarded by its own mutex: a process may serve more than
// once, each serve filling it anew, and a stopped runtime answers each pull with its error.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace fenra::federation {
class FederationDirectory;
}
namespace fenra::edge::replication {
class ReplicationRuntime;
}
namespace fenra::engine {
class Runtime;
}

namespace fenra::server::loops::reconcile {

struct ReceiveAxisSkipped {};
struct ReceiveAxisUnavailable {};
struct ReceiveAxisNoPeers {};
struct ReceiveAxisDispatched {
  std::string owner;
  std::vector<std::string> peers;
  // "{peer}: {error}" per failed peer, in the order asked.
  std::vector<std::string> failed;
};
using ReceiveAxisOutcome = std::variant<ReceiveAxisSkipped, ReceiveAxisUnavailable,
                                        ReceiveAxisNoPeers, ReceiveAxisDispatched>;

// One peer's subject pull: answers one "{kind}: {reason}" per plane whose request was not sent
// (empty: all sent); may throw (a stopped runtime).
using SubjectPull =
    std::function<std::vector<std::string>(const std::string& peer, const std::string& subject)>;

// What the pull reads, captured when it starts.
struct ReceiveAxisSources {
  std::optional<std::string> wire_identity;
  std::optional<std::string> actor_identity;
  // The key's single responsible owner, or none.
  std::function<std::optional<std::string>(const std::string& key_id)> owner_of;
  // The peers the key may replicate with under its principals' live consent; throws on a
  // failed read.
  std::function<std::vector<std::string>(const std::string& key_id)> consent_peers;
  // None: this boot composed no replication runtime.
  std::optional<SubjectPull> pull;
};

ReceiveAxisOutcome receive_axis_pull(const std::string& node_key_id,
                                     const ReceiveAxisSources& sources);

// The node's own sources: the identity pins, the directory's owner and consent reads, and the
// runtime the composition holds now.
ReceiveAxisSources node_receive_axis_sources(
    std::shared_ptr<const federation::FederationDirectory> directory);

// Runs the pull over the node's own sources on `runtime`'s blocking pool (null: the calling
// thread's runtime, else a thread of its own) without waiting for it; its outcome is dropped.
void spawn_receive_axis_pull(engine::Runtime* runtime, std::string node_key_id,
                             std::shared_ptr<const federation::FederationDirectory> directory);

// The composition's replication runtime for this serve; null when this boot composed none.
void hold_composed_replication_runtime(
    const std::shared_ptr<edge::replication::ReplicationRuntime>& runtime);
std::shared_ptr<edge::replication::ReplicationRuntime> composed_replication_runtime();

}  // namespace fenra::server::loops::reconcile
