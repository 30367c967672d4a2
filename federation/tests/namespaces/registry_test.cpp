// The built-in namespace registry's views (family table, heads, row types, carrier patterns) and
// the faults of a registry that breaks their shapes, over small texts made here.

#include "fenra/federation/namespaces/registry.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <thread>
#include <vector>

namespace fenra::federation::namespaces {
namespace {

// Finds a family by its exact prefix text, placeholders and wildcards included, so
// "trust:{job}:{version}" is a key and "trust:" is not. The returned reference points into the
// storage behind registry_families(), not at a copy. An unknown prefix throws, so a misspelt key
// fails the test by name.
const RegistryFamily& family(std::string_view prefix) {
  for (const RegistryFamily& f : registry_families())
    if (f.prefix == prefix) return f;
  throw std::runtime_error("no family " + std::string(prefix));
}

TEST(NamespaceRegistry, FamilyTableOrderStemsRulesAndEmission) {
  const std::span<const RegistryFamily> table = registry_families();
  // The loops below index from both ends of the table, so a wrong size has to stop the test here.
  ASSERT_EQ(table.size(), 154u);
  // The table runs from the longest stem to the shortest, and equal lengths go by prefix. The
  // first stem has 42 characters, the next three have 39 each and so stand in alphabetical order,
  // and the fifth has 38.
  const std::vector<std::string> first = {
      "quellor:flag:expertise_attestation_anomaly",
      "capacity_assurance:reversible_excluded:{domain}:{version}",
      "quellor:flag:coordinated_voting_cluster", "quellor:flag:out_of_distribution_voting",
      "capacity_assurance:reversible_pending:{domain}:{version}"};
  // These eight stems are all five characters long, such as "chat:" and "duty:", so only the
  // prefix order separates them.
  const std::vector<std::string> last = {"chat:*",  "duty:{kind}",        "file:{version}",
                                         "film:*",  "goal:{scale}",       "need:{domain}:{kind}",
                                         "news:*",  "vote:{contribution_id}"};
  for (std::size_t i = 0; i < first.size(); ++i) EXPECT_EQ(table[i].prefix, first[i]);
  // Counts back from the end: with 154 rows and eight expected prefixes, the compared rows are 146
  // to 153.
  for (std::size_t i = 0; i < last.size(); ++i)
    EXPECT_EQ(table[table.size() - last.size() + i].prefix, last[i]);

  // A stem is the prefix up to its first wildcard or placeholder, with the colon before it kept. A
  // prefix that has neither is its own stem.
  EXPECT_EQ(family("accord:*").stem, "accord:");
  EXPECT_EQ(family("trust:{job}:{version}").stem, "trust:");
  EXPECT_EQ(family("accord:human_dignity").stem, "accord:human_dignity");

  // The rule is optional, and reading through an empty optional is undefined, so its presence is
  // asserted before the members are read.
  ASSERT_TRUE(family("trust:{job}:{version}").reserved_rule);
  EXPECT_EQ(family("trust:{job}:{version}").reserved_rule->rule, "reserved (see table)");
  EXPECT_EQ(family("trust:{job}:{version}").reserved_rule->vr_ref, "VR 3.1.1");
  EXPECT_EQ(family("accord:*").reserved_rule->rule, "accord_holder-only");
  EXPECT_EQ(family("accord:*").reserved_rule->vr_ref, "VR 3.4.1");
  // Counts the families that carry a rule at all, whatever its text; the other 92 of the 154 have
  // none.
  EXPECT_EQ(std::count_if(table.begin(), table.end(),
                          [](const RegistryFamily& f) { return f.reserved_rule.has_value(); }),
            62);

  EXPECT_EQ(family("provenance:build_manifest:{target}").emission_kind,
            EmissionKind::BuildManifest);
  // A family can have an emission kind of its own without a reserved rule, so neither field may be
  // taken as a sign of the other.
  EXPECT_FALSE(family("provenance:build_manifest:{target}").reserved_rule);
  EXPECT_EQ(family("system:*").emission_kind, EmissionKind::SubstrateSelfReport);
  EXPECT_EQ(family("transport:{kind}").emission_kind, EmissionKind::SubstrateSelfReport);
  // The reverse case: this family has a reserved rule, as checked above, and still falls into the
  // general emission kind.
  EXPECT_EQ(family("accord:*").emission_kind, EmissionKind::Other);

  const RegistryFamily& drill = family("accord:invoke:drill:{drill_id}");
  // The prefix splits at its colons into accord, invoke, drill and {drill_id}. The size is
  // asserted because index 3 is read next.
  ASSERT_EQ(drill.segments.size(), 4u);
  // The braces stay in the segment text; the class is what marks it as a placeholder.
  EXPECT_EQ(drill.segments[3].segment, "{drill_id}");
  EXPECT_EQ(drill.segments[3].segment_class, SegmentClass::value);
  EXPECT_EQ(family("blog:*").segments[1].segment_class, SegmentClass::wildcard);
}

TEST(NamespaceRegistry, FamilyHeads) {
  const std::span<const std::string> heads = registry_family_heads();
  // There are fewer heads than the 154 families because families such as "accord:*" and
  // "accord:human_dignity" share the head "accord:".
  ASSERT_EQ(heads.size(), 103u);
  EXPECT_EQ(heads.front(), "accord:");
  EXPECT_EQ(heads.back(), "witness_diversity:");
  EXPECT_TRUE(std::is_sorted(heads.begin(), heads.end()));
  // Membership is by the exact head with its closing colon. Empty text, the bare word and a longer
  // prefix that starts with a registered head are all refused.
  EXPECT_FALSE(is_registered_family_head(""));
  EXPECT_TRUE(is_registered_family_head("accord:"));
  EXPECT_TRUE(is_registered_family_head("self:"));
  EXPECT_FALSE(is_registered_family_head("accord"));
  EXPECT_FALSE(is_registered_family_head("accord:human_dignity"));
  // The head is cut just after the first colon, so later segments play no part. Text without a
  // colon comes back whole.
  EXPECT_EQ(family_head("trust:charter:v1"), "trust:");
  EXPECT_EQ(family_head("scores"), "scores");
}

TEST(NamespaceRegistry, RowTypesAndCarrierPatterns) {
  // The section is optional in a registry document, so its presence is asserted before anything is
  // read through it.
  const std::optional<RowTypes>& row_types = registry_row_types();
  ASSERT_TRUE(row_types);
  // Vector equality is positional, so the order of the structural types is checked along with
  // their names.
  EXPECT_EQ(row_types->structural,
            (std::vector<std::string>{"scores", "delegates_to", "supersedes", "withdraws",
                                      "recants"}));
  EXPECT_EQ(row_types->refusal, "attestation_type_unregistered");
  const std::span<const CarrierPattern> carriers = registry_carrier_patterns();
  ASSERT_EQ(carriers.size(), 2u);
  EXPECT_EQ(carriers[0].row.kind, "holds_bytes");
  EXPECT_EQ(carriers[1].row.kind, "key_grant");
  // Each row carries a sample of its own, and the expression built from that row has to accept it.
  for (const CarrierPattern& c : carriers) EXPECT_TRUE(c.expression.matches(c.row.sample));
  // The pattern must cover the whole text. A trailing newline, a ninth hex digit and a leading
  // character each break one end of an otherwise good value.
  EXPECT_FALSE(carriers[0].expression.matches("holds_bytes:sha256:0a1b2c3d\n"));
  EXPECT_FALSE(carriers[0].expression.matches("holds_bytes:sha256:0a1b2c3d0"));
  EXPECT_FALSE(carriers[0].expression.matches("xholds_bytes:sha256:0a1b2c3d"));
  // The version is part of the pattern, so a v2 grant is not a key_grant carrier here.
  EXPECT_FALSE(carriers[1].expression.matches("key_grant:epoch:v2"));
  EXPECT_TRUE(carriers[1].expression.matches("key_grant:stream:v1"));
}

TEST(NamespaceRegistry, ViewsBuildOnceUnderConcurrentFirstCallers) {
  std::vector<std::thread> threads;
  // The slots exist before any thread starts and each thread writes only its own, so the vector
  // needs no lock. Joining makes the writes visible to the comparison.
  std::vector<const void*> seen(8);
  for (std::size_t i = 0; i < seen.size(); ++i)
    threads.emplace_back([&, i] { seen[i] = registry_family_heads().data(); });
  for (std::thread& t : threads) t.join();
  // A second build would put the heads in other storage, so equal data pointers show that all
  // eight callers got the same view.
  EXPECT_TRUE(std::all_of(seen.begin(), seen.end(), [&](const void* p) { return p == seen[0]; }));
}

// A registry of two families, `n_families` as given, row types optional.
std::string small_registry(int n_families, bool with_row_types = true,
                           std::string carrier_pattern = "^a:[0-9]$") {
  // The fragment starts with a comma because it is appended after n_families inside _meta; left
  // empty, it still gives valid JSON. The pattern goes in unescaped, so a caller would have to
  // escape a quote or backslash itself.
  std::string row_types =
      with_row_types ? R"(,"row_types":{"structural":["scores"],"carriers":[{"kind":"a","pattern":")" +
                           carrier_pattern +
                           R"(","sample":"a:1","token":"a:{n}"}],"refusal":"r","compare":"c","vr_ref":"v"})"
                     : "";
  // The text holds two families whatever n_families says, which is how a count mismatch is made.
  // "b" is written before "a" so that sorting shows, and the "odd" class and the null vr_ref feed
  // the fallback checks.
  return R"({"_meta":{"vr_version":"1","source_sha256":"0","n_families":)" +
         std::to_string(n_families) + row_types +
         R"(},"families":[
      {"prefix":"b:{x}","vr_section":"3.1.2","owning_component":"node",
       "segments":[{"segment":"b","class":"literal"},{"segment":"{x}","class":"odd"}],
       "reserved_rule":{"rule":"mine","vr_ref":null}},
      {"prefix":"a:*","vr_section":"3.1.1","owning_component":"node",
       "segments":[{"segment":"a","class":"literal"},{"segment":"*","class":"wildcard"}]}]})";
}

