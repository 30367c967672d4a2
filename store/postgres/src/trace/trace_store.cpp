// Trace ingest's store on PostgreSQL: every call takes its own pooled client; nothing held
// between calls.

#include "fenra/store/postgres/trace_store.hpp"

#include <string>
#include <utility>
#include <vector>

#include "fenra/codecs/trace_features.hpp"
#include "fenra/store/postgres/backend.hpp"
#include "fenra/store/postgres/directory/postgres_directory.hpp"
#include "fenra/store/postgres/paged_reads.hpp"
#include "fenra/store/postgres/trace_detail.hpp"
#include "fenra/store/postgres/trace_insert.hpp"
#include "fenra/store/postgres/trace_keys.hpp"
#include "fenra/store/postgres/trace_public_keys.hpp"
#include "fenra/store/trace.hpp"

namespace fenra::store::postgres {

namespace {

using namespace store::trace;

// Adapts the TraceStore interface to this namespace's free functions. Most calls hand over the
// backend's pool, while attestations and the federation directory go through directory_. The
// methods can be const even when they write, because what they change lives in the database and
// not in a member.
class PostgresTraceStore final : public TraceStore {
 public:
  // Takes a share in both objects. Neither pointer is checked here or before it is dereferenced
  // later, so both must be non-null.
  PostgresTraceStore(std::shared_ptr<store::postgres::PostgresBackend> backend,
                     std::shared_ptr<const store::postgres::PostgresDirectory> directory)
      : backend_(std::move(backend)), directory_(std::move(directory)) {}

  // The reference points into the object that directory_ holds, so a caller must not keep it
  // beyond the life of this store unless it owns a share of the directory itself.
  const federation::FederationDirectory& directory() const override { return *directory_; }

  std::optional<std::string> lookup_public_key(std::string_view key_id) const override {
    return store::postgres::lookup_live_public_key(backend_->pool(), key_id);
  }

  LiveKeySample sample_public_keys(std::size_t limit) const override {
    // Not const, so that the id list can be moved out below instead of copied.
    store::postgres::LiveFederationKeys keys =
        store::postgres::sample_live_public_keys(backend_->pool(), limit);
    // The count is passed on as the sampling call reported it and is not recomputed from the
    // number of ids.
    return LiveKeySample{keys.count, std::move(keys.key_ids)};
  }

  // Pages by event id. The caller passes the last id it received as the next after_event_id, and
  // an empty page means that nothing newer matches.
  std::vector<std::pair<std::int64_t, records::TraceEventRow>> fetch_trace_events_page(
      std::int64_t after_event_id, std::int64_t limit,
      const std::optional<std::string>& agent_id_hash) const override {
    return store::postgres::fetch_trace_events_page(backend_->pool(), after_event_id, limit,
                                                    agent_id_hash);
  }

  std::vector<store::LocalWriteOutcome> insert_local_attestations(
      std::span<const records::LocalAttestationInput> inputs) const override {
    // The directory does this write, and one outcome list comes back to the caller unchanged.
    return directory_->attestation_insert_local_batch(inputs);
  }

  TraceEventCounts insert_trace_events(
      std::span<const records::TraceEventRow> rows) const override {
    // The free function has its own count type, so the two numbers are copied into the interface's
    // type and callers need not know the PostgreSQL one.
    const store::postgres::TraceInsertCounts counts =
        store::postgres::insert_trace_events(backend_->pool(), rows);
    return TraceEventCounts{counts.inserted, counts.conflicted};
  }

  std::uint64_t insert_trace_llm_calls(std::span<const records::LlmCallRow> rows) const override {
    return store::postgres::insert_trace_llm_calls(backend_->pool(), rows);
  }

  // Turns the entries into three parallel lists, which the update takes as separate arguments.
  // Entries (t1, h1, f1) and (t2, h2, f2) become {t1, t2}, {h1, h2} and the encoded {f1, f2}. An
  // empty batch still makes the call, with three empty lists.
  void update_features_batch(std::span<const FeatureEntry> entries) const override {
    std::vector<std::string> trace_ids;
    std::vector<std::string> thought_ids;
    std::vector<std::string> features;
    trace_ids.reserve(entries.size());
    thought_ids.reserve(entries.size());
    features.reserve(entries.size());
    // Position i in each list must describe the same entry, so an entry may not be skipped in one
    // list alone. Encoding finishes for the whole batch before the update is called, so an
    // encoding that throws leaves the database untouched.
    for (const FeatureEntry& entry : entries) {
      trace_ids.push_back(entry.trace_id);
      thought_ids.push_back(entry.thought_id);
      features.push_back(codecs::write_features(entry.features));
    }
    store::postgres::update_trace_features(backend_->pool(), trace_ids, thought_ids, features);
  }

 private:
  // Shared, so the pool outlives whichever other holder lets go of the backend first.
  std::shared_ptr<store::postgres::PostgresBackend> backend_;
  std::shared_ptr<const store::postgres::PostgresDirectory> directory_;
};

// Adapts the TraceRecords interface in the same way, but needs only the backend. The postgres::
// prefix on the calls matters: many methods share their name with the free function they call, and
// an unqualified name would find the member first.
class PostgresTraceRecords final : public TraceRecords {
 public:
  explicit PostgresTraceRecords(std::shared_ptr<PostgresBackend> backend)
      : backend_(std::move(backend)) {}

