#include "fenra/federation/roster/attestation_apply.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <map>
#include <mutex>
#include <thread>

#include "federation/tests/generated/directory_doubles.hpp"
#include "fenra/base/encoding.hpp"
#include "fenra/base/json/canonical.hpp"
#include "fenra/base/json/reader.hpp"
#include "fenra/base/log.hpp"
#include "fenra/codecs/row_hashes.hpp"
#include "fenra/crypto/hash.hpp"

namespace fenra::federation::roster {
namespace {

using records::FederationError;
using Outcome = records::ReplicatedAttestationOutcome;
using Refusal = records::AttestationApplyRefusal;

Outcome refused(Refusal r) { return records::Refused<Refusal>{r}; }

records::SignedAttestation offer(std::string id, std::string type, std::string envelope_json,
                                 std::string attester = "alice", std::string attested = "dev") {
  records::SignedAttestation s;
  records::Attestation& a = s.attestation;
  a.attestation_id = std::move(id);
  a.attesting_key_id = std::move(attester);
  a.attested_key_id = std::move(attested);
  a.attestation_type = std::move(type);
  a.attestation_envelope = base::json::parse(envelope_json);
  a.original_content_hash = "content-hash";
  a.scrub_key_id = "scrub";
  a.persist_row_hash = codecs::attestation_row_hash(a);
  return s;
}

// An attestation table with a unique attestation_id, as a store keeps it: a second insert of a
// held id fails the way SQLite words it. Thread-safe.
class AttestationTable : public testing::UnscriptedDirectory {
 public:
  std::optional<FederationError> lookup_error;
  std::optional<FederationError> write_error;
  bool absorb = false;       // the write takes the row in without storing it under its id
  bool report_held = false;  // the write answers already held

  std::optional<records::Attestation> get_attestation(std::string_view id) const override {
    if (lookup_error) throw *lookup_error;
    std::lock_guard lock(mutex_);
    ++lookups_;
    const auto it = rows_.find(std::string(id));
    return it == rows_.end() ? std::nullopt : std::optional(it->second);
  }
  records::AttestationOutcome put_attestation_with_origin(
      const records::SignedAttestation& s, const AttestationWriteOrigin&) const override {
    if (write_error) throw *write_error;
    std::lock_guard lock(mutex_);
    ++writes_;
    if (report_held) return records::AttestationOutcome::AlreadyHeld;
    if (absorb) return records::AttestationOutcome::Inserted;
    if (rows_.contains(s.attestation.attestation_id)) {
      throw FederationError::backend(
          "insert attestation: UNIQUE constraint failed: federation_attestations.attestation_id");
    }
    rows_.emplace(s.attestation.attestation_id, s.attestation);
    return records::AttestationOutcome::Inserted;
  }

  void hold(records::Attestation row) { rows_.emplace(row.attestation_id, std::move(row)); }
  std::size_t rows() const { return rows_.size(); }
  int writes() const { return writes_; }
  int lookups() const { return lookups_; }

