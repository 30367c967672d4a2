// The witness equivocation evidence on every backend, through the interface's shared bodies: a
// reclassification records one marker per equivocation and nothing for a sound corpus, a repeat
// adds nothing; the read-back pairs each equivocation with the stored witnesses holding its roots
// and with its marker once recorded; a damaged stored root fails both before anything is written.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "fenra/base/json/writer.hpp"
#include "fenra/federation/witness_equivocations.hpp"
#include "fenra/records/federation_error.hpp"
#include "fenra/records/wholeness_witness.hpp"
#include "store/tests/directory_backends_fixture.hpp"
#include "store/tests/witness_producer.hpp"

namespace fenra::store::test {
namespace {

using federation::WitnessEquivocationRecord;
using records::WitnessVerdict;
using namespace witnesses;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

std::string hex_of(std::uint8_t byte) {
  std::string out;
  static constexpr char kDigits[] = "0123456789abcdef";
  for (int i = 0; i < 32; ++i) {
    out.push_back(kDigits[byte >> 4]);
    out.push_back(kDigits[byte & 15]);
  }
  return out;
}

std::vector<std::string> roots_of(const WitnessEquivocationRecord& r) {
  std::vector<std::string> out;
  for (const auto& w : r.witnesses) out.push_back(w.merkle_root.substr(0, 2) + "@" +
                                                  std::to_string(w.observed_at_unix_ms));
  return out;
}

template <typename Store>
class EquivocationsOnBackends : public DirectoryOnBackends<Store> {
 protected:
  void store(std::uint64_t epoch, std::uint64_t observed, std::uint8_t root,
             std::vector<std::string> namespaces = {"b.posts", "a.files"},
             std::string peer = "peer-1") {
    put(this->dir(), producer_.sign(witness(std::move(peer), epoch, observed, root,
                                            std::move(namespaces))));
  }
  std::vector<records::HardCaseEvent> markers() const {
    return this->dir().list_hard_case_events("witness_equivocation", std::nullopt);
  }
  Producer producer_{0x21};
};
TYPED_TEST_SUITE(EquivocationsOnBackends, AllBackends);

const base::Instant kNow = at("2026-03-01T10:00:00Z");
const base::Instant kLater = at("2026-03-02T10:00:00Z");

TYPED_TEST(EquivocationsOnBackends, SoundCorporaYieldNoEvidence) {
  const auto& dir = this->dir();
  EXPECT_EQ(dir.check_witness_equivocation("peer-1", kNow).kind, WitnessVerdict::Kind::Consistent);
  EXPECT_THAT(dir.list_witness_equivocations("peer-1"), IsEmpty());
  // Different roots at different epochs, or under different namespace sets: divergent only.
  this->store(1, 1000, 0x11);
  this->store(2, 2000, 0x22);
  this->store(2, 3000, 0x33, {"c.other"});
  EXPECT_EQ(dir.check_witness_equivocation("peer-1", kNow).kind, WitnessVerdict::Kind::Divergent);
  EXPECT_THAT(dir.list_witness_equivocations("peer-1"), IsEmpty());
  EXPECT_THAT(this->markers(), IsEmpty());
}

TYPED_TEST(EquivocationsOnBackends, EquivocationsAreRecordedOnceAndReadBackWithTheirWitnesses) {
  const auto& dir = this->dir();
  // One epoch and namespace set (signed in different orders, one repeated), three roots; a
  // witness of another epoch holding one of them; a second observation of the middle root.
  this->store(5, 1000, 0x33, {"b.posts", "a.files"});
  this->store(5, 2000, 0x11, {"a.files", "b.posts", "a.files"});
  this->store(5, 3000, 0x22);
  this->store(5, 4000, 0x22);
  this->store(6, 5000, 0x11);

  // Read back before any reclassification: both equivocations, without markers.
  const std::vector<WitnessEquivocationRecord> before = dir.list_witness_equivocations("peer-1");
  ASSERT_EQ(before.size(), 2u);
  for (const auto& r : before) EXPECT_FALSE(r.hard_case.has_value());

  const WitnessVerdict verdict = dir.check_witness_equivocation("peer-1", kNow);
  ASSERT_EQ(verdict.kind, WitnessVerdict::Kind::Equivocation);
  ASSERT_EQ(verdict.equivocations.size(), 2u);
  // A repeat records nothing new: the first emitted_at stands.
  EXPECT_EQ(dir.check_witness_equivocation("peer-1", kLater), verdict);
  const std::vector<records::HardCaseEvent> markers = this->markers();
  ASSERT_EQ(markers.size(), 2u);
  const std::string first_id = "witness_equivocation:peer-1:5:" + hex_of(0x11) + ":" + hex_of(0x22);
  const std::string second_id = "witness_equivocation:peer-1:5:" + hex_of(0x22) + ":" + hex_of(0x33);
  for (const auto& m : markers) {
    EXPECT_EQ(m.emitted_at, kNow);
    EXPECT_EQ(m.target_key_id, "peer-1");
    EXPECT_EQ(m.subject_key_id, std::nullopt);
  }

  const std::vector<WitnessEquivocationRecord> records = dir.list_witness_equivocations("peer-1");
  ASSERT_EQ(records.size(), 2u);
  const std::vector<std::string> set = {"a.files", "b.posts"};
  EXPECT_EQ(records[0].claim_namespaces, set);
  EXPECT_EQ(records[0].epoch_id, 5u);
  EXPECT_EQ(records[0].root_a, hex_of(0x11));
  EXPECT_EQ(records[0].root_b, hex_of(0x22));
  // Newest observation first, as the corpus lists them; the other epoch's 0x11 is not taken.
  EXPECT_THAT(roots_of(records[0]), ElementsAre("22@4000", "22@3000", "11@2000"));
  EXPECT_EQ(records[1].root_a, hex_of(0x22));
  EXPECT_EQ(records[1].root_b, hex_of(0x33));
  EXPECT_THAT(roots_of(records[1]), ElementsAre("22@4000", "22@3000", "33@1000"));
  ASSERT_TRUE(records[0].hard_case.has_value());
  EXPECT_EQ(records[0].hard_case->event_id, first_id);
  ASSERT_TRUE(records[1].hard_case.has_value());
  EXPECT_EQ(records[1].hard_case->event_id, second_id);
  EXPECT_EQ(base::json::write_compact(records[0].hard_case->detail),
            "{\"claim_namespaces\":[\"a.files\",\"b.posts\"],\"epoch_id\":5,\"peer_id\":\"peer-1\","
            "\"root_a\":\"" + hex_of(0x11) + "\",\"root_b\":\"" + hex_of(0x22) + "\"}");
  // Both conflicting rows stay: nothing is reconciled.
  EXPECT_EQ(dir.list_wholeness_witnesses_for_peer("peer-1").size(), 5u);
  // Another peer's corpus is its own.
  EXPECT_THAT(dir.list_witness_equivocations("peer-2"), IsEmpty());
}

}  // namespace
}  // namespace fenra::store::test
