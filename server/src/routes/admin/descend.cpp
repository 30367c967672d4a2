/*
 * Evicts what the selected keys hold, after a commit backed by a quorum of two, and records one
 * event per key. The quorum ids are read separately from the same body as the commit, and both go
 * into a single validation before anything is changed. A selection with a time bound skips the
 * eviction for all its keys but still records their events. Eviction and recording failures are
 * returned as data in each key's entry, so the loop carries on. The router at the end binds the
 * node and the eviction function to the route.
 */
#include "routes/admin/descend.hpp"

#include <exception>
#include <memory>
#include <optional>
#include <stdexcept>
#include <utility>

#include "routes/admin/commit.hpp"
#include "routes/admin/gate.hpp"
#include "node/replies/reply.hpp"
#include "routes/admin/selection.hpp"
#include "fenra/base/json/reader.hpp"
#include "fenra/base/log.hpp"
#include "fenra/engine/engine.hpp"
#include "fenra/records/hard_case_event.hpp"

namespace fenra::server::routes::admin {

namespace json = base::json;

namespace {

constexpr std::string_view kTarget = "fenra_server::admin_ops";
constexpr std::string_view kOp = "descend";
// Reported in the log and the reply; it takes no part in validation.
constexpr int kTier = 3;
constexpr std::string_view kScope = "slash";
// Used both for validation and for the `required` member of the reply, so the number enforced and
// the number reported cannot drift apart.
constexpr std::size_t kQuorum = 2;

// The fixed answer for a bounded commit. It has the same `performed` and `refusal` members as a
// failed eviction, so a client can test `performed` first in either case.
json::Value bounded_payload() {
  json::Object out;
  out.push_back("performed", false);
  out.push_back("refusal", "bounded_descent_unsupported");
  out.push_back(
      "message",
      message_object(
          "admin.descend.bounded_unsupported",
          "A time-bounded judgement cannot drive an unbounded eviction. The substrate's only "
          "actor-keyed descent takes the whole corpus, which would destroy the history this "
          "bound deliberately leaves standing. The time-bounded removal that IS implemented is "
          "de-admission with a history bound."));
  return json::Value(std::move(out));
}

// The eviction of one target: the report's three counts, or the failure's text.
json::Value evict(const DescentNode& descent, const std::string& target, base::Instant now) {
  // Does not pass an eviction's standard exceptions on: they become an entry with performed false,
  // and the targets already evicted keep their results in the reply.
  json::Object out;
  try {
    // An empty function means a node without an engine. Throwing inside the try sends this case
    // down the same path as a failed eviction.
    if (!descent.evict_actor) throw std::runtime_error("this node holds no engine to evict with");
    const engine::EvictActorReport report = descent.evict_actor(target, now);
    json::Object counts;
    counts.push_back("blobs_evicted", report.blobs_evicted);
    counts.push_back("withdraws_emitted", report.withdraws_emitted);
    counts.push_back("withdraws_failed", report.withdraws_failed);
    // Set only after the eviction has returned, so a throw cannot leave a true `performed` behind.
    // It stays true when withdraws_failed is above zero, so that count has to be read as well.
    out.push_back("performed", true);
    out.push_back("report", json::Value(std::move(counts)));
  } catch (const std::exception& error) {
    out.push_back("performed", false);
    out.push_back("refusal", "evict_failed");
    out.push_back("error", std::string(error.what()));
  }
  return json::Value(std::move(out));
}

// Roots come from a set and ids from a list, so the two arrays may differ in length and do not
// pair up by position. Ids d1 and d2 issued by roots r1 and r2 give distinct_roots 2.
json::Value quorum_json(const ValidatedCommit& validated) {
  json::Array roots;
  for (const std::string& root : validated.quorum_roots) roots.emplace_back(root);
  json::Array ids;
  for (const std::string& id : validated.quorum_delegation_ids) ids.emplace_back(id);
  json::Object out;
  out.push_back("required", static_cast<std::uint64_t>(kQuorum));
  out.push_back("distinct_roots", static_cast<std::uint64_t>(validated.quorum_roots.size()));
  out.push_back("roots", json::Value(std::move(roots)));
  out.push_back("delegation_ids", json::Value(std::move(ids)));
  return json::Value(std::move(out));
}

}  // namespace

DescentNode descent_node_of(const engine::EngineHandle* engine) {
  DescentNode node;
  // The empty seam does not stop the route: an unbounded commit still validates, and each target
  // then reports evict_failed.
  if (engine == nullptr) return node;
  node.evict_actor = [engine](const std::string& key_id, base::Instant now) {
    // Checked on every call and before the engine's parts are taken, because the function is made
    // once and may run much later. The engine is held by plain pointer and has to outlive it.
    engine->ensure_usable();
    // The route already runs on the blocking pool: the eviction runs here, not nested.
    return engine::evict_actor(engine->parts(), key_id, now);
  };
  return node;
}

// Picks out the further delegation ids and skips the rest. An absent member and an empty array
// both give an empty list; whether that is enough is left to the validation.
std::vector<std::string> read_descend_quorum(std::string_view body) {
  json::Reader reader(body);
  std::optional<std::vector<std::string>> ids;
  reader.begin_object("struct DescendRequest");
  while (const auto key = reader.next_key()) {
    if (*key != "quorum_delegation_ids") {
      reader.skip_value();  // the commit reader reads these from the same object
      continue;
    }
    if (ids) throw reader.error("duplicate field `quorum_delegation_ids`");
    // Filled before the array is read, so even an empty array marks the member as seen and a
    // second one is refused.
    ids.emplace();
    reader.begin_array();
    while (reader.next_element()) ids->push_back(reader.read_string());
  }
  reader.finish();
  return ids ? std::move(*ids) : std::vector<std::string>{};
}

http::Response descend(const http::Request& request, const AdminNode& node,
                       const DescentNode& descent) {
  auto gate = admin_gate(request, node);
  if (auto* refusal = std::get_if<http::Response>(&gate)) return std::move(*refusal);
  const std::string& acting = std::get<std::string>(gate);

  std::vector<std::string> quorum_ids;
  Commit commit;
  try {
    // Parsed first, so a malformed body is reported by the general parser before the quorum reader
    // touches it. A standard exception from any of the four steps becomes the same 400 reply.
    const json::Value body = json::parse(request.body);
    quorum_ids = read_descend_quorum(request.body);
    refuse_repeated_members(request.body, true);
    commit = read_commit(body);
  } catch (const std::exception& error) {
    return refusal_reply(400, "bad_request", "admin.refusal.bad_request",
                         "The request body could not be parsed: " + std::string(error.what()));
  }
  // The ids in quorum_ids count in addition to the commit's own delegation. Nothing has been
  // evicted yet, so a refusal here leaves every key untouched.
  auto validation = validate_commit(*node.directory, acting, commit, kScope, quorum_ids, kQuorum);
  if (auto* refusal = std::get_if<http::Response>(&validation)) return std::move(*refusal);
  const ValidatedCommit& validated = std::get<ValidatedCommit>(validation);

  // One instant for every eviction and every hard case of this descent.
  const base::Instant now = base::Instant::now();
  const std::optional<base::Instant>& after = commit.selection.after;
  // Decided once for the request: either all targets are put to eviction or none is.
  const bool bounded = after.has_value();
  const json::Value summary = selection_summary_json(validated, after);
  const std::string& delegation_id = validated.quorum_delegation_ids.front();
  json::Array results;
  for (const std::string& target : validated.outcome.targets) {
    // The eviction runs before the event is written so that the event can carry its real outcome.
    // It is not undone if the recording then fails.
    json::Value payload = bounded ? bounded_payload() : evict(descent, target, now);
    // A fresh copy for each target keeps one key's payload out of the next key's event.
    json::Value detail = summary;
    detail.as_object().push_back("bounded", bounded);
    detail.as_object().push_back("payload_descent", payload);
    const RecordOutcome recorded = record_admin_hard_case(
        *node.directory,
        with_detail(admin_action_hard_case(kOp, target, std::nullopt, delegation_id,
                                           commit.reason, now),
                    detail));
    json::Object entry;
    entry.push_back("target_key_id", target);
    entry.push_back("event_id",
                    recorded.event_id ? json::Value(*recorded.event_id) : json::Value());
    // The counterpart of event_id: one of the two is null, so a client can tell a recorded act
    // from one whose event was lost, and see why.
    entry.push_back("event_error", recorded.event_id ? json::Value() : json::Value(recorded.error));
    // Safe to move only here, because the event's detail took its own copy above.
    entry.push_back("payload_descent", std::move(payload));
    results.emplace_back(std::move(entry));
  }
  base::log::warn(kTarget, "IRREVERSIBLE graded admin op committed",
                  {{"op", kOp},
                   {"tier", kTier},
                   {"bounded", bounded},
                   {"delegation_id", delegation_id},
                   {"quorum_roots", static_cast<std::uint64_t>(validated.quorum_roots.size())},
                   {"reason", commit.reason},
                   {"selection_hash", validated.outcome.selection_hash},
                   {"targets", static_cast<std::uint64_t>(validated.outcome.targets.size())}});

  json::Object reply;
  reply.push_back("op", json::Value(kOp));
  reply.push_back("tier", kTier);
  reply.push_back("source_locale", "en");
  reply.push_back("required_scope", json::Value(kScope));
  reply.push_back("selection_hash", validated.outcome.selection_hash);
  reply.push_back("quorum", quorum_json(validated));
  reply.push_back("bounded", bounded);
  // Null stands for an unbounded descent, in step with `bounded` being false.
  reply.push_back("after", after ? json::Value(offset_rfc3339(*after)) : json::Value());
  reply.push_back("results", json::Value(std::move(results)));
  reply.push_back("irreversible",
                  message_object("admin.enforcement.descend",
                                 "Irreversible by design. Descent never terminates at zero \u2014 "
                                 "the blur and the tombstone survive \u2014 but what was shed is "
                                 "not coming back."));
  reply.push_back(
      "not_reached",
      message_object("admin.descend.not_reached",
                     "The selected attestation rows themselves are not descended. Every payload "
                     "carrier on this substrate is sealed inside its own signature, so its bytes "
                     "cannot be dropped without making the row read as forged; erasability is "
                     "decided at mint and nothing minted today is erasable."));
  // Returned with status 200 whatever the single evictions did; their success is told only by the
  // entries in `results`.
  return sorted_json(200, json::Value(std::move(reply)));
}

http::Router descent_router(AdminNode node, DescentNode descent) {
  // Held through a shared pointer to const, so copies of the handler refer to one node and none of
  // them can alter it.
  auto shared = std::make_shared<const AdminNode>(std::move(node));
  http::Router router;
  router.post(
      "/v1/admin/descend",
      [shared, descent = std::move(descent)](const http::Request& request) {
        return descend(request, *shared, descent);
      },
      http::Run::kBlocking);
  return router;
}

}  // namespace fenra::server::routes::admin
