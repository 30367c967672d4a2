/*
 * Runs apply_replicated_attestation_core against an in-memory table and checks the returned
 * outcome together with the writes and re-wraps left behind. An offer is first looked up by its
 * id: a held row is settled by comparison and nothing is written, otherwise the row goes to the
 * table with its origin. After an insert, a composer is looked up again to see whether it was
 * stored, and an owner binding triggers a re-wrap for its device. The table's public switches and
 * errors must be set before an apply starts, because setting them takes no lock.
 */
#include "fenra/federation/roster/attestation_apply.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <map>
#include <mutex>
#include <thread>
#include <variant>

#include "fenra/testing/directory_doubles.hpp"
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

// Wraps the reason as a whole Outcome, so one == checks both that the offer was refused and why.
Outcome refused(Refusal r) { return records::Refused<Refusal>{r}; }

// Builds an offer whose row hash is computed last, from the filled-in record. A test that changes
// a field afterwards keeps the old row hash unless it computes a new one.
records::SignedAttestation offer(std::string id, std::string type, std::string envelope_json,
                                 std::string attester = "alice", std::string attested = "dev") {
  records::SignedAttestation s;
  records::Attestation& a = s.attestation;
  a.attestation_id = std::move(id);
  a.attesting_key_id = std::move(attester);
  a.attested_key_id = std::move(attested);
  a.attestation_type = std::move(type);
  a.attestation_envelope = base::json::parse(envelope_json);
  // A fixed text, not the hash of the envelope. Tests that need a matching content hash overwrite
  // it with own_content_hash().
  a.original_content_hash = "content-hash";
  a.scrub_key_id = "scrub";
  a.persist_row_hash = codecs::attestation_row_hash(a);
  return s;
}

// An attestation table with a unique attestation_id, as a store keeps it: a second insert of a
// held id fails the way SQLite words it. It records the origin of every write and the pairs it
// was asked to re-wrap to. Thread-safe.
class AttestationTable : public fenra::testing::UnscriptedDirectory {
 public:
  // Each error is thrown for as long as it is set. A failing lookup or write throws before it is
  // counted, while a failing re-wrap is recorded first, so the attempt still shows in rewraps().
  std::optional<FederationError> lookup_error;
  std::optional<FederationError> write_error;
  std::optional<FederationError> rewrap_error;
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
      const records::SignedAttestation& s, const AttestationWriteOrigin& origin) const override {
    if (write_error) throw *write_error;
    std::lock_guard lock(mutex_);
    // Recorded ahead of the duplicate check, so writes() also counts an insert that then fails on
    // a held id.
    origins_.push_back(origin);
    if (report_held) return records::AttestationOutcome::AlreadyHeld;
    if (absorb) return records::AttestationOutcome::Inserted;
    // The check and the insert share one lock, so of several threads with the same id exactly one
    // stores the row and the others get this error. The apply recognizes a duplicate by the
    // message text, so the wording matters.
    if (rows_.contains(s.attestation.attestation_id)) {
      throw FederationError::backend(
          "insert attestation: UNIQUE constraint failed: federation_attestations.attestation_id");
    }
    rows_.emplace(s.attestation.attestation_id, s.attestation);
    return records::AttestationOutcome::Inserted;
  }
  void rewrap_to_new_recipient(std::string_view owner, std::string_view device) const override {
    std::lock_guard lock(mutex_);
    rewraps_.emplace_back(owner, device);
    if (rewrap_error) throw *rewrap_error;
  }

  // Places a row without recording a write, so writes() stays 0 for a prepared table. An id that
  // is already held keeps its old row, because emplace does not replace.
  void hold(records::Attestation row) { rows_.emplace(row.attestation_id, std::move(row)); }
  // This and the accessors below read without the lock, so call them when no apply is running.
  std::size_t rows() const { return rows_.size(); }
  std::size_t writes() const { return origins_.size(); }
  const std::vector<AttestationWriteOrigin>& origins() const { return origins_; }
  int lookups() const { return lookups_; }
  const std::vector<std::pair<std::string, std::string>>& rewraps() const { return rewraps_; }

 private:
  mutable std::mutex mutex_;  // guards rows_, origins_, lookups_, rewraps_
  mutable std::map<std::string, records::Attestation> rows_;
  mutable std::vector<AttestationWriteOrigin> origins_;
  mutable int lookups_ = 0;
  mutable std::vector<std::pair<std::string, std::string>> rewraps_;
};

