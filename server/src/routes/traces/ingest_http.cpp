/*
 * Turns one posted trace batch into a stored result or a mapped refusal. The pause setting is read
 * first, so a paused node answers before the engine sees the body; otherwise the engine's outcome
 * decides between a 200 with counts and a refusal whose kind token selects the status, the wire
 * detail and the ledger entry. Requests share the ledger and the mesh view through shared
 * pointers.
 */
#include "routes/traces/ingest_http.hpp"

#include <variant>

#include "fenra/base/json/value.hpp"
#include "fenra/base/json/writer.hpp"
#include "fenra/base/log.hpp"
#include "fenra/engine/engine.hpp"
#include "fenra/engine/trace/scrubber.hpp"
#include "fenra/engine/trace_batch_door.hpp"

namespace fenra::server::routes::traces {

namespace json = base::json;

namespace {

constexpr std::string_view kTarget = "fenra_server::ingest_http";

constexpr std::string_view kPausedLog =
    "HTTP ingest REFUSED: a subscribed trust root has paused the trace plane (mesh_config "
    "feature.trace_replication = 0). Nothing was parsed, verified or persisted; rows already "
    "held are untouched. The relief carries a TTL and lifts itself.";
constexpr std::string_view kPausedDetail =
    "A subscribed trust root has paused trace replication on this node via the mesh_config "
    "plane (feature.trace_replication = 0). This is temporary and TTL-bounded; retry later. GET "
    "/v1/mesh-config shows the row, its author and its countdown";

// Accepts lowercase letters, digits and single inner dashes: "node-a" passes, while "", "-a", "a-"
// and "node--a" fail. Uppercase letters fail too.
bool is_slug(std::string_view text) {
  if (text.empty() || text.front() == '-' || text.back() == '-') return false;
  char previous = 0;
  for (char c : text) {
    const bool alnum = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
    if (!alnum && c != '-') return false;
    if (c == '-' && previous == '-') return false;
    previous = c;
  }
  return true;
}

bool is_hex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

}  // namespace

// ---- the mesh view -------------------------------------------------------------------------

void MeshConfigView::publish(std::optional<std::vector<Setting>> reading) {
  // The exclusive lock makes the swap whole, so a reader sees either the old settings or the new
  // ones. Publishing nothing clears the reading, after which every lookup finds nothing.
  std::unique_lock lock(mutex_);
  reading_ = std::move(reading);
}

std::optional<double> MeshConfigView::first(std::string_view key) const {
  std::shared_lock lock(mutex_);
  if (!reading_) return std::nullopt;
  for (const auto& [name, value] : *reading_) {
    if (name == key) return value;
  }
  return std::nullopt;
}

// Each call makes a fresh ledger and view. Copies of the returned struct point at the same pair,
// so a reading published through one copy reaches the handlers holding another.
IngestShared IngestShared::create() {
  return {std::make_shared<IngestRefusals>(base::Instant::now()),
          std::make_shared<MeshConfigView>()};
}

// ---- answers -------------------------------------------------------------------------------

std::string_view key_id_namespace(std::string_view key_id) {
  // Six characters of "agent-" and twelve hexadecimal digits make the 18. A name that fails the
  // digit test still falls through to the next form: "agent-x-abcdefghij" is also 18 long, but
  // ends as "federation_derive_key_id".
  if (key_id.size() == 18 && key_id.starts_with("agent-")) {
    bool hex = true;
    for (char c : key_id.substr(6)) hex = hex && is_hex(c);
    if (hex) return "agent_credits";
  }
  // The last dash splits the name, since the slug before it may hold dashes itself. The tail must
  // be exactly ten characters from a-z and 2-7; a leading dash leaves an empty slug, which is
  // refused.
  const std::size_t dash = key_id.rfind('-');
  if (dash != std::string_view::npos && key_id.size() - dash - 1 == 10 &&
      is_slug(key_id.substr(0, dash))) {
    bool base32 = true;
    for (char c : key_id.substr(dash + 1)) base32 = base32 && ((c >= 'a' && c <= 'z') || (c >= '2' && c <= '7'));
    if (base32) return "federation_derive_key_id";
  }
  return "unrecognized";
}

// An absent optional leaves its member out of the body instead of writing null.
http::Response error_detail_response(int status, std::string_view kind,
                                     const std::optional<std::string>& detail,
                                     const std::optional<std::string_view>& key_id_namespace) {
  json::Object body;
  body.push_back("error", json::Value(kind));
  if (detail) body.push_back("detail", json::Value(*detail));
  if (key_id_namespace) body.push_back("key_id_namespace", json::Value(*key_id_namespace));
  return http::Response::json(status, json::write_compact(json::Value(std::move(body))));
}

// Exact names are used where one prefix spans several statuses: "scrub_external" gives 500 but
// "scrub_treatment_mismatch" gives 422. A kind that matches nothing here ends as 500, and the
// handler then sends its detail to the client, so a new kind whose detail must stay private needs
// handling there as well.
int ingest_refusal_status(std::string_view kind) {
  if (kind.starts_with("schema_")) return 422;
  if (kind.starts_with("verify_")) return 401;
  if (kind == "scrub_external" || kind == "scrub_internal") return 500;
  if (kind == "scrub_treatment_mismatch") return 422;
  if (kind == "sign_keyring") return 500;
  if (kind == "write_scope_refused") return 403;
  if (kind.starts_with("store_") || kind.starts_with("fountain_") ||
      kind.starts_with("aggregation_meta_") || kind.starts_with("storage_contention_")) {
    return 503;
  }
  return 500;
}

http::Response ingest_accord_events(const engine::EngineParts& engine, const IngestShared& shared,
                                    const http::Request& request) {
  // The body reader has already refused what is over the limit: what arrives here is whole.
  const std::optional<double> replication = shared.mesh_config->first("feature.trace_replication");
  // Only a present value equal to 0 pauses ingest. Before the first reading, or when the setting
  // is absent, batches go on to the engine. A paused request is logged but not entered in the
  // refusal ledger.
  if (replication && *replication == 0) {
    base::log::warn(kTarget, kPausedLog, {{"bytes", static_cast<std::uint64_t>(request.body.size())}});
    return error_detail_response(503, "trace_replication_paused", std::string(kPausedDetail),
                                 std::nullopt);
  }

  // The engine has no scrubber of its own here: content stays as sent, and a full_traces batch
  // that no named-entity pass treated is refused by the pipeline.
  static const engine::trace::NullScrubber kScrubber;
  // Receives the refusal's log message and unknown key id, which the outcome itself is not read
  // for.
  engine::TraceBatchRefusalText text;
  const engine::TraceBatchOutcome outcome = engine::receive_and_persist(
      engine, request.body, engine::trace::VerifyMode::Full, kScrubber, &text);

  if (const auto* summary = std::get_if<engine::trace::BatchSummary>(&outcome)) {
    shared.refusals->record_accepted();
    base::log::info(kTarget, "HTTP ingest persisted AccordEventsBatch (verify-before-persist)",
                    {{"envelopes", summary->envelopes_processed},
                     {"trace_events", summary->trace_events_inserted},
                     {"llm_calls", summary->trace_llm_calls_inserted},
                     {"deduplicated", summary->trace_events_conflicted},
                     {"signatures_verified", summary->signatures_verified}});
    json::Object body;
    body.push_back("trace_events_inserted", json::Value(summary->trace_events_inserted));
    body.push_back("trace_llm_calls_inserted", json::Value(summary->trace_llm_calls_inserted));
    // Counts the events the engine reports as conflicted, so a sender can tell them from newly
    // inserted ones.
    body.push_back("deduplicated", json::Value(summary->trace_events_conflicted));
    body.push_back("signatures_verified", json::Value(summary->signatures_verified));
    return http::Response::json(200, json::write_compact(json::Value(std::move(body))));
  }

  const auto& refusal = std::get<engine::TraceBatchRefusal>(outcome);
  const int status = ingest_refusal_status(refusal.kind);
  const bool unknown_key = refusal.kind == "verify_unknown_key";
  // Set only for an unknown key, so other refusals omit the field. A missing id is classified as
  // an empty string and gives "unrecognized".
  std::optional<std::string_view> space;
  if (unknown_key) space = key_id_namespace(text.unknown_key_id.value_or(""));
  shared.refusals->record_refusal(refusal.kind, unknown_key ? text.unknown_key_id : std::nullopt,
                                  base::Instant::now());
  std::vector<base::log::Field> fields{{"error", text.message}, {"kind", refusal.kind}};
  if (space) fields.emplace_back("key_id_namespace", *space);
  fields.emplace_back("status", status);
  base::log::emit(base::log::Level::kWarn, kTarget, "HTTP ingest rejected", fields);
  // Verification, scrub and store refusals carry no detail on the wire.
  std::optional<std::string> detail;
  // The full message is already logged above, so withholding detail here affects only the client.
  // 401 and 503 never carry it, nor do 500s for scrub or keyring kinds; "scrub_treatment_mismatch"
  // does, because its status is 422.
  if (status == 422 || status == 403 || (status == 500 && !refusal.kind.starts_with("scrub_") &&
                                         refusal.kind != "sign_keyring")) {
    detail = refusal.detail;
  }
  return error_detail_response(status, refusal.kind, detail, space);
}

http::Router ingest_router(const engine::EngineParts& engine, IngestShared shared) {
  http::Router router;
  // The engine is captured by reference and must outlive the router and its handlers. The shared
  // state is captured by value, which keeps the ledger and view alive with the handler.
  auto handler = [&engine, shared](const http::Request& request) {
    return ingest_accord_events(engine, shared, request);
  };
  // The engine call verifies every signature and writes the store: it runs on the blocking pool.
  router.post("/v1/ingest/accord-events", handler, http::Run::kBlocking);
  router.post("/lens-api/api/v1/accord/events", handler, http::Run::kBlocking);
  return router;
}

}  // namespace fenra::server::routes::traces
