// Named moderators: a community with one operates; one without promotes its steward-bound member
// of most merit (then the earliest joined, then the smaller key id) or quiesces, failing secure.

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <vector>

#include "fenra/testing/directory_doubles.hpp"
#include "fenra/base/json/reader.hpp"
#include "fenra/base/json/writer.hpp"
#include "fenra/records/community.hpp"
#include "fenra/records/federation_error.hpp"
#include "fenra/records/key_record.hpp"
#include "routes/safety/named.hpp"

namespace fenra::server::routes::safety {
namespace {

namespace json = base::json;

// A founder_only community "c1" whose founder `founder` may or may not be a user key, with
// members; key records by identity type; the attestations each key issued.
class Communities : public fenra::testing::UnscriptedDirectory {
 public:
  // A key that is missing here has no key record at all; member() fills this map together with the
  // roster.
  std::map<std::string, std::string, std::less<>> identity_types;
  std::vector<records::CommunityMember> roster;
  std::map<std::string, std::vector<records::Attestation>, std::less<>> issued;
  std::set<std::string, std::less<>> unreadable;

  std::optional<records::KeyRecord> lookup_public_key(std::string_view key) const override {
    const auto it = identity_types.find(key);
    if (it == identity_types.end()) return std::nullopt;
    records::KeyRecord record;
    record.key_id = std::string(key);
    record.identity_type = it->second;
    return record;
  }
  // Knows the one id "c1". Another id gives nullopt, which is how the "elsewhere" case below
  // reaches community_unmoderated.
  std::optional<records::Community> lookup_community(std::string_view key) const override {
    if (key != "c1") return std::nullopt;
    records::Community c;
    c.community_key_id = "c1";
    c.consensus_protocol = "founder_only";
    return c;
  }
  std::vector<records::CommunityMember> active_community_members(std::string_view) const override {
    return roster;
  }
  // The unreadable check comes first, so a listed key throws even when it has issued reports. A
  // readable key with no reports gives an empty list instead of an error.
  std::vector<records::Attestation> list_attestations_by(std::string_view key) const override {
    if (unreadable.contains(key)) throw records::FederationError::backend("disk gone");
    const auto it = issued.find(key);
    return it == issued.end() ? std::vector<records::Attestation>{} : it->second;
  }
  // Nothing is attested about a member here, so the verdicts rest on roles, key types, joining
  // times and the rows members issued themselves.
  std::vector<records::Attestation> list_attestations_for(std::string_view) const override {
    return {};
  }
  std::vector<records::IdentityOccurrence> list_identity_occurrences_by_occurrence_key(
      std::string_view) const override {
    return {};
  }
  std::vector<records::IdentityOccurrence> list_identity_occurrences_for(
      std::string_view) const override {
    return {};
  }

