#pragma once

// Mesh configuration: the closed registry of the twelve knobs trust roots may tune by signed
// rows, the owner's consent baseline, the rows as the node reads them, and the fold that turns
// every live row of every subscribed root into the value the node runs. A row can only relieve
// the node (ask for less flow than the owner consented to); where roots disagree the tightest
// answer binds, whatever order the roots are visited in.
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
#include "fenra/records/attestation.hpp"

namespace fenra::server::http {
struct Response;
}

namespace fenra::server::node::config_plane {

struct ConfigPlane;

inline constexpr std::size_t kMeshConfigKeys = 12;
inline constexpr std::int64_t kMaxTtlHours = 72;
inline constexpr std::int64_t kMaxTtlSeconds = kMaxTtlHours * 3600;

enum class Polarity : std::uint8_t { HigherMeansMoreFlow, LowerMeansMoreFlow };

struct MeshConfigKnob {
  std::string_view key;
  std::int64_t min;
  std::int64_t max;
  std::int64_t owner_default;
  Polarity polarity;
  std::string_view unit;
  std::string_view consumer;
  std::string_view knob;
};

// The registry in its fixed order; a key's index is its position.
const std::array<MeshConfigKnob, kMeshConfigKeys>& mesh_config_knobs();
std::optional<std::size_t> mesh_config_key_index(std::string_view key);
std::string_view mesh_config_key_name(std::size_t index);
bool mesh_config_value_in_bounds(std::size_t index, std::int64_t value);
std::string_view polarity_word(Polarity polarity);
// The value of the two that means less flow.
std::int64_t tighter(std::size_t index, std::int64_t a, std::int64_t b);
// True when `value` asks for more flow than `than`.
bool more_flow(std::size_t index, std::int64_t value, std::int64_t than);

struct ConsentBaseline {
  std::vector<std::pair<std::size_t, std::int64_t>> pins;
};
// Replaces an earlier pin of the key; the value is clamped into the key's bounds.
void set_baseline_value(ConsentBaseline& baseline, std::size_t index, std::int64_t value);
std::int64_t baseline_value(const ConsentBaseline& baseline, std::size_t index);

enum class MeshConfigForm : std::uint8_t { None, Emergency, Durable };
// "emergency", "durable"; anything else (or nothing) is invalid: none.
std::optional<MeshConfigForm> parse_mesh_config_form(const std::optional<std::string>& text);
std::string_view form_word(MeshConfigForm form);  // "emergency", "durable", "none"

base::json::Value build_mesh_config_envelope(std::size_t index, std::int64_t value,
                                             const std::string& root_ref, MeshConfigForm form,
                                             const std::string& delegation_id,
                                             const std::string& grounds,
                                             const std::optional<base::Instant>& valid_until,
                                             const std::optional<std::string>& ratifies_row_id);

struct MeshConfigEntry {
  std::size_t key = 0;
  std::int64_t value = 0;
  std::string root_ref;
  std::optional<base::Instant> valid_until;
  MeshConfigForm form = MeshConfigForm::None;
};
// The row's fold entry, or none when its envelope is not a valid row of a registered key.
std::optional<MeshConfigEntry> parse_mesh_config_row(const records::Attestation& row);

// The rows kept when the plane is read: an object envelope whose dimension begins with
// "mesh_config:" and ends with ":v1" (at least 15 bytes); the key inside is not examined.
bool is_mesh_config_row(const records::Attestation& row);

struct RootAnswer {
  std::string root_ref;
  std::string row_id;
  std::int64_t asked = 0;
  std::int64_t effective = 0;
  bool clamped = false;
  MeshConfigForm form = MeshConfigForm::None;
  std::optional<base::Instant> valid_until;
};

struct MeshConfigSetting {
  std::size_t key = 0;
  std::int64_t baseline = 0;
  std::int64_t effective = 0;
  bool relieved = false;
  std::vector<RootAnswer> per_root;
  std::vector<std::string> clamped_roots;
  std::optional<std::string> decided_by_root;
  std::optional<std::string> row_id;
  std::optional<std::string> decided_by;
  std::optional<std::string> delegation_id;
  std::optional<std::string> grounds;
  MeshConfigForm form = MeshConfigForm::None;
  std::optional<base::Instant> expires_at;
};

struct MeshConfigFold {
  std::string node_key_id;
  std::vector<std::string> roots;
  std::vector<MeshConfigSetting> settings;  // one per key, registry order
  std::vector<std::string> unreadable_roots;
};

MeshConfigFold collect_mesh_config_entries(const std::string& node_key_id,
                                           const ConsentBaseline& baseline,
                                           const std::vector<std::string>& roots,
                                           const std::vector<records::Attestation>& rows,
                                           base::Instant now);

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

// A JSON number written as a whole number that fits a signed 64-bit integer; none otherwise.
std::optional<std::int64_t> mesh_config_integer(const base::json::Value* value);

}  // namespace fenra::server::node::config_plane
