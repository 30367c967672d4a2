// The witness corpus bodies of the interface over a scripted corpus: the reclassification that
// records one marker per equivocation id (a store failure part-way keeps what was stored and a
// rerun completes the set), the read-back that reads the hard-case table once and only for an
// equivocation, the comparison over named or all peers, and a damaged stored root refusing every
// one of them before anything is written.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "fenra/testing/directory_doubles.hpp"
#include "federation/tests/support/scripted_hard_cases.hpp"
#include "fenra/federation/witness_equivocations.hpp"
#include "fenra/records/federation_error.hpp"
#include "fenra/records/hard_case_event.hpp"
#include "fenra/records/wholeness_witness.hpp"

namespace fenra::federation {
namespace {

using records::FederationError;
using records::HardCaseEvent;
using records::StoredWitness;
using records::WitnessVerdict;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Repeats the byte's two lowercase hex digits 32 times, which gives the 64 characters a root must
// have: 0x4a becomes "4a4a...". Because the text is one repeated pair, roots sort as text in the
// same order as their bytes, and the expected marker ids rely on that.
std::string hex_of(std::uint8_t byte) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string text;
  for (int i = 0; i < 32; ++i) text += {kDigits[byte >> 4], kDigits[byte & 0xf]};
  return text;
}

// Builds a row in which only the peer, epoch, observation time, root and namespaces vary. The
// other fields are the same in every row, so a verdict in these tests can only come from the
// varying five.
StoredWitness row(std::string peer, std::uint64_t epoch, std::uint64_t observed,
                  std::string root, std::vector<std::string> namespaces = {"a.files"}) {
  StoredWitness w;
  w.peer_id = std::move(peer);
  w.epoch_id = epoch;
  w.observed_at_unix_ms = observed;
  w.claim_namespaces = std::move(namespaces);
  w.merkle_root = std::move(root);
  w.leaf_count = 1;
  w.witness_version = 1;
  w.signature = "sig";
  w.signature_ml_dsa_65 = "pq";
  w.pqc_key_id = "pqc";
  return w;
}

// Supplies the stored rows and the hard-case table, while the bodies under test are inherited and
// run on top of these overrides. Each override logs itself before it does anything else, so a call
// that then throws still shows in `calls`.
class Corpus final : public fenra::testing::UnscriptedDirectory {
 public:
  // The map keeps peers in ascending order, which is why the tests can expect an exact sequence of
  // listings.
  std::map<std::string, std::vector<StoredWitness>> rows;  // by peer, as listed
  std::optional<std::string> failing_peer;                 // its listing fails
  mutable testing::ScriptedHardCases hard_cases;
  mutable std::vector<std::string> calls;

