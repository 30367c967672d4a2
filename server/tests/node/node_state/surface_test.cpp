// The node-state surface: the storage summary on every backend, the node-state fold over a
// fresh directory, the ingest ledger's snapshot, and GET /v1/node/state with its query reader,
// owner guard and bad-instant refusal, answering the same view the composition builds and
// writing nothing.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "routes/admin/gate.hpp"
#include "node/sign_in/session.hpp"
#include "node/sign_in/store.hpp"
#include "server/tests/auth_backends.hpp"
#include "fenra/base/json/reader.hpp"
#include "fenra/base/json/writer.hpp"
#include "fenra/base/log.hpp"
#include "fenra/edge/metrics.hpp"
#include "fenra/edge/replication/apply.hpp"
#include "fenra/engine/engine.hpp"
#include "fenra/records/key_record.hpp"
#include "fenra/store/postgres/pg.hpp"
#include "fenra/store/sqlite/db.hpp"
#include "node/node_state/compose_view.hpp"
#include "fenra/server/node_state.hpp"
#include "node/node_state/storage_summary.hpp"
#include "routes/operator/node_state_routes.hpp"
#include "server/tests/owner_node_fixture.hpp"
#include "routes/traces/ingest_http.hpp"

namespace fenra::server::node::node_state {
namespace {

namespace json = base::json;
using node::sign_in::test::OpenedBackend;
using engine::lens::WaRole;

// The query tests repeat this instant as text and the ledger test counts back from it in seconds,
// so both have to change along with it.
const base::Instant kNow = base::parse_rfc3339("2027-03-01T12:00:00Z");

// Only the backend and the directory are filled in, both from the one opened store; every other
// engine part keeps its default. Rows written through `execute` are therefore in the same database
// that the summary reads.
engine::EngineParts parts_of(const OpenedBackend& backend) {
  engine::EngineParts parts;
  parts.backend = backend.backend();
  parts.services.directory = backend.store().directory();
  return parts;
}

// The two dialects differ in how they name the table: SQLite uses the bare name, PostgreSQL needs
// the `fenralens` schema in front. Just one of the scripts runs, chosen by which handle the
// backend offers.
void execute(const OpenedBackend& backend, const std::string& sqlite_sql,
             const std::string& postgres_sql) {
  if (backend.sqlite()) {
    // The lambda borrows `sqlite_sql` by reference, so the task has to finish before this function
    // returns.
    backend.sqlite()->run_writer_task(
        [&](store::sqlite::Connection& db) { db.execute_batch(sqlite_sql); });
  } else {
    auto client = backend.postgres()->client();
    client->exec_script(postgres_sql);
  }
}

// The parameter is a backend name that each test hands to `OpenedBackend`, so one test body holds
// every listed backend to the same answers.
class NodeStateBackends : public ::testing::TestWithParam<std::string> {};

TEST_P(NodeStateBackends, TheSummaryCountsEveryTableAndReadsTheNewestAdmission) {
  OpenedBackend backend(GetParam());
  // The skip returns from the test body, so nothing below runs against a backend that did not
  // open.
  if (!backend.available()) GTEST_SKIP() << "no PostgreSQL test server";
  const engine::EngineParts parts = parts_of(backend);

  // The result is a variant: a summary, or a string saying why there is none. The
  // `std::get<std::string>` after the assertion is evaluated only when the assertion fails; on
  // success it would throw.
  auto empty = storage_summary(parts);
  ASSERT_TRUE(std::holds_alternative<StorageSummary>(empty)) << std::get<std::string>(empty);
  const StorageSummary& fresh = std::get<StorageSummary>(empty);
  EXPECT_EQ(fresh.trace_events.rows, 0u);
  EXPECT_FALSE(fresh.trace_events.newest_admitted_at);
  EXPECT_GT(fresh.database_size_bytes, 0u);
  // No bytes are credited to single tables, so the whole database size is left over as
  // unattributed. The footprint below says the same with `bytes_measurable` false.
  EXPECT_EQ(fresh.unattributed_bytes, fresh.database_size_bytes);
  EXPECT_TRUE(fresh.tables.contains("federation_keys"));
  // An empty table is still listed: `trace_events` has 0 rows here and yet has its entry.
  EXPECT_TRUE(fresh.tables.contains("trace_events"));
  // An empty corpus is a valid reading with no last admission, not an error.
  const auto aggregate = trace_corpus_aggregate(empty);
  ASSERT_TRUE(std::holds_alternative<TraceCorpusAggregate>(aggregate));
  EXPECT_FALSE(std::get<TraceCorpusAggregate>(aggregate).last_admitted_at);

  // Each row tests one thing. t1 writes its instant with a space and no zone, which must read as
  // UTC; t2 holds the newest event and the newest admission; t3 has no admission, so it counts as
  // a row but cannot move that maximum. The last row inserted is not the newest, so insertion
  // order cannot pass for time order.
  const std::string rows =
      "(trace_id, thought_id, event_type, ts, trace_level, payload, admitted_at) VALUES "
      "('t1', 'th', 'e', '2027-02-01 10:00:00', 'generic', '{}', '2027-02-28T08:00:00Z'), "
      "('t2', 'th', 'e', '2027-02-03T10:00:00Z', 'generic', '{}', '2027-02-28T09:30:00Z'), "
      "('t3', 'th', 'e', '2027-02-02T10:00:00Z', 'generic', '{}', NULL)";
  execute(backend, "INSERT INTO trace_events " + rows,
          "INSERT INTO fenralens.trace_events " + rows);
  const auto filled = storage_summary(parts);
  ASSERT_TRUE(std::holds_alternative<StorageSummary>(filled)) << std::get<std::string>(filled);
  const StorageSummary& s = std::get<StorageSummary>(filled);
  EXPECT_EQ(s.trace_events.rows, 3u);
  EXPECT_EQ(s.tables.at("trace_events").rows, 3u);
  // The zoneless `2027-02-01 10:00:00` of t1 comes back equal to the same instant written with `T`
  // and `Z`.
  EXPECT_EQ(s.trace_events.oldest, base::parse_rfc3339("2027-02-01T10:00:00Z"));
  EXPECT_EQ(s.trace_events.newest, base::parse_rfc3339("2027-02-03T10:00:00Z"));
  EXPECT_EQ(s.trace_events.newest_admitted_at, base::parse_rfc3339("2027-02-28T09:30:00Z"));
  // Only the trace-events table has an admission column.
  EXPECT_FALSE(s.tables.at("trace_events").newest_admitted_at);

  // The footprint is derived from the summary already taken, not from a second read, so its total
  // and its table count must match that summary exactly.
  const auto footprint = std::get<StoreFootprint>(store_footprint(filled));
  EXPECT_FALSE(footprint.bytes_measurable);
  EXPECT_EQ(footprint.total_disk_bytes, s.database_size_bytes);
  EXPECT_EQ(footprint.tables.size(), s.tables.size());
}

TEST_P(NodeStateBackends, TheFoldOfAFreshNodeNamesWhatItCannotAnswer) {
  OpenedBackend backend(GetParam());
  if (!backend.available()) GTEST_SKIP() << "no PostgreSQL test server";
  const auto& directory = *backend.store().directory();

  // No self key, and an empty one alike: the self-scoped signals are unknown without tokens.
  for (std::optional<std::string> self : {std::optional<std::string>(), std::optional<std::string>("")}) {
    // The braces give, in order, the self key, a pinned root, the instant to judge at and the
    // consent SLA in seconds.
    const json::Value state = resolve_node_state(directory, {self, std::nullopt, kNow, 600});
    EXPECT_EQ(state.find("as_of")->as_string(), "2027-03-01T12:00:00Z");
    // The member is left out rather than written as null, for the empty string as well as for no
    // key.
    EXPECT_EQ(state.find("self_key_id"), nullptr);
    // Comparing the compact text fixes the order of the members as well as their values.
    EXPECT_EQ(json::write_compact(*state.find("trust_root")),
              R"({"band":"unknown","standing":"no_self_key","roots_considered":0,)"
              R"("drill_band":"unknown"})");
    EXPECT_EQ(state.find("key_statements")->find("standing"), nullptr);
    EXPECT_EQ(state.find("quarantine")->find("state"), nullptr);
    // The list is searched as text. Each name is looked for with both its quotes, so
    // `"trust_root"` cannot be satisfied by the longer `"trust_root.drill_band"`.
    const std::string unknown = json::write_compact(*state.find("unknown"));
    for (const char* name : {"trust_root", "trust_root.drill_band", "key_statements", "quarantine"}) {
      EXPECT_NE(unknown.find(std::string("\"") + name + "\""), std::string::npos) << name;
    }
    // The other sections are read all the same. A backlog the store cannot list is unknown,
    // never an `overdue` of 0.
    const json::Value& consent = *state.find("consent_sla");
    EXPECT_EQ(consent.find("sla_seconds")->as_number().text, "600");
    EXPECT_TRUE(consent.find("read_only")->as_bool());
    // Backends may differ here, and both answers are accepted as long as they are consistent:
    // either a count is present and the section is green, or the count is missing, the band is
    // unknown and the section is named in `unknown`.
    if (consent.find("overdue") != nullptr) {
      EXPECT_EQ(json::write_compact(consent),
                R"({"band":"green","overdue":0,"sla_seconds":600,"read_only":true})");
    } else {
      EXPECT_EQ(consent.find("band")->as_string(), "unknown");
      EXPECT_NE(unknown.find("\"consent_sla\""), std::string::npos);
    }
  }

  // A declared key with no trust edge roots to nothing: a known bad, so the headline is red.
  const json::Value state = resolve_node_state(directory, {"node-k", std::nullopt, kNow, 86'400});
  EXPECT_EQ(state.find("self_key_id")->as_string(), "node-k");
  EXPECT_EQ(state.find("band")->as_string(), "red");
  EXPECT_EQ(state.find("trust_root")->find("standing")->as_string(), "no_trust_edges");
  EXPECT_EQ(state.find("trust_root")->find("band")->as_string(), "red");
  // With no statements to consider the key stands, and `statement_at` carries the instant that was
  // asked about.
  EXPECT_EQ(json::write_compact(*state.find("key_statements")),
            R"({"band":"green","standing":"stands","statement_at":"2027-03-01T12:00:00Z",)"
            R"("considered":0})");
  EXPECT_EQ(json::write_compact(*state.find("quarantine")),
            R"({"band":"green","state":"not_quarantined"})");
  // A pinned root is walked alone, even without any edge to it.
  const json::Value pinned = resolve_node_state(directory, {"node-k", "root-k", kNow, 86'400});
  // The pin changes the verdict too: one root was considered and found not valid, where the
  // unpinned fold above reports `no_trust_edges`.
  EXPECT_EQ(pinned.find("trust_root")->find("roots_considered")->as_number().text, "1");
  EXPECT_EQ(pinned.find("trust_root")->find("root_ref")->as_string(), "root-k");
  EXPECT_EQ(pinned.find("trust_root")->find("standing")->as_string(), "no_valid_root");

  const json::Value* quota = state.find("peer_quota");
  EXPECT_EQ(quota->find("note")->as_string(), kPeerQuotaNote);
  // The comparison above would follow any edit of the constant, so the length is fixed separately
  // to make a change of the note's size show up.
  EXPECT_EQ(kPeerQuotaNote.size(), 533u);
  // A quota that was never charged is untested, not clean.
  if (const json::Value* observation = quota->find("observation")) {
    EXPECT_EQ(observation->find("tracked_peers")->as_number().text, "0");
    EXPECT_EQ(quota->find("band")->as_string(), "unknown");
  }
  // These are dotted paths into the same view. A section that gains or loses such a field has to
  // be matched here, in this order.
  EXPECT_EQ(json::write_compact(*state.find("clock_dependent")),
            R"(["trust_root.drill_band","trust_root.standing","key_statements.standing",)"
            R"("quarantine.state","consent_sla.overdue"])");
  EXPECT_EQ(state.find("targeted")->as_array().size(), 4u);
}

INSTANTIATE_TEST_SUITE_P(Backends, NodeStateBackends,
                         ::testing::ValuesIn(node::sign_in::test::backend_names()));

// One unreadable row turns the whole result into the error string; no partial summary with the
// remaining counts is returned. The test names its SQLite backend directly, so it needs no skip.
TEST(NodeStateSummary, AStoredInstantThatIsNoTimestampFailsTheWholeSummary) {
  OpenedBackend backend("sqlite_memory");
  execute(backend,
          "INSERT INTO trace_events (trace_id, thought_id, event_type, ts, trace_level, payload) "
          "VALUES ('t', 'th', 'e', 'bogus', 'generic', '{}')",
          "");
  const auto summary = storage_summary(parts_of(backend));
  ASSERT_TRUE(std::holds_alternative<std::string>(summary));
  const std::string& text = std::get<std::string>(summary);
  // `rfind` with position 0 tests for a prefix. The text must also quote the stored value, so that
  // the bad row can be found.
  EXPECT_EQ(text.rfind("ts parse: ", 0), 0u) << text;
  EXPECT_NE(text.find("(raw=bogus)"), std::string::npos) << text;
  // A derived reading passes the failure on with its own prefix instead of reading the store
  // again.
  EXPECT_EQ(std::get<std::string>(trace_corpus_aggregate(summary)),
            "read the trace corpus aggregate: " + text);
}

// The window is 3600 seconds. The refusal recorded 4000 seconds before `kNow` falls outside it,
// while those recorded 10 seconds before fall inside.
TEST(NodeStateIngest, TheSnapshotRanksSignersAndSaysWhenTheWindowWasCut) {
  routes::traces::IngestRefusals ledger(base::Instant{kNow.seconds - 7200, 0});
  const base::Instant at{kNow.seconds - 10, 0};
  // Two hours old: outside the window, counted only in the totals.
  ledger.record_refusal("verify_unknown_key", "old", base::Instant{kNow.seconds - 4000, 0});
  // The counts add up to 15. There are six signers for a list of five, with ties at 3 and at 1,
  // and `k-b` is recorded before `k-a` so that arrival order would give the wrong ranking.
  const std::vector<std::pair<std::string, int>> signers = {
      {"k-b", 3}, {"k-a", 3}, {"k-c", 5}, {"k-d", 1}, {"k-e", 2}, {"k-f", 1}};
  for (const auto& [key, count] : signers) {
    for (int i = 0; i < count; ++i) ledger.record_refusal("verify_unknown_key", key, at);
  }
  // A refusal without a signer counts in the window and by kind, but adds no distinct signer.
  ledger.record_refusal("malformed", std::nullopt, at);
  ledger.record_accepted();

  IngestRefusalSnapshot s = snapshot_ingest_refusals(ledger, kNow);
  EXPECT_TRUE(s.readable);
  // The total is 1 old refusal, 15 signed ones and 1 unsigned, so 17. The window leaves out the
  // old one and holds 16, and `old` is not among its 6 distinct signers.
  EXPECT_EQ(s.refused_total, 17u);
  EXPECT_EQ(s.accepted_total, 1u);
  EXPECT_EQ(s.refusals_in_window, 16u);
  EXPECT_EQ(s.unattributed_in_window, 1u);
  EXPECT_EQ(s.distinct_signers, 6u);
  // Higher counts come first and ties go by key in ascending order. So `k-a` precedes `k-b`, and
  // `k-d` takes the fifth place from `k-f`, which also has 1.
  const std::vector<std::pair<std::string, std::uint64_t>> top = {
      {"k-c", 5}, {"k-a", 3}, {"k-b", 3}, {"k-e", 2}, {"k-d", 1}};
  EXPECT_EQ(s.top_signers, top);
  // Kinds are counted inside the window: 15 for `verify_unknown_key`, although 16 were recorded in
  // all.
  EXPECT_EQ(s.by_kind, (std::map<std::string, std::uint64_t>{{"malformed", 1},
                                                             {"verify_unknown_key", 15}}));
  EXPECT_EQ(s.window_seconds, 3600);
  EXPECT_FALSE(s.window_truncated);

  // Adding `kCap` more refusals to the 17 already recorded overfills the ledger whatever the value
  // of `kCap`. The window count then stops at `kCap`, and `window_truncated` tells the reader that
  // it is a lower bound.
  for (std::size_t i = 0; i < routes::traces::IngestRefusals::kCap; ++i) {
    ledger.record_refusal("malformed", std::nullopt, at);
  }
  s = snapshot_ingest_refusals(ledger, kNow);
  EXPECT_EQ(s.refusals_in_window, routes::traces::IngestRefusals::kCap);
  EXPECT_TRUE(s.window_truncated);
}

TEST(NodeStateCarriage, TheSnapshotTakesTheEdgesCountersAndTheReplicationTallies) {
  edge::EdgeMetrics metrics;
  // One call feeds two readings: the count by reason and the list of recent withholds with the
  // peer's key.
  edge::record_recent_error(metrics, edge::WithholdReason::chunk_not_in_named_dag, "peer-1", "dag x");
  metrics.replication_inbound_backpressure_drops = 2;
  edge::replication::ReplicationMetrics tallies;
  tallies.replication_round_outcomes_total.add("completed", 3);
  // Without an amount `add` counts one, which is why `timed_out` is expected to be 1 below.
  tallies.replication_round_outcomes_total.add("timed_out");
  tallies.replication_envelopes_served_total.add("attestation", 5);
  tallies.replication_applied_total.add("key");
  tallies.key_apply_refusals_by_reason.add("bad_signature");

  const CarriageSnapshot s = carriage_snapshot(metrics, &tallies);
  // The map key is the word for the enum value, taken from the same function, so this test does
  // not fix its spelling.
  const std::string withheld(edge::withhold_reason_word(edge::WithholdReason::chunk_not_in_named_dag));
  EXPECT_EQ(s.withholds_by_reason, (std::map<std::string, std::uint64_t>{{withheld, 1}}));
  ASSERT_EQ(s.recent_withholds.size(), 1u);
  EXPECT_EQ(s.recent_withholds[0].peer_key_id, "peer-1");
  EXPECT_EQ(s.replication_inbound_backpressure_drops, 2u);
  EXPECT_EQ(s.replication_round_outcomes_total,
            (std::map<std::string, std::uint64_t>{{"completed", 3}, {"timed_out", 1}}));
  EXPECT_EQ(s.replication_envelopes_served_total.at("attestation"), 5u);
  EXPECT_EQ(s.replication_applied_total.at("key"), 1u);
  EXPECT_EQ(s.key_apply_refusals_by_reason.at("bad_signature"), 1u);
  // Rounds ran: the zero of the other counters is no longer an untested one.
  EXPECT_NE(build_carriage_reading(s).find("standing")->as_string(), "not_exercised");
  // The tallies are passed as a pointer and may be null. A null one together with untouched edge
  // counters reads as `not_exercised`, so zeros are not shown as a good result.
  EXPECT_EQ(build_carriage_reading(carriage_snapshot(edge::EdgeMetrics{}, nullptr))
                .find("standing")
                ->as_string(),
            "not_exercised");
}

// ---- the route ------------------------------------------------------------------------------

using test::kNode;
using test::kOwner;

// The gate directory with the owner's key record, which the owner resolution reads.
using OwnedDirectory = test::OwnerKeyDirectory;

// Two directories are in play. The guard resolves the owner and delegations in `gate_`, while the
// view is folded from the store's own directory in `parts_`. Owner edges added for the guard
// therefore do not appear in the reported state.
class NodeStateRoute : public ::testing::Test {
 protected:
  NodeStateRoute() : backend_("sqlite_memory") {
    gate_ = std::make_shared<OwnedDirectory>();
    certs_ =
        test::owner_cert_store(backend_.sqlite(), gate_, {{"obs-1", "Viewer", WaRole::observer}});
    // The purpose is added through the returned reference, on the record held by the gate
    // directory. It marks this delegation as the one that binds the node to its owner; the agent
    // delegations made later carry no such purpose.
    records::Attestation& binding = gate_->delegate(kOwner, kNode, "moderate");
    binding.attestation_envelope.as_object().push_back("delegation_purpose", "owner_binding");
    parts_ = parts_of(backend_);
    auto surface = std::make_shared<routes::operator_acts::NodeStateSurface>();
    surface->node.signer_key_id = kNode;
    surface->node.directory = gate_;
    surface->node.certs = certs_;
    // This is a raw pointer into the fixture, and copies of the surface made in the tests share
    // it, so `parts_` must outlive them all.
    surface->engine = &parts_;
    surface->node_key_id = kNode;
    surface->ingest = std::make_shared<routes::traces::IngestRefusals>(kNow);
    surface_ = surface;
  }

  // Each call adds the `act_on_behalf` edge from the owner to the agent and then mints a token
  // that rests on it. The deny list is the only part that varies between callers, so a refusal can
  // be traced to it.
  std::string delegated(std::vector<std::string> deny) {
    gate_->delegate(kOwner, "agent-1", "act_on_behalf");
    node::sign_in::DelegatedGrant grant;
    grant.actor = "agent-1";
    grant.on_behalf_of = "root-1";
    grant.owner_key_id = kOwner;
    grant.role = node::sign_in::UserRole::SYSTEM_ADMIN;
    grant.scope = "act_on_behalf";
    grant.actions_deny = std::move(deny);
    // The grant's 600 seconds start at the real clock, since a grant dated from the fixed `kNow`
    // would not follow the time at which the test runs.
    grant.issued_at = static_cast<std::uint64_t>(base::Instant::now().seconds);
    grant.expires_at = grant.issued_at + 600;
    return "Bearer " + node::sign_in::mint_delegated_grant_token(grant);
  }

  // Calls the handler directly, with no server in between. Status and body are joined by a space
  // so that one comparison covers both; callers cut off the first four characters, `200 `, to get
  // the JSON. A null `surface` means the fixture's own.
  std::string get(std::string query, std::optional<std::string> authorization,
                  const routes::operator_acts::NodeStateSurface* surface = nullptr) {
    http::Request request;
    request.method = "GET";
    request.path = "/v1/node/state";
    request.query = std::move(query);
    if (authorization) request.headers.emplace_back("authorization", *authorization);
    const http::Response response =
        routes::operator_acts::get_node_state(request, surface ? *surface : *surface_);
    return std::to_string(response.status) + " " + response.body;
  }

  // Members are destroyed in reverse order, so the surface goes before the parts it points into,
  // and the backend goes last.
  OpenedBackend backend_;
  std::shared_ptr<OwnedDirectory> gate_;
  std::shared_ptr<node::sign_in::WaCertStore> certs_;
  engine::EngineParts parts_;
  std::shared_ptr<const routes::operator_acts::NodeStateSurface> surface_;
  const std::string root_ = "Bearer " + node::sign_in::mint_session_token("root-1");
};

// The refusals below are asked for without a token and on a node without an owner. Either guard
// would answer 401 or 403 first if it ran before the query reader.
TEST_F(NodeStateRoute, AnUnreadableQueryIsRefusedBeforeAnyGuard) {
  routes::operator_acts::NodeStateSurface unowned = *surface_;
  // The owner binding names `kNode`, so a copy of the surface with another signer key has no
  // owner.
  unowned.node.signer_key_id = "another-node";
  const std::string extra =
      R"(400 {"error":"Failed to deserialize query string: unknown field `verbose`, expected one )"
      R"(of `self_key_id`, `root_key_id`, `now`, `sla_seconds`"})";
  EXPECT_EQ(get("verbose=1", std::nullopt, &unowned), extra);
  // A valid field in front and a valid token do not help: one unknown field refuses the whole
  // query.
  EXPECT_EQ(get("now=2027-01-01T00:00:00Z&verbose=1", root_), extra);
  for (const char* bad : {"sla_seconds=-1", "sla_seconds=1.5", "sla_seconds=", "sla_seconds=x"}) {
    EXPECT_EQ(get(bad, std::nullopt, &unowned),
              R"(400 {"error":"Failed to deserialize query string: sla_seconds: invalid digit )"
              R"(found in string"})")
        << bad;
  }
  // This is 2^64, one more than an unsigned 64-bit integer can hold. Its digits are all valid, so
  // it gets a different message from the malformed values above.
  EXPECT_EQ(get("sla_seconds=18446744073709551616", std::nullopt, &unowned),
            R"(400 {"error":"Failed to deserialize query string: sla_seconds: number too large )"
            R"(to fit in target type"})");
  // Neither `a` nor `b` is an instant, yet the duplicate is what gets reported: the reader checks
  // the fields, and the instant is parsed later.
  EXPECT_EQ(get("now=a&now=b", std::nullopt, &unowned),
            R"(400 {"error":"Failed to deserialize query string: duplicate field `now`"})");
}

