// The replicated attestation apply on every backend, with rows signed by real hybrid keys: a
// new row inserted through the write path and its re-offer unchanged, a differing row under a
// held id refused as a conflict or as the same content in another row form with nothing
// written, a withdrawal the write path absorbs reported as deduplicated, an owner binding
// admitted without a re-wrap warning on stores whose re-wrap hook does nothing, and concurrent
// applies of one new row storing it once.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "fenra/base/log.hpp"
#include "fenra/codecs/row_hashes.hpp"
#include "fenra/records/outcomes.hpp"
#include "store/tests/directory_backends_fixture.hpp"
#include "store/tests/signed_attestation_rows.hpp"

namespace fenra::store::test {
namespace {

using base::json::Object;
using base::json::Value;
using records::Attestation;
using Outcome = records::ReplicatedAttestationOutcome;
using Refusal = records::AttestationApplyRefusal;

const Outcome kInserted = records::Inserted{};
const Outcome kUnchanged = records::Unchanged{};
Outcome refused(Refusal reason) { return records::Refused<Refusal>{reason}; }

template <typename Store>
class ReplicatedApply : public DirectoryOnBackends<Store> {
 protected:
  ReplicatedApply() : alice_("alice-key", 1), bob_("bob-key", 2) {}

  void SetUp() override {
    DirectoryOnBackends<Store>::SetUp();
    if (this->IsSkipped() || this->HasFatalFailure()) return;
    for (const Signer* signer : {&alice_, &bob_}) put(this->dir(), registered_key(*signer));
    now_ = microsecond_now();
  }

  Attestation scores(std::string id, std::string note = "n") const {
    return signed_scores(alice_, std::move(id), bob_.key_id(), now_, std::move(note));
  }
  Attestation withdrawal(std::string id, std::string target) const {
    Object refs;
    refs.push_back("references_attestation_id", Value(std::move(target)));
    return signed_federation_row(alice_, std::move(id), "withdraws", bob_.key_id(), now_, refs);
  }
  Outcome apply(const Attestation& row) const {
    return this->dir().apply_replicated_attestation_synced(records::SignedAttestation{row},
                                                           "peer-key");
  }
  std::vector<std::string> by_alice() const {
    return ids_of(this->dir().list_attestations_by(alice_.key_id()));
  }

