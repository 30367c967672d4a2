// The delegation readers (see reach_methods.hpp). Each method opens the directory of the
// engine's backend for the call and reads it (the inbound edges) or asks the admission walk;
// nothing is written.

#include "persist/reach_methods.hpp"

#include <array>
#include <string_view>

#include "fenra/codecs/attestation.hpp"
#include "fenra/federation/admission/delegation_reads.hpp"
#include "persist/engine_store.hpp"
#include "persist/group_methods.hpp"

namespace fenra::py::persist_engine {

namespace {

using records::Reachability;

// Indexed by the verdict's ordinal.
constexpr std::array<std::string_view, 7> kReachabilityTokens = {
    "reachable",      "retracted_at_root",     "missing_scope",   "signer_unreached",
    "substrate_unavailable", "no_trust_roots", "beyond_depth_cap"};
// BeyondDepthCap has ordinal 6, and 6 + 1 matches the seven tokens; an enumerator inserted before
// it breaks the build until a token is added. The check covers the count only, so the tokens must
// be kept in the enum's order by hand.
static_assert(static_cast<std::size_t>(Reachability::BeyondDepthCap) + 1 ==
              kReachabilityTokens.size());

}  // namespace

// `store` is a named local so that the directory it holds stays available while the edges are read
// and written. The prefix is what a writer's fault is reported under.
std::string delegations_to_json(engine::EngineHandle& h, const std::string& key_id) {
  const EngineStore store = engine_store(h);
  return written_array(store.services.directory->delegations_to(key_id),
                       "delegations_to serialize: ", [](const records::Attestation& edge) {
                         return codecs::write_attestation(edge);
                       });
}

// max_depth goes to the walk as given; no clamping happens here.
bool reachable_under_scope(engine::EngineHandle& h, const std::string& issuer_key_id,
                           const std::string& target_key_id, const std::string& scope,
                           std::uint64_t max_depth) {
  const EngineStore store = engine_store(h);
  return federation::admission::reachable_under_scope(*store.services.directory, issuer_key_id,
                                                      target_key_id, scope, max_depth);
}

std::string reachable_under_scope_with_reasons(engine::EngineHandle& h,
                                               const std::string& issuer_key_id,
                                               const std::string& target_key_id,
                                               const std::string& scope,
                                               std::uint64_t max_depth) {
  const EngineStore store = engine_store(h);
  const Reachability verdict = federation::admission::reachable_under_scope_with_reasons(
      *store.services.directory, issuer_key_id, target_key_id, scope, max_depth);
  // The index is not bounds-checked, so it rests on the assertion above: ordinal 0 gives
  // "reachable" and 6 gives "beyond_depth_cap".
  return std::string(kReachabilityTokens[static_cast<std::size_t>(verdict)]);
}

}  // namespace fenra::py::persist_engine
