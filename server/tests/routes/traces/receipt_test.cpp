// Trace receipts: the signed bytes and their reader, the endpoint's answers over a real store,
// the signature document checked with independently derived keys, and the two gates.

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "fenra/testing/eventually.hpp"
#include "fenra/base/encoding.hpp"
#include "fenra/base/json/canonical.hpp"
#include "fenra/base/json/reader.hpp"
#include "fenra/crypto/ed25519.hpp"
#include "fenra/crypto/hash.hpp"
#include "fenra/crypto/mldsa65.hpp"
#include "fenra/engine/engine.hpp"
#include "fenra/engine/key_id.hpp"
#include "fenra/engine/trace_batch_door.hpp"
#include "fenra/keyring/hardware_signer.hpp"
#include "fenra/records/local_signer.hpp"
#include "test_signers.hpp"
#include "trace_test_support.hpp"
#include "routes/traces/trace_receipt.hpp"

namespace fenra::server::routes::traces {
namespace {

namespace json = base::json;
namespace tt = engine::trace::test;

// These tests follow a trace receipt from its exact bytes to the endpoint that signs it. The bytes
// matter because a client re-creates them from the parsed answer and compares their hash with the
// signed manifest. The endpoint tests call trace_receipt directly over a SQLite store, with one
// identity signing traces and another signing receipts. A ReceiptGate stands in front of the work
// with a token bucket and four signing slots; the fixture gives it a clock that moves when a test
// moves it. The helper here returns a view, so the text must outlive its use.
std::span<const std::uint8_t> bytes_of(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

TEST(ReceiptRecord, SignedBytesAreFixedAndSurviveAReadBack) {
  // The four instants cover each length of fraction the writer produces: none, three, six and nine
  // digits.
  const base::Instant t0 = base::parse_rfc3339("2026-03-01T10:00:00Z");
  const base::Instant t3 = base::parse_rfc3339("2026-03-01T10:00:00.250Z");
  const base::Instant t6 = base::parse_rfc3339("2026-03-01T10:00:00.250001Z");
  const base::Instant t9 = base::parse_rfc3339("2026-03-01T10:00:00.000000007Z");
  // An absent newest is written as null, while an absent asked_trace_id, holds_trace or nonce
  // leaves its member out altogether.
  Receipt bare{"agent", 0, std::nullopt, std::nullopt, std::nullopt, std::nullopt, t0};
  EXPECT_EQ(write_receipt(bare),
            R"({"agent_id_hash":"agent","traces":0,"newest":null,"read_at":"2026-03-01T10:00:00Z"})");
  // The accented letter must come out as its two raw UTF-8 bytes, not as an escape, or a client's
  // hash would differ.
  Receipt full{"agent", 3, Newest{"t1", t3, t6}, "t1", true, "n\u00e9", t9};
  EXPECT_EQ(write_receipt(full),
            R"({"agent_id_hash":"agent","traces":3,"newest":{"trace_id":"t1",)"
            R"("started_at":"2026-03-01T10:00:00.250Z","completed_at":"2026-03-01T10:00:00.250001Z"},)"
            R"("asked_trace_id":"t1","holds_trace":true,"nonce":"n)" "\xC3\xA9" R"(",)"
            R"("read_at":"2026-03-01T10:00:00.000000007Z"})");
  // The three bits run through all eight combinations of absent parts. Mask 5, for example, is 1 +
  // 4: it drops the asked trace and newest and keeps the nonce.
  for (int mask = 0; mask < 8; ++mask) {
    Receipt r = full;
    // These two go together, since the answer about holding a trace has no meaning without the
    // trace asked for.
    if (mask & 1) r.asked_trace_id.reset(), r.holds_trace.reset();
    if (mask & 2) r.nonce.reset();
    if (mask & 4) r.newest.reset();
    const std::string bytes = write_receipt(r);
    const Receipt back = read_receipt(json::parse(bytes));
    // Comparing the values as well as the bytes catches a field that both reader and writer lose,
    // which equal bytes alone would hide.
    EXPECT_EQ(back, r) << bytes;
    EXPECT_EQ(write_receipt(back), bytes);
  }
  // Unknown members are ignored; missing or repeated ones are named.
  EXPECT_EQ(read_receipt(json::parse(
                R"({"x":1,"agent_id_hash":"a","traces":1,"newest":null,"read_at":"2026-03-01T10:00:00Z"})"))
                .traces,
            1u);
  // The second text lacks a member inside newest, so the check has to reach into the nested object
  // too.
  const std::vector<std::pair<std::string, std::string>> bad = {
      {R"({"agent_id_hash":"a","newest":null,"read_at":"2026-03-01T10:00:00Z"})", "`traces`"},
      {R"({"agent_id_hash":"a","traces":1,"newest":{"trace_id":"t","started_at":"2026-03-01T10:00:00Z"},"read_at":"2026-03-01T10:00:00Z"})",
       "`completed_at`"},
  };
  for (const auto& [text, name] : bad) {
    try {
      read_receipt(json::parse(text));
      // Reached just when the reader accepted the text; the failure is recorded and the loop goes
      // on.
      ADD_FAILURE() << text;
    } catch (const base::Error& e) {
      EXPECT_NE(std::string(e.what()).find(name), std::string::npos) << e.what();
    }
  }
}

// The ML-DSA-65 verifying key of seed 0x5a..., as an independent implementation derived it.
std::vector<std::uint8_t> committed_pqc_key() {
  std::ifstream in(std::string(FENRA_TEST_DATA_DIR) + "/../../python/tests/vectors/mldsa65_keys.json");
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const json::Value vectors = json::parse(text);
  for (const json::Value& key : vectors.find("keys")->as_array()) {
    // The byte 5a repeated 32 times gives the 64 hex digits under which the vector file lists the
    // seed.
    std::string seed;
    for (int i = 0; i < 32; ++i) seed += "5a";
    if (key.find("seed")->as_string() == seed) {
      return base::base64_decode(key.find("verifying_key_b64")->as_string());
    }
  }
  // An empty result makes the caller's size check fail, before the key is viewed as a span of
  // fixed length.
  return {};
}

class ReceiptEndpoint : public ::testing::Test {
 protected:
  // The node's ML-DSA-65 half comes from the byte after its Ed25519 seed byte: 0x5a.
  ReceiptEndpoint() : agent_("agent-a", 7), node_(engine::test::make_identity("node", 0x59)) {
    fx_.seed_agent(agent_);
    parts_.backend = fx_.backend;
    parts_.local_signer = node_.local;
    parts_.key_store = node_.classical;
  }

  // Stores the ids as one batch, dated one day apart from 2026-03-01, so the last id is the
  // newest. The day is a single digit after a fixed 0, which limits a call to nine ids.
  void hold(std::vector<std::string> ids, std::string agent = "agent-hash-1") {
    std::vector<records::CompleteTrace> traces;
    int second = 0;
    for (std::string& id : ids) {
      records::CompleteTrace t = tt::make_trace(std::move(id));
      t.agent_id_hash = agent;
      const std::string ts = "2026-03-0" + std::to_string(1 + second++) + "T10:00:00.25Z";
      for (auto& c : t.components) c.timestamp = records::TraceTimestamp::parse(ts);
      // Signed after the agent hash and timestamps are set, so that the signature is made over the
      // final content.
      agent_.sign(t);
      traces.push_back(std::move(t));
    }
    static const engine::trace::NullScrubber kNull;
    const auto outcome = engine::receive_and_persist(parts_, tt::batch_body(traces),
                                                     engine::trace::VerifyMode::Full, kNull);
    // A failed ASSERT leaves just this helper; the calling test carries on with an empty or
    // partial store.
    ASSERT_TRUE(std::holds_alternative<engine::trace::BatchSummary>(outcome));
  }

  http::Response ask(std::string query) { return ask(std::move(query), gate_); }
  // Taking the gate as an argument lets a test exhaust one of its own without touching the
  // fixture's.
  http::Response ask(std::string query, ReceiptGate& gate) {
    http::Request request;
    request.method = "GET";
    request.path = "/v1/traces/receipt";
    request.query = std::move(query);
    request.target = request.path + "?" + request.query;
    return trace_receipt(parts_, gate, request);
  }

  tt::SqliteFixture fx_;
  tt::Agent agent_;
  engine::test::Identity node_;
  engine::EngineParts parts_;
  // The bucket's clock, which the tests move; a signing slot is waited for long enough for any
  // machine to free one meanwhile.
  std::chrono::steady_clock::time_point now_ = std::chrono::steady_clock::now();
  // The clock reads now_ through this, so now_ has to be declared first. Time stands still for the
  // bucket until a test adds to now_, and no token comes back by itself.
  ReceiptGate gate_{[this] { return now_; }, std::chrono::seconds(30)};
};

TEST_F(ReceiptEndpoint, ReceiptsAnswerWhatIsHeldAndVerifyWithIndependentKeys) {
  hold({"t1", "t2"});
  hold({"o1"}, "agent-hash-2");
  // Two accented letters of two bytes each make 130 bytes, so the limit of 128 must count
  // characters rather than bytes.
  const std::string nonce128 = std::string(126, 'n') + "\u00e9\u00e9";  // 128 code points, 130 bytes
  struct Case {
    std::string name;
    std::string query;
    std::string agent;
    std::uint64_t traces;
    std::optional<std::string> newest;
    std::optional<std::string> asked;
    std::optional<bool> holds;
    std::optional<std::string> nonce;
  };
  // Blanks around a value are trimmed, whether sent as %20, %09 or a plus sign, and a value that
  // is all blanks counts as not sent. A trace held for another agent is reported as not held, and
  // an agent with no traces still gets a signed 200.
  const std::vector<Case> cases = {
      {"newest of two, held", "agent_id_hash=agent-hash-1&trace_id=t1&nonce=abc", "agent-hash-1", 2,
       "t2", "t1", true, "abc"},
      {"another agent's trace", "agent_id_hash=%20agent-hash-1%09&trace_id=o1", "agent-hash-1", 2,
       "t2", "o1", false, std::nullopt},
      {"blank trace id is not asked", "agent_id_hash=agent-hash-1&trace_id=+++&nonce=+", "agent-hash-1",
       2, "t2", std::nullopt, std::nullopt, std::nullopt},
      {"no traces", "agent_id_hash=nobody&nonce=" + nonce128, "nobody", 0, std::nullopt, std::nullopt,
       std::nullopt, nonce128},
  };
  const std::vector<std::uint8_t> pqc_key = committed_pqc_key();
  // Has to stop the test on a wrong size, because the span built from this key below has a fixed
  // length.
  ASSERT_EQ(pqc_key.size(), crypto::kMlDsa65VerifyingKeyBytes);
  const auto ed_key = node_.local->public_key();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const http::Response answer = ask(c.query);
    ASSERT_EQ(answer.status, 200) << answer.body;
    const json::Value body = json::parse(answer.body);
    const Receipt receipt = read_receipt(*body.find("data"));
    EXPECT_EQ(receipt.agent_id_hash, c.agent);
    EXPECT_EQ(receipt.traces, c.traces);
    EXPECT_EQ(receipt.newest ? std::optional(receipt.newest->trace_id) : std::nullopt, c.newest);
    EXPECT_EQ(receipt.asked_trace_id, c.asked);
    EXPECT_EQ(receipt.holds_trace, c.holds);
    EXPECT_EQ(receipt.nonce, c.nonce);

    // The re-created bytes are the ones the manifest names, and both halves verify.
    const std::string bytes = write_receipt(receipt);
    const json::Value& signature = *body.find("signature");
    const json::Value& manifest = *signature.find("manifest");
    EXPECT_EQ(manifest.find("kind")->as_string(), "fenra:signed-object:v1");
    EXPECT_EQ(manifest.find("label")->as_string(), "trace-receipt");
    EXPECT_EQ(manifest.find("signer_key_id")->as_string(),
              engine::derive_key_id(*node_.local));
    // The hash is taken over the receipt as rewritten here, not over the text of the answer, so
    // reader and writer together must reproduce the signed bytes exactly.
    EXPECT_EQ(manifest.find("sha256")->as_string(),
              base::hex_encode(crypto::sha256(bytes_of(bytes))));
    EXPECT_EQ(manifest.find("byte_len")->as_number().text, std::to_string(bytes.size()));
    EXPECT_TRUE(manifest.find("signed_at")->as_string().ends_with("+00:00"));
    // The canonical form sorts the members, so the order in which the manifest arrived does not
    // affect the check.
    const std::string canonical = json::jcs_canonicalize(manifest);
    const auto classical = base::base64_decode(signature.find("scrub_signature_classical")->as_string());
    EXPECT_TRUE(crypto::ed25519_verify(ed_key, bytes_of(canonical), classical));
    // The ML-DSA-65 half signs the canonical manifest followed by the Ed25519 signature bytes.
    // Replacing the classical signature therefore breaks the post-quantum one as well.
    std::vector<std::uint8_t> bound(canonical.begin(), canonical.end());
    bound.insert(bound.end(), classical.begin(), classical.end());
    const auto pqc = base::base64_decode(signature.find("scrub_signature_pqc")->as_string());
    EXPECT_TRUE(crypto::mldsa65_verify(
        std::span<const std::uint8_t, crypto::kMlDsa65VerifyingKeyBytes>(pqc_key.data(),
                                                                         pqc_key.size()),
        bound, pqc));
  }
  if (!cases.empty()) {
    const json::Value answer = json::parse(ask("agent_id_hash=agent-hash-1").body);
    const Receipt newest = read_receipt(*answer.find("data"));
    // The second id was dated 2026-03-02 with the fraction .25, which comes back padded to three
    // digits.
    EXPECT_EQ(base::format_rfc3339(newest.newest->started_at), "2026-03-02T10:00:00.250Z");
  }
}

TEST_F(ReceiptEndpoint, QueryRefusalsCostATokenAndTheBucketRefusesThe31st) {
  // A nonce of 129 characters is one past the limit; the 128 accepted elsewhere is the other side
  // of that edge.
  const std::vector<std::pair<std::string, std::string>> refusals = {
      {"", R"({"error":"`agent_id_hash` query parameter is required"})"},
      {"agent_id_hash=%20%20", R"({"error":"`agent_id_hash` query parameter is required"})"},
      {"agent_id_hash=a&nonce=" + std::string(129, 'n'),
       R"({"error":"`nonce` is limited to 128 characters"})"},
  };
  // Each of these refusals takes a token, unlike the repeated parameter tried next.
  for (const auto& [query, body] : refusals) {
    const http::Response answer = ask(query);
    EXPECT_EQ(answer.status, 400) << query;
    EXPECT_EQ(answer.body, body);
  }
  // A repeated parameter is the query reader's refusal and costs no token.
  for (int i = 0; i < 40; ++i) ASSERT_EQ(ask("agent_id_hash=a&agent_id_hash=b").status, 400);
  // 30 tokens at the start: three went above; 27 more fast refusals drain the bucket.
  for (int i = 0; i < 27; ++i) ASSERT_EQ(ask("").status, 400) << i;
  // 30 - 3 - 27 leaves no token, and with the clock standing still none has come back, so even a
  // well-formed query is refused.
  const http::Response limited = ask("agent_id_hash=a");
  EXPECT_EQ(limited.status, 429);
  EXPECT_EQ(json::parse(limited.body).find("error")->as_string(),
            "receipt rate limit \xE2\x80\x94 try again shortly");
  ASSERT_EQ(limited.headers.back().first, "retry-after");
  // The header holds whole seconds, so the 0.1 s until the next token is given as 1.
  EXPECT_EQ(limited.headers.back().second, "1");
  // A token comes back every 0.1 s.
  now_ += std::chrono::milliseconds(150);
  // 150 ms at one token per 100 ms gives back one and a half, enough for this request.
  EXPECT_EQ(ask("agent_id_hash=a").status, 200);
}

TEST_F(ReceiptEndpoint, AFifthSignerWaitsTwoSecondsThenIsTurnedAway) {
  EXPECT_EQ(ReceiptGate().slot_wait(), std::chrono::seconds(2));  // a node's gate
  // The endpoint waits as long as its gate says: here 100 ms.
  ReceiptGate brief(&std::chrono::steady_clock::now, std::chrono::milliseconds(100));
  // A wait of zero means each slot must be free at once. The four together use up the gate, so the
  // request that follows is the fifth.
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(brief.acquire_slot(std::chrono::milliseconds(0)));
  const auto start = std::chrono::steady_clock::now();
  const http::Response busy = ask("agent_id_hash=a", brief);
  const auto waited = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(busy.status, 429);
  EXPECT_EQ(json::parse(busy.body).find("error")->as_string(),
            "4: receipts are being signed right now \xE2\x80\x94 try again shortly");
  EXPECT_EQ(busy.headers.back(), (std::pair<std::string, std::string>{"retry-after", "1"}));
  // There is no upper bound here, because a loaded machine may wake the thread late.
  EXPECT_GE(waited, std::chrono::milliseconds(100));
  // A slot freed within the wait lets the waiting request through: it is freed once the request
  // (on this thread) sleeps waiting for one.
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(gate_.acquire_slot(std::chrono::milliseconds(0)));
  // Taken on this thread, since this is the one that will sleep inside ask(); within freer it
  // would be the id of the wrong thread.
  const pid_t asker = test_support::kernel_thread_id();
  std::thread freer([&] {
    // A slot released before the request sleeps would be free on arrival, and the wait itself
    // would go untested.
    test_support::eventually([&] { return test_support::sleeps_in_kernel(asker); });
    gate_.release_slot();
  });
  EXPECT_EQ(ask("agent_id_hash=a").status, 200);
  // Joined before the locals that the thread captured by reference go out of scope.
  freer.join();
  // The request gave its slot back: one is free again.
  EXPECT_TRUE(gate_.acquire_slot(std::chrono::milliseconds(0)));
}

TEST_F(ReceiptEndpoint, ASignerWithoutItsPostQuantumHalfFailsWithNothingSent) {
  // The same name and seed byte as the fixture's node, but built without the post-quantum half.
  // The error must surface as a 503 and not as a receipt carrying a single signature.
  parts_.local_signer = engine::test::make_identity("node", 0x59, false).local;
  const http::Response answer = ask("agent_id_hash=a");
  EXPECT_EQ(answer.status, 503);
  EXPECT_TRUE(json::parse(answer.body).find("error")->as_string().starts_with("sign the receipt: "))
      << answer.body;
}

}  // namespace
}  // namespace fenra::server::routes::traces
