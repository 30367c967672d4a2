// The lens read API served on a real listener over a real engine: the signed-request gate, the
// handlers over stored detection events, the calibration routes, and the drain.

#include "fenra/lens/read_api.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <future>
#include <thread>

#include "fenra/testing/eventually.hpp"
#include "engine/tests/engine_data_dir_fixture.hpp"
#include "fenra/base/encoding.hpp"
#include "fenra/base/json/reader.hpp"
#include "fenra/base/log.hpp"
#include "fenra/engine/engine.hpp"
#include "fenra/engine/hybrid_signing.hpp"
#include "fenra/engine/self_registration.hpp"
#include "fenra/lens/detection_store.hpp"
#include "fenra/lens/engine_directory.hpp"
#include "fenra/records/hybrid_signature.hpp"
#include "fenra/store/sqlite/backend.hpp"
#include "lens-core/tests/http_client.hpp"

namespace fenra::lens {
namespace {

namespace json = base::json;

using testing_http::free_port;
using testing_http::Reply;
using testing_http::request;

// Each test gets its own SQLite engine, whose own key is registered in the directory and used to
// sign requests. The listener is not started in SetUp: tests call start() with the settings they
// need, and those that read the engine directly never start one.
class ReadApi : public engine::EngineDataDirTest {
 protected:
  ReadApi() : EngineDataDirTest("lens_read_api_") {}

  void SetUp() override {
    EngineDataDirTest::SetUp();
    const std::string dsn = "sqlite:///" + (dir_ / "store.db").string();
    engine_ = std::make_shared<const engine::EngineHandle>(
        engine::EngineHandle::open(identity_config(dsn, true)));
    services_ = engine_->parts().services;
    services_.directory = engine_directory(*engine_);
    // The key has to be in the directory before any signed request is sent, since the gate answers
    // an id it cannot find there with verify_unknown_key.
    key_id_ = engine::register_self_federation_key(
        services_, [](const std::string&) {}, {"agent", "node", std::nullopt, std::nullopt, {}});
    // Signs the empty message. The request() helper sends no body, so this one signature pair
    // serves for every target and method in these tests.
    const records::HybridSignature sig = engine::sign_hybrid(services_, {});
    ed_ = base::base64_encode(sig.classical.signature);
    pq_ = base::base64_encode(sig.pqc.signature);
  }
  void TearDown() override {
    // The server goes before the engine it reads from. A test that never called start() has no
    // handle to drain.
    if (handle_) drain_read_api(std::move(handle_));
    engine_.reset();
    EngineDataDirTest::TearDown();
  }

  // Can be called again within one test once the previous handle is drained; port_ then follows
  // the newest listener, and stays set after a drain so that a test can check for refusal.
  void start(ReadApiSettings settings = {}) {
    port_ = free_port();
    handle_ = start_read_api(*engine_->runtime_share().get(), {"127.0.0.1", port_, false},
                             std::move(settings), engine_);
  }
  // The first name is in mixed case while the gate test spells it in lower case; both are
  // admitted, as HTTP header names do not depend on case.
  std::vector<std::pair<std::string, std::string>> signed_headers() const {
    return {{"X-Fenra-Signing-Key-Id", key_id_},
            {"x-fenra-signature-ed25519", ed_},
            {"x-fenra-signature-ml-dsa-65", pq_}};
  }
  Reply get(const std::string& target) { return request(port_, "GET", target, signed_headers()); }