// Makes a delegates_to row an owner binding. With another attestation type the same envelope
// causes no re-wrap.
const char* kOwnerBinding = R"({"dimension":"ownership:responsible_party:node:v1"})";

// The content hash a producer writes: SHA-256 of the envelope's RFC 8785 bytes, lower-case hex.
std::string own_content_hash(const base::json::Value& envelope) {
  // Canonical bytes sort the members and normalize numbers, so {"b":1.0,"a":"x"} and
  // {"a":"x","b":1} give the same hash.
  const std::string bytes = base::json::jcs_canonical_bytes(envelope);
  return base::hex_encode(crypto::sha256(std::span<const std::uint8_t>(
      reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size())));
}

// Hands back a copy of the error so that its kind and text can be checked. A body that returns
// normally fails the test and yields a placeholder; an exception of another type passes through.
template <typename Body>
FederationError thrown_by(Body&& body) {
  try {
    body();
  } catch (const FederationError& error) {
    return error;
  }
  ADD_FAILURE() << "no FederationError";
  return FederationError::backend("none");
}

// GoogleTest builds a new fixture for each test, so table_ starts empty with no error or switch
// set.
class AttestationApplyTest : public ::testing::Test {
 protected:
  Outcome apply(const records::SignedAttestation& s,
                std::optional<std::string_view> peer = std::nullopt) {
    return apply_replicated_attestation_core(table_, s, peer);
  }
  AttestationTable table_;
};

TEST_F(AttestationApplyTest, ANewOwnerBindingIsInsertedAndRewrappedAndItsReofferIsUnchanged) {
  const auto binding = offer("a1", "delegates_to", kOwnerBinding);
  EXPECT_EQ(apply(binding), Outcome(records::Inserted{}));
  EXPECT_EQ(table_.rewraps(), (std::vector<std::pair<std::string, std::string>>{{"alice", "dev"}}));
  EXPECT_EQ(apply(binding), Outcome(records::Unchanged{}));
  EXPECT_EQ(table_.writes(), 1u) << "a re-offer is decided before any write";
  EXPECT_EQ(table_.rewraps().size(), 1u);

  // The attested key is the device to re-wrap to. Here it is empty, so the row is stored and no
  // pair is recorded.
  EXPECT_EQ(apply(offer("a2", "delegates_to", kOwnerBinding, "alice", "")),
            Outcome(records::Inserted{}));
  // The purpose member marks an owner binding just as the dimension does. This adds the second
  // {"alice", "dev"} pair expected below, while a2 and a4 add none.
  EXPECT_EQ(apply(offer("a3", "delegates_to", R"({"delegation_purpose":"owner_binding"})")),
            Outcome(records::Inserted{}));
  EXPECT_EQ(apply(offer("a4", "vouches", kOwnerBinding)), Outcome(records::Inserted{}));
  EXPECT_EQ(table_.rewraps(),
            (std::vector<std::pair<std::string, std::string>>{{"alice", "dev"}, {"alice", "dev"}}))
      << "no device named, or not a delegation: no re-wrap";
}

// A named peer becomes a Synced origin carrying its name; without a peer the origin is Direct.
TEST_F(AttestationApplyTest, TheWriteCarriesThePeerThatDeliveredTheOffer) {
  EXPECT_EQ(apply(offer("a1", "vouches", "{}"), "peer-7"), Outcome(records::Inserted{}));
  EXPECT_EQ(apply(offer("a2", "vouches", "{}")), Outcome(records::Inserted{}));
  ASSERT_EQ(table_.writes(), 2u);
  EXPECT_EQ(table_.origins()[0], AttestationWriteOrigin(write_origin::Synced{"peer-7"}));
  EXPECT_EQ(table_.origins()[1], AttestationWriteOrigin(write_origin::Direct{}));
}

