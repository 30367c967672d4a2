// The expired-attestation sweep over a directory of plain rows: the re-read and strict expiry
// check of each listed id, protected rows counted as refused and left in place, the page sizes
// and offsets of later listings, the bound of sixteen listings, and failures that end the call.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "fenra/testing/directory_doubles.hpp"
#include "fenra/base/instant.hpp"
#include "fenra/base/json/reader.hpp"
#include "fenra/federation/rules/attestation_projection_class.hpp"
#include "fenra/records/attestation.hpp"
#include "fenra/records/federation_error.hpp"

namespace fenra::federation {
namespace {

using records::FederationError;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

const base::Instant kNow = base::parse_rfc3339("2026-06-01T00:00:00Z");
const base::Instant kBefore = base::parse_rfc3339("2026-05-31T23:59:59.999999999Z");

records::Attestation row(std::string id, std::string envelope = R"({"dimension":"scores:x:v1"})",
                         std::string type = "scores",
                         std::optional<base::Instant> expires = kBefore) {
  records::Attestation r;
  r.attestation_id = std::move(id);
  r.attestation_type = std::move(type);
  r.attestation_envelope = base::json::parse(envelope);
  r.expires_at = expires;
  return r;
}

// The listing answers, in order, the ids the store counts as expired (`expired`) that are still
// stored, or listed though gone by the time they are read (`vanished`), by the page size and
// offset asked; the re-read answers `rows` as they are then.
class SweepDirectory final : public fenra::testing::UnscriptedDirectory {
 public:
  std::vector<std::string> expired;
  mutable std::map<std::string, records::Attestation> rows;
  std::set<std::string> vanished;
  std::set<std::string> answers_false;  // purge_attestation_v31 answers false
  std::set<std::string> purge_refuses;  // purge_attestation_v31 refuses with an invalid argument
  std::optional<std::string> fail;      // the step that fails with a backend error
  mutable std::vector<std::pair<std::uint32_t, std::uint32_t>> listings;  // (limit, offset)
  mutable std::vector<std::string> calls;

  void add(records::Attestation r) {
    expired.push_back(r.attestation_id);
    rows[r.attestation_id] = std::move(r);
  }

