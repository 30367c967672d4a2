/*
 * Checks the reader that turns a consent envelope into a transfer policy or into a refusal with an
 * exact text. Most policy tests go through two small helpers, one returning the parsed variant and
 * one reducing it to the refusal's reason. The readers for restriction operations and for the
 * direction are also called directly, where their texts stand bare; inside a grant the same kind
 * of text follows a fixed grammar prefix. Refusals come back as values, so the tests look at which
 * alternative the variant holds before they read it.
 */
#include "fenra/records/consent_policy.hpp"

#include <gtest/gtest.h>

#include <string>

#include "fenra/base/instant.hpp"
#include "fenra/base/json/reader.hpp"
#include "fenra/base/json/value.hpp"

namespace fenra::records {
namespace {

// Takes the envelope as JSON text, so each case can show the exact input, including word forms and
// members the grammar refuses.
std::variant<ConsentTransferPolicy, ConsentPolicyRefusal> parse(std::string_view envelope) {
  return parse_consent_transfer_policy(base::json::parse(envelope));
}

// An accepted envelope gives "<parsed>", which equals none of the expected reasons, so a grant let
// through by mistake shows up as a readable mismatch. The reason is returned by value because the
// pointer refers into the local result.
std::string refusal_of(std::string_view envelope) {
  auto result = parse(envelope);
  auto* refusal = std::get_if<ConsentPolicyRefusal>(&result);
  return refusal ? refusal->reason : "<parsed>";
}

TEST(ConsentTransferPolicy, ReadsEveryMemberAndBothWordForms) {
  // The direction is given in object form and the principle as a plain string, so one envelope
  // covers both spellings. The cohorts are allowed only because for_key_id is present, and they
  // stand in the required order, community before family. The dimension beside the payload is
  // accepted and does not count as an unknown field, since the closed grammar applies to the
  // payload's members.
  auto result = parse(R"({"dimension":"consent:replication:v1","payload":{
      "grants":"transfer","direction":{"egress":null},"kinds":["Attestation"],
      "attestation_prefixes":["trust:","care:"],"principle":"publish","audience":"community",
      "purpose":"research","valid_until":"2030-01-01T00:00:00Z",
      "restrictions":[{"op":"strip_field","path":"payload.note"},
                      {"op":"recipient_capability","capability":"sealed"}],
      "for_key_id":"node-abc","cohorts":[{"scope":"community","target":"c1"},
                                         {"scope":"family","target":"f1"}]}})");
  // Stops the test here on a refusal; std::get below would otherwise throw
  // std::bad_variant_access.
  ASSERT_TRUE(std::holds_alternative<ConsentTransferPolicy>(result));
  const auto& policy = std::get<ConsentTransferPolicy>(result);
  EXPECT_EQ(policy.grants, "transfer");
  EXPECT_EQ(policy.direction, ConsentDirection::Egress);
  EXPECT_EQ(policy.attestation_prefixes, (std::vector<std::string>{"trust:", "care:"}));
  EXPECT_EQ(policy.principle, ConsentPrinciple::Publish);
  EXPECT_EQ(policy.audience, "community");
  EXPECT_EQ(policy.purpose, "research");
  EXPECT_EQ(policy.valid_until, base::parse_rfc3339("2030-01-01T00:00:00Z"));
  // The list keeps the order of the envelope, and each operation becomes its own type holding its
  // single text.
  EXPECT_EQ(policy.restrictions, (std::vector<RestrictionOp>{StripField{"payload.note"},
                                                             RecipientCapability{"sealed"}}));
  EXPECT_EQ(policy.for_key_id, "node-abc");
  ASSERT_TRUE(policy.cohorts.has_value());
  EXPECT_EQ(policy.cohorts->size(), 2u);
}

