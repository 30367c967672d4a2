/*
 * Reduces one snapshot of replication counters, the edge's application counters and three facts
 * about the peers to a JSON report with a single hint. The per-name counters are summed first, and
 * those totals drive the carriage standing, the hint and the reported numbers, so the three agree
 * with each other. The hint comes from an ordered list of tests in which the first match wins, and
 * later texts rely on earlier tests having failed. Nothing is kept between calls.
 */
#include "loops/delivery/round_diagnostics.hpp"

#include <array>
#include <string_view>

#include "fenra/base/json/value.hpp"
#include "fenra/edge/metrics.hpp"

namespace fenra::server::loops::delivery {

namespace json = base::json;

namespace {

using Counts = std::map<std::string, std::uint64_t>;

// Indexed by the numeric value of `receive_standing`, so the order here must follow that enum and
// the enum must have no value above 5; the lookup is not range checked.
constexpr std::array<std::string_view, 6> kReceiveStanding = {
    "unreadable", "not_exercised", "idle", "converged", "applying", "refusing"};

// Sent with each report, so that zeros in the application counters are not read as a replication
// fault.
constexpr std::string_view kApplicationNote =
    "APPLICATION plane only (edge.rs send_*/dispatch_inbound). Anti-entropy replication \u2014 "
    "the plane that carries trace:* \u2014 increments none of these, so 0 here says nothing about "
    "carriage. Read replication_plane.carriage instead (FenraEdge#434).";

constexpr std::string_view kHintNotStarted =
    "delivery not started \u2014 call start_federation_delivery / reprime_federation_delivery";
constexpr std::string_view kHintNoPeer =
    "no peer rooted (knows_peer all false) \u2014 prime never seeded a canonical; check "
    "canonical_bootstrap_hints + prime_canonicals";
constexpr std::string_view kHintDrops =
    "inbound frames DROPPED (round_diagnostics.replication_plane.inbound_backpressure_drops > 0, "
    "FenraEdge#373) \u2014 a responder reply is stalling long enough to park the coordinator "
    "drain and the trace is being LOST. The reverse-path reply is not reaching the peer's current "
    "live link (#353); escalate (reply-over-arrival-link is the held follow-up). Watch "
    "replication_plane.round_outcomes.timed_out and the node log for `responder reply send TIMED "
    "OUT`";
constexpr std::string_view kHintWithheld =
    "this node WITHHELD rows it holds (replication_plane.withholds.total > 0, FenraEdge#433) "
    "\u2014 carriage is being refused at a serving-path gate, not lost in transport. "
    "`withholds.by_reason` names the branch that decided; the serve gate's legs A+B (#379/#386: "
    "the role on the key record AND the delegates_to trust-root walk) are the usual pair";
constexpr std::string_view kHintNoKexGap =
    "peers deliverable (or no kex gap) \u2014 if a deliverable peer still isn't receiving, grep "
    "the node log for `frames=` (Bravindle#25 in-flight loss)";
constexpr std::string_view kHintTimedOut =
    "kex missing + round_timed_out >= round_completed \u2014 the reverse IdentityOccurrence round "
    "is TIMING OUT, not completing. This is canonical round contention under concurrent-peer load "
    "(RUZ/RNS_LIFECYCLE_STATES.md KEX-none RCA; transport-layer ceiling per FenraEdge#370). Check "
    "the canonical's live peer count \u2014 advisory/low-legitimacy peers starving real ones";
constexpr std::string_view kHintSendTimeout =
    "kex missing + transport send timeouts \u2014 reverse round transport timing out; likely "
    "canonical round contention (RUZ KEX-none RCA). Corroborate with "
    "replication_plane.round_outcomes.timed_out. NOTE the plane: send_failures_by_class is the "
    "APPLICATION plane (announce/durable sends), so it corroborates transport health, it does not "
    "measure replication carriage";
constexpr std::string_view kHintUnreachable =
    "kex missing + unreachable \u2014 transport/routing gap: the responder has no Reticulum "
    "destination for us (not rooted at the peer, or path lost), NOT a round-servicing problem";
constexpr std::string_view kHintFirstCycle =
    "kex missing, peer rooted, no round timeouts, withholds or send failures yet \u2014 round may "
    "be mid-first-cycle; if it persists, watch replication_plane.round_outcomes for timed_out "
    "(contention) vs refused (malformed/out-of-state peer)";
constexpr std::string_view kHintOneWay =
    "kex missing: this node's replication plane HAS served rows "
    "(replication_plane.carriage.envelopes_served_total > 0) and NOTHING has been offered back to "
    "its apply path (replication_plane.receive.decided_total == 0, FenraEdge#457) \u2014 carriage "
    "is one-way. The reverse IdentityOccurrence round is not landing back at all (reverse-path to "
    "a NAT'd peer; see #353 / Bravindle#27)";
constexpr std::string_view kHintBothWays =
    "kex missing, but rows have moved in BOTH directions (carriage.envelopes_served_total > 0 and "
    "receive.decided_total > 0) \u2014 the transport is not one-way, so this is the "
    "IdentityOccurrence round specifically failing to complete rather than a reverse-path gap. "
    "Read replication_plane.receive.standing: `applying`/`converged` means peers are reaching us; "
    "check round_outcomes.timed_out for contention";

// An empty map sums to 0, which the standings and the hint read as "nothing happened yet".
std::uint64_t sum(const Counts& counts) {
  std::uint64_t total = 0;
  for (const auto& [name, count] : counts) total += count;
  return total;
}

// A name that was never counted reads as 0. `find` is used because `operator[]` would insert the
// name and cannot be called on a const map.
std::uint64_t at(const Counts& counts, const std::string& key) {
  const auto it = counts.find(key);
  return it == counts.end() ? 0 : it->second;
}

// The map iterates in key order, so the members come out sorted by name without a further step.
json::Value counts_json(const Counts& counts) {
  json::Object out;
  for (const auto& [name, count] : counts) out.push_back(name, json::Value(count));
  return json::Value(std::move(out));
}

// Drops the transport id and merges the same class across transports: `a:timeout` = 2 and
// `b:timeout` = 3 become `timeout` = 5. Only the first colon splits, so `a:x:y` counts under
// `x:y`, and a key with no colon is kept whole.
Counts by_class(const Counts& send_failures) {
  Counts out;
  for (const auto& [key, count] : send_failures) {
    const std::size_t colon = key.find(':');
    out[colon == std::string::npos ? key : key.substr(colon + 1)] += count;
  }
  return out;
}

// The source map has a different comparator and so is a different type, which means the entries
// must be copied as a range.
Counts copy_counts(const std::map<std::string, std::uint64_t, std::less<>>& counts) {
  return Counts(counts.begin(), counts.end());
}

}  // namespace

// Each counter is read on its own, so a frame counted during the call may show in one field and
// not in another.
EdgeCounts edge_counts_of(const edge::EdgeMetrics& metrics) {
  EdgeCounts out;
  out.envelopes_sent_total = copy_counts(metrics.envelopes_sent_total.snapshot());
  out.envelopes_received_total = copy_counts(metrics.envelopes_received_total.snapshot());
  out.send_failures_total = copy_counts(metrics.send_failures_total.snapshot());
  out.routed_to_responder = metrics.replication_routed_to_responder_total.load();
  out.routed_to_initiator = metrics.replication_routed_to_initiator_total.load();
  out.reply_dropped = metrics.replication_reply_dropped_total.load();
  return out;
}

// Takes its inputs as plain values and reads no live counter, so the same arguments give the same
// report.
json::Value build_round_diagnostics(const node::node_state::CarriageSnapshot& s,
                                    const EdgeCounts& application, const PeerFacts& facts) {
  const std::uint64_t served = sum(s.replication_envelopes_served_total);
  const std::uint64_t rounds = sum(s.replication_round_outcomes_total);
  const std::uint64_t withheld = sum(s.withholds_by_reason);
  const std::uint64_t refusals = sum(s.apply_refusals_by_kind);
  const std::uint64_t applied = sum(s.replication_applied_total);
  const std::uint64_t duplicates = sum(s.replication_duplicate_total);
  // Rows that reached a decision on the apply path, whichever way it went: 4 applied, 2 duplicates
  // and 1 refusal give 7. Zero therefore means that no row was decided here at all.
  const std::uint64_t decided = applied + duplicates + refusals;
  // Folded once, because both the hint tests and the application section below use the class names
  // without a transport id.
  const Counts failures = by_class(application.send_failures_total);

  // Stays `idle` when rounds ran but nothing was served or withheld.
  std::string_view carriage_standing = "idle";
  if (withheld > 0) {
    // Tested first, so a single withheld row outranks rows that did move: 50 served and 1 withheld
    // reads `withholding`.
    carriage_standing = "withholding";
  } else if (rounds == 0) {
    carriage_standing = "not_exercised";
  } else if (served > 0) {
    carriage_standing = "moving";
  }
  const std::string_view receive_standing =
      kReceiveStanding[static_cast<std::size_t>(node::node_state::receive_standing(s))];

  const std::uint64_t timed_out = at(s.replication_round_outcomes_total, "timed_out");
  std::string_view hint;
  if (!facts.delivery_started) {
    // The order of this chain matters. While delivery is not started, the counters and peer facts
    // say little, so this answer comes before any that interpret them.
    hint = kHintNotStarted;
  } else if (!facts.any_knows_peer) {
    // No target is known to the transport, so the key exchange tests further down would have no
    // peer to speak about.
    hint = kHintNoPeer;
  } else if (s.replication_inbound_backpressure_drops > 0) {
    // Dropped frames and withheld rows are reported ahead of the key exchange tests, even when
    // each known peer has its keys.
    hint = kHintDrops;
  } else if (withheld > 0) {
    hint = kHintWithheld;
  } else if (!facts.knows_without_kex) {
    // From here on, at least one known peer lacks its encryption keys. The texts below open with
    // "kex missing" and are true only because this branch takes the other case.
    hint = kHintNoKexGap;
  } else if (timed_out > 0 && timed_out >= at(s.replication_round_outcomes_total, "completed")) {
    // The `timed_out > 0` test keeps a fresh node out, since 0 >= 0 would otherwise match. With 3
    // timed out and 3 completed this branch is taken; with 3 and 4 it is not.
    hint = kHintTimedOut;
  } else if (at(failures, "timeout") > 0) {
    // Matches the class after folding, so a timeout on any transport counts.
    hint = kHintSendTimeout;
  } else if (at(failures, "unreachable") > 0) {
    hint = kHintUnreachable;
  } else if (served == 0) {
    // Nothing has been served, so the two texts below, which both say rows were served, would be
    // untrue here.
    hint = kHintFirstCycle;
  } else if (decided == 0) {
    // Rows went out but none was decided on the way in. A refused or duplicate row is enough to
    // leave this branch, because it still proves that something arrived.
    hint = kHintOneWay;
  } else {
    hint = kHintBothWays;
  }

  // Built from the inside out: each section is moved into its parent once complete, so a section
  // must not be touched after its move.
  json::Object carriage;
  carriage.push_back("standing", json::Value(carriage_standing));
  carriage.push_back("envelopes_served_total", json::Value(served));
  carriage.push_back("by_kind", counts_json(s.replication_envelopes_served_total));
  carriage.push_back("rounds_total", json::Value(rounds));
  json::Object withholds;
  withholds.push_back("total", json::Value(withheld));
  withholds.push_back("by_reason", counts_json(s.withholds_by_reason));
  json::Object receive;
  receive.push_back("standing", json::Value(receive_standing));
  receive.push_back("apply_refusals_total", json::Value(refusals));
  receive.push_back("by_kind", counts_json(s.apply_refusals_by_kind));
  receive.push_back("key_refusals_by_reason", counts_json(s.key_apply_refusals_by_reason));
  receive.push_back("applied_total", json::Value(applied));
  receive.push_back("applied_by_kind", counts_json(s.replication_applied_total));
  receive.push_back("duplicate_total", json::Value(duplicates));
  receive.push_back("duplicate_by_kind", counts_json(s.replication_duplicate_total));
  receive.push_back("decided_total", json::Value(decided));
  // The same sum as `rounds_total` under `carriage`; rounds are not counted by direction.
  receive.push_back("rounds_total", json::Value(rounds));
  json::Object routing;
  routing.push_back("routed_to_responder", json::Value(application.routed_to_responder));
  routing.push_back("routed_to_initiator", json::Value(application.routed_to_initiator));
  routing.push_back("reply_dropped", json::Value(application.reply_dropped));
  json::Object replication;
  replication.push_back("carriage", json::Value(std::move(carriage)));
  replication.push_back("withholds", json::Value(std::move(withholds)));
  replication.push_back("receive", json::Value(std::move(receive)));
  replication.push_back("round_outcomes", counts_json(s.replication_round_outcomes_total));
  replication.push_back("inbound_backpressure_drops",
                        json::Value(s.replication_inbound_backpressure_drops));
  replication.push_back("round_routing", json::Value(std::move(routing)));

  json::Object app;
  // Sent and received envelopes are given as totals only, while failures keep their classes
  // because the hint's tests refer to them.
  app.push_back("envelopes_sent_total", json::Value(sum(application.envelopes_sent_total)));
  app.push_back("envelopes_received_total", json::Value(sum(application.envelopes_received_total)));
  app.push_back("send_failures_by_class", counts_json(failures));
  app.push_back("note", json::Value(kApplicationNote));

  json::Object out;
  out.push_back("replication_plane", json::Value(std::move(replication)));
  out.push_back("application_plane", json::Value(std::move(app)));
  out.push_back("hint", json::Value(hint));
  return json::Value(std::move(out));
}

}  // namespace fenra::server::loops::delivery
