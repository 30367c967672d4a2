// The HTTP trace ingest over a real migrated store and the engine's own verification: what a
// refused batch answers and leaves behind (nothing), the pause gate, and the refusal ledger's
// window and cap.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <random>
#include <thread>

#include <string>
#include <vector>

#include "fenra/base/json/reader.hpp"
#include "fenra/base/log.hpp"
#include "fenra/engine/engine.hpp"
#include "test_signers.hpp"
#include "trace_test_support.hpp"
#include "routes/traces/ingest_http.hpp"

namespace fenra::server::routes::traces {
namespace {

namespace tt = engine::trace::test;

// These tests post trace batches to the ingest router over a SQLite store and read the outcome in
// three places: the HTTP answer, the trace_events rows and the shared refusal ledger. The fixture
// seeds a single agent, so a trace signed by a different one fails as an unknown key. Router and
// tests share the same IngestShared, which lets a test publish a mesh setting or read the totals
// the router has changed. The later tests call the ledger and the answer helpers directly. The
// last one forks a process that ingests into a file store and is killed while doing so.
class HttpIngest : public ::testing::Test {
 protected:
  HttpIngest() : agent_("agent-a", 7), node_(engine::test::make_identity("node", 40)) {
    fx_.seed_agent(agent_);
    parts_.backend = fx_.backend;
    parts_.local_signer = node_.local;
    parts_.key_store = node_.classical;
  }

  // Signing comes last, so the signature covers the finished trace. Such a trace is stored as two
  // trace_events rows, a figure the row counts in these tests rely on.
  records::CompleteTrace signed_trace(std::string id) const {
    records::CompleteTrace t = tt::make_trace(std::move(id));
    agent_.sign(t);
    return t;
  }

  // Hands the request straight to the router, without a socket. Path and target are equal because
  // the request has no query.
  http::Response post(std::string body) {
    http::Request request;
    request.method = "POST";
    request.target = request.path = "/v1/ingest/accord-events";
    request.body = std::move(body);
    return router_.handle(std::move(request));
  }

  // Returns accepted first, refused second, both read under one lock so that the pair belongs to a
  // single moment.
  std::pair<std::uint64_t, std::uint64_t> totals() const {
    std::lock_guard lock(shared_.refusals->mutex);
    return {shared_.refusals->accepted_total, shared_.refusals->refused_total};
  }