  std::vector<StoredWitness> list_wholeness_witnesses_for_peer(
      std::string_view peer) const override {
    calls.push_back("corpus " + std::string(peer));
    // An unset `failing_peer` compares unequal to any peer, so no listing fails by default.
    if (failing_peer == peer) throw FederationError::backend("list_wholeness_witnesses_for_peer: gone");
    const auto found = rows.find(std::string(peer));
    // An unknown peer yields an empty list and not an error, and the lookup adds no entry that
    // would later show up as a peer.
    return found == rows.end() ? std::vector<StoredWitness>{} : found->second;
  }
  std::vector<std::string> list_witness_peer_ids() const override {
    calls.push_back("peers");
    std::vector<std::string> out;
    for (const auto& [peer, held] : rows) out.push_back(peer);
    return out;
  }
  void record_hard_case(const HardCaseEvent& event) const override {
    // Logged before the store is tried, so an insert that fails is still seen as an attempt.
    calls.push_back("record " + event.event_id);
    hard_cases.record(event);
  }
  std::vector<HardCaseEvent> list_hard_case_events(
      std::optional<std::string_view> kind, const std::optional<base::Instant>& since) const override {
    // The entry spells out the filters: "*" stands for no kind, and " since" is added when a start
    // instant was passed. An expected "markers witness_equivocation" therefore also proves that no
    // start instant was given.
    calls.push_back("markers " + std::string(kind.value_or("*")) + (since ? " since" : ""));
    std::vector<HardCaseEvent> out;
    for (const auto& [id, event] : hard_cases.events) {
      // Only the kind filters the events; `since` is logged but not applied.
      if (!kind || event.kind == *kind) out.push_back(event);
    }
    return out;
  }
  // Starts a second run over the same data: the call log is emptied and the hard-case script
  // restarted, while the rows and the markers already stored stay.
  void rerun() {
    calls.clear();
    hard_cases.restart();
  }
};

const base::Instant kNow{1'780'000'000, 0};

// Spells the expected event id for peer-1. The callers pass the lower root first, and the id holds
// the peer, epoch and both roots but no namespaces.
std::string marker(std::uint64_t epoch, std::uint8_t a, std::uint8_t b) {
  return "witness_equivocation:peer-1:" + std::to_string(epoch) + ":" + hex_of(a) + ":" +
         hex_of(b);
}

// The pairs follow root order, not observation order. By time the roots run 11, 33, 22, 44, yet
// the expected markers are 11/22, 22/33 and 33/44.
TEST(WitnessReclassification, AFailedMarkerStoreEndsTheWalkAndARerunCompletesTheSet) {
  Corpus corpus;
  // Four roots at one epoch and namespace set: three adjacent pairs, three ids.
  corpus.rows["peer-1"] = {row("peer-1", 3, 4, hex_of(0x44)), row("peer-1", 3, 3, hex_of(0x22)),
                           row("peer-1", 3, 2, hex_of(0x33)), row("peer-1", 3, 1, hex_of(0x11))};
  // The second insert fails, so the first marker is already stored and the third pair is not yet
  // reached.
  corpus.hard_cases.fail_insert = 2;
  EXPECT_STREQ(testing::failure_of([&] {
                 (void)corpus.check_witness_equivocation("peer-1", kNow);
               }).what(),
               "backend: record_hard_case: connection lost");
  // The failed attempt for 22/33 is logged, and 33/44 is absent because the error ended the walk.
  EXPECT_THAT(corpus.calls, ElementsAre("corpus peer-1", "record " + marker(3, 0x11, 0x22),
                                        "record " + marker(3, 0x22, 0x33)));
  // The marker stored before the failure is not rolled back.
  EXPECT_EQ(corpus.hard_cases.events.size(), 1u);

  corpus.rerun();
  const WitnessVerdict verdict = corpus.check_witness_equivocation("peer-1", kNow);
  ASSERT_EQ(verdict.kind, WitnessVerdict::Kind::Equivocation);
  EXPECT_EQ(verdict.equivocations.size(), 3u);
  // The rerun goes over all three pairs again, and the pair already stored still has a single
  // marker.
  EXPECT_THAT(corpus.hard_cases.ids(), ElementsAre(marker(3, 0x11, 0x22), marker(3, 0x22, 0x33),
                               marker(3, 0x33, 0x44)));
  const HardCaseEvent& first = corpus.hard_cases.events.at(marker(3, 0x11, 0x22));
  EXPECT_EQ(first.kind, "witness_equivocation");
  EXPECT_EQ(first.target_key_id, "peer-1");
  // The equivocating peer is named as the target only; the subject stays unset.
  EXPECT_EQ(first.subject_key_id, std::nullopt);
  EXPECT_EQ(first.emitted_at, kNow);
}

// The list {"b", "a", "b"} counts as the set {"a", "b"}, so the four rows form two pairs, one for
// each namespace set. Both pairs have the same peer, epoch and roots, and therefore the same id.
TEST(WitnessReclassification, EquivocationsApartOnlyByNamespaceSetShareOneMarker) {
  Corpus corpus;
  corpus.rows["peer-1"] = {row("peer-1", 7, 4, hex_of(0x22), {"b"}),
                           row("peer-1", 7, 3, hex_of(0x11), {"b"}),
                           row("peer-1", 7, 2, hex_of(0x22), {"a", "b"}),
                           row("peer-1", 7, 1, hex_of(0x11), {"b", "a", "b"})};
  EXPECT_EQ(corpus.check_witness_equivocation("peer-1", kNow).equivocations.size(), 2u);
  EXPECT_EQ(corpus.hard_cases.events.size(), 1u);

  corpus.rerun();
  const std::vector<WitnessEquivocationRecord> records = corpus.list_witness_equivocations("peer-1");
  // Two records come back, but the marker table was read only once.
  EXPECT_THAT(corpus.calls, ElementsAre("corpus peer-1", "markers witness_equivocation"));
  ASSERT_EQ(records.size(), 2u);
  // Namespaces are reported sorted and without duplicates, and the records are ordered by them:
  // {"a", "b"} comes before {"b"}.
  EXPECT_EQ(records[0].claim_namespaces, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(records[1].claim_namespaces, (std::vector<std::string>{"b"}));
  EXPECT_EQ(records[0].witnesses.size(), 2u);
  // The shared marker is attached to both records, not just to the first one that matches it.
  for (const auto& r : records) {
    ASSERT_TRUE(r.hard_case.has_value());
    EXPECT_EQ(r.hard_case->event_id, marker(7, 0x11, 0x22));
  }
}

// Different roots at different epochs are divergent but no equivocation, and a peer without rows
// is consistent.
TEST(WitnessReclassification, ASoundCorpusWritesAndReadsNoMarker) {
  Corpus corpus;
  corpus.rows["peer-1"] = {row("peer-1", 1, 2, hex_of(0x11)), row("peer-1", 2, 1, hex_of(0x22))};
  EXPECT_EQ(corpus.check_witness_equivocation("peer-1", kNow).kind,
            WitnessVerdict::Kind::Divergent);
  EXPECT_EQ(corpus.check_witness_equivocation("peer-2", kNow).kind,
            WitnessVerdict::Kind::Consistent);
  EXPECT_THAT(corpus.list_witness_equivocations("peer-1"), IsEmpty());
  // One listing for each of the three calls and nothing else: without an equivocation, even the
  // read-back leaves the marker table alone.
  EXPECT_THAT(corpus.calls, ElementsAre("corpus peer-1", "corpus peer-2", "corpus peer-1"));
}

TEST(WitnessComparison, NamedPeersOrEveryPeerOfTheCorpus) {
  Corpus corpus;
  corpus.rows["peer-1"] = {row("peer-1", 1, 1, hex_of(0x11))};
  corpus.rows["peer-2"] = {row("peer-2", 1, 1, hex_of(0x22))};
  using Peers = std::optional<std::vector<std::string>>;

  // An empty list reads nothing.
  EXPECT_EQ(corpus.compare_wholeness_witnesses(Peers{std::vector<std::string>{}}).kind,
            WitnessVerdict::Kind::Consistent);
  EXPECT_THAT(corpus.calls, IsEmpty());
  // Different roots of different peers: divergent, never an equivocation.
  EXPECT_EQ(corpus.compare_wholeness_witnesses(std::nullopt).kind,
            WitnessVerdict::Kind::Divergent);
  EXPECT_THAT(corpus.calls, ElementsAre("peers", "corpus peer-1", "corpus peer-2"));
  // A peer named twice counts once; an unknown peer adds nothing.
  EXPECT_EQ(corpus.compare_wholeness_witnesses(Peers{{"peer-1", "peer-1", "nobody"}}).kind,
            WitnessVerdict::Kind::Consistent);

  // Peer-2 now holds roots 22 and 33 for the same epoch and namespaces. Peer-1's root still
  // differs from both, so the verdict also shows that an equivocation outranks a divergence.
  corpus.rows["peer-2"].push_back(row("peer-2", 1, 2, hex_of(0x33)));
  const WitnessVerdict both = corpus.compare_wholeness_witnesses(Peers{{"peer-2", "peer-1"}});
  ASSERT_EQ(both.kind, WitnessVerdict::Kind::Equivocation);
  ASSERT_EQ(both.equivocations.size(), 1u);
  EXPECT_EQ(both.equivocations[0].peer_id, "peer-2");
  // Neither the order of the names nor a repeated name changes the verdict.
  EXPECT_EQ(corpus.compare_wholeness_witnesses(Peers{{"peer-1", "peer-2", "peer-2"}}), both);

  // One unreadable peer fails the whole comparison; it is not skipped in favour of a verdict over
  // the rest.
  corpus.failing_peer = "peer-2";
  corpus.calls.clear();
  EXPECT_STREQ(testing::failure_of([&] {
                 (void)corpus.compare_wholeness_witnesses(std::nullopt);
               }).what(),
               "backend: list_wholeness_witnesses_for_peer: gone");
  EXPECT_THAT(corpus.calls, ElementsAre("peers", "corpus peer-1", "corpus peer-2"));
  // The comparison found an equivocation above and still stored no marker, since recording belongs
  // to `check_witness_equivocation`.
  EXPECT_THAT(corpus.hard_cases.events, IsEmpty());
}

TEST(WitnessCorpus, ADamagedStoredRootRefusesEveryReadBeforeAnyWrite) {
  // One root is a character short, with 63, and the other has the full 64 but a "g" at index 5, so
  // both length and alphabet are covered.
  for (const std::string damaged : {hex_of(0x33).substr(1), hex_of(0x33).replace(5, 1, "g")}) {
    Corpus corpus;
    // peer-1 and peer-3 equivocate; one of peer-1's rows is damaged, and peer-2's only row.
    corpus.rows["peer-1"] = {row("peer-1", 1, 2, hex_of(0x11)), row("peer-1", 1, 1, hex_of(0x22)),
                             row("peer-1", 1, 0, damaged)};
    // A single row has nothing to be paired with, so the refusal must come from checking the row
    // itself.
    corpus.rows["peer-2"] = {row("peer-2", 1, 1, damaged)};
    corpus.rows["peer-3"] = {row("peer-3", 1, 2, hex_of(0x11)), row("peer-3", 1, 1, hex_of(0x22))};
    using Peers = std::optional<std::vector<std::string>>;
    // The last call names peer-3 first, so a sound equivocation is listed ahead of the damaged row
    // and must not hide it.
    const std::vector<std::function<void()>> calls = {
        [&] { (void)corpus.check_witness_equivocation("peer-1", kNow); },
        [&] { (void)corpus.list_witness_equivocations("peer-1"); },
        [&] { (void)corpus.compare_wholeness_witnesses(std::nullopt); },
        [&] { (void)corpus.compare_wholeness_witnesses(Peers{{"peer-3", "peer-2"}}); },
    };
    for (const auto& call : calls) {
      const FederationError error = testing::failure_of(call);
      EXPECT_EQ(error.kind_token(), "witness_admit_malformed_root");
      EXPECT_STREQ(error.what(),
                   "wholeness witness admission rejected: wholeness witness malformed "
                   "merkle_root (not 64 hex chars)");
    }
    // The log has gathered all four calls by now. Listings of the corpus are expected in it, but
    // no marker may have been stored or read.
    for (const std::string& call : corpus.calls) {
      EXPECT_FALSE(call.starts_with("record") || call.starts_with("markers")) << call;
    }
  }
}

}  // namespace
}  // namespace fenra::federation