TEST_F(NodeStateRoute, OnlyTheOwnersSessionReadsAndABadInstantIsCheckedAfterTheGuards) {
  routes::operator_acts::NodeStateSurface unowned = *surface_;
  unowned.node.signer_key_id = "another-node";
  // Month 13 passes the query reader as plain text and fails only when parsed, so the 400 for it
  // shows that a request got past every guard.
  const std::string bad_now = "now=2027-13-01T00:00:00Z";
  struct Case {
    const char* name;
    std::optional<std::string> authorization;
    const routes::operator_acts::NodeStateSurface* surface;
    std::string want;
  };
  // All cases send the same bad instant, and only the owner is told about it. The unowned case
  // uses the owner's valid token, so its 403 can come only from the missing binding and not from
  // the session.
  const std::vector<Case> cases = {
      {"unowned", root_, &unowned,
       R"(403 {"error":"this node has no responsible party (owner-binding) — the operator )"
       R"(surface is refused. Claim ownership first via POST /v1/setup/root."})"},
      {"no bearer", std::nullopt, nullptr, R"(401 {"error":"missing bearer session token"})"},
      {"forged", "Bearer sess:forged", nullptr, R"(401 {"error":"invalid or expired session"})"},
      {"observer", "Bearer " + node::sign_in::mint_session_token("obs-1"), nullptr,
       R"(403 {"error":"the node operator surface requires the owner (SYSTEM_ADMIN) role"})"},
      {"delegate denied the verb", delegated({"read_node_state"}), nullptr,
       R"(403 {"denied_by":"action_deny","detail":"'read_node_state' is on this delegation's )"
       R"(deny-list","error":"delegation_denied","goal":null,"verb":"read_node_state"})"},
      {"owner", root_, nullptr,
       R"(400 {"error":"bad `now` (RFC 3339): input is out of range"})"},
  };
  for (const Case& c : cases) EXPECT_EQ(get(bad_now, c.authorization, c.surface), c.want) << c.name;
  // A delegate whose grant allows the verb reads the view.
  EXPECT_EQ(get("", delegated({"peer"})).substr(0, 4), "200 ");
}