// Equal row hashes mean Unchanged. If they differ, the offer counts as an identical copy when
// content hash, attester and scrub key agree and the content hash really is that of the envelope;
// otherwise it conflicts.
TEST_F(AttestationApplyTest, AHeldRowUnderTheSameIdIsComparedWithTheOffer) {
  struct Case {
    const char* name;
    bool honest_hash;  // the offer's content hash is its envelope's own
    std::function<void(records::Attestation&)> held_change;
    Outcome outcome;
  };
  // Changes the row hash alone, as if the same content had been signed again.
  const auto resigned = [](records::Attestation& h) { h.persist_row_hash = "older signature"; };
  const Case cases[] = {
      {"the same row", true, [](records::Attestation&) {}, Outcome(records::Unchanged{})},
      {"re-signed copy", true, resigned, refused(Refusal::already_present_identical)},
      {"re-signed, content hash not the envelope's", false, resigned,
       refused(Refusal::conflicting_attestation)},
      {"other content hash", true,
       [](records::Attestation& h) {
         // The row hash is stored text that does not follow the field, so it has to be changed
         // too. Otherwise the held row would still carry the hash of the unchanged row.
         h.original_content_hash = "another content";
         h.persist_row_hash = "another row";
       },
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
    // Members out of canonical order and a number in a non-canonical spelling: the stored row
    // holds the storage-stable form, and a byte-identical re-offer must still be recognized.
    auto s = offer("a1", "vouches", R"({"b":1.0,"a":"x"})");
    records::Attestation held = s.attestation;
    held.attestation_envelope = base::json::parse(R"({"a":"x","b":1})");
    // Without an honest hash both sides keep "content-hash": they equal each other but not the
    // envelope's hash, and that is enough to turn a re-signed copy into a conflict.
    if (c.honest_hash) {
      s.attestation.original_content_hash = own_content_hash(s.attestation.attestation_envelope);
      held.original_content_hash = s.attestation.original_content_hash;
    }
    // Must come before held_change, which would otherwise have its own row hash overwritten here.
    held.persist_row_hash = codecs::attestation_row_hash(held);
    c.held_change(held);
    // A table of its own for each case, since all of them use id a1 and hold() would keep the row
    // of the case before.
    AttestationTable table;
    table.hold(held);
    EXPECT_EQ(apply_replicated_attestation_core(table, s, std::nullopt), c.outcome) << c.name;
    // The comparison alone, with no table involved, must reach the same answer as the full apply.
    EXPECT_EQ(settle_replicated_attestation(held, s.attestation), c.outcome) << c.name;
    EXPECT_EQ(table.writes(), 0u) << c.name;
  }
  // With nothing held there is nothing to compare, and the answer is Inserted.
  EXPECT_EQ(settle_replicated_attestation(std::nullopt, offer("a1", "vouches", "{}").attestation),
            Outcome(records::Inserted{}));
}

// The envelope is canonicalized for the comparison with a held row, so its refusals surface there.
// The padded case has 8 bytes before the padding, 1048567 of padding and 2 after it, 1048577 in
// all; 1e400 lies beyond the largest double, about 1.8e308.
TEST_F(AttestationApplyTest, EnvelopeRefusalsEndTheApplyOnlyWhenARowIsHeld) {
  struct Case {
    const char* name;
    std::string envelope;
    std::string_view token;
    std::string_view text_start;
  };
  const Case cases[] = {
      {"canonical form one byte over the cap",
       R"({"pad":")" + std::string(1'048'567, 'x') + R"("})", "federation_envelope_too_large",
       "attestation envelope too large: 1048577 bytes > 1048576 cap"},
      {"a number without a finite double value", R"({"n":1e400})", "federation_invalid_argument",
       "invalid argument: envelope canonicalize: canonicalization byte-equivalence violated: jcs "
       "(rfc 8785): "},
  };
  for (const Case& c : cases) {
    AttestationTable table;
    // Serves as a marker: seeing this text shows that the offer got as far as the write.
    table.write_error = FederationError::invalid_argument("the write path's own gate");
    const auto s = offer("a1", "vouches", c.envelope);
    records::Attestation held = offer("a1", "vouches", "{}").attestation;
    // Without a held row the offer goes straight to the write path and its gates.
    EXPECT_EQ(thrown_by([&] { apply_replicated_attestation_core(table, s, std::nullopt); }).what(),
              std::string("invalid argument: the write path's own gate"))
        << c.name;
    // The lookup now finds a row, so the refusal must come before the write. The second case has
    // the same kind as the marker, and only the start of its text tells them apart.
    table.hold(held);
    const FederationError error =
        thrown_by([&] { apply_replicated_attestation_core(table, s, std::nullopt); });
    EXPECT_EQ(error.kind_token(), c.token) << c.name;
    EXPECT_TRUE(std::string_view(error.what()).starts_with(c.text_start)) << error.what();
  }
}

// A backend error counts as a duplicate by its text, and the match is case-sensitive: "UNIQUE
// constraint" does, "unique constraint" does not. A conflict counts by its kind alone, and an
// invalid argument does not count even with the matching text.
TEST_F(AttestationApplyTest, WriteFailuresThatAreDuplicateWritesAreCountedNotRaised) {
  struct Case {
    FederationError error;
    bool conflict;
  };
  const Case cases[] = {
      {FederationError::backend("insert: UNIQUE constraint failed: t.id"), true},
      {FederationError::backend("insert: ERROR: duplicate key value violates"), true},
      {FederationError::backend("SQLSTATE 23505: dup"), true},
      {FederationError::conflict("row"), true},
      {FederationError::backend("insert: unique constraint failed"), false},
      {FederationError::backend("insert: disk I/O error"), false},
      {FederationError::invalid_argument("UNIQUE constraint"), false},
  };
  for (const Case& c : cases) {
    AttestationTable table;
    table.write_error = c.error;
    const auto s = offer("a1", "vouches", "{}");
    if (c.conflict) {
      EXPECT_EQ(apply_replicated_attestation_core(table, s, std::nullopt),
                refused(Refusal::store_conflict))
          << c.error.what();
    } else {
      const FederationError raised =
          thrown_by([&] { apply_replicated_attestation_core(table, s, std::nullopt); });
      // Other errors must reach the caller with kind and text unchanged.
      EXPECT_EQ(raised.kind(), c.error.kind()) << c.error.what();
      EXPECT_STREQ(raised.what(), c.error.what());
    }
  }
}

// A composer is a row such as withdraws or recants whose references_attestation_id is a string.
// After its write it is looked up again, and if its id is not found the outcome is Deduplicated.
TEST_F(AttestationApplyTest, StructuralComposersAndTheUnsupportedLookup) {
  table_.absorb = true;
  EXPECT_EQ(apply(offer("w1", "withdraws", R"({"references_attestation_id":"a0"})")),
            Outcome(records::Deduplicated{}));
  const int lookups = table_.lookups();
  // The reference is a number, so the row is no composer. The one lookup counted is that before
  // the write, and the outcome stays Inserted although the table absorbed the row.
  EXPECT_EQ(apply(offer("w2", "withdraws", R"({"references_attestation_id":7})")),
            Outcome(records::Inserted{}));
  EXPECT_EQ(table_.lookups(), lookups + 1) << "not a composer: no re-read";
  EXPECT_EQ(apply(offer("w3", "scores", R"({"references_attestation_id":"a0"})")),
            Outcome(records::Inserted{}));

  // An unsupported lookup is taken as nothing held and the write goes ahead, unlike the backend
  // error below, which ends the apply.
  table_.lookup_error = FederationError::unsupported("get_attestation");
  EXPECT_EQ(apply(offer("w4", "recants", R"({"references_attestation_id":"a0"})")),
            Outcome(records::Inserted{}))
      << "without the lookup a composer is never reported deduplicated";
  table_.lookup_error = FederationError::backend("get_attestation: down");
  const std::size_t writes = table_.writes();
  EXPECT_EQ(thrown_by([&] { apply(offer("w5", "vouches", "{}")); }).what(),
            std::string("backend: get_attestation: down"));
  EXPECT_EQ(table_.writes(), writes) << "a failed lookup writes nothing";

  // Has to be cleared first, or the next apply would throw at its lookup and never reach the
  // write.
  table_.lookup_error.reset();
  table_.absorb = false;
  table_.report_held = true;
  // The lookup finds nothing, but the write answers already held. That gives Unchanged, and even
  // an owner binding is not re-wrapped then.
  EXPECT_EQ(apply(offer("b1", "delegates_to", kOwnerBinding)), Outcome(records::Unchanged{}));
  EXPECT_TRUE(table_.rewraps().empty());
}

// The re-wrap runs after the row is stored, so its failure costs a warning and leaves both the row
// and the outcome as they are.
TEST_F(AttestationApplyTest, AFailingRewrapIsLoggedAndTheRowStaysInserted) {
  base::log::Capture capture;
  table_.rewrap_error = FederationError::backend("at-rest cascade directory: down");
  EXPECT_EQ(apply(offer("a1", "delegates_to", kOwnerBinding)), Outcome(records::Inserted{}));
  EXPECT_EQ(table_.rows(), 1u);
  const auto events = capture.events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].level, base::log::Level::kWarn);
  EXPECT_EQ(events[0].target, "fenra_persist::federation");
  EXPECT_EQ(events[0].message,
            "admitted; re-wrap of this node's epochs to the device failed and is left to the "
            "pending-KeyGrant sweep (#916)");
  ASSERT_EQ(events[0].fields.size(), 3u);
  // The fields are compared in order, and the error field carries the full what() text with its
  // "backend: " prefix.
  EXPECT_EQ(events[0].fields, (std::vector<base::log::EventField>{
                                  {"error", "backend: at-rest cascade directory: down"},
                                  {"owner", "alice"},
                                  {"device", "dev"}}));
}

