/*
 * Turns one snapshot of replication counters into two JSON readings, one for rows this node served
 * or withheld and one for rows peers offered to it. Both builders sum the counter maps, pick one
 * row of a standing table by a fixed priority, write its band, word and note through put_standing,
 * and then add the counts behind that choice. The carriage side also sorts withhold reasons into
 * three classes, and the worst class with a non-zero count sets its band. An empty snapshot gives
 * a short reading marked unreadable. The two readings are independent and can be built in either
 * order.
 */
#include "node/node_state/readings.hpp"

#include <algorithm>
#include <array>
#include <string_view>
#include <utility>

namespace fenra::server::node::node_state {

namespace json = base::json;

namespace {

constexpr std::string_view kSource = "fenra_edge::observability::EdgeMetrics::snapshot";
// Reported to the reader as recent_withholds_cap. build_carriage_reading copies the list as it
// comes and does not trim it to this length.
constexpr std::uint64_t kRecentCap = 64;

// Withhold reasons by class; severity rises policy < fault < integrity.
constexpr std::string_view kPolicy[] = {"recipient_not_in_send_set",
                                        "serve_capability_missing",
                                        "serve_capability_not_rooted",
                                        "recipient_not_rooted",
                                        "recipient_capability_restriction",
                                        "config_paused",
                                        "quarantined_author",
                                        "accord_relay_signer_not_seated",
                                        "accord_relay_no_trust_edge",
                                        "accord_relay_object_not_accord",
                                        "chunk_not_in_named_dag",
                                        "blob_arrival_scope_insufficient",
                                        "blob_arrival_group_mismatch",
                                        "blob_discriminator_unheld",
                                        "blob_discriminator_on_derived_address",
                                        "holding_scope_peer_not_in_roster",
                                        "lxmf_propagation_disabled",
                                        "lxmf_destination_not_served",
                                        "lxmf_mailbox_scope_mismatch",
                                        "lxmf_stamp_below_cost",
                                        "lxmf_peer_sync_unsupported",
                                        "lxmf_frame_oversized",
                                        "lxmf_mailbox_full",
                                        "lxmf_retention_expired",
                                        "identity_row_node_not_announced"};
constexpr std::string_view kFault[] = {"local_identity_missing",
                                       "send_set_unresolved",
                                       "serve_capability_read_error",
                                       "trust_root_walk_error",
                                       "quarantine_read_error",
                                       "accord_relay_roster_unresolvable",
                                       "accord_relay_unresolved",
                                       "blob_scope_undeterminable",
                                       "holding_scope_undeterminable",
                                       "holding_scope_projection_unsupported",
                                       "holding_scope_directory_missing",
                                       "holding_scope_authority_unresolved",
                                       "holding_scope_recipient_set_unresolved",
                                       "holding_scope_recipient_read_error",
                                       "lxmf_requester_unidentified",
                                       "identity_row_announce_unresolved",
                                       "group_record_not_member_or_invitee"};
constexpr std::string_view kIntegrity[] = {"envelope_unfetchable",
                                           "row_not_serializable",
                                           "row_hash_undecodable",
                                           "accord_relay_object_unreadable",
                                           "accord_relay_mirror_unbound",
                                           "accord_relay_object_root_unnamed",
                                           "accord_relay_object_root_disagrees",
                                           "holding_scope_public_group",
                                           "lxmf_wire_unparseable"};

// The order carries meaning: severity takes a class's position as its rank, and class_explains is
// written in the same sequence. Reordering the words would change which class is reported as
// worst.
constexpr std::array<std::string_view, 3> kClasses = {"policy", "fault", "integrity"};

template <std::size_t N>
bool listed(const std::string_view (&words)[N], std::string_view word) {
  return std::find(std::begin(words), std::end(words), word) != std::end(words);
}

int severity(std::string_view klass) {
  // The rank is the index in kClasses: policy 0, fault 1, integrity 2. A word that is not there
  // would give 3 and outrank them all, so pass only what withhold_class_of returns.
  return static_cast<int>(std::find(kClasses.begin(), kClasses.end(), klass) - kClasses.begin());
}

json::Value note(std::string_view id, std::string_view text) {
  json::Object out;
  out.push_back("id", json::Value(id));
  out.push_back("text", json::Value(text));
  return json::Value(std::move(out));
}

json::Value class_note(std::string_view klass) {
  if (klass == "policy") {
    return note("operator.withhold_class.policy",
                "A decision this node made on purpose \u2014 consent scope, a serve capability the "
                "peer does not hold, or the producer's own restriction. Working as configured: "
                "change the configuration, not the code.");
  }
  if (klass == "fault") {
    return note("operator.withhold_class.fault",
                "A read or a wiring step failed and the serve path failed closed. This is NOT a "
                "verdict about the peer \u2014 it is this node's fault to fix.");
  }
  return note("operator.withhold_class.integrity",
              "A row this node holds could not be served at all: it would not serialize, its "
              "stored hash would not decode, or advertised bytes were unfetchable. A defect in "
              "local state, not a policy.");
}

json::Value unavailable_note() {
  return note("operator.source.edge_metrics.unavailable",
              "This node's carriage counters could not be read, so nothing here describes what it "
              "served, withheld, or refused to apply.");
}

// An empty map sums to 0, which the standing checks read as nothing having happened. The addition
// is unsigned and wraps past the 64-bit maximum.
std::uint64_t sum(const std::map<std::string, std::uint64_t>& counts) {
  std::uint64_t total = 0;
  for (const auto& [name, count] : counts) total += count;
  return total;
}

json::Value map_json(const std::map<std::string, std::uint64_t>& counts) {
  json::Object out;
  for (const auto& [name, count] : counts) out.push_back(name, count);
  return json::Value(std::move(out));
}

// One outcome a reading can report, with its default band and its note. An empty band means that
// the builder has to work the band out and pass it to put_standing itself.
struct Standing {
  std::string_view word;
  std::string_view band;
  std::string_view note_id;
  std::string_view text;
};

// build_carriage_reading picks rows by position: 0 unreadable, 1 not_exercised, 2 idle, 3 moving,
// 4 withholding. Inserting or moving a row means changing those indexes too, or the reading will
// carry the wrong word and note.
constexpr Standing kCarriage[] = {
    {"unreadable", "unknown", "operator.carriage.unreadable",
     "This node's carriage counters could not be read, so nothing here is a statement about what "
     "it served. This is not 'nothing was withheld' \u2014 it is 'we could not ask'."},
    {"not_exercised", "unknown", "operator.carriage.not_exercised",
     "No replication round has finished on this process, so no serving-path gate has ever run and "
     "the withhold ledger has never been written to. The zero is untested, not clean."},
    {"idle", "green", "operator.carriage.idle",
     "Replication rounds finished, and this node served nothing and withheld nothing: it had "
     "nothing its peers still needed."},
    {"moving", "green", "operator.carriage.moving",
     "This node served rows to its peers and withheld none."},
    {"withholding", "", "operator.carriage.withholding",
     "This node declined to serve rows it held. `withholds_by_reason` names the branch that "
     "declined and `recent_withholds` names to whom \u2014 an idle node reports neither."},
};

// Rows are addressed by the number receive_standing returns, from 0 for unreadable to 5 for
// refusing, so the table and that function must change together. Each row has a fixed band here,
// and only refusing is red.
constexpr Standing kReceive[] = {
    {"unreadable", "unknown", "operator.receive.unreadable",
     "This node's apply counters could not be read, so nothing here is a statement about what it "
     "accepted. This is not 'nothing was refused' \u2014 it is 'we could not ask'."},
    {"not_exercised", "unknown", "operator.receive.not_exercised",
     "No replication round has finished on this process, so nothing has been offered to this "
     "node's apply path. The zero is untested, not clean."},
    {"idle", "green", "operator.receive.idle",
     "Replication rounds finished and no peer offered this node a single row: nothing was "
     "applied, nothing was already held, nothing was refused. Its peers had nothing for it, which "
     "is not the same fact as having applied everything they sent."},
    {"converged", "green", "operator.receive.converged",
     "Peers offered rows and this node already held every one of them, so nothing changed state "
     "and nothing was refused. This is anti-entropy at rest \u2014 traffic is arriving and there "
     "is nothing left to learn from it."},
    {"applying", "green", "operator.receive.applying",
     "Rows a peer offered were admitted here and changed this node's state, and none was refused. "
     "`applied_by_kind` names the planes that moved; `duplicate_total` beside it counts the "
     "offered rows this node already held."},
    {"refusing", "red", "operator.receive.refusing",
     "This node refused rows its peers offered. `apply_refusals_by_kind` names the plane; "
     "`key_apply_refusals_by_reason` names the policy token that refused a key."},
};

// The band is a separate argument because the one for withholding depends on the counts and is not
// in the table. The other standings pass their row's own band.
void put_standing(json::Object& out, const Standing& s, std::string_view band) {
  out.push_back("band", json::Value(band));
  out.push_back("standing", json::Value(s.word));
  out.push_back("explains", note(s.note_id, s.text));
  out.push_back("source", json::Value(kSource));
}

}  // namespace

// Matching is exact, and the three lists share no word, so the order of the tests does not affect
// the result. A reason in none of them gives nullopt, which callers must handle. A new reason
// needs an entry in one list before it counts towards a class.
std::optional<std::string> withhold_class_of(std::string_view reason) {
  if (listed(kPolicy, reason)) return "policy";
  if (listed(kFault, reason)) return "fault";
  if (listed(kIntegrity, reason)) return "integrity";
  return std::nullopt;
}

json::Value build_carriage_reading(const std::optional<CarriageSnapshot>& snapshot) {
  json::Object out;
  if (!snapshot) {
    // The reading ends here with no counts at all. Leaving them out, not writing zeros, keeps a
    // failed read from looking like a quiet node.
    put_standing(out, kCarriage[0], kCarriage[0].band);
    out.push_back("unavailable", unavailable_note());
    return json::Value(std::move(out));
  }
  const CarriageSnapshot& s = *snapshot;
  const std::uint64_t withheld = sum(s.withholds_by_reason);
  const std::uint64_t rounds = sum(s.replication_round_outcomes_total);
  const std::uint64_t served = sum(s.replication_envelopes_served_total);
  // Seeding all three classes with 0 makes each of them appear in withholds_by_class and
  // class_explains even when nothing was withheld for it.
  std::map<std::string, std::uint64_t> by_class = {{"fault", 0}, {"integrity", 0}, {"policy", 0}};
  std::optional<std::string> worst;
  for (const auto& [reason, count] : s.withholds_by_reason) {
    const auto klass = withhold_class_of(reason);
    if (!klass) continue;  // a word outside the vocabulary belongs to no class
    by_class[*klass] += count;
    // Reasons with a count of 0 cannot set the worst class. With config_paused at 4 and
    // trust_root_walk_error at 1, policy is taken first, then fault replaces it because its rank 1
    // is above 0, although its count is smaller. The totals are policy 4 and fault 1.
    if (count > 0 && (!worst || severity(*klass) > severity(*worst))) worst = klass;
  }
  // Withholding is tested first, so a withheld row is reported even if no round has finished. The
  // check for zero rounds comes before the served count, because without a finished round an idle
  // standing would claim more than is known.
  const Standing& standing = withheld > 0  ? kCarriage[4]
                             : rounds == 0 ? kCarriage[1]
                             : served > 0  ? kCarriage[3]
                                           : kCarriage[2];
  // Yellow needs the worst class to be policy. If the only reason is an unlisted one with a count
  // of 2, withheld is 2 while worst stays empty, the comparison fails and the band is red. An
  // unclassified withhold on its own is thus not taken for a deliberate one.
  const std::string_view band =
      withheld > 0 ? (worst == std::optional<std::string>("policy") ? "yellow" : "red")
                   : standing.band;
  put_standing(out, standing, band);
  out.push_back("worst_withhold_class", worst ? json::Value(*worst) : json::Value());
  json::Array explains;
  for (std::string_view klass : kClasses) {
    json::Object item;
    item.push_back("class", json::Value(klass));
    item.push_back("band", klass == "policy" ? "yellow" : "red");
    item.push_back("count", by_class[std::string(klass)]);
    item.push_back("message", class_note(klass));
    explains.emplace_back(std::move(item));
  }
  out.push_back("class_explains", json::Value(std::move(explains)));
  out.push_back("withholds_total", withheld);
  out.push_back("withholds_by_reason", map_json(s.withholds_by_reason));
  out.push_back("withholds_by_class", map_json(by_class));
  json::Array recent;
  for (const auto& w : s.recent_withholds) {
    json::Object item;
    item.push_back("reason", w.reason);
    // The class is looked up again for each recent entry. An unlisted reason keeps its entry, with
    // a default json::Value as the class.
    const auto klass = withhold_class_of(w.reason);
    item.push_back("class", klass ? json::Value(*klass) : json::Value());
    item.push_back("peer_key_id", w.peer_key_id);
    item.push_back("detail", w.detail);
    recent.emplace_back(std::move(item));
  }
  out.push_back("recent_withholds", json::Value(std::move(recent)));
  out.push_back("recent_withholds_cap", kRecentCap);
  out.push_back("served_total", served);
  out.push_back("served_by_kind", map_json(s.replication_envelopes_served_total));
  out.push_back("rounds_total", rounds);
  out.push_back("rounds_by_outcome", map_json(s.replication_round_outcomes_total));
  out.push_back("inbound_backpressure_drops", s.replication_inbound_backpressure_drops);
  return json::Value(std::move(out));
}

// Returns an index into kReceive, with the most telling fact tested first. Either refusal map
// alone is enough for 5, even before a round has finished. After that, 3 applied and 10 duplicate
// rows give 4 (applying), while 0 applied and 10 duplicate give 3 (converged). Finished rounds
// with none of these give 2 (idle).
int receive_standing(const std::optional<CarriageSnapshot>& snapshot) {
  if (!snapshot) return 0;
  const CarriageSnapshot& s = *snapshot;
  if (sum(s.apply_refusals_by_kind) > 0 || sum(s.key_apply_refusals_by_reason) > 0) return 5;
  if (sum(s.replication_round_outcomes_total) == 0) return 1;
  if (sum(s.replication_applied_total) > 0) return 4;
  if (sum(s.replication_duplicate_total) > 0) return 3;
  return 2;
}

json::Value build_receive_reading(const std::optional<CarriageSnapshot>& snapshot) {
  const Standing& standing = kReceive[receive_standing(snapshot)];
  json::Object out;
  put_standing(out, standing, standing.band);
  // Written before the snapshot check, so the unreadable reading carries this note as well.
  out.push_back("note",
                note("operator.receive.decided_denominator",
                     "`decided_total` is every row a peer offered that reached an apply decision "
                     "here: applied plus duplicate plus refused. Bytes this node could not decode "
                     "reach no decision and are counted nowhere, so they are missing from this "
                     "total rather than folded into it."));
  if (!snapshot) {
    out.push_back("unavailable", unavailable_note());
    return json::Value(std::move(out));
  }
  const CarriageSnapshot& s = *snapshot;
  const std::uint64_t applied = sum(s.replication_applied_total);
  const std::uint64_t duplicate = sum(s.replication_duplicate_total);
  const std::uint64_t refused = sum(s.apply_refusals_by_kind);
  out.push_back("applied_total", applied);
  out.push_back("applied_by_kind", map_json(s.replication_applied_total));
  out.push_back("duplicate_total", duplicate);
  out.push_back("duplicate_by_kind", map_json(s.replication_duplicate_total));
  out.push_back("apply_refusals_total", refused);
  out.push_back("apply_refusals_by_kind", map_json(s.apply_refusals_by_kind));
  out.push_back("key_apply_refusals_by_reason", map_json(s.key_apply_refusals_by_reason));
  // Only the by-kind refusals enter this total; the by-reason key counts are reported beside it
  // and not added. With 3 applied, 10 duplicate and 2 refused by kind, the total is 15.
  out.push_back("decided_total", applied + duplicate + refused);
  out.push_back("rounds_total", sum(s.replication_round_outcomes_total));
  return json::Value(std::move(out));
}

}  // namespace fenra::server::node::node_state
