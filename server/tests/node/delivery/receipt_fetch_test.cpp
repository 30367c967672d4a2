// One receipt ask against a listener of the test's own on 127.0.0.1 that answers with receipts
// signed by a real node identity whose keys the directory registers: the answer is believed only
// within the clock window, and a member the reader does not know breaks the signed bytes.

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <thread>
#include <variant>

#include "node/delivery/receipt_fetch.hpp"
#include "server/tests/one_shot_listener.hpp"
#include "fenra/base/encoding.hpp"
#include "fenra/base/json/value.hpp"
#include "fenra/base/json/writer.hpp"
#include "fenra/crypto/hash.hpp"
#include "fenra/engine/engine.hpp"
#include "fenra/engine/key_id.hpp"
#include "fenra/records/local_signer.hpp"
#include "test_signers.hpp"
#include "trace_test_support.hpp"
#include "routes/traces/trace_receipt.hpp"

namespace fenra::server::loops::delivery {
namespace {

namespace json = base::json;
namespace tt = engine::trace::test;
using test_http::nonce_in;
using test_http::OneShotListener;

// Runs fetch_verified_receipt over real HTTP against a listener that the test starts, and checks
// which answers come back as a Receipt and which as a ReceiptAskFailure. One identity stands on
// both sides: the constructor seeds its keys in the directory, and the same engine parts sign what
// the listener sends. answer() builds a signed body around the nonce taken from the request, and
// ask() aims the fetch at the listener's URL. The tests vary the receipt's clock reading, its
// signed members, the HTTP status and the signer's revocation.
class ReceiptAskTest : public ::testing::Test {
 protected:
  ReceiptAskTest() : node_(engine::test::make_identity("canon", 0x41)) {
    parts_.backend = fx_.backend;
    parts_.services.directory = fx_.directory;
    parts_.local_signer = node_.local;
    parts_.key_store = node_.classical;
    key_id_ = engine::derive_key_id(*node_.local);
    const auto& ed = node_.local->public_key();
    // The row must carry the same key id that ask() names as the canonical, so the id is derived
    // first. The classical key is raw bytes and is encoded here, while the post-quantum key is
    // already base64.
    fx_.seed_key(key_id_, base::base64_encode(std::span<const std::uint8_t>(ed.data(), ed.size())),
                 node_.local->local_pqc_public_key_b64());
    // The tests assert client_ before they ask, because ask() hands on the bare pointer and would
    // otherwise pass null.
    client_ = ReceiptHttpClient::build(std::chrono::seconds(3));
  }

  // The canonical's answer: a receipt for the ask read at now + `skew`, signed by the canonical.
  std::string answer(const std::string& nonce, std::chrono::milliseconds skew, bool extra_member) {
    routes::traces::Receipt receipt;
    receipt.agent_id_hash = "agent-x";
    receipt.traces = 2;
    receipt.nonce = nonce;
    // The skew is in milliseconds and the clock in nanoseconds, hence the factor: 601'500 ms
    // becomes 601'500'000'000 ns. Both sides are signed 64-bit, so a negative skew moves the
    // reading into the past.
    receipt.read_at = base::Instant::from_unix_nanos(
        static_cast<std::int64_t>(base::Instant::now().unix_nanos()) +
        static_cast<std::int64_t>(skew.count()) * 1'000'000);
    std::string bytes = routes::traces::write_receipt(receipt);
    json::Value data = json::parse(bytes);
    // A member this reader does not know, signed with the rest: it drops it on reading, so the
    // bytes it re-writes are not the ones signed.
    if (extra_member) {
      // The sent object and the signed bytes have to change together. If only the object grew, the
      // signature would not match even what was sent, and the case would no longer show the effect
      // of a dropped member.
      data.as_object().push_back("held_elsewhere", json::Value(true));
      bytes = json::write_compact(data);
    }
    json::Object body;
    body.push_back("data", std::move(data));
    body.push_back("signature", routes::traces::sign_object(parts_, bytes, "trace-receipt"));
    return json::write_compact(json::Value(std::move(body)));
  }

