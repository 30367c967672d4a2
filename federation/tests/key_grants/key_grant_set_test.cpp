// Rendering a key grant set into its attestation and reading a received one back: the three
// axes, the family member rule, the wraps in array order, the refusals in their fixed order with
// their texts, and the axis's wire and debug forms.

#include "fenra/federation/key_grants/key_grant_set.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fenra/base/json/reader.hpp"
#include "fenra/base/json/writer.hpp"
#include "fenra/records/federation_error.hpp"

namespace fenra::federation::key_grants {
namespace {

// Sixty-four hex characters are 32 bytes, the one length `at_rest_sha256` may have; the refusal
// cases try 62, 66, and 63 plus a `g`.
const std::string kSha(64, 'a');
// One wrap as JSON text without array brackets, so that callers can join several with commas.
const std::string kWrap =
    R"({"recipient_occurrence_key_id":"r1","wrap_algorithm":"alg","wrapped_dek":"w"})";

// Fills only the two fields the parse tests vary. The envelope text goes through the JSON parser
// here, so even a refusal case must be well-formed JSON: `[]` has the wrong shape but still
// parses.
records::Attestation carrier(std::string type, std::string envelope) {
  records::Attestation a;
  a.attestation_type = std::move(type);
  a.attestation_envelope = base::json::parse(envelope);
  return a;
}

// Splices its arguments in as raw text, with no escaping. `extra` lands right after
// `owner_key_id`, so it must be empty or start with a comma; `wraps` is a whole JSON value,
// brackets included, which lets a case pass `{}` where an array belongs.
std::string content(std::string extra, std::string scope = "self", std::string sha = kSha,
                    std::string wraps = "[" + kWrap + "]") {
  return R"({"kind":"key_grant","axis":"content","at_rest_sha256":")" + sha +
         R"(","cohort_scope":")" + scope + R"(","owner_key_id":"o")" + extra + R"(,"wraps":)" +
         wraps + "}";
}

TEST(KeyGrantEnvelopeTest, ReadsEachAxisAndTheWrapsInOrder) {
  // On a family set `family_key_id` has to repeat the owner, here `o`; the parsed axis keeps no
  // separate field for it. The unknown member `ignored` causes no refusal.
  const KeyGrant family = parse_key_grant_envelope(carrier(
      "key_grant:content:v1",
      content(
          R"(,"family_key_id":"o","ignored":1)", "family", kSha,
          "[" + kWrap +
              R"(,{"recipient_occurrence_key_id":"r2","wrap_algorithm":"a2","wrapped_dek":"w2"}])")));
  EXPECT_EQ(family.axis, KeyGrantAxis(key_grant_axis::Content{kSha, "family", "o"}));
  ASSERT_EQ(family.wraps.size(), 2u);
  EXPECT_EQ(family.wraps[0], (KeyGrantRecipientWrap{"r1", "alg", "w"}));
  EXPECT_EQ(family.wraps[1], (KeyGrantRecipientWrap{"r2", "a2", "w2"}));

  // The epoch is 2^64 - 1, the largest unsigned 64-bit value. Read through a double it would round
  // to 2^64 and no longer fit, so this also pins exact integer reading. An empty `wraps` array is
  // accepted.
  const KeyGrant stream = parse_key_grant_envelope(
      carrier("key_grant:stream:v1",
              R"({"kind":"key_grant","axis":"stream","stream_id":"s","epoch":18446744073709551615,)"
              R"("cohort_scope":"self","owner_key_id":"o","wraps":[]})"));
  EXPECT_EQ(stream.axis,
            KeyGrantAxis(key_grant_axis::Stream{"s", 18446744073709551615u, "self", "o"}));
  EXPECT_TRUE(stream.wraps.empty());

  // The epoch axis carries neither `cohort_scope` nor `owner_key_id`, and parsing must not ask for
  // them.
  const KeyGrant epoch = parse_key_grant_envelope(
      carrier("key_grant:epoch:v1",
              R"({"kind":"key_grant","axis":"epoch","community_key_id":"c","minter_key_id":"m",)"
              R"("epoch":3,"wraps":[]})"));
  EXPECT_EQ(epoch.axis, KeyGrantAxis(key_grant_axis::Epoch{"c", "m", 3}));
}

struct RefusalCase {
  const char* type;
  std::string envelope;
  std::string detail;
};