 private:
  mutable std::mutex mutex_;  // guards rows_, writes_, lookups_
  mutable std::map<std::string, records::Attestation> rows_;
  mutable int writes_ = 0;
  mutable int lookups_ = 0;
};

const char* kOwnerBinding = R"({"dimension":"ownership:responsible_party:node:v1"})";

class AttestationApplyTest : public ::testing::Test {
 protected:
  Outcome apply(const records::SignedAttestation& s) {
    return apply_replicated_attestation_with_origin(table_, s, write_origin::Direct{}, rewrap_);
  }
  AttestationTable table_;
  std::vector<std::pair<std::string, std::string>> rewraps_;
  RewrapToNewRecipient rewrap_ = [this](std::string_view owner, std::string_view device) {
    rewraps_.emplace_back(owner, device);
  };
};

TEST_F(AttestationApplyTest, ANewOwnerBindingIsInsertedAndRewrappedAndItsReofferIsUnchanged) {
  const auto binding = offer("a1", "delegates_to", kOwnerBinding);
  EXPECT_EQ(apply(binding), Outcome(records::Inserted{}));
  EXPECT_EQ(rewraps_, (std::vector<std::pair<std::string, std::string>>{{"alice", "dev"}}));
  EXPECT_EQ(apply(binding), Outcome(records::Unchanged{}));
  EXPECT_EQ(table_.writes(), 1) << "a re-offer is decided before any write";
  EXPECT_EQ(rewraps_.size(), 1u);

  EXPECT_EQ(apply(offer("a2", "delegates_to", kOwnerBinding, "alice", "")),
            Outcome(records::Inserted{}));
  EXPECT_EQ(rewraps_.size(), 1u) << "no device named: no re-wrap";
}

// The content hash a producer writes: SHA-256 of the envelope's RFC 8785 bytes, lower-case hex.
std::string own_content_hash(const base::json::Value& envelope) {
  const std::string bytes = base::json::jcs_canonical_bytes(envelope);
  return base::hex_encode(crypto::sha256(std::span<const std::uint8_t>(
      reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size())));
}

TEST_F(AttestationApplyTest, AHeldRowUnderTheSameIdIsComparedWithTheOffer) {
  struct Case {
    const char* name;
    bool honest_hash;  // the offer's content hash is its envelope's own
    std::function<void(records::Attestation&)> held_change;
    Outcome outcome;
  };
  const auto resigned = [](records::Attestation& h) { h.persist_row_hash = "older signature"; };
  const Case cases[] = {
      {"the same row", true, [](records::Attestation&) {}, Outcome(records::Unchanged{})},
      {"re-signed copy", true, resigned, refused(Refusal::already_present_identical)},
      {"re-signed, content hash not the envelope's", false, resigned,
       refused(Refusal::conflicting_attestation)},
      {"other attester", true,
       [](records::Attestation& h) {
         h.attesting_key_id = "mallory";
         h.persist_row_hash = "another row";
       },
       refused(Refusal::conflicting_attestation)},
      {"other scrub key", true,
       [](records::Attestation& h) {
         h.scrub_key_id = "other";
         h.persist_row_hash = "another row";
       },
       refused(Refusal::conflicting_attestation)},
  };
  for (const Case& c : cases) {
    auto s = offer("a1", "vouches", R"({"b":1,"a":"x"})");
    if (c.honest_hash) {
      s.attestation.original_content_hash = own_content_hash(s.attestation.attestation_envelope);
      s.attestation.persist_row_hash = codecs::attestation_row_hash(s.attestation);
    }
    AttestationTable table;
    records::Attestation held = s.attestation;
    c.held_change(held);
    table.hold(held);
    EXPECT_EQ(apply_replicated_attestation_with_origin(table, s, write_origin::Direct{}, rewrap_),
              c.outcome)
        << c.name;
    EXPECT_EQ(table.writes(), 0) << c.name;
  }
}

TEST_F(AttestationApplyTest, WriteFailuresThatAreUniquenessConflictsAreCountedNotRaised) {
  struct Case {
    FederationError error;
    bool conflict;
  };
  const Case cases[] = {
      {FederationError::backend("insert: UNIQUE constraint failed: t.id"), true},
      {FederationError::backend("insert: ERROR: duplicate key value violates"), true},
      {FederationError::backend("db error: SQLSTATE 23505"), true},
      {FederationError::conflict("row"), true},
      {FederationError::backend("insert: unique constraint failed"), false},
      {FederationError::invalid_argument("UNIQUE constraint"), false},
  };
  for (const Case& c : cases) {
    AttestationTable table;
    table.write_error = c.error;
    const auto s = offer("a1", "vouches", "{}");
    if (c.conflict) {
      EXPECT_EQ(apply_replicated_attestation_with_origin(table, s, write_origin::Direct{}, {}),
                refused(Refusal::store_conflict))
          << c.error.what();
    } else {
      EXPECT_THROW(apply_replicated_attestation_with_origin(table, s, write_origin::Direct{}, {}),
                   FederationError)
          << c.error.what();
    }
    EXPECT_EQ(is_store_conflict_error(c.error), c.conflict) << c.error.what();
  }
}

TEST_F(AttestationApplyTest, StructuralComposersAndTheUnsupportedLookup) {
  table_.absorb = true;
  EXPECT_EQ(apply(offer("w1", "withdraws", R"({"references_attestation_id":"a0"})")),
            Outcome(records::Deduplicated{}));
  const int lookups = table_.lookups();
  EXPECT_EQ(apply(offer("w2", "withdraws", R"({"references_attestation_id":7})")),
            Outcome(records::Inserted{}));
  EXPECT_EQ(table_.lookups(), lookups + 1) << "not a composer: no re-read";

  table_.lookup_error = FederationError::unsupported("get_attestation");
  EXPECT_EQ(apply(offer("w3", "recants", R"({"references_attestation_id":"a0"})")),
            Outcome(records::Inserted{}))
      << "without the lookup a composer is never reported deduplicated";
  table_.lookup_error = FederationError::backend("get_attestation: down");
  EXPECT_THROW(apply(offer("w4", "vouches", "{}")), FederationError);

  table_.lookup_error.reset();
  table_.absorb = false;
  table_.report_held = true;
  EXPECT_EQ(apply(offer("b1", "delegates_to", kOwnerBinding)), Outcome(records::Unchanged{}));
  EXPECT_TRUE(rewraps_.empty());
}

TEST_F(AttestationApplyTest, AFailingRewrapIsLoggedAndTheRowStaysInserted) {
  base::log::Capture capture;
  const RewrapToNewRecipient failing = [](std::string_view, std::string_view) {
    throw FederationError::backend("at-rest cascade directory: down");
  };
  EXPECT_EQ(
      apply_replicated_attestation_with_origin(table_, offer("a1", "delegates_to", kOwnerBinding),
                                               write_origin::Direct{}, failing),
      Outcome(records::Inserted{}));
  const auto events = capture.events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].level, base::log::Level::kWarn);
  EXPECT_EQ(events[0].target, "fenra_persist::federation");
  EXPECT_EQ(events[0].fields.size(), 3u);
}