// Only grants and attestation_prefixes are given, the two members whose absence is refused. The
// older word "replication" is still accepted as a grant.
TEST(ConsentTransferPolicy, AbsentMembersTakeTheirDefaults) {
  auto result = parse(R"({"payload":{"grants":"replication","attestation_prefixes":["a:"]}})");
  ASSERT_TRUE(std::holds_alternative<ConsentTransferPolicy>(result));
  const auto& policy = std::get<ConsentTransferPolicy>(result);
  EXPECT_EQ(policy.direction, ConsentDirection::Egress);
  EXPECT_EQ(policy.kinds, std::vector<std::string>{"Attestation"});
  EXPECT_EQ(policy.principle, ConsentPrinciple::Share);
  EXPECT_EQ(policy.audience, "federation");
  // One expectation for four optionals: it fails as soon as one of them is set.
  EXPECT_FALSE(policy.valid_until || policy.for_key_id || policy.cohorts || policy.purpose);
  EXPECT_TRUE(policy.restrictions.empty());
}

// The whole reason is compared, so a changed word in a refusal breaks this test. A wrong shape, an
// unknown field or an unknown variant of direction, principle or restriction carries the grammar
// prefix. Faults in the grants word, kinds, audience, empty prefixes and cohorts have texts of
// their own, as do a missing payload and one that is not an object.
TEST(ConsentTransferPolicy, RefusesWhatTheClosedGrammarDoesNotHold) {
  const std::string kGrammar = "payload does not conform to the closed consent-transfer grammar: ";
  struct Case {
    const char* envelope;
    std::string reason;
  };
  // Where two things are wrong, the row fixes which one is named: an empty payload lacks both
  // required members and reports grants. "Tweet" and "Key" are refused differently, since the
  // second is a known kind that cannot be consented to. The cohort rows need for_key_id to get
  // past the owner check; after that come the scope, the empty target and the order. Two equal
  // family/f entries fail as not deduplicated, although they are not out of order.
  const Case cases[] = {
      {R"({"dimension":"x"})", "envelope carries no \"payload\""},
      {R"({"payload":[]})", "envelope \"payload\" is not a JSON object"},
      {R"({"payload":{"grants":"transfer","attestation_prefixes":["a:"],"zeta":1}})",
       kGrammar + "unknown field `zeta`, expected one of `grants`, `direction`, `kinds`, "
                  "`attestation_prefixes`, `principle`, `audience`, `purpose`, `valid_until`, "
                  "`restrictions`, `for_key_id`, `cohorts`"},
      {R"({"payload":{"attestation_prefixes":["a:"]}})", kGrammar + "missing field `grants`"},
      {R"({"payload":{}})", kGrammar + "missing field `grants`"},
      {R"({"payload":{"grants":"transfer"}})", kGrammar + "missing field `attestation_prefixes`"},
      {R"({"payload":{"grants":"transfer","attestation_prefixes":["a:"],"direction":"sideways"}})",
       kGrammar + "unknown variant `sideways`, expected `egress` or `ingress`"},
      {R"({"payload":{"grants":"transfer","attestation_prefixes":["a:"],"principle":"sell"}})",
       kGrammar + "unknown variant `sell`, expected one of `retain`, `share`, `analyze`, `train`, "
                  "`publish`"},
      // Members are decoded in byte order of their names: `attestation_prefixes` before `grants`.
      {R"({"payload":{"grants":5,"attestation_prefixes":"a:"}})",
       kGrammar + "invalid type: string \"a:\", expected a sequence"},
      {R"({"payload":{"grants":"transfer","attestation_prefixes":["a:"],
           "restrictions":[{"op":"redact","path":"x"}]}})",
       kGrammar + "unknown variant `redact`, expected `strip_field` or `recipient_capability`"},
      // A word reads as a bare string or a one-member object holding null, and nothing else.
      {R"({"payload":{"grants":"transfer","attestation_prefixes":["a:"],"principle":"Share"}})",
       kGrammar + "unknown variant `Share`, expected one of `retain`, `share`, `analyze`, "
                  "`train`, `publish`"},
      {R"({"payload":{"grants":"transfer","attestation_prefixes":["a:"],"principle":{"share":{}}}})",
       kGrammar + "invalid type: map, expected unit variant"},
      {R"({"payload":{"grants":"transfer","attestation_prefixes":["a:"],
           "principle":{"share":null,"train":null}}})",
       kGrammar + "invalid value: map, expected map with a single key"},
      {R"({"payload":{"grants":"transfer","attestation_prefixes":["a:"],"principle":{}}})",
       kGrammar + "invalid value: map, expected map with a single key"},
      {R"({"payload":{"grants":"transfer","attestation_prefixes":["a:"],"principle":3}})",
       kGrammar + "invalid type: integer `3`, expected string or map"},
      {R"({"payload":{"grants":"transfer","attestation_prefixes":["a:"],"principle":["share"]}})",
       kGrammar + "invalid type: sequence, expected string or map"},
      {R"({"payload":{"grants":"transfer","attestation_prefixes":["a:"],"direction":"inbound"}})",
       kGrammar + "unknown variant `inbound`, expected `egress` or `ingress`"},
      {R"({"payload":{"grants":"transfer","attestation_prefixes":["a:"],"kinds":["Tweet"]}})",
       "unknown \"kinds\" entry \"Tweet\""},
      {R"({"payload":{"grants":"transfer","attestation_prefixes":["a:"],
           "kinds":["Attestation","Key"]}})",
       "\"kinds\" entry \"Key\" is not consentable (it is a structural-plane kind)"},
      {R"({"payload":{"grants":"share","attestation_prefixes":["a:"]}})",
       "unknown \"grants\" token \"share\" (must be \"transfer\" or the legacy \"replication\")"},
      {R"({"payload":{"grants":"transfer","attestation_prefixes":["a:"],"audience":"world"}})",
       "\"audience\" \"world\" is not one of the closed cohort_scope values"},
      {R"({"payload":{"grants":"transfer","attestation_prefixes":["a:",""]}})",
       "\"attestation_prefixes\" contains an empty-string entry (would match every dimension)"},
      {R"({"payload":{"grants":"transfer","attestation_prefixes":["a:"],
           "cohorts":[{"scope":"family","target":"f"}]}})",
       "\"cohorts\" on a grant with no \"for_key_id\": the allow list rides only an owner's grant "
       "for one of their own nodes, never a node-to-peer grant (VR 3.3.7)"},
      {R"({"payload":{"grants":"transfer","attestation_prefixes":["a:"],"for_key_id":"n",
           "cohorts":[{"scope":"self","target":"f"}]}})",
       "\"cohorts\" entry scope \"self\" is not family | community | affiliations (`self` is "
       "never listed; VR 3.3.7)"},
      {R"({"payload":{"grants":"transfer","attestation_prefixes":["a:"],"for_key_id":"n",
           "cohorts":[{"scope":"family","target":""}]}})",
       "\"cohorts\" entry has an empty target (VR 3.3.7)"},
      {R"({"payload":{"grants":"transfer","attestation_prefixes":["a:"],"for_key_id":"n",
           "cohorts":[{"scope":"family","target":"f"},{"scope":"family","target":"f"}]}})",
       "\"cohorts\" is not sorted by (scope, target) as UTF-8 bytes and deduplicated (VR 3.3.7)"},
  };
  // The envelope is printed on a mismatch because the rows have no names.
  for (const Case& c : cases) EXPECT_EQ(refusal_of(c.envelope), c.reason) << c.envelope;
}