  // A stored event: id suffix n (…00n), ts 2026-01-01T00:00:0{n}Z.
  void insert_event(int n, const std::string& trace, const std::string& severity,
                    const std::string& variant = "indeterminate",
                    const std::string& detector = "manifold_conformity") {
    // Keep n a single digit: 5 gives an id ending in 0005 and second 05, while 12 would make the
    // id one character too long and the timestamp malformed.
    const std::string id = "00000000-0000-4000-8000-00000000000" + std::to_string(n);
    // Values are joined into the SQL unescaped, so the arguments must not contain a single quote.
    // The signatures are zero bytes of the Ed25519 and ML-DSA-65 lengths; the routes still list
    // these rows, so a read does not depend on their signatures verifying.
    const std::string sql =
        "INSERT INTO fenralens_derived_detection_events (detection_id, trace_id, body_sha256, "
        "detector, severity, cohort_cell, conformity_variant, conformity_payload, "
        "lens_core_version, dozizoz_calibration_version, canonical_bytes, ed25519_sig, "
        "ml_dsa_65_sig, signing_key_id, ts) VALUES ('" +
        id + "', '" + trace + "', zeroblob(32), '" + detector + "', '" + severity + "', '{}', '" +
        variant +
        "', '{\"reason\":\"cohort_cold_start\"}', '1.4.4', 0, X'7B7D', zeroblob(64), "
        "zeroblob(3309), 'k', '2026-01-01T00:00:0" +
        std::to_string(n) + "Z')";
    store::sqlite::backend_of(engine_->parts().backend)->run_writer_task(
        [&](store::sqlite::Connection& db) { db.execute_batch(sql); });
  }

