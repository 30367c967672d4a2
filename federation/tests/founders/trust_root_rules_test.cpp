// The pure trust-root rules: the refusal form, the declaration a trust-root community keeps, the
// lineage caps of a stored trust-root version, and the value forms that hashes and digests take.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <optional>
#include <span>
#include <string>
#include <vector>

#include "fenra/base/json/reader.hpp"
#include "fenra/base/json/writer.hpp"
#include "fenra/federation/community/community_supersede.hpp"
#include "fenra/federation/community/later_rules.hpp"
#include "fenra/federation/accord/bootstrap_anchor.hpp"
#include "fenra/federation/founders/community_versions.hpp"
#include "fenra/federation/founders/founders_link.hpp"
#include "fenra/federation/founders/group_value_forms.hpp"
#include "fenra/federation/founders/trust_root_refusal.hpp"
#include "fenra/records/federation_error.hpp"
#include "fenra/testing/null_accessors_directory.hpp"

namespace fenra::federation::founders {
namespace {

namespace json = base::json;
using records::FederationError;

// Runs the body and returns the text of the FederationError it throws. The text is copied into the
// returned string before the handler ends and the exception is destroyed. Another exception type
// is not caught here and fails the test that called it.
template <typename Body>
std::string refusal_text(Body&& body) {
  try {
    body();
  } catch (const FederationError& error) {
    return error.what();
  }
  // This marker contains none of the fragments the tests look for, so a body that wrongly passes
  // fails its substring check instead of slipping through.
  return "not refused";
}

// The baseline that meets the whole declaration: infrastructure subkind, founders as quorum basis,
// a quorum:M/N protocol, entrenchment and a founder. Tests change one part of a fresh copy. Its
// single founder is fewer than the N = 3 of its protocol, which the declaration accepts but the
// quorum basis and liveness checks do not, so tests of those two set their own members.
records::SignedCommunity declared() {
  records::SignedCommunity v;
  v.community.community_key_id = "tr";
  v.community.consensus_protocol = "quorum:2/3";
  v.community.founded_at = base::parse_rfc3339("2026-01-01T00:00:00Z");
  v.community.members = {{"f1", v.community.founded_at, "founder"}};
  v.community.policy_blob = json::parse(
      R"({"cohort_subkind":"infrastructure","cohort_subkind_payload":{"infrastructure_constraint":)"
      R"({"admission_quorum_basis":"founders"}},"consensus_protocol_entrenched":true})");
  return v;
}

TEST(TrustRootRules, RefusalsCarryTheCodeAndOneCitation) {
  // An empty key id leaves nothing between the colon and the space, and the rest of the form stays
  // as it is.
  EXPECT_EQ(std::string(trust_root_grade_refusal("", "no_founder", "m").what()),
            "hard_case:community_consensus_protocol_violation: (no_founder): m (VR 3.2 "
            "trust-root grade; FENRAPersist#926)");
  const base::Instant t = base::parse_rfc3339("2026-05-01T12:00:00.5Z");
  // A present instant comes back unchanged; the key id serves the refusal below.
  EXPECT_EQ(founders_envelope_amended_at(t, "tr"), t);
  // A missing amended_at is refused here, whereas version_effective_at falls back to the founding
  // instant.
  EXPECT_THAT(refusal_text([] { founders_envelope_amended_at(std::nullopt, "tr"); }),
              ::testing::HasSubstr("(trust_root_chain): the founders' change envelope carries no "
                                   "amended_at (VR 3.2"));
  // The text form pads the fraction to milliseconds, so .5 becomes .500.
  EXPECT_EQ(base::utc_text(t), "2026-05-01 12:00:00.500 UTC");
}

TEST(TrustRootRules, TheDeclarationRefusesItsFirstFailingRule) {
  struct Case {
    const char* name;
    // A plain function pointer is enough because the lambdas in the table capture nothing.
    void (*change)(records::SignedCommunity&);
    const char* text;  // empty: passes
  };
  // Each failing row breaks one part of the declaration, so the refusal can come from that rule
  // alone. In quorum:0/3 the shape is right but M lies below the range 1 <= M <= N, and the role
  // Founder in the last row does not match founder, which leaves no founder at all.
  const std::vector<Case> cases = {
      {"complete", [](records::SignedCommunity&) {}, ""},
      {"no policy", [](records::SignedCommunity& v) { v.community.policy_blob.reset(); },
       "(subkind_not_infrastructure)"},
      {"other basis",
       [](records::SignedCommunity& v) {
         // The lookups go by pointer into the blob, so set edits this copy in place. They rely on
         // the nesting that declared() builds.
         v.community.policy_blob->as_object()
             .find("cohort_subkind_payload")
             ->as_object()
             .find("infrastructure_constraint")
             ->as_object()
             .set("admission_quorum_basis", "quorum");
       },
       "must be \"founders\", got Some(\"quorum\")"},
      {"majority", [](records::SignedCommunity& v) { v.community.consensus_protocol = "majority"; },
       "got \"majority\""},
      {"quorum:0/3", [](records::SignedCommunity& v) { v.community.consensus_protocol = "quorum:0/3"; },
       "(protocol_not_quorum_m_of_n)"},
      {"entrenched as text",
       [](records::SignedCommunity& v) {
         // The text "true" is not the boolean true, so the protocol counts as not entrenched.
         v.community.policy_blob->as_object().set("consensus_protocol_entrenched", "true");
       },
       "(protocol_not_entrenched)"},
      {"no founder", [](records::SignedCommunity& v) { v.community.members[0].role = "Founder"; },
       "(no_founder)"},
  };
  for (const Case& c : cases) {
    // A fresh copy for each case keeps one row's change out of the next.
    records::SignedCommunity v = declared();
    c.change(v);
    // An empty text needs its own branch: a search for an empty substring succeeds on whatever
    // text comes back, so a passing row would prove nothing.
    if (*c.text == '\0') {
      EXPECT_NO_THROW(check_trust_root_community_declaration(v)) << c.name;
    } else {
      EXPECT_THAT(refusal_text([&] { check_trust_root_community_declaration(v); }),
                  ::testing::HasSubstr(c.text))
          << c.name;
    }
  }
  records::SignedCommunity next = declared();
  // 02/3 has the same M and N as 2/3 and passes the declaration, yet it is refused, because
  // entrenchment compares the protocol texts and not the parsed numbers.
  next.community.consensus_protocol = "quorum:02/3";
  EXPECT_THAT(refusal_text([&] { check_trust_root_amendment(declared(), next); }),
              ::testing::HasSubstr("consensus_protocol is entrenched: \"quorum:2/3\" cannot become "
                                   "\"quorum:02/3\""));
}

TEST(TrustRootRules, AStoredTrustRootVersionCarriesAtMost1023PriorVersionsAnd32MiBOfLineage) {
  records::SignedCommunity version = declared();
  // The version itself counts towards the chain, so 1023 prior versions make 1024, exactly the
  // cap.
  version.lineage.assign(1023, declared());
  EXPECT_NO_THROW(community::serialize_trust_root_lineage(version));
  // One more prior version makes 1024 + 1 = 1025, the first length refused.
  version.lineage.push_back(declared());
  EXPECT_THAT(refusal_text([&] { community::serialize_trust_root_lineage(version); }),
              ::testing::HasSubstr("(trust_root_lineage_cap): a chain of 1025 versions exceeds the "
                                   "cap of 1024"));

  records::SignedCommunity heavy = declared();
  // Two prior versions keep the chain far below the count cap, so the size cap is what refuses
  // here.
  heavy.lineage.assign(2, declared());
  // The name alone fills the cap, and the JSON around it takes the serialized lineage over.
  heavy.lineage[0].community.community_name.assign(community::kTrustRootLineageTextCap, 'x');
  try {
    community::serialize_trust_root_lineage(heavy);
    ADD_FAILURE() << "not refused";
  } catch (const FederationError& error) {
    // Too many bytes is reported as an oversized envelope with its numbers, not as a trust-root
    // rule violation, so callers have to handle both kinds.
    EXPECT_EQ(error.kind_token(), "federation_envelope_too_large");
    const auto* size = error.get<records::federation_error::EnvelopeTooLarge>();
    ASSERT_NE(size, nullptr);
    EXPECT_GT(size->bytes, community::kTrustRootLineageTextCap);
    // 32 * 1024 * 1024 = 33554432; the literal keeps a changed constant from passing unnoticed.
    EXPECT_EQ(size->cap, 33554432u);
  }
}

// The N of quorum:M/N has to equal the number of founder rows, not of members. The protocol is
// judged before founders are counted, and a community whose subkind is not exactly infrastructure
// skips the check altogether.
TEST(TrustRootRules, TheQuorumBasisOfAnInfrastructureCommunityIsItsFounderCount) {
  const base::Instant t = base::parse_rfc3339("2026-01-01T00:00:00Z");
  // Four members but three founders, since m1 has no role. Counting members would give 4 and
  // refuse quorum:2/3.
  const std::vector<records::CommunityMember> three = {
      {"f1", t, "founder"}, {"f2", t, "founder"}, {"f3", t, "founder"}, {"m1", t, std::nullopt}};
  // The role Founder of m2 does not match founder, so these four members count as two founders.
  const std::vector<records::CommunityMember> two = {
      {"f1", t, "founder"}, {"f2", t, "founder"}, {"m1", t, std::nullopt}, {"m2", t, "Founder"}};
  // Rows are counted, not distinct keys: f1 listed twice gives 2, which satisfies quorum:2/2.
  const std::vector<records::CommunityMember> one_listed_twice = {{"f1", t, "founder"},
                                                                  {"f1", t, "founder"}};
  const std::string prefix = "hard_case:community_consensus_protocol_violation:tr ";
  const struct {
    const char* name;
    const char* subkind;  // the policy_blob's cohort_subkind, or null for none
    const char* protocol;
    std::vector<records::CommunityMember> members;
    std::string refusal;  // empty when it passes
  } cases[] = {
      {"2 of 3 over three founders", "infrastructure", "quorum:2/3", three, ""},
      {"a founder listed twice counts twice", "infrastructure", "quorum:2/2", one_listed_twice, ""},
      {"2 of 3 over two founders", "infrastructure", "quorum:2/3", two,
       prefix + "(quorum_n_not_founder_count): consensus_protocol quorum:2/3 declares N = 3 over "
                "2 founder(s): the evaluator reads M absolutely, so N must be the founder count"},
      {"founder_only", "infrastructure", "founder_only", three,
       prefix + "(protocol_not_quorum_m_of_n): consensus_protocol founder_only is not a "
                "conformant quorum:M/N (1 <= M <= N, and M >= 2 when N >= 2 \u2014 VR 3.2: "
                "founder_only / unanimous / bare majority are non-conformant, and a single "
                "founder must not admit unilaterally)"},
      {"unanimous, before founders are counted", "infrastructure", "unanimous", {},
       prefix + "(protocol_not_quorum_m_of_n): consensus_protocol unanimous is not "},
      {"another letter case", "Infrastructure", "founder_only", {}, ""},
      {"trailing space", "infrastructure ", "founder_only", {}, ""},
      {"no subkind", nullptr, "founder_only", {}, ""},
  };
  for (const auto& c : cases) {
    records::Community community = declared().community;
    community.consensus_protocol = c.protocol;
    community.members = c.members;
    // The blob is replaced by one that holds at most the subkind. The passing rows therefore show
    // that this check needs neither the constraint member nor entrenchment, which the declaration
    // check covers.
    community.policy_blob =
        c.subkind == nullptr
            ? json::parse("{}")
            : json::Value(json::Object{{"cohort_subkind", json::Value(std::string(c.subkind))}});
    if (c.refusal.empty()) {
      EXPECT_NO_THROW(community::check_trust_root_quorum_basis(community)) << c.name;
    } else {
      // Matching the start lets the unanimous row pin the code and the first words without
      // repeating the long explanation.
      EXPECT_THAT(refusal_text([&] { community::check_trust_root_quorum_basis(community); }),
                  ::testing::StartsWith(c.refusal))
          << c.name;
    }
  }
}

// Entrenchment has to be the JSON boolean true in a top-level object. Text, the number 1, the same
// member inside an array and a missing blob all read as not entrenched, without a refusal.
TEST(TrustRootRules, OnlyTheBooleanTrueEntrenchesTheProtocol) {
  const struct {
    std::optional<const char*> policy;
    bool entrenched;
  } cases[] = {
      {R"({"consensus_protocol_entrenched":true})", true},
      {R"({"consensus_protocol_entrenched":"true"})", false},
      {R"({"consensus_protocol_entrenched":1})", false},
      {R"({"consensus_protocol_entrenched":false})", false},
      {R"({})", false},
      {R"([{"consensus_protocol_entrenched":true}])", false},
      {std::nullopt, false},
  };
  for (const auto& c : cases) {
    records::Community community = declared().community;
    community.policy_blob =
        c.policy ? std::optional<json::Value>(json::parse(*c.policy)) : std::nullopt;
    EXPECT_EQ(is_community_protocol_entrenched(community), c.entrenched)
        << c.policy.value_or("none");
  }
}

// Absent values are written as null and empty lists as [], so the shape of a form does not depend
// on which values are set. Leaving a member out would change the bytes and with them a hash or
// digest taken over them.
TEST(TrustRootRules, ValueFormsNeverLeaveAMemberOut) {
  records::RosterSigners signers;
  // The signer has no authority and no cosigners, and the other two parts of the record are left
  // unset, yet each still appears in the output.
  signers.revocation_signers.push_back(
      {"m1", base::parse_rfc3339("2026-01-01T00:00:00Z"), std::nullopt, {}});
  EXPECT_EQ(json::write_compact(family_plane_signers_value(signers)),
            R"({"record_authority_key_id":null,"revocation_signers":[{"authority_key_id":null,)"
            R"("cosigner_key_ids":[],"effective_at":"2026-01-01T00:00:00Z","member_key_id":"m1"}],)"
            R"("widening_signers":[]})");
  // The arguments go held, competing, fork, while the output has its names in alphabetical order.
  // The witness w is in the first list and has to land under held_witnesses.
  EXPECT_EQ(json::write_compact(lineage_fork_evidence_value({"h", "c", "f", {"w"}, {}})),
            R"({"competing_head_digest":"c","competing_witnesses":[],"fork_digest":"f",)"
            R"("held_head_digest":"h","held_witnesses":["w"]})");
  EXPECT_EQ(json::write_compact(lineage_fork_evidence_value({"h", "c", "f", {}, {}})),
            R"({"competing_head_digest":"c","competing_witnesses":[],"fork_digest":"f",)"
            R"("held_head_digest":"h","held_witnesses":[]})");

  // An absent signer record is null, not an object of nulls.
  EXPECT_TRUE(family_plane_signers_value(std::nullopt).is_null());
  // Cosigners keep their given order, c2 before c1. A fraction is written with three digits, while
  // the whole second above has none.
  EXPECT_EQ(json::write_compact(plane_signer_value(
                {"m2", base::parse_rfc3339("2026-01-02T03:04:05.5Z"), "a", {"c2", "c1"}})),
            R"({"authority_key_id":"a","cosigner_key_ids":["c2","c1"],)"
            R"("effective_at":"2026-01-02T03:04:05.500Z","member_key_id":"m2"})");

  EXPECT_TRUE(charter_members_value(std::nullopt).is_null());
  // The form is an array read by position, so a missing number has to hold its place as null.
  // Dropping it would move the 4 to the front.
  EXPECT_EQ(
      json::write_compact(charter_members_value(CharterMembers{std::nullopt, std::nullopt, 4})),
      "[null,null,4]");
  // 18446744073709551615 is 2^64 - 1 and has to print exactly; passing through a double would
  // round it up to 2^64. The 0 must stay distinct from null.
  EXPECT_EQ(json::write_compact(
                charter_members_value(CharterMembers{18446744073709551615u, 0, 4294967295u})),
            "[18446744073709551615,0,4294967295]");

  EXPECT_EQ(json::write_compact(resignations_value({})), "[]");
  // Pairs keep their given order, z before a, and the texts are copied as they stand: +00:00 is
  // not rewritten to Z, and b is accepted though it is no instant.
  EXPECT_EQ(
      json::write_compact(resignations_value({{"z", "2026-01-01T00:00:00+00:00"}, {"a", "b"}})),
      R"([["z","2026-01-01T00:00:00+00:00"],["a","b"]])");
}

TEST(TrustRootRules, EffectiveInstantsAndFounderTenure) {
  records::SignedCommunity v0 = declared();
  records::SignedCommunity v1 = declared();
  // The row of f2 claims the founding instant, although f2 first appears in this second version.
  v1.community.members.push_back({"f2", v0.community.founded_at, "founder"});
  v1.supersede_proof = records::GroupSupersedeProof{
      "", json::parse(R"({"amended_at":"2026-02-01T02:00:00+02:00"})"), {}};
  // 02:00 at offset +02:00 is 00:00 UTC, so the version takes effect at the start of 1 February.
  EXPECT_EQ(version_effective_at(v1), base::parse_rfc3339("2026-02-01T00:00:00Z"));
  // Tenure starts when the version that brings the founder in takes effect. The date in the member
  // row would give 1 January and credit f2 with a month too much.
  EXPECT_EQ(founder_since({v0, v1}, "f2"), base::parse_rfc3339("2026-02-01T00:00:00Z"));
  // f1 is a founder in both versions, so the earlier one counts. It has no proof and takes effect
  // at its founding instant.
  EXPECT_EQ(founder_since({v0, v1}, "f1"), v0.community.founded_at);
  // A number is not a readable amended_at, so the version falls back to its founding instant
  // instead of being refused.
  v1.supersede_proof->change_envelope = json::parse(R"({"amended_at":20260201})");
  EXPECT_EQ(version_effective_at(v1), v1.community.founded_at);
  // The result is sorted and free of duplicates: b, a, b becomes a, b. The plain member and the
  // founder entry without a key_id are passed over.
  EXPECT_THAT(envelope_founder_key_ids(json::parse(
                  R"({"members":[{"key_id":"b","role":"founder"},{"key_id":"a","role":"founder"},)"
                  R"({"key_id":"b","role":"founder"},{"key_id":"c","role":"member"},{"role":"founder"}]})")),
              ::testing::ElementsAre("a", "b"));
  // The role is matched exactly, the key must be text, and only an array of members is read.
  EXPECT_THAT(envelope_founder_key_ids(json::parse(
                  R"({"members":[{"key_id":"a","role":"Founder"},{"key_id":"b","role":"founder "},)"
                  R"({"key_id":7,"role":"founder"},"founder",{"key_id":"c","role":"founder"}]})")),
              ::testing::ElementsAre("c"));
  // A document of the wrong shape gives an empty list and does not throw, so a caller cannot tell
  // it from an envelope that names no founder.
  for (const char* document : {R"({"members":{"key_id":"a","role":"founder"}})", "[]", "null"}) {
    EXPECT_THAT(envelope_founder_key_ids(json::parse(document)), ::testing::IsEmpty()) << document;
  }
}

TEST(TrustRootRules, ChainsAreAssembledFromLineageFreeVersions) {
  records::SignedCommunity v0 = declared(), v1 = declared(), v2 = declared();
  v0.community.founded_at = base::parse_rfc3339("2026-01-01T00:00:00Z");
  v1.community.founded_at = base::parse_rfc3339("2026-01-02T00:00:00Z");
  v2.community.founded_at = base::parse_rfc3339("2026-01-03T00:00:00Z");
  v1.lineage = {v0};  // a nested lineage must not survive into a chain
  records::SignedCommunity head = v2;
  // A lineage runs from oldest to newest and leaves out the version that carries it, so the chain
  // is v0, v1 and then the head.
  head.lineage = {v0, v1};
  const std::vector<records::SignedCommunity> chain = chain_versions(head);
  ASSERT_EQ(chain.size(), 3u);
  for (const records::SignedCommunity& v : chain) EXPECT_TRUE(v.lineage.empty());
  EXPECT_EQ(chain[1].community.founded_at, v1.community.founded_at);
  // The chain is made of copies; taking it must leave the head's own lineage in place.
  EXPECT_EQ(head.lineage.size(), 2u);

  // Offered: five versions, the held head at position 2; the two after it are copied whole.
  std::vector<records::SignedCommunity> offered = {v0, v1, v2, declared(), declared()};
  // The marks tell the two appended versions apart, since they are otherwise equal to the
  // baseline.
  offered[3].authority_key_id = "o3";
  offered[4].authority_key_id = "o4";
  offered[4].lineage = {v0};
  // The held chain has three versions, and the two offered after position 2 are appended, 3 + 2 =
  // 5. The index returned beside it is that of the held head, 3 - 1 = 2.
  auto [extended, at] = extend_held_chain(head, offered, 2);
  ASSERT_EQ(extended.size(), 5u);
  EXPECT_EQ(at, 2u);
  EXPECT_EQ(extended[3].authority_key_id, "o3");
  // Lineage is stripped from the held versions but not from the appended ones, so whoever reads
  // the extended chain can still meet a nested lineage.
  EXPECT_EQ(extended[4].lineage.size(), 1u);
  // With the held head at the last offered position nothing follows it and the held chain comes
  // back alone. The index is 2 and not 4, so it counts within the result and not within the offer.
  auto [alone, last] = extend_held_chain(head, offered, 4);
  EXPECT_EQ(alone.size(), 3u);
  EXPECT_EQ(last, 2u);

  // An entry pairs the row hash of a version's community with the instant it takes effect, in
  // chain order. These versions have no proof, so that instant is the founding one.
  const auto timeline = version_timeline(chain);
  ASSERT_EQ(timeline.size(), 3u);
  EXPECT_EQ(timeline[2].first, community_persist_row_hash(v2.community));
  EXPECT_EQ(timeline[2].second, v2.community.founded_at);
  // The communities of v0 and v1 differ in founded_at alone, so the hash has to cover that field.
  EXPECT_NE(timeline[0].first, timeline[1].first);
}

TEST(TrustRootRules, AmendedAtIsReadOnlyFromATextInTheEnvelopeObject) {
  const base::Instant founded = declared().community.founded_at;
  struct Case {
    const char* envelope;  // nullptr: no proof
    std::optional<base::Instant> at;
  };
  // The reader accepts a space or a lower-case t as separator and a lower-case z. It cuts the
  // fraction after nine digits, so .1234567891 becomes .123456789. A time without an offset is not
  // read, nor is an instant that stands outside an object.
  const std::vector<Case> cases = {
      {nullptr, std::nullopt},
      {R"({"amended_at":"2026-03-01T10:00:00+02:00"})",
       base::parse_rfc3339("2026-03-01T08:00:00Z")},
      {R"({"amended_at":"2026-03-01 10:00:00Z"})", base::parse_rfc3339("2026-03-01T10:00:00Z")},
      {R"({"amended_at":"2026-03-01t10:00:00.1234567891z"})",
       base::parse_rfc3339("2026-03-01T10:00:00.123456789Z")},
      {R"({"amended_at":"2026-03-01T10:00:00"})", std::nullopt},
      {R"({"amended_at":20260301})", std::nullopt},
      {R"({})", std::nullopt},
      {R"(["2026-03-01T10:00:00Z"])", std::nullopt},
      {R"("2026-03-01T10:00:00Z")", std::nullopt},
  };
  for (const Case& c : cases) {
    records::SignedCommunity v = declared();
    if (c.envelope != nullptr) {
      v.supersede_proof = records::GroupSupersedeProof{"", json::parse(c.envelope), {}};
    }
    EXPECT_EQ(change_envelope_amended_at(v), c.at) << (c.envelope ? c.envelope : "no proof");
    // Both readers run on the same version: where the first finds nothing, the second has to
    // answer with the founding instant.
    EXPECT_EQ(version_effective_at(v), c.at.value_or(founded)) << (c.envelope ? c.envelope : "");
  }
}

TEST(TrustRootRules, FoundersSignaturesAndPolicyTexts) {
  records::SignedCommunity v = declared();
  const base::Instant t = v.community.founded_at;
  // Founders come back in member order with duplicates kept, so a is listed twice. Upper case, a
  // trailing space and a missing role do not match. envelope_founder_key_ids, in contrast, sorts
  // and removes duplicates.
  v.community.members = {{"a", t, "founder"}, {"b", t, "member"}, {"a", t, "founder"},
                         {"c", t, std::nullopt}, {"d", t, "Founder"}, {"e", t, "founder "}};
  EXPECT_THAT(founder_key_ids(v), ::testing::ElementsAre("a", "a"));

  v.authority_key_id = "auth";
  v.scrub_signature_classical = "sig";
  v.cosignatures = {{"c1", "s1", "p1"}, {"c2", "s2", std::nullopt}};
  // The authority's own signature comes first and the cosignatures follow in listed order, 1 + 2 =
  // 3 entries.
  const std::vector<records::ScrubSig> sigs = version_signatures(v);
  ASSERT_EQ(sigs.size(), 3u);
  EXPECT_EQ(sigs[0].scrub_key_id, "auth");
  // The version has no second signature set, so the field stays empty, just as it does for the
  // cosigner c2.
  EXPECT_EQ(sigs[0].scrub_signature_pqc, std::nullopt);
  EXPECT_EQ(sigs[1].scrub_key_id, "c1");
  EXPECT_EQ(sigs[1].scrub_signature_pqc, "p1");
  EXPECT_EQ(sigs[2].scrub_key_id, "c2");
  // These entries are built without a signing time, so code that needs one cannot take it from
  // here.
  for (const records::ScrubSig& s : sigs) EXPECT_EQ(s.cosigned_at, std::nullopt);

  EXPECT_EQ(policy_blob_str(v.community, "cohort_subkind"), "infrastructure");
  // The member exists but holds an object. Only text is returned, so an object or a boolean looks
  // the same as an absent member.
  EXPECT_EQ(policy_blob_str(v.community, "cohort_subkind_payload"), std::nullopt);
  EXPECT_EQ(policy_blob_str(v.community, "consensus_protocol_entrenched"), std::nullopt);
  EXPECT_EQ(policy_blob_str(v.community, "absent"), std::nullopt);
  // Here the name is an element of an array and not a member of an object, so it must not be
  // found.
  v.community.policy_blob = json::parse(R"(["cohort_subkind"])");
  EXPECT_EQ(policy_blob_str(v.community, "cohort_subkind"), std::nullopt);
  v.community.policy_blob.reset();
  EXPECT_EQ(policy_blob_str(v.community, "cohort_subkind"), std::nullopt);

  // The refusal takes both key ids from the version itself: the community's and that of the
  // authority that signed it.
  const FederationError refusal = roster_consensus_refusal(v);
  EXPECT_EQ(refusal.kind_token(), "federation_roster_authority_unauthorized");
  const auto* fields =
      std::get_if<records::federation_error::RosterAuthorityUnauthorized>(&refusal.payload());
  ASSERT_NE(fields, nullptr);
  EXPECT_EQ(fields->group_key_id, "tr");
  EXPECT_EQ(fields->offered_authority_key_id, "auth");
  EXPECT_EQ(fields->rule, "roster_consensus_insufficient");
}

// An amendment is judged in three steps: it must keep the trust-root grade, then meet the
// declaration, then leave an entrenched protocol text unchanged. The cases break more than one
// step where they can, so the code reported shows which step came first.
TEST(TrustRootRules, AnAmendmentKeepsTheGradeBeforeTheDeclaration) {
  records::SignedCommunity dropped = declared();
  // Without the constraint the declaration would fail too, on its quorum basis, so grade_changed
  // proves that the grade is looked at first.
  dropped.community.policy_blob = json::parse(R"({"cohort_subkind":"infrastructure"})");
  EXPECT_THAT(refusal_text([&] { check_trust_root_amendment(declared(), dropped); }),
              ::testing::HasSubstr("(grade_changed): an amendment cannot drop a trust-root "
                                   "community's infrastructure_constraint"));
  records::SignedCommunity lowered = declared();
  lowered.community.policy_blob->as_object().set("consensus_protocol_entrenched", false);
  lowered.community.consensus_protocol = "quorum:3/4";  // the declaration refuses first
  EXPECT_THAT(refusal_text([&] { check_trust_root_amendment(declared(), lowered); }),
              ::testing::HasSubstr("(protocol_not_entrenched)"));
  records::SignedCommunity raised = declared();
  // quorum:3/4 is a valid protocol and passes the declaration, so the entrenchment step is what
  // refuses it. Raising the threshold is no exception.
  raised.community.consensus_protocol = "quorum:3/4";
  EXPECT_THAT(refusal_text([&] { check_trust_root_amendment(declared(), raised); }),
              ::testing::HasSubstr("consensus_protocol is entrenched: \"quorum:2/3\" cannot "
                                   "become \"quorum:3/4\""));
  // An amendment that changes nothing passes; these rules do not ask for a difference.
  EXPECT_NO_THROW(check_trust_root_amendment(declared(), declared()));
  records::SignedCommunity canonical = declared();
  canonical.community.community_key_id = std::string(kCanonicalCommunityKeyId);
  // Without a blob the reserved key id still gives the grade, but entrenchment is read from the
  // blob and is therefore false.
  canonical.community.policy_blob.reset();
  EXPECT_TRUE(is_infrastructure_community(canonical.community));
  EXPECT_FALSE(is_community_protocol_entrenched(canonical.community));
}

// A founding is refused when its founders number M or fewer, since M + 1 are needed. quorum:2/3
// needs 3, so three founders pass and two do not; quorum:1/1 needs 2. N is not compared with the
// founder count, as quorum:1/1 over two founders passes.
TEST(TrustRootRules, AFoundingMustLeaveALivenessMargin) {
  struct Case {
    const char* protocol;
    int founders;
    bool refused;
  };
  // quorum:1/3 passes with one founder because the strict reading wants M >= 2 once N >= 2 and so
  // yields no M. majority has no M either. Both are left to other checks.
  const std::vector<Case> cases = {
      {"quorum:2/3", 3, false}, {"quorum:3/3", 3, true}, {"quorum:2/3", 2, true},
      {"quorum:1/3", 1, false},  // no M to count
      {"quorum:1/1", 1, true},   {"quorum:1/1", 2, false}, {"majority", 0, false},
  };
  for (const Case& c : cases) {
    records::SignedCommunity v = declared();
    v.community.consensus_protocol = c.protocol;
    v.community.members.clear();
    for (int i = 0; i < c.founders; ++i) {
      v.community.members.push_back({"f" + std::to_string(i), v.community.founded_at, "founder"});
    }
    // A plain member must not count. If it did, quorum:2/3 over two founders would reach 3 and
    // pass.
    v.community.members.push_back({"m", v.community.founded_at, "member"});
    const std::string text = refusal_text([&] { check_liveness_margin_at_founding(v); });
    EXPECT_EQ(text != "not refused", c.refused) << c.protocol << " over " << c.founders;
  }
  records::SignedCommunity v = declared();
  v.community.consensus_protocol = "quorum:3/3";
  v.community.members = {{"a", v.community.founded_at, "founder"},
                         {"b", v.community.founded_at, "founder"},
                         {"c", v.community.founded_at, "founder"}};
  EXPECT_EQ(refusal_text([&] { check_liveness_margin_at_founding(v); }),
            "hard_case:community_consensus_protocol_violation:tr (liveness_margin_at_founding): "
            "consensus_protocol \"quorum:3/3\" over 3 founder(s): a trust-root-grade community is "
            "live only at M + 1 = 4 active founders (VR 3.2 T7 rc6, FENRAPersist#939); founded at "
            "N \u2264 M it is stalled from birth (VR 3.2 trust-root grade; FENRAPersist#926)");
}


// Links are walked from the start position in order and the first refusal ends the walk. Every
// version here lacks a proof, so each link refuses before any read, naming the community of the
// version it would admit: that name tells which link answered.
TEST(TrustRootRules, ChainLinksAreWalkedFromTheStartAndStopAtTheFirstRefusal) {
  const testing::NullAccessorsDirectory directory;
  // The key ids set below differ for the two later versions, so the refusal text shows which link
  // was reached.
  std::vector<records::SignedCommunity> chain(3, declared());
  chain[1].community.community_key_id = "first-link";
  chain[2].community.community_key_id = "second-link";
  const auto walk = [&](std::size_t count, std::size_t start) {
    // A new memo for each walk keeps what one walk may have stored from answering for the next.
    ChainCheckMemo memo(declared().community.founded_at);
    return refusal_text([&] {
      verify_chain_links(directory, std::span(chain).first(count), memo, start);
    });
  };
  // Zero or one version holds no link, whatever the start. The zero case matters because count - 1
  // in an unsigned type would wrap to a huge bound.
  for (std::size_t start : {0u, 1u, 5u}) {
    EXPECT_EQ(walk(0, start), "not refused") << start;
    EXPECT_EQ(walk(1, start), "not refused") << start;
  }
  EXPECT_THAT(walk(3, 0), ::testing::HasSubstr(":first-link (trust_root_chain): after its accord "
                                               "birth a trust-root community changes only by its "
                                               "founders' quorum"));
  // Start counts links: link 0 admits chain[1] and link 1 admits chain[2]. Starting at 1 skips the
  // first link, though it would have refused.
  EXPECT_THAT(walk(3, 1), ::testing::HasSubstr(":second-link (trust_root_chain)"));
  // Three versions have two links, so a start of 2 is already past the end and nothing is checked.
  // A caller must not take this silence as proof that the chain was verified.
  EXPECT_EQ(walk(3, 2), "not refused");
  EXPECT_EQ(walk(3, 7), "not refused");
}

// A leap second and a numeric offset both read; the leap second falls within its minute.
TEST(TrustRootRules, AmendedAtReadsALeapSecond) {
  records::SignedCommunity v = declared();
  // 23:59:60 at offset -01:00 is 00:59:60 UTC on 1 July, so the day and the month change along
  // with the hour.
  v.supersede_proof = records::GroupSupersedeProof{
      "", json::parse(R"({"amended_at":"2026-06-30T23:59:60-01:00"})"), {}};
  const std::optional<base::Instant> at = change_envelope_amended_at(v);
  ASSERT_TRUE(at.has_value());
  // The two bounds accept a leap second kept within second 59 as well as one carried to the next
  // full minute.
  EXPECT_GE(*at, base::parse_rfc3339("2026-07-01T00:59:59Z"));
  EXPECT_LE(*at, base::parse_rfc3339("2026-07-01T01:00:00Z"));
}

TEST(TrustRootRules, TheBootstrapAnchorIsTheSeatsInSeedOrder) {
  // The seats are given out of alphabetical order, so a sorted anchor would show.
  const accord::ScopedAccordSeed seed(std::vector<std::string>{"holder-b", "holder-a", "holder-c"});
  const std::vector<std::string> first = accord::accord_holder_bootstrap_anchor();
  EXPECT_THAT(first, ::testing::ElementsAre("holder-b", "holder-a", "holder-c"));
  // A second call has to give the same list, so reading the anchor does not use up the seed.
  EXPECT_EQ(accord::accord_holder_bootstrap_anchor(), first);
}

// Trust-root grade is the reserved id or the constraint member, whatever cohort_subkind says;
// the declaration then still names the first rule it fails.
TEST(TrustRootRules, TrustRootGradeAndTheDeclarationsFirstFailure) {
  struct Case {
    const char* key_id;
    const char* policy;  // nullptr: no policy_blob
    bool infrastructure;
    const char* first_refusal;  // empty: the declaration holds
  };
  // A constraint that is null still gives the grade, since its presence is what counts, while the
  // infrastructure subkind without it does not. A basis of 7 is reported as None, just like an
  // absent one, because it is not text. A blob that is an array has no members, so it fails on the
  // first rule.
  const std::vector<Case> cases = {
      {"fenra-canonical", nullptr, true, "(subkind_not_infrastructure)"},
      {"tr", R"({"cohort_subkind":"infrastructure"})", false, "got None"},
      {"tr", R"({"cohort_subkind_payload":{"infrastructure_constraint":null}})", true,
       "(subkind_not_infrastructure)"},
      {"tr",
       R"({"cohort_subkind":"Infrastructure","cohort_subkind_payload":{"infrastructure_constraint":{}}})",
       true, "(subkind_not_infrastructure): a trust-root community must declare cohort_subkind: "
             "infrastructure (VR 3.2 trust-root grade; FENRAPersist#926)"},
      {"tr",
       R"({"cohort_subkind":"infrastructure","cohort_subkind_payload":{"infrastructure_constraint":{}}})",
       true, "(admission_quorum_basis_not_founders): infrastructure_constraint.admission_quorum_"
             "basis must be \"founders\", got None (VR 3.2"},
      {"tr",
       R"({"cohort_subkind":"infrastructure","cohort_subkind_payload":{"infrastructure_constraint":)"
       R"({"admission_quorum_basis":7}}})",
       true, "got None (VR"},
      {"tr", R"([1])", false, "(subkind_not_infrastructure)"},
  };
  for (const Case& c : cases) {
    records::SignedCommunity v = declared();
    v.community.community_key_id = c.key_id;
    if (c.policy == nullptr) {
      v.community.policy_blob.reset();
    } else {
      v.community.policy_blob = json::parse(c.policy);
    }
    EXPECT_EQ(is_infrastructure_community(v.community), c.infrastructure) << c.policy;
    EXPECT_THAT(refusal_text([&] { check_trust_root_community_declaration(v); }),
                ::testing::HasSubstr(c.first_refusal))
        << (c.policy ? c.policy : "no policy");
  }
  // Failing the protocol and the founder rules at once reports the protocol only.
  records::SignedCommunity both = declared();
  both.community.consensus_protocol = "majority";
  // No founder is left, so the founder rule would fail as well; the protocol comes first in the
  // order of the rules.
  both.community.members.clear();
  EXPECT_EQ(refusal_text([&] { check_trust_root_community_declaration(both); }),
            "hard_case:community_consensus_protocol_violation:tr (protocol_not_quorum_m_of_n): "
            "consensus_protocol must be a quorum:M/N kind (founder_only / unanimous / majority are "
            "non-conformant for infrastructure), got \"majority\" (VR 3.2 trust-root grade; "
            "FENRAPersist#926)");
  // The grade reading accepts any 1 <= M <= N on 64 bits, which the founder count does not.
  for (const char* protocol : {"quorum:1/3", "quorum:+1/0018446744073709551615"}) {
    records::SignedCommunity v = declared();
    v.community.consensus_protocol = protocol;
    EXPECT_NO_THROW(check_trust_root_community_declaration(v)) << protocol;
  }
  // The first is 2^64, one past the range, and must be refused rather than wrap to 0. The second
  // has M above N, and the third has a part too many.
  for (const char* protocol : {"quorum:1/18446744073709551616", "quorum:3/2", "quorum:2/3/4"}) {
    records::SignedCommunity v = declared();
    v.community.consensus_protocol = protocol;
    EXPECT_THAT(refusal_text([&] { check_trust_root_community_declaration(v); }),
                ::testing::HasSubstr("(protocol_not_quorum_m_of_n)"))
        << protocol;
  }
  // The quoted form escapes what does not print.
  records::SignedCommunity odd = declared();
  // The length of 14 is needed because the text contains a zero byte; without it the string would
  // end there and the last two characters would be lost.
  odd.community.consensus_protocol = std::string("ma\"jo\\r\tity\n\0\x01", 14);
  EXPECT_THAT(refusal_text([&] { check_trust_root_community_declaration(odd); }),
              ::testing::HasSubstr(R"(got "ma\"jo\\r\tity\n\0\u{1}" (VR)"));
}

}  // namespace
}  // namespace fenra::federation::founders
