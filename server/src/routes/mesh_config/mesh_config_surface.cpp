/*
 * Answers the two mesh configuration reads, the current report and the row history, and provides
 * the owner gate that stands before them. A request goes through the query check, the gate and the
 * reading of `now`, and then the plane is read once for that instant. The builders turn the plane
 * into JSON and open it with a `standing` word that says how complete the answer is. Unknown is
 * kept apart from empty: when the plane read throws, the same builders run on a null plane and the
 * answer is a 503 with null members. The write routes are mounted on the same router and share its
 * state.
 */
#include "routes/mesh_config/mesh_config_surface.hpp"
#include "routes/mesh_config/mesh_config_writes.hpp"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <set>
#include <vector>

#include "routes/admin/selection.hpp"
#include "node/sign_in/gate.hpp"
#include "node/sign_in/store.hpp"
#include "node/sign_in/verify.hpp"
#include "node/signer.hpp"
#include "node/context.hpp"
#include "node/config_plane/config_plane.hpp"
#include "node/config_plane/mesh_config.hpp"
#include "fenra/base/instant.hpp"
#include "fenra/base/json/writer.hpp"
#include "fenra/engine/engine.hpp"
#include "fenra/server/error.hpp"
#include "node/owner_gate.hpp"
#include "routes/traces/query.hpp"

