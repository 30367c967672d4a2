// The registry's row-type, family and emission lookups and its two admission rules over the
// built-in registry, refusals with their kinds and texts.

#include "fenra/federation/namespaces/registry_rules.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fenra/base/json/reader.hpp"
#include "fenra/records/federation_error.hpp"

namespace fenra::federation::namespaces {
namespace {

using records::FederationError;
namespace fe = records::federation_error;

// The answer is one of three alternatives: a structural word, a pointer to a carrier entry, or
// unregistered.
TEST(RegistryRules, RowTypes) {
  EXPECT_TRUE(std::holds_alternative<StructuralRow>(row_type_of("scores")));
  EXPECT_TRUE(std::holds_alternative<StructuralRow>(row_type_of("recants")));
  const RowTypeMatch carrier = row_type_of("key_grant:stream:v1");
  // Fatal, because std::get on the wrong alternative would throw.
  ASSERT_TRUE(std::holds_alternative<const CarrierRowType*>(carrier));
  EXPECT_EQ(std::get<const CarrierRowType*>(carrier)->kind, "key_grant");
  EXPECT_EQ(std::get<const CarrierRowType*>(row_type_of("holds_bytes:sha256:0a1b2c3d"))->kind,
            "holds_bytes");
  // Near misses, each off by one thing: the version, a capital letter, uppercase hex, a final
  // newline. The last is a sound dimension, but a dimension is not a row type.
  for (const char* type : {"key_grant:stream:v2", "Scores", "holds_bytes:sha256:0A1B2C3D",
                           "scores\n", "trust:charter:v1"})
    EXPECT_TRUE(std::holds_alternative<UnregisteredRow>(row_type_of(type))) << type;
}

TEST(RegistryRules, FamiliesEmissionRulesAndLabels) {
  // The matcher refuses this name for its missing version and still knows its family; the lookup
  // passes on the family alone.
  ASSERT_NE(registry_family_of("trust:charter"), nullptr);  // whatever the refusal
  EXPECT_EQ(registry_family_of("trust:charter")->prefix, "trust:{job}:{version}");
  EXPECT_EQ(registry_family_of("foo:v1"), nullptr);

  // The rule and the kind are found independently. An accord name has a rule but only the kind
  // Other, while a build manifest has a kind of its own and no rule.
  auto [accord_rule, accord_kind] = resolve_attestation_row_type("accord:lifecycle");
  ASSERT_TRUE(accord_rule);
  EXPECT_EQ(accord_rule->rule, "accord_holder-only");
  EXPECT_EQ(accord_rule->vr_ref, "VR 3.4.1");
  EXPECT_EQ(accord_kind, EmissionKind::Other);
  auto [system_rule, system_kind] = resolve_attestation_row_type("system:load:v1");
  EXPECT_EQ(system_rule->rule, "substrate-self-report");
  EXPECT_EQ(system_kind, EmissionKind::SubstrateSelfReport);
  auto [build_rule, build_kind] = resolve_attestation_row_type("provenance:build_manifest:app:v1");
  EXPECT_FALSE(build_rule);
  EXPECT_EQ(build_kind, EmissionKind::BuildManifest);
  // No family: the longest reserved stem stands in.
  auto [stem_rule, stem_kind] = resolve_attestation_row_type("detection:foo:v1");
  EXPECT_EQ(stem_rule->vr_ref, "VR 3.4.8");
  EXPECT_EQ(stem_kind, EmissionKind::Other);
  EXPECT_FALSE(resolve_attestation_row_type("foo:v1").first);

  EXPECT_EQ(type_stem_label("trace:complete:v1"), "trace:");
  // With no colon to stop at, the label is cut at 64.
  EXPECT_EQ(type_stem_label(std::string(70, 'a')), std::string(64, 'a'));
  EXPECT_EQ(type_stem_label("tr\tace:x"), "tr?ace:");
  // The limit counts characters, not bytes. In UTF-8 the expected label is 63 + 2 = 65 bytes long,
  // and a cut at 64 bytes would split the last letter.
  EXPECT_EQ(type_stem_label(std::string(63, 'a') + "\u00e9\u00e9"), std::string(63, 'a') + "\u00e9");
  // U+0085 is a control character of two bytes in UTF-8 and becomes a single "?".
  EXPECT_EQ(type_stem_label("a\u0085b"), "a?b");
}

// Builds a row from envelope text. The type is fixed, as the tests below vary only the dimension
// and the scope.
records::Attestation row_with(std::string envelope, std::string cohort_scope) {
  records::Attestation row;
  row.attestation_type = "scores";
  row.cohort_scope = std::move(cohort_scope);
  row.attestation_envelope = base::json::parse(envelope);
  return row;
}

TEST(RegistryRules, SensitiveConfigLeafOnlyAtScopeSelf) {
  // Caught by hand because the wording is checked as well as the type.
  try {
    check_sensitive_config_leaf(row_with(R"({"dimension":"config:transport:relay"})", "family"));
    FAIL() << "not refused";
  } catch (const FederationError& error) {
    EXPECT_EQ(std::string(error.what())
                  .rfind("invalid argument: config:transport:relay is a SENSITIVE config leaf (VR 3.4.5.1) and may "
                         "only be published at cohort_scope self; this row carries family. An "
                         "admission policy",
                         0),
              0u) << error.what();
    // The second phrase is searched for separately, so the text between the two may change freely.
    EXPECT_NE(std::string(error.what()).find("may take the smallest scope reaching the peers"),
              std::string::npos);
  }
  EXPECT_THROW(check_sensitive_config_leaf(row_with(R"({"dimension":"config:admission"})", "federation")),
               FederationError);
  EXPECT_NO_THROW(check_sensitive_config_leaf(row_with(R"({"dimension":"config:transport:relay"})", "self")));
  EXPECT_NO_THROW(check_sensitive_config_leaf(row_with(R"({"dimension":"config:load"})", "federation")));
  // The leaf has to match exactly: neither a longer last word nor an added colon makes this
  // config:admission.
  EXPECT_NO_THROW(check_sensitive_config_leaf(row_with(R"({"dimension":"config:admission2"})", "federation")));
  EXPECT_NO_THROW(check_sensitive_config_leaf(row_with(R"({"dimension":"config:admission:"})", "federation")));
  // A dimension that is not a string, or an envelope that is not an object, names no leaf, so the
  // rule lets the row pass instead of failing on its shape.
  EXPECT_NO_THROW(check_sensitive_config_leaf(row_with(R"({"dimension":7})", "federation")));
  EXPECT_NO_THROW(check_sensitive_config_leaf(row_with(R"([1])", "federation")));
}

// The refusal of `text`, or "" when it is accepted.
std::string refusal_of(const std::string& text) {
  // Folds the outcome into one string so that the table can compare it. An unregistered family is
  // recognised by its payload and gives its stem; other federation errors give their message after
  // "invalid ".
  try {
    check_namespace_family_registered(text);
    return "";
  } catch (const FederationError& error) {
    if (const auto* v = std::get_if<fe::NamespaceFamilyUnregistered>(&error.payload()))
      return "unregistered " + v->family_stem;
    return std::string("invalid ") + error.what();
  }
}

TEST(RegistryRules, GovernedNamesBelongToRegisteredFamilies) {
  // The stems keep their colon. Two different paths end in "unregistered": a governed name without
  // a family, such as "ledger:anything:v1", and a name the matcher itself refuses as
  // family_unregistered, such as "consent:foo:v1".
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", ""},
      {"ledger:anything:v1", "unregistered ledger:"},    // governed, never registered
      {"foo:v1", ""},                                    // neither governed nor registered
      {"detection:foo:v1", "unregistered detection:"},  // reserved stem, no family
      {"accord:foo:v1", "unregistered accord:"},        // closed leaf set
      {"consent:foo:v1", "unregistered consent:"},      // not governed, but family_unregistered
      {"trust:charter:v1", ""},
      {"capacity:composite:v1", ""},
      {"capacity_assurance:reversible_pending:medical:v1", ""},
      {"capacity_assurance:reversible_pending:Medical:v1",
       "invalid namespace_dimension_case_malformed: capacity_assurance:reversible_pending:Medical:v1"
       " is a VR 3.4.12 capacity companion whose {domain} is not a lowercase VR vocabulary token "
       "\u2014 refused, never folded"},
  };
  for (const auto& [text, expected] : cases) {
    SCOPED_TRACE(text);
    const std::string got = refusal_of(text);
    if (expected.starts_with("invalid "))
      EXPECT_NE(got.find(expected.substr(8)), std::string::npos) << got;
    else
      EXPECT_EQ(got, expected);
  }
}

}  // namespace
}  // namespace fenra::federation::namespaces
