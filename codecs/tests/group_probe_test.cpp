/*
 * Checks the lookup that takes a row's kind and its JSON text and answers which group the row
 * belongs to. The answer holds the group's key id, the member's key id when the row concerns one
 * member, and the word family or community. One test walks kinds that yield a group, the other
 * gathers inputs that must yield nullopt, malformed text included, so bad input shows up as a
 * missing answer and not as an exception.
 */
#include "fenra/codecs/group_probe.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace fenra::codecs {
namespace {

// Two members sit beside the family wrapper, authority_key_id and unknown, and the lookup must
// still answer F.
const std::string kFamily =
    R"({"family":{"family_key_id":"F","family_name":"n","members":[],"founded_at":)"
    R"("2026-01-01T00:00:00Z","consensus_protocol":"c","persist_row_hash":"h"},)"
    R"("authority_key_id":"a","unknown":{"x":[1]}})";
const std::string kCommunity =
    R"({"community":{"community_key_id":"C","community_name":"n","members":[],"founded_at":)"
    R"("2026-01-01T00:00:00Z","consensus_protocol":"c","persist_row_hash":"h"}})";

// Splices the names into a single wrapper object whose member is M in each case. The extra text
// lands just before persist_row_hash, so it must be empty or end with a comma, as kJoined and
// kRemoved do. Nothing is escaped, so the arguments must be plain words.
std::string membership(const std::string& wrapper, const std::string& group_member,
                       const std::string& group, const std::string& member_member,
                       const std::string& extra) {
  return R"({")" + wrapper + R"(":{")" + group_member + R"(":")" + group + R"(",")" +
         member_member + R"(":"M","effective_at":"2026-01-01T00:00:00Z",)" + extra +
         R"("persist_row_hash":"h"}})";
}
const std::string kJoined = R"("joined_at":"2026-01-01T00:00:00Z",)";
const std::string kRemoved = R"("removed_at":"2026-01-01T00:00:00Z",)";

TEST(GroupProbe, NamesTheGroupOfEachGroupKind) {
  struct Case {
    const char* kind;
    std::string row;
    std::optional<ReplicatedRowGroup> want;
  };
  // A row about a whole group has no member, hence the nullopt in the middle. Revocations name the
  // member under removed_identity_key_id and still answer M, and a listing reads without
  // joined_at.
  const Case cases[] = {
      {"family", kFamily, ReplicatedRowGroup{"F", std::nullopt, "family"}},
      {"community", kCommunity, ReplicatedRowGroup{"C", std::nullopt, "community"}},
      {"family_membership_widening",
       membership("family_membership_widening", "family_key_id", "F", "member_key_id", kJoined),
       ReplicatedRowGroup{"F", "M", "family"}},
      {"community_membership_widening",
       membership("community_membership_widening", "community_key_id", "C", "member_key_id",
                  kJoined),
       ReplicatedRowGroup{"C", "M", "community"}},
      {"community_membership_listing",
       membership("community_membership_listing", "community_key_id", "C", "member_key_id", ""),
       ReplicatedRowGroup{"C", "M", "community"}},
      {"family_membership_revocation",
       membership("family_membership_revocation", "family_key_id", "F", "removed_identity_key_id",
                  kRemoved),
       ReplicatedRowGroup{"F", "M", "family"}},
      {"community_membership_revocation",
       membership("community_membership_revocation", "community_key_id", "C",
                  "removed_identity_key_id", kRemoved),
       ReplicatedRowGroup{"C", "M", "community"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.kind);
    EXPECT_EQ(group_of_replicated_row(c.kind, c.row), c.want);
  }
}

TEST(GroupProbe, GivesNothing) {
  struct Case {
    const char* name;
    const char* kind;
    std::string row;
  };
  // An empty group id counts as no group. The last row does hold the id F, but founded_at and
  // other members are missing, and a record that does not read in full gives nothing.
  const Case cases[] = {
      // Kinds that are not group-scoped, whatever the row holds.
      {"key", "key", kFamily},
      {"attestation", "attestation", kFamily},
      {"organization", "organization", kFamily},
      // The row is read as its kind's wrapper, not as any group row.
      {"kind mismatch", "community", kFamily},
      {"widening read as a revocation", "family_membership_revocation",
       membership("family_membership_widening", "family_key_id", "F", "member_key_id", kJoined)},
      {"trailing bytes", "family", kFamily + " x"},
      {"not JSON", "family", "{"},
      {"empty", "family", ""},
      {"names no group", "family_membership_widening",
       membership("family_membership_widening", "family_key_id", "", "member_key_id", kJoined)},
      {"missing required member", "family",
       R"({"family":{"family_key_id":"F","family_name":"n","members":[]}})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(group_of_replicated_row(c.kind, c.row), std::nullopt);
  }
  // A peer's bytes that are not UTF-8 give no answer either.
  std::string bad = kFamily;
  // The search hits the quoted family_name value, and 0xff cannot occur in UTF-8. The name is no
  // part of the answer, yet the bad byte costs the row its answer.
  bad.replace(bad.find("\"n\""), 3, "\"\xff\"");
  EXPECT_EQ(group_of_replicated_row("family", bad), std::nullopt);
}

}  // namespace
}  // namespace fenra::codecs
