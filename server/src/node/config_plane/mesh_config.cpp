/*
 * Folds the mesh-config rows filed by a node's trust roots into one effective value per key, where
 * a row can tighten the node's own baseline but never loosen it. read_mesh_config_plane drives the
 * read path: baseline from the config plane, then the trusted roots, then each root's rows, then
 * the fold. The fold is a pure function of its arguments, `now` included. Other functions build
 * and hash the envelope of a new row, and describe expiry, refusals and consumers as JSON. A key
 * is passed around as its position in kKnobs, which ties the table to the literal indexes further
 * down.
 */
#include "node/config_plane/mesh_config.hpp"

#include <algorithm>
#include <charconv>

#include "node/config_plane/config_plane.hpp"
#include "fenra/base/encoding.hpp"
#include "fenra/base/json/canonical.hpp"
#include "fenra/base/json/writer.hpp"
#include "fenra/base/log.hpp"
#include "fenra/crypto/hash.hpp"
#include "fenra/federation/federation_directory.hpp"
#include "fenra/federation/trust_root/trusted_roots.hpp"
#include "fenra/server/error.hpp"
#include "fenra/server/http/message.hpp"

namespace fenra::server::node::config_plane {

namespace {

namespace json = base::json;
using P = Polarity;

// The position of an entry is the key's index everywhere else, and mesh_config_consumed,
// consumption_object and wired_readings name positions as plain numbers. Inserting or reordering
// entries means changing those three as well. The three numbers are the inclusive minimum and
// maximum and the default used when the owner has pinned nothing.
constexpr std::array<MeshConfigKnob, kMeshConfigKeys> kKnobs = {{
    {"redundancy.k_repair_symbols", 0, 4096, 20, P::HigherMeansMoreFlow, "symbols",
     "repair_planner", "k_repair"},
    {"redundancy.min_viable_symbols", 1, 4096, 20, P::HigherMeansMoreFlow, "symbols",
     "repair_planner", "min_viable_symbols"},
    {"redundancy.target_holders", 1, 4096, 64, P::HigherMeansMoreFlow, "holders",
     "repair_planner", "target_holders"},
    {"redundancy.min_viable_holders", 1, 4096, 64, P::HigherMeansMoreFlow, "holders",
     "repair_planner", "min_viable"},
    {"antientropy.round_secs", 1, 86400, 60, P::LowerMeansMoreFlow, "seconds",
     "antientropy_scheduler", "round_interval"},
    {"antientropy.page_limit", 1, 10000, 500, P::HigherMeansMoreFlow, "count",
     "antientropy_scheduler", "page_limit"},
    {"backpressure.summary_only", 0, 1, 0, P::LowerMeansMoreFlow, "flag", "serve_path",
     "summary_only"},
    {"feature.av_streams", 0, 1, 1, P::HigherMeansMoreFlow, "flag", "stream_replicator",
     "av_streams_enabled"},
    {"feature.trace_replication", 0, 1, 1, P::HigherMeansMoreFlow, "flag", "trace_replicator",
     "trace_replication_enabled"},
    {"descent.pressure_multiplier", 100, 10000, 100, P::LowerMeansMoreFlow, "centi_ratio",
     "descent_controller", "pressure_multiplier"},
    {"admission.rate_per_key", 0, 1000000, 600, P::HigherMeansMoreFlow, "count",
     "peer_write_quota", "per_key_rows_per_window"},
    {"load.ceiling", 1, 4096, 64, P::HigherMeansMoreFlow, "count", "background_scheduler",
     "max_concurrent_tasks"},
}};

// A token is its position here, which mesh_config_refusal_token_name turns back into text, so
// reordering the list changes the name of every moved token.
constexpr std::array<std::string_view, 16> kRefusalTokens = {
    "dimension_mismatch",          "unknown_key",
    "malformed_envelope",          "value_out_of_domain",
    "unattributed",                "delegation_id_not_conferring",
    "not_filed_against_root",      "root_not_trusted",
    "author_not_root_authorized",  "unverifiable_signature",
    "ttl_missing",                 "ttl_too_long",
    "back_to_back_renewal",        "durable_unratified",
    "durable_without_root_quorum", "expands_beyond_consent",
};

constexpr std::string_view kPrefix = "mesh_config:";
constexpr std::string_view kSuffix = ":v1";

json::Value text_object(std::string_view id, std::string_view text) {
  json::Object out;
  out.push_back("id", std::string(id));
  out.push_back("text", std::string(text));
  return json::Value(std::move(out));
}

// An envelope that is no object is treated as one without the member, so callers get null in both
// cases.
const json::Value* member(const json::Value& envelope, std::string_view name) {
  return envelope.is_object() ? envelope.find(name) : nullptr;
}

std::optional<std::string> string_member(const json::Value& envelope, std::string_view name) {
  const json::Value* value = member(envelope, name);
  if (value == nullptr || !value->is_string()) return std::nullopt;
  return value->as_string();
}

std::optional<std::string> non_empty(std::optional<std::string> text) {
  if (text && text->empty()) return std::nullopt;
  return text;
}

// An integer JSON number (no fraction, no exponent) within the signed 64-bit range.
std::optional<std::int64_t> integer_of(const json::Value* value) {
  if (value == nullptr || !value->is_number()) return std::nullopt;
  const std::string& text = value->as_number().text;
  std::int64_t out = 0;
  // from_chars stops at the first character that is no digit, so "5.0" and "5e1" parse a 5 but
  // leave `end` short of the text and are refused. Overflow is reported through `ec`.
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return out;
}

// Strips space, tab, CR and LF from both ends and leaves inner whitespace alone; text made only of
// these gives an empty string.
std::string trimmed(std::string_view text) {
  const auto first = text.find_first_not_of(" \t\r\n");
  if (first == std::string_view::npos) return {};
  const auto last = text.find_last_not_of(" \t\r\n");
  return std::string(text.substr(first, last - first + 1));
}

}  // namespace

const std::array<MeshConfigKnob, kMeshConfigKeys>& mesh_config_knobs() { return kKnobs; }

std::optional<std::size_t> mesh_config_key_index(std::string_view key) {
  for (std::size_t i = 0; i < kKnobs.size(); ++i) {
    if (kKnobs[i].key == key) return i;
  }
  return std::nullopt;
}

std::string_view mesh_config_key_name(std::size_t index) { return kKnobs.at(index).key; }

// Both ends are allowed. An index outside the table throws std::out_of_range, as in the other
// functions that use at().
bool mesh_config_value_in_bounds(std::size_t index, std::int64_t value) {
  const MeshConfigKnob& knob = kKnobs.at(index);
  return knob.min <= value && value <= knob.max;
}

std::string_view polarity_word(Polarity polarity) {
  return polarity == P::HigherMeansMoreFlow ? "higher_means_more_flow" : "lower_means_more_flow";
}

// Picks the value that lets less through. For admission.rate_per_key, where higher means more
// flow, 200 beats 600; for antientropy.round_secs, where lower means more flow, 120 beats 60.
std::int64_t tighter(std::size_t index, std::int64_t a, std::int64_t b) {
  return kKnobs.at(index).polarity == P::HigherMeansMoreFlow ? std::min(a, b) : std::max(a, b);
}

// The comparison is strict, so a value equal to `than` is not more flow, and a root that asks for
// exactly the baseline is not reported as clamped.
bool more_flow(std::size_t index, std::int64_t value, std::int64_t than) {
  return kKnobs.at(index).polarity == P::HigherMeansMoreFlow ? value > than : value < than;
}

// Removing the old pin first keeps at most one pin per key, so baseline_value may stop at its
// first match. An out-of-range value is clamped, not refused: 5000 for load.ceiling is stored as
// 4096.
void set_baseline_value(ConsentBaseline& baseline, std::size_t index, std::int64_t value) {
  const MeshConfigKnob& knob = kKnobs.at(index);
  std::erase_if(baseline.pins, [index](const auto& pin) { return pin.first == index; });
  baseline.pins.emplace_back(index, std::clamp(value, knob.min, knob.max));
}

std::int64_t baseline_value(const ConsentBaseline& baseline, std::size_t index) {
  for (const auto& [key, value] : baseline.pins) {
    if (key == index) return value;
  }
  return kKnobs.at(index).owner_default;
}

// Absent text and unknown words both give none. "none" is itself unknown here, so a row carrying
// what form_word writes for MeshConfigForm::None does not parse.
std::optional<MeshConfigForm> parse_mesh_config_form(const std::optional<std::string>& text) {
  if (text == std::optional<std::string>("emergency")) return MeshConfigForm::Emergency;
  if (text == std::optional<std::string>("durable")) return MeshConfigForm::Durable;
  return std::nullopt;
}

std::string_view form_word(MeshConfigForm form) {
  switch (form) {
    case MeshConfigForm::Emergency:
      return "emergency";
    case MeshConfigForm::Durable:
      return "durable";
    case MeshConfigForm::None:
      break;
  }
  return "none";
}

// Neither the value's bounds nor the form is checked here, yet parse_mesh_config_row drops a row
// that breaks them, so the caller must test both first. An index outside the table throws.
json::Value build_mesh_config_envelope(std::size_t index, std::int64_t value,
                                       const std::string& root_ref, MeshConfigForm form,
                                       const std::string& delegation_id,
                                       const std::string& grounds,
                                       const std::optional<base::Instant>& valid_until,
                                       const std::optional<std::string>& ratifies_row_id) {
  const std::string key(mesh_config_key_name(index));
  json::Object envelope;
  // The key is written twice, inside the dimension and as mesh_config_key, because the parser
  // drops a row where the two differ. For index 11 the dimension is "mesh_config:load.ceiling:v1".
  envelope.push_back("dimension", std::string(kPrefix) + key + std::string(kSuffix));
  envelope.push_back("mesh_config_key", key);
  envelope.push_back("value", value);
  envelope.push_back("root_ref", root_ref);
  envelope.push_back("form", std::string(form_word(form)));
  envelope.push_back("delegation_id", delegation_id);
  envelope.push_back("grounds", grounds);
  // The offset is written "+00:00", the form every signer of these rows writes.
  if (valid_until) envelope.push_back("valid_until", base::format_rfc3339_offset(*valid_until));
  // Optional members are left out when unset, not written as null, and so take no part in the
  // payload hash.
  if (ratifies_row_id) envelope.push_back("ratifies_row_id", *ratifies_row_id);
  return json::Value(std::move(envelope));
}

bool is_mesh_config_row(const records::Attestation& row) {
  const auto dimension = string_member(row.attestation_envelope, "dimension");
  // The length test keeps prefix and suffix from sharing their colon. "mesh_config:v1" has 14
  // characters and matches both ends, but together they need 15; without the test the key length
  // computed in parse_mesh_config_row would wrap below zero.
  return dimension && dimension->size() >= kPrefix.size() + kSuffix.size() &&
         dimension->starts_with(kPrefix) && dimension->ends_with(kSuffix);
}

// Gives none for a row that breaks any rule, so one malformed row drops out of the fold without
// stopping it. Only the envelope is read; the signing instant, tier and row id are left to the
// callers.
std::optional<MeshConfigEntry> parse_mesh_config_row(const records::Attestation& row) {
  const json::Value& envelope = row.attestation_envelope;
  if (!envelope.is_object() || !is_mesh_config_row(row)) return std::nullopt;
  const std::string dimension = *string_member(envelope, "dimension");
  const std::string key =
      dimension.substr(kPrefix.size(), dimension.size() - kPrefix.size() - kSuffix.size());
  const auto index = mesh_config_key_index(key);
  // A missing or non-string mesh_config_key compares unequal to the key as well, so this one test
  // covers absence and mismatch.
  if (!index || string_member(envelope, "mesh_config_key") != key) return std::nullopt;
  const std::optional<std::int64_t> asked = integer_of(member(envelope, "value"));
  // An out-of-bounds value drops the whole row and is not clamped, unlike a baseline pin. The fold
  // can therefore rely on every parsed value lying within its knob's range.
  if (!asked || !mesh_config_value_in_bounds(*index, *asked)) return std::nullopt;
  const auto root_ref = string_member(envelope, "root_ref");
  const auto form = parse_mesh_config_form(string_member(envelope, "form"));
  if (!root_ref || !form) return std::nullopt;
  MeshConfigEntry entry{*index, *asked, *root_ref, std::nullopt, *form};
  // An absent or null valid_until means no expiry. Anything else must be a strictly parsed
  // instant, since reading a garbled expiry as none would let the row apply without end.
  if (const json::Value* until = member(envelope, "valid_until"); until && !until->is_null()) {
    if (!until->is_string()) return std::nullopt;
    try {
      entry.valid_until = base::parse_rfc3339_strict(until->as_string());
    } catch (const std::exception&) {
      return std::nullopt;
    }
  }
  return entry;
}

// For each key and root one row wins, its value is held to the baseline, and the tightest answer
// across the roots becomes effective. Every key gets a setting, in index order, even when no root
// answered. The tier is not looked at here, so the caller passes only rows that may count.
MeshConfigFold collect_mesh_config_entries(const std::string& node_key_id,
                                           const ConsentBaseline& baseline,
                                           const std::vector<std::string>& roots,
                                           const std::vector<records::Attestation>& rows,
                                           base::Instant now) {
  MeshConfigFold fold;
  fold.node_key_id = node_key_id;
  fold.roots = roots;
  // With sorted, distinct roots a root listed twice answers once, and the outcome does not depend
  // on the order the caller gave them in.
  std::sort(fold.roots.begin(), fold.roots.end());
  fold.roots.erase(std::unique(fold.roots.begin(), fold.roots.end()), fold.roots.end());

  struct Parsed {
    const records::Attestation* row;
    MeshConfigEntry entry;
  };
  // Rows are parsed once, ahead of the key and root loops. The pointers refer to elements of
  // `rows`, which the caller keeps alive and unchanged for the whole call.
  std::vector<Parsed> parsed;
  for (const records::Attestation& row : rows) {
    if (auto entry = parse_mesh_config_row(row)) parsed.push_back({&row, std::move(*entry)});
  }

  for (std::size_t key = 0; key < kMeshConfigKeys; ++key) {
    MeshConfigSetting setting;
    setting.key = key;
    setting.baseline = baseline_value(baseline, key);
    for (const std::string& root : fold.roots) {
      const Parsed* best = nullptr;
      for (const Parsed& candidate : parsed) {
        const MeshConfigEntry& e = candidate.entry;
        // A row signed later than `now` is ignored until its instant arrives, so it cannot
        // displace the current one early.
        if (e.key != key || e.root_ref != root || candidate.row->asserted_at > now) continue;
        // A row that expires exactly at `now` is already out. Because expired rows are skipped
        // before the comparison, an older row of the same root that is still open takes effect
        // again.
        if (e.valid_until && !(now < *e.valid_until)) continue;
        if (best == nullptr) {
          best = &candidate;
          continue;
        }
        const auto& b = *best;
        // The latest signing instant wins, then the tighter value, then the greater attestation
        // id. The last two steps make the result independent of row order when one root signed two
        // rows at the same instant.
        if (candidate.row->asserted_at != b.row->asserted_at) {
          if (candidate.row->asserted_at > b.row->asserted_at) best = &candidate;
        } else if (e.value != b.entry.value) {
          if (tighter(key, e.value, b.entry.value) == e.value) best = &candidate;
        } else if (candidate.row->attestation_id > b.row->attestation_id) {
          best = &candidate;
        }
      }
      if (best == nullptr) continue;
      RootAnswer answer;
      answer.root_ref = root;
      answer.row_id = best->row->attestation_id;
      answer.asked = best->entry.value;
      // With a baseline of 600 for admission.rate_per_key, an ask of 1000 is cut to 600 and marked
      // clamped, while an ask of 200 stands. For antientropy.round_secs at 60, an ask of 30 is cut
      // to 60 and 120 stands.
      answer.effective = more_flow(key, answer.asked, setting.baseline) ? setting.baseline
                                                                        : answer.asked;
      answer.clamped = answer.effective != answer.asked;
      answer.form = best->entry.form;
      answer.valid_until = best->entry.valid_until;
      if (answer.clamped) setting.clamped_roots.push_back(root);
      setting.per_root.push_back(std::move(answer));
    }
    // Starting from the baseline means no answers leaves it in force. With a baseline of 600 and
    // answers of 300 and 200, the result is 200.
    setting.effective = setting.baseline;
    for (const RootAnswer& answer : setting.per_root) {
      setting.effective = tighter(key, setting.effective, answer.effective);
    }
    setting.relieved = setting.effective != setting.baseline;
    if (setting.relieved) {
      // A relieved value differs from the baseline and so came from one of the answers, which is
      // why the search always finds one. A clamped answer equals the baseline and cannot match. If
      // several roots gave the same value, the first in sorted order is named.
      const auto decider = std::find_if(setting.per_root.begin(), setting.per_root.end(),
                                        [&](const auto& a) { return a.effective == setting.effective; });
      setting.decided_by_root = decider->root_ref;
      setting.row_id = decider->row_id;
      setting.form = decider->form;
      setting.expires_at = decider->valid_until;
      // The first row that carries the deciding id names the decider, whether or not it is the
      // row the fold read (ids are not unique across a caller's rows).
      const auto row = std::find_if(rows.begin(), rows.end(), [&](const records::Attestation& r) {
        return r.attestation_id == decider->row_id;
      });
      setting.decided_by = row->attesting_key_id;
      // An empty string is treated like a missing member, so both leave the field unset.
      setting.delegation_id = non_empty(string_member(row->attestation_envelope, "delegation_id"));
      setting.grounds = non_empty(string_member(row->attestation_envelope, "grounds"));
    }
    fold.settings.push_back(std::move(setting));
  }
  return fold;
}

// Only pins stored as integers count. A missing key, or a value such as 20.0 that reads as a
// float, leaves the key on its owner_default, while a failed read of the config plane throws
// instead of falling back to defaults.
ConsentBaseline read_mesh_config_baseline(const ConfigPlane& plane) {
  std::map<std::string, ConfigEntry> entries;
  try {
    entries = config_snapshot(plane, "mesh_config.baseline.");
  } catch (const std::exception& error) {
    throw NodeError("read mesh-config baseline from the SELF config plane: " + failure_text(error));
  }
  ConsentBaseline baseline;
  for (std::size_t key = 0; key < kMeshConfigKeys; ++key) {
    const auto it = entries.find("mesh_config.baseline." + std::string(kKnobs[key].key));
    if (it == entries.end() || it->second.value.kind() != ConfigValue::Kind::Integer) continue;
    set_baseline_value(baseline, key, it->second.value.integer());
  }
  return baseline;
}

// Failing to read the baseline or the list of roots throws, since no meaningful fold exists
// without them. A failure to list one root's rows is recorded and the other roots still count. The
// same `now` serves root lookup and fold, so both judge expiry at one instant.
MeshConfigPlane read_mesh_config_plane(const ConfigPlane& plane, const std::string& node_key_id,
                                       base::Instant now) {
  MeshConfigPlane out;
  out.now = now;
  out.baseline = read_mesh_config_baseline(plane);
  const federation::FederationDirectory& directory = *plane.services.directory;
  std::vector<std::string> roots;
  try {
    roots = federation::trust_root::trusted_roots_of(directory, node_key_id, now);
  } catch (const std::exception& error) {
    throw NodeError("enumerate this node's trust roots: " + failure_text(error));
  }
  for (const std::string& root : roots) {
    std::vector<records::Attestation> listed;
    try {
      listed = directory.list_attestations_for(root);
    } catch (const std::exception& error) {
      // This root then gives no answer in the fold, which looks the same as a root that filed
      // nothing; unreadable_roots is what tells the two apart.
      out.unreadable[root] = failure_text(error);
      continue;
    }
    for (records::Attestation& row : listed) {
      // The tier is tested here because the fold does not repeat it. Rows that are no mesh-config
      // rows are dropped, but malformed ones stay in out.rows and fall out later, in the fold's
      // parser.
      if (row.tier == "federation" && is_mesh_config_row(row)) out.rows.push_back(std::move(row));
    }
  }
  out.fold = collect_mesh_config_entries(node_key_id, out.baseline, roots, out.rows, now);
  for (const auto& [root, error] : out.unreadable) out.fold.unreadable_roots.push_back(root);
  return out;
}

std::string mesh_config_payload_sha256(const json::Value& envelope) {
  std::string canonical;
  try {
    // Canonical form fixes member order and number layout, so two envelopes with the same content
    // hash alike whatever order their members were added in.
    canonical = json::jcs_canonicalize(envelope);
  } catch (const std::exception& error) {
    throw NodeError("canonicalize mesh-config row: jcs (rfc 8785): " + std::string(error.what()));
  }
  const auto digest = crypto::sha256(std::span<const std::uint8_t>(
      reinterpret_cast<const std::uint8_t*>(canonical.data()), canonical.size()));
  return base::hex_encode(digest);
}

json::Value ttl_object(const std::optional<base::Instant>& valid_until, base::Instant now) {
  json::Object out;
  if (!valid_until) {
    out.push_back("bounded", false);
    out.push_back("message", text_object("mesh_config.ttl.unbounded",
                                         "This row carries no expiry. It applies until it is "
                                         "superseded."));
    return json::Value(std::move(out));
  }
  const __int128 nanos = valid_until->unix_nanos() - now.unix_nanos();
  // Division comes before narrowing to 64 bits. Truncation turns 1.9 seconds into 1 and 0.4
  // seconds into 0, so a row with less than one whole second left is already described as expired;
  // a negative rest is reported as 0.
  const std::int64_t whole = static_cast<std::int64_t>(nanos / 1'000'000'000);  // toward zero
  const bool expired = whole < 1;
  out.push_back("bounded", true);
  out.push_back("expires_at", base::format_rfc3339(*valid_until));
  out.push_back("remaining_seconds", std::max<std::int64_t>(whole, 0));
  out.push_back("expired", expired);
  out.push_back("message",
                expired ? text_object("mesh_config.ttl.expired",
                                      "This row's window has closed. The fold drops an expired "
                                      "row at read time, so it needs no revocation and no "
                                      "reachable author.")
                        : text_object("mesh_config.ttl.running",
                                      "This row's window is open and closes at the named "
                                      "instant."));
  return json::Value(std::move(out));
}

// These are the indexes that consumption_object reports as "wired" and that wired_readings reports
// on; the three must change together.
bool mesh_config_consumed(std::size_t index) { return index == 6 || index == 8 || index == 11; }

json::Value consumption_object(std::size_t index) {
  (void)kKnobs.at(index);
  json::Object out;
  std::string_view state;
  if (index <= 3) {
    state = "unreachable";
    out.push_back("owner", "FenraEdge");
    out.push_back("blocker",
                  "FountainSwarmRuntime::start consumes SwarmRuntimeConfig by value and exposes no "
                  "setter, so a value from this plane could only be applied at composition \u2014 "
                  "after which an expired relief would keep applying until a restart.");
    out.push_back("tracked_by", "FenraEdge#440");
  } else if (index == 4 || index == 5 || index == 7) {
    state = "elsewhere";
    out.push_back("owner", "FenraEdge");
    out.push_back("tracked_by", "FenraEdge#546");
  } else if (index == 6) {
    state = "wired";
    out.push_back("site", "EffectiveMeshConfig::serve_fidelity");
    out.push_back("effect", "fenra_lens_core::role::node (the frozen public read API)");
  } else if (index == 8) {
    state = "wired";
    out.push_back("site", "EffectiveMeshConfig::trace_plane");
    out.push_back("effect",
                  "fenra_server::traces::ingest_http (the HTTP trace-ingest relay) stops relaying "
                  "traces into the mesh while the key reads 0");
  } else if (index == 9) {
    state = "unbuilt";
    out.push_back("tracked_by", "FenraServer#239");
  } else if (index == 10) {
    state = "elsewhere";
    out.push_back("owner", "FenraPersist");
    out.push_back("tracked_by", "FenraServer#365");
  } else {
    state = "wired";
    out.push_back("site", "EffectiveMeshConfig::load_ceiling");
    out.push_back("effect",
                  "fenra_server::retention (the retention loop): each eviction pass takes a slot "
                  "in the server's background scheduler, whose slots this key bounds");
  }
  // The text depends on the state alone, so keys that share a state share a message. The state
  // word also ends the message id, as in "mesh_config.consumption.wired".
  std::string_view text;
  if (state == "wired") {
    text = "A loop in this build reads this key and changes what it does. The effective value "
           "beside it is in force on this node.";
  } else if (state == "elsewhere") {
    text = "No loop in this build reads this key \u2014 its consumer lives in another component. "
           "A row set here is admitted and folded, and changes nothing on this node.";
  } else if (state == "unreachable") {
    text = "This key's consumer runs in this process, but nothing carries a value from this "
           "plane to it: the component that owns the knob takes it once when the loop is "
           "composed and offers no way to change it afterwards. A row set here is admitted and "
           "folded, and changes nothing anywhere.";
  } else {
    text = "This key's consumer has not been built anywhere yet. A row set here is admitted and "
           "folded, and changes nothing.";
  }
  out.push_back("state", std::string(state));
  out.push_back("message", text_object("mesh_config.consumption." + std::string(state), text));
  return json::Value(std::move(out));
}

std::optional<std::string_view> mesh_config_refusal_token_name(std::size_t token) {
  if (token >= kRefusalTokens.size()) return std::nullopt;
  return kRefusalTokens[token];
}

// The refusal text is not checked against kRefusalTokens. The sorted writer decides the member
// order of the body, so the order of the calls here has no effect on the output.
http::Response mesh_config_refusal(int status, std::string_view refusal, std::string_view id,
                                   std::string_view text) {
  json::Object body;
  body.push_back("refused", true);
  body.push_back("refusal", std::string(refusal));
  body.push_back("source_locale", "en");
  body.push_back("message", text_object(id, text));
  return http::Response::json(status, json::write_compact_sorted(json::Value(std::move(body))));
}

// Reports on the consumed keys only. A null fold, or one without the key, leaves that reading as
// initialised, and only a setting that was found clears `unknown`, so a caller can tell no reading
// from a value of 0.
std::array<WiredReading, 3> wired_readings(const MeshConfigFold* fold) {
  std::array<WiredReading, 3> readings{{{6}, {8}, {11}}};
  for (WiredReading& reading : readings) {
    if (fold == nullptr) continue;
    const auto it = std::find_if(fold->settings.begin(), fold->settings.end(),
                                 [&](const auto& s) { return s.key == reading.key; });
    if (it == fold->settings.end()) continue;
    reading.unknown = false;
    reading.relieved = it->relieved;
    reading.effective = it->effective;
  }
  return readings;
}

void log_mesh_config_row_submitted(MeshConfigForm form, std::size_t key, std::int64_t value,
                                   std::string_view root_ref, std::string_view delegation_id,
                                   std::string_view payload_sha256,
                                   std::optional<std::size_t> refusal_token) {
  // No token and a token outside the table are both logged as "-". The key has no such fallback:
  // an index outside the table throws from mesh_config_key_name.
  const std::string refusal = refusal_token
                                  ? std::string(mesh_config_refusal_token_name(*refusal_token)
                                                    .value_or("-"))
                                  : std::string("-");
  base::log::warn("fenra_server::mesh_config_surface", "mesh-config row submitted",
                  {{"form", form_word(form)},
                   {"key", mesh_config_key_name(key)},
                   {"value", value},
                   {"root_ref", trimmed(root_ref)},
                   {"delegation_id", trimmed(delegation_id)},
                   {"payload_sha256", payload_sha256},
                   {"refusal", refusal}});
}

// Lists the ids of the federation-tier delegations to `key_id` that confer trust and are open at
// `now`, in row order. Ids in `excluded` are left out, and nothing is deduplicated.
std::vector<std::string> conferring_delegations(const std::vector<records::Attestation>& rows,
                                                std::string_view key_id,
                                                const std::set<std::string>& excluded,
                                                base::Instant now) {
  std::vector<std::string> ids;
  for (const records::Attestation& row : rows) {
    if (row.attestation_type != "delegates_to" || row.attested_key_id != key_id ||
        row.tier != "federation") {
      continue;
    }
    if (!excluded.empty() && excluded.contains(row.attestation_id)) continue;
    // The same strict limit as in the fold: a delegation expiring exactly at `now` no longer
    // confers, and one without an expiry stays open.
    if (row.expires_at && !(now < *row.expires_at)) continue;
    if (string_member(row.attestation_envelope, "dimension") != "trust:confers:v1") continue;
    ids.push_back(row.attestation_id);
  }
  return ids;
}

// Gives callers outside this file the parser's own integer rule, so a value they accept, such as
// 20 but not 20.0, is one that parse_mesh_config_row can read back.
std::optional<std::int64_t> mesh_config_integer(const json::Value* value) {
  return integer_of(value);
}

}  // namespace fenra::server::node::config_plane
