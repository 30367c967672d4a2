// The dimension matcher over the built-in registry: one table of dimensions with the family,
// bindings and refusal each must give, then the helpers, and the loader's faults over texts
// made here.

#include "fenra/federation/namespaces/dimension_matcher.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fenra/federation/namespaces/registry.hpp"

namespace fenra::federation::namespaces {
namespace {

using Bindings = std::map<std::string, std::string>;
using R = NamespaceRefusal;

// One row of the table. Family and refusal are independent, so a row can have both, either or
// neither: "foo:v1" expects no family and no refusal, while "trust:charter" expects its family and
// missing_version_segment.
struct Case {
  std::string dimension;
  std::optional<std::string> family;
  // What the placeholders took, keyed by name without braces. A version is bound as "version" even
  // where the template has no {version}, as in membership:{stage}. In this table a refused row
  // does not bind one.
  Bindings bindings;
  std::optional<R> refusal;
};

// The rows pin how far matching gets before a refusal. "accord:foo:v1" still reports accord:* with
// "*" bound to foo, but "Trust:charter:v1" reports its family with no bindings, and a stray
// leading space loses the family as well. A more specific template wins over the wildcard:
// "accord:invoke:drill:d1:v1" goes to accord:invoke:drill:{drill_id}.
TEST(DimensionMatcher, CanonicalizesEachDimension) {
  // A last placeholder can take several segments. In "consent:scope:a:b:v1" the final v1 goes to
  // version and the remaining "a:b" to kind. In "blog:v1" the version-like segment is the only one
  // left for "*", so it is bound there and the row is refused as case_malformed instead of passing
  // with an empty name.
  const std::vector<Case> cases = {
      {"trust:charter:v1", "trust:{job}:{version}", {{"job", "charter"}, {"version", "v1"}}, {}},
      {"trust:charter", "trust:{job}:{version}", {{"job", "charter"}}, R::missing_version_segment},
      {"Trust:charter:v1", "trust:{job}:{version}", {}, R::case_malformed},
      {"accord:invoke:drill:d1:v1", "accord:invoke:drill:{drill_id}",
       {{"drill_id", "d1"}, {"version", "v1"}}, {}},
      {"accord:foo:v1", "accord:*", {{"*", "foo"}}, R::family_unregistered},
      {"accord:human_dignity:v1", "accord:human_dignity", {{"version", "v1"}}, {}},
      {"consent:scope:a:b:v1", "consent:scope:{kind}", {{"kind", "a:b"}, {"version", "v1"}}, {}},
      {"consent:foo:v1", "consent:{kind}", {{"kind", "foo"}}, R::family_unregistered},
      {"consent:state:granted:v1", "consent:state:{stance}",
       {{"stance", "granted"}, {"version", "v1"}}, {}},
      {"membership:proposal:v1", "membership:{stage}", {{"stage", "proposal"}, {"version", "v1"}}, {}},
      {"membership:other:v1", "membership:{stage}", {{"stage", "other"}}, R::vocab_value_unregistered},
      {"moderation:anything:v1", "moderation:{allegation_type}",
       {{"allegation_type", "anything"}, {"version", "v1"}}, {}},
      {"hardware_custody:tpm:v1", "hardware_custody:{platform}", {{"platform", "tpm"}},
       R::vocab_value_unregistered},
      {"bond_posted:USD:v1", "bond_posted:{currency}", {{"currency", "USD"}, {"version", "v1"}}, {}},
      {"bond_posted:usd:v1", "bond_posted:{currency}", {{"currency", "usd"}}, R::case_malformed},
      {"blog:post:v1", "blog:*", {{"*", "post"}, {"version", "v1"}}, {}},
      {"blog:post", "blog:*", {{"*", "post"}}, R::missing_version_segment},
      {"blog:v1", "blog:*", {{"*", "v1"}}, R::case_malformed},
      {"attestation:hardware_rooted", "attestation:hardware_rooted", {}, {}},
      {"provenance:build_manifest:app:locale:en-GB:v1",
       "provenance:build_manifest:{target}:locale:{lang_code}",
       {{"lang_code", "en-GB"}, {"target", "app"}, {"version", "v1"}}, {}},
      {"provenance:build_manifest:app:locale:EN:v1",
       "provenance:build_manifest:{target}:locale:{lang_code}", {{"lang_code", "EN"}, {"target", "app"}},
       R::case_malformed},
      {"foo:v1", {}, {}, {}},
      {"foo", {}, {}, R::missing_version_segment},
      {"v1", {}, {}, R::case_malformed},
      {"foo:V1", {}, {}, R::case_malformed},
      {"foo:v1:v2", {}, {}, R::case_malformed},
      {"detection:foo:v1", {}, {}, R::family_unregistered},
      {"Detection:foo", {}, {}, R::case_malformed},
      {"x_private:foo:v1", {}, {}, R::private_use_not_federatable},
      {" trust:charter:v1", {}, {}, R::case_malformed},
      {"trust:charter:v1\n", {}, {}, R::case_malformed},
      {"trust:charter:v1\x1f", {}, {}, R::case_malformed},
      {"trust:charter:v1\u00a0", {}, {}, R::case_malformed},
      {"trust::v1", {}, {}, R::case_malformed},
      {"trust:charter:", {}, {}, R::case_malformed},
      {"", {}, {}, R::case_malformed},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.dimension);
    const DimensionMatch match = canonicalize_dimension(c.dimension);
    // Three separate expectations, none fatal, so a wrong row shows every part that differs and
    // the later rows still run.
    EXPECT_EQ(match.family, c.family);
    EXPECT_EQ(match.bindings, c.bindings);
    EXPECT_EQ(match.refusal, c.refusal);
  }
}

TEST(DimensionMatcher, TokensVersionsStemsAndMarkers) {
  // The tokens cannot be built from the enumerator names: missing_version_segment has no
  // "namespace_" prefix, and case_malformed gains "dimension_" as well. Renaming an enumerator
  // must leave these strings alone.
  EXPECT_EQ(refusal_token_of(R::case_malformed), "namespace_dimension_case_malformed");
  EXPECT_EQ(refusal_token_of(R::family_unregistered), "namespace_family_unregistered");
  EXPECT_EQ(refusal_token_of(R::missing_version_segment), "missing_version_segment");
  EXPECT_EQ(refusal_token_of(R::private_use_not_federatable), "namespace_private_use_not_federatable");
  EXPECT_EQ(refusal_token_of(R::vocab_value_unregistered), "namespace_vocab_value_unregistered");

  EXPECT_TRUE(is_version_token("v1"));
  EXPECT_TRUE(is_version_token("v2.0.1"));
  EXPECT_FALSE(is_version_token("V1"));
  EXPECT_FALSE(is_version_token("v1beta"));
  // The whole string has to match. A pattern whose end anchor tolerates a final newline would let
  // this one through.
  EXPECT_FALSE(is_version_token("v1\n"));
  EXPECT_EQ(trailing_version_segment("trust:charter:v1"), "v1");
  // A version counts as trailing only with something before it, so "v1" alone gives nothing
  // although is_version_token accepts it.
  EXPECT_EQ(trailing_version_segment("v1"), std::nullopt);
  EXPECT_EQ(trailing_version_segment("trust:charter"), std::nullopt);
  // Unlike canonicalize_dimension, this helper forgives surrounding blanks. They have to go first,
  // since "v2 " would not count as a version; then v2 and v1 are passed over and charter is left.
  EXPECT_EQ(last_unversioned_segment(" trust:charter:v1:v2 "), "charter");
  // Empty segments are passed over too, so the two after "a" do not hide it.
  EXPECT_EQ(last_unversioned_segment("a::"), "a");
  EXPECT_EQ(last_unversioned_segment("  "), std::nullopt);
  EXPECT_EQ(last_unversioned_segment("v1:v2"), std::nullopt);

  // The pair holds the rule text first and its reference second. The fatal check below guards the
  // dereferences after it.
  const auto assurance = reserved_stem_rule_for("capacity_assurance:x");
  ASSERT_TRUE(assurance);
  EXPECT_EQ(assurance->first, "witness-reserved, subject-not-self, attester != steward");
  EXPECT_EQ(assurance->second, "VR 3.4.12");
  // "capacity:" and "capacity_assurance:" share their first letters but are different stems with
  // different references, so the match has to include the colon.
  EXPECT_EQ(reserved_stem_rule_for("capacity:x")->second, "VR 3.4.5");
  EXPECT_FALSE(reserved_stem_rule_for("trust:x"));
  EXPECT_FALSE(reserved_stem_rule_for("self:x"));  // gated, not reserved

  using Kind = ReversibleCapacityMarker::Kind;
  // The stem keeps its closing colon, and the domain is what stands between it and the version:
  // "medical" here.
  const ReversibleCapacityMarker pending =
      reversible_capacity_marker("capacity_assurance:reversible_pending:medical:v1");
  EXPECT_EQ(pending.kind, Kind::Marker);
  EXPECT_EQ(pending.stem, "capacity_assurance:reversible_pending:");
  EXPECT_EQ(pending.domain, "medical");
  // The three remaining outcomes differ by cause: a marker whose domain is not lowercase, a marker
  // without its version, and a sound capacity_assurance name that is no marker at all.
  EXPECT_EQ(reversible_capacity_marker("capacity_assurance:reversible_excluded:Medical:v1").kind,
            Kind::MalformedValues);
  EXPECT_EQ(reversible_capacity_marker("capacity_assurance:reversible_excluded:medical").kind,
            Kind::DoesNotCanonicalize);
  EXPECT_EQ(reversible_capacity_marker("capacity_assurance:provider:x:capacitated:v1").kind,
            Kind::NotMarker);
}

// A registry of the matcher's members only; `edit` is applied to its text.
std::string matcher_registry() {
  // Kept small so that each fault below can come from one edit. The edits search for exact pieces
  // of this text, so a change of spacing or member order here must be carried over to them.
  return R"({"_meta":{"private_use_prefix":"p:","case_rule":{
      "refusal_tokens":{"case_malformed":"bad"},
      "vocab_pattern":"^[a-z]+$",
      "version_segment":{"pattern":"^v[0-9]+$","required":false}}},
    "families":[{"prefix":"a:{k}","segments":[{"segment":"a","class":"literal"},
                                            {"segment":"{k}","class":"vocab"}]}]})";
}