  std::optional<records::Features> read_features(const std::string& trace_id,
                                                 const std::string& thought_id) const override {
    return postgres::read_features(backend_->pool(), trace_id, thought_id);
  }
  void write_features(const std::string& trace_id, const std::string& thought_id,
                      const records::Features& features) const override {
    postgres::write_features(backend_->pool(), trace_id, thought_id, features);
  }
  Classifications read_classifications(const std::string& trace_id,
                                       const std::string& thought_id) const override {
    return postgres::read_classifications(backend_->pool(), trace_id, thought_id);
  }
  void write_classifications(const std::string& trace_id, const std::string& thought_id,
                             const Classifications& classifications) const override {
    postgres::write_classifications(backend_->pool(), trace_id, thought_id, classifications);
  }

  // The agent hash and the signature key id are both plain strings, so swapping them would still
  // compile. Keep the order when changing this call.
  DsarDeleteReport delete_traces_for_agent(const std::string& agent_id_hash,
                                           const std::string& signature_key_id,
                                           bool include_federation_key) const override {
    return postgres::delete_traces_for_agent(backend_->pool(), agent_id_hash, signature_key_id,
                                             include_federation_key);
  }
  // The erasure time comes from the caller instead of being read from a clock here.
  TraceErasureReport delete_traces_for_agent_id_hash(const std::string& agent_id_hash,
                                                     base::Instant erased_at) const override {
    return postgres::delete_traces_for_agent_id_hash(backend_->pool(), agent_id_hash, erased_at);
  }

  std::optional<std::string> register_accord_public_key(
      const std::string& signature_key_id, const std::string& public_key_b64,
      const std::string& algorithm, const std::optional<std::string>& description,
      const std::optional<base::Instant>& expires_at,
      const std::optional<std::string>& added_by) const override {
    // This call takes the whole backend, where the others in this class take just its pool. Key
    // id, key and algorithm are three strings in a row, so the compiler would not notice a changed
    // order.
    return postgres::register_accord_public_key(*backend_, signature_key_id, public_key_b64,
                                                algorithm, description, expires_at, added_by);
  }

  std::string list_trace_summaries(const rq::TraceFilter& filter,
                                   const std::optional<rq::TraceCursor>& cursor, std::int64_t limit,
                                   const rq::CallerScope& scope) const override {
    return postgres::list_trace_summaries(backend_->pool(), filter, cursor, limit, scope);
  }
  // Encodes the summary here, because the query returns a struct. A trace that does not exist and
  // one outside the caller's scope both give nullopt.
  std::optional<std::string> get_trace_summary(const std::string& trace_id,
                                               const rq::CallerScope& scope) const override {
    const std::optional<rq::TraceSummary> summary =
        postgres::get_trace_summary(backend_->pool(), scope, trace_id);
    if (!summary) return std::nullopt;
    // Only the encoding sits inside the try, so a failed query keeps its own error type and
    // message. An encoding failure leaves as a plain base::Error with the prefix, whatever derived
    // type was caught.
    try {
      return rq::write_json(*summary);
    } catch (const base::Error& error) {
      throw base::Error(std::string("TraceSummary encode: ") + error.what());
    }
  }
  std::optional<std::string> get_trace_detail(const std::string& trace_id,
                                              const rq::CallerScope& scope) const override {
    // The free function already returns JSON. It takes the scope before the trace id, the reverse
    // of this method's order.
    return postgres::get_trace_detail(backend_->pool(), scope, trace_id);
  }
  // The limit check reads the size back as signed, so a negative one is named as given.
  std::string list_tasks(const rq::TaskFilter& filter, const std::optional<rq::TaskCursor>& cursor,
                         std::int64_t limit, const rq::CallerScope& scope) const override {
    // A limit of -1, for instance, travels as 18446744073709551615.
    return postgres::list_tasks(backend_->pool(), scope, filter, cursor,
                                static_cast<std::uint64_t>(limit));
  }
  std::string list_llm_calls(const LlmCallFilter& filter,
                             const std::optional<LlmCallCursor>& cursor,
                             std::int64_t limit) const override {
    return postgres::list_llm_calls(backend_->pool(), filter, cursor, limit);
  }
  std::string aggregate_llm_costs(const LlmCallFilter& filter) const override {
    return postgres::aggregate_llm_costs(backend_->pool(), filter);
  }

 private:
  std::shared_ptr<PostgresBackend> backend_;
};

}  // namespace

// The classes sit in an unnamed namespace, so other source files can create them only through
// these two factories. The caller owns the returned store alone, while the backend and directory
// stay shared.
std::unique_ptr<trace::TraceStore> make_trace_store(
    std::shared_ptr<PostgresBackend> backend, std::shared_ptr<const PostgresDirectory> directory) {
  return std::make_unique<PostgresTraceStore>(std::move(backend), std::move(directory));
}

// Passing a copy of the pointer given to make_trace_store lets both objects work on one pool.
std::unique_ptr<trace::TraceRecords> make_trace_records(std::shared_ptr<PostgresBackend> backend) {
  return std::make_unique<PostgresTraceRecords>(std::move(backend));
}

}  // namespace fenra::store::postgres
