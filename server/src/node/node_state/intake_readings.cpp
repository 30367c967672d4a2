/*
 * Turns the trace corpus, ingest ledger and store footprint into JSON objects for the operator
 * view. The trace and ingest builders each pick one row of a standing table by index, and `put`
 * writes its band, word and explanation; the store builder reports sizes without a band. A source
 * that could not be read gives a shorter object that says so. Nothing here keeps state or reads a
 * clock: the trace reading's instant is a parameter. Members appear in the order they are pushed.
 */
#include "node/node_state/intake_readings.hpp"

#include <cmath>

namespace fenra::server::node::node_state {

namespace json = base::json;

namespace {

// An exclusive upper limit: an age of 21599 seconds is live and 21600 is quiet. The `bands` object
// in the trace reading repeats the 6, 24 and 5 as literals, so a change to these three constants
// must be made there as well.
constexpr std::int64_t kGreenMaxSeconds = 6 * 3600;
constexpr std::int64_t kYellowMaxSeconds = 24 * 3600;
// How far ahead of `now` an arrival may be and still count as live: 300 seconds ahead is live, 301
// is `future_dated`.
constexpr std::int64_t kFutureToleranceSeconds = 5 * 60;
// Compared with the refusals that named a signer, not with the whole window count.
constexpr std::uint64_t kSustainedMinRefusals = 60;
constexpr std::uint64_t kStableSignerMax = 8;
// Only reported here. The list itself is cut in compose_view.cpp by kTopSigners, so the two values
// have to agree for the reading to be true.
constexpr std::uint64_t kTopSignersCap = 5;

json::Value note(std::string_view id, std::string_view text) {
  json::Object out;
  out.push_back("id", json::Value(id));
  out.push_back("text", json::Value(text));
  return json::Value(std::move(out));
}

// One possible outcome of a reading. The views point at string literals in the tables below, so a
// row can be held by reference for as long as needed.
struct Standing {
  std::string_view word;
  std::string_view band;
  std::string_view text;
};

// Builds the note id from the section and the word, for example `operator.trace_plane.dark`.
// Renaming a standing therefore changes its note id too.
void put(json::Object& out, std::string_view section, const Standing& s) {
  out.push_back("band", json::Value(s.band));
  out.push_back("standing", json::Value(s.word));
  out.push_back("explains",
                note("operator." + std::string(section) + "." + std::string(s.word), s.text));
}

// build_trace_plane_reading picks rows by position: 0 unreadable, 1 never admitted, 2 future
// dated, 3 live, 4 quiet, 5 dark. Moving or inserting a row means changing those indices with it.
constexpr Standing kTrace[] = {
    {"unreadable", "unknown",
     "This node's trace corpus could not be read, so nothing here is a statement about what it "
     "has admitted. This is not 'no trace has arrived' \u2014 it is 'we could not ask'."},
    {"never_admitted", "unknown",
     "The corpus was read and holds no trace at all: nothing has ever been admitted on this node. "
     "There is no arrival instant to band, so this is an untested zero, not a healthy one \u2014 "
     "and on a node that has been serving for a while it is the same condition as a dark plane."},
    {"future_dated", "unknown",
     "The newest trace in the corpus is stamped in the FUTURE. The timestamp is the producer's own "
     "broadcast clock, so this is a statement about that clock \u2014 and it is called out rather "
     "than banded because a future-dated row pins this reading green indefinitely and would hide "
     "a plane that has actually stopped."},
    {"live", "green",
     "A trace was admitted recently: the plane this node exists to receive on is being fed."},
    {"quiet", "yellow",
     "No trace has been admitted for longer than expected, but not yet long enough to call the "
     "plane dark. A genuinely idle node reads this way; so does the first half of a producer "
     "outage."},
    {"dark", "red",
     "NOTHING HAS BEEN ADMITTED FOR LONGER THAN THIS NODE'S RED THRESHOLD. Arrival is the single "
     "thing this node exists to do. Read the `ingest` reading beside this: a dark plane with a "
     "sustained refusal rate is a producer being correctly rejected, and a dark plane with no "
     "refusals at all means nothing is even reaching this node."},
};

// Also picked by position, in build_ingest_reading. The rows do not follow the order of the tests
// there: `stuck_producer` is row 5 but is tested before `background`, row 4, which is the
// fallback.
constexpr Standing kIngest[] = {
    {"unreadable", "unknown",
     "This node's ingest refusal ledger could not be read, so nothing here is a statement about "
     "what it refused. This is not 'nothing was refused' \u2014 it is 'we could not ask'."},
    {"not_exercised", "unknown",
     "Nothing has been offered to the HTTP ingest path on this process \u2014 no batch accepted "
     "and none refused. The zero is untested, not clean."},
    {"clean", "green",
     "Batches were offered to the HTTP ingest path and none was refused inside the window. "
     "`refused_total` beside this is the whole-process count: a clean window on a process that "
     "refused earlier is a recovery, not an absence."},
    {"unattributed", "yellow",
     "Batches were refused and NOT ONE named a signer: they failed before there was an identity "
     "to record \u2014 malformed bytes, a bad signature, an unsupported schema version. There is "
     "no producer to call, and this is deliberately not reported as a stuck producer: zero "
     "distinct signers is not a small stable identity set."},
    {"background", "yellow",
     "Refusals are present but not sustained from a stable identity set: ordinary probes, stale "
     "clients and churn. Read `distinct_signers` and `unattributed_in_window` before dismissing "
     "it \u2014 a HIGH rate spread across a WIDE identity set is a probe, and a HIGH rate that "
     "named almost nobody is malformed traffic with a stale client mixed into it. Neither is "
     "churn, and neither has one producer to go fix, which is why they read here rather than as "
     "a stuck producer."},
    {"stuck_producer", "red",
     "A SUSTAINED rate of refusals from a SMALL, STABLE set of signers: a producer is stuck in a "
     "retry loop and cannot self-correct. Every one of these refusals is correct \u2014 the gate "
     "is working \u2014 which is exactly why the aggregate needs its own reading. `top_signers` "
     "names who to go fix."},
};

std::string utc_z(base::Instant at) { return base::format_rfc3339(at); }

// A floating-point JSON number: a whole value keeps ".0" so readers see a float.
json::Value float_number(double value) {
  std::string text = json::Value(value).as_number().text;
  // A text of "12" becomes "12.0"; one that already has a point or an exponent, such as "0.5" or
  // "1e21", is left alone.
  if (text.find_first_of(".eE") == std::string::npos) text += ".0";
  return json::Value(json::Number{std::move(text)});
}

}  // namespace

// Has three exits: an unread corpus, a corpus without an arrival instant, and a banded age. The
// source, note and bands are written before the first of them, so they are present whichever is
// taken.
json::Value build_trace_plane_reading(
    const std::variant<TraceCorpusAggregate, std::string>& aggregate, base::Instant now) {
  json::Object out;
  out.push_back("source", "fenra_persist::Engine::storage_summary().trace_events");
  out.push_back(
      "note",
      note("operator.trace_plane.producer_asserted_ts",
           "`last_admitted_at` is MAX(trace_events.admitted_at) \u2014 when THIS node last "
           "accepted a trace, on its own clock (FenraPersist#606, persist v32.1.0). It is no "
           "longer the producer's assertion, so a peer with a skewed clock can no longer move "
           "this node's liveness reading. `None` on a corpus whose rows all predate the admission "
           "column: that reads as `never_admitted`, which is honest \u2014 this node cannot say "
           "when it last accepted one \u2014 and deliberately NOT a fallback to the producer's "
           "timestamp, which would reinstate the very coupling this replaced. A far-future row is "
           "still called out as `future_dated`."));
  json::Object bands;
  bands.push_back("green_max_hours", 6);
  bands.push_back("yellow_max_hours", 24);
  bands.push_back("future_tolerance_minutes", 5);
  out.push_back("bands", json::Value(std::move(bands)));
  // This exit writes no `rows`, `last_admitted_at` or `age_seconds`, so a failed read cannot be
  // mistaken for a count of zero.
  if (const auto* error = std::get_if<std::string>(&aggregate)) {
    put(out, "trace_plane", kTrace[0]);
    out.push_back("unavailable",
                  note("operator.source.trace_corpus.unavailable",
                       "This node's trace corpus could not be read, so nothing here describes what "
                       "it has admitted. Absence of arrivals from an unread corpus is not absence "
                       "of arrivals."));
    out.push_back("detail", *error);
    return json::Value(std::move(out));
  }
  const TraceCorpusAggregate& a = std::get<TraceCorpusAggregate>(aggregate);
  out.push_back("rows", a.rows);
  // Decided by the missing instant, not by the row count, so a corpus with rows but no instant
  // lands here too. Both time members are written as null to keep the keys present.
  if (!a.last_admitted_at) {
    put(out, "trace_plane", kTrace[1]);
    out.push_back("last_admitted_at", json::Value());
    out.push_back("age_seconds", json::Value());
    return json::Value(std::move(out));
  }
  // Positive when the arrival lies in the past, negative when it is ahead of `now`. The division
  // below stays in 128 bits and narrows only once the value is in seconds.
  const __int128 nanos = now.unix_nanos() - a.last_admitted_at->unix_nanos();
  constexpr __int128 kBillion = 1'000'000'000;
  // Banded on the floor of the age; written truncated toward zero.
  const std::int64_t floor_age = static_cast<std::int64_t>(
      nanos >= 0 ? nanos / kBillion : -((-nanos + kBillion - 1) / kBillion));
  // The two roundings differ only for negative ages with a fraction. At -300.5 seconds the floor
  // is -301, which is past the tolerance and reads `future_dated`, while the written age is -300.
  const std::int64_t written_age = static_cast<std::int64_t>(nanos / kBillion);
  // The future test has to come first: a negative age is also below the green limit and would
  // otherwise read as live. After it the limits rise, so 86399 seconds is quiet and 86400 is dark.
  const Standing& standing = floor_age < -kFutureToleranceSeconds ? kTrace[2]
                             : floor_age < kGreenMaxSeconds       ? kTrace[3]
                             : floor_age < kYellowMaxSeconds      ? kTrace[4]
                                                                  : kTrace[5];
  put(out, "trace_plane", standing);
  out.push_back("last_admitted_at", utc_z(*a.last_admitted_at));
  out.push_back("age_seconds", written_age);
  return json::Value(std::move(out));
}

// Chooses the standing from the window's counts, then writes those counts beside it so a reader
// can check the choice. The thresholds are written before the unreadable exit and so appear in
// both forms.
json::Value build_ingest_reading(const std::optional<IngestRefusalSnapshot>& snapshot) {
  json::Object out;
  out.push_back("source", "fenra_server::ingest_http::IngestRefusals::snapshot");
  out.push_back("note",
                note("operator.ingest.http_path_only",
                     "This reading covers the HTTP ingest path only. A batch that arrives over the "
                     "Reticulum relay is verified by the same persist gate but is not counted "
                     "here, so a clean ingest reading is not a statement about every way a trace "
                     "can be offered to this node."));
  json::Object thresholds;
  thresholds.push_back("sustained_min_refusals_in_window", kSustainedMinRefusals);
  thresholds.push_back("stable_signer_max", kStableSignerMax);
  thresholds.push_back("top_signers_cap", kTopSignersCap);
  out.push_back("thresholds", json::Value(std::move(thresholds)));
  // An absent snapshot and one marked not readable give the same answer, with no counts at all.
  if (!snapshot || !snapshot->readable) {
    put(out, "ingest", kIngest[0]);
    out.push_back("unavailable",
                  note("operator.source.ingest_refusals.unavailable",
                       "This node's ingest refusal ledger could not be read, so nothing here "
                       "describes what the admission gate refused. A gate with no reader is what "
                       "let 8,631 correct refusals a day run unnoticed for 71 hours."));
    return json::Value(std::move(out));
  }
  const IngestRefusalSnapshot& s = *snapshot;
  // The comparison keeps the unsigned subtraction from wrapping to a huge number, which would pass
  // the sustained test, if the unattributed count were ever the larger.
  const std::uint64_t attributed = s.refusals_in_window > s.unattributed_in_window
                                       ? s.refusals_in_window - s.unattributed_in_window
                                       : 0;
  // The order of the tests matters. An empty window is split on the process totals, and zero
  // signers is taken out before the `<= 8` test, which it would pass. With 3 signers and 200
  // refusals, 150 unattributed leaves 50 attributed and reads `background`; 130 unattributed
  // leaves 70 and reads `stuck_producer`. The same 70 spread over 9 signers is `background` again.
  const Standing& standing =
      s.refusals_in_window == 0
          ? (s.accepted_total == 0 && s.refused_total == 0 ? kIngest[1] : kIngest[2])
      : s.distinct_signers == 0                                                       ? kIngest[3]
      : attributed >= kSustainedMinRefusals && s.distinct_signers <= kStableSignerMax ? kIngest[5]
                                                                                      : kIngest[4];
  put(out, "ingest", standing);
  out.push_back("observed_since", base::format_rfc3339(s.observed_since));
  out.push_back("window_seconds", s.window_seconds);
  out.push_back("refusals_in_window", s.refusals_in_window);
  // Stays 0.0 for a window under one second, which avoids dividing by zero. Otherwise the count is
  // scaled to an hour: 30 refusals in 1800 seconds give 60.0. JSON has no infinity or NaN, so a
  // rate that is not finite is written as null.
  json::Value per_hour = float_number(0.0);
  if (s.window_seconds >= 1) {
    const double rate =
        static_cast<double>(s.refusals_in_window) * 3600.0 / static_cast<double>(s.window_seconds);
    per_hour = std::isfinite(rate) ? float_number(rate) : json::Value();
  }
  out.push_back("refusals_per_hour", per_hour);
  out.push_back("distinct_signers", s.distinct_signers);
  out.push_back("unattributed_in_window", s.unattributed_in_window);
  json::Array top;
  // Keeps the order of the snapshot, which snapshot_ingest_refusals ranks from most refusals to
  // fewest.
  for (const auto& [signer, refusals] : s.top_signers) {
    json::Object item;
    item.push_back("signer_id", signer);
    item.push_back("refusals", refusals);
    top.emplace_back(std::move(item));
  }
  out.push_back("top_signers", json::Value(std::move(top)));
  json::Object kinds;
  // The source is a sorted map, so the kinds come out in key order whatever order the refusals
  // arrived in.
  for (const auto& [kind, count] : s.by_kind) kinds.push_back(kind, count);
  out.push_back("by_kind", json::Value(std::move(kinds)));
  out.push_back("accepted_total", s.accepted_total);
  out.push_back("refused_total", s.refused_total);
  out.push_back("window_truncated", s.window_truncated);
  return json::Value(std::move(out));
}

// Carries no band or standing. On a read error the object holds the single member `unreadable`
// with the error's text.
json::Value build_store_reading(const std::variant<StoreFootprint, std::string>& footprint) {
  json::Object out;
  if (const auto* error = std::get_if<std::string>(&footprint)) {
    out.push_back("unreadable", *error);
    return json::Value(std::move(out));
  }
  const StoreFootprint& f = std::get<StoreFootprint>(footprint);
  json::Object tables;
  for (const StoreTable& table : f.tables) {
    json::Object entry;
    entry.push_back("rows", table.rows);
    // The key is left out, not written as 0, when sizes cannot be measured; otherwise a reader
    // could take the zero for a real size.
    if (f.bytes_measurable) entry.push_back("bytes", table.bytes);
    tables.push_back(table.name, json::Value(std::move(entry)));
  }
  out.push_back("tables", json::Value(std::move(tables)));
  out.push_back("total_disk_bytes", f.total_disk_bytes);
  out.push_back("bytes_measurable", f.bytes_measurable);
  // Follows the same rule as the per-table bytes, while `total_disk_bytes` is written in both
  // cases and `bytes_measurable` tells the reader which case applies.
  if (f.bytes_measurable) out.push_back("dark_bytes", f.dark_bytes);
  json::Object not_measured;
  not_measured.push_back(
      "wal_bytes",
      note("operator.store.wal_bytes_not_measured",
           "The write-ahead log is excluded from this total on BOTH backends \u2014 SQLite's "
           "figure counts database pages and PostgreSQL's counts the database, and the WAL is "
           "neither \u2014 and persist exposes no reader for it. On SQLite it is now BOUNDED "
           "(persist v38.4.0 sets a checkpoint threshold; before that it reached 218 MB against a "
           "1.26 GB store), so it is a known small remainder there rather than an open-ended one. "
           "Either way it is not a number this surface can show you."));
  // Added only when the per-table sizes were dropped above. The `wal_bytes` note is there
  // regardless, so `not_measured` is never an empty object.
  if (!f.bytes_measurable) {
    not_measured.push_back(
        "per_table_bytes",
        note("operator.store.per_table_bytes_not_measured",
             "Per-table BYTES read as 0 on SQLite builds without dbstat, so row counts are "
             "reported instead. A zero here means the size was not measured, never that the table "
             "is empty."));
  }
  out.push_back("not_measured", json::Value(std::move(not_measured)));
  return json::Value(std::move(out));
}

}  // namespace fenra::server::node::node_state