// Several envelopes break more than one rule, and the expected text fixes which check speaks
// first. `{"kind":"grant"}` also lacks an axis but is refused for its kind; a stream envelope
// under the content type lacks its stream members but is refused for the mismatch. Reordering the
// parser's checks changes these texts.
TEST(KeyGrantEnvelopeTest, RefusesMalformedSetsWithTheFirstFailingCheck) {
  const char* kContent = "key_grant:content:v1";
  // Ends just after `"epoch":`, so each case appends the value under test and the closing brace.
  const std::string stream_head =
      R"({"kind":"key_grant","axis":"stream","stream_id":"s","cohort_scope":"self",)"
      R"("owner_key_id":"o","wraps":[],"epoch":)";
  // A wrong type is not reported uniformly: `kind` as 7 is a wrong kind, `axis` as 7 counts as
  // absent. Digests of 62 and 66 characters are whole bytes (31 and 33), so only their length is
  // wrong; 63 plus `g` has the right length but is not hex. A null `family_key_id` is still
  // present, shown as Some(null), and so refused on a self set; None means the member is missing.
  const std::vector<RefusalCase> cases = {
      {kContent, "[]", "key_grant envelope lacks `kind`"},
      {kContent, R"({"axis":"content"})", "key_grant envelope lacks `kind`"},
      {kContent, R"({"kind":"grant"})", "envelope `kind` is not `key_grant`"},
      {kContent, R"({"kind":7,"axis":"content"})", "envelope `kind` is not `key_grant`"},
      {kContent, R"({"kind":"key_grant ","axis":"content"})",
       "envelope `kind` is not `key_grant`"},
      {"key_grant:content:v1", R"({"kind":"key_grant","axis":"stream"})",
       "attestation_type key_grant:content:v1 and envelope axis stream do not name one "
       "key_grant axis"},
      {kContent, R"({"kind":"key_grant","axis":7})", "key_grant envelope lacks `axis`"},
      {"key_grant:epoch:v1", content(""),
       "attestation_type key_grant:epoch:v1 and envelope axis content do not name one key_grant "
       "axis"},
      {"holds_bytes", content(""),
       "attestation_type holds_bytes and envelope axis content do not name one key_grant axis"},
      {kContent, content("", "self", std::string(62, 'a')),
       "key_grant `at_rest_sha256` is not 32 hex bytes"},
      {kContent, content("", "self", std::string(66, 'a')),
       "key_grant `at_rest_sha256` is not 32 hex bytes"},
      {kContent, content("", "self", std::string(63, 'a') + "g"),
       "key_grant `at_rest_sha256` is not 32 hex bytes"},
      {kContent, content("", "community"),
       "content-axis key_grant at cohort_scope community; only self / family carry per-blob "
       "grants"},
      {kContent, content(R"(,"family_key_id":"o")"),
       "content-axis key_grant at cohort_scope self: `family_key_id` Some(\"o\") must equal "
       "`owner_key_id` o on a family set and be absent on a self set"},
      {kContent, content(R"(,"family_key_id":null)"),
       "content-axis key_grant at cohort_scope self: `family_key_id` Some(null) must equal "
       "`owner_key_id` o on a family set and be absent on a self set"},
      {kContent, content(R"(,"family_key_id":"O")", "family"),
       "content-axis key_grant at cohort_scope family: `family_key_id` Some(\"O\") must equal "
       "`owner_key_id` o on a family set and be absent on a self set"},
      {kContent, content("", "family"),
       "content-axis key_grant at cohort_scope family: `family_key_id` None must equal "
       "`owner_key_id` o on a family set and be absent on a self set"},
      {kContent, content("", "self", kSha, "{}"), "key_grant envelope lacks `wraps[]`"},
      {kContent, content("", "self", kSha, R"([{"recipient_occurrence_key_id":"r"}])"),
       "key_grant wrap lacks `wrap_algorithm`"},
      {"key_grant:stream:v1", stream_head + "-1}", "key_grant envelope lacks an unsigned `epoch`"},
      {"key_grant:stream:v1", stream_head + "1.5}", "key_grant envelope lacks an unsigned `epoch`"},
      {"key_grant:stream:v1", stream_head + "\"3\"}",
       "key_grant envelope lacks an unsigned `epoch`"},
      {"key_grant:stream:v1",
       R"({"kind":"key_grant","axis":"stream","stream_id":"","epoch":1,"wraps":[]})",
       "stream-axis key_grant names an empty stream_id"},
      {"key_grant:epoch:v1", R"({"kind":"key_grant","axis":"epoch","community_key_id":"c"})",
       "key_grant envelope lacks `minter_key_id`"},
  };
  for (const RefusalCase& c : cases) {
    SCOPED_TRACE(c.envelope);
    try {
      parse_key_grant_envelope(carrier(c.type, c.envelope));
      ADD_FAILURE() << "parsed";
    } catch (const records::FederationError& error) {
      // The error type can hold other refusals, so the kind is checked first. On null, ASSERT_NE
      // leaves the whole test before the dereferences below, and the remaining cases do not run.
      const auto* refused = error.get<records::federation_error::KeyGrantRefused>();
      ASSERT_NE(refused, nullptr);
      EXPECT_EQ(refused->reason, "malformed");
      EXPECT_EQ(refused->detail, c.detail);
      EXPECT_EQ(std::string(error.what()), "key_grant refused (malformed): " + c.detail);
    }
  }
}