namespace fenra::server::routes::mesh_config {

namespace {

namespace json = base::json;
namespace cp = node::config_plane;

// Start of the message ids that `refuse` builds: the token `not_owner` gives
// `mesh_config.refusal.not_owner`.
constexpr std::string_view kPrefix = "mesh_config.refusal.";

// Pairs an English message with an id, so a client can recognise the message without comparing its
// text.
json::Value text_object(std::string_view id, std::string_view text) {
  json::Object out;
  out.push_back("id", std::string(id));
  out.push_back("text", std::string(text));
  return json::Value(std::move(out));
}

// For refusals whose message id follows from the token. Those with an id of another form, such as
// bad_now, call mesh_config_refusal directly.
http::Response refuse(int status, std::string_view token, std::string_view text) {
  return cp::mesh_config_refusal(status, token, std::string(kPrefix) + std::string(token), text);
}

// Absent text becomes JSON null, so the member is present in the answer either way.
json::Value opt_text(const std::optional<std::string>& text) {
  return text ? json::Value(*text) : json::Value();
}

json::Value string_array(const std::vector<std::string>& items) {
  json::Array out;
  for (const auto& item : items) out.push_back(json::Value(item));
  return json::Value(std::move(out));
}

json::Value unreadable_roots_array(const cp::MeshConfigPlane& plane) {
  json::Array out;
  for (const auto& [root, error] : plane.unreadable) {  // std::map: ascending root order
    json::Object entry;
    entry.push_back("root_ref", root);
    entry.push_back("error", error);
    out.push_back(json::Value(std::move(entry)));
  }
  return json::Value(std::move(out));
}

// The sorted writer decides the member order, so the order of the push_back calls in the builders
// does not reach the client.
http::Response sorted_json(int status, json::Object body) {
  return http::Response::json(status, json::write_compact_sorted(json::Value(std::move(body))));
}

// A plain-text 400 in the router's own form for a query it cannot extract.
http::Response query_rejection(std::string text) {
  http::Response response;
  response.status = 400;
  response.headers.emplace_back("content-type", "text/plain; charset=utf-8");
  response.body = std::move(text);
  return response;
}

// `limit` is held as text that has passed the digit check; get_mesh_config turns it into a number
// later.
struct ReadQuery {
  std::optional<std::string> now;
  std::optional<std::string> limit;
};

// The query members the route accepts, or the router's rejection.
std::variant<http::Response, ReadQuery> read_query(const http::Request& request, bool history) {
  routes::traces::QueryParams params;
  if (auto refused = routes::traces::read_query(request.query, params)) {
    // The shared reader answers JSON; this surface rejects queries as plain text.
    std::string text = refused->body;
    // Takes the message out of the JSON answer, from its first words up to the last quote. A body
    // {"error":"Failed to deserialize query string: x"} leaves "Failed to deserialize query
    // string: x". If either mark is not found, the whole body is sent as it is.
    const auto start = text.find("Failed to deserialize");
    const auto end = text.rfind('"');
    if (start != std::string::npos && end != std::string::npos && end > start) {
      text = text.substr(start, end - start);
    }
    return query_rejection(std::move(text));
  }
  ReadQuery out;
  const std::string expected = history ? "`now`, `limit`" : "`now`";
  // A name that comes up twice keeps its last value, since each pair overwrites the one before.
  for (const auto& [name, value] : params.pairs) {
    if (name == "now") {
      out.now = value;
    } else if (history && name == "limit") {
      std::uint64_t parsed = 0;
      const auto [ptr, ec] = std::from_chars(value.data(), value.data() + value.size(), parsed);
      // The parse must use up the whole text: an empty value, "20x", "+5", "-1" and a number
      // beyond 64 bits are refused here. "0" passes and is raised to 1 later.
      if (value.empty() || ec != std::errc() || ptr != value.data() + value.size()) {
        return query_rejection("Failed to deserialize query string: limit: invalid digit found in "
                               "string");
      }
      out.limit = value;
    } else {
      // `limit` lands here too when the current report is asked for, since that route accepts
      // `now` alone.
      return query_rejection("Failed to deserialize query string: unknown field `" + name +
                             "`, expected " + (history ? "one of " : "") + expected);
    }
  }
  return out;
}

// The caller's instant, or the bad_now refusal.
std::variant<http::Response, base::Instant> read_now(const std::optional<std::string>& text) {
  // Without a `now` the clock is read here once, and the caller uses that single instant for the
  // whole answer.
  if (!text) return base::Instant::now();
  try {
    return base::parse_rfc3339_strict(*text);
  } catch (const std::exception& error) {
    return cp::mesh_config_refusal(400, "bad_request", "mesh_config.refusal.bad_now",
                                   "`now` must be RFC 3339: " + std::string(error.what()));
  }
}

json::Value provenance_object(const cp::MeshConfigSetting& setting) {
  json::Object out;
  // Tested before the deciding root: a key with no answers has none to name either, and would
  // otherwise be reported as held but not moved.
  if (setting.per_root.empty()) {
    out.push_back("source", "baseline_unspoken");
    out.push_back("message", text_object("mesh_config.provenance.baseline_unspoken",
                                         "No subscribed root holds a live row for this key, so "
                                         "the node runs the value its owner consented to."));
  } else if (!setting.decided_by_root) {
    out.push_back("source", "baseline_not_moved");
    out.push_back("message",
                  text_object("mesh_config.provenance.baseline_not_moved",
                              "Subscribed roots hold live rows for this key and none of them "
                              "moved it: each was clamped to the owner's consent or asked for the "
                              "value already in force."));
  } else {
    out.push_back("source", "root");
    out.push_back("message",
                  text_object("mesh_config.provenance.root",
                              "A subscribed root's signed row set this value. The row, its author "
                              "and the delegation it was taken under are named beside it."));
  }
  // These members are written in all three cases, as null where unset, so the shape of the object
  // does not vary with the source.
  out.push_back("decided_by_root", opt_text(setting.decided_by_root));
  out.push_back("row_id", opt_text(setting.row_id));
  out.push_back("decided_by", opt_text(setting.decided_by));
  out.push_back("delegation_id", opt_text(setting.delegation_id));
  // A form is named when a root decided the value and the form is not None; otherwise the member
  // is null.
  out.push_back("form", setting.decided_by_root && setting.form != cp::MeshConfigForm::None
                            ? json::Value(std::string(cp::form_word(setting.form)))
                            : json::Value());
  out.push_back("grounds", opt_text(setting.grounds));
  return json::Value(std::move(out));
}

json::Value setting_object(const cp::MeshConfigSetting& setting, base::Instant now) {
  // `setting.key` is an index into the knob table, not the key's text; the text comes from the
  // knob.
  const cp::MeshConfigKnob& knob = cp::mesh_config_knobs()[setting.key];
  json::Object out;
  out.push_back("key", std::string(knob.key));
  out.push_back("unit", std::string(knob.unit));
  out.push_back("polarity", std::string(cp::polarity_word(knob.polarity)));
  out.push_back("consumer", std::string(knob.consumer));
  out.push_back("knob", std::string(knob.knob));
  out.push_back("baseline", setting.baseline);
  out.push_back("effective", setting.effective);
  out.push_back("relieved", setting.relieved);
  out.push_back("consumed", cp::mesh_config_consumed(setting.key));
  out.push_back("consumption", cp::consumption_object(setting.key));
  out.push_back("provenance", provenance_object(setting));
  // The expiry is handed over when a root decided the value. A baseline value passes none, so a
  // leftover expiry cannot appear beside it.
  out.push_back("ttl", cp::ttl_object(setting.decided_by_root ? setting.expires_at : std::nullopt,
                                      now));
  json::Array per_root;
  // What each root asked for stands beside what took effect, and each entry gets its time to live
  // from its own row and not from the deciding one.
  for (const cp::RootAnswer& answer : setting.per_root) {
    json::Object entry;
    entry.push_back("root_ref", answer.root_ref);
    entry.push_back("asked", answer.asked);
    entry.push_back("effective", answer.effective);
    entry.push_back("clamped", answer.clamped);
    entry.push_back("row_id", answer.row_id);
    entry.push_back("form", std::string(cp::form_word(answer.form)));
    entry.push_back("ttl", cp::ttl_object(answer.valid_until, now));
    per_root.push_back(json::Value(std::move(entry)));
  }
  out.push_back("per_root", json::Value(std::move(per_root)));
  out.push_back("clamped_roots", string_array(setting.clamped_roots));
  return json::Value(std::move(out));
}

// Built from the knob table without the plane, so the registry appears in the report even when the
// plane could not be read.
json::Value registry_array() {
  json::Array out;
  const auto& knobs = cp::mesh_config_knobs();
  for (std::size_t index = 0; index < knobs.size(); ++index) {
    const cp::MeshConfigKnob& knob = knobs[index];
    json::Object entry;
    entry.push_back("key", std::string(knob.key));
    // The same form that dimension_key takes apart: prefix, key, then `:v1`. A change to one needs
    // the other changed as well.
    entry.push_back("dimension", "mesh_config:" + std::string(knob.key) + ":v1");
    entry.push_back("polarity", std::string(cp::polarity_word(knob.polarity)));
    entry.push_back("unit", std::string(knob.unit));
    entry.push_back("min", knob.min);
    entry.push_back("max", knob.max);
    entry.push_back("owner_default", knob.owner_default);
    entry.push_back("consumer", std::string(knob.consumer));
    entry.push_back("knob", std::string(knob.knob));
    entry.push_back("consumed", cp::mesh_config_consumed(index));
    entry.push_back("consumption", cp::consumption_object(index));
    out.push_back(json::Value(std::move(entry)));
  }
  return json::Value(std::move(out));
}

void push_standing(json::Object& out, std::string_view word, std::string_view id,
                   std::string_view text) {
  out.push_back("standing", std::string(word));
  out.push_back("standing_message", text_object(id, text));
}

// `generated_at` is the instant the report is computed for, so a `now` sent by the caller shows up
// here in place of the clock time.
json::Object report_head(base::Instant now) {
  json::Object out;
  out.push_back("source_locale", "en");
  out.push_back("generated_at", routes::admin::offset_rfc3339(now));
  return out;
}

// A null plane means that the read threw. The registry, emergency and durability members are still
// given, because they do not depend on the plane.
json::Object mesh_config_report(const cp::MeshConfigPlane* plane, base::Instant now) {
  json::Object out = report_head(now);
  out.push_back("namespace_family", "mesh_config:{key}");
  out.push_back("dimension_prefix", "mesh_config:");
  // The null test comes first in both scans, so a missing plane counts as no answers and nothing
  // relieved.
  const bool any_answer =
      plane != nullptr && std::any_of(plane->fold.settings.begin(), plane->fold.settings.end(),
                                      [](const auto& s) { return !s.per_root.empty(); });
  const bool any_relieved =
      plane != nullptr && std::any_of(plane->fold.settings.begin(), plane->fold.settings.end(),
                                      [](const auto& s) { return s.relieved; });
  // The order of these cases matters, because each assumes the earlier ones failed. A single
  // unreadable root is enough for `unreadable` here, even though the settings that were folded
  // still follow below; the history calls the same state `partial` as long as some root was read.
  if (plane == nullptr || !plane->unreadable.empty()) {
    push_standing(out, "unreadable", "mesh_config.plane.unreadable",
                  "The mesh-config plane could not be read here. This is NOT a statement that "
                  "nothing is set \u2014 the values below are unknown, not defaults.");
  } else if (plane->fold.roots.empty()) {
    push_standing(out, "no_subscription", "mesh_config.plane.no_subscription",
                  "This node holds no live trust-root edge, so no root may configure it. The "
                  "subscription IS the trust edge.");
  } else if (!any_answer) {
    // Roots are subscribed and were read, yet no setting has an answer from any of them.
    push_standing(out, "no_rows_held", "mesh_config.plane.no_rows_held",
                  "This node subscribes to at least one trust root and holds no mesh-config row "
                  "from any of them. Every key runs at the owner's own baseline.");
  } else if (any_relieved) {
    push_standing(out, "configured", "mesh_config.plane.configured",
                  "At least one key is moved off the owner's baseline by a subscribed root.");
  } else {
    // Answers exist but no setting is relieved, so the held rows have no effect on the running
    // values.
    push_standing(out, "none_binding", "mesh_config.plane.none_binding",
                  "Mesh-config rows are held and none of them binds: each is expired, clamped to "
                  "the owner's consent, or asks for the baseline value already in force.");
  }
  out.push_back("registry", registry_array());
  json::Object emergency;
  emergency.push_back("max_ttl_hours", cp::kMaxTtlHours);
  emergency.push_back("message",
                      text_object("mesh_config.emergency.bound",
                                  "Emergency relief expires by construction. The maximum window "
                                  "is the substrate's, carried here so a form can bound its "
                                  "input; the substrate refuses anything longer at its own "
                                  "door."));
  out.push_back("emergency", json::Value(std::move(emergency)));
  out.push_back("durability",
                text_object("mesh_config.durability.substrate_decides",
                            "Which acts earn a durable setting is the substrate's ruling, re-read "
                            "on every call and reported by its own refusal token. This node "
                            "encodes no durability rule of its own."));
  // Null stands for unknown, where an empty array would claim that there are no roots or settings.
  // The members that need a plane, such as `node_key_id` and `rows_held`, are left out.
  if (plane == nullptr) {
    out.push_back("roots", json::Value());
    out.push_back("settings", json::Value());
    return out;
  }
  out.push_back("roots", string_array(plane->fold.roots));
  out.push_back("unreadable_roots", unreadable_roots_array(*plane));
  out.push_back("node_key_id", plane->fold.node_key_id);
  out.push_back("rows_held", static_cast<std::int64_t>(plane->rows.size()));
  json::Array settings;
  json::Array baseline;
  // One pass fills both arrays, so entries at the same position in `settings` and `baseline` are
  // about the same key.
  for (const cp::MeshConfigSetting& setting : plane->fold.settings) {
    settings.push_back(setting_object(setting, now));
    json::Object pin;
    pin.push_back("key", std::string(cp::mesh_config_key_name(setting.key)));
    pin.push_back("value", cp::baseline_value(plane->baseline, setting.key));
    baseline.push_back(json::Value(std::move(pin)));
  }
  out.push_back("settings", json::Value(std::move(settings)));
  out.push_back("baseline", json::Value(std::move(baseline)));
  return out;
}

// Gives null when the envelope is not an object, the member is missing or its value is not a
// string, so a malformed row can still be listed.
json::Value envelope_text(const json::Value& envelope, std::string_view name) {
  const json::Value* value = envelope.is_object() ? envelope.find(name) : nullptr;
  return value != nullptr && value->is_string() ? json::Value(value->as_string()) : json::Value();
}

// The registered key a dimension names, or none.
std::optional<std::string> dimension_key(const json::Value& envelope) {
  const json::Value* dimension = envelope.is_object() ? envelope.find("dimension") : nullptr;
  if (dimension == nullptr || !dimension->is_string()) return std::nullopt;
  const std::string& text = dimension->as_string();
  constexpr std::string_view prefix = "mesh_config:";
  constexpr std::string_view suffix = ":v1";
  // At least one character must stand between the marks: 12 for the prefix, 3 for the suffix, so
  // 16 is the shortest match. The size test also stops the two from sharing a colon:
  // `mesh_config:v1` has 14 characters and passes both other tests, but the length 14 - 12 - 3
  // below would wrap around.
  if (text.size() < prefix.size() + suffix.size() + 1 || !text.starts_with(prefix) ||
      !text.ends_with(suffix)) {
    return std::nullopt;
  }
  // For `mesh_config:abc:v1`, 18 characters long, this takes 18 - 12 - 3 = 3 characters from
  // position 12, which is `abc`.
  std::string key = text.substr(prefix.size(), text.size() - prefix.size() - suffix.size());
  // A well-formed dimension with an unregistered key yields none; the history row then shows a
  // null key beside the dimension it carries.
  if (!cp::mesh_config_key_index(key)) return std::nullopt;
  return key;
}

// Lists a row as it was filed, including rows that had no effect. What the fold made of it shows
// in `counted` and `binding`, which are looked up by the row's id in sets the caller has filled.
json::Value history_row(const records::Attestation& row, const std::set<std::string>& counted,
                        const std::set<std::string>& binding, base::Instant now) {
  const json::Value& envelope = row.attestation_envelope;
  json::Object out;
  out.push_back("attestation_id", row.attestation_id);
  out.push_back("dimension", envelope_text(envelope, "dimension"));
  const auto key = dimension_key(envelope);
  out.push_back("key", key ? json::Value(*key) : json::Value());
  const json::Value* value = envelope.is_object() ? envelope.find("value") : nullptr;
  // A value that does not read as an integer is reported as null, and the row stays in the list.
  const auto integer = cp::mesh_config_integer(value);
  out.push_back("value", integer ? json::Value(*integer) : json::Value());
  for (const char* name : {"root_ref", "form", "delegation_id", "ratifies_row_id", "grounds"}) {
    out.push_back(name, envelope_text(envelope, name));
  }
  out.push_back("author", row.attesting_key_id);
  out.push_back("asserted_at", routes::admin::offset_rfc3339(row.asserted_at));
  // The count starts at one, so a row without additional scrubs reports 1 and a row with two
  // reports 3.
  out.push_back("scrubs", static_cast<std::int64_t>(1 + row.additional_scrubs.size()));
  std::optional<base::Instant> valid_until;
  const json::Value* until = envelope.is_object() ? envelope.find("valid_until") : nullptr;
  if (until != nullptr && until->is_string()) {
    try {
      // A parse failure is caught for this row alone; let through, one bad `valid_until` would
      // fail the whole history.
      valid_until = base::parse_rfc3339_strict(until->as_string());
    } catch (const std::exception&) {
      valid_until.reset();  // not an instant: reported unbounded
    }
  }
  out.push_back("ttl", cp::ttl_object(valid_until, now));
  // `counted` means the row is some root's answer for a key; `binding` means it is the row a
  // setting names as its own. A row can be counted without binding, for instance when another
  // root's row was chosen.
  out.push_back("counted", counted.contains(row.attestation_id));
  out.push_back("binding", binding.contains(row.attestation_id));
  return json::Value(std::move(out));
}

json::Object history_report(const cp::MeshConfigPlane* plane, base::Instant now,
                            std::size_t limit) {
  json::Object out = report_head(now);
  if (plane == nullptr) {
    push_standing(out, "unreadable", "mesh_config.history.unreadable",
                  "The mesh-config history could not be read here. This is NOT a statement that "
                  "no row was ever filed.");
    out.push_back("rows", json::Value());
    return out;
  }
  const std::size_t roots = plane->fold.roots.size();
  // Zero roots must be handled first, since 0 >= 0 would make the next case report `unreadable`.
  // With three roots, three failures give `unreadable`, one or two give `partial`, and none gives
  // `present` or `empty` depending on the rows.
  if (roots == 0) {
    push_standing(out, "no_subscription", "mesh_config.history.no_subscription",
                  "This node holds no live trust-root edge, so no root has ever been able to file "
                  "a mesh-config row here.");
  } else if (plane->unreadable.size() >= roots) {
    push_standing(out, "unreadable", "mesh_config.history.unreadable",
                  "The mesh-config history could not be read here. This is NOT a statement that "
                  "no row was ever filed.");
  } else if (!plane->unreadable.empty()) {
    push_standing(out, "partial", "mesh_config.history.partial",
                  "Some subscribed roots could not be read, so this history is incomplete. The "
                  "roots that failed are named.");
  } else if (!plane->rows.empty()) {
    push_standing(out, "present", "mesh_config.history.present",
                  "Every mesh-config row this node holds, newest first.");
  } else {
    push_standing(out, "empty", "mesh_config.history.empty",
                  "Every subscribed root was read and none has ever filed a mesh-config row.");
  }
  // Both sets come from the fold and are filled before any row is rendered, because history_row
  // only looks ids up in them.
  std::set<std::string> counted;
  std::set<std::string> binding;
  for (const cp::MeshConfigSetting& setting : plane->fold.settings) {
    for (const cp::RootAnswer& answer : setting.per_root) counted.insert(answer.row_id);
    if (setting.row_id) binding.insert(*setting.row_id);
  }
  // Pointers are sorted and not the rows, so the plane stays const and no row is copied. They hold
  // as long as the plane's rows are left unchanged.
  std::vector<const records::Attestation*> ordered;
  for (const records::Attestation& row : plane->rows) ordered.push_back(&row);
  std::sort(ordered.begin(), ordered.end(), [](const auto* a, const auto* b) {
    // The later instant goes first. Rows with equal instants fall back to ascending id, so a page
    // cut at the limit holds the same rows each time for the same data.
    if (a->asserted_at != b->asserted_at) return b->asserted_at < a->asserted_at;
    return a->attestation_id < b->attestation_id;
  });
  out.push_back("roots", string_array(plane->fold.roots));
  out.push_back("unreadable_roots", unreadable_roots_array(*plane));
  // Taken before the cut, so it counts all rows and not the ones on this page.
  out.push_back("total", static_cast<std::int64_t>(ordered.size()));
  // A limit equal to the number of rows is not a cut: 200 rows at limit 200 are complete, 201 are
  // truncated.
  const bool truncated = limit < ordered.size();
  out.push_back("truncated", truncated);
  json::Array rows;
  for (std::size_t i = 0; i < ordered.size() && i < limit; ++i) {
    rows.push_back(history_row(*ordered[i], counted, binding, now));
  }
  out.push_back("rows", json::Value(std::move(rows)));
  if (truncated) {
    out.push_back("truncation_message",
                  text_object("mesh_config.history.truncated",
                              "This page was cut at the limit. The total below counts every row "
                              "read."));
  }
  return out;
}

// Serves both routes, with `history` choosing the accepted query members and the builder. The
// query's form is judged before the gate, so an unknown member gets its plain-text 400 even
// without a session, whereas a bad `now` is refused after the gate has admitted the caller.
http::Response get_mesh_config(const http::Request& request, const MeshConfigSurfaceState& state,
                               bool history) {
  auto query = read_query(request, history);
  if (auto* refused = std::get_if<http::Response>(&query)) return std::move(*refused);
  const ReadQuery& members = std::get<ReadQuery>(query);
  auto gated = mesh_config_owner_gate(state, request, node::conformance::DelegatedAction::ReadNodeState);
  if (auto* refused = std::get_if<http::Response>(&gated)) return std::move(*refused);
  // The gate hands back the key id it resolved, so the plane is read for the same identity that
  // was checked. This refers into `gated`, which must outlive its use.
  const std::string& node_key_id = std::get<std::string>(gated);
  auto now_read = read_now(members.now);
  if (auto* refused = std::get_if<http::Response>(&now_read)) return std::move(*refused);
  const base::Instant now = std::get<base::Instant>(now_read);
  std::size_t limit = 200;
  if (members.limit) {
    std::uint64_t asked = 0;
    // The parse result is not tested here because read_query already refused text that is not a
    // whole 64-bit number.
    std::from_chars(members.limit->data(), members.limit->data() + members.limit->size(), asked);
    // Out-of-range limits are adjusted and not refused: 0 becomes 1 and 5000 becomes 2000. Without
    // a limit the page holds 200 rows.
    limit = static_cast<std::size_t>(std::clamp<std::uint64_t>(asked, 1, 2000));
  }
  cp::MeshConfigPlane plane;
  try {
    // The plane is read for the same `now` that the report later uses for the remaining lifetimes,
    // so the two cannot disagree about which instant is meant.
    plane = cp::read_mesh_config_plane(*state.plane, node_key_id, now);
  } catch (const std::exception& error) {
    // A failed read still sends the usual report head and an `unreadable` standing, with the cause
    // added as `error`. The status is 503, so the answer cannot pass for an empty configuration.
    json::Object body = history ? history_report(nullptr, now, limit)
                                : mesh_config_report(nullptr, now);
    body.push_back("error", failure_text(error));
    return sorted_json(503, std::move(body));
  }
  return sorted_json(200, history ? history_report(&plane, now, limit)
                                  : mesh_config_report(&plane, now));
}

}  // namespace

// Yields the node's key id when the caller is admitted, or the first refusal. The steps run from
// the node to the caller: own identity, owner binding, session, then the delegation for `action`.
// An unowned node therefore refuses before a session token is looked at.
OwnerGate mesh_config_owner_gate(const MeshConfigSurfaceState& state, const http::Request& request,
                                 node::conformance::DelegatedAction action) {
  std::string node_key_id;
  try {
    node_key_id = cp::node_federation_key_id(*state.plane);
  } catch (const std::exception& error) {
    return cp::mesh_config_refusal(
        503, "self_identity_unresolved", "server.self_identity.unresolved",
        "This node cannot resolve the identity its own signer uses, so it will not act or sign "
        "under a guessed one. This is a node-configuration fault, not a fault of the request. (" +
            failure_text(error) + ")");
  }
  if (!node::sign_in::resolve_node_owner(state.owners, node_key_id)) {
    return refuse(403, "node_unowned",
                  "This node has no responsible party (owner-binding), so it neither reports nor "
                  "changes mesh configuration on anyone's behalf. Claim ownership first.");
  }
  // These are the status, token and text for each way the session check can fail. owner_gate
  // returns the one that applies, and `refuse` below adds the message id, so `session_absent`
  // leaves as a 401 with `mesh_config.refusal.session_absent`.
  node::OwnerGateRefusals refusals;
  refusals.no_bearer = {
      401, "session_absent", {},
      "No session token was presented. The mesh-configuration surface is owner-only."};
  refusals.store_failed = {503, "store_unavailable", {}, "The substrate could not be read: "};
  refusals.invalid_session = {401, "session_invalid", {}, "That session is invalid or expired."};
  refusals.not_owner = {403, "not_owner", {},
                        "The mesh-configuration surface requires the owner (SYSTEM_ADMIN) role."};
  auto gated = node::owner_gate(request, state.certs.get(), refusals);
  if (const auto* refused = std::get_if<node::OwnerGateRefused>(&gated)) {
    return refuse(refused->status, refused->error, refused->text);
  }
  const auto& caller = std::get<node::OwnerSession>(gated).caller;
  // Judged last because the delegation is part of the session's caller. The route supplies the
  // action, and both reads here pass ReadNodeState.
  if (auto denied = node::conformance::delegation_denied_response(caller.delegation, action)) {
    return std::move(*denied);
  }
  return node_key_id;
}

http::Router mesh_config_router(const MeshConfigSurfaceState& state) {
  // One copy of the state is shared by the two read routes and handed to the write routes, so it
  // lives as long as any of them.
  auto shared = std::make_shared<const MeshConfigSurfaceState>(state);
  http::Router router;
  // Every route reads the directory (the writes also sign): the blocking pool serves them.
  router.route(
      "/v1/mesh-config", "GET",
      [shared](const http::Request& request) { return get_mesh_config(request, *shared, false); },
      http::Run::kBlocking);
  router.route(
      "/v1/mesh-config/history", "GET",
      [shared](const http::Request& request) { return get_mesh_config(request, *shared, true); },
      http::Run::kBlocking);
  mount_mesh_config_writes(router, shared);
  return router;
}

// Unset when the engine or the signer is missing, since both are dereferenced to build the plane.
// The caller then has no state to build a router from.
std::optional<MeshConfigSurfaceState> mesh_config_state_of(const node::NodeRouterParts& parts) {
  if (parts.node.engine == nullptr || parts.node.signer == nullptr) return std::nullopt;
  MeshConfigSurfaceState state;
  state.plane = std::make_shared<const cp::ConfigPlane>(
      cp::config_plane_of(*parts.node.engine, parts.node.signer->ed25519));
  // Owners are read from the plane's own directory, so the plane has to be set before this line.
  state.owners = state.plane->services.directory;
  state.certs = parts.cert_store;
  return state;
}

}  // namespace fenra::server::routes::mesh_config
