#pragma once

// The root-of-trust methods of fenra_persist.Engine (persist_engine_trust_root.toml), each over
// the directory of the engine's own store: the cold-start binding check of a claimed key, the
// witness plane's view of a lineage head and the door of a witness's co-signature, the resolved
// view of a community, and the trust-root bundle a node serves and the pin of one it fetched.
// Federation errors pass up unchanged for the frame's conversion.

#include <optional>
#include <string>

#include "fenra/engine/engine.hpp"

namespace fenra::py::persist_engine {

// A RootingVerdict as JSON; a rejection is a verdict, not an error.
std::string root_binding(engine::EngineHandle& h, const std::string& key_id,
                         const std::string& claimed_pubkey_ed25519_base64);

// The LineageHeadView at the engine's clock as JSON, or the text "null" without a lineage.
std::string lineage_head_json(engine::EngineHandle& h, const std::string& community_key_id);
// The LineageCosignOutcome of one LineageHeadCosign payload, judged at the engine's clock.
std::string put_lineage_head_cosign_json(engine::EngineHandle& h, const std::string& payload_json);

// The ResolvedCommunity as JSON, or none (no row, or a trust root that does not root).
std::optional<std::string> resolve_community_json(engine::EngineHandle& h,
                                                  const std::string& community_key_id);

// The TrustRootBundleResponse this node serves, and the PinnedTrust of one it fetched.
std::string trust_root_bundle_response_json(engine::EngineHandle& h);
std::string pin_trust_from_bundle_response_json(engine::EngineHandle& h,
                                                const std::string& response_json);

}  // namespace fenra::py::persist_engine