  std::shared_ptr<const engine::EngineHandle> engine_;
  engine::EngineServices services_;
  std::string key_id_, ed_, pq_;
  std::uint16_t port_ = 0;
  std::unique_ptr<ReadApiHandle> handle_;
};

TEST_F(ReadApi, TheGateAdmitsOnlyHybridSignaturesOfDirectoryKeys) {
  start();
  const std::string scores = "/lens/api/v1/scores";
  // Only the start of the body is compared, because a verification failure carries further detail
  // after the fixed text.
  struct Case {
    std::vector<std::pair<std::string, std::string>> headers;
    int status;
    std::string body_start;
  };
  // Well-formed base64 of 64 bytes, the length of an Ed25519 signature, so the request is turned
  // down for the signature's value and not for its size.
  const std::string other_ed = base::base64_encode(std::vector<std::uint8_t>(64, 1));
  // The cases run from no headers to a complete set, each getting past the check that stopped an
  // earlier one, and the last shows that the same headers are admitted once both halves are right.
  const Case cases[] = {
      {{},
       401,
       R"({"error":"unauthorized_signature","detail":"missing x-fenra-signing-key-id header"})"},
      {{{"x-fenra-signing-key-id", key_id_}},
       401,
       R"({"error":"unauthorized_signature","detail":"missing x-fenra-signature-ed25519 header"})"},
      {{{"x-fenra-signing-key-id", "ghost-aaaaaaaaaa"}, {"x-fenra-signature-ed25519", ed_}},
       401,
       R"({"error":"unauthorized_signature","detail":"signature verification failed: crypto: verify_unknown_key)"},
      // The key record has an ML-DSA-65 key: a request without that half fails.
      {{{"x-fenra-signing-key-id", key_id_}, {"x-fenra-signature-ed25519", ed_}},
       401,
       R"({"error":"unauthorized_signature","detail":"signature verification failed: )"},
      // A non-ASCII ML-DSA-65 value counts as absent, not as a header fault.
      {{{"x-fenra-signing-key-id", key_id_},
        {"x-fenra-signature-ed25519", ed_},
        {"x-fenra-signature-ml-dsa-65", "\xc3\xa9"}},
       401,
       R"({"error":"unauthorized_signature","detail":"signature verification failed: )"},
      {{{"x-fenra-signing-key-id", key_id_},
        {"x-fenra-signature-ed25519", other_ed},
        {"x-fenra-signature-ml-dsa-65", pq_}},
       401,
       R"({"error":"unauthorized_signature","detail":"signature verification failed: )"},
      {signed_headers(), 200, R"({"items":[],"next_cursor":null})"},
  };
  for (const Case& c : cases) {
    const Reply r = request(port_, "GET", scores, c.headers);
    EXPECT_EQ(r.status, c.status) << r.body;
    EXPECT_TRUE(r.body.starts_with(c.body_start)) << r.body;
    EXPECT_NE(r.head.find("content-type: application/json"), std::string::npos) << r.head;
  }
  // The gate runs before the method check; unmatched paths never reach it.
  EXPECT_EQ(request(port_, "POST", scores).status, 401);
  // The same signature passes the gate for POST as well, so the request gets as far as the method
  // check and learns the allowed methods.
  const Reply post = request(port_, "POST", scores, signed_headers());
  EXPECT_EQ(post.status, 405);
  EXPECT_NE(post.head.find("allow: GET,HEAD"), std::string::npos) << post.head;
  // These requests are unsigned, so a 404 in place of a 401 shows that the gate did not run. A
  // trailing slash is enough to make a path unmatched.
  for (const char* unmatched : {"/lens/api/v1/scores/", "/lens/api/v1", "/lens/api/v1/nope"}) {
    const Reply r = request(port_, "GET", unmatched);
    EXPECT_EQ(r.status, 404) << unmatched;
    EXPECT_EQ(r.body, "");
  }
  // Admitted or refused, no request above is still counted as in flight once its answer has been
  // read.
  EXPECT_EQ(read_api_in_flight(*handle_), 0u);
}

TEST_F(ReadApi, AnAllowListAdmitsExactlyItsKeys) {
  // An empty allow list admits nobody; it does not mean unrestricted. The third entry keeps the
  // real id from its fifth character on, so a partial match is not enough, and the last shows that
  // a match need not come first.
  const std::pair<std::vector<std::string>, int> cases[] = {{{}, 403},
                                                            {{"someone-else"}, 403},
                                                            {{"NODE" + key_id_.substr(4)}, 403},
                                                            {{"x", key_id_}, 200}};
  for (const auto& [list, status] : cases) {
    ReadApiSettings settings;
    settings.peer_acl = {PeerAcl::Kind::AllowList, list};
    start(std::move(settings));
    const Reply r = get("/lens/api/v1/calibration_bundles");
    EXPECT_EQ(r.status, status) << r.body;
    // The signature is valid in every round, which is why a refusal here is 403 and names the key,
    // not 401.
    if (status == 403) {
      EXPECT_EQ(r.body, R"({"error":"forbidden","detail":"key )" + key_id_ + R"( not permitted"})");
    }
    // Ends this round's server before start() puts the next handle into the same field.
    drain_read_api(std::move(handle_));
  }
}

TEST_F(ReadApi, ScoresAndDetectionEventsPageTheNewestFirst) {
  insert_event(1, "t1", "info");
  insert_event(2, "t1", "warning");
  insert_event(3, "t2", "critical", "numeric", "other");
  insert_event(4, "t2", "info");
  insert_event(5, "t1", "warning");
  start();
  // Reduces each id to its last character, the n given to insert_event: index 35 of a 36-character
  // UUID. The parsed page is a named local because the loop refers into it, and a temporary would
  // be gone before the first item.
  auto ids = [](const std::string& body) {
    std::vector<std::string> out;
    const json::Value page = json::parse(body);
    for (const auto& item : page.find("items")->as_array()) {
      out.push_back(item.find("detection_id")->as_string().substr(35));
    }
    return out;
  };
  const Reply two = get("/lens/api/v1/scores?page_size=2");
  EXPECT_EQ(ids(two.body), (std::vector<std::string>{"5", "4"}));
  // The cursor is the id of the last item on this page, 4, and not that of the first item on the
  // next, 3.
  EXPECT_EQ(json::parse(two.body).find("next_cursor")->as_string().substr(35), "4");
  // Trace t2 has exactly two events, so the page is full and yet the cursor is null: a full page
  // alone does not announce another.
  const json::Value t2 = json::parse(get("/lens/api/v1/scores?trace_id=t2&page_size=2").body);
  EXPECT_TRUE(t2.find("next_cursor")->is_null());
  EXPECT_EQ(get("/lens/api/v1/scores?page_size=0").body, R"({"items":[],"next_cursor":null})");
  // Both bounds are inclusive: events 2 and 3 sit exactly on them and both come back.
  EXPECT_EQ(
      ids(get("/lens/api/v1/scores?until=2026-01-01T00:00:03Z&since=2026-01-01T00:00:02Z").body),
      (std::vector<std::string>{"3", "2"}));
  // The severity is a minimum, not an exact match: the critical event 3 is listed beside warnings
  // 2 and 5, and the info events 1 and 4 are left out.
  EXPECT_EQ(ids(get("/lens/api/v1/detection_events?severity=warning").body),
            (std::vector<std::string>{"5", "3", "2"}));
  // An unknown parameter is ignored, not refused.
  EXPECT_EQ(ids(get("/lens/api/v1/detection_events?detector=other&unknown=1").body),
            (std::vector<std::string>{"3"}));
  // Severity names are case-sensitive. An unknown one gets a JSON error, unlike the malformed
  // queries below, whose answer is plain text.
  const Reply bad_sev = get("/lens/api/v1/detection_events?severity=Warning");
  EXPECT_EQ(bad_sev.status, 400);
  EXPECT_EQ(bad_sev.body,
            R"({"error":"invalid_severity","detail":"unknown severity \"Warning\""})");
  for (const char* q :
       {"page_size=-1", "page_size=abc", "detector=a&detector=b", "since=yesterday"}) {
    const Reply r = get(std::string("/lens/api/v1/detection_events?") + q);
    EXPECT_EQ(r.status, 400) << q;
    EXPECT_TRUE(r.body.starts_with("Failed to deserialize query string")) << r.body;
  }
  // The id is accepted without hyphens and finds event 3, although it is stored with them.
  const Reply one = get("/lens/api/v1/detection_events/00000000000040008000000000000003");
  EXPECT_EQ(one.status, 200) << one.body;
  const json::Value view = json::parse(one.body);
  EXPECT_EQ(view.find("severity")->as_string(), "critical");
  // A null pointer from find means that the member is absent, which differs from a member present
  // with a JSON null, as next_cursor is above.
  EXPECT_EQ(view.find("cohort_cell"), nullptr);
  // Braces and capitals still make a valid UUID, so this is an event that was not found and not an
  // invalid id.
  EXPECT_EQ(get("/lens/api/v1/detection_events/{00000000-0000-4000-8000-00000000000A}").status,
            404);
  const Reply not_uuid = get("/lens/api/v1/detection_events/abc");
  EXPECT_EQ(not_uuid.body, R"({"error":"invalid_detection_id","detail":"not a valid UUID: abc"})");
  const Reply missing = get("/lens/api/v1/scores/nobody");
  EXPECT_EQ(missing.body, R"({"error":"not_found","detail":"trace_id nobody not found"})");
  EXPECT_EQ(ids(get("/lens/api/v1/scores/t1").body), (std::vector<std::string>{"5", "2", "1"}));