// Both wraps use the same algorithm and differ in recipient and wrapped key, so a swapped or
// repeated wrap breaks the comparisons made on the set.
KeyGrant set_of(KeyGrantAxis axis) {
  return KeyGrant{std::move(axis), {{"r1", std::string(kKeyGrantWrapV2Algorithm), "w1"},
                                    {"r2", std::string(kKeyGrantWrapV2Algorithm), "w2"}}};
}

// A rendered set is what its receivers parse: each axis, at both scopes, reads back equal.
TEST(KeyGrantRenderTest, RenderedSetsParseBackToTheSameSet) {
  // The epochs include both ends of the unsigned range, 18446744073709551615 and 0. The last set
  // has no wraps and must still render an empty array, since the parser refuses an envelope
  // without `wraps[]`.
  const std::vector<KeyGrant> sets = {
      set_of(key_grant_axis::Epoch{"c", "m", 18446744073709551615u}),
      set_of(key_grant_axis::Content{kSha, "self", "o"}),
      set_of(key_grant_axis::Content{kSha, "family", "o"}),
      set_of(key_grant_axis::Stream{"s", 4, "self", "o"}),
      set_of(key_grant_axis::Stream{"s", 0, "family", "o"}),
      KeyGrant{key_grant_axis::Epoch{"c", "m", 1}, {}},
  };
  for (const KeyGrant& set : sets) {
    const records::EmitAttestationInput input = build_key_grant_attestation(set);
    records::Attestation row;
    row.attestation_type = input.attestation_type;
    base::json::Object envelope;
    // Only `extra` is copied, so every member the parser requires, `kind` and `axis` included, has
    // to be in it for the round trip to succeed.
    for (const auto& [name, value] : input.attestation_envelope.extra) envelope.push_back(name, value);
    row.attestation_envelope = base::json::Value(std::move(envelope));
    EXPECT_EQ(parse_key_grant_envelope(row), set) << input.attestation_type;
    EXPECT_TRUE(input.subject_key_ids.empty());
    EXPECT_FALSE(input.attested_key_id.has_value());
  }
}

// The expected envelopes are literal text, so this test also fixes what the round trip cannot see:
// the order of members and the scope given to the emit input.
TEST(KeyGrantRenderTest, TypeScopeAndFamilyMemberFollowTheAxis) {
  struct Case {
    KeyGrantAxis axis;
    const char* type;
    const char* scope;
    // Runs up to the comma before `wraps`; the comparison adds the shared wraps and the closing
    // brace.
    const char* envelope;
  };
  // Must describe the same two wraps, in the same order, as set_of() makes.
  const std::string w = R"("wraps":[{"recipient_occurrence_key_id":"r1","wrap_algorithm":")" +
                        std::string(kKeyGrantWrapV2Algorithm) +
                        R"(","wrapped_dek":"w1"},{"recipient_occurrence_key_id":"r2","wrap_algorithm":")" +
                        std::string(kKeyGrantWrapV2Algorithm) + R"(","wrapped_dek":"w2"}])";
  // An epoch set is emitted at scope `community` although its envelope has no `cohort_scope`. For
  // the other two axes the scope comes from the axis, and `family_key_id` is written, as a copy of
  // the owner, at family scope alone.
  const std::vector<Case> cases = {
      {key_grant_axis::Epoch{"c", "m", 3}, "key_grant:epoch:v1", "community",
       R"({"kind":"key_grant","axis":"epoch","community_key_id":"c","minter_key_id":"m","epoch":3,)"},
      {key_grant_axis::Content{kSha, "self", "o"}, "key_grant:content:v1", "self",
       R"({"kind":"key_grant","axis":"content","at_rest_sha256":"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa","cohort_scope":"self","owner_key_id":"o",)"},
      {key_grant_axis::Content{kSha, "family", "o"}, "key_grant:content:v1", "family",
       R"({"kind":"key_grant","axis":"content","at_rest_sha256":"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa","cohort_scope":"family","owner_key_id":"o","family_key_id":"o",)"},
      {key_grant_axis::Stream{"s", 2, "family", "o"}, "key_grant:stream:v1", "family",
       R"({"kind":"key_grant","axis":"stream","stream_id":"s","epoch":2,"cohort_scope":"family","owner_key_id":"o","family_key_id":"o",)"},
      {key_grant_axis::Stream{"s", 2, "self", "o"}, "key_grant:stream:v1", "self",
       R"({"kind":"key_grant","axis":"stream","stream_id":"s","epoch":2,"cohort_scope":"self","owner_key_id":"o",)"},
  };
  for (const Case& c : cases) {
    const KeyGrant set = set_of(c.axis);
    EXPECT_EQ(base::json::write_compact(key_grant_envelope(set)), std::string(c.envelope) + w + "}");
    const records::EmitAttestationInput input = build_key_grant_attestation(set);
    EXPECT_EQ(input.attestation_type, c.type);
    EXPECT_EQ(input.cohort_scope, c.scope);
  }
}

