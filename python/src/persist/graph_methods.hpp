#pragma once

// The C++ functions named in the `call` column of persist_engine_graph.toml (called with the
// handle first): the graph memory's node reads, the audit chain's canonical forms, recording
// and verification, and the trust topology and delegation graph reads. A store's GraphError or
// AuditError leaves these functions already converted (its code token chooses the class, its
// display text is the message); a JSON argument that does not decode is a ValueError naming its
// type.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "fenra/engine/engine.hpp"

namespace fenra::py::persist_engine {

// Graph memory nodes (graph_node_methods.cpp).
std::optional<std::string> ruvevavuza_get_node(engine::EngineHandle& h, const std::string& node_id,
                                               const std::string& scope);
std::size_t ruvevavuza_count_nodes(engine::EngineHandle& h, const std::string& filter_json);
std::string ruvevavuza_count_nodes_by_type(engine::EngineHandle& h, const std::string& scope);
std::string ruvevavuza_query_nodes(engine::EngineHandle& h, const std::string& filter_json,
                                   const std::optional<std::string>& cursor_json,
                                   std::int64_t limit);
void ruvevavuza_upsert_node(engine::EngineHandle& h, const std::string& node_json,
                            std::int32_t expected_version, bool bulk_import);
bool ruvevavuza_delete_node(engine::EngineHandle& h, const std::string& node_id,
                            const std::string& scope, bool hard);

// Graph memory edges and the bounded walk (graph_node_methods.cpp).
void ruvevavuza_upsert_edge(engine::EngineHandle& h, const std::string& edge_json,
                            bool bulk_import);
std::string ruvevavuza_get_edges_for_node(engine::EngineHandle& h, const std::string& node_id,
                                          const std::string& scope, const std::string& direction,
                                          const std::optional<std::string>& filter_json);
std::size_t ruvevavuza_count_edges(engine::EngineHandle& h, const std::string& scope);
std::string ruvevavuza_traverse_k_hop(engine::EngineHandle& h, const std::string& start_node_id,
                                      const std::string& scope, const std::string& config_json);

// Audit chain (audit_methods.cpp). The two canonical forms run on the calling thread.
std::vector<std::uint8_t> audit_canonicalize_for_hash(engine::EngineHandle& h,
                                                      const std::string& entry_json);
std::vector<std::uint8_t> audit_canonicalize_for_signing(engine::EngineHandle& h,
                                                         const std::string& entry_json);
void audit_record_entry(engine::EngineHandle& h, const std::string& entry_json);
std::string audit_list_entries(engine::EngineHandle& h, const std::string& filter_json,
                               const std::optional<std::string>& cursor_json, std::int64_t limit);
std::string audit_verify_chain(engine::EngineHandle& h, const std::string& tenant_id,
                               std::int64_t from_sequence,
                               const std::optional<std::int64_t>& to_sequence);
std::string audit_verify_all_chains(engine::EngineHandle& h);

// Trust topology and delegation graph (trust_topology_methods.cpp). A filter that does not
// decode is a ValueError "FederationDirectoryFilter decode: {reader's message}"; the rules'
// refusals and the directory's failures leave as FederationError.
std::string federation_directory_query(engine::EngineHandle& h, const std::string& filter_json);
std::string delegates_to_graph(engine::EngineHandle& h, const std::string& from_key,
                               const std::optional<std::uint64_t>& max_depth);
// The community's named moderators for the duty as a JSON array of key ids, ascending.
std::string moderators_of_json(engine::EngineHandle& h, const std::string& community_key_id,
                               const std::string& duty);

}  // namespace fenra::py::persist_engine