  const json::Value agg = json::parse(
      get("/lens/api/v1/manifold_conformity_aggregate?window_start=2026-01-01T00:00:02Z&"
          "window_end=2026-01-01T00:00:04Z")
          .body);
  // Events 2, 3 and 4 fall in the window, both ends included. They belong to only two traces, so
  // the figure counts events, and event 3 is counted although its detector is "other".
  EXPECT_EQ(agg.find("traces_scored")->as_number().text, "3");
  EXPECT_EQ(agg.find("conformity_numeric")->as_number().text, "1");
  EXPECT_EQ(agg.find("severity_info")->as_number().text, "1");
  EXPECT_EQ(agg.find("window_start")->as_string(), "2026-01-01T00:00:02Z");
  // Without window_start the window reaches back 24 hours from window_end, from January 2 to
  // January 1 at midnight, which takes in all five events.
  const json::Value day = json::parse(
      get("/lens/api/v1/manifold_conformity_aggregate?window_end=2026-01-02T00:00:00Z").body);
  EXPECT_EQ(day.find("window_start")->as_string(), "2026-01-01T00:00:00Z");
  EXPECT_EQ(day.find("traces_scored")->as_number().text, "5");
}

// The engine's read of stored events checks each row, in a fixed order, and a row that does not
// decode fails the whole read with that check's own text: no partial list.
TEST_F(ReadApi, AStoredEventThatDoesNotDecodeFailsTheEngineReadWithItsCheck) {
  insert_event(1, "t1", "info");
  // Shows that event 1 reads well by itself, so a failure in the loop comes from event 2.
  ASSERT_EQ(json::parse(get_detection_events_json(*engine_, "{}")).as_array().size(), 1u);
  const std::string id2 = "00000000-0000-4000-8000-000000000002";
  struct Case {
    const char* name;
    std::string set;  // the SET list applied to event 2
    // The expected start of the error; empty means that the read must succeed and return both
    // events.
    std::string text;
  };
  const std::vector<Case> cases = {
      {"an id that is no UUID", "detection_id = 'not-a-uuid'", "detection_id not a UUID: "},
      // Both JSON columns bad and the id bad too: the id is checked first.
      {"the id before the JSON",
       "detection_id = 'zz', cohort_cell = '{', conformity_payload = '['",
       "detection_id not a UUID: "},
      {"a cohort cell that is no JSON", "cohort_cell = '{'", "cohort_cell decode: "},
      {"the cell before the payload", "cohort_cell = '{', conformity_payload = '['",
       "cohort_cell decode: "},
      {"a payload that is no JSON", "conformity_payload = '[1,'", "conformity_payload decode: "},
      // Every UUID form the id may be stored in reads.
      {"a braced upper-case id", "detection_id = '{00000000-0000-4000-8000-00000000000A}'", ""},
      {"a simple id", "detection_id = '00000000000040008000000000000002'", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Event 2 goes in valid and is then damaged by the UPDATE, since insert_event fixes the cohort
    // cell and the payload itself.
    insert_event(2, "t1", "warning");
    store::sqlite::backend_of(engine_->parts().backend)->run_writer_task([&](store::sqlite::Connection& db) {
      db.execute_batch("UPDATE fenralens_derived_detection_events SET " + c.set +
                       " WHERE detection_id = '" + id2 + "'");
    });
    if (c.text.empty()) {
      EXPECT_EQ(json::parse(get_detection_events_json(*engine_, "{}")).as_array().size(), 2u);
    } else {
      try {
        get_detection_events_json(*engine_, "{}");
        // Does not leave the test as FAIL would, so the cleanup below and the remaining cases
        // still run.
        ADD_FAILURE() << "read";
      } catch (const LensRuntimeError& error) {
        EXPECT_TRUE(std::string(error.what()).starts_with(c.text)) << error.what();
      }
    }
    // Deletes everything except event 1 instead of naming id2, because several cases have changed
    // the id of event 2 and a match on the old one would leave the row behind.
    store::sqlite::backend_of(engine_->parts().backend)->run_writer_task([&](store::sqlite::Connection& db) {
      db.execute_batch(
          "DELETE FROM fenralens_derived_detection_events WHERE detection_id <> "
          "'00000000-0000-4000-8000-000000000001'");
    });
  }
  EXPECT_EQ(json::parse(get_detection_events_json(*engine_, "{}")).as_array().size(), 1u);
}

TEST_F(ReadApi, CalibrationRoutesAnswerFromTheConfiguredVersion) {
  ReadApiSettings settings;
  settings.vantrel_calibration_version = 3;
  start(std::move(settings));
  const json::Value list = json::parse(get("/lens/api/v1/calibration_bundles").body);
  // Version 3 yields the bundles 1, 2 and 3 without any being stored; the last, at index 2, is the
  // current one.
  ASSERT_EQ(list.as_array().size(), 3u);
  EXPECT_TRUE(list.as_array()[2].find("is_current")->as_bool());
  EXPECT_FALSE(list.as_array()[1].find("is_current")->as_bool());
  // The version is read as a signed 32-bit integer, with a leading plus or zeros allowed. So -1
  // and 007 are numbers that match no bundle, while 2147483648, one past the largest such value,
  // is answered as no integer at all.
  const std::pair<const char*, std::string> cases[] = {
      {"2", R"({"version":2,"registered_at":null,"is_current":false})"},
      {"+2", R"({"version":2,"registered_at":null,"is_current":false})"},
      {"3", R"({"version":3,"registered_at":null,"is_current":true})"},
      {"4", R"({"error":"not_found","detail":"calibration bundle version 4 not found"})"},
      {"007", R"({"error":"not_found","detail":"calibration bundle version 7 not found"})"},
      {"-1", R"({"error":"not_found","detail":"calibration bundle version -1 not found"})"},
      {"abc", R"({"error":"invalid_version","detail":"version must be an integer, got \"abc\""})"},
      {"+", R"({"error":"invalid_version","detail":"version must be an integer, got \"+\""})"},
      {"2147483648",
       R"({"error":"invalid_version","detail":"version must be an integer, got \"2147483648\""})"},
  };
  for (const auto& [path, body] : cases) {
    EXPECT_EQ(get(std::string("/lens/api/v1/calibration_bundles/") + path).body, body) << path;
  }
}