TEST(ConsentTransferPolicy, AWordReadsTheSameInItsStringAndItsObjectForm) {
  // Each fragment is a run of members without outer braces, spliced in after attestation_prefixes;
  // the "}}" added below closes the payload and the envelope.
  for (const char* words : {R"("principle":"share","direction":"ingress")",
                            R"("principle":{"share":null},"direction":{"ingress":null})"}) {
    auto result = parse(std::string(R"({"payload":{"grants":"transfer","attestation_prefixes":["a:"],)") +
                        words + "}}");
    ASSERT_TRUE(std::holds_alternative<ConsentTransferPolicy>(result)) << words;
    EXPECT_EQ(std::get<ConsentTransferPolicy>(result).principle, ConsentPrinciple::Share);
    // Ingress is not the default, so this result can only come from the member having been read in
    // both forms.
    EXPECT_EQ(std::get<ConsentTransferPolicy>(result).direction, ConsentDirection::Ingress);
  }
}

// Only the grammar prefix is fixed here; the rest of the text, which describes the time error, is
// left free.
TEST(ConsentTransferPolicy, RefusesAValidUntilThatIsNotATimestamp) {
  EXPECT_TRUE(
      refusal_of(R"({"payload":{"grants":"transfer","attestation_prefixes":["a:"],
                             "valid_until":"tomorrow"}})")
          .starts_with("payload does not conform to the closed consent-transfer grammar: "));
}