  tt::SqliteFixture fx_;
  tt::Agent agent_;
  engine::test::Identity node_;
  engine::EngineParts parts_;
  IngestShared shared_ = IngestShared::create();
  // Built while parts_ is still empty, because the constructor body fills in the backend and keys
  // afterwards. The fixture therefore depends on the router reading parts_ when a request arrives,
  // and parts_ and shared_ have to be declared above it.
  http::Router router_ = ingest_router(parts_, shared_);
};

TEST_F(HttpIngest, OneBadTraceRefusesTheWholeBatchAndStoresNothing) {
  tt::Agent stranger("agent-b", 9);
  records::CompleteTrace unknown = tt::make_trace("s1");
  stranger.sign(unknown);
  records::CompleteTrace tampered = signed_trace("t2");
  // Changed after signing: the key is known but the signature no longer fits the content, which
  // gives a different refusal from the unknown signer.
  tampered.components[0].data["reasoning"] = base::json::Value("rewritten in transit");

  struct Case {
    std::string name;
    std::string body;
    int status;
    std::string expected;
  };
  // The first two batches put the good trace t1 ahead of the bad one, so an ingest that stored
  // traces as it went would leave rows behind. An empty expected body marks the case whose detail
  // text is checked loosely.
  const std::vector<Case> cases = {
      {"unknown signer after a good trace", tt::batch_body({signed_trace("t1"), unknown}), 401,
       R"({"error":"verify_unknown_key","key_id_namespace":"unrecognized"})"},
      {"tampered content", tt::batch_body({signed_trace("t1"), tampered}), 401,
       R"({"error":"verify_hybrid_failed"})"},
      {"not JSON", "{\"events\": [", 422, ""},
  };
  base::log::Capture capture;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const http::Response answer = post(c.body);
    EXPECT_EQ(answer.status, c.status);
    if (!c.expected.empty()) {
      EXPECT_EQ(answer.body, c.expected);
    } else {
      const auto body = base::json::parse(answer.body);
      EXPECT_EQ(body.find("error")->as_string(), "schema_malformed_json");
      EXPECT_FALSE(body.find("detail")->as_string().empty());
    }
    EXPECT_EQ(fx_.count("trace_events"), 0);
  }
  // Refusals count batches, not traces: three posts give 3, although two of them carried two
  // traces.
  EXPECT_EQ(totals(), std::make_pair(std::uint64_t{0}, std::uint64_t{3}));
  {
    // The block ends the lock early, since totals() takes the same mutex again further down.
    std::lock_guard lock(shared_.refusals->mutex);
    ASSERT_EQ(shared_.refusals->refusals.size(), 3u);
    // The ledger keeps the unknown key id itself, while the client was told just its namespace.
    // The tampered batch next to it records no key id.
    EXPECT_EQ(shared_.refusals->refusals[0].signer_key_id, "agent-b");
    EXPECT_EQ(shared_.refusals->refusals[1].signer_key_id, std::nullopt);
    EXPECT_EQ(shared_.refusals->refusals[2].kind, "schema_malformed_json");
  }
  bool logged = false;
  for (const auto& line : capture.lines()) {
    // Both fragments have to appear in the same line, so two unrelated log lines cannot satisfy
    // the check together.
    logged = logged || (line.find("fenra_server::ingest_http: HTTP ingest rejected") !=
                            std::string::npos &&
                        line.find("kind=verify_unknown_key key_id_namespace=unrecognized "
                                  "status=401") != std::string::npos);
  }
  EXPECT_TRUE(logged);

