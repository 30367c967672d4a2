/*
 * Reads communities, their members and signed communities from text, bytes and JSON trees, writes
 * them back, and requires the routes to agree. Most accepted inputs are compared with a fixed
 * written text and then read again, so the written form is pinned as well as the round trip.
 * Refused inputs go through error_of, often with the position cut off, because the columns shift
 * with the shared text that the cases are built from. The last tests bound how deep a lineage may
 * nest and tie the value form to the row hash.
 */
#include "fenra/codecs/community.hpp"

#include <gtest/gtest.h>

#include <string>

#include "fenra/base/json/reader.hpp"
#include "fenra/base/json/writer.hpp"
#include "fenra/records/row_hash.hpp"
#include "test_support.hpp"

namespace fenra::codecs {
namespace {

namespace json = base::json;
using records::Community;
using records::CommunityMember;
using records::SignedCommunity;
using test_support::error_of;
using test_support::without_position;

// A community up to its protocol; each case supplies the rest.
const std::string kHead = R"({"community_key_id":"com-1","community_name":"Riverside","members":[)"
                          R"({"key_id":"a1","joined_at":"2026-05-01T00:00:00Z","role":"founder"}],)"
                          R"("founded_at":"2026-05-01T00:00:00Z","consensus_protocol":"majority")";

// A small complete community in written form.
std::string community(const std::string& key_id) {
  // The text is already in the writer's member order and leaves out the empty optional members.
  // Larger records can therefore embed it and still be compared character for character with what
  // is written.
  return R"({"community_key_id":")" + key_id +
         R"(","community_name":"n","members":[],"founded_at":"2026-05-01T00:00:00Z",)"
         R"("consensus_protocol":"founder_only","persist_row_hash":"h"})";
}

std::string community_error(const std::string& text) {
  return without_position(error_of([&] { read_community_text(text); }));
}