// The escapes are undone by the JSON reader and put back by the refusal. The envelope's \"all\" is
// decoded to plain quotes and printed escaped again, so the quotes around the token still mark
// where it ends. The empty prefix lists do not get in the way: the refusal names the token.
TEST(ConsentTransferPolicy, OffendingTextsAreQuotedWithEscapes) {
  // A token carrying quotes, a backslash or a control character cannot forge the refusal's text.
  EXPECT_EQ(
      refusal_of(R"({"payload":{"grants":"share \"all\"\\","attestation_prefixes":[]}})"),
      R"(unknown "grants" token "share \"all\"\\" (must be "transfer" or the legacy "replication"))");
  // The newline decoded from the JSON is printed as the two characters \n, which keeps the reason
  // on one line.
  EXPECT_EQ(refusal_of(
                R"({"payload":{"grants":"transfer","attestation_prefixes":[],"kinds":["Key\n"]}})"),
            R"(unknown "kinds" entry "Key\n")");
  EXPECT_EQ(
      refusal_of(
          R"({"payload":{"grants":"transfer","attestation_prefixes":[],"audience":"\u0007"}})"),
      R"("audience" "\u{7}" is not one of the closed cohort_scope values)");
}

// This function has no way to report a refusal: a refused grant gives the same empty list as a
// grant without prefixes, so a caller cannot tell them apart. The prefixes of an accepted grant
// keep their order.
TEST(ConsentTransferPolicy, AttestationPrefixesOfAGrantOrNoneWhenItIsRefused) {
  EXPECT_EQ(
      consent_attestation_prefixes(base::json::parse(
          R"({"payload":{"grants":"replication","attestation_prefixes":["trace:","scores:"]}})")),
      (std::vector<std::string>{"trace:", "scores:"}));
  // A fault anywhere drops the whole grant: the third row has a good prefix but a bad grants word,
  // and the last loses "trace:" because of the empty entry beside it.
  for (const char* refused :
       {R"([])", R"({"payload":null})",
        R"({"payload":{"grants":"share","attestation_prefixes":["trace:"]}})",
        R"({"payload":{"grants":"transfer","attestation_prefixes":["trace:",""]}})"}) {
    EXPECT_EQ(consent_attestation_prefixes(base::json::parse(refused)), std::vector<std::string>{})
        << refused;
  }
}

// Works for each reader that returns either its result or a refusal text. T must not itself be
// std::string, because std::get_if by type needs that type to occur exactly once in the variant.
// "<read>" marks an accepted input, as "<parsed>" does above.
template <typename T>
std::string refusal_text(const std::variant<T, std::string>& result) {
  const auto* text = std::get_if<std::string>(&result);
  return text ? *text : "<read>";
}

