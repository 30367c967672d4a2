// The same-key equivocation detector: which row pairs it takes for one key's two claims about
// one subject at one instant, how its window walks the attestation table across passes and
// cycles, what its index keeps, and that a standing contradiction leaves one hard case however
// often it is found again.

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "loops/equivocation/detector_task.hpp"
#include "loops/equivocation/equivocation_index.hpp"
#include "loops/equivocation/equivocation_pass.hpp"
#include "loops/equivocation/identity_view.hpp"
#include "fenra/testing/eventually.hpp"
#include "fenra/testing/directory_doubles.hpp"
#include "fenra/base/encoding.hpp"
#include "fenra/base/json/reader.hpp"
#include "fenra/base/json/writer.hpp"
#include "fenra/base/log.hpp"
#include "fenra/crypto/hash.hpp"
#include "fenra/engine/engine_services.hpp"
#include "fenra/records/federation_error.hpp"
#include "fenra/records/scores.hpp"
#include "fenra/server/error.hpp"
#include "fenra/store/memory/backend.hpp"
#include "fenra/store/memory/directory/memory_directory.hpp"
#include "fenra/store/memory/memory_state.hpp"
#include "node/loop_cadence/loop_grid.hpp"

namespace fenra::server::loops::equivocation {
namespace {

namespace json = base::json;
using store::memory::MemoryBackend;
using store::memory::MemoryDirectory;
using store::memory::MemoryState;

// Both the backend and the services read this instant as the present, which keeps expiry
// independent of the real clock. The rows are dated in March 2026, before it.
const base::Instant kNow = base::parse_rfc3339("2026-06-01T00:00:00Z");
constexpr const char* kNode = "node-key";

// The few reads and writes a pass makes, forwarded to a memory directory, with switches that
// make the page query or the hard-case write fail.
class SwitchedDirectory : public fenra::testing::UnscriptedDirectory {
 public:
  explicit SwitchedDirectory(std::shared_ptr<const federation::FederationDirectory> inner)
      : inner_(std::move(inner)) {}
  // Each switch makes one override throw a backend error before it reaches inner_, so a failed
  // call leaves the store untouched. Tests flip them between passes on the same directory.
  mutable bool pages_down = false;
  mutable bool hard_case_down = false;
  // Fails the identity lookup a pass makes to resolve what its caller may see, which stops the
  // scan before it yields any rows.
  mutable bool scope_down = false;
  // Fails the second read of a candidate's rows. The page query still works, so candidates are
  // found but cannot be confirmed.
  mutable bool reads_down = false;

  records::ScoresPage list_scores(const records::AttestationFilter& filter,
                                  const std::optional<records::AttestationCursor>& cursor,
                                  std::int64_t limit, std::string_view caller) const override {
    if (pages_down) throw records::FederationError::backend("list_scores: store is down");
    return inner_->list_scores(filter, cursor, limit, caller);
  }
  // The throw comes before the forward, so a refused event never shows up in hard_cases().
  void record_hard_case(const records::HardCaseEvent& event) const override {
    if (hard_case_down) throw records::FederationError::backend("record_hard_case: read-only");
    inner_->record_hard_case(event);
  }
  // A pass re-reads the rows of a candidate pair by id before it reports them, because the index
  // may hold rows that have since changed.
  std::optional<records::Attestation> get_attestation(std::string_view id) const override {
    if (reads_down) throw records::FederationError::backend("get_attestation: unreadable");
    return inner_->get_attestation(id);
  }
  std::optional<records::KeyRecord> lookup_public_key(std::string_view key) const override {
    return inner_->lookup_public_key(key);
  }
  std::vector<records::Revocation> revocations_for_subject(std::string_view s) const override {
    return inner_->revocations_for_subject(s);
  }
  std::optional<records::IdentityOccurrence> lookup_identity_for_occurrence(
      std::string_view key) const override {
    if (scope_down) throw records::FederationError::backend("identity read failed");
    return inner_->lookup_identity_for_occurrence(key);
  }
  std::vector<records::IdentityOccurrenceRevocation> list_identity_occurrence_revocations_for(
      std::string_view key) const override {
    return inner_->list_identity_occurrence_revocations_for(key);
  }
  std::vector<records::IdentityOccurrence> active_identity_occurrences_for(
      std::string_view key) const override {
    return inner_->active_identity_occurrences_for(key);
  }
  std::vector<records::Family> list_families_for_member_active(
      std::string_view key) const override {
    return inner_->list_families_for_member_active(key);
  }
  std::vector<records::Community> list_communities_for_member_active(
      std::string_view key) const override {
    return inner_->list_communities_for_member_active(key);
  }

