// The edge configuration and the build of the Edge from the engine's parts.

#include "fenra/edge/assembly/edge_assembly.hpp"

#include <optional>

#include "fenra/edge/assembly/local_classical_signer.hpp"
#include "fenra/edge/content_responder.hpp"
#include "fenra/engine/capsules.hpp"
#include "fenra/federation/blob_storage.hpp"
#include "fenra/federation/outbound_queue.hpp"
#include "fenra/store/backend.hpp"

namespace fenra::edge::assembly {

// The values are given by position, so they must stay in the field order of AgentPresets. The
// large first values are powers of two: 256 * 2^30 for Proxy and 2^40 for Server.
AgentPresets agent_presets(AgentMode mode) {
  switch (mode) {
    case AgentMode::Client:
      return {0, 0, 256, false};
    case AgentMode::Proxy:
      return {274'877'906'944ULL, 0, 4096, true};
    case AgentMode::Server:
      return {1'099'511'627'776ULL, 1, 65536, true};
  }
  // Reached only by a value outside the three enumerators; the result is then a value-initialised
  // AgentPresets.
  return {};
}

// Starts from the defaults and overwrites the three settings that the early checks decided, so
// both early_checks_head and early_checks_tail must have run on the checks. The presets are an
// output: whatever the caller had in them is replaced.
EdgeConfig edge_config_for(const EarlyChecks& checks, const InitOptions& options,
                           AgentPresets& presets) {
  EdgeConfig config = EdgeConfig::defaults();
  config.hybrid_policy = checks.hybrid_policy;
  config.agent_mode = checks.agent_mode;
  config.cohort_scope_enforcement = checks.cohort_scope_enforcement;
  presets = agent_presets(checks.agent_mode);
  // Presence is tested, not the value, so an explicit 0 also overrides the preset of the mode: a
  // Server with a budget of 0 gets 0, not 2^40.
  if (options.disk_budget_bytes) presets.disk_budget_bytes = *options.disk_budget_bytes;
  if (options.trust_recursion_depth) presets.trust_recursion_depth = *options.trust_recursion_depth;
  return config;
}

std::shared_ptr<federation::OutboundQueue> outbound_queue_of(
    const engine::capsules::QueueBackend& backend) {
  return backend.backend->outbound_queue();
}

std::shared_ptr<const federation::BlobStorage> blob_storage_of(
    const engine::capsules::QueueBackend& backend) {
  return backend.backend->blob_storage();
}

// Consumes the parts. Each builder step is called on an rvalue and its result assigned back, so no
// step may be left unassigned. Only exceptions from build() become InitRefusal; one thrown by a
// setter or by the handler registration leaves unchanged.
Edge build_edge(EdgeParts parts) {
  EdgeBuilder builder;
  builder = std::move(builder).config(std::move(parts.config));
  builder = std::move(builder).directory(std::move(parts.directory));
  builder = std::move(builder).outbound_queue(std::move(parts.queue));
  // The edge is addressed, and signs, under the node's federation key id.
  builder = std::move(builder).local_signer(
      federation_named(std::move(parts.author_signer), parts.federation_key_id));
  if (parts.trust_scoring)
    builder = std::move(builder).trust_scoring(std::move(parts.trust_scoring));
  // Copied before the next step moves the pointer out of the parts, because the content handler
  // needs the source again once the edge exists.
  const std::shared_ptr<const BlobChunkSource> content_source = parts.blob_chunk_source;
  if (parts.blob_chunk_source)
    builder = std::move(builder).blob_chunk_source(std::move(parts.blob_chunk_source));
  for (auto& transport : parts.transports) {
    builder = std::move(builder).transport(std::move(transport));
  }
  if (parts.scope_native_convergence)
    builder = std::move(builder).scope_native_addressing(*parts.scope_native_convergence);
  builder = std::move(builder).canonical_bootstrap_peers(std::move(parts.canonical_bootstrap_peers));
  // The optional lets the edge be constructed inside the try block and still be in scope after it.
  std::optional<Edge> edge;
  try {
    edge.emplace(std::move(builder).build());
  } catch (const std::exception& e) {
    throw InitRefusal(InitRefusal::Kind::Runtime, std::string("Edge::build: ") + e.what());
  }
  // Peers' whole-content fetches are answered from the same store their chunk fetches are.
  if (content_source) {
    // The responder is made from the built edge, so this cannot be one of the builder's steps.
    edge->register_typed_handler(records::MessageType::ContentFetch,
                                 content_fetch_responder(*edge, content_source), false);
  }
  // The explicit move is needed: *edge is not a plain local variable, so a bare return would ask
  // for a copy.
  return std::move(*edge);
}

}  // namespace fenra::edge::assembly
