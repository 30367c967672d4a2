// The hard-case trace of a re-key for newcomers, on the three backends: one membership row per
// recipient considered (granted ones with their count, excluded ones with a null count), then
// one exclusion row per excluded recipient; ids end in whole Unix seconds, so a repeat within
// the same second keeps the first rows.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "fenra/base/json/writer.hpp"
#include "fenra/federation/at_rest/membership_change.hpp"
#include "fenra/records/hard_case_event.hpp"
#include "store/tests/directory_backends_fixture.hpp"

namespace fenra::store::test {
namespace {

using federation::at_rest::emit_membership_change;
using federation::at_rest::RekeyOutcome;

template <typename Store>
class AtRestMembershipChange : public DirectoryOnBackends<Store> {
 protected:
  // Event id -> (kind, target, subject, detail as stored), whatever order the log reads in.
  std::map<std::string, std::vector<std::string>> log() const {
    std::map<std::string, std::vector<std::string>> rows;
    for (const records::HardCaseEvent& e :
         this->dir().list_hard_case_events(std::nullopt, std::nullopt)) {
      rows[e.event_id] = {e.kind, e.target_key_id.value_or("-"), e.subject_key_id.value_or("-"),
                          base::json::write_compact(e.detail)};
    }
    return rows;
  }
};

TYPED_TEST_SUITE(AtRestMembershipChange, AllBackends);

TYPED_TEST(AtRestMembershipChange, RecordsEachRecipientAndEveryExclusion) {
  const base::Instant now = at("2026-04-01T08:00:00.125Z");
  const std::string secs = std::to_string(now.seconds);
  RekeyOutcome outcome;
  outcome.blobs_scanned = 3;
  outcome.granted = {{"dev-a", 2}, {"dev-b", 0}};
  outcome.excluded = {"dev-c"};
  emit_membership_change(this->dir(), "family", "fam-1", outcome, now);

  const std::string common =
      R"("change_kind":"added","cohort_key_id":"fam-1","cohort_scope":"family",)"
      R"("effective_at":"2026-04-01T08:00:00.125+00:00",)";
  const std::map<std::string, std::vector<std::string>> expected = {
      {"family_membership_change:fam-1:dev-a:" + secs,
       {"family_membership_change", "fam-1", "dev-a",
        R"({"blobs_scanned":3,)" + common +
            R"("excluded":false,"grants_added":2,"subject_key_id":"dev-a"})"}},
      {"family_membership_change:fam-1:dev-b:" + secs,
       {"family_membership_change", "fam-1", "dev-b",
        R"({"blobs_scanned":3,)" + common +
            R"("excluded":false,"grants_added":0,"subject_key_id":"dev-b"})"}},
      {"family_membership_change:fam-1:dev-c:" + secs,
       {"family_membership_change", "fam-1", "dev-c",
        R"({"blobs_scanned":3,)" + common +
            R"("excluded":true,"grants_added":null,"subject_key_id":"dev-c"})"}},
      {"recipient_excluded:family:dev-c:" + secs,
       {"recipient_excluded", "fam-1", "dev-c",
        R"({"blobs_scanned":3,"cohort_scope":"family","reason":"no_valid_encryption_pubkeys"})"}},
  };
  EXPECT_EQ(this->log(), expected);

  // Within the same second a second run with other counts keeps the first rows; an exclusion
  // of the same recipient and scope from another family collides too (its id names the scope).
  RekeyOutcome again = outcome;
  again.granted = {{"dev-a", 9}};
  emit_membership_change(this->dir(), "family", "fam-1", again, now);
  emit_membership_change(this->dir(), "family", "fam-2", RekeyOutcome{0, {}, {"dev-c"}, {}, {}},
                         now);
  auto rows = this->log();
  EXPECT_EQ(rows.size(), expected.size() + 1) << "only fam-2's membership row is new";
  EXPECT_EQ(rows.at("family_membership_change:fam-1:dev-a:" + secs),
            expected.at("family_membership_change:fam-1:dev-a:" + secs));
  EXPECT_EQ(rows.at("recipient_excluded:family:dev-c:" + secs)[1], "fam-1");

  // A later second adds rows; the self scope still writes the family kind under the identity.
  const base::Instant later{now.seconds + 1, 0};
  emit_membership_change(this->dir(), "self", "me", RekeyOutcome{0, {{"dev-a", 1}}, {}, {}, {}},
                         later);
  rows = this->log();
  ASSERT_EQ(rows.count("family_membership_change:me:dev-a:" + std::to_string(later.seconds)), 1u);
  EXPECT_EQ(rows.at("family_membership_change:me:dev-a:" + std::to_string(later.seconds))[0],
            "family_membership_change");

  // Nothing to record: nothing recorded, no failure.
  const std::size_t before = rows.size();
  emit_membership_change(this->dir(), "family", "fam-3", RekeyOutcome{}, later);
  EXPECT_EQ(this->log().size(), before);
}

}  // namespace
}  // namespace fenra::store::test
