#pragma once

// The checks every backend runs on a replicated or locally written directory row before it binds
// it, and the values those writes form the same way on every backend: closed-set columns,
// revocation clock and history-bound rules, location cells, hex columns, encryption keys, the
// route an occurrence's transport binding projects, signer sets, instants and digests.
//
// All are pure: they read no store, and the caller passes the current instant where one is
// needed. A refusal is a records::FederationError (check_revocation_bound returns its fault).

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "fenra/base/instant.hpp"

namespace fenra::records {
struct EncryptionPubkeys;
struct OccurrenceTransportBinding;
struct Revocation;
struct RosterCosignature;
struct TransportDestination;
enum class RevocationBoundReason : std::uint8_t;
}  // namespace fenra::records

namespace fenra::federation::replication_policy {

// The closed sets: exact, case-sensitive, untrimmed. DeviceClassRejected / RegionRejected.
void validate_device_class(std::string_view device_class);
void validate_observed_region(std::string_view observed_region);
// ConsensusProtocolMalformed unless the text parses into one of the canonical shapes.
void check_consensus_protocol_form(std::string_view consensus_protocol);

// The scrub instant may stand at most `tolerance_seconds` (+ `tolerance_nanos`) ahead of `now`;
// any past instant passes. RevocationScrubSkew otherwise.
inline constexpr std::int64_t kRevocationScrubToleranceSeconds = 300;
void check_revocation_scrub_skew(const records::Revocation& revocation, base::Instant now,
                                 std::int64_t tolerance_seconds = kRevocationScrubToleranceSeconds,
                                 std::uint32_t tolerance_nanos = 0);
// The row's `revoked_after` against the envelope's: the first fault, or none.
std::optional<records::RevocationBoundReason> check_revocation_bound(
    const records::Revocation& revocation);

// The record's authority and every co-signer, sorted by bytes, each once.
std::vector<std::string> signer_key_set(std::string_view authority_key_id,
                                        std::span<const records::RosterCosignature> cosignatures);
// Cut down to the microsecond, 0, 3 or 6 fraction digits, offset "+00:00".
std::string rfc3339_micros(base::Instant instant);
// 64 lower-case hex digits.
std::string sha256_hex(std::span<const std::uint8_t> bytes);
std::string sha256_hex(std::string_view bytes);

// A location proof's H3 cell: lower-case hex of a valid cell index whose resolution is
// `cell_resolution`, itself within the rough-only bound. Returns the index.
inline constexpr std::uint8_t kMaxLocationProofResolution = 7;
std::uint64_t validate_location_cell(std::string_view cell_id, std::uint8_t cell_resolution);
// A column the SQL backends bind as bytes must decode as hex (any case, even length).
void check_hex_bindable(std::string_view field, std::string_view value);
// X25519 of 32 raw bytes, then ML-KEM-768 of 1184; absent keys pass.
void check_encryption_pubkeys(const std::optional<records::EncryptionPubkeys>& keys);
// The route row a Reticulum binding names: rooted, epoch 0, the destination hash as lower-case
// hex, the binding's two keys copied as text.
records::TransportDestination project_route(const records::OccurrenceTransportBinding& binding,
                                            std::string_view occurrence_key_id,
                                            base::Instant asserted_at);

}  // namespace fenra::federation::replication_policy