  // Adds the key record and the roster row together. `joined` is an offset in seconds, so 10
  // becomes the instant 1'700'000'010; without `founder` the role stays empty.
  void member(std::string key, std::string type, std::int64_t joined, bool founder = false) {
    identity_types[key] = type;
    roster.push_back({key, base::Instant{1'700'000'000 + joined, 0},
                      founder ? std::optional<std::string>("founder") : std::nullopt});
  }
  // Files the row under its issuer. Reporting the same envelope twice appends two rows, which is
  // how the tests build up merit.
  void report(const std::string& by, std::string envelope) {
    records::Attestation a;
    a.attesting_key_id = by;
    a.attestation_type = "scores";
    a.attestation_envelope = json::parse(envelope);
    issued[by].push_back(std::move(a));
  }
};

// Checks on each use that the answer is a 200 with fails_secure set, so quiescing is an ordinary
// answer and not an error status. The compact text lets a caller compare the members, their order
// and the absence of extra ones in one go.
std::string existence(const http::Response& r) {
  EXPECT_EQ(r.status, 200) << r.body;
  const json::Value body = json::parse(r.body);
  EXPECT_TRUE(body.find("fails_secure")->as_bool());
  return json::write_compact(*body.find("existence"));
}

constexpr const char* kReport = R"({"dimension":"moderation:spam:v1","community_id":"c1"})";

TEST(NamedModerators, OperatePromoteOrQuiesce) {
  Communities none;
  EXPECT_EQ(existence(named_moderator_existence(none, "elsewhere")),
            R"({"verdict":"quiesce","hard_case":"community_unmoderated"})");

  Communities named;
  // The founder holds a user key and has issued nothing, so operating does not depend on merit.
  named.member("founder", "user", 0, true);
  EXPECT_EQ(existence(named_moderator_existence(named, "c1")),
            R"({"verdict":"operate","moderator_present":true})");

  // The founder is no user key: nobody is named; the steward-bound members compete on merit.
  Communities open;
  open.member("founder", "agent", 0, true);
  open.member("late", "user", 20);
  open.member("early", "user", 10);
  // Joined before the other two and files three reports below, yet is an agent key and so no
  // candidate.
  open.member("bot", "agent", 5);
  open.report("late", kReport);
  open.report("late", kReport);
  open.report("early", kReport);
  // "late" has two rows and "early" four, of which the self-witnessed one and the one for c2 must
  // not count. That leaves two each, and joining at 10 beats joining at 20. Were all four counted,
  // "early" would still win after the third report of "late".
  open.report("early", R"({"dimension":"moderation_track_record:x:v1","community_id":"c1"})");
  open.report("early", R"({"dimension":"moderation:spam:v1","community_id":"c1","witness_relation":"self"})");
  open.report("early", R"({"dimension":"moderation:spam:v1","community_id":"c2"})");
  open.report("bot", kReport);
  open.report("bot", kReport);
  open.report("bot", kReport);
  EXPECT_EQ(existence(named_moderator_existence(open, "c1")),
            R"({"verdict":"auto_promote","candidate_key_id":"early","hard_case":"community_moderator_promoted"})");
  open.report("late", kReport);  // more merit beats joining earlier
  EXPECT_EQ(json::parse(named_moderator_existence(open, "c1").body)
                .find("existence")->find("candidate_key_id")->as_string(),
            "late");

  // "late" still leads with three readable reports, but one candidate whose rows cannot be read
  // stops the promotion altogether.
  open.unreadable.insert("early");
  EXPECT_EQ(existence(named_moderator_existence(open, "c1")),
            R"({"verdict":"quiesce","hard_case":"community_merit_unreadable"})");

  Communities no_merit;
  no_merit.member("founder", "agent", 0, true);
  // The sole candidate has readable but empty merit. It is not promoted by default, and the hard
  // case is the same as for a failed read.
  no_merit.member("quiet", "user", 1);
  EXPECT_EQ(existence(named_moderator_existence(no_merit, "c1")),
            R"({"verdict":"quiesce","hard_case":"community_merit_unreadable"})");
  Communities nobody_bound;
  // With no user key on the roster there is no candidate, so the answer matches that for an
  // unknown community.
  nobody_bound.member("founder", "agent", 0, true);
  EXPECT_EQ(existence(named_moderator_existence(nobody_bound, "c1")),
            R"({"verdict":"quiesce","hard_case":"community_unmoderated"})");
}

TEST(NamedModerators, PromotionOrderTiesBreakOnJoiningThenKeyId) {
  const base::Instant t{100, 0};
  // The comparator is true when its first argument goes first. Merit 2 beats merit 1 although "b"
  // is the greater id.
  EXPECT_TRUE(promotion_order({"b", 2, t}, {"a", 1, t}));
  EXPECT_TRUE(promotion_order({"b", 1, base::Instant{99, 0}}, {"a", 1, t}));
  EXPECT_TRUE(promotion_order({"a", 1, t}, {"ab", 1, t}));
  // The reverse of the line above must be false, as a strict ordering requires; "a" sorts before
  // "ab" because it is its prefix.
  EXPECT_FALSE(promotion_order({"ab", 1, t}, {"a", 1, t}));
}

}  // namespace
}  // namespace fenra::server::routes::safety
