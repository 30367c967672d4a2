#pragma once

// Read-only pieces of the consent surface: the resolved analyze stance between two keys, the
// consent disclosure a setup wizard renders, the default prefix set of a replication grant and
// the key ids this process acts as. Nothing here authors a row. Any thread; the stance blocks on
// the directory.

#include <optional>
#include <string>
#include <vector>

namespace fenra::engine {
struct EngineServices;
}

namespace fenra::server::node::consent {

// "capacity:", "chat:", "ownership:", "self:delegates_to:", "trace:", computed by normalizing
// the built-in list.
std::vector<std::string> default_attestation_prefixes();

// The disclosure document as compact JSON text, members in byte order, UTF-8 unescaped.
std::string consent_disclosure();

// "granted", "revoked", "expired" or "unspecified": may `attester` score `subject` (the analyze
// consent subject -> attester)? No subject: this node's federation key id.
std::string analyze_consent_stance(const engine::EngineServices& services,
                                   const std::string& attester_key_id,
                                   const std::optional<std::string>& subject_key_id);

// `key_id` first, then the pinned actor identity, the node signer's key id and the wire identity,
// each once; a pin never set adds nothing. Never fails.
std::vector<std::string> self_key_ids(const std::string& key_id);

}  // namespace fenra::server::node::consent