  std::vector<std::string> list_expired_attestation_ids(const base::Instant&,
                                                        std::uint32_t limit,
                                                        std::uint32_t offset) const override {
    listings.emplace_back(limit, offset);
    if (fail == "list") throw FederationError::backend("list failed");
    std::vector<std::string> out;
    std::uint32_t skipped = 0;
    for (const std::string& id : expired) {
      if (!rows.contains(id) && !vanished.contains(id)) continue;
      if (skipped < offset) {
        ++skipped;
        continue;
      }
      if (out.size() == limit) break;
      out.push_back(id);
    }
    return out;
  }
  std::optional<records::Attestation> get_attestation(std::string_view id) const override {
    calls.push_back("get " + std::string(id));
    if (fail == "get") throw FederationError::backend("get failed");
    auto found = rows.find(std::string(id));
    if (found == rows.end()) return std::nullopt;
    return found->second;
  }
  void purge_attestation_projections(std::string_view id) const override {
    calls.push_back("projections " + std::string(id));
    if (fail == "projections") throw FederationError::backend("projections failed");
  }
  bool purge_attestation_v31(std::string_view id) const override {
    calls.push_back("purge " + std::string(id));
    const std::string key(id);
    if (fail == "purge") throw FederationError::backend("purge failed");
    if (purge_refuses.contains(key)) {
      throw FederationError::invalid_argument("refusing to purge attestation " + key);
    }
    if (answers_false.contains(key)) return false;
    rows.erase(key);
    return true;
  }
};

using Counts = std::pair<std::uint64_t, std::uint64_t>;  // (purged, refused)

TEST(ExpiredPurge, LimitZeroCallsNothing) {
  SweepDirectory dir;
  dir.add(row("a"));
  dir.fail = "list";
  EXPECT_EQ(dir.purge_expired_attestations(kNow, 0), Counts(0, 0));
  EXPECT_THAT(dir.listings, IsEmpty());
  EXPECT_THAT(dir.calls, IsEmpty());
}

TEST(ExpiredPurge, AnEmptyStoreAnswersAfterOneListing) {
  SweepDirectory dir;
  EXPECT_EQ(dir.purge_expired_attestations(kNow, 5), Counts(0, 0));
  EXPECT_THAT(dir.listings, ElementsAre(std::make_pair(5u, 0u)));
}

// One listed row per case: whether the sweep deletes it, refuses it or skips it uncounted.
TEST(ExpiredPurge, EachListedRowIsReadAgainAndJudged) {
  const std::string scores = R"({"dimension":"scores:x:v1"})";
  struct Case {
    const char* what;
    records::Attestation offered;
    Counts counts;
    bool stays;
  };
  const std::vector<Case> cases = {
      {"another dimension", row("x"), {1, 0}, false},
      {"expiring exactly now", row("x", scores, "scores", kNow), {0, 0}, true},
      {"expiring after now", row("x", scores, "scores", base::Instant{kNow.seconds + 1, 0}),
       {0, 0}, true},
      {"no expiry", row("x", scores, "scores", std::nullopt), {0, 0}, true},
      {"a revocation leaf", row("x", R"({"dimension":"revocation:peer:v1"})"), {0, 1}, true},
      {"a quarantine leaf", row("x", R"({"dimension":"quarantine:key:v1"})"), {0, 1}, true},
      {"a moderation leaf", row("x", R"({"dimension":"moderation:report:v1"})"), {0, 1}, true},
      {"a reconsideration leaf", row("x", R"({"dimension":"reconsideration:r:v1"})"), {0, 1},
       true},
      {"a slashing leaf", row("x", R"({"dimension":"slashing:outcome:v1"})"), {0, 1}, true},
      {"an objection leaf", row("x", R"({"dimension":"objection:ballot:v1"})"), {0, 1}, true},
      {"a family word without its colon", row("x", R"({"dimension":"revocation"})"), {1, 0},
       false},
      {"a family in other letter case", row("x", R"({"dimension":"Revocation:peer:v1"})"),
       {1, 0}, false},
      {"no dimension", row("x", R"({"scope":"a"})"), {0, 1}, true},
      {"a dimension not text", row("x", R"({"dimension":3})"), {0, 1}, true},
      {"an envelope not an object", row("x", R"(["dimension"])"), {0, 1}, true},
      {"a withdrawal", row("x", scores, "withdraws"), {0, 1}, true},
      {"a recantation", row("x", scores, "recants"), {0, 1}, true},
      {"a supersession", row("x", scores, "supersedes"), {0, 1}, true},
      {"a delegation", row("x", R"({"dimension":"trust:accepts:v1"})", "delegates_to"), {0, 1},
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    SweepDirectory dir;
    dir.add(c.offered);  // listed as expired whatever the row says when read again
    EXPECT_EQ(dir.purge_expired_attestations(kNow, 10), c.counts);
    EXPECT_EQ(dir.rows.contains("x"), c.stays);
    // A refused row is never handed to the deletions.
    if (c.counts.second == 1) EXPECT_THAT(dir.calls, ElementsAre("get x"));
  }
}

TEST(ExpiredPurge, RefusalsMoveTheNextListingPastThem) {
  // Ten rows, four of them protected: the first page deletes six and refuses four, and the
  // second asks for the four still missing after the four refused.
  SweepDirectory dir;
  for (int i = 0; i < 14; ++i) {
    const std::string id = "r" + std::to_string(10 + i);
    dir.add(i % 3 == 0 && i < 10 ? row(id, R"({"dimension":"quarantine:key:v1"})") : row(id));
  }
  EXPECT_EQ(dir.purge_expired_attestations(kNow, 10), Counts(10, 4));
  EXPECT_THAT(dir.listings, ElementsAre(std::make_pair(10u, 0u), std::make_pair(4u, 4u)));
  EXPECT_EQ(dir.rows.size(), 4u);
}

TEST(ExpiredPurge, APageWithoutRefusalsEndsTheCallEvenShortOfTheLimit) {
  SweepDirectory dir;
  for (const char* id : {"a", "b", "c", "d"}) dir.add(row(id));
  dir.vanished.insert("b");
  dir.rows.erase("b");                // listed, gone when read: counted nowhere
  dir.answers_false.insert("c");      // deleted by someone else meanwhile: counted nowhere
  EXPECT_EQ(dir.purge_expired_attestations(kNow, 3), Counts(1, 0));
  EXPECT_THAT(dir.listings, ElementsAre(std::make_pair(3u, 0u)));
  EXPECT_THAT(dir.calls, ElementsAre("get a", "projections a", "purge a", "get b", "get c",
                                     "projections c", "purge c"));
}

TEST(ExpiredPurge, ARefusalOfTheDeletionItselfIsCountedAndTheSweepGoesOn) {
  SweepDirectory dir;
  for (const char* id : {"a", "b", "c"}) dir.add(row(id));
  dir.purge_refuses.insert("a");
  EXPECT_EQ(dir.purge_expired_attestations(kNow, 2), Counts(2, 1));
  EXPECT_THAT(dir.listings, ElementsAre(std::make_pair(2u, 0u), std::make_pair(1u, 1u)));
}

TEST(ExpiredPurge, NoCallListsMoreThanSixteenTimes) {
  SweepDirectory dir;
  for (int i = 0; i < 40; ++i) {
    dir.add(row("p" + std::to_string(100 + i), R"({"dimension":"slashing:o:v1"})"));
  }
  dir.add(row("z-last"));
  EXPECT_EQ(dir.purge_expired_attestations(kNow, 2), Counts(0, 32));
  EXPECT_EQ(dir.listings.size(), 16u);
  EXPECT_TRUE(dir.rows.contains("z-last"));
}

TEST(ExpiredPurge, AFailingStepEndsTheCallWithItsError) {
  for (const char* step : {"list", "get", "projections", "purge"}) {
    SCOPED_TRACE(step);
    SweepDirectory dir;
    dir.add(row("a"));
    dir.fail = step;
    try {
      (void)dir.purge_expired_attestations(kNow, 5);
      ADD_FAILURE() << "answered";
    } catch (const FederationError& error) {
      EXPECT_EQ(error.kind_token(), "federation_backend");
      EXPECT_THAT(error.what(), ::testing::HasSubstr(std::string(step) + " failed"));
    }
  }
}

TEST(ProjectionClass, NamesWhyARowMustStay) {
  using rules::ProjectionClass;
  EXPECT_EQ(rules::attestation_projection_class(row("a")), std::nullopt);
  const auto composer = rules::attestation_projection_class(row("a", "{}", "withdraws"));
  ASSERT_EQ(composer, ProjectionClass::StructuralComposer);
  EXPECT_EQ(rules::projection_class_reason(*composer),
            "a structural composer is a TOMBSTONE: purging it resurrects everything it retracted");
  EXPECT_EQ(rules::projection_class_reason(ProjectionClass::Slashing), "a slashing outcome");
}

}  // namespace
}  // namespace fenra::federation