TEST(KeyGrantAxisTest, WireFormRoundTripsAndDebugFormNamesFieldsInOrder) {
  // The quote inside the owner tests the escaping of both forms: left bare, it would end the JSON
  // string after `o`.
  const KeyGrantAxis content = key_grant_axis::Content{kSha, "family", "o\"x"};
  EXPECT_EQ(decode_key_grant_axis(base::json::write_compact(key_grant_axis_json(content))), content);
  EXPECT_EQ(key_grant_axis_debug(content),
            "Content { at_rest_sha256: \"" + kSha +
                R"(", cohort_scope: "family", owner_key_id: "o\"x" })");
  const KeyGrantAxis epoch = key_grant_axis::Epoch{"c", "m", 7};
  EXPECT_EQ(base::json::write_compact(key_grant_axis_json(epoch)),
            R"({"axis":"epoch","community_key_id":"c","minter_key_id":"m","epoch":7})");
  EXPECT_EQ(key_grant_axis_debug(epoch), R"(Epoch { community_key_id: "c", minter_key_id: "m", epoch: 7 })");
  EXPECT_EQ(key_grant_axis_debug(key_grant_axis::Stream{"s", 9, "self", "o"}),
            R"(Stream { stream_id: "s", epoch: 9, cohort_scope: "self", owner_key_id: "o" })");
  // Reading is looser than writing: members may come in another order, the unknown `x` is skipped,
  // and white space around the value is allowed.
  EXPECT_EQ(decode_key_grant_axis(
                " {\"epoch\":7,\"minter_key_id\":\"m\",\"axis\":\"epoch\",\"community_key_id\":\"c\",\"x\":1} \n"),
            epoch);
}

// The axis decoder throws its own error type, with texts unlike those of the envelope parser, so a
// change to one set of refusals does not carry over to the other.
TEST(KeyGrantAxisTest, DecodeRefusals) {
  // A repeated member is refused even when both values agree, as with `axis` given twice as
  // `epoch`. Axis words are compared by case, so `Epoch` is unknown. When other members are
  // missing too, as in the second text, the absent `axis` is the one reported.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"({"axis":"epoch","community_key_id":"c","minter_key_id":"m"})", "missing field `epoch`"},
      {R"({"community_key_id":"c"})", "missing field `axis`"},
      {R"({"axis":"epoch","axis":"epoch","community_key_id":"c","minter_key_id":"m","epoch":1})",
       "duplicate field `axis`"},
      {R"({"axis":"stream","stream_id":"s","epoch":1,"epoch":2,"cohort_scope":"self","owner_key_id":"o"})",
       "duplicate field `epoch`"},
      {R"({"axis":"block"})", "unknown variant `block`, expected one of `epoch`, `content`, `stream`"},
      {R"({"axis":"Epoch"})", "unknown variant `Epoch`, expected one of `epoch`, `content`, `stream`"},
      // The axis word is a string only: the one-member object form of other words is refused.
      {R"({"axis":{"epoch":null},"community_key_id":"c","minter_key_id":"m","epoch":1})",
       "invalid type: map, expected variant identifier"},
      {R"({"axis":7})", "invalid type: number 7, expected variant identifier"},
      {R"({"axis":"epoch","community_key_id":"c","minter_key_id":"m","epoch":-1})",
       "invalid type: number -1, expected u64"},
  };
  for (const auto& [text, expected] : cases) {
    try {
      decode_key_grant_axis(text);
      ADD_FAILURE() << text;
    } catch (const KeyGrantAxisDecodeError& error) {
      EXPECT_EQ(std::string(error.what()), expected) << text;
    }
  }
  // Anything but white space after the value is refused.
  EXPECT_THROW(decode_key_grant_axis(
                   R"({"axis":"epoch","community_key_id":"c","minter_key_id":"m","epoch":1} x)"),
               KeyGrantAxisDecodeError);
}

}  // namespace
}  // namespace fenra::federation::key_grants
