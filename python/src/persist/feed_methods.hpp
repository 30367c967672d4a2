#pragma once

// The C++ functions named in the `call` column of persist_engine_feeds.toml (called with the handle
// first).

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "binding/convert.hpp"
#include "fenra/engine/engine.hpp"

namespace fenra::py::persist_engine {

// The signed feeds (feed_pages.cpp): one page of a signed plane in this node's admission order,
// strictly after the cursor (`since_rfc3339` and the tie-break text, both or neither), as the
// compact JSON array of served elements. `since_id` is `since_key_id` for the key records.
using FeedCursorText = std::optional<std::string>;
std::string list_signed_families_since(engine::EngineHandle& h, const FeedCursorText& since_rfc3339,
                                       const FeedCursorText& since_id, std::uint32_t limit);
std::string list_signed_communities_since(engine::EngineHandle& h,
                                          const FeedCursorText& since_rfc3339,
                                          const FeedCursorText& since_id, std::uint32_t limit);
std::string list_signed_key_records_since(engine::EngineHandle& h,
                                          const FeedCursorText& since_rfc3339,
                                          const FeedCursorText& since_id, std::uint32_t limit);
std::string list_signed_revocations_since(engine::EngineHandle& h,
                                          const FeedCursorText& since_rfc3339,
                                          const FeedCursorText& since_id, std::uint32_t limit);
std::string list_signed_partner_records_since(engine::EngineHandle& h,
                                              const FeedCursorText& since_rfc3339,
                                              const FeedCursorText& since_id, std::uint32_t limit);
std::string list_signed_location_proofs_since(engine::EngineHandle& h,
                                              const FeedCursorText& since_rfc3339,
                                              const FeedCursorText& since_id, std::uint32_t limit);
std::string list_signed_identity_occurrences_since(engine::EngineHandle& h,
                                                   const FeedCursorText& since_rfc3339,
                                                   const FeedCursorText& since_id,
                                                   std::uint32_t limit);
std::string list_signed_accord_quorum_evidence_since(engine::EngineHandle& h,
                                                     const FeedCursorText& since_rfc3339,
                                                     const FeedCursorText& since_id,
                                                     std::uint32_t limit);
std::string list_signed_transport_destinations_since(engine::EngineHandle& h,
                                                     const FeedCursorText& since_rfc3339,
                                                     const FeedCursorText& since_id,
                                                     std::uint32_t limit);
std::string list_signed_family_membership_revocations_since(engine::EngineHandle& h,
                                                            const FeedCursorText& since_rfc3339,
                                                            const FeedCursorText& since_id,
                                                            std::uint32_t limit);
std::string list_signed_identity_occurrence_revocations_since(engine::EngineHandle& h,
                                                              const FeedCursorText& since_rfc3339,
                                                              const FeedCursorText& since_id,
                                                              std::uint32_t limit);
std::string list_signed_community_membership_revocations_since(engine::EngineHandle& h,
                                                               const FeedCursorText& since_rfc3339,
                                                               const FeedCursorText& since_id,
                                                               std::uint32_t limit);
std::string list_attestations_since(engine::EngineHandle& h, const FeedCursorText& since_rfc3339,
                                    const FeedCursorText& since_id, std::uint32_t limit);

// The post-quantum attach of a hybrid-pending attestation or revocation (feed_attach.cpp): the
// offered signature is stored as given; the directory's guarded update decides between racers.
void attach_attestation_pqc_signature(engine::EngineHandle& h, const std::string& attestation_id,
                                      const std::string& scrub_signature_pqc);
void attach_revocation_pqc_signature(engine::EngineHandle& h, const std::string& revocation_id,
                                     const std::string& scrub_signature_pqc);

// Mesh entry and audience widening (feed_attach.cpp): the MeshCrossingOutcome as JSON text of
// an object, which the result converter hands to Python as a dict.
std::string enter_mesh(engine::EngineHandle& h, const std::string& attestation_id,
                       const std::string& contextual_integrity);
std::string widen_audience(engine::EngineHandle& h, const std::string& prior_attestation_id,
                           const std::string& contextual_integrity,
                           const std::vector<std::string>& strip);
// The truthful description of the row at the audience of `scope` and `cohort_target` under
// `basis` (JSON text of a CrossingBasis), as compact JSON text. ValueError "basis: {message}"
// for a basis that does not read, "row {id} does not exist" for no row; the crossing rules'
// refusals as their federation errors.
std::string describe_crossing(engine::EngineHandle& h, const std::string& attestation_id,
                              const std::string& scope,
                              const std::optional<std::string>& cohort_target,
                              const std::string& basis);

// Whole plaintext blob writes at cohort scope federation (feed_blob_writes.cpp): the announced
// write with its holds_bytes claim, and the two unannounced local stores.
void put_blob_json(engine::EngineHandle& h, const std::string& payload_json);
void store_blob_local_json(engine::EngineHandle& h, const std::string& payload_json);
void store_plaintext_local(engine::EngineHandle& h, const std::string& sha256_hex,
                           const std::vector<std::uint8_t>& bytes,
                           const std::optional<std::string>& media_type);

}  // namespace fenra::py::persist_engine
