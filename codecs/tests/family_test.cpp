#include "fenra/codecs/family.hpp"

#include <gtest/gtest.h>

#include <string>

#include "fenra/base/json/reader.hpp"
#include "fenra/base/json/writer.hpp"
#include "fenra/records/row_hash.hpp"
#include "fenra/records/signing_value.hpp"
#include "test_support.hpp"

namespace fenra::codecs {
namespace {

namespace json = base::json;
using records::Family;
using records::FamilyMember;
using test_support::error_of;

// The head of a family up to its protocol; each case supplies the rest.
const std::string kHead =
    R"({"family_key_id":"fam-abc","family_name":"The Okafors","members":[)"
    R"({"key_id":"a1","joined_at":"2026-05-01T00:00:00Z","role":"founder"},)"
    R"({"key_id":"b1","joined_at":"2026-05-02T00:00:00Z"}],)"
    R"("founded_at":"2026-05-01T00:00:00Z","consensus_protocol":"quorum:2/3")";

std::string read_error(const std::string& text) {
  return error_of<json::ParseError>([&] { read_family_text(text); });
}

std::string member_error(const std::string& text) {
  return error_of<json::ParseError>([&] { read_family_member_text(text); });
}

// What is written back for what is given after the head.
TEST(FamilyCodec, WrittenForm) {
  struct Case {
    const char* given;
    const char* written;
  };
  const Case cases[] = {
      // Entrenchment defaults to false and is written even then.
      {R"(,"persist_row_hash":""})", R"(,"consensus_protocol_entrenched":false,)"
                                     R"("persist_row_hash":""})"},
      // The flat payload's authority members, and any other extra member, are not the record's.
      {R"(,"authority_key_id":"auth","scrub_signature_classical":"c","scrub_signature_pqc":"p",)"
       R"("persist_row_hash":"","x":{"y":[1,null]}})",
       R"(,"consensus_protocol_entrenched":false,"persist_row_hash":""})"},
      // Null and absent dissolved_at are the same; empty digests are left out.
      {R"(,"dissolved_at":null,"prev_head_digest":"","charter_digest":"","persist_row_hash":"h"})",
       R"(,"consensus_protocol_entrenched":false,"persist_row_hash":"h"})"},
      // Every member present, in another order, with an offset converted to UTC.
      {R"(,"persist_row_hash":"h","charter_digest":"cd","prev_head_digest":"pd",)"
       R"("dissolved_at":"2027-01-01T02:00:00.5+02:00","consensus_protocol_entrenched":true})",
       R"(,"consensus_protocol_entrenched":true,"dissolved_at":"2027-01-01T00:00:00.500Z",)"
       R"("prev_head_digest":"pd","charter_digest":"cd","persist_row_hash":"h"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.given);
    const std::string text = kHead + c.given;
    Family family = read_family_text(text);
    const std::string written = write_family(family);
    EXPECT_EQ(written, kHead + c.written);
    EXPECT_EQ(write_family(read_family_text(written)), written);
    EXPECT_EQ(read_family_bytes(written), family);
    EXPECT_EQ(read_family(json::parse(text)), family);
    EXPECT_EQ(read_family(family_value(family)), family);
  }
}

TEST(FamilyCodec, FieldsAsRead) {
  Family family = read_family_text(kHead + R"(,"persist_row_hash":""})");
  EXPECT_EQ(family.family_key_id, "fam-abc");
  EXPECT_EQ(family.consensus_protocol, "quorum:2/3");
  EXPECT_FALSE(family.consensus_protocol_entrenched);
  EXPECT_FALSE(family.dissolved_at);
  EXPECT_TRUE(family.prev_head_digest.empty() && family.charter_digest.empty());
  ASSERT_EQ(family.members.size(), 2u);
  EXPECT_EQ(family.members[0].role, "founder");
  EXPECT_FALSE(family.members[1].role);
  EXPECT_EQ(family.members[1].joined_at, base::parse_rfc3339("2026-05-02T00:00:00Z"));

  // Texts are kept as given: no trimming, no case change, repeated roster entries kept in order.
  std::string odd =
      R"({"family_key_id":" K ","family_name":"","members":[["a","2026-05-01T00:00:00Z"],)"
      R"(["a","2026-05-01T00:00:00Z","Founder"]],"founded_at":"2026-05-01T00:00:00Z",)"
      R"("consensus_protocol":"not a protocol","persist_row_hash":"x"})";
  Family kept = read_family_text(odd);
  EXPECT_EQ(kept.family_key_id, " K ");
  EXPECT_EQ(kept.consensus_protocol, "not a protocol");
  ASSERT_EQ(kept.members.size(), 2u);
  EXPECT_EQ(kept.members[0].key_id, kept.members[1].key_id);
  EXPECT_EQ(kept.members[1].role, "Founder");

  // An empty roster is written as [].
  std::string empty =
      R"({"family_key_id":"f","family_name":"n","members":[],)"
      R"("founded_at":"2026-05-01T02:00:00+02:00","consensus_protocol":"unanimous",)"
      R"("persist_row_hash":""})";
  EXPECT_EQ(write_family(read_family_text(empty)),
            R"({"family_key_id":"f","family_name":"n","members":[],)"
            R"("founded_at":"2026-05-01T00:00:00Z","consensus_protocol":"unanimous",)"
            R"("consensus_protocol_entrenched":false,"persist_row_hash":""})");
}

TEST(FamilyCodec, ArrayForm) {
  const std::string all10 =
      R"(["fam-abc","The Okafors",[["a1","2026-05-01T00:00:00Z","founder"],)"
      R"(["b1","2026-05-02T00:00:00Z"]],"2026-05-01T00:00:00Z","quorum:2/3",false,null,"","","h"])";
  EXPECT_EQ(read_family_text(all10), read_family_text(kHead + R"(,"persist_row_hash":"h"})"));
  EXPECT_EQ(read_family(json::parse(all10)), read_family_text(all10));

  std::string nine = all10;
  nine.erase(nine.rfind(','));
  nine += "]";
  EXPECT_EQ(read_error(nine),
            "invalid length 9, expected struct Family with 10 elements at line 1 "
            "column " +
                std::to_string(nine.size()));
  // Members 1 to 5 and the row hash alone: the row hash stands at position 10.
  const std::string six = R"(["fam-abc","The Okafors",[],"2026-05-01T00:00:00Z","quorum:2/3","h"])";
  EXPECT_EQ(read_error(six), "invalid type: string \"h\", expected a boolean at line 1 column 67");
  std::string eleven = all10;
  eleven.insert(eleven.size() - 1, ",\"x\"");
  EXPECT_EQ(read_error(eleven).substr(0, 19), "trailing characters");
  try {
    read_family(json::parse(eleven));
    ADD_FAILURE() << "read";
  } catch (const ValueReadError& e) {
    EXPECT_STREQ(e.what(), "invalid length 11, expected fewer elements in array");
  }
}

TEST(FamilyCodec, RefusalTexts) {
  struct Case {
    std::string input;
    std::string error;  // without the position
  };
  const Case cases[] = {
      {kHead + R"(,"prev_head_digest":null,"persist_row_hash":""})",
       "invalid type: null, expected a string"},
      {kHead + R"(,"charter_digest":7,"persist_row_hash":""})",
       "invalid type: integer `7`, expected a string"},
      {kHead + R"(,"consensus_protocol_entrenched":null,"persist_row_hash":""})",
       "invalid type: null, expected a boolean"},
      {kHead + R"(,"consensus_protocol_entrenched":"true","persist_row_hash":""})",
       "invalid type: string \"true\", expected a boolean"},
      {kHead + "}", "missing field `persist_row_hash`"},
      {kHead + R"(,"family_name":"again","persist_row_hash":""})", "duplicate field `family_name`"},
      {kHead + R"(,"dissolved_at":"2027-01-01T00:00:00","persist_row_hash":""})",
       "premature end of input"},
      {R"({"family_key_id":"f","members":[],"founded_at":"2026-05-01T00:00:00Z"})",
       "missing field `family_name`"},
      {R"({"family_key_id":"f","family_name":"n","members":null})",
       "invalid type: null, expected a sequence"},
      {R"({"family_key_id":"f","family_name":"n","members":[{"key_id":"a"}]})",
       "missing field `joined_at`"},
      {R"({"family_key_id":"f","family_name":"n","members":["a"]})",
       "invalid type: string \"a\", expected struct FamilyMember"},
      {"\"fam\"", "invalid type: string \"fam\", expected struct Family"},
      {kHead + R"(,"persist_row_hash":""} {})", "trailing characters"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    std::string error = read_error(c.input);
    EXPECT_EQ(error.substr(0, error.find(" at line ")), c.error);
  }
  // A missing member is reported at the closing brace.
  const std::string missing = kHead + "}";
  EXPECT_EQ(read_error(missing),
            "missing field `persist_row_hash` at line 1 column " + std::to_string(missing.size()));

  std::string bad_utf8 = kHead + R"(,"persist_row_hash":"h)" + "\xc3\"}";
  try {
    read_family_bytes(bad_utf8);
    ADD_FAILURE() << "read";
  } catch (const json::ParseError& e) {
    EXPECT_EQ(e.message(), "invalid unicode code point");
  }
}

TEST(FamilyCodec, MemberForms) {
  struct Case {
    const char* given;
    const char* written;
  };
  const Case cases[] = {
      {R"({"key_id":"a","joined_at":"2026-05-01T00:00:00Z"})",
       R"({"key_id":"a","joined_at":"2026-05-01T00:00:00Z"})"},
      {R"({"role":null,"key_id":"a","joined_at":"2026-05-01T00:00:00Z"})",
       R"({"key_id":"a","joined_at":"2026-05-01T00:00:00Z"})"},
      {R"(["a","2026-05-01T00:00:00Z"])", R"({"key_id":"a","joined_at":"2026-05-01T00:00:00Z"})"},
      {R"(["a","2026-05-01T00:00:00Z",null])",
       R"({"key_id":"a","joined_at":"2026-05-01T00:00:00Z"})"},
      {R"(["a","2026-05-01T02:00:00.5+02:00","member"])",
       R"({"key_id":"a","joined_at":"2026-05-01T00:00:00.500Z","role":"member"})"},
      {R"({"key_id":"a","joined_at":"2026-05-01T00:00:00.123456789Z"})",
       R"({"key_id":"a","joined_at":"2026-05-01T00:00:00.123456789Z"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.given);
    FamilyMember member = read_family_member_text(c.given);
    EXPECT_EQ(write_family_member(member), c.written);
    EXPECT_EQ(read_family_member(json::parse(c.given)), member);
    EXPECT_EQ(read_family_member(family_member_value(member)), member);
  }
  EXPECT_EQ(member_error(R"(["a"])"),
            "invalid length 1, expected struct FamilyMember with 3 elements at line 1 column 5");
  EXPECT_EQ(member_error(R"(["a","2026-05-01T00:00:00Z","founder",1])").substr(0, 19),
            "trailing characters");

  // A roster is the JSON array the stores keep.
  const std::string roster =
      R"([{"key_id":"a","joined_at":"2026-05-01T00:00:00Z","role":"founder"},)"
      R"({"key_id":"b","joined_at":"2026-05-01T00:00:00Z"}])";
  auto members = read_family_members_text(roster);
  ASSERT_EQ(members.size(), 2u);
  EXPECT_EQ(write_family_members(members), roster);
  EXPECT_EQ(read_family_members(family_members_value(members)), members);
  EXPECT_EQ(read_family_members(json::parse(roster)), members);
  EXPECT_TRUE(read_family_members_text("[]").empty());
  EXPECT_THROW(read_family_members_text("null"), json::ParseError);
}

// The signing value and the row hash start from the value form, which lists members in key
// order, leaves out what is absent and is blind to the row hash it carries.
TEST(FamilyCodec, ValueFormFeedsTheSignatureAndTheRowHash) {
  Family family = read_family_text(
      kHead + R"(,"dissolved_at":null,"prev_head_digest":"","persist_row_hash":""})");
  json::Value value = family_value(family);
  EXPECT_EQ(json::write_compact(value),
            R"({"consensus_protocol":"quorum:2/3","consensus_protocol_entrenched":false,)"
            R"("family_key_id":"fam-abc","family_name":"The Okafors",)"
            R"("founded_at":"2026-05-01T00:00:00Z","members":[)"
            R"({"joined_at":"2026-05-01T00:00:00Z","key_id":"a1","role":"founder"},)"
            R"({"joined_at":"2026-05-02T00:00:00Z","key_id":"b1"}],"persist_row_hash":""})");

  Family hashed = family;
  hashed.persist_row_hash = records::compute_persist_row_hash(family_value(family));
  EXPECT_EQ(records::compute_persist_row_hash(family_value(hashed)), hashed.persist_row_hash);
  EXPECT_EQ(records::signing_preimage(family_value(hashed)),
            records::signing_preimage(family_value(family)));

  // Content the hash must see.
  Family changed = family;
  changed.consensus_protocol_entrenched = true;
  EXPECT_NE(records::compute_persist_row_hash(family_value(changed)), hashed.persist_row_hash);
}

}  // namespace
}  // namespace fenra::codecs
