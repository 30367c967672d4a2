#pragma once

// The node's mesh-config plane: the rows it admits and serves, their envelopes and refusals,
// over the registry and fold of fenra/server/mesh_config.hpp.
//
// Every read is a fresh computation at the caller's instant; nothing is kept between reads and no
// lock is held across a directory call. Any thread; the plane read blocks on the directory.

#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "fenra/base/instant.hpp"
#include "fenra/base/json/value.hpp"
#include "fenra/server/mesh_config.hpp"
#include "fenra/records/attestation.hpp"

namespace fenra::server::http {
struct Response;
}

namespace fenra::server::node::config_plane {

struct ConfigPlane;

inline constexpr std::int64_t kMaxTtlHours = 72;
inline constexpr std::int64_t kMaxTtlSeconds = kMaxTtlHours * 3600;

base::json::Value build_mesh_config_envelope(std::size_t index, std::int64_t value,
                                             const std::string& root_ref, MeshConfigForm form,
                                             const std::string& delegation_id,
                                             const std::string& grounds,
                                             const std::optional<base::Instant>& valid_until,
                                             const std::optional<std::string>& ratifies_row_id);

// The rows kept when the plane is read: an object envelope whose dimension begins with
// "mesh_config:" and ends with ":v1" (at least 15 bytes); the key inside is not examined.
bool is_mesh_config_row(const records::Attestation& row);

struct MeshConfigPlane {
  std::vector<records::Attestation> rows;
  ConsentBaseline baseline;
  MeshConfigFold fold;
  std::map<std::string, std::string> unreadable;  // root key id -> the read's error text
  base::Instant now;
};

// Throws NodeError "read mesh-config baseline from the SELF config plane: {cause}".
ConsentBaseline read_mesh_config_baseline(const ConfigPlane& plane);
// Throws NodeError for a failed baseline read or trust-root enumeration; an unreadable root is
// named in the plane instead.
MeshConfigPlane read_mesh_config_plane(const ConfigPlane& plane, const std::string& node_key_id,
                                       base::Instant now);

// Lower-case hex SHA-256 of the envelope's RFC 8785 form. Throws NodeError
// "canonicalize mesh-config row: jcs (rfc 8785): {cause}".
std::string mesh_config_payload_sha256(const base::json::Value& envelope);

base::json::Value ttl_object(const std::optional<base::Instant>& valid_until, base::Instant now);
base::json::Value consumption_object(std::size_t index);
bool mesh_config_consumed(std::size_t index);

// The refusal tokens of row admission, by number; none past the last.
std::optional<std::string_view> mesh_config_refusal_token_name(std::size_t token);
http::Response mesh_config_refusal(int status, std::string_view refusal, std::string_view id,
                                   std::string_view text);

struct WiredReading {
  std::size_t key = 0;
  bool unknown = true;
  bool relieved = false;
  std::int64_t effective = 0;
};
// backpressure.summary_only, feature.trace_replication, load.ceiling.
std::array<WiredReading, 3> wired_readings(const MeshConfigFold* fold);

void log_mesh_config_row_submitted(MeshConfigForm form, std::size_t key, std::int64_t value,
                                   std::string_view root_ref, std::string_view delegation_id,
                                   std::string_view payload_sha256,
                                   std::optional<std::size_t> refusal_token);

// The ids of the live federation-tier trust:confers delegations to `key_id`, in order, less the
// excluded ones.
std::vector<std::string> conferring_delegations(const std::vector<records::Attestation>& rows,
                                                std::string_view key_id,
                                                const std::set<std::string>& excluded,
                                                base::Instant now);

}  // namespace fenra::server::node::config_plane
