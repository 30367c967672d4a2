#pragma once

// The federation rules the node server and the Python methods reach on the engine itself. Each
// entry point takes its own counted reference to the engine's directory (services.directory, the
// store backend chosen at construction) for the length of the call, runs the rule written over
// FederationDirectory with the caller's arguments and returns the rule's answer unchanged; the
// reference goes on every path, a failure included. Failures are the rules' own
// (records::FederationError and whatever the store throws), never wrapped here.
//
// Synchronous, like the store: async callers run them on the blocking pool. They hold no lock of
// their own and may run concurrently with each other and the rest of the engine.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fenra/base/instant.hpp"
#include "fenra/engine/engine_services.hpp"
#include "fenra/federation/genesis/posture.hpp"
#include "fenra/records/key_record.hpp"
#include "fenra/records/scoped_stance.hpp"
#include "fenra/records/signed_key_record.hpp"
#include "fenra/records/verdicts.hpp"

namespace fenra::store {
class Backend;
}

namespace fenra::engine {

// ---- consent read through the keys that stand for a machine ----

// The subject's scoped stance toward the target folded with each of its principals' rows for
// it (reverse quorum: any revocation stops), with the earliest retain bound among them.
records::ScopedStance resolve_scoped_stance_by_principals(
    const EngineServices& services, std::string_view target_key_id,
    std::string_view subject_key_id, std::string_view scope,
    std::optional<std::string_view> qualifier, const base::Instant& now);

// The stance of resolve_scoped_stance_by_principals alone.
records::ConsentStance resolve_scoped_consent_by_principals(
    const EngineServices& services, std::string_view target_key_id,
    std::string_view subject_key_id, std::string_view scope,
    std::optional<std::string_view> qualifier, const base::Instant& now);

// The key's own live replication consent peers and those its principals granted for it,
// ascending by bytes, each once.
std::vector<std::string> consent_peers_by_principals(const EngineServices& services,
                                                     std::string_view key_id);

// ---- rules the server reaches directly ----

// Whether the installed genesis seed matches the built-in anchors, read at the services' clock.
federation::genesis::GenesisPosture check_genesis_seed(const EngineServices& services);

// The key ids of the nodes the user steward-binds, ascending (possibly none).
std::vector<std::string> nodes_stewarded_by(const EngineServices& services,
                                            std::string_view steward_user_key_id);

// The user keys that steward-bind the key, ascending (possibly none).
std::vector<std::string> steward_bindings_of(const EngineServices& services,
                                             std::string_view key_id);

// Whether the issuer reaches the target through a delegates_to chain of at most `max_depth`
// edges, each carrying `scope`. The walk's visited set holds the issuer from the start, so it
// never comes back through the issuer.
bool reachable_under_scope(const EngineServices& services, std::string_view issuer_key_id,
                           std::string_view target_key_id, std::string_view scope,
                           std::uint64_t max_depth);

// The same walk answered with the reason it does or does not reach (never an error: a failed
// read is SubstrateUnavailable).
records::Reachability reachable_under_scope_with_reasons(const EngineServices& services,
                                                         std::string_view issuer_key_id,
                                                         std::string_view target_key_id,
                                                         std::string_view scope,
                                                         std::uint64_t max_depth);

// Verifies the record's registration proof and then stores it with put_public_key. A record
// that does not verify (an algorithm other than "hybrid" included) is refused before any write.
void verify_key_registration(const EngineServices& services,
                             const records::SignedKeyRecord& record);

// The canonical server key records of the store: the rows whose identity_type set contains
// "canonical", sorted by key_id. Carried by the relational stores; the memory store refuses with
// FederationError Unsupported.
std::vector<records::KeyRecord> list_canonical_servers(const store::Backend& backend);

// The single user holding a live owner binding to the key, or none; several distinct owners
// are refused (FederationError AmbiguousNodeOwner), never answered with one of them.
std::optional<std::string> owner_of(const EngineServices& services, std::string_view key_id);

}  // namespace fenra::engine
