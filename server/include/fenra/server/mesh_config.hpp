#pragma once

// Mesh configuration: the closed registry of the twelve knobs trust roots may tune by signed
// rows, the owner's consent baseline, the rows as the node reads them, and the fold that turns
// every live row of every subscribed root into the value the node runs. A row can only relieve
// the node (ask for less flow than the owner consented to); where roots disagree the tightest
// answer binds, whatever order the roots are visited in.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "fenra/base/instant.hpp"
#include "fenra/records/attestation.hpp"

namespace fenra::base::json {
class Value;
}
namespace fenra::federation {
class FederationDirectory;
}

namespace fenra::server::node::config_plane {

inline constexpr std::size_t kMeshConfigKeys = 12;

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

struct MeshConfigEntry {
  std::size_t key = 0;
  std::int64_t value = 0;
  std::string root_ref;
  std::optional<base::Instant> valid_until;
  MeshConfigForm form = MeshConfigForm::None;
};
// The row's fold entry, or none when its envelope is not a valid row of a registered key.
std::optional<MeshConfigEntry> parse_mesh_config_row(const records::Attestation& row);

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

// A JSON number written as a whole number that fits a signed 64-bit integer; none otherwise.
std::optional<std::int64_t> mesh_config_integer(const base::json::Value* value);

// The fold over a directory: the roots this node's standing federation-tier acceptances name,
// each root's mesh-config rows (a listing the directory cannot serve leaves the root in
// unreadable_roots), folded at `now`. Reads only; any other directory failure is thrown as is.
MeshConfigFold resolve_mesh_config(const federation::FederationDirectory& directory,
                                   const std::string& node_key_id,
                                   const ConsentBaseline& baseline, base::Instant now);

// The fold as compact JSON: members in the fold's order, an absent optional left out, empty
// per_root, clamped_roots and unreadable_roots left out.
std::string mesh_config_fold_json(const MeshConfigFold& fold);

}  // namespace fenra::server::node::config_plane
