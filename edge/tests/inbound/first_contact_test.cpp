// First contact: a sender the directory does not know introduces its own key with an opaque
// request, under the gate's record checks and budgets and the registration door; the answer
// introduces the answering node by the record its directory holds.

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <string>

#include "edge/tests/edge_test_support.hpp"
#include "fenra/codecs/edge_envelope.hpp"
#include "fenra/codecs/opaque_bodies.hpp"
#include "fenra/edge/inbound.hpp"

namespace fenra::edge {
namespace {

using testing::Backend;

class FirstContact : public ::testing::Test {
 protected:
  void SetUp() override {
    quiet_ = std::make_unique<base::log::Capture>();
    b_store_ = testing::open_store(Backend::Sqlite);
    a_store_ = testing::open_store(Backend::Memory);
    b_ = testing::make_node(31, *b_store_->directory);
    a_ = testing::make_node(33, *a_store_->directory);
    transport_ = std::make_shared<testing::InProcessTransport>("http");
    edge_.emplace(EdgeBuilder()
                      .transport(transport_)
                      .directory(b_store_->directory)
                      .outbound_queue(b_store_->queue)
                      .local_signer(b_.signer)
                      .own_key_record(b_.record)
                      .build());
  }

  // An opaque request of `signer` carrying `record` as its key record.
  std::vector<std::uint8_t> request(const testing::Node& signer,
                                    const records::SignedKeyRecord& record) {
    records::OpaqueRequestWire body;
    body.kind = 9;
    body.key_record = record;
    return build_signed_envelope({signer.signer, nullptr},
                                 {b_.key_id, records::MessageType::OpaqueRequest,
                                  codecs::opaque_request_value(body), std::nullopt, std::nullopt},
                                 1 << 22);
  }
  std::string_view deliver(std::vector<std::uint8_t> bytes, std::int64_t arrival = 1'800'000'000) {
    return dispatch_frame_with_outcome(
        *edge_, {std::move(bytes), "http", std::nullopt, std::nullopt, base::Instant{arrival, 0}});
  }
  std::uint64_t outcome(std::string_view word) const {
    return edge_->metrics().first_contact_outcomes.get(word);
  }