// An operation is written as an object with an op member or as a two-element array of op and
// value. In the object the op may come last, so the reader cannot depend on seeing it before the
// operand.
TEST(RestrictionOps, ReadBothFormsInAnyMemberOrder) {
  struct Case {
    const char* json;
    RestrictionOp op;
  };
  const Case cases[] = {
      {R"({"op":"strip_field","path":"/trace/llm_calls/*/prompt"})",
       StripField{"/trace/llm_calls/*/prompt"}},
      {R"({"path":"/a","op":"strip_field"})", StripField{"/a"}},
      {R"({"capability":"infra:serve","op":"recipient_capability"})",
       RecipientCapability{"infra:serve"}},
      {R"(["strip_field","/b"])", StripField{"/b"}},
      {R"(["recipient_capability","sealed"])", RecipientCapability{"sealed"}},
  };
  for (const Case& c : cases) {
    auto result = read_restriction_op(base::json::parse(c.json));
    // A refusal prints the reader's own text after the input and ends the test before std::get
    // could throw.
    ASSERT_TRUE(std::holds_alternative<RestrictionOp>(result)) << c.json << refusal_text(result);
    EXPECT_EQ(std::get<RestrictionOp>(result), c.op) << c.json;
    // The object form written back reads to the same operation.
    EXPECT_EQ(std::get<RestrictionOp>(read_restriction_op(restriction_op_value(c.op))), c.op);
  }
}

// Called directly, the reader gives its text without the grammar prefix that a grant puts in
// front.
TEST(RestrictionOps, RefuseEveryShapeOutsideTheTwoOperations) {
  struct Case {
    const char* json;
    std::string reason;
  };
  // The length in an array refusal counts the elements after the op: ["strip_field"] reports 0 and
  // ["strip_field","/a","/b"] reports 2. The empty array also reports 0 but names the enum, as no
  // operation has been chosen yet. A foreign member is refused before or after the op, even when
  // the right operand is present. The op must be a plain string here: the one-member object form
  // that direction and principle allow is refused, and so are a capital letter and a trailing
  // space.
  const Case cases[] = {
      {R"("strip_field")",
       "invalid type: string \"strip_field\", expected internally tagged enum RestrictionOp"},
      {R"(7)", "invalid type: integer `7`, expected internally tagged enum RestrictionOp"},
      {R"({"path":"/a"})", "missing field `op`"},
      {R"({"op":"strip_field"})", "missing field `path`"},
      {R"({"op":"recipient_capability"})", "missing field `capability`"},
      {R"({"op":"strip_field","path":"/a","capability":"c"})",
       "unknown field `capability`, expected `path`"},
      {R"({"capability":"c","op":"strip_field","path":"/a"})",
       "unknown field `capability`, expected `path`"},
      {R"({"op":"recipient_capability","capability":"c","path":"/a"})",
       "unknown field `path`, expected `capability`"},
      {R"({"op":"Strip_field","path":"/a"})",
       "unknown variant `Strip_field`, expected `strip_field` or `recipient_capability`"},
      {R"({"op":"strip_field ","path":"/a"})",
       "unknown variant `strip_field `, expected `strip_field` or `recipient_capability`"},
      {R"({"op":{"strip_field":null},"path":"/a"})",
       "invalid type: map, expected variant identifier"},
      {R"({"op":"strip_field","path":3})", "invalid type: integer `3`, expected a string"},
      {R"({"op":"recipient_capability","capability":null})",
       "invalid type: null, expected a string"},
      {R"([])", "invalid length 0, expected internally tagged enum RestrictionOp"},
      {R"(["strip_field"])",
       "invalid length 0, expected struct variant RestrictionOp::StripField with 1 element"},
      {R"(["recipient_capability"])",
       "invalid length 0, expected struct variant RestrictionOp::RecipientCapability with 1 "
       "element"},
      {R"(["strip_field","/a","/b"])",
       "invalid length 2, expected struct variant RestrictionOp::StripField with 1 element"},
      {R"(["redact","/a"])",
       "unknown variant `redact`, expected `strip_field` or `recipient_capability`"},
      {R"(["strip_field",false])", "invalid type: boolean `false`, expected a string"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(refusal_text(read_restriction_op(base::json::parse(c.json))), c.reason) << c.json;
  }
}

TEST(RestrictionOps, ARepeatedMemberOfABuiltTreeIsRefused) {
  // The text reader keeps one of two equal names; a tree built in memory can hold both.
  struct Case {
    std::vector<std::string> names;  // members in order, each holding "strip_field" or "/a"
    std::string reason;
  };
  // The repeated members hold equal values, so it is the repetition that is refused and not a
  // conflict between them.
  const Case cases[] = {
      {{"op", "op", "path"}, "duplicate field `op`"},
      {{"op", "path", "path"}, "duplicate field `path`"},
  };
  for (const Case& c : cases) {
    base::json::Object object;
    for (const std::string& name : c.names) {
      // push_back appends without looking for an equal name, which is what lets this tree hold the
      // repeat.
      object.push_back(name, name == "op" ? "strip_field" : "/a");
    }
    EXPECT_EQ(refusal_text(read_restriction_op(base::json::Value(object))), c.reason);
  }
}

// The result is either the whole list or a single text; operations read before a refusal are not
// handed back. An empty array is a valid list.
TEST(RestrictionOps, TheArrayReadsInOrderAndStopsAtTheFirstRefusal) {
  auto empty = read_restriction_ops(base::json::parse("[]"));
  ASSERT_TRUE(std::holds_alternative<std::vector<RestrictionOp>>(empty));
  EXPECT_TRUE(std::get<std::vector<RestrictionOp>>(empty).empty());
  // The two forms may be mixed within one array, and the order of the elements is kept.
  auto two = read_restriction_ops(
      base::json::parse(R"([["recipient_capability","c"],{"op":"strip_field","path":"/p"}])"));
  ASSERT_TRUE(std::holds_alternative<std::vector<RestrictionOp>>(two));
  EXPECT_EQ(std::get<std::vector<RestrictionOp>>(two),
            (std::vector<RestrictionOp>{RecipientCapability{"c"}, StripField{"/p"}}));
  // The first element is good, the second lacks its path and the third has an unknown op. The text
  // is the second one's, and it does not say at which position the reading stopped.
  EXPECT_EQ(refusal_text(read_restriction_ops(base::json::parse(
                R"([{"op":"strip_field","path":"/p"},{"op":"strip_field"},{"op":"x"}])"))),
            "missing field `path`");
  // A single operation is not taken as a list of one, even though it would be an object of the
  // right kind.
  EXPECT_EQ(refusal_text(read_restriction_ops(base::json::parse(R"({"op":"strip_field"})"))),
            "invalid type: map, expected a sequence");
  // Inside a grant the element's text travels up into the grammar's refusal, and the array form
  // is a grant's restriction like the object form.
  EXPECT_EQ(refusal_of(R"({"payload":{"grants":"transfer","attestation_prefixes":["a:"],
                                     "restrictions":[["strip_field"]]}})"),
            "payload does not conform to the closed consent-transfer grammar: invalid length 0, "
            "expected struct variant RestrictionOp::StripField with 1 element");
  auto policy = parse(R"({"payload":{"grants":"transfer","attestation_prefixes":["a:"],
                                    "restrictions":[["strip_field","/x"]]}})");
  ASSERT_TRUE(std::holds_alternative<ConsentTransferPolicy>(policy));
  EXPECT_EQ(std::get<ConsentTransferPolicy>(policy).restrictions,
            std::vector<RestrictionOp>{StripField{"/x"}});
}