  // The good trace alone goes in; sent again it is held already and still counts as accepted.
  const std::string good = tt::batch_body({signed_trace("t1")});
  const http::Response first = post(good);
  ASSERT_EQ(first.status, 200) << first.body;
  const auto counts = base::json::parse(first.body);
  EXPECT_EQ(counts.find("signatures_verified")->as_number().text, "1");
  // Two inserted rows also show that the refused batches kept nothing of t1; a leftover row would
  // have been counted as a duplicate here.
  EXPECT_EQ(counts.find("trace_events_inserted")->as_number().text, "2");
  const http::Response again = post(good);
  ASSERT_EQ(again.status, 200);
  EXPECT_EQ(base::json::parse(again.body).find("trace_events_inserted")->as_number().text, "0");
  EXPECT_NE(base::json::parse(again.body).find("deduplicated")->as_number().text, "0");
  EXPECT_EQ(fx_.count("trace_events"), 2);
  // The repeated post inserts no rows yet raises the accepted total from 1 to 2, and the three
  // refusals stay as they were.
  EXPECT_EQ(totals(), std::make_pair(std::uint64_t{2}, std::uint64_t{3}));
}

TEST_F(HttpIngest, PauseGateFollowsTheFirstReplicationSetting) {
  // A batch whose signer the directory lacks: reaching the engine is visible in the ledger.
  tt::Agent stranger("agent-b", 9);
  records::CompleteTrace unknown = tt::make_trace("s1");
  stranger.sign(unknown);
  const std::string body = tt::batch_body({unknown});
  using S = MeshConfigView::Setting;
  struct Case {
    std::string name;
    std::optional<std::vector<S>> reading;
    bool paused;
  };
  // The gate closes just when the first feature.trace_replication entry is 0. A missing reading or
  // a missing setting leaves it open, and a second entry of the same name changes nothing.
  const std::vector<Case> cases = {
      {"no reading yet", std::nullopt, false},
      {"no such setting", std::vector<S>{{"feature.other", 0}}, false},
      {"value 1", std::vector<S>{{"feature.trace_replication", 1}}, false},
      {"value 0", std::vector<S>{{"feature.trace_replication", 0}}, true},
      {"first of two decides (0)",
       std::vector<S>{{"feature.trace_replication", 0}, {"feature.trace_replication", 1}}, true},
      {"first of two decides (1)",
       std::vector<S>{{"feature.trace_replication", 1}, {"feature.trace_replication", 0}}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    shared_.mesh_config->publish(c.reading);
    // The ledger carries over from case to case, so each case compares with the totals taken just
    // before its own post.
    const auto before = totals();
    base::log::Capture capture;
    const http::Response answer = post(body);
    if (c.paused) {
      EXPECT_EQ(answer.status, 503);
      const auto parsed = base::json::parse(answer.body);
      EXPECT_EQ(parsed.find("error")->as_string(), "trace_replication_paused");
      EXPECT_EQ(parsed.find("detail")->as_string(),
                "A subscribed trust root has paused trace replication on this node via the "
                "mesh_config plane (feature.trace_replication = 0). This is temporary and "
                "TTL-bounded; retry later. GET /v1/mesh-config shows the row, its author and its "
                "countdown");
      // A paused batch is turned away before it is counted: neither total moves, although this
      // body would otherwise be refused for its signer.
      EXPECT_EQ(totals(), before);
      // The capture is created anew for each case, so one event means one for this post. Its first
      // field is the body length in bytes.
      ASSERT_EQ(capture.events().size(), 1u);
      EXPECT_EQ(capture.events()[0].fields[0].value, std::to_string(body.size()));
    } else {
      // With the gate open, the unknown signer brings a 401 and one more refusal, which shows that
      // the batch got as far as verification.
      EXPECT_EQ(answer.status, 401);
      EXPECT_EQ(totals().second, before.second + 1);
    }
  }
}

TEST(IngestRefusalsLedger, WindowKeepsTheBoundaryAndCapDropsTheOldest) {
  const base::Instant now{1'800'000'000, 500};
  IngestRefusals ledger(now);
  // The window is 3600 seconds with its edge included: an entry 3601 seconds old goes, one exactly
  // 3600 seconds old stays.
  ledger.refusals.push_back({std::nullopt, "old", {now.seconds - 3601, now.nanos}});
  ledger.refusals.push_back({std::nullopt, "edge", {now.seconds - 3600, now.nanos}});
  {
    std::lock_guard lock(ledger.mutex);
    // prune is called with the mutex held and returns the start of the window, here 1,799,996,400
    // seconds with the same 500 nanoseconds.
    EXPECT_EQ(ledger.prune(now), (base::Instant{now.seconds - 3600, now.nanos}));
  }
  ASSERT_EQ(ledger.refusals.size(), 1u);
  EXPECT_EQ(ledger.refusals.front().kind, "edge");
  // Dropping an entry for its age does not count as reaching the cap.
  EXPECT_FALSE(ledger.cap_at);

  IngestRefusals full(now);
  // Ten refusals share each second, so the last falls at now + 499. All lie within the hour, which
  // leaves the cap as the sole reason for dropping any.
  for (int i = 0; i < 5000; ++i) {
    full.record_refusal("k" + std::to_string(i), std::nullopt, {now.seconds + i / 10, 0});
  }
  EXPECT_EQ(full.refused_total, 5000u);
  ASSERT_EQ(full.refusals.size(), 4096u);
  // 5000 - 4096 = 904 entries are dropped, k0 to k903, so k904 is now the oldest. The running
  // total still counts all 5000.
  EXPECT_EQ(full.refusals.front().kind, "k904");
  EXPECT_EQ(full.refusals.back().kind, "k4999");
  // cap_at follows the latest refusal that pushed an entry out: 4999 / 10 = 499 in whole seconds.
  EXPECT_EQ(full.cap_at, (base::Instant{now.seconds + 499, 0}));
}

TEST(IngestRefusalsLedger, UnknownKeyIdsAreCutOnACharacterBoundary) {
  // 126 ASCII bytes, then a three-byte character over bytes 127..129, then more.
  const std::string id = std::string(126, 'a') + "\xE2\x82\xAC" + std::string(71, 'b');
  ASSERT_EQ(id.size(), 200u);
  IngestRefusals ledger(base::Instant::now());
  ledger.record_refusal("verify_unknown_key", id, base::Instant::now());
  // A cut at 128 bytes would split the three-byte character, so it moves back to the 126 bytes
  // before it.
  EXPECT_EQ(ledger.refusals.back().signer_key_id, std::string(126, 'a'));
  EXPECT_EQ(cut_utf8(std::string(128, 'x'), 128).size(), 128u);
  // The two-byte character covers bytes 128 and 129, so 127 bytes remain; the line above shows
  // that exactly 128 bytes pass whole.
  EXPECT_EQ(cut_utf8(std::string(127, 'x') + "\xC3\xA9", 128), std::string(127, 'x'));
}

TEST(IngestAnswers, KeyIdNamespacesAndRefusalStatuses) {
  // A derived id ends in a hyphen and ten base32 characters, and the name before it may hold
  // single hyphens but neither a leading nor a doubled one. An agent id has twelve hex digits of
  // either case after "agent-"; a "g" among them is enough to lose the match.
  const std::vector<std::pair<std::string, std::string>> spaces = {
      {"node-abcdefgh23", "federation_derive_key_id"},
      {"my-node-2-abcdefgh23", "federation_derive_key_id"},
      {"my--node-abcdefgh23", "unrecognized"},
      {"-node-abcdefgh23", "unrecognized"},
      {"node-abcdefgh18", "unrecognized"},  // 1 and 8 are not base32
      {"node-abcdefgh2", "unrecognized"},
      {"agent-0123456789aB", "agent_credits"},
      {"agent-0123456789ag", "unrecognized"},
      {"agent-b", "unrecognized"},
      {"", "unrecognized"},
  };
  for (const auto& [id, space] : spaces) EXPECT_EQ(key_id_namespace(id), space) << id;

  // The prefix of a kind does not settle its status: scrub_external gives 500,
  // scrub_treatment_mismatch 422.
  const std::vector<std::pair<std::string, int>> statuses = {
      {"schema_missing_field", 422},   {"verify_hybrid_crypto", 401},
      {"scrub_external", 500},         {"scrub_treatment_mismatch", 422},
      {"store_backend", 503},          {"fountain_integrity", 503},
      {"sign_keyring", 500},           {"write_scope_refused", 403},
      {"pipeline_invariant_x", 500},
  };
  for (const auto& [kind, status] : statuses) EXPECT_EQ(ingest_refusal_status(kind), status) << kind;
  // An absent detail is left out of the body rather than written as null.
  EXPECT_EQ(error_detail_response(401, "verify_unknown_key", std::nullopt, "agent_credits").body,
            R"({"error":"verify_unknown_key","key_id_namespace":"agent_credits"})");
}

// A node process killed while it ingests over HTTP leaves every batch whole or absent: the child
// ingests batch after batch into a file store until the parent kills it; the store then holds,
// for each batch, all of its events or none.
TEST(HttpIngestKilled, APartOfABatchIsNeverLeftBehind) {
  constexpr int kTraces = 24;
  // The process id in the name keeps test runs going on at the same time from sharing a store.
  const std::filesystem::path db = std::filesystem::temp_directory_path() /
                                   ("fenra-ingest-kill-" + std::to_string(::getpid()) + ".db");
  for (const char* suffix : {"", "-wal", "-shm"}) std::filesystem::remove(db.string() + suffix);
  {
    // The inner scope closes this store before the fork, because a SQLite connection must not be
    // carried into a child process. Parent and child each open the file for themselves later.
    tt::SqliteFixture setup(db.string());
    setup.seed_agent(tt::Agent("agent-a", 7));
  }
  int landed[2];  // a byte from the child for each batch it stored
  ASSERT_EQ(::pipe(landed), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(landed[0]);
    tt::SqliteFixture fx(db.string());
    const tt::Agent agent("agent-a", 7);
    const engine::test::Identity node = engine::test::make_identity("node", 40);
    engine::EngineParts parts;
    parts.backend = fx.backend;
    parts.local_signer = node.local;
    parts.key_store = node.classical;
    const http::Router router = ingest_router(parts, IngestShared::create());
    // The loop has no end of its own. The child leaves by the kill or by _exit, which skips the
    // exit handlers and buffered output it inherited from the test process.
    for (int batch = 0;; ++batch) {
      std::vector<records::CompleteTrace> traces;
      for (int i = 0; i < kTraces; ++i) {
        // Ids look like "b3-t17"; the part before the hyphen is what the final query groups by.
        records::CompleteTrace t =
            tt::make_trace("b" + std::to_string(batch) + "-t" + std::to_string(i));
        agent.sign(t);
        traces.push_back(std::move(t));
      }
      http::Request request;
      request.method = "POST";
      request.target = request.path = "/v1/ingest/accord-events";
      request.body = tt::batch_body(traces);
      if (router.handle(std::move(request)).status != 200) ::_exit(3);
      // The byte is sent after the 200, so each byte the parent reads stands for a batch already
      // answered as stored.
      if (::write(landed[1], "b", 1) != 1) ::_exit(4);
    }
  }
  // Let a few batches land, then kill the node in the middle of whatever it is doing: at a
  // random point of a batch's time, the delay placing the kill, not waiting for anything.
  ::close(landed[1]);
  char byte = 0;
  std::chrono::steady_clock::time_point marks[3];
  for (auto& mark : marks) {
    // The parent has closed its own write end, so a child that dies early makes this read return 0
    // instead of blocking forever.
    ASSERT_EQ(::read(landed[0], &byte, 1), 1) << "the child stopped storing batches";
    mark = std::chrono::steady_clock::now();
  }
  std::uniform_real_distribution<double> fraction(0.0, 1.0);
  std::random_device entropy;
  // The gap between the second and third byte is about one batch's time, free of the start-up cost
  // in the first. With a gap of 40 ms and a fraction of 0.25, the kill comes after 10 ms.
  std::this_thread::sleep_for((marks[2] - marks[1]) * fraction(entropy));
  ::kill(child, SIGKILL);
  int status = 0;
  ::waitpid(child, &status, 0);
  ::close(landed[0]);
  // Without this check, a child that stopped by itself through _exit(3) or _exit(4) would pass as
  // a killed one.
  ASSERT_TRUE(WIFSIGNALED(status)) << "the child ended on its own with " << status;

  // Opened after the child has been reaped, so the rows are what a restarted node would find in
  // the file.
  tt::SqliteFixture after(db.string());
  // For "b12-t5" the hyphen is at position 4, so the first three characters, "b12", name the
  // batch.
  const auto per_batch = after.rows(
      "SELECT substr(trace_id, 1, instr(trace_id, '-') - 1), COUNT(DISTINCT trace_id), COUNT(*) "
      "FROM trace_events GROUP BY 1");
  EXPECT_FALSE(per_batch.empty()) << "no batch landed before the kill";
  // An absent batch yields no row and passes. One that is present needs 24 distinct traces and 48
  // events, so a single lost event shows as 47.
  for (const auto& row : per_batch) {
    EXPECT_EQ(row[1], std::to_string(kTraces)) << "batch " << row[0];
    EXPECT_EQ(row[2], std::to_string(kTraces * 2)) << "batch " << row[0];
  }
  for (const char* suffix : {"", "-wal", "-shm"}) std::filesystem::remove(db.string() + suffix);
}

}  // namespace
}  // namespace fenra::server::routes::traces
