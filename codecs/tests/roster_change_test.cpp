/*
 * Covers the codecs for roster members and for the specs that admit or revoke one. Each record is
 * read from text, compared with the expected fields and written into a string that is read back or
 * compared. The tests separate an absent member, which may take a default, from an explicit null,
 * which is refused unless the member is optional. A shared table at the end runs the refusals of
 * all three readers.
 */
#include "fenra/codecs/roster_change.hpp"

#include <gtest/gtest.h>

#include <string>

#include "fenra/base/json/reader.hpp"
#include "test_support.hpp"

namespace fenra::codecs {
namespace {

using records::AdmitSpec;
using records::RevokeSpec;
using records::RosterMember;
using test_support::parse_message_of;

TEST(RosterMemberCodec, RoleIsOptionalAndLeftOutWhenNone) {
  const RosterMember member = read_roster_member_text(
      R"({"role":null,"joined_at":"2024-05-01T12:00:00+02:00","key_id":"k","x":1})");
  EXPECT_EQ(member, (RosterMember{"k", base::parse_rfc3339("2024-05-01T10:00:00Z"), {}}));
  std::string out;
  write_roster_member(member, out);
  EXPECT_EQ(out, R"({"key_id":"k","joined_at":"2024-05-01T10:00:00Z"})");

  const RosterMember steward{"k2", base::parse_rfc3339("2024-05-01T10:00:00Z"), "steward"};
  // Emptied before reuse so that the comparison below sees the steward's text alone.
  out.clear();
  write_roster_member(steward, out);
  EXPECT_EQ(out, R"({"key_id":"k2","joined_at":"2024-05-01T10:00:00Z","role":"steward"})");
  EXPECT_EQ(read_roster_member_text(out), steward);
  EXPECT_EQ(read_roster_member_text(R"(["k2","2024-05-01T10:00:00Z","steward"])"), steward);
}

TEST(AdmitSpecCodec, EmptyObjectAndEmptyArrayAreAnEmptyAuthorization) {
  EXPECT_EQ(read_admit_spec_text("{}"), AdmitSpec{});
  EXPECT_EQ(read_admit_spec_text("[]"), AdmitSpec{});
  // One list mixes both forms of a co-signature: an object with an unknown member z, which is
  // ignored, and a positional array whose null third element reads as no signature.
  const AdmitSpec admit = read_admit_spec_text(
      R"({"authority_key_id":"a","scrub_signature_classical":"c","scrub_signature_pqc":"p",)"
      R"("cosignatures":[{"authority_key_id":"b","scrub_signature_classical":"d","z":0},)"
      R"(["e","f",null]]})");
  ASSERT_EQ(admit.cosignatures.size(), 2u);
  EXPECT_EQ(admit.cosignatures[1].authority_key_id, "e");
  EXPECT_EQ(admit.cosignatures[1].scrub_signature_pqc, std::nullopt);
  std::string out;
  write_admit_spec(admit, out);
  EXPECT_EQ(read_admit_spec_text(out), admit);
}

TEST(RevokeSpecCodec, OnlyEffectiveAtIsRequiredAndAbsentTextsReadEmpty) {
  const RevokeSpec revoke = read_revoke_spec_text(R"({"effective_at":"2030-01-01T00:00:00Z"})");
  EXPECT_EQ(revoke.effective_at, base::parse_rfc3339("2030-01-01T00:00:00Z"));
  EXPECT_EQ(revoke.authority_key_id, "");
  EXPECT_EQ(revoke.scrub_signature_classical, "");
  EXPECT_TRUE(revoke.witness_set.empty());
  EXPECT_EQ(revoke.reason, std::nullopt);

  // Starts from the minimal record, so only effective_at is inherited and the other members are
  // set here to be carried through the round trip.
  RevokeSpec full = revoke;
  full.reason = "left";
  full.witness_set = {"w1", "w2"};
  full.authority_key_id = "a";
  full.scrub_signature_classical = "c";
  full.scrub_signature_pqc = "p";
  std::string out;
  write_revoke_spec(full, out);
  EXPECT_EQ(read_revoke_spec_text(out), full);
}

TEST(RosterChangeCodecs, RefusalsNameTheMemberOrTheRecord) {
  struct Case {
    const char* text;
    // A plain function pointer lets one table hold three different readers. The lambdas below
    // capture nothing, so the unary plus in the rows can convert them to this type.
    std::string (*read)(const char*);
    const char* message;
  };
  const auto member = [](const char* t) {
    return parse_message_of([&] { read_roster_member_text(t); });
  };
  const auto admit = [](const char* t) {
    return parse_message_of([&] { read_admit_spec_text(t); });
  };
  const auto revoke = [](const char* t) {
    return parse_message_of([&] { read_revoke_spec_text(t); });
  };
  // An empty expected message means that the input must be refused but the wording is left open.
  // The null rows show that a default covers absence only: authority_key_id may be left out of an
  // admit spec, yet null is refused.
  const Case cases[] = {
      {R"({"key_id":"k"})", +member, "missing field `joined_at`"},
      {R"({"key_id":"k","joined_at":null})", +member, ""},
      {R"({"authority_key_id":null})", +admit, ""},
      {R"({"cosignatures":null})", +admit, ""},
      {R"({"reason":"r"})", +revoke, "missing field `effective_at`"},
      {R"({"effective_at":"2030-01-01T00:00:00Z","witness_set":null})", +revoke, ""},
      {"7", +revoke, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const std::string message = c.read(c.text);
    EXPECT_FALSE(message.empty());
    if (*c.message) {
      EXPECT_EQ(message, c.message);
    }
  }
  // The row for 7 above only asks for some message; this also requires it to name the record type.
  EXPECT_NE(revoke("7").find("struct RevokeSpec"), std::string::npos);
}

}  // namespace
}  // namespace fenra::codecs