// These are the same word rules that a grant applies to its direction member, seen here without
// the grammar prefix.
TEST(ConsentDirectionReader, ReadsTheStringAndTheOneMemberObjectForm) {
  struct Case {
    const char* json;
    // Comparing whole variants checks both which alternative came back and what it holds.
    std::variant<ConsentDirection, std::string> expected;
  };
  // The object form needs exactly one member, a known name and a null value. Two members and none
  // give the same text about a single key; "outbound" fails on its name, and {"egress":1} on its
  // value although the name is good. Case matters, so "Egress" is an unknown variant.
  const Case cases[] = {
      {R"("egress")", ConsentDirection::Egress},
      {R"("ingress")", ConsentDirection::Ingress},
      {R"({"egress":null})", ConsentDirection::Egress},
      {R"({"ingress":null})", ConsentDirection::Ingress},
      {R"("Egress")", std::string("unknown variant `Egress`, expected `egress` or `ingress`")},
      {R"({"outbound":null})",
       std::string("unknown variant `outbound`, expected `egress` or `ingress`")},
      {R"({"egress":null,"ingress":null})",
       std::string("invalid value: map, expected map with a single key")},
      {R"({})", std::string("invalid value: map, expected map with a single key")},
      {R"({"egress":1})", std::string("invalid type: integer `1`, expected unit variant")},
      {R"(5)", std::string("invalid type: integer `5`, expected string or map")},
      {R"(["egress"])", std::string("invalid type: sequence, expected string or map")},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(read_consent_direction(base::json::parse(c.json)), c.expected) << c.json;
  }
}

}  // namespace
}  // namespace fenra::records
