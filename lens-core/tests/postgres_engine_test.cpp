// A PostgreSQL-backed engine: the relay refuses it before touching any seed file, and the read
// API's gate answers engine_unavailable once the signing headers are read.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "edge/tests/edge_test_support.hpp"
#include "engine/tests/engine_data_dir_fixture.hpp"
#include "fenra/engine/engine.hpp"
#include "fenra/lens/relay.hpp"
#include "role/read_api_state.hpp"
#include "store/postgres/tests/scratch_database.hpp"

namespace fenra::lens {
namespace {

// Opens its engine inside the test rather than in SetUp, because the database has to exist first
// and its URL goes into the engine's configuration.
class PostgresEngine : public engine::EngineDataDirTest {
 protected:
  PostgresEngine() : EngineDataDirTest("lens_pg_") {}
};

TEST_F(PostgresEngine, RelayAndGateRefuseIt) {
  REQUIRE_SERVER();
  // Declared before the engine, the state and the gate, so that its destructor runs after theirs.
  store::postgres::test::ScratchDatabase db("fenra_lens_pg");
  auto engine = std::make_shared<const engine::EngineHandle>(
      engine::EngineHandle::open(identity_config(db.url(), true)));
  try {
    // The seed directory is never created. A relay that looked for its seed first would fail with
    // a signer-loading message, so the exact text below also proves that the backend check comes
    // first.
    start_relay(engine, {"fenra-node-v0.4", (dir_ / "no-such-dir").string(),
                         std::make_shared<edge::testing::InProcessTransport>("mem")});
    FAIL() << "a relay started on PostgreSQL";
  } catch (const RelayError& e) {
    EXPECT_EQ(std::string(e.what()),
              "relay mode requires a SQLite-backed Engine; this Engine is Postgres-backed");
  }
  ReadApiState state;
  state.api_root = "/lens/api/v1";
  state.peer_acl = std::make_shared<const PeerAcl>();
  state.engine = engine;
  // The gate is called as a plain function, with no listener. The inner handler returns a default
  // response, so the error body checked below can only come from the gate itself.
  const server::http::Layer gate = signed_request_gate(state);
  server::http::Request request;
  request.headers = {{"x-fenra-signing-key-id", "k"}, {"x-fenra-signature-ed25519", "e"}};
  const server::http::Response r =
      gate(request, [](const server::http::Request&) { return server::http::Response{}; });
  EXPECT_EQ(r.status, 503);
  EXPECT_EQ(r.body, R"({"error":"engine_unavailable","detail":"Engine not initialized"})");
  // The engine ends before its database is dropped.
  engine.reset();
  engine::reset_engine(std::chrono::seconds(10));
  engine::wait_for_teardowns(std::chrono::seconds(10));
}

}  // namespace
}  // namespace fenra::lens
