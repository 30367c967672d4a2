// The node's swarm wiring over the current Edge.

#include "loops/swarm/node_swarm.hpp"

#include "loops/delivery/controller.hpp"
#include "fenra/base/error.hpp"
#include "fenra/base/json/reader.hpp"
#include "fenra/base/json/value.hpp"
#include "fenra/base/log.hpp"
#include "fenra/edge/edge.hpp"
#include "fenra/edge/edge_slot.hpp"
#include "fenra/edge/envelope_signing.hpp"
#include "fenra/edge/transport/mesh_transport.hpp"
#include "fenra/federation/federation_directory.hpp"
#include "fenra/records/fountain_held_meta.hpp"

namespace fenra::server::loops::swarm {

namespace {

class DirectoryHoldings final : public FountainHoldingsSource {
 public:
  // The key id is fixed for the life of the source, while the directory is looked up again on each
  // list().
  explicit DirectoryHoldings(std::string key_id) : key_id_(std::move(key_id)) {}
  std::vector<HeldContent> list() override {
    // The local handle keeps the Edge, and the directory borrowed from it, alive until the read
    // ends, even if a new serve makes another Edge current meanwhile.
    const std::shared_ptr<const edge::Edge> edge = edge::current_edge();
    const auto& directory = edge->directory();
    if (!directory) throw base::Error("the current edge has no directory");
    return held_content(*directory, key_id_);
  }

 private:
  const std::string key_id_;
};

class MeshClaimTransport final : public ClaimTransport {
 public:
  // Turns a refusal into an exception, which publish_pass catches for that one peer before going
  // on to the next. An outcome of another kind counts as sent here.
  void send(const std::string& peer, const std::vector<std::uint8_t>& payload) override {
    const std::shared_ptr<const edge::Edge> edge = edge::current_edge();
    const auto mesh = loops::delivery::mesh_of(*edge);
    if (!mesh) throw base::Error("the current edge has no mesh transport");
    const edge::SendOutcome outcome = mesh->send(peer, payload);
    if (outcome.kind == edge::SendOutcome::Kind::Refused) {
      // A reason "r" with detail "d" reads "r: d"; without a detail the reason stands alone.
      throw base::Error(outcome.reason + (outcome.detail.empty() ? "" : ": " + outcome.detail));
    }
  }
};

}  // namespace

// Makes one directory read for the listing and one more for each unit listed. An error in either
// leaves no partial result, so a publisher or converger tick that lists through it is skipped as a
// whole.
std::vector<HeldContent> held_content(const federation::FederationDirectory& directory,
                                      std::string_view publisher_key_id) {
  std::vector<HeldContent> held;
  for (const records::FountainHeldMeta& meta :
       directory.list_held_fountain_content(publisher_key_id)) {
    // The listing only counts the symbols; the claim names them, read per unit. Two manifests
    // of one content id (two corpus kinds) share one symbol set and so claim the same ids.
    held.push_back({meta.content_id, meta.corpus_kind,
                    directory.list_held_fountain_symbols(meta.content_id)});
  }
  return held;
}

std::shared_ptr<FountainHoldingsSource> node_holdings_source(std::string local_key_id) {
  return std::make_shared<DirectoryHoldings>(std::move(local_key_id));
}

std::shared_ptr<ClaimTransport> node_claim_transport() {
  return std::make_shared<MeshClaimTransport>();
}

ClaimSigner node_claim_signer(std::string key_id) {
  ClaimSigner signer;
  signer.key_id = std::move(key_id);
  // Captures nothing, so the signers and the body limit are those of the Edge current when the
  // envelope is built. The key_id set above does not choose the signer; publish_pass compares it
  // with the local peer id.
  signer.envelope = [](const std::string& peer, const base::json::Value& body) {
    const std::shared_ptr<const edge::Edge> edge = edge::current_edge();
    edge::EnvelopeBuild build;
    build.destination_key_id = peer;
    build.message_type = records::MessageType::FountainHoldingClaim;
    build.body = body;
    return edge::build_signed_envelope(edge->signers(), build, edge->config().max_body_bytes);
  };
  return signer;
}

void install_claim_routing(const edge::Edge& edge, const std::shared_ptr<SwarmRuntime>& runtime) {
  edge.install_swarm_runtime(runtime);
}

// Hands out a counted reference, so the caller's runtime stays alive after the lock is released.
std::shared_ptr<SwarmRuntime> SwarmSlot::held() const {
  std::lock_guard lock(mutex_);
  return held_;
}

// The test and the assignment share one lock, so of two compositions racing for an empty slot one
// gets true; the other gets false and should use held().
bool SwarmSlot::try_set(const std::shared_ptr<SwarmRuntime>& runtime) {
  std::lock_guard lock(mutex_);
  if (held_) return false;
  held_ = runtime;
  return true;
}

SwarmSlot& SwarmSlot::process() {
  // Never destroyed: the runtime's tasks may still run while the process exits.
  static SwarmSlot* const slot = new SwarmSlot();
  return *slot;
}

}  // namespace fenra::server::loops::swarm