  std::vector<records::IdentityOccurrence> list_identity_occurrences_by_occurrence_key(
      std::string_view key) const override {
    return inner_->list_identity_occurrences_by_occurrence_key(key);
  }

  std::vector<records::Attestation> list_attestations_for(std::string_view key) const override {
    return inner_->list_attestations_for(key);
  }
  std::vector<records::Attestation> list_attestations_by(std::string_view key) const override {
    return inner_->list_attestations_by(key);
  }

 private:
  // The directory is shared and const; the writes the tests make for setup go to the backend
  // beneath it and bypass the switches.
  std::shared_ptr<const federation::FederationDirectory> inner_;
};

// One memory backend lies under the switched directory, and state_ lives as long as the fixture.
// Successive calls of pass() therefore continue the same window and index, and a test that wants a
// fresh detector has to assign a new EquivocationState.
class EquivocationPass : public ::testing::Test {
 protected:
  EquivocationPass() {
    store::memory::MemoryBackendOptions options;
    // The store has its own clock, apart from services_.clock. A test can move the time a pass
    // sees without moving the store's.
    options.clock = [] { return kNow; };
    backend_ = std::make_shared<MemoryBackend>(std::move(options));
    directory_ = std::make_shared<SwitchedDirectory>(MemoryDirectory::create(backend_));
    services_.directory = directory_;
    services_.clock = [] { return kNow; };
  }

  // A federation row of `key` about "subject" in `dimension`, asserted (in the row and in the
  // envelope) at `signed_at`, whose envelope carries `extra` members too.
  static records::Attestation row(std::string id, std::string key, const char* signed_at,
                                  const char* extra = R"({"value":1})",
                                  std::string dimension = "trust:honest") {
    records::Attestation out;
    out.attestation_id = std::move(id);
    out.attesting_key_id = std::move(key);
    out.attested_key_id = "subject";
    out.attestation_type = "scores";
    // `extra` must be a JSON object, since as_object() is called on the result. The dimension and
    // the instant are set afterwards and replace members of the same name.
    json::Value envelope = json::parse(extra);
    envelope.as_object().set("dimension", json::Value(dimension));
    // A null signed_at leaves asserted_at out of the envelope while the row still gets a time.
    // Such a row has no signed instant, and the detector must not fall back on the row's own
    // column.
    if (signed_at != nullptr) {
      envelope.as_object().set("asserted_at", json::Value(signed_at));
      out.asserted_at = base::parse_rfc3339(signed_at);
    } else {
      out.asserted_at = base::parse_rfc3339("2026-03-01T00:00:00Z");
    }
    out.attestation_envelope = std::move(envelope);
    // Derived from the id, so two seeded rows never share a stored hash by accident, and an
    // expected hash can be read off the row's name.
    out.original_content_hash = "hash-" + out.attestation_id;
    out.scrub_key_id = out.attesting_key_id;
    return out;
  }

  // The row is appended straight to the state with no duplicate check, so a test must choose
  // distinct ids itself.
  void seed(records::Attestation attestation) {
    backend_->with_state([&](MemoryState& s) { s.attestations.push_back(std::move(attestation)); });
  }
  // Removes the row from the table alone; the detector's index in state_ still holds it until a
  // cycle ends without having read it.
  void drop(const std::string& id) {
    backend_->with_state([&](MemoryState& s) {
      std::erase_if(s.attestations, [&](const auto& a) { return a.attestation_id == id; });
    });
  }
  // `key` is known with a key record, and a revocation without bound covers all it signed.
  void revoke(const std::string& key) {
    // The key record carries these bytes in base64 and the revocation their SHA-256 in hex. Both
    // have to come from the same 32 bytes, or the revocation would not match the key.
    const std::vector<std::uint8_t> pub(32, 7);
    records::KeyRecord record;
    record.key_id = key;
    record.pubkey_ed25519_base64 = base::base64_encode(pub);
    records::Revocation revocation;
    revocation.revocation_id = "rev-" + key;
    revocation.revoked_key_sha256_ed25519_raw = base::hex_encode(crypto::sha256(pub));
    revocation.revoking_key_id = key;
    // January lies before the March instants of the rows, so they count as signed after the
    // revocation took effect.
    revocation.revoked_at = base::parse_rfc3339("2026-01-01T00:00:00Z");
    revocation.effective_at = revocation.revoked_at;
    backend_->with_state([&](MemoryState& s) {
      s.key_records.emplace(key, record);
      s.revocations.push_back(revocation);
    });
  }
  // Returns copies made while the state is held, so the result does not change when a later pass
  // writes.
  std::vector<records::HardCaseEvent> hard_cases() const {
    return backend_->with_state([](const MemoryState& s) {
      std::vector<records::HardCaseEvent> out;
      for (const auto& [id, event] : s.hard_case_events) out.push_back(event);
      return out;
    });
  }
  PassReport pass(const DetectorSettings& settings = {}) {
    return run_equivocation_pass(kNode, services_, settings, state_);
  }

