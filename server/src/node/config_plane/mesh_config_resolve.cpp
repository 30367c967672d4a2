// The mesh-config fold over the engine's own directory, and its JSON form.

#include <algorithm>

#include "fenra/base/json/value.hpp"
#include "fenra/base/json/writer.hpp"
#include "fenra/federation/federation_directory.hpp"
#include "fenra/federation/trust_root/trusted_roots.hpp"
#include "fenra/records/federation_error.hpp"
#include "fenra/server/mesh_config.hpp"

namespace fenra::server::node::config_plane {

namespace {

namespace json = base::json;

constexpr std::string_view kPrefix = "mesh_config:";
constexpr std::string_view kSuffix = ":v1";

bool proxy_unsupported(const records::FederationError& error) {
  return error.get<records::federation_error::Unsupported>() != nullptr;
}

// "mesh_config:" + a registered key + ":v1".
bool names_a_registered_key(const records::Attestation& row) {
  const json::Value& envelope = row.attestation_envelope;
  const json::Value* dimension = envelope.is_object() ? envelope.find("dimension") : nullptr;
  if (dimension == nullptr || !dimension->is_string()) return false;
  const std::string_view text = dimension->as_string();
  // The length test comes first because prefix and suffix can share a colon: "mesh_config:v1" has
  // 14 characters and passes both text tests, but 14 - 12 - 3 would wrap around in the unsigned
  // subtraction below. At least one character of key must remain, so 16 is the shortest length let
  // through.
  if (text.size() <= kPrefix.size() + kSuffix.size() || !text.starts_with(kPrefix) ||
      !text.ends_with(kSuffix)) {
    return false;
  }
  // For "mesh_config:load.ceiling:v1", 27 characters, this cuts 27 - 12 - 3 = 12 characters from
  // position 12 and looks up "load.ceiling".
  return mesh_config_key_index(
             text.substr(kPrefix.size(), text.size() - kPrefix.size() - kSuffix.size()))
      .has_value();
}

json::Value strings(const std::vector<std::string>& items) {
  json::Array out;
  for (const std::string& item : items) out.push_back(json::Value(item));
  return json::Value(std::move(out));
}

// Joins a folded setting with its entry in the knob table, which supplies the key, polarity and
// unit. An optional field without a value is left out instead of written as null, so a reader of
// the JSON has to test for presence.
json::Value setting_json(const MeshConfigSetting& setting) {
  const MeshConfigKnob& knob = mesh_config_knobs().at(setting.key);
  json::Object out;
  out.push_back("key", std::string(knob.key));
  out.push_back("polarity", std::string(polarity_word(knob.polarity)));
  out.push_back("unit", std::string(knob.unit));
  out.push_back("baseline", setting.baseline);
  out.push_back("effective", setting.effective);
  out.push_back("relieved", setting.relieved);
  const auto optional = [&](std::string_view name, const std::optional<std::string>& text) {
    if (text) out.push_back(std::string(name), *text);
  };
  optional("decided_by_root", setting.decided_by_root);
  optional("row_id", setting.row_id);
  optional("decided_by", setting.decided_by);
  optional("delegation_id", setting.delegation_id);
  // The form is written only next to the root that decided it; a setting left at its baseline has
  // neither field.
  if (setting.decided_by_root && setting.form != MeshConfigForm::None) {
    out.push_back("form", std::string(form_word(setting.form)));
  }
  if (setting.expires_at) out.push_back("expires_at", base::format_rfc3339(*setting.expires_at));
  optional("grounds", setting.grounds);
  if (!setting.per_root.empty()) {
    json::Array answers;
    for (const RootAnswer& answer : setting.per_root) {
      json::Object a;
      a.push_back("root_ref", answer.root_ref);
      a.push_back("asked", answer.asked);
      a.push_back("effective", answer.effective);
      a.push_back("clamped", answer.clamped);
      a.push_back("row_id", answer.row_id);
      a.push_back("form", std::string(form_word(answer.form)));
      // Written under the same name as the setting's own expiry, although the field is called
      // valid_until here.
      if (answer.valid_until) a.push_back("expires_at", base::format_rfc3339(*answer.valid_until));
      answers.push_back(json::Value(std::move(a)));
    }
    out.push_back("per_root", json::Value(std::move(answers)));
  }
  if (!setting.clamped_roots.empty()) out.push_back("clamped_roots", strings(setting.clamped_roots));
  return json::Value(std::move(out));
}

}  // namespace

// Gathers the rows of each trusted root that name a registered key, then folds them over the
// baseline. The same `now` selects the roots and folds the rows, so both steps judge time alike.
MeshConfigFold resolve_mesh_config(const federation::FederationDirectory& directory,
                                   const std::string& node_key_id,
                                   const ConsentBaseline& baseline, base::Instant now) {
  const std::vector<std::string> roots =
      federation::trust_root::trusted_roots_of(directory, node_key_id, now);
  std::vector<records::Attestation> rows;
  std::vector<std::string> unreadable;
  for (const std::string& root : roots) {
    std::vector<records::Attestation> listed;
    try {
      listed = directory.list_attestations_for(root);
    } catch (const records::FederationError& error) {
      // An unsupported listing costs only that root's rows, and the root is reported as
      // unreadable. Other errors leave the function, so a failing directory is not mistaken for
      // one with no settings.
      if (!proxy_unsupported(error)) throw;
      unreadable.push_back(root);
      continue;
    }
    for (records::Attestation& row : listed) {
      if (names_a_registered_key(row)) rows.push_back(std::move(row));
    }
  }
  // The fold receives the full root list, including roots whose rows could not be listed. It is
  // not told which those were, so they are added to its result afterwards.
  MeshConfigFold fold = collect_mesh_config_entries(node_key_id, baseline, roots, rows, now);
  // Sorting must come first because unique drops only equal neighbours: b, a, b becomes a, b, b
  // and then a, b.
  std::sort(unreadable.begin(), unreadable.end());
  unreadable.erase(std::unique(unreadable.begin(), unreadable.end()), unreadable.end());
  fold.unreadable_roots = std::move(unreadable);
  return fold;
}

// Roots and settings are written even when empty, while unreadable_roots appears only after a
// partial read, so its presence alone marks one.
std::string mesh_config_fold_json(const MeshConfigFold& fold) {
  json::Object out;
  out.push_back("node_key_id", fold.node_key_id);
  out.push_back("roots", strings(fold.roots));
  json::Array settings;
  for (const MeshConfigSetting& setting : fold.settings) settings.push_back(setting_json(setting));
  out.push_back("settings", json::Value(std::move(settings)));
  if (!fold.unreadable_roots.empty()) {
    out.push_back("unreadable_roots", strings(fold.unreadable_roots));
  }
  return json::write_compact(json::Value(std::move(out)));
}

}  // namespace fenra::server::node::config_plane
