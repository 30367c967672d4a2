/*
 * Folds five inputs, any of which may be missing, into one JSON object under a single headline
 * band. build_operator_view turns the carriage, trace, ingest and store inputs into readings,
 * takes the worst band among the node and four of those readings, and gathers the names of what
 * could not be computed. Separately, node_explains walks the node's own JSON, derives a token per
 * signal and looks up its prose in kNotes. A missing input changes what is written but does not
 * end the build. The helpers work on their arguments and constant tables alone, so there is no
 * shared state to keep in step.
 */
#include "node/node_state/operator_view.hpp"

#include <array>
#include <string_view>

namespace fenra::server::node::node_state {

namespace json = base::json;

namespace {

json::Value note_object(std::string_view id, std::string_view text) {
  json::Object out;
  out.push_back("id", json::Value(id));
  out.push_back("text", json::Value(text));
  return json::Value(std::move(out));
}

// Orders the bands for the headline: green 0, yellow 1, unknown 2, red 3. Unknown sits above
// yellow so that a signal that could not be computed outranks a mild warning, and below red so
// that a known bad reading is still the one shown. Yellow with unknown gives unknown; unknown with
// red gives red.
int band_rank(std::string_view band) {
  if (band == "green") return 0;
  if (band == "yellow") return 1;
  if (band == "red") return 3;
  return 2;  // unknown, and anything that is not a band
}

// The band of a reading: `unknown` unless its `band` is green, yellow or red.
std::string band_of(const json::Value* reading) {
  // A null reading, an absent band and a band of another JSON type all end as unknown. With the
  // word check below, callers get one of exactly four words, the same four that band_rank and
  // headline tell apart.
  const json::Value* band = reading != nullptr ? reading->find("band") : nullptr;
  if (band == nullptr || !band->is_string()) return "unknown";
  const std::string& word = band->as_string();
  return word == "green" || word == "yellow" || word == "red" ? word : "unknown";
}

// Two-level lookup that gives null when the section is absent, is not an object or lacks the name,
// so callers need a single check. The pointer leads into node's own tree and must not outlive it.
const json::Value* member(const json::Value& node, std::string_view section,
                          std::string_view name) {
  const json::Value* s = node.find(section);
  return s != nullptr && s->is_object() ? s->find(name) : nullptr;
}

std::optional<std::string> text_of(const json::Value* value) {
  if (value == nullptr || !value->is_string()) return std::nullopt;
  return value->as_string();
}

// One row of kNotes. The token alone is not a key: `unreadable` has a row each for trust_root,
// key_statements, quarantine and consent_sla, so a lookup has to test the id's prefix as well.
struct Explained {
  std::string_view token;
  std::string_view id;
  std::string_view text;
};

// The notes of every node signal's tokens.
constexpr Explained kNotes[] = {
    {"valid", "operator.trust_root.valid",
     "This node roots to a trust root that checks out in full: a live trust edge, a "
     "self-declaring charter with a recovery commitment, and no halt latched."},
    {"no_self_key", "operator.trust_root.no_self_key",
     "The host never declared this node's own key id, so nothing self-scoped could be walked. "
     "This is a statement about the reader, not about the node: declare the key at startup and "
     "every self-scoped signal below becomes answerable."},
    {"no_trust_edges", "operator.trust_root.no_trust_edges",
     "This node declared itself and holds no live trust edge to any root: it roots to nothing. A "
     "known bad, not a missing reading."},
    {"no_valid_root", "operator.trust_root.no_valid_root",
     "This node trusts one or more roots and none of them validates. The per-leg verdict beside "
     "this names which leg failed."},
    {"unreadable", "operator.trust_root.unreadable",
     "The trust-root walk could not be read. An unreadable directory is not an untrusted one "
     "\u2014 do not read this as a rootless node."},
    {"green", "operator.drill.green",
     "This node's trust root proved its kill switch within the last 90 days."},
    {"yellow", "operator.drill.yellow",
     "This node's trust root last proved its kill switch between 90 and 180 days ago."},
    {"stale", "operator.drill.stale",
     "This node's trust root last proved its kill switch more than 180 days ago. It still "
     "serves: drill freshness is a trust signal, never a gate."},
    {"never_drilled", "operator.drill.never_drilled",
     "This node's trust root has NEVER proved its kill switch. It shares the red band with a "
     "long-abandoned root, and the absent last-drill instant beside it is the difference. The "
     "root still serves: drill freshness is a trust signal, never a gate."},
    {"no_root_walked", "operator.drill.no_root_walked",
     "No trust root was walked, so there is nothing to be undrilled about. This is not a stale "
     "drill \u2014 there is no drill subject."},
    {"unreadable", "operator.key_statements.unreadable",
     "This node's key standing could not be computed. That is not 'stands' \u2014 an unasked "
     "question has no answer."},
    {"stands", "operator.key_statements.stands",
     "No revocation this node holds covers a statement made right now."},
    {"suspect_after_bound", "operator.key_statements.suspect_after_bound",
     "A history-BOUNDED revocation covers a statement made right now: this key is de-admitted as "
     "of now, and its honest past still stands. That bound is materially better than an "
     "unbounded revocation and does not read the same."},
    {"suspect_unbounded", "operator.key_statements.suspect_unbounded",
     "An UNBOUNDED revocation covers this key, so everything it ever said is in doubt \u2014 the "
     "revocation declined to say otherwise."},
    {"unreadable", "operator.quarantine.unreadable",
     "The quarantine state could not be read. That is not 'not quarantined'."},
    {"not_quarantined", "operator.quarantine.not_quarantined",
     "No quarantine marker about this node's key has ever taken effect here."},
    {"withheld", "operator.quarantine.withheld",
     "This node's key is withheld from serving by a quarantine marker."},
    {"released", "operator.quarantine.released",
     "This node's key was withheld and then released. It serves now, and it did not always \u2014 "
     "a different fact from never having been withheld."},
    {"unreadable", "operator.consent_sla.unreadable",
     "The consent-SLA backlog could not be read. That is not 'nothing overdue'."},
    {"overdue", "operator.consent_sla.overdue",
     "This node is LATE promoting consent revocations it committed to. The sampled attestation "
     "ids beside this are the handles that clear the condition."},
    {"none_overdue", "operator.consent_sla.none_overdue",
     "Every consent revocation this node promised to promote is inside its SLA window."},
    {"no_quota", "operator.peer_quota.no_quota",
     "This backend holds no peer-write quota, so the tripwire reports nothing. That is not a "
     "clean reading."},
    {"not_exercised", "operator.peer_quota.not_exercised",
     "No peer write has been charged against the quota on this process, so its zero is untested "
     "rather than clean."},
    {"clean", "operator.peer_quota.clean",
     "The peer-write quota has been exercised and its slot-denial arithmetic still holds."},
    {"denials", "operator.peer_quota.denials",
     "The peer-write quota recorded slot denials. The tracked-peers cap derivation no longer "
     "holds in this build."},
};

// The note of `token` under the signal's id prefix.
json::Value token_note(std::string_view prefix, std::string_view token) {
  // Both the token and the prefix must match. For `operator.quarantine.` and `unreadable`, the
  // earlier trust_root and key_statements rows match the token but fail the prefix, and the
  // quarantine row is returned. The prefixes passed in end with a dot, so a signal's name cannot
  // match the start of a longer one.
  for (const Explained& e : kNotes) {
    if (e.token == token && e.id.starts_with(prefix)) return note_object(e.id, e.text);
  }
  // A token with no row still gets a note: a quarantine state of `paused` would give the id
  // `operator.quarantine.paused` and the text `paused`. New words in the node's JSON therefore
  // show up at once, but have no prose until a row is added.
  return note_object(std::string(prefix) + std::string(token), token);
}

json::Value node_explanation(std::string_view signal, std::string_view token,
                             const std::string& band, json::Value message) {
  json::Object out;
  out.push_back("signal", json::Value(signal));
  out.push_back("token", json::Value(token));
  out.push_back("band", band);
  out.push_back("message", std::move(message));
  return json::Value(std::move(out));
}

// A missing or non-numeric value counts as 0, so a caller that must tell absence from zero has to
// check first, as the consent_sla step does. The number's text is parsed in base ten up to the
// first character that is not a digit, so `12.5` reads as 12.
std::uint64_t count_of(const json::Value* value) {
  if (value == nullptr || !value->is_number()) return 0;
  return std::strtoull(value->as_number().text.c_str(), nullptr, 10);
}

// Emits six explanations in a fixed order whatever the node holds. Each step derives a token,
// reads the matching band and fetches the note under the signal's own prefix. A missing member
// leads to a fallback token, not to a shorter array.
json::Value node_explains(const json::Value& node) {
  json::Array out;
  // Passes the stored band through as it is, unlike band_of, and falls back to `unknown` only when
  // it is missing or not a string. The drill signal overrides the name because its band sits in
  // the same section as the trust root's own.
  const auto band = [&](std::string_view section, std::string_view name = "band") {
    const json::Value* b = member(node, section, name);
    return text_of(b).value_or("unknown");
  };
  const std::string root = text_of(member(node, "trust_root", "standing")).value_or("unreadable");
  out.push_back(node_explanation("trust_root", root, band("trust_root"),
                                 token_note("operator.trust_root.", root)));
  // This token stays unless drill_freshness is a string, which keeps a node with no walked root
  // apart from one whose root was never drilled.
  std::string drill = "no_root_walked";
  if (const auto freshness = text_of(member(node, "trust_root", "drill_freshness"))) {
    if (*freshness == "Green") {
      drill = "green";
    } else if (*freshness == "Yellow") {
      drill = "yellow";
    } else {
      // Any freshness word other than Green or Yellow lands here. The presence of last_drill_at
      // then splits the case: with it the token is `stale`, without it `never_drilled`. The
      // instant itself is not read.
      drill = member(node, "trust_root", "last_drill_at") != nullptr ? "stale" : "never_drilled";
    }
  }
  out.push_back(node_explanation("trust_root.drill", drill, band("trust_root", "drill_band"),
                                 token_note("operator.drill.", drill)));
  const std::string keys =
      text_of(member(node, "key_statements", "standing")).value_or("unreadable");
  out.push_back(node_explanation("key_statements", keys, band("key_statements"),
                                 token_note("operator.key_statements.", keys)));
  const std::string state = text_of(member(node, "quarantine", "state")).value_or("unreadable");
  out.push_back(node_explanation("quarantine", state, band("quarantine"),
                                 token_note("operator.quarantine.", state)));
  const json::Value* overdue = member(node, "consent_sla", "overdue");
  // Absence is tested before the count, because count_of would turn a missing backlog into 0 and
  // report it as `none_overdue`. A backlog of 3 gives `overdue`.
  const std::string sla = overdue == nullptr      ? "unreadable"
                          : count_of(overdue) > 0 ? "overdue"
                                                  : "none_overdue";
  out.push_back(node_explanation("consent_sla", sla, band("consent_sla"),
                                 token_note("operator.consent_sla.", sla)));
  const json::Value* observation = member(node, "peer_quota", "observation");
  std::string quota = "no_quota";
  if (observation != nullptr && observation->is_object()) {
    // Denials are tested first, so a single one decides the token however many peers are tracked.
    // Zero denials count as `clean` only when tracked_peers is above 0; with both at 0 the quota
    // has not been put to use and the token is `not_exercised`.
    quota = count_of(observation->find("slot_denials")) > 0    ? "denials"
            : count_of(observation->find("tracked_peers")) > 0 ? "clean"
                                                               : "not_exercised";
  }
  out.push_back(node_explanation("peer_quota", quota, band("peer_quota"),
                                 token_note("operator.peer_quota.", quota)));
  return json::Value(std::move(out));
}

json::Value headline(std::string_view band) {
  if (band == "green") {
    return note_object("operator.headline.green",
                       "Every signal this node can compute reads healthy.");
  }
  if (band == "yellow") {
    return note_object("operator.headline.yellow",
                       "This node is serving, and something here warrants a look.");
  }
  if (band == "red") {
    return note_object("operator.headline.red",
                       "At least one signal reads unhealthy. Read the unknown list too: a red "
                       "headline ranks above an unknown and can otherwise hide one behind it.");
  }
  return note_object("operator.headline.unknown",
                     "One or more signals could not be computed. Read the unknown list \u2014 an "
                     "uncomputed signal is not a healthy one.");
}

// The note and the detail are written only when present is false, so callers can build the note
// unconditionally and it is dropped for a source that was read.
json::Value source_entry(std::string_view produced_by, bool present,
                         std::optional<json::Value> unavailable,
                         std::optional<std::string> detail) {
  json::Object out;
  out.push_back("produced_by", json::Value(produced_by));
  out.push_back("present", present);
  if (!present && unavailable) out.push_back("unavailable", std::move(*unavailable));
  if (!present && detail) out.push_back("detail", std::move(*detail));
  return json::Value(std::move(out));
}

}  // namespace

json::Value build_operator_view(const OperatorViewInputs& in) {
  const auto* node = std::get_if<json::Value>(&in.node);
  const auto* snapshot = std::get_if<CarriageSnapshot>(&in.carriage);
  // The reading builders take an optional, so the snapshot is copied into one and the error text
  // stays behind; error_of picks that text up later for the source entry. Carriage and receive
  // share this copy and so describe the same set of counters.
  const std::optional<CarriageSnapshot> carriage_input =
      snapshot != nullptr ? std::optional(*snapshot) : std::nullopt;
  const json::Value carriage = build_carriage_reading(carriage_input);
  const json::Value receive = build_receive_reading(carriage_input);
  const json::Value trace_plane = build_trace_plane_reading(in.trace_corpus, in.now);
  const json::Value ingest = build_ingest_reading(in.ingest);
  const json::Value store = build_store_reading(in.store);

  // The headline: the highest-ranked band, red above unknown; the store takes no part.
  const std::string node_band = node != nullptr ? band_of(node) : "unknown";
  std::string top = node_band;
  json::Array unknown;
  if (node == nullptr) {
    // A node that could not be read is listed once, as `node`. A readable one contributes its own
    // unknown entries with a prefix that sets them apart from this view's readings: `peer_quota`
    // becomes `node.peer_quota`. Entries that are not strings are skipped.
    unknown.emplace_back("node");
  } else if (const json::Value* own = node->find("unknown"); own != nullptr && own->is_array()) {
    for (const json::Value& entry : own->as_array()) {
      if (entry.is_string()) unknown.emplace_back("node." + entry.as_string());
    }
  }
  // Array order is also the order in which these names join the unknown list. A new reading has to
  // be added here to count towards the headline.
  const std::pair<std::string_view, const json::Value*> halves[] = {{"carriage", &carriage},
                                                                    {"receive", &receive},
                                                                    {"trace_plane", &trace_plane},
                                                                    {"ingest", &ingest}};
  for (const auto& [name, reading] : halves) {
    const std::string band = band_of(reading);
    // Strictly greater, so top can only get worse and a tie keeps the current word. With node
    // yellow (1), carriage unknown (2) and receive red (3), top goes from yellow to unknown to
    // red. Carriage still joins the unknown list below, so the red headline does not hide it.
    if (band_rank(band) > band_rank(top)) top = band;
    if (band == "unknown") unknown.emplace_back(name);
  }
  if (std::holds_alternative<std::string>(in.store)) unknown.emplace_back("store");

  // Ingest can be absent in two ways: no snapshot at all, or a snapshot marked as not readable.
  // Both keep it out of composed_from and give its source entry the unavailable note.
  const bool ingest_present = in.ingest && in.ingest->readable;
  json::Array composed;
  if (node != nullptr) composed.emplace_back("node_state");
  if (snapshot != nullptr) composed.emplace_back("edge_metrics");
  if (std::holds_alternative<TraceCorpusAggregate>(in.trace_corpus)) {
    composed.emplace_back("trace_corpus");
  }
  if (std::holds_alternative<StoreFootprint>(in.store)) composed.emplace_back("store_footprint");
  if (ingest_present) composed.emplace_back("ingest_refusals");

  // Accepts each of the variant inputs because all of them carry their error as std::string. The
  // result is empty when the source was read.
  const auto error_of = [](const auto& input) -> std::optional<std::string> {
    if (const auto* e = std::get_if<std::string>(&input)) return *e;
    return std::nullopt;
  };
  json::Object sources;
  sources.push_back(
      "node_state",
      source_entry("fenra_persist::federation::node_state::resolve_node_state", node != nullptr,
                   note_object("operator.source.node_state.unavailable",
                               "This node's state signals could not be read from the substrate, "
                               "so nothing here describes its trust root, key standing, "
                               "quarantine, consent SLA or peer quota. Absence of bad news from "
                               "an unread source is not good news."),
                   error_of(in.node)));
  sources.push_back(
      "edge_metrics",
      source_entry("fenra_edge::observability::EdgeMetrics::snapshot", snapshot != nullptr,
                   note_object("operator.source.edge_metrics.unavailable",
                               "This node's carriage counters could not be read, so nothing here "
                               "describes what it served, withheld, or refused to apply."),
                   error_of(in.carriage)));
  sources.push_back(
      "trace_corpus",
      source_entry("fenra_persist::Engine::storage_summary().trace_events",
                   std::holds_alternative<TraceCorpusAggregate>(in.trace_corpus),
                   note_object("operator.source.trace_corpus.unavailable",
                               "This node's trace corpus could not be read, so nothing here "
                               "describes what it has admitted. Absence of arrivals from an "
                               "unread corpus is not absence of arrivals."),
                   error_of(in.trace_corpus)));
  // No unavailable note is passed for the store, so a failed read shows its error text alone.
  // Ingest below is the reverse: its optional carries no error text, so the note stands alone.
  sources.push_back("store_footprint",
                    source_entry("fenra_persist::Engine::storage_summary()",
                                 std::holds_alternative<StoreFootprint>(in.store), std::nullopt,
                                 error_of(in.store)));
  sources.push_back(
      "ingest_refusals",
      source_entry("fenra_server::ingest_http::IngestRefusals::snapshot", ingest_present,
                   note_object("operator.source.ingest_refusals.unavailable",
                               "This node's ingest refusal ledger could not be read, so nothing "
                               "here describes what the admission gate refused. A gate with no "
                               "reader is what let 8,631 correct refusals a day run unnoticed for "
                               "71 hours."),
                   std::nullopt));

  json::Object volatility;
  // Starts as an empty array so that the member is an array even when the node is missing or holds
  // another type under this name.
  json::Value clock_dependent = json::Value(json::Array{});
  if (node != nullptr) {
    if (const json::Value* c = node->find("clock_dependent"); c != nullptr && c->is_array()) {
      clock_dependent = *c;
    }
  }
  volatility.push_back("clock_dependent", std::move(clock_dependent));
  json::Object local;
  // Of the readings built above, trace_plane is the one that is given in.now. Another reading that
  // depends on the clock would have to be named here too.
  local.push_back("fields", json::Array{json::Value("trace_plane")});
  local.push_back(
      "note", note_object("operator.volatility.clock_dependent_local",
                          "This band is computed on THIS node from a stored instant against the "
                          "read clock, so it moves on elapsed time alone \u2014 no state change, "
                          "no new row. A node that stops admitting traces walks green to yellow "
                          "to red on its own, which is the point: it goes red without anyone "
                          "asking it to."));
  volatility.push_back("clock_dependent_local", json::Value(std::move(local)));
  json::Object process;
  process.push_back("fields", json::Array{json::Value("carriage"), json::Value("receive"),
                                          json::Value("ingest")});
  process.push_back(
      "note", note_object("operator.volatility.process_local",
                          "The carriage, receive and ingest counters are process-local and "
                          "cumulative since this process started. They reset on restart, differ "
                          "between processes serving one node, and are stored nowhere. They are "
                          "a gauge of this process, not a ledger of this node."));
  volatility.push_back("process_local", json::Value(std::move(process)));

  json::Object view;
  view.push_back("as_of", base::format_rfc3339(in.now));
  view.push_back("source_locale", "en");
  view.push_back("band", top);
  view.push_back("headline", headline(top));
  view.push_back("unknown", json::Value(std::move(unknown)));
  view.push_back("composed_from", json::Value(std::move(composed)));
  view.push_back("sources", json::Value(std::move(sources)));
  // Without a node, this member and node_explains are still written, each with a default
  // json::Value, so the document keeps the same set of top-level members.
  view.push_back("node", node != nullptr ? *node : json::Value());
  view.push_back("node_explains", node != nullptr ? node_explains(*node) : json::Value());
  view.push_back("carriage", carriage);
  view.push_back("receive", receive);
  view.push_back("trace_plane", trace_plane);
  view.push_back("ingest", ingest);
  view.push_back("store", store);
  view.push_back("volatility", json::Value(std::move(volatility)));
  return json::Value(std::move(view));
}

}  // namespace fenra::server::node::node_state