  Signer alice_, bob_;
  base::Instant now_;
};

TYPED_TEST_SUITE(ReplicatedApply, AllBackends);

TYPED_TEST(ReplicatedApply, ANewRowIsInsertedAndItsReofferIsUnchanged) {
  const Attestation row = this->scores("a-1");
  EXPECT_EQ(this->apply(row), kInserted);
  const std::optional<Attestation> stored = this->dir().get_attestation("a-1");
  ASSERT_TRUE(stored);
  Attestation expected = row;
  expected.persist_row_hash = codecs::attestation_row_hash(row);
  EXPECT_EQ(*stored, expected);

  // As first offered (the sender's placeholder row hash), and as the store holds it.
  EXPECT_EQ(this->apply(row), kUnchanged);
  EXPECT_EQ(this->apply(*stored), kUnchanged);
  EXPECT_EQ(this->dir().apply_replicated_attestation(records::SignedAttestation{row}), kUnchanged);
  EXPECT_EQ(this->by_alice(), std::vector<std::string>{"a-1"});
}

TYPED_TEST(ReplicatedApply, ADifferingRowUnderAHeldIdIsRefusedAndWritesNothing) {
  const Attestation first = this->scores("a-2", "first");
  ASSERT_EQ(this->apply(first), kInserted);
  const std::optional<Attestation> held = this->dir().get_attestation("a-2");

  struct Case {
    const char* name;
    Attestation offer;
    Outcome outcome;
  };
  Attestation rescrubbed = first;  // the same signed content, scrubbed at another instant
  rescrubbed.scrub_timestamp.seconds += 5;
  Attestation claims_held_content = this->scores("a-2", "other");
  claims_held_content.original_content_hash = first.original_content_hash;
  const Case cases[] = {
      {"other content", this->scores("a-2", "other"), refused(Refusal::conflicting_attestation)},
      {"same content, another row form", rescrubbed, refused(Refusal::already_present_identical)},
      {"claims the held content hash for another envelope", claims_held_content,
       refused(Refusal::conflicting_attestation)},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(this->apply(c.offer), c.outcome) << c.name;
    EXPECT_EQ(this->dir().get_attestation("a-2"), held) << c.name;
  }
  EXPECT_EQ(this->by_alice(), std::vector<std::string>{"a-2"});
}

TYPED_TEST(ReplicatedApply, AWithdrawalTheWritePathAbsorbsIsDeduplicated) {
  ASSERT_EQ(this->apply(this->scores("t-1")), kInserted);
  ASSERT_EQ(this->apply(this->withdrawal("w-1", "t-1")), kInserted);
  // The same retraction of the same target under another id: nothing stored under w-2.
  EXPECT_EQ(this->apply(this->withdrawal("w-2", "t-1")), Outcome(records::Deduplicated{}));
  EXPECT_EQ(this->dir().get_attestation("w-2"), std::nullopt);
  // A peer offers the row as it holds it; the offer as first made lacks the admission rule the
  // write path derived, so it is the same content in another row form.
  EXPECT_EQ(this->apply(*this->dir().get_attestation("w-1")), kUnchanged);
  EXPECT_EQ(this->apply(this->withdrawal("w-1", "t-1")),
            refused(Refusal::already_present_identical));
  EXPECT_THAT(this->by_alice(), ::testing::UnorderedElementsAre("t-1", "w-1"));
}

// The backend's own node key, which the engine sets: the member-device re-wrap that follows an
// owner binding runs under it (without one it is skipped with a warning of its own).
inline void set_node_key(MemoryStore&, std::string_view) {}
inline void set_node_key(SqliteStore& store, std::string_view key) {
  store.backend->set_node_key_id(std::string(key));
}
inline void set_node_key(PostgresStore& store, std::string_view key) {
  store.backend->set_node_key_id(key);
}

TYPED_TEST(ReplicatedApply, AnOwnerBindingIsAdmittedWithoutAReWrapWarning) {
  set_node_key(this->store_, "node-key");
  base::log::Capture capture;
  Object binding;
  binding.push_back("delegation_purpose", Value("owner_binding"));
  const Attestation row = signed_federation_row(this->alice_, "d-1", "delegates_to",
                                                this->bob_.key_id(), this->now_, binding);
  EXPECT_EQ(this->apply(row), kInserted);
  EXPECT_TRUE(this->dir().get_attestation("d-1"));
  for (const base::log::Event& event : capture.events()) {
    EXPECT_NE(event.level, base::log::Level::kWarn) << event.target << ": " << event.message;
  }
}

TYPED_TEST(ReplicatedApply, EightConcurrentAppliesOfOneNewRowStoreItOnce) {
  const Attestation row = this->scores("c-1");
  constexpr int kThreads = 8;
  std::atomic<int> ready = 0;
  std::vector<Outcome> outcomes(kThreads);
  std::vector<std::string> failures(kThreads);
  {
    std::vector<std::jthread> threads;
    for (int i = 0; i < kThreads; ++i) {
      threads.emplace_back([&, i] {
        ++ready;
        while (ready < kThreads) std::this_thread::yield();
        try {
          outcomes[i] = this->apply(row);
        } catch (const std::exception& error) {
          failures[i] = error.what();
        }
      });
    }
  }
  EXPECT_THAT(failures, ::testing::Each(::testing::IsEmpty()));
  EXPECT_EQ(std::count(outcomes.begin(), outcomes.end(), kInserted), 1);
  for (const Outcome& outcome : outcomes) {
    EXPECT_TRUE(outcome == kInserted || outcome == kUnchanged ||
                outcome == refused(Refusal::store_conflict));
  }
  EXPECT_EQ(this->by_alice(), std::vector<std::string>{"c-1"});
}

}  // namespace
}  // namespace fenra::store::test
