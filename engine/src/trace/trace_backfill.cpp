/*
 * Rebuilds trace attestations from stored trace events. It pages through the whole event
 * projection, groups the rows by trace id and sorts each group by time. Each group becomes an
 * envelope that takes the same path as a freshly ingested trace: settle_trace_envelope picks the
 * inline or manifest form, and trace_attestation_input fills the record for the directory. A
 * refused insert is logged and listed in the report while the loop goes on, but a failure to read
 * a page or canonicalize an envelope ends the run with a FederationError.
 */
#include "fenra/engine/trace/trace_backfill.hpp"

#include <algorithm>
#include <map>
#include <memory>
#include <optional>
#include <string_view>

#include "fenra/base/error.hpp"
#include "fenra/base/instant.hpp"
#include "fenra/base/json/canonical.hpp"
#include "fenra/base/log.hpp"
#include "fenra/codecs/codec.hpp"
#include "fenra/codecs/detail/tagged_walk.hpp"
#include "fenra/codecs/detail/walk.hpp"
#include "fenra/codecs/tagged.hpp"
#include "fenra/engine/engine.hpp"
#include "fenra/engine/trace/trace_attestation.hpp"
#include "fenra/records/federation_error.hpp"

namespace fenra::engine::trace {

namespace {

namespace json = base::json;

constexpr std::string_view kLogTarget = "fenra_persist::engine";
constexpr std::string_view kSkippedEvent =
    "fenra-persist: trace attestation backfill skipped (#478)";

// Each skipped entry is written as a pair of texts, the trace id and then the failure's kind
// token, in the order emplace_back fills them.
constexpr auto kReport = codecs::table<TraceBackfillReport>(
    "TraceBackfillReport", codecs::required("minted", &TraceBackfillReport::minted),
    codecs::required("skipped", &TraceBackfillReport::skipped,
                     codecs::list_of(codecs::pair_of(codecs::Text{}, codecs::Text{}))));

// An absent text becomes an explicit null, so the member stays in the envelope and is part of the
// bytes that get hashed or canonicalized.
json::Value optional_text(const std::optional<std::string>& text) {
  return text ? json::Value(*text) : json::Value(nullptr);
}

// Turns one stored row back into a component. The payload goes whole under "data", while the step
// point and attempt index are also written beside it from the row's columns.
json::Value component_of(const records::TraceEventRow& event) {
  json::Object data;
  for (const auto& [key, value] : event.payload) data.push_back(key, value);
  json::Object component;
  component.push_back("event_type", json::Value(records::word(event.event_type)));
  component.push_back("step_point", optional_text(event.step_point));
  component.push_back("attempt_index",
                      json::Value(static_cast<std::uint64_t>(event.attempt_index)));
  component.push_back("ts", json::Value(base::format_rfc3339(event.ts)));
  component.push_back("data", json::Value(std::move(data)));
  return json::Value(std::move(component));
}

// Every event of the projection, grouped by trace id in id order, each group in reading order.
std::map<std::string, std::vector<records::TraceEventRow>> read_projection(
    const TraceStore& store) {
  // All events are held in memory until the reading ends, because the rows of one trace may be
  // spread over several pages.
  std::map<std::string, std::vector<records::TraceEventRow>> traces;
  std::int64_t cursor = 0;
  for (;;) {
    std::vector<std::pair<std::int64_t, records::TraceEventRow>> page;
    try {
      page = store.fetch_trace_events_page(cursor, kBackfillPageRows, std::nullopt);
    } catch (const base::Error& e) {
      throw records::FederationError::backend(std::string("backfill page: ") + e.what());
    }
    // Only an empty page ends the reading: a short one may be followed by events admitted
    // meanwhile.
    if (page.empty()) return traces;
    for (auto& [event_id, row] : page) {
      // Taking the maximum keeps the cursor from moving backwards, whatever order the rows of a
      // page come in.
      cursor = std::max(cursor, event_id);
      // The key is a copy because the row is moved in the next statement and must keep its own
      // trace_id, which the envelope is later built from.
      std::string trace_id = row.trace_id;
      traces[std::move(trace_id)].push_back(std::move(row));
    }
  }
}

// The kind token of an insert's failure; a store failure that is not a directory error counts
// as the backend's.
std::optional<std::string> insert_refusal(const federation::FederationDirectory& directory,
                                          const records::LocalAttestationInput& input,
                                          std::string& error) {
  try {
    (void)directory.attestation_insert_local(input);
    return std::nullopt;
  } catch (const records::FederationError& e) {
    error = e.what();
    return std::string(e.kind_token());
  } catch (const base::Error& e) {
    // Wrapping the error gives the log the same message form, and the report the same kind token,
    // as a backend failure raised by the directory itself.
    const records::FederationError wrapped = records::FederationError::backend(e.what());
    error = wrapped.what();
    return std::string(wrapped.kind_token());
  }
}

}  // namespace

// Needs at least one event, since front() on an empty span is undefined. The ids, level and schema
// version are taken from the first event alone, so the caller's sort decides which row speaks for
// the trace.
json::Value reassembled_trace_envelope(std::span<const records::TraceEventRow> events) {
  const records::TraceEventRow& first = events.front();
  json::Array components;
  components.reserve(events.size());
  for (const records::TraceEventRow& event : events) components.push_back(component_of(event));

  json::Object trace;
  trace.push_back("trace_id", json::Value(first.trace_id));
  trace.push_back("thought_id", json::Value(first.thought_id));
  trace.push_back("task_id", optional_text(first.task_id));
  trace.push_back("agent_id_hash", json::Value(first.agent_id_hash));
  trace.push_back("trace_level", json::Value(records::word(first.trace_level)));
  trace.push_back("schema_version", json::Value(first.schema_version));
  trace.push_back("components", json::Value(std::move(components)));

  json::Object envelope;
  envelope.push_back("dimension", json::Value(kTraceAttestationDimension));
  envelope.push_back("trace_id", json::Value(first.trace_id));
  envelope.push_back("agent_id_hash", json::Value(first.agent_id_hash));
  // Tells this envelope apart from one made at ingest, which has no such member. It sits outside
  // "trace", so it survives when a large envelope is cut down to a manifest.
  envelope.push_back("reassembled_from_projection", json::Value(true));
  envelope.push_back("trace", json::Value(std::move(trace)));
  return json::Value(std::move(envelope));
}

TraceBackfillReport backfill_trace_attestations(const TraceStore& store) {
  std::map<std::string, std::vector<records::TraceEventRow>> traces = read_projection(store);
  TraceBackfillReport report;
  for (auto& [trace_id, events] : traces) {
    // Time decides first and attempt index breaks ties: attempts 1 and 0 at the same instant come
    // out as 0, 1. Rows equal in both keep their reading order because the sort is stable, so the
    // same rows give the same bytes.
    std::stable_sort(events.begin(), events.end(),
                     [](const records::TraceEventRow& a, const records::TraceEventRow& b) {
                       if (a.ts != b.ts) return a.ts < b.ts;
                       return a.attempt_index < b.attempt_index;
                     });
    TraceEnvelope envelope;
    try {
      envelope = settle_trace_envelope(reassembled_trace_envelope(events), events.size());
    } catch (const json::JcsError& e) {
      // This ends the whole run, unlike a refused insert. Attestations inserted for earlier trace
      // ids are not undone here, and the report is lost with the exception.
      throw records::FederationError::invalid_argument(std::string("backfill canonicalize: ") +
                                                       e.what());
    }
    // Copied rather than referenced, because the events it comes from are released just below.
    const std::string signing_key_id = events.front().signing_key_id;
    // The trace's rows are not needed past this point; their memory goes before the insert.
    std::vector<records::TraceEventRow>().swap(events);
    // The attestation id is derived from the trace id alone, so running the backfill again offers
    // the directory the same id for the same trace.
    const records::LocalAttestationInput input =
        trace_attestation_input(trace_id, signing_key_id, std::move(envelope));
    std::string error;
    if (std::optional<std::string> kind = insert_refusal(store.directory(), input, error)) {
      base::log::warn(kLogTarget, kSkippedEvent, {{"trace_id", trace_id}, {"error", error}});
      // The report carries only the short kind token; the full error text goes to the log alone.
      report.skipped.emplace_back(trace_id, std::move(*kind));
      continue;
    }
    ++report.minted;
  }
  return report;
}

TraceBackfillReport backfill_trace_attestations(const EngineParts& parts) {
  return backfill_trace_attestations(*trace_store_of(parts));
}

std::string trace_backfill_report_json(const TraceBackfillReport& report) {
  std::string out;
  codecs::detail::write_record(kReport, report, out);
  return out;
}

}  // namespace fenra::engine::trace
