// The HTTP ingest and the trace receipt over each store the engine runs on: SQLite, and
// PostgreSQL when scripts/with-postgres provides one. One rule serves both: a batch with one bad
// trace stores nothing, and the receipt counts, dates and finds what was stored.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "fenra/base/json/reader.hpp"
#include "fenra/base/json/writer.hpp"
#include "fenra/base/log.hpp"
#include "fenra/engine/engine.hpp"
#include "fenra/store/postgres/backend.hpp"
#include "fenra/store/postgres/migrate.hpp"
#include "store/postgres/tests/scratch_database.hpp"
#include "test_signers.hpp"
#include "trace_test_support.hpp"
#include "routes/traces/ingest_http.hpp"
#include "routes/traces/trace_receipt.hpp"
#include "node/delivery/delivery_receipt.hpp"

namespace fenra::server::routes::traces {
namespace {

namespace json = base::json;
namespace pg = store::postgres;
namespace tt = engine::trace::test;

// Lets the tests below run unchanged on either store: the engine parts go to the routes, while the
// two callables hide how keys are seeded and rows are counted.
struct Store {
  std::string name;
  engine::EngineParts parts;
  // Has to run before traces are posted, because ingest checks their signatures against the keys
  // stored here.
  std::function<void(const tt::Agent&)> seed_agent;
  std::function<std::int64_t()> trace_events;
  std::shared_ptr<void> keep;  // what the store's lifetime hangs on
};

// Both callables and keep share the fixture, so it lives on after this function returns.
Store sqlite_store() {
  auto fx = std::make_shared<tt::SqliteFixture>();
  Store s{"sqlite", {}, [fx](const tt::Agent& a) { fx->seed_agent(a); },
          [fx] { return fx->count("trace_events"); }, fx};
  s.parts.backend = fx->backend;
  return s;
}

Store postgres_store() {
  auto scratch = std::make_shared<pg::test::ScratchDatabase>("fenra_trace_routes");
  // Captures the log events of opening and migrating until this function returns.
  base::log::Capture quiet;
  auto backend = pg::PostgresBackend::open(scratch->url(), 4);
  // Must come before seed_agent is used, since that inserts straight into a table which the
  // migrations create.
  pg::run_migrations(*backend);
  const std::string url = scratch->url();
  Store s;
  s.name = "postgres";
  s.parts.backend = backend;
  // Captures the address by value and opens its own connection, so seeding does not go through the
  // backend under test.
  s.seed_agent = [url](const tt::Agent& agent) {
    // Writes two rows that share one Ed25519 key: key_id has a NULL ML-DSA key, and pqc_key_id
    // carries the real one.
    for (const auto& [id, ml_dsa] :
         {std::pair<std::string, std::optional<std::string>>{agent.key_id, std::nullopt},
          {agent.pqc_key_id, agent.ml_dsa_b64()}}) {
      // $1 fills key_id, identity_ref and scrub_key_id, so the row names itself as its signer. The
      // signature and hash columns hold filler text, which serves only because the row skips the
      // directory's own admission.
      pg::PgConnection::connect(url).exec(
          "INSERT INTO fenralens.federation_keys (key_id, pubkey_ed25519_base64, "
          "pubkey_ml_dsa_65_base64, algorithm, identity_type, identity_ref, valid_from, "
          "registration_envelope, original_content_hash, scrub_signature_classical, "
          "scrub_key_id, scrub_timestamp, persist_row_hash, admitted_at) VALUES ($1, $2, $3, "
          "'hybrid', 'agent', $1, '2026-01-01T00:00:00Z', '{}', '\\\\x00'::bytea, 'sig', $1, "
          "'2026-01-01T00:00:00Z', 'h', now())",
          {pg::PgParam(id), pg::PgParam(agent.ed25519_b64()), pg::PgParam(ml_dsa)});
    }
  };
  // Counts over a new connection, so it sees only committed rows. A batch that was rolled back
  // adds nothing.
  s.trace_events = [url] {
    return pg::PgConnection::connect(url).exec("SELECT COUNT(*) FROM fenralens.trace_events").int64(0, 0);
  };
  // The callables hold only the address, not the scratch database. Without this its last reference
  // would go when the function returns, and the tests would be left with an address alone.
  s.keep = std::make_shared<std::pair<decltype(scratch), decltype(backend)>>(scratch, backend);
  return s;
}

std::vector<Store> stores() {
  std::vector<Store> out;
  out.push_back(sqlite_store());
  // PostgreSQL is optional on a developer's machine, but its absence under CI is a failure, so the
  // coverage cannot vanish unnoticed. SQLite is still returned and tested in that case.
  if (!pg::test::server_url().empty()) {
    out.push_back(postgres_store());
  } else if (std::getenv("CI")) {
    ADD_FAILURE() << "FENRA_TEST_POSTGRES_URL is not set under CI";
  }
  return out;
}

TEST(TraceRoutesOnEachStore, VerifyBeforePersistAndTheReceiptAgree) {
  const tt::Agent agent("agent-a", 7);
  // Not seeded in either store, so its signature has no key to be checked against.
  const tt::Agent stranger("agent-b", 9);
  const engine::test::Identity node = engine::test::make_identity("node", 40);
  for (Store& store : stores()) {
    SCOPED_TRACE(store.name);
    store.seed_agent(agent);
    // The signer and key store come from the same node identity and are set before the router is
    // built from these parts.
    store.parts.local_signer = node.local;
    store.parts.key_store = node.classical;
    const http::Router router = ingest_router(store.parts, IngestShared::create());
    // Hands the request straight to the router, so no socket or server is involved.
    auto post = [&](std::string body) {
      http::Request request;
      request.method = "POST";
      request.target = request.path = "/v1/ingest/accord-events";
      request.body = std::move(body);
      return router.handle(std::move(request));
    };
    // The timestamps are set before signing, so the signature is made over the trace as it will be
    // sent.
    auto signed_by = [](const tt::Agent& who, std::string id, std::string ts) {
      records::CompleteTrace t = tt::make_trace(std::move(id));
      for (auto& c : t.components) c.timestamp = records::TraceTimestamp::parse(ts);
      who.sign(t);
      return t;
    };
    const auto t1 = signed_by(agent, "t1", "2026-03-01T10:00:00Z");
    const auto t2 = signed_by(agent, "t2", "2026-03-02T10:00:00.5Z");
    // t1 is valid on its own; the stranger's trace makes the whole batch fail with 401.
    EXPECT_EQ(post(tt::batch_body({t1, signed_by(stranger, "s1", "2026-03-01T11:00:00Z")})).status,
              401);
    // Zero rows, not t1's two, shows that verification finishes before anything is stored.
    EXPECT_EQ(store.trace_events(), 0);
    ASSERT_EQ(post(tt::batch_body({t1, t2})).status, 200);
    // Two traces of two events each. Posting t1 again succeeds because the refused batch left
    // nothing of it behind.
    EXPECT_EQ(store.trace_events(), 4);

    // New for each store, so a request made against the previous store cannot affect this one.
    ReceiptGate gate;
    http::Request ask;
    ask.method = "GET";
    ask.path = "/v1/traces/receipt";
    // Asks about t1 although t2 is the newest, so holds_trace cannot be answered by looking at the
    // newest trace alone.
    ask.query = "agent_id_hash=agent-hash-1&trace_id=t1";
    ask.target = ask.path + "?" + ask.query;
    const http::Response answer = trace_receipt(store.parts, gate, ask);
    ASSERT_EQ(answer.status, 200) << answer.body;
    // Reads the answer back through read_receipt, so the written and the parsed form of the
    // receipt are checked together.
    const Receipt receipt = read_receipt(*json::parse(answer.body).find("data"));
    EXPECT_EQ(receipt.traces, 2u);
    ASSERT_TRUE(receipt.newest);
    EXPECT_EQ(receipt.newest->trace_id, "t2");
    // The trace was sent with ".5Z"; the same instant is printed with three fractional digits.
    EXPECT_EQ(base::format_rfc3339(receipt.newest->started_at), "2026-03-02T10:00:00.500Z");
    EXPECT_EQ(receipt.holds_trace, true);
  }
}

// The delivery receipt's local half over each store: the scan pages through every trace, only
// rows signed by this node are discovered, and a named agent is counted and dated whoever
// signed its traces.
TEST(TraceRoutesOnEachStore, TheDeliveryReceiptReadsWhatThisNodeHolds) {
  const tt::Agent agent("agent-a", 7);
  const engine::test::Identity node = engine::test::make_identity("node", 40);
  for (Store& store : stores()) {
    SCOPED_TRACE(store.name);
    store.seed_agent(agent);
    store.parts.local_signer = node.local;
    store.parts.key_store = node.classical;
    const http::Router router = ingest_router(store.parts, IngestShared::create());
    std::vector<records::CompleteTrace> traces;
    for (int i = 0; i < 3; ++i) {
      records::CompleteTrace t = tt::make_trace("t" + std::to_string(i));
      t.agent_id_hash = "agent-hash-1";
      // Gives t0, t1 and t2 the first, second and third of March, which makes t2 the newest. The
      // one-digit day after the "0" holds for i up to 8.
      const std::string ts = "2026-03-0" + std::to_string(i + 1) + "T10:00:00Z";
      for (auto& c : t.components) c.timestamp = records::TraceTimestamp::parse(ts);
      agent.sign(t);
      traces.push_back(std::move(t));
    }
    http::Request request;
    request.method = "POST";
    request.target = request.path = "/v1/ingest/accord-events";
    request.body = tt::batch_body(traces);
    ASSERT_EQ(router.handle(std::move(request)).status, 200);

    // No agent is named, so the receipt has to discover agents from the stored rows.
    const json::Value discovered =
        loops::delivery::delivery_receipt(store.parts, loops::delivery::CanonicalRoster{}, std::nullopt, nullptr);
    // All three traces are scanned even though none leads to a discovered agent, so the empty list
    // below does not come from a scan that found nothing.
    EXPECT_EQ(discovered.find("discovery")->find("rows_scanned")->as_number().text, "3");
    EXPECT_TRUE(discovered.find("agents")->as_array().empty());  // signed by the agent's key

    const json::Value named = loops::delivery::delivery_receipt(
        store.parts, loops::delivery::CanonicalRoster{}, std::string("agent-hash-1"), nullptr);
    // Fatal on a mismatch, because front() on an empty array would be undefined.
    ASSERT_EQ(named.find("agents")->as_array().size(), 1u) << json::write_compact(named);
    const json::Value& held = named.find("agents")->as_array().front();
    EXPECT_EQ(held.find("authored")->as_number().text, "3");
    EXPECT_EQ(held.find("newest_authored")->find("trace_id")->as_string(), "t2");
    EXPECT_EQ(held.find("newest_authored")->find("started_at")->as_string(),
              "2026-03-03T10:00:00Z");
  }
}

}  // namespace
}  // namespace fenra::server::routes::traces