TEST(CommunityCodec, WrittenForm) {
  struct Case {
    const char* given;
    const char* written;
  };
  // Both strings are appended to kHead, so each starts with a comma and ends with the closing
  // brace. The number 5.10 keeps its trailing zero, and in the last case policy_blob moves ahead
  // of the two digests because the writer follows its own order and not the input's.
  const Case cases[] = {
      {R"(,"persist_row_hash":""})", R"(,"persist_row_hash":""})"},
      // The flat payload's signature members are not the community's; nor are a family's
      // entrenchment and dissolution members.
      {R"(,"authority_key_id":"auth","scrub_signature_classical":"c","scrub_signature_pqc":"p",)"
       R"("cosignatures":[["x","y"]],"consensus_protocol_entrenched":true,)"
       R"("dissolved_at":"2027-01-01T00:00:00Z","persist_row_hash":""})",
       R"(,"persist_row_hash":""})"},
      {R"(,"policy_blob":null,"prev_head_digest":"","charter_digest":"","persist_row_hash":"h"})",
       R"(,"persist_row_hash":"h"})"},
      // A policy of any JSON type is kept; an object's members come out in key order.
      {R"(,"policy_blob":5.10,"persist_row_hash":"h"})",
       R"(,"policy_blob":5.10,"persist_row_hash":"h"})"},
      {R"(,"policy_blob":"open","persist_row_hash":"h"})",
       R"(,"policy_blob":"open","persist_row_hash":"h"})"},
      {R"(,"policy_blob":[{"b":1,"a":2}],"persist_row_hash":"h"})",
       R"(,"policy_blob":[{"a":2,"b":1}],"persist_row_hash":"h"})"},
      {R"(,"persist_row_hash":"h","charter_digest":"cd","prev_head_digest":"pd",)"
       R"("policy_blob":{"cohort_subkind":"infrastructure","consensus_protocol_entrenched":true,)"
       R"("cohort_subkind_payload":{"infrastructure_constraint":{}}}})",
       R"(,"policy_blob":{"cohort_subkind":"infrastructure","cohort_subkind_payload":)"
       R"({"infrastructure_constraint":{}},"consensus_protocol_entrenched":true},)"
       R"("prev_head_digest":"pd","charter_digest":"cd","persist_row_hash":"h"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.given);
    const std::string text = kHead + c.given;
    Community read = read_community_text(text);
    const std::string written = write_community(read);
    EXPECT_EQ(written, kHead + c.written);
    // Writing what was just written must change nothing, so the written form is stable after one
    // pass even where the input had unknown, null or empty members.
    EXPECT_EQ(write_community(read_community_text(written)), written);
    EXPECT_EQ(read_community_bytes(written), read);
    EXPECT_EQ(read_community(json::parse(text)), read);
    EXPECT_EQ(read_community(community_value(read)), read);
  }
  // A null policy is the same as none, but an empty array is a policy that is present. The two
  // must stay apart, since only a present policy is written.
  EXPECT_FALSE(
      read_community_text(kHead + R"(,"policy_blob":null,"persist_row_hash":""})").policy_blob);
  EXPECT_TRUE(read_community_text(kHead + R"(,"policy_blob":[],"persist_row_hash":""})")
                  .policy_blob->is_array());
}

TEST(CommunityCodec, ArrayFormAndRefusals) {
  // The nine positions include null for the policy and "" for both digests, which must give the
  // same record as leaving those members out of the object form.
  const std::string all9 =
      R"(["com-1","Riverside",[["a1","2026-05-01T00:00:00Z","founder"]],"2026-05-01T00:00:00Z",)"
      R"("majority",null,"","","h"])";
  EXPECT_EQ(read_community_text(all9), read_community_text(kHead + R"(,"persist_row_hash":"h"})"));
  // Cutting at the last comma removes the final "h" together with the bracket, which is then put
  // back. The required persist_row_hash at position 8 is now missing, so the error names length 8.
  std::string eight = all9;
  eight.erase(eight.rfind(','));
  eight += "]";
  EXPECT_EQ(community_error(eight), "invalid length 8, expected struct Community with 9 elements");
  std::string ten = all9;
  // The extra element goes in just before the closing bracket, making ten. The text reader does
  // not count it and reports trailing characters.
  ten.insert(ten.size() - 1, ",1");
  EXPECT_EQ(community_error(ten), "trailing characters");

  struct Case {
    std::string input;
    std::string error;
  };
  // The first fault met in reading order decides the text: the case with the date "yesterday" also
  // lacks later required members, but reading stops inside the roster. Both digests must be
  // strings when given, so null is refused although an empty string is accepted.
  const Case cases[] = {
      {kHead + "}", "missing field `persist_row_hash`"},
      {kHead + R"(,"prev_head_digest":null,"persist_row_hash":""})",
       "invalid type: null, expected a string"},
      {kHead + R"(,"community_name":"b","persist_row_hash":""})",
       "duplicate field `community_name`"},
      {R"({"community_key_id":"c","community_name":"n","members":[{"key_id":"k",)"
       R"("joined_at":"yesterday"}]})",
       "input contains invalid characters"},
      {R"({"community_key_id":"c","community_name":"n","members":[["k"]]})",
       "invalid length 1, expected struct CommunityMember with 3 elements"},
      {"[]", "invalid length 0, expected struct Community with 9 elements"},
      {"{}", "missing field `community_key_id`"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    EXPECT_EQ(community_error(c.input), c.error);
  }
}

TEST(CommunityCodec, MembersAndRoster) {
  // Midnight UTC is given here as 02:00 at +02:00 and written back in UTC. The null role reads as
  // none and is left out of the written object.
  CommunityMember member = read_community_member_text(R"(["k","2026-05-01T02:00:00+02:00",null])");
  EXPECT_EQ(write_community_member(member), R"({"key_id":"k","joined_at":"2026-05-01T00:00:00Z"})");
  EXPECT_EQ(read_community_member(community_member_value(member)), member);
  EXPECT_EQ(read_community_member(json::parse(R"({"key_id":"k","joined_at":"2026-05-01T00:00:00Z",)"
                                              R"("role":null})")),
            member);
  EXPECT_EQ(error_of([] { read_community_member_text("null"); }),
            "invalid type: null, expected struct CommunityMember at line 1 column 4");

  // The same key_id appears twice on purpose of the check: a roster is a plain list, so both
  // entries stay, in order. One nanosecond in the second time needs all nine digits and must
  // survive the round trip.
  const std::string roster =
      R"([{"key_id":"a","joined_at":"2026-05-01T00:00:00Z","role":"founder"},)"
      R"({"key_id":"a","joined_at":"2026-05-01T00:00:00.000000001Z"}])";
  auto members = read_community_members_text(roster);
  ASSERT_EQ(members.size(), 2u);
  EXPECT_EQ(write_community_members(members), roster);
  EXPECT_EQ(read_community_members(json::parse(roster)), members);
  EXPECT_EQ(read_community_members(community_members_value(members)), members);
}

TEST(SignedCommunityCodec, OnlyTheCommunity) {
  // The three texts are temporaries held by the braced list, which lives as long as the loop, so
  // the reference stays valid. They give the community alone as an object, alone as an array, and
  // with the remaining optional members null or empty.
  for (const std::string& text :
       {R"({"community":)" + community("c") + "}", "[" + community("c") + "]",
        R"({"community":)" + community("c") +
            R"(,"scrub_signature_pqc":null,"supersede_proof":null,)"
            R"("cosignatures":[],"lineage":[]})"}) {
    SCOPED_TRACE(text);
    SignedCommunity read = read_signed_community_text(text);
    EXPECT_TRUE(read.authority_key_id.empty() && read.scrub_signature_classical.empty());
    EXPECT_FALSE(read.scrub_signature_pqc || read.supersede_proof);
    EXPECT_TRUE(read.cosignatures.empty() && read.lineage.empty());
    // The authority and the classical signature are written even when empty, while the null and
    // empty-list members are dropped. The written text is therefore not the input text in any of
    // the three cases.
    EXPECT_EQ(write_signed_community(read),
              R"({"community":)" + community("c") +
                  R"(,"authority_key_id":"","scrub_signature_classical":""})");
    EXPECT_EQ(read_signed_community(json::parse(text)), read);
  }
}

TEST(SignedCommunityCodec, FullRecordWithTwoLevelsOfLineage) {
  const std::string proof =
      R"({"prior_persist_row_hash":"p0","change_envelope":{"a":1,"b":[]},)"
      R"("quorum_signatures":[{"member_id":"a1","ed25519_signature_base64":"e"}]})";
  // The oldest record is used twice below, once inside the middle one and once beside it, so the
  // two copies read at different depths can be compared with each other.
  const std::string oldest = R"({"community":)" + community("v0") +
                             R"(,"authority_key_id":"auth","scrub_signature_classical":"s0"})";
  const std::string middle = R"({"community":)" + community("v1") +
                             R"(,"authority_key_id":"auth","scrub_signature_classical":"s1",)"
                             R"("lineage":[)" +
                             oldest + "]}";
  const std::string full = R"({"community":)" + community("v2") +
                           R"(,"authority_key_id":"auth","scrub_signature_classical":"s2",)"
                           R"("scrub_signature_pqc":"q2","supersede_proof":)" +
                           proof +
                           R"(,"cosignatures":[{"authority_key_id":"co",)"
                           R"("scrub_signature_classical":"cc","scrub_signature_pqc":"cq"}],)"
                           R"("lineage":[)" +
                           middle + "," + oldest + "]}";
  SignedCommunity read = read_signed_community_text(full);
  // The fatal form of the check ends the test here if the list is shorter, before the indexing
  // below could go past its end.
  ASSERT_EQ(read.lineage.size(), 2u);
  ASSERT_EQ(read.lineage[0].lineage.size(), 1u);
  EXPECT_EQ(read.lineage[0].lineage[0].community.community_key_id, "v0");
  EXPECT_EQ(read.lineage[1], read.lineage[0].lineage[0]);
  ASSERT_TRUE(read.supersede_proof);
  EXPECT_EQ(read.supersede_proof->prior_persist_row_hash, "p0");

  EXPECT_EQ(write_signed_community(read), full);
  EXPECT_EQ(read_signed_community_bytes(full), read);
  EXPECT_EQ(read_signed_community(json::parse(full)), read);
  json::Value value = signed_community_value(read);
  EXPECT_EQ(read_signed_community(value), read);
  // The value tree orders every level by key, lineage elements included.
  const std::string value_text = json::write_compact(value);
  // Searching backwards from position 0 can match only at the start, so this asks whether the text
  // begins with authority_key_id. In the directly written text community comes first.
  EXPECT_EQ(value_text.rfind(R"({"authority_key_id":"auth",)", 0), 0u) << value_text;
  EXPECT_NE(value_text.find(R"("lineage":[{"authority_key_id":"auth","community":)"),
            std::string::npos);

  // The array form, with defaults for what is cut off.
  const std::string array =
      "[" + community("v2") + R"(,"auth","s2",null,null,[],[)" + oldest + "]]";
  SignedCommunity from_array = read_signed_community_text(array);
  EXPECT_EQ(from_array.lineage.size(), 1u);
  // Two elements are enough, because community is the only field without a default; everything
  // after the authority is filled in.
  EXPECT_EQ(read_signed_community_text("[" + community("v2") + R"(,"auth"])").authority_key_id,
            "auth");
}

TEST(SignedCommunityCodec, RefusalTexts) {
  const std::string c = community("c");
  struct Case {
    std::string input;
    std::string error;  // without the position
  };
  // The nested cases place the fault in a cosignature, in the proof, and one or two levels down a
  // lineage. The message names the innermost record concerned, such as SignedCommunity for the 7,
  // and gives no path to it.
  const Case cases[] = {
      {R"({"authority_key_id":"a"})", "missing field `community`"},
      {R"({"community":)" + c + R"(,"cosignatures":null})",
       "invalid type: null, expected a sequence"},
      {R"({"community":)" + c + R"(,"lineage":null})", "invalid type: null, expected a sequence"},
      {R"({"community":)" + c + R"(,"authority_key_id":null})",
       "invalid type: null, expected a string"},
      {R"({"community":null})", "invalid type: null, expected struct Community"},
      // A fault anywhere inside fails the whole record.
      {R"({"community":)" + c + R"(,"cosignatures":[["only"]]})",
       "invalid length 1, expected struct RosterCosignature with 3 elements"},
      {R"({"community":)" + c + R"(,"supersede_proof":{"prior_persist_row_hash":"p"}})",
       "missing field `change_envelope`"},
      {R"({"community":)" + c + R"(,"lineage":[{"community":)" + c + R"(,"lineage":[7]}]})",
       "invalid type: integer `7`, expected struct SignedCommunity"},
      {R"({"community":)" + c + R"(,"lineage":[{"community":)" + c + R"(,"community":)" + c + "}]}",
       "duplicate field `community`"},
      {"[" + c + R"(,"a","s",null,null,[],[],1])", "trailing characters"},
      {"[]", "invalid length 0, expected struct SignedCommunity with 7 elements"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.input);
    std::string error = error_of([&] { read_signed_community_text(k.input); });
    EXPECT_EQ(error.substr(0, error.find(" at line ")), k.error);
  }
  // Errors from the tree carry no position, so the whole text is compared without cutting.
  EXPECT_EQ(error_of([&] {
              read_signed_community(json::parse(R"({"community":)" + c + R"(,"lineage":[[]]})"));
            }),
            "invalid length 0, expected struct SignedCommunity with 7 elements");
}

// Each lineage level opens an object and an array; the innermost community and its roster take
// two more. 63 levels fill 127 units; deeper input fails on the budget, however deep it goes,
// rather than on the stack.
TEST(SignedCommunityCodec, LineageDepthIsBoundedByTheNestingBudget) {
  // The loop opens one wrapper fewer than the levels asked for, since the innermost record v0 has
  // no lineage. For 63 levels that is 62 wrappers of two units each, 124, plus three for v0's
  // object, its community and the empty members array, 127 in all.
  auto chain = [](int levels) {
    std::string text;
    for (int i = 1; i < levels; ++i)
      text += R"({"community":)" + community("v" + std::to_string(i)) + R"(,"lineage":[)";
    text += "{\"community\":" + community("v0") + "}";
    for (int i = 1; i < levels; ++i) text += "]}";
    return text;
  };
  SignedCommunity at_limit = read_signed_community_text(chain(63));
  int depth = 1;
  // The count starts at 1 for the outermost record and follows the first lineage element until a
  // list is empty.
  for (const SignedCommunity* s = &at_limit; !s->lineage.empty(); s = &s->lineage[0]) ++depth;
  EXPECT_EQ(depth, 63);
  // Comparing inside EXPECT_TRUE means that a failure reports only false, without printing two
  // records nested 63 deep.
  EXPECT_TRUE(read_signed_community_text(write_signed_community(at_limit)) == at_limit);
  EXPECT_TRUE(read_signed_community(signed_community_value(at_limit)) == at_limit);

  // One more level needs 126 + 3 = 129 units and is refused. The chain of 20,000 must give the
  // same text, which shows that the depth reached does not grow with the input.
  for (int levels : {64, 20000}) {
    SCOPED_TRACE(levels);
    std::string error = error_of([&] { read_signed_community_text(chain(levels)); });
    EXPECT_EQ(error.substr(0, error.find(" at line ")), "recursion limit exceeded");
  }
}

// Absent and empty members are left out of the value form, so they do not move the row hash.
TEST(CommunityCodec, RowHashIgnoresAbsentAndEmptyMembers) {
  Community bare = read_community_text(kHead + R"(,"persist_row_hash":""})");
  // The stored persist_row_hash differs too, "old" here against "" above, so equal results also
  // require that the computed hash does not depend on the stored one.
  Community nulls = read_community_text(
      kHead + R"(,"policy_blob":null,"prev_head_digest":"","charter_digest":"",)"
              R"("persist_row_hash":"old"})");
  EXPECT_EQ(records::compute_persist_row_hash(community_value(bare)),
            records::compute_persist_row_hash(community_value(nulls)));
  // An empty object is still a present policy, unlike null, so it enters the value form and must
  // change the hash.
  Community with_policy =
      read_community_text(kHead + R"(,"policy_blob":{},"persist_row_hash":""})");
  EXPECT_NE(records::compute_persist_row_hash(community_value(bare)),
            records::compute_persist_row_hash(community_value(with_policy)));
}

}  // namespace
}  // namespace fenra::codecs