// A thread that looks up after the insert sees the row and gets Unchanged. One that looked up
// before it but writes later hits the unique id and gets store_conflict.
TEST_F(AttestationApplyTest, ConcurrentAppliesOfOneRecordStoreItOnce) {
  const auto s = offer("a1", "delegates_to", kOwnerBinding);
  constexpr int kThreads = 8;
  std::atomic<int> ready = 0;
  std::vector<Outcome> outcomes(kThreads);
  {
    // Leaving this block joins the threads, so the outcomes and the unlocked accessors below are
    // read after all applies have ended.
    std::vector<std::jthread> threads;
    for (int i = 0; i < kThreads; ++i) {
      threads.emplace_back([&, i] {
        // Holds the threads back until all eight have started, which makes overlapping lookups and
        // writes likely.
        ++ready;
        while (ready < kThreads) std::this_thread::yield();
        // Each thread writes its own element and the vector is not resized, so no lock is needed.
        outcomes[i] = apply(s);
      });
    }
  }
  EXPECT_EQ(table_.rows(), 1u);
  EXPECT_EQ(std::count(outcomes.begin(), outcomes.end(), Outcome(records::Inserted{})), 1);
  for (const Outcome& o : outcomes) {
    EXPECT_TRUE(o == Outcome(records::Inserted{}) || o == Outcome(records::Unchanged{}) ||
                o == refused(Refusal::store_conflict));
  }
  EXPECT_EQ(table_.rewraps().size(), 1u) << "only the admitting apply re-wraps";
}

}  // namespace
}  // namespace fenra::federation::roster