// Turns the loader's outcome into text. A build that succeeds gives "no fault", which then fails
// the comparison visibly; an exception of another type is not caught and fails the test by itself.
std::string fault_of(const std::string& text) {
  try {
    NamespaceMatcher::build(text);
  } catch (const NamespaceRegistryFault& fault) {
    return fault.what();
  }
  return "no fault";
}

TEST(DimensionMatcher, OverAnotherRegistryAndItsFaults) {
  const NamespaceMatcher matcher = NamespaceMatcher::build(matcher_registry());
  // The version is optional here, and a token missing from the map is shown as its key.
  EXPECT_EQ(matcher.canonicalize_dimension("a:b").family, "a:{k}");
  EXPECT_FALSE(matcher.canonicalize_dimension("a:b").refusal);
  // No family here starts with z, and with the version optional that is no refusal. Over the
  // built-in registry the unversioned "foo" is refused with missing_version_segment.
  EXPECT_FALSE(matcher.canonicalize_dimension("z:b").refusal);
  // The private prefix comes from the registry text, "p:" in this one.
  EXPECT_EQ(matcher.canonicalize_dimension("p:b").refusal, R::private_use_not_federatable);
  EXPECT_EQ(matcher.refusal_token_of(R::case_malformed), "bad");
  EXPECT_EQ(matcher.refusal_token_of(R::family_unregistered), "family_unregistered");

  // Each call starts from fresh text, so edits never add up. If `from` is not found, replace gets
  // npos and throws std::out_of_range, so an outdated search string cannot pass as an unedited
  // registry.
  auto edited = [](std::string from, std::string to) {
    std::string text = matcher_registry();
    text.replace(text.find(from), from.size(), to);
    return text;
  };
  // rfind with position 0 compares only the beginning, because the parser's own wording follows
  // it.
  EXPECT_EQ(fault_of("{").rfind("vendored namespace_registry.json is valid", 0), 0u);
  // The comma goes with the member, which keeps the JSON valid: the fault then comes from the
  // missing map and not from the parser.
  EXPECT_EQ(fault_of(edited(R"("refusal_tokens":{"case_malformed":"bad"},)", "")),
            "_meta.case_rule.refusal_tokens");
  EXPECT_EQ(fault_of(edited(R"("bad")", "1")), "manifest field refusal token is not a string");
  const std::string base_text = matcher_registry();
  // Cuts the text just before "families" and closes it again with an object in place of the array;
  // the last brace ends the root object.
  EXPECT_EQ(fault_of(base_text.substr(0, base_text.find("\"families\"")) + "\"families\":{}}"),
            "families[]");
  // Class names are compared with their case, and the fault begins with the prefix of the family
  // at fault.
  EXPECT_EQ(fault_of(edited(R"("class":"vocab")", R"("class":"Vocab")")),
            "a:{k}: unknown segment class \"Vocab\"");
  EXPECT_EQ(fault_of(edited(R"("^[a-z]+$")", R"("^[a-z+$")")).rfind(
                "vendored manifest pattern \"^[a-z+$\" does not compile: ", 0),
            0u);
  // A missing field is reported in the same words as one of the wrong type.
  EXPECT_EQ(fault_of(edited(R"("private_use_prefix":"p:",)", "")),
            "manifest field private_use_prefix is not a string");
}

}  // namespace
}  // namespace fenra::federation::namespaces