TEST_F(ReadApi, TheDrainLetsARequestInsideFinishAndThenRefusesConnections) {
  std::promise<void> entered;
  std::promise<void> release;
  const std::shared_future<void> released = release.get_future().share();
  ReadApiSettings settings;
  // Holds the request inside its handler until the test releases it. It may run only once, since a
  // second set_value on the same promise throws; the one other request in this test is refused
  // before reaching it.
  settings.serve_fidelity = std::make_shared<const std::function<bool()>>([&] {
    entered.set_value();
    released.wait();
    return true;
  });
  insert_event(1, "t1", "info");
  start(std::move(settings));
  // Runs on its own thread because get() blocks until the whole answer has been read.
  auto slow = std::async(std::launch::async, [&] { return get("/lens/api/v1/scores/t1"); });
  entered.get_future().wait();
  EXPECT_EQ(read_api_in_flight(*handle_), 1u);
  // In place before the drain starts, so that the drain's first line cannot be missed.
  base::log::Capture capture;
  std::atomic<pid_t> drainer{0};
  auto drained = std::async(std::launch::async, [&] {
    // Stored before the drain can log anything, so once the poll below has seen the draining line,
    // the thread id it checks is set.
    drainer = test_support::kernel_thread_id();
    drain_read_api(std::move(handle_));
  });
  // Until the drain has begun (its line) and sleeps waiting for the request inside.
  test_support::eventually([&] {
    // Gives up waiting if the drain has already ended, so that the check below reports it at once.
    if (drained.wait_for(std::chrono::milliseconds(0)) == std::future_status::ready) return true;
    bool began = false;
    for (const auto& e : capture.events()) began |= e.message.starts_with("lens read API draining");
    return began && test_support::sleeps_in_kernel(drainer);
  });
  EXPECT_EQ(drained.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
  release.set_value();
  drained.get();
  const Reply r = slow.get();
  EXPECT_EQ(r.status, 200);
  const json::Value page = json::parse(r.body);
  // The hook returned true, so the page is marked as a summary and the payload is null, although
  // the stored row has one.
  EXPECT_EQ(page.find("row_fidelity")->as_string(), "summary_only");
  EXPECT_TRUE(page.find("items")->as_array()[0].find("conformity_payload")->is_null());
  EXPECT_EQ(request(port_, "GET", "/lens/api/v1/scores").status, 0);  // refused
  std::vector<std::string> lines;
  for (const auto& e : capture.events()) {
    if (e.target != "fenra_lens_core::role::node") continue;
    // Cuts at 22 characters, the length of "lens read API draining". The stopped message is a
    // character shorter up to that point, so its cut keeps the space that follows, hence the two
    // spaces in the expected line.
    std::string line = e.message.substr(0, 22);
    for (const auto& f : e.fields) {
      // The duration and the port differ from run to run, so these fields are left out of the
      // comparison.
      if (f.name != "took_ms" && f.name != "listen_addr")
        line += " " + f.name + "=" + f.value.value_or("");
    }
    lines.push_back(line);
  }
  EXPECT_EQ(lines,
            (std::vector<std::string>{"lens read API draining in_flight=1",
                                      "lens read API stopped  drained=1 still_in_flight=0"}));
}

TEST_F(ReadApi, ASecondStartOnTheSameAddressFailsAndTheFirstKeepsServing) {
  start();
  try {
    // The bind failure is thrown by the call itself, and handle_ still holds the first server,
    // which the last request shows to be unharmed.
    start_read_api(*engine_->runtime_share().get(), {"127.0.0.1", port_, false}, {}, engine_);
    FAIL() << "bound twice";
  } catch (const std::runtime_error& e) {
    EXPECT_TRUE(std::string(e.what()).starts_with("bind 127.0.0.1:" + std::to_string(port_) + ": "))
        << e.what();
  }
  EXPECT_EQ(get("/lens/api/v1/calibration_bundles").status, 200);
}

}  // namespace
}  // namespace fenra::lens