  std::shared_ptr<MemoryBackend> backend_;
  std::shared_ptr<SwitchedDirectory> directory_;
  engine::EngineServices services_;
  EquivocationState state_;
};

// Two rows are compared when they share signer, subject and dimension. The pair is a contradiction
// if both sign the same instant and their claims differ; the counters record why the other rows or
// pairs fell out.
TEST_F(EquivocationPass, RowPairsOfOneCoordinateAreJudgedByContentAndSignedInstant) {
  struct Case {
    const char* name;
    std::vector<records::Attestation> rows;
    std::vector<std::string> revoked;
    std::vector<std::vector<std::string>> differing;  // one per contradiction
    // `pairs` counts pairs that share a coordinate whether or not they contradict, so the
    // expiry-only case has 1 pair and no contradiction. Suspect rows are left out earlier: two
    // rows of a revoked key give 0 pairs and 2 suspects.
    std::uint64_t pairs, suspect_rows, no_signed_instant;
  };
  const char* t = "2026-03-01T12:00:00Z";
  // The offset case works because 13:00+01:00 and 12:00Z are one instant, so comparison goes by
  // parsed time and not by text. In the case of two keys and two dimensions, three rows fall on
  // three coordinates and form no pair.
  const std::vector<Case> cases = {
      {"one key, two values at one instant",
       {row("a1", "k", t, R"({"value":1,"note":"x"})"),
        row("a2", "k", t, R"({"value":2,"note":"x"})")},
       {},
       {{"value"}},
       1,
       0,
       0},
      {"a member present in one envelope only",
       {row("a1", "k", t, R"({"value":1})"), row("a2", "k", t, R"({"value":1,"why":"y"})")},
       {},
       {{"why"}},
       1,
       0,
       0},
      {"one instant written in two offsets",
       {row("a1", "k", t, R"({"value":1})"),
        row("a2", "k", "2026-03-01T13:00:00+01:00", R"({"value":2})")},
       {},
       {{"value"}},
       1,
       0,
       0},
      {"envelopes that differ only in expiry and row mirror make one claim",
       {row("a1", "k", t, R"({"value":1,"expires_at":"2027-01-01T00:00:00Z","row":{"n":1}})"),
        row("a2", "k", t, R"({"value":1,"row":{"n":2}})")},
       {},
       {},
       1,
       0,
       0},
      {"different signed instants",
       {row("a1", "k", t, R"({"value":1})"),
        row("a2", "k", "2026-03-01T12:00:01Z", R"({"value":2})")},
       {},
       {},
       1,
       0,
       0},
      {"no signed instant",
       {row("a1", "k", t, R"({"value":1})"), row("a2", "k", nullptr, R"({"value":2})")},
       {},
       {},
       1,
       0,
       1},
      {"two keys, or two dimensions, are different coordinates",
       {row("a1", "k", t, R"({"value":1})"), row("a2", "j", t, R"({"value":2})"),
        row("a3", "k", t, R"({"value":3})", "trust:kind")},
       {},
       {},
       0,
       0,
       0},
      {"a revoked signer's rows are left out as suspect",
       {row("a1", "k", t, R"({"value":1})"), row("a2", "k", t, R"({"value":2})")},
       {"k"},
       {},
       0,
       2,
       0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Key records and revocations are cleared too, otherwise a revoked "k" would turn the rows of
    // a following case into suspects.
    backend_->with_state([](MemoryState& s) {
      s.hard_case_events.clear();
      s.attestations.clear();
      s.key_records.clear();
      s.revocations.clear();
    });
    // The cases reuse the ids a1 and a2. Without a new state the index would still hold the
    // previous case's rows under those ids.
    state_ = EquivocationState();
    for (const auto& r : c.rows) seed(r);
    for (const auto& k : c.revoked) revoke(k);
    const PassReport report = pass();
    // Fatal on a mismatch, because the loop below indexes report.contradictions by the expected
    // count.
    ASSERT_EQ(report.contradictions.size(), c.differing.size());
    for (std::size_t i = 0; i < c.differing.size(); ++i) {
      const EquivocationEvidence& e = report.contradictions[i];
      EXPECT_EQ(e.differing_fields, c.differing[i]);
      EXPECT_EQ(e.row_a, "a1");
      EXPECT_EQ(e.row_b, "a2");
      EXPECT_EQ(e.attesting_key_id, "k");
      EXPECT_EQ(e.subject_key_id, "subject");
      EXPECT_EQ(e.content_hash_a, "hash-a1");
      // Compared as an instant, so the case with two offsets passes whichever of the two rows the
      // value was taken from.
      EXPECT_EQ(e.signed_asserted_at, base::parse_rfc3339(t));
    }
    // Rows are counted as read, before suspects are set aside: the revoked case reports 2 rows and
    // 2 suspects.
    EXPECT_EQ(report.rows, c.rows.size());
    EXPECT_EQ(report.pairs, c.pairs);
    EXPECT_EQ(report.suspect_rows, c.suspect_rows);
    EXPECT_EQ(report.no_signed_instant, c.no_signed_instant);
    EXPECT_EQ(hard_cases().size(), c.differing.size());
  }
}

TEST_F(EquivocationPass, AStandingContradictionIsRecordedOnceAndWarnedOnEveryPass) {
  // .5 and .500 seconds are different texts for one instant, so the two rows still collide.
  seed(row("b2", "k", "2026-03-01T12:00:00.5Z", R"({"value":1})"));
  seed(row("b10", "k", "2026-03-01T12:00:00.500Z", R"({"value":2})"));
  base::log::Capture capture;
  // The second pass finds the same pair and reports it again. The event id is built from the two
  // row ids, so its write lands on the event already stored and adds none.
  for (int i = 0; i < 2; ++i) EXPECT_EQ(pass().contradictions.size(), 1u);

  const std::vector<records::HardCaseEvent> events = hard_cases();
  ASSERT_EQ(events.size(), 1u);
  const records::HardCaseEvent& event = events.front();
  // "b10" sorts before "b2" in byte order.
  EXPECT_EQ(event.event_id, "attestation_equivocation:b10:b2");
  EXPECT_EQ(event.kind, "attestation_equivocation");
  EXPECT_EQ(event.target_key_id, "k");
  EXPECT_EQ(event.subject_key_id, "subject");
  EXPECT_EQ(event.emitted_at, kNow);
  // The detail keeps ids and hashes in the same order, so the first hash belongs to the first id.
  // The instant is written in one normal form, with three fraction digits and +00:00, whatever the
  // rows used.
  EXPECT_EQ(json::write_compact(event.detail),
            "{\"attestation_ids\":[\"b10\",\"b2\"],\"attesting_key_id\":\"k\","
            "\"content_hashes\":[\"hash-b10\",\"hash-b2\"],"
            "\"detection\":\"local \u2014 this node holds both rows; no consensus, no penalty\","
            "\"differing_fields\":[\"value\"],\"dimension\":\"trust:honest\","
            "\"rule\":\"VR 6.1.1 N4\",\"signed_asserted_at\":\"2026-03-01T12:00:00.500+00:00\","
            "\"subject_key_id\":\"subject\"}");

  // Storage is deduplicated but logging is not: two passes must give two warnings and two pass
  // lines, so a standing contradiction stays visible in recent logs.
  int warnings = 0;
  int pass_lines = 0;
  for (const std::string& line : capture.lines()) {
    if (line.find("SAME-KEY EQUIVOCATION (VR 6.1.1 N4)") != std::string::npos) {
      ++warnings;
      EXPECT_NE(line.find("row_a=b10 row_b=b2"), std::string::npos) << line;
      EXPECT_NE(line.find(R"(differing_fields="[\"value\"]")"), std::string::npos) << line;
    }
    // Comparing find with 0 accepts the text at the start of the line alone, which also fixes the
    // level and the log target.
    if (line.find("INFO fenra_server::equivocation: equivocation pass ") == 0) ++pass_lines;
  }
  EXPECT_EQ(warnings, 2);
  EXPECT_EQ(pass_lines, 2);
}

TEST_F(EquivocationPass, UnconfirmedCandidatesAndRefusedWritesAreCountedAndTheRestGoesOn) {
  const char* t = "2026-03-01T12:00:00Z";
  seed(row("c1", "k", t, R"({"value":1})"));
  seed(row("c2", "k", t, R"({"value":2})"));
  seed(row("d1", "m", t, R"({"value":1})"));
  seed(row("d2", "m", t, R"({"value":2})"));
  // This first pass confirms both pairs and fills the index, which shows that the later losses
  // come from the changes made below and not from the seeds.
  ASSERT_EQ(pass().contradictions.size(), 2u);
  // Emptied so that the later checks on hard_cases() see writes of the following passes alone.
  backend_->with_state([](MemoryState& s) { s.hard_case_events.clear(); });

  // c2 expires between the page read and the pair checks of the next pass: its pair is not
  // confirmed, and nothing is said about it.
  backend_->with_state([&](MemoryState& s) {
    // One second after kNow: c2 is still live at kNow and expired at kNow plus 2, the two times
    // the clock below gives out.
    for (auto& a : s.attestations)
      if (a.attestation_id == "c2") a.expires_at = base::Instant{kNow.seconds + 1, 0};
  });
  int reads = 0;
  // Successive reads give kNow, kNow+2, kNow, kNow+2 and so on. The page read at the first sees
  // c2, and the pair check at the second finds it expired. The lambda refers to the local counter,
  // so no pass may run after this test body ends.
  services_.clock = [&reads] { return base::Instant{kNow.seconds + (reads++ % 2) * 2, 0}; };
  directory_->hard_case_down = true;
  base::log::Capture capture;
  const PassReport report = pass();
  // The c pair is the unverified one. The d pair is still reported as a contradiction although its
  // write is refused, so one bad pair or one failed write does not end the pass.
  EXPECT_EQ(report.candidates_unverified, 1u);
  ASSERT_EQ(report.contradictions.size(), 1u);
  EXPECT_EQ(report.contradictions.front().row_a, "d1");
  EXPECT_TRUE(hard_cases().empty());
  int refused = 0;
  int same_key = 0;
  for (const std::string& line : capture.lines()) {
    if (line.find("hard_case NOT recorded") != std::string::npos) {
      ++refused;
      EXPECT_NE(line.find("event_id=attestation_equivocation:d1:d2"), std::string::npos) << line;
    }
    if (line.find("SAME-KEY EQUIVOCATION") != std::string::npos) ++same_key;
    // An expired row was read without trouble, so it must not be logged as a failed fetch; that
    // warning is kept for reads that throw.
    EXPECT_EQ(line.find("could not fetch"), std::string::npos) << line;
  }
  EXPECT_EQ(refused, 1);
  EXPECT_EQ(same_key, 1);

  // A pair that cannot be re-read is counted, named in a warning and not recorded.
  directory_->hard_case_down = false;
  // The hard-case write works again at this point, so an empty hard_cases() below can be put down
  // to the failed reads.
  directory_->reads_down = true;
  capture.clear();
  const PassReport unread = pass();
  EXPECT_TRUE(unread.contradictions.empty());
  EXPECT_EQ(unread.candidates_unverified, 2u);
  EXPECT_TRUE(hard_cases().empty());
  std::vector<std::string> unfetched;
  for (const std::string& line : capture.lines()) {
    if (line.find("could not fetch a candidate pair for verification") == std::string::npos)
      continue;
    EXPECT_NE(line.find("get_attestation: unreadable"), std::string::npos) << line;
    // Keeps the tail from row_a= on, so the comparison below also demands that the two ids end the
    // line.
    unfetched.push_back(line.substr(line.find("row_a=")));
  }
  // Both pairs are named, in this order, so the first failed read does not keep the second pair
  // from being tried.
  EXPECT_EQ(unfetched, (std::vector<std::string>{"row_a=c1 row_b=c2", "row_a=d1 row_b=d2"}));
}

TEST_F(EquivocationPass, TheWindowResumesWrapsAndAFailedPageLeavesNoPosition) {
  // Five rows, newest first e5..e1; pages of two, a budget of two rows per pass.
  for (int i = 1; i <= 5; ++i) {
    const std::string at = "2026-03-0" + std::to_string(i) + "T00:00:00Z";
    // Every row has a key of its own, hence its own coordinate. No pairs arise, and
    // index_coordinates must equal index_rows throughout.
    seed(row("e" + std::to_string(i), "k" + std::to_string(i), at.c_str()));
  }
  const DetectorSettings small{900, 2, 2};
  struct Expect {
    std::uint64_t rows, pages;
    bool resumed, wrapped, truncated;
    std::uint64_t index_rows;
  };
  // `truncated` means the row budget ran out before the listing did, `wrapped` that the end was
  // reached. The index grows 2, 4, 5 and then stays at 5, because the fourth pass reads e5 and e4
  // again and merging a known row adds nothing.
  const std::vector<Expect> walk = {
      {2, 1, false, false, true, 2},  // e5 e4
      {2, 1, true, false, true, 4},   // e3 e2
      {1, 1, true, true, false, 5},   // e1, then the end of the listing
      {2, 1, false, false, true, 5},  // the next cycle starts at the newest row again
  };
  for (std::size_t i = 0; i < walk.size(); ++i) {
    SCOPED_TRACE("pass " + std::to_string(i + 1));
    const PassReport r = pass(small);
    // Pass numbers start at 1 and run on across cycles; the index uses them to tell which cycle
    // last produced a row.
    EXPECT_EQ(r.pass, i + 1);
    EXPECT_EQ(r.rows, walk[i].rows);
    EXPECT_EQ(r.pages, walk[i].pages);
    EXPECT_EQ(r.resumed, walk[i].resumed);
    EXPECT_EQ(r.wrapped, walk[i].wrapped);
    EXPECT_EQ(r.truncated, walk[i].truncated);
    EXPECT_EQ(r.index_rows, walk[i].index_rows);
    EXPECT_EQ(r.index_coordinates, walk[i].index_rows);
  }
  // The first cycle took passes 1 to 3, so the one now under way began with pass 4.
  EXPECT_EQ(state_.cycle_start(), 4u);

  // A failed page query or caller scope: the scan's context over the cause, no position kept
  // (the first pass here resumed at one), the index kept.
  struct Failure {
    // A pointer to the switch lets one loop body drive both failures, first the page query and
    // then the caller scope.
    bool SwitchedDirectory::*down;
    const char* cause;
  };
  for (const Failure& f : {Failure{&SwitchedDirectory::pages_down, "list_scores: store is down"},
                           Failure{&SwitchedDirectory::scope_down,
                                   "resolve equivocation-scan caller admission: backend: identity "
                                   "read failed"}}) {
    SCOPED_TRACE(f.cause);
    // In the first round this pass resumes after e4 and reads e3 and e2. In the second the
    // position was lost to the failure, so it starts at e5 again. Both stop on the budget with
    // rows left over.
    EXPECT_TRUE(pass(small).truncated);  // leaves a position
    // Without a position here, the later check that the failure dropped it would prove nothing.
    ASSERT_TRUE(state_.has_window());
    (*directory_).*(f.down) = true;
    try {
      pass(small);
      ADD_FAILURE() << "the pass did not fail";
    } catch (const NodeError& e) {
      // what() carries the outer context alone; the cause has to be looked up in chain_text().
      EXPECT_STREQ(e.what(), "equivocation detector: scan window");
      EXPECT_NE(e.chain_text().find(f.cause), std::string::npos) << e.chain_text();
    }
    (*directory_).*(f.down) = false;
    // Dropping the position makes the next pass start again at the newest row instead of resuming
    // in a listing that failed. The index is kept, so what was already learned is not read anew to
    // be compared.
    EXPECT_FALSE(state_.has_window());
    EXPECT_EQ(state_.index_rows(), 5u);
  }

  // A whole-table pass (the default budget) wraps every time and keeps rows the cycle produced.
  const PassReport whole = pass();
  // Not resumed, because the last failure removed the position; this pass also closes the open
  // cycle, so the next one starts at the top.
  EXPECT_FALSE(whole.resumed);
  EXPECT_TRUE(whole.wrapped);
  EXPECT_EQ(whole.pages, 1u);

  // A row deleted after this cycle read it survives the cycle's end and leaves at the end of
  // the next cycle, the first that no longer produces it.
  EXPECT_EQ(pass(small).rows, 2u);  // e5 e4
  // e5 was read by the pass just above, so its index entry already belongs to the current cycle.
  drop("e5");
  pass(small);
  // This pass reads e1 and ends the cycle. e5 is gone from the table but was produced in this
  // cycle, so the index still counts 5.
  EXPECT_EQ(pass(small).index_rows, 5u);  // wrapped
  // With the default budget one pass is a complete cycle. It does not meet e5, whose entry is now
  // older than the cycle's start and is evicted, leaving 4.
  const PassReport after = pass();
  EXPECT_TRUE(after.wrapped);
  EXPECT_EQ(after.index_rows, 4u);
  EXPECT_EQ(after.index_coordinates, 4u);
}

TEST_F(EquivocationPass, ANodeWithoutIdentityWarnsOnceAndNeverRunsAPass) {
  base::log::Capture capture;
  // Adds the result of each comparison as 0 or 1, so it counts matching lines and not occurrences
  // within a line.
  auto count = [&](std::string_view text) {
    int n = 0;
    for (const std::string& line : capture.lines()) n += line.find(text) != std::string::npos;
    return n;
  };
  // No local signer: the node's key id cannot be resolved.
  auto detector = EquivocationDetector::spawn(services_, nullptr, DetectorSettings{1, 512, 4096});
  // The detector runs as its own task, so the warning has to be waited for. The exact counts are
  // taken after the join below, when no further line can arrive.
  test_support::eventually([&] { return count("detector NOT running") > 0; });
  detector.reset();  // joins the task: whatever it would log after the warning is in
  EXPECT_EQ(count("equivocation detector: cannot resolve the node identity \u2014 detector NOT "
                  "running"),
            1);
  EXPECT_EQ(count("equivocation detector started"), 0);
  EXPECT_EQ(count("equivocation pass"), 0);
}

TEST(EquivocationIndex, MergeEvictionAndPairOrder) {
  const base::Instant t = base::parse_rfc3339("2026-03-01T12:00:00Z");
  // The digests share one coordinate and one instant, so any two of them form a pair and the
  // content decides. The content digest is optional, and the stored hash is "h" unless a test sets
  // it.
  auto digest = [&](std::string id, std::uint64_t pass, std::optional<std::string> content,
                    std::string hash = "h") {
    return PageDigest{{"k", "s", "d"}, std::move(id), std::move(hash), std::move(content), pass, t};
  };
  EquivocationState state;
  EXPECT_EQ(state.begin_pass(), 1u);
  // The same page twice in one pass adds nothing; a1 < a10 in byte order, whatever the list says.
  const std::vector<PageDigest> page = {digest("a10", 1, "x"), digest("a1", 1, "y"),
                                        digest("a2", 1, "z")};
  state.merge_page(page);
  // Merging goes by row id. If the repeat were appended, the index would hold 6 rows and the pair
  // count would rise with it.
  state.merge_page(page);
  EXPECT_EQ(state.index_rows(), 3u);
  const CandidateSearch found = state.find_candidates();
  // Three rows on one coordinate make 3 * 2 / 2 = 3 pairs, and three different contents make each
  // of them a candidate.
  EXPECT_EQ(found.pairs, 3u);
  ASSERT_EQ(found.candidates.size(), 3u);
  // Pairs follow the order in which the rows were merged, a10, a1, a2, and each pair is then put
  // in byte order: (a10, a1) becomes a1, a10; (a10, a2) stays, since '1' sorts before '2'; (a1,
  // a2) comes last.
  const std::vector<std::pair<std::string, std::string>> order = {
      {"a1", "a10"}, {"a10", "a2"}, {"a1", "a2"}};
  for (std::size_t i = 0; i < order.size(); ++i) {
    EXPECT_EQ(found.candidates[i].row_a, order[i].first);
    EXPECT_EQ(found.candidates[i].row_b, order[i].second);
  }

  // A digest on one side only: the stored hashes decide, and equal ones make one claim.
  EquivocationState mixed;
  // m2 has no content digest, so its content cannot be set against m1's "x". The equal stored
  // hashes settle it, and no candidate arises.
  mixed.merge_page({digest("m1", 1, "x", "same"), digest("m2", 1, std::nullopt, "same")});
  EXPECT_TRUE(mixed.find_candidates().candidates.empty());

  // Cycle 1 is passes 1..3; nothing is evicted at its end. Cycle 2 (passes 4..5) produces only
  // a1: a10 and a2 go at its end, and their coordinate's list keeps a1 alone.
  state.merge_page({digest("b1", 1, "x")});
  // The rows all carry pass 1, which is not older than this cycle's first pass, so none are
  // evicted.
  EXPECT_EQ(state.end_cycle(3), 0u);
  // The next cycle begins one past the pass that ended the last: 3 + 1 = 4.
  EXPECT_EQ(state.cycle_start(), 4u);
  // a1 is already known, so this merge renews its pass from 1 to 5 and adds no row.
  state.merge_page({digest("a1", 5, "y")});
  // Eviction takes rows last produced before pass 4. a10, a2 and b1 still carry pass 1; a1 carries
  // 5 and stays.
  EXPECT_EQ(state.end_cycle(5), 3u);  // a10, a2 and b1
  EXPECT_EQ(state.index_rows(), 1u);
  EXPECT_EQ(state.index_coordinates(), 1u);
  // The index maps a coordinate to its list of rows, so the survivor is the front of the one
  // remaining list.
  EXPECT_EQ(state.index().begin()->second.front().attestation_id, "a1");
}

TEST(EquivocationIndex, TheIdentityViewDropsOnlyPlacementMembers) {
  const json::Value plain = json::parse(
      R"({"dimension":"d","row":{},"asserted_at":"t","expires_at":"t","widened_at":"",
          "references_attestation_id":"r","differs_in":["x"],"value":1})");
  // row, asserted_at and expires_at are gone and the rest keeps its order. The signed instant is
  // compared separately, so leaving it out here loses nothing.
  EXPECT_EQ(json::write_compact(envelope_identity_view(plain)),
            R"({"dimension":"d","references_attestation_id":"r","differs_in":["x"],"value":1})");
  const json::Value widening =
      json::parse(R"({"dimension":"d","widened_at":"t","references_attestation_id":"r",
                      "differs_in":["x"]})");
  // With widened_at set to "t", references_attestation_id and differs_in count as placement too
  // and go with it. In the envelope above the same two members were kept.
  EXPECT_EQ(json::write_compact(envelope_identity_view(widening)), R"({"dimension":"d"})");
  // A value that is not an object has no members to drop and comes back unchanged.
  EXPECT_EQ(envelope_identity_view(json::Value("text")), json::Value("text"));
  // If one side is not an object there are no fields to compare member by member, and the answer
  // is an empty list, not all the fields of the other side.
  EXPECT_TRUE(differing_fields(json::Value(1), plain).empty());
}

TEST(EquivocationCadence, TheDetectorsSlotAndGridIndices) {
  // The loop's name selects its offset on the shared grid. The anchor is the grid origin plus that
  // offset, and tick n is due n periods after the anchor.
  node::loop_cadence::LoopCadence cadence =
      node::loop_cadence::new_loop_cadence("equivocation", std::chrono::seconds(900));
  EXPECT_EQ(cadence.slot_offset, std::chrono::milliseconds(17500));
  EXPECT_EQ(cadence.anchor, node::loop_cadence::grid_origin() + std::chrono::milliseconds(17500));
  const auto period = std::chrono::seconds(900);
  // At the anchor itself the index is 0. After it the result is the next tick strictly later than
  // the given time: 1 until just short of one period, and 2 at exactly one period, since tick 1 is
  // due at that moment.
  EXPECT_EQ(cadence.index_after(cadence.anchor), 0u);
  EXPECT_EQ(cadence.index_after(cadence.anchor + period - std::chrono::nanoseconds(1)), 1u);
  EXPECT_EQ(cadence.index_after(cadence.anchor + period), 2u);
  EXPECT_EQ(cadence.tick_at(2), cadence.anchor + 2 * period);
  // The largest index would overflow the multiplication, so the due time is held at the clock's
  // maximum.
  EXPECT_EQ(cadence.tick_at(~std::uint64_t{0}), node::loop_cadence::GridClock::time_point::max());
  // The first tick is granted without a sleep; a later one sleeps until its grid point.
  int sleeps = 0;
  // The sleeper stands in for a real wait. It checks the due time it is handed, here the anchor
  // plus 5 * 900 = 4500 seconds, and returns false, which await_cadence_tick must pass on as a
  // tick not granted.
  const node::loop_cadence::SleepUntil sleeper = [&](node::loop_cadence::GridClock::time_point due) {
    ++sleeps;
    EXPECT_EQ(due, cadence.tick_at(5));
    return false;
  };
  EXPECT_TRUE(node::loop_cadence::await_cadence_tick(cadence, sleeper));
  EXPECT_EQ(sleeps, 0);
  // Set by hand so that the due time is known beforehand and does not depend on when the test
  // runs.
  cadence.next_index = 5;
  EXPECT_FALSE(node::loop_cadence::await_cadence_tick(cadence, sleeper));
  EXPECT_EQ(sleeps, 1);
  // A zero period is one second.
  EXPECT_EQ(node::loop_cadence::new_loop_cadence("equivocation", std::chrono::seconds(0)).period,
            std::chrono::seconds(1));
}

}  // namespace
}  // namespace fenra::server::loops::equivocation
