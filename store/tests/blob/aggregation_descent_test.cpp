// The descent below an aggregate composite over a stand-in store that records every eviction:
// the proof of the members first (nothing evicted on a refusal), then keep, shed or hard-delete
// by consent and pressure, visiting the sources in ascending id order. The member commitments
// are those Python's hashlib gives for the wholeness-witness root over the sorted ids (SHA-256
// leaves, an odd last node paired with itself).

#include "fenra/store/common/aggregation_descent.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "fenra/base/encoding.hpp"
#include "fenra/store/common/store_error.hpp"

namespace fenra::store {
namespace {

// The commitment of {"a", "b", "c"}.
constexpr const char* kAbc = "d31a37ef6ac14a2db1470c4316beb5592e6afd4465022339adafda76a18ffabe";

// The closures from ops() capture this, so a StandIn must stay in place and outlive the DescentOps
// made from it. A record left empty stands for a missing aggregation record.
struct StandIn {
  std::optional<records::AggregationRecordV1> record;
  std::vector<std::string> calls;
  std::optional<std::string> fail_on;

  DescentOps ops() {
    DescentOps out;
    out.read_record = [this](std::string_view) { return record; };
    out.evict_to_tier = [this](const std::string& id, const std::string& kind,
                               records::FountainTier tier) -> std::uint64_t {
      // An empty fail_on equals no id, so by default nothing fails. The throw comes before the
      // push, so the failing eviction is not in calls.
      if (fail_on == id) throw StoreError::backend("evict " + id);
      // The enumerator's value is one below the tier's number: T3 has value 2 and is logged as t3.
      calls.push_back("shed " + id + " " + kind + " t" +
                      std::to_string(static_cast<int>(tier) + 1));
      // Ten per character of the id, against a flat 100 for a hard delete, so the total tells the
      // two paths apart: four visits to one-letter ids give 40 when shed and 400 when dropped.
      return id.size() * 10;
    };
    out.hard_delete = [this](const std::string& id, const std::string& kind) -> std::uint64_t {
      calls.push_back("drop " + id + " " + kind);
      return 100;
    };
    return out;
  }
};

StandIn holding(std::string commitment) {
  StandIn s;
  s.record = records::AggregationRecordV1{"agg", "corpus", 1, 3, std::move(commitment), {}, 0};
  return s;
}

// Gives the error's code, a space and its message, so an error with an empty code yields text that
// starts with a space. The default consent is Withdrawn, which hard-deletes without needing
// pressure or a tier; a proof that wrongly passed would therefore show up in calls.
std::string refusal(StandIn& s, const std::vector<DescentSource>& sources,
                    SourceConsent consent = SourceConsent::Withdrawn) {
  try {
    descend(s.ops(), "agg", sources, consent, false, std::nullopt);
  } catch (const StoreError& error) {
    return error.code() + " " + error.what();
  }
  return "no refusal";
}

TEST(AggregationDescent, MemberCommitmentIsTheWholenessWitnessRootOverTheSortedIds) {
  // The ids are given out of order and must still yield the root of a, b, c.
  EXPECT_EQ(base::hex_encode(member_commitment({"c", "a", "b"})), kAbc);
  EXPECT_EQ(base::hex_encode(member_commitment({"only"})),
            "f905b19542ed08c9a9c26543cca32e5711d207dcffb81b4cdb44ce0b989431c9");
  EXPECT_EQ(base::hex_encode(member_commitment({"b", "a", "a"})),
            "49ce56ae943c4cc2384501e8181cf17e4f382d8884285293a5caf631897cc8a9");
}

TEST(AggregationDescent, TheMembersAreProvedBeforeAnythingIsEvicted) {
  const std::vector<DescentSource> abc = {{"c", "k"}, {"a", "k"}, {"b", "k"}};
  StandIn none;
  EXPECT_EQ(refusal(none, abc), " backend: descend: no aggregation record for agg");
  const std::string head = "aggregation_meta_invalid aggregation meta rejected: aggregation_meta "
                           "verify: malformed verification input (member_commitment_hex ";
  // 63 digits leave half a byte over, so the text fails as hex; the 62 digits below decode, but to
  // 31 bytes, and fail on length instead.
  StandIn odd = holding(std::string(kAbc).substr(0, 63));
  EXPECT_EQ(refusal(odd, abc), head + "not hex)");
  StandIn short_one = holding(std::string(kAbc).substr(0, 62));
  EXPECT_EQ(refusal(short_one, abc), head + "not 32 bytes)");
  const std::string other = "aggregation_meta_member_commitment aggregation meta rejected: "
                            "aggregation_meta verify: stored member_commitment != signed "
                            "\u00a719.7.1 commitment";
  // One member too few and one too many: both a subset and a superset of the committed ids must be
  // refused, with the same error.
  for (const auto& sources : std::vector<std::vector<DescentSource>>{
           {{"a", "k"}, {"b", "k"}}, {{"a", "k"}, {"b", "k"}, {"c", "k"}, {"d", "k"}}}) {
    StandIn s = holding(kAbc);
    EXPECT_EQ(refusal(s, sources), other);
    EXPECT_TRUE(s.calls.empty());
  }
  StandIn upper = holding(base::hex_encode(member_commitment({"a", "b", "c"})));
  // Only the letters a to f change here. The descent must still accept the commitment, so its
  // comparison may not depend on the case of the stored hex.
  for (char& c : *&upper.record->member_commitment) c = static_cast<char>(std::toupper(c));
  EXPECT_EQ(refusal(upper, abc), "no refusal");
}

TEST(AggregationDescent, ConsentAndPressureChooseKeepShedOrHardDelete) {
  using records::FountainTier;
  // A later pair names b's corpus kind; a repeated id is visited again.
  const std::vector<DescentSource> sources = {{"c", "k"}, {"b", "old"}, {"a", "k"}, {"b", "new"}};
  // Taken over all four ids with b twice, the same list that is passed to descend, so the proof
  // passes and each case reaches the choice of action.
  const std::string commitment = base::hex_encode(member_commitment({"c", "b", "a", "b"}));
  // Withdrawn consent drops every source whatever the pressure and tier. Under Active or Unknown
  // consent, shedding takes both pressure and a tier other than Full; without either, nothing is
  // evicted and the total is 0.
  const struct {
    SourceConsent consent;
    bool pressure;
    std::optional<FountainTier> tier;
    std::uint64_t evicted;
    std::vector<std::string> calls;
  } cases[] = {
      {SourceConsent::Withdrawn, false, std::nullopt, 400,
       {"drop a k", "drop b new", "drop b new", "drop c k"}},
      {SourceConsent::Withdrawn, true, FountainTier::T3, 400,
       {"drop a k", "drop b new", "drop b new", "drop c k"}},
      {SourceConsent::Active, true, FountainTier::Full, 0, {}},
      {SourceConsent::Active, true, std::nullopt, 0, {}},
      {SourceConsent::Active, false, FountainTier::T3, 0, {}},
      {SourceConsent::Active, true, FountainTier::T3, 40,
       {"shed a k t3", "shed b new t3", "shed b new t3", "shed c k t3"}},
      {SourceConsent::Unknown, true, FountainTier::T5, 40,
       {"shed a k t5", "shed b new t5", "shed b new t5", "shed c k t5"}},
      {SourceConsent::Unknown, true, FountainTier::Full, 0, {}},
  };
  for (const auto& c : cases) {
    StandIn s = holding(commitment);
    EXPECT_EQ(descend(s.ops(), "agg", sources, c.consent, c.pressure, c.tier), c.evicted);
    EXPECT_EQ(s.calls, c.calls);
  }
  // A failing eviction ends the descent; what it evicted before stays evicted.
  StandIn failing = holding(commitment);
  // In sorted order a is shed first, then b throws before it is recorded, and c is not reached,
  // which leaves a's entry alone in calls.
  failing.fail_on = "b";
  EXPECT_THROW(descend(failing.ops(), "agg", sources, SourceConsent::Active, true,
                       FountainTier::T2),
               StoreError);
  EXPECT_EQ(failing.calls, std::vector<std::string>{"shed a k t2"});
}

}  // namespace
}  // namespace fenra::store
