// The word form every closed enumeration shares: a bare string of the exact word, or an object
// of one member named by the word whose value is null. Case, spelling and the value of the
// object form are checked, whichever record carries the word.

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "fenra/codecs/accord_evidence.hpp"
#include "fenra/codecs/directory_op.hpp"
#include "fenra/codecs/outbound_filter.hpp"
#include "fenra/codecs/trace_batch.hpp"
#include "fenra/codecs/trust_grant.hpp"
#include "test_support.hpp"

namespace fenra::codecs {
namespace {

using test_support::parse_message_of;

// The argument is raw JSON placed into an otherwise valid grant, so callers must bring their own
// quotes or braces. The three helpers below work the same way, which leaves the spliced value as
// the only possible cause of a refusal.
std::string grant(const std::string& relationship) {
  return R"({"key":"k","trust_type":"temporary","trust_relationship":)" + relationship +
         R"(,"trusted_by":"g"})";
}

std::string evict(const std::string& tier) {
  return R"({"EvictFountainContentToTier":{"content_id":"c","corpus_kind":"k","tier":)" + tier +
         "}}";
}

// The window_until text is not a timestamp, yet the abstain cases are accepted with it, so this
// reader does not check it as a date.
std::string participation(const std::string& vote) {
  return R"({"family_key_id":"f","proposal_digest":"pd","member_id":"m","vote":)" + vote +
         R"(,"window_until":"tomorrow","signed_at":"2026-04-30T00:00:00Z",)"
         R"("signature":{"member_id":"m","ed25519_signature_base64":"e"}})";
}

std::string envelope(const std::string& version) {
  return R"({"events":[],"batch_timestamp":"2026-05-01T12:00:00Z",)"
         R"("consent_timestamp":"2026-05-01T12:00:00Z","trace_level":"generic",)"
         R"("trace_schema_version":)" +
         version + "}";
}

// Runs the same kinds of input through several readers to show that they share one rule. The list
// of expected words in a message depends on its length: two words are joined as `direct` or
// `registry`, while three or more follow "expected one of".
TEST(EnumerationWordForms, WordsReadInBothFormsAndOnlyExactly) {
  struct Case {
    const char* name;
    // A callable lets each case pick its own reader and, for accepted texts, also check the value
    // that was read.
    std::function<void()> read;
    std::string refusal;  // empty: the text is accepted
  };
  // In the object form the number of members and the value are both checked: no member or two
  // members give an invalid length, and a single member with 1 instead of null is refused as not a
  // unit variant. Words are compared exactly, so a trailing space in "T2 " or a change of case
  // makes an unknown variant.
  const Case cases[] = {
      {"relationship as a unit object",
       [] {
         // An empty refusal only proves that the text was accepted; this check proves that the
         // object form gives the right word.
         EXPECT_EQ(read_trust_grant_text(grant(R"({"direct":null})")).trust_relationship,
                   records::TrustRelationship::direct);
       },
       ""},
      {"relationship object with a value",
       [] { read_trust_grant_text(grant(R"({"direct":1})")); },
       "invalid type: integer `1`, expected unit variant"},
      {"relationship object with two members",
       [] { read_trust_grant_text(grant(R"({"direct":null,"registry":null})")); },
       "invalid length 2, expected map with a single key"},
      {"relationship object with no member", [] { read_trust_grant_text(grant("{}")); },
       "invalid length 0, expected map with a single key"},
      {"relationship in another case", [] { read_trust_grant_text(grant(R"("Direct")")); },
       "unknown variant `Direct`, expected `direct` or `registry`"},
      {"tier Full", [] { read_directory_op_text(evict(R"("Full")")); }, ""},
      {"tier in lower case", [] { read_directory_op_text(evict(R"("full")")); },
       "unknown variant `full`, expected one of `Full`, `T2`, `T3`, `T4`, `T5`"},
      {"tier with a trailing space", [] { read_directory_op_text(evict(R"("T2 ")")); },
       "unknown variant `T2 `, expected one of `Full`, `T2`, `T3`, `T4`, `T5`"},
      {"outbound status in snake case",
       [] { read_outbound_filter_bytes(R"({"status":"awaiting_ack"})"); },
       "unknown variant `awaiting_ack`, expected one of `Pending`, `Sending`, `AwaitingAck`, "
       "`Delivered`, `Abandoned`"},
      {"outbound status as a unit object",
       [] {
         // The word to match is the capitalized AwaitingAck; the snake case spelling is refused in
         // the case above.
         EXPECT_EQ(read_outbound_filter_bytes(R"({"status":{"AwaitingAck":null}})").status,
                   records::OutboundStatus::AwaitingAck);
       },
       ""},
      {"vote abstain as the bare word",
       [] {
         EXPECT_EQ(read_accord_participation_bytes(participation(R"("abstain")")).vote,
                   records::AccordVote::abstain);
       },
       ""},
      {"vote abstain as a unit object, read from text and from a parsed value",
       [] {
         const std::string text = participation(R"({"abstain":null})");
         // The same text goes through the bytes reader and then through the reader for an already
         // parsed value, so both entry points must accept the object form.
         EXPECT_EQ(read_accord_participation_bytes(text).vote, records::AccordVote::abstain);
         EXPECT_EQ(read_accord_participation(base::json::parse(text)).vote,
                   records::AccordVote::abstain);
       },
       ""},
      {"vote with a capital letter",
       [] { read_accord_participation_bytes(participation(R"("Abstain")")); },
       "unknown variant `Abstain`, expected one of `yes`, `no`, `abstain`"},
      // The schema version is an open text: any string is carried, a number is refused.
      {"schema version outside the known four",
       [] {
         // This field shares none of the word checks: a version such as 4.1.0-rc is stored
         // unchanged, and only the JSON type is enforced.
         EXPECT_EQ(read_batch_envelope_text(envelope(R"("4.1.0-rc")")).trace_schema_version,
                   "4.1.0-rc");
       },
       ""},
      {"numeric schema version", [] { read_batch_envelope_text(envelope("3")); },
       "invalid type: integer `3`, expected a string"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The whole message is compared. An accepted case expects the empty string, so a refusal there
    // shows its message in the failure.
    EXPECT_EQ(parse_message_of(c.read), c.refusal);
  }
}

}  // namespace
}  // namespace fenra::codecs