  std::unique_ptr<base::log::Capture> quiet_;
  std::unique_ptr<testing::Store> b_store_;
  std::unique_ptr<testing::Store> a_store_;
  testing::Node a_, b_;
  std::shared_ptr<testing::InProcessTransport> transport_;
  std::optional<Edge> edge_;
};

TEST_F(FirstContact, AnIntroducedKeyIsAdmittedAndItsRequestVerifiesAndIsAnswered) {
  EXPECT_FALSE(b_store_->directory->lookup_public_key(a_.key_id));
  EXPECT_EQ(deliver(request(a_, a_.record)), "received");
  EXPECT_EQ(outcome("first_contact_admitted"), 1u);
  EXPECT_TRUE(b_store_->directory->lookup_public_key(a_.key_id));
  EXPECT_EQ(edge_->metrics().envelopes_received_total.get("OpaqueRequest"), 1u);
  // Answered (501, no handler for kind 9) towards a transport peer that is not connected: the
  // send failure is counted, nothing else breaks.
  EXPECT_EQ(edge_->metrics().send_failures_total.sum(), 1u);
  // The next request of the same sender meets a known key.
  EXPECT_EQ(deliver(request(a_, a_.record)), "received");
  EXPECT_EQ(outcome("first_contact_known_key"), 1u);
}

TEST_F(FirstContact, RecordChecksRefuseBeforeVerification) {
  const testing::Node c = testing::make_node(35, *a_store_->directory);
  records::SignedKeyRecord other_signer = a_.record;
  other_signer.record.scrub_key_id = c.key_id;
  records::SignedKeyRecord forged = a_.record;
  forged.record.scrub_signature_classical = c.record.record.scrub_signature_classical;
  const struct {
    const char* name;
    std::vector<std::uint8_t> bytes;
    const char* word;
  } cases[] = {
      {"names another key", request(a_, c.record), "first_contact_record_names_other_key"},
      {"not self-signed", request(a_, other_signer), "first_contact_record_not_self_signed"},
      {"proof fails", request(a_, forged), "first_contact_proof_of_possession_failed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A first-contact refusal ends the run before verification: the word stays "received".
    EXPECT_EQ(deliver(c.bytes), "received");
    EXPECT_EQ(outcome(c.word), 1u);
  }
  EXPECT_EQ(edge_->metrics().verify_failures_total.sum(), 0u);
  EXPECT_EQ(edge_->metrics().envelopes_received_total.sum(), 0u);
  EXPECT_FALSE(b_store_->directory->lookup_public_key(a_.key_id));
  EXPECT_EQ(transport_->sent(), 0u);
}

TEST_F(FirstContact, SenderBudgetAllowsThreePerQuietRun) {
  records::SignedKeyRecord forged = a_.record;  // refused by the door, so the key stays unknown
  forged.record.scrub_signature_classical = b_.record.record.scrub_signature_classical;
  const std::int64_t t0 = 1'800'000'000;
  for (int i = 0; i < 3; ++i) deliver(request(a_, forged), t0 + i * 100);
  EXPECT_EQ(outcome("first_contact_proof_of_possession_failed"), 3u);
  deliver(request(a_, forged), t0 + 399);
  EXPECT_EQ(outcome("first_contact_sender_budget_spent"), 1u);
  // 600 s after the last passing check the sender is quiet and passes the budget again.
  deliver(request(a_, forged), t0 + 200 + 600);
  EXPECT_EQ(outcome("first_contact_proof_of_possession_failed"), 4u);
}

TEST_F(FirstContact, LinkBudgetAllowsSixSendersPerQuietRun) {
  std::vector<testing::Node> senders;
  for (std::uint8_t i = 0; i < 7; ++i) {
    senders.push_back(
        testing::make_node(static_cast<std::uint8_t>(41 + 2 * i), *a_store_->directory));
  }
  for (std::size_t i = 0; i < senders.size(); ++i) {
    deliver(request(senders[i], senders[i].record), 1'800'000'000 + static_cast<std::int64_t>(i));
  }
  EXPECT_EQ(outcome("first_contact_admitted"), 6u);
  EXPECT_EQ(outcome("first_contact_link_budget_spent"), 1u);
  EXPECT_FALSE(b_store_->directory->lookup_public_key(senders[6].key_id));
}

TEST_F(FirstContact, AMentionOfKeyRecordOutsideARequestIsNoFirstContact) {
  b_store_->directory->put_public_key(a_.record);
  const auto bytes =
      build_signed_envelope({a_.signer, nullptr},
                            {b_.key_id, records::MessageType::OpaqueEvent,
                             base::json::Value(std::string(R"(mentions "key_record" in text)")),
                             std::nullopt, std::nullopt},
                            1 << 22);
  EXPECT_EQ(deliver(bytes), "received");
  EXPECT_EQ(edge_->metrics().first_contact_outcomes.sum(), 0u);
}

TEST(KeyedBudget, WindowLimitAndCapacity) {
  KeyedBudget sender({3, 600, 12, 86'400, 2});
  std::uint64_t t = 1000;
  int passed = 0;
  for (int run = 0; run < 5; ++run) {
    for (int i = 0; i < 3; ++i)
      passed += sender.try_consume("s", t + i) == KeyedBudget::Answer::Admitted;
    t += 700;  // quiet again
  }
  EXPECT_EQ(passed, 12);  // twelve per day, whatever the quiet runs allow
  EXPECT_EQ(sender.try_consume("s", t), KeyedBudget::Answer::WindowLimit);
  EXPECT_EQ(sender.try_consume("s", 1000 + 86'400), KeyedBudget::Answer::Admitted);
  EXPECT_EQ(sender.try_consume("t", 1000 + 86'400), KeyedBudget::Answer::Admitted);
  // Two keys held, neither free to forget: a third is refused at capacity.
  EXPECT_EQ(sender.try_consume("u", 1000 + 86'401), KeyedBudget::Answer::AtCapacity);
}

TEST(LogThrottle, FivePerWindowThenTheSuppressedCountIsReported) {
  LogThrottle throttle(std::chrono::seconds(60), 5, 16);
  const auto t0 = std::chrono::steady_clock::now();
  int logged = 0;
  for (int i = 0; i < 6; ++i) logged += !throttle.allow_at("schema_invalid", t0).suppress;
  EXPECT_EQ(logged, 5);
  const LogThrottle::Answer later =
      throttle.allow_at("schema_invalid", t0 + std::chrono::seconds(60));
  EXPECT_FALSE(later.suppress);
  EXPECT_EQ(later.suppressed_prev, 1u);
  // A clock that went backwards counts as nothing elapsed.
  for (int i = 0; i < 4; ++i) throttle.allow_at("schema_invalid", t0);
  EXPECT_TRUE(throttle.allow_at("schema_invalid", t0).suppress);
}

TEST(ReplayCache, WindowAndEviction) {
  ReplayCache cache(std::chrono::seconds(300), 2);
  const auto t0 = std::chrono::steady_clock::now();
  const std::array<std::uint8_t, 16> n1{1}, n2{2};
  EXPECT_FALSE(cache.check_and_insert("k", n1, t0));
  EXPECT_TRUE(cache.check_and_insert("k", n1, t0 + std::chrono::seconds(299)));
  EXPECT_FALSE(cache.check_and_insert("k", n1, t0 + std::chrono::seconds(300)));
  EXPECT_FALSE(cache.check_and_insert("other", n1, t0 + std::chrono::seconds(300)));
  // Full: the oldest pair is evicted for the new one.
  EXPECT_FALSE(cache.check_and_insert("k", n2, t0 + std::chrono::seconds(301)));
  EXPECT_FALSE(cache.check_and_insert("k", n1, t0 + std::chrono::seconds(302)));
  EXPECT_TRUE(cache.check_and_insert("k", n2, t0 + std::chrono::seconds(302)));
}

// Keeps what the edge sends, for the test to read the answer.
class Captured final : public EdgeTransport {
 public:
  std::string transport_id() const override { return "http"; }
  void listen(InboundSender, std::stop_token stop) override {
    std::mutex m;
    std::unique_lock lock(m);
    std::condition_variable_any().wait(lock, stop, [] { return false; });
  }
  SendOutcome send(std::string_view, std::span<const std::uint8_t> bytes) override {
    std::lock_guard lock(mutex);
    frames.emplace_back(bytes.begin(), bytes.end());
    return {};
  }
  std::mutex mutex;
  std::vector<std::vector<std::uint8_t>> frames;  // guarded by mutex
};

// An edge built without a record of its own finds it in its directory for the answer; one whose
// key its directory does not hold answers without introductions and says why.
TEST_F(FirstContact, TheAnswerIntroducesTheRecordTheDirectoryHoldsOrWarnsWithoutOne) {
  const testing::Node stranger = testing::make_node(37, *a_store_->directory);  // not in B's
  struct Case {
    const char* name;
    const testing::Node& answerer;
    std::vector<std::string> introduced;
    bool warned;
  } cases[] = {
      {"own record in the directory", b_, {b_.key_id}, false},
      {"no own record", stranger, {}, true},
  };
  std::uint8_t seed = 41;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    base::log::Capture capture;
    auto sink = std::make_shared<Captured>();
    const Edge edge = EdgeBuilder()
                          .transport(sink)
                          .directory(b_store_->directory)
                          .outbound_queue(b_store_->queue)
                          .local_signer(c.answerer.signer)
                          .build();
    // A fresh sender each time, so each request is a first contact.
    const testing::Node sender = testing::make_node(seed++, *a_store_->directory);
    records::OpaqueRequestWire body;
    body.kind = 9;
    body.key_record = sender.record;
    const auto bytes = build_signed_envelope(
        {sender.signer, nullptr},
        {c.answerer.key_id, records::MessageType::OpaqueRequest, codecs::opaque_request_value(body),
         std::nullopt, std::nullopt},
        1 << 22);
    EXPECT_EQ(dispatch_frame_with_outcome(edge, {bytes, "http", std::nullopt, std::nullopt,
                                                 base::Instant{1'800'000'000, 0}}),
              "received");
    ASSERT_EQ(sink->frames.size(), 1u) << "the answer goes out either way";
    const auto answer = codecs::read_edge_envelope_bytes(
        std::span<const std::uint8_t>(sink->frames.front()));
    const auto response = codecs::read_opaque_response_text(answer.body);
    EXPECT_EQ(response.status, 501);
    std::vector<std::string> introduced;
    for (const auto& key : response.introductions.keys) introduced.push_back(key.record.key_id);
    EXPECT_EQ(introduced, c.introduced);
    EXPECT_EQ(answer.body.find("introductions") != std::string::npos, !c.introduced.empty());
    bool warned = false;
    for (const auto& event : capture.events()) {
      warned |= event.message.starts_with(
          "first-contact answer: no key record for this node's own key");
    }
    EXPECT_EQ(warned, c.warned);
  }
}

}  // namespace
}  // namespace fenra::edge