TEST_F(NodeStateRoute, TheReplyIsTheComposedViewAndWritesNothing) {
  // The table map is taken out of the temporary summary by value, so it is still there for the
  // comparison at the end.
  const auto rows_before = std::get<StorageSummary>(storage_summary(parts_)).tables;
  const std::string query = "now=2027-03-01T12:00:00Z&sla_seconds=600";
  const std::string first = get(query, root_);
  ASSERT_EQ(first.substr(0, 4), "200 ") << first;
  const json::Value reply = json::parse(first.substr(4));
  ASSERT_EQ(reply.as_object().size(), 1u);
  const json::Value& view = *reply.find("data");

  // The expected view is composed by hand from the same engine parts and the same ledger. The
  // carriage source holds a note in place of a snapshot because this surface has no live edge.
  ComposeSources sources;
  sources.engine = &parts_;
  sources.carriage = std::string(kNoLiveEdgeNote);
  sources.ingest = surface_->ingest;
  // The query named no self key, so the route must have filled in the surface's `node_key_id`; the
  // instant and the 600 seconds repeat the query.
  ComposeQuery same{std::string(kNode), std::nullopt, kNow, 600};
  // Sorting the members on both sides makes their order irrelevant to the comparison.
  EXPECT_EQ(json::write_compact_sorted(view),
            json::write_compact_sorted(compose_operator_view(sources, same)));

  EXPECT_EQ(view.find("as_of")->as_string(), "2027-03-01T12:00:00Z");
  const json::Value& node = *view.find("node");
  EXPECT_EQ(node.find("self_key_id")->as_string(), kNode);
  EXPECT_EQ(node.find("consent_sla")->find("sla_seconds")->as_number().text, "600");
  EXPECT_EQ(view.find("sources")->find("edge_metrics")->find("detail")->as_string(),
            std::string(kNoLiveEdgeNote));
  // The edge metrics are missing from this list because a note is no reading; their absence is
  // explained under `sources` instead.
  EXPECT_EQ(json::write_compact(*view.find("composed_from")),
            R"(["node_state","trace_corpus","store_footprint","ingest_refusals"])");

  // Polled again: the same answer, and not one row more anywhere.
  for (int i = 0; i < 5; ++i) EXPECT_EQ(get(query, root_), first);
  const auto rows_after = std::get<StorageSummary>(storage_summary(parts_)).tables;
  // Equal table counts are required first; a table that vanished would then make `at` throw below.
  ASSERT_EQ(rows_before.size(), rows_after.size());
  for (const auto& [name, usage] : rows_before) {
    EXPECT_EQ(rows_after.at(name).rows, usage.rows) << name;
  }

  // Without `now` the instant is the current one; without an ingest route there is no reading.
  routes::operator_acts::NodeStateSurface bare = *surface_;
  // `bare` is a copy, so this drops only its share of the ledger and leaves the fixture's surface
  // as it was.
  bare.ingest.reset();
  const json::Value live = json::parse(get("", root_, &bare).substr(4));
  EXPECT_NE(live.find("data")->find("as_of")->as_string(), "2027-03-01T12:00:00Z");
  EXPECT_FALSE(live.find("data")->find("sources")->find("ingest_refusals")->find("present")->as_bool());
}

}  // namespace
}  // namespace fenra::server::node::node_state