  ReceiptAskOutcome ask(const std::string& url) {
    ReceiptAsk ask;
    ask.client = client_.get();
    ask.engine = &parts_;
    ask.canonical = {key_id_, url, "config"};
    ask.agent_id_hash = "agent-x";
    // The deadline is an absolute point on the steady clock, so it is worked out anew for each ask
    // and one slow case cannot use up the time of the next.
    ask.deadline = std::chrono::steady_clock::now() + std::chrono::seconds(6);
    return fetch_verified_receipt(ask);
  }

  tt::SqliteFixture fx_;
  engine::test::Identity node_;
  engine::EngineParts parts_;
  std::string key_id_;
  std::shared_ptr<ReceiptHttpClient> client_;
};

TEST_F(ReceiptAskTest, ASignedAnswerIsBelievedOnlyWithinTheClockWindowAndAsSigned) {
  ASSERT_TRUE(client_);
  struct Case {
    std::chrono::milliseconds skew;
    bool extra_member;
    std::string failure;  // empty: verified
  };
  // The delta is this node's clock minus the receipt's, so a receipt from the past gives a
  // positive number: a skew of -700 s reads as 700 s. At -590 s there are 10 s left before the 600
  // s limit. The 601 s row leaves the number out of its fragment, because a few milliseconds of
  // travel already bring the delta below 601 and it is then written as -600.
  const std::vector<Case> cases = {
      {std::chrono::seconds(0), false, ""},
      {std::chrono::seconds(-590), false, ""},
      {std::chrono::seconds(601), false, " s from this node's clock \u2014 outside the 600 s window"},
      {std::chrono::seconds(-700), false, " is 700 s from this node's clock"},
      {std::chrono::seconds(0), true, "'s registered keys"},
  };
  for (const Case& c : cases) {
    // The body cannot be prepared in advance, since it must repeat the nonce of the request that
    // arrives. The lambda holds the case by reference, which works because the listener lives only
    // within this pass of the loop.
    OneShotListener listener(
        [&](const std::string& request) { return answer(nonce_in(request), c.skew, c.extra_member); });
    const ReceiptAskOutcome outcome = ask(listener.url());
    if (c.failure.empty()) {
      ASSERT_TRUE(std::holds_alternative<routes::traces::Receipt>(outcome)) << c.skew.count();
      EXPECT_EQ(std::get<routes::traces::Receipt>(outcome).traces, 2u);
      continue;
    }
    ASSERT_TRUE(std::holds_alternative<ReceiptAskFailure>(outcome)) << c.skew.count();
    const ReceiptAskFailure& failure = std::get<ReceiptAskFailure>(outcome);
    EXPECT_EQ(failure.verification, "failed");
    // Only a fragment is looked for, as the full text also holds the time of the reading, which
    // differs from run to run.
    EXPECT_NE(failure.text.find(c.failure), std::string::npos) << failure.text;
    EXPECT_TRUE(failure.text.starts_with(listener.url() + "/v1/traces/receipt: ")) << failure.text;
  }
  // A receipt read 601.5 s ahead: the delta is written in whole seconds cut toward zero.
  OneShotListener ahead([&](const std::string& request) {
    // The extra half second absorbs the time between signing and checking: as long as that stays
    // under 500 ms the delta lies between -601.5 and -601 s and is cut to -601. Rounding down
    // would give -602.
    return answer(nonce_in(request), std::chrono::milliseconds(601'500), false);
  });
  const std::string text = std::get<ReceiptAskFailure>(ask(ahead.url())).text;
  EXPECT_NE(text.find(" UTC is -601 s from this node's clock"), std::string::npos) << text;
}

TEST_F(ReceiptAskTest, AnErrorAnswerQuotesTheFirst200CharactersOfItsBodyReadLossily) {
  ASSERT_TRUE(client_);
  // A sequence cut short is one U+FFFD however many of its bytes came; a character of several
  // bytes counts once.
  const std::string body = "\xE2\x82z\xC3\xA9" + std::string(250, 'a');
  OneShotListener listener([&](const std::string&) { return body; }, "500 Internal Server Error");
  const ReceiptAskOutcome outcome = ask(listener.url());
  ASSERT_TRUE(std::holds_alternative<ReceiptAskFailure>(outcome));
  // The cut sequence, the z and the two-byte character count as three, so 197 of the 250 letters
  // fill the 200. Counting bytes would let fewer letters through.
  EXPECT_EQ(std::get<ReceiptAskFailure>(outcome).text,
            listener.url() + "/v1/traces/receipt: HTTP 500 Internal Server Error: \uFFFDz\u00E9" +
                std::string(197, 'a'));
}

TEST_F(ReceiptAskTest, ARevokedSignerIsNotBelievedUnlessItsBoundComesAfterTheAsk) {
  ASSERT_TRUE(client_);
  struct Case {
    std::optional<std::string> revoked_after;  // none: no bound
    std::string failure;                       // empty: verified
  };
  // The receipt is signed at the current time, so the verdict turns on which side of it the bound
  // lies. The rows hold while the clock of the run is later than the past bound and the row's
  // effective time, and earlier than the far-future bound.
  const std::vector<Case> cases = {
      {"2099-01-01T00:00:00+00:00", ""},
      {"2026-01-01T00:00:00+00:00", "` is revoked as of before this receipt was signed \u2014 "
                                    "receipt discarded"},
      {std::nullopt, "` is revoked without a bound: nothing it signed is believed \u2014 receipt "
                     "discarded"},
  };
  const auto& ed = node_.local->public_key();
  // The hash is taken over the raw key bytes, not over the base64 text that was seeded in the
  // directory.
  const std::string fingerprint =
      base::hex_encode(crypto::sha256(std::span<const std::uint8_t>(ed.data(), ed.size())));
  for (const Case& c : cases) {
    fx_.backend->run_writer_task([&](store::sqlite::Connection& connection) {
      // Each pass inserts the same revocation id, so the row of the previous case has to go first.
      // It would also still count against the signer.
      connection.prepare("DELETE FROM federation_revocations").run();
      // Parameters are bound by number, not by position: ?1 fills the revoked, revoking and scrub
      // key ids, so the key revokes itself, and ?3 stands before ?2 in the list.
      store::sqlite::Statement insert = connection.prepare(
          "INSERT INTO federation_revocations (revocation_id, revoked_key_id, revoking_key_id, "
          "revoked_at, effective_at, revocation_envelope, original_content_hash, "
          "scrub_signature_classical, scrub_key_id, scrub_timestamp, persist_row_hash, "
          "admitted_at, revoked_key_sha256_ed25519_raw, revoked_after) VALUES ('rev-1', ?1, ?1, "
          "'2026-01-02T00:00:00+00:00', '2026-01-02T00:00:00+00:00', '{}', X'0aff', 'sig', ?1, "
          "'2026-01-02T00:00:00+00:00', 'h', '2026-01-02T00:00:00+00:00', ?3, ?2)");
      insert.bind(1, key_id_).bind(2, c.revoked_after).bind(3, fingerprint);
      insert.run();
    });
    OneShotListener listener(
        [&](const std::string& request) {
          // With no skew the clock window cannot be the cause of a refusal, which leaves the
          // revocation.
          return answer(nonce_in(request), std::chrono::milliseconds(0), false);
        });
    const ReceiptAskOutcome outcome = ask(listener.url());
    if (c.failure.empty()) {
      EXPECT_TRUE(std::holds_alternative<routes::traces::Receipt>(outcome));
      continue;
    }
    ASSERT_TRUE(std::holds_alternative<ReceiptAskFailure>(outcome));
    const ReceiptAskFailure& failure = std::get<ReceiptAskFailure>(outcome);
    EXPECT_EQ(failure.verification, "failed");
    // This text holds no time, so it is compared whole. The expected tail starts with the backtick
    // that closes the key id.
    EXPECT_EQ(failure.text, listener.url() + "/v1/traces/receipt: signer `" + key_id_ + c.failure);
  }
}

}  // namespace
}  // namespace fenra::server::loops::delivery
