/*
 * Adapts the mesh-config key registry and fold to the callbacks that replication takes,
 * translating key names to knob indexes on the way in and back to names on the way out.
 */
#include "node/config_plane/replication_relief.hpp"

#include "node/config_plane/mesh_config.hpp"

namespace fenra::server::node::config_plane {

edge::replication::MeshConfigPlaneRules replication_relief_rules() {
  edge::replication::MeshConfigPlaneRules rules;
  rules.is_registered_key = [](std::string_view key) {
    return mesh_config_key_index(key).has_value();
  };
  rules.fold = [](const std::string& node_key_id,
                  const std::vector<std::pair<std::string, std::int64_t>>& base_values,
                  const std::vector<std::string>& roots,
                  const std::vector<records::Attestation>& rows, base::Instant now) {
    ConsentBaseline baseline;
    // Names that are not registered are skipped, and knobs not mentioned keep the value of a
    // default-constructed baseline.
    for (const auto& [key, value] : base_values) {
      if (const auto index = mesh_config_key_index(key)) set_baseline_value(baseline, *index, value);
    }
    const MeshConfigFold fold = collect_mesh_config_entries(node_key_id, baseline, roots, rows, now);
    std::vector<edge::replication::MeshConfigFoldSetting> settings;
    settings.reserve(fold.settings.size());
    // Only the name, baseline, effective value and relief flag cross over; which root or row
    // decided a setting stays behind.
    for (const MeshConfigSetting& s : fold.settings) {
      settings.push_back({std::string(mesh_config_key_name(s.key)), s.baseline, s.effective,
                          s.relieved});
    }
    return settings;
  };
  return rules;
}

}  // namespace fenra::server::node::config_plane