// Returns the fault's message, or "no fault" when the build succeeds, which starts with none of
// the expected texts. Exceptions of another type are not caught and fail the test.
std::string fault_of(auto&& build) {
  try {
    build();
  } catch (const NamespaceRegistryFault& fault) {
    return fault.what();
  }
  return "no fault";
}

TEST(NamespaceRegistry, BuildsOverOtherTextsAndTheirFaults) {
  const std::vector<RegistryFamily> table = build_family_table(small_registry(2));
  ASSERT_EQ(table.size(), 2u);
  // Equal stem lengths ("a:", "b:") fall back to prefix order.
  EXPECT_EQ(table[0].prefix, "a:*");
  EXPECT_EQ(table[1].prefix, "b:{x}");
  // The segment of unknown class is left out; the null vr_ref falls back to the section.
  EXPECT_EQ(table[1].segments.size(), 1u);
  // The reference is made from the family's own section, "3.1.2", with "VR " put in front.
  EXPECT_EQ(table[1].reserved_rule->vr_ref, "VR 3.1.2");

  // With a start position of 0, rfind can match only at the beginning, so a result of 0 means the
  // message starts with this text. What follows it is left open.
  EXPECT_EQ(fault_of([] { build_family_table(small_registry(1)); }).rfind(
                "manifest self-consistency: families[] != _meta.n_families", 0),
            0u);
  // The count check is the family table's alone.
  EXPECT_TRUE(build_row_types(small_registry(1)));
  // A registry without row types is not a fault: the view is empty, and the carrier patterns built
  // from it are an empty list.
  EXPECT_FALSE(build_row_types(small_registry(2, false)));
  EXPECT_TRUE(build_carrier_patterns(build_row_types(small_registry(2, false))).empty());

  EXPECT_EQ(fault_of([] { build_family_table("{"); }).rfind("vendored namespace_registry.json is valid", 0), 0u);
  std::string duplicate = small_registry(2);
  // Puts a second vr_version into _meta. The text is otherwise well formed, so the repeated member
  // alone causes the refusal.
  duplicate.insert(duplicate.find("\"n_families\""), R"("vr_version":"2",)");
  EXPECT_EQ(fault_of([&] { build_row_types(duplicate); }).rfind("vendored namespace_registry.json is valid", 0), 0u);
  std::string wrong_type = small_registry(2);
  // The 20 is the length of the replaced text, "vr_section":"3.1.1" with its quotes and colon. The
  // result is still valid JSON, but a number stands where the family table needs a string.
  wrong_type.replace(wrong_type.find(R"("vr_section":"3.1.1")"), 20, R"("vr_section":311)");
  EXPECT_EQ(fault_of([&] { build_family_table(wrong_type); }).rfind("vendored namespace_registry.json is valid", 0), 0u);

  // Redundant anchors change nothing; a pattern that does not compile is a fault.
  const std::vector<CarrierPattern> doubled =
      build_carrier_patterns(build_row_types(small_registry(2, true, "^^a:[0-9]$$")));
  EXPECT_TRUE(doubled[0].expression.matches("a:1"));
  EXPECT_FALSE(doubled[0].expression.matches("a:12"));
  // The bracket is never closed. As a JSON string the pattern is fine, so the fault concerns the
  // expression and not the document.
  EXPECT_EQ(fault_of([] { build_carrier_patterns(build_row_types(small_registry(2, true, "a:[0-9"))); })
                .rfind("a vendored carrier pattern compiles", 0),
            0u);
}

}  // namespace
}  // namespace fenra::federation::namespaces