TEST_F(AttestationApplyTest, AnOversizeEnvelopeIsRefusedOnlyWhenARowIsHeld) {
  const std::string big = R"({"pad":")" + std::string(1'048'600, 'x') + R"("})";
  const auto s = offer("a1", "vouches", big);
  EXPECT_EQ(apply(s), Outcome(records::Inserted{}));
  try {
    apply(s);
    FAIL() << "expected the size gate";
  } catch (const FederationError& e) {
    EXPECT_EQ(e.kind(), FederationError::Kind::EnvelopeTooLarge);
  }
}

TEST_F(AttestationApplyTest, ConcurrentAppliesOfOneRecordStoreItOnce) {
  const auto s = offer("a1", "delegates_to", kOwnerBinding);
  constexpr int kThreads = 8;
  std::atomic<int> ready = 0;
  std::vector<Outcome> outcomes(kThreads);
  std::mutex rewrap_mutex;  // guards rewraps
  int rewraps = 0;
  const RewrapToNewRecipient count = [&](std::string_view, std::string_view) {
    std::lock_guard lock(rewrap_mutex);
    ++rewraps;
  };
  {
    std::vector<std::jthread> threads;
    for (int i = 0; i < kThreads; ++i) {
      threads.emplace_back([&, i] {
        ++ready;
        while (ready < kThreads) std::this_thread::yield();
        outcomes[i] =
            apply_replicated_attestation_with_origin(table_, s, write_origin::Direct{}, count);
      });
    }
  }
  EXPECT_EQ(table_.rows(), 1u);
  EXPECT_EQ(std::count(outcomes.begin(), outcomes.end(), Outcome(records::Inserted{})), 1);
  for (const Outcome& o : outcomes) {
    EXPECT_TRUE(o == Outcome(records::Inserted{}) || o == Outcome(records::Unchanged{}) ||
                o == refused(Refusal::store_conflict));
  }
  EXPECT_EQ(rewraps, 1) << "only the admitting apply re-wraps";
}

}  // namespace
}  // namespace fenra::federation::roster
