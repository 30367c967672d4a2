// The built-in supersets manifest (its version, family patterns and declared load-bearing
// predicates), its two views over documents a test writes, and the supersets family lookup.

#include "fenra/federation/namespaces/supersets.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "fenra/testing/eventually.hpp"
#include "fenra/federation/namespaces/registry_rules.hpp"
#include "namespaces/document_shapes.hpp"

namespace fenra::federation::namespaces {
namespace {

TEST(SupersetsManifest, BuiltInVersionFamiliesAndFreshnessFloor) {
  EXPECT_EQ(namespace_manifest_version(), "0.3.0");
  // Equal addresses on two calls show that the version is returned by reference to one stored
  // string, not made anew for each call.
  EXPECT_EQ(&namespace_manifest_version(), &namespace_manifest_version());
  EXPECT_EQ(supersets_manifest().freshness_floor.canonical_field, "fresh_as_of");
  EXPECT_EQ(supersets_manifest().freshness_floor.merge_rule, "monotonic_max");

  const std::vector<std::string_view> families = supersets_family_prefixes();
  // The size is asserted first because front() and back() are undefined on an empty vector.
  ASSERT_EQ(families.size(), 100u);
  EXPECT_EQ(families.front(), "accord:*");
  EXPECT_EQ(families.back(), "witness_diversity:{contribution_id}");
  // The colon sorts before the underscore.
  const auto at = [&](std::string_view key) {
    // Gives the position of a key in the list; a key that is not there gives the list's size, 100.
    return std::find(families.begin(), families.end(), key) - families.begin();
  };
  // Both keys start with "capacity" and differ at the next character, a colon (58) against an
  // underscore (95) in byte order.
  EXPECT_LT(at("capacity:sustained_coherence"), at("capacity_assurance:*"));
  EXPECT_EQ(std::count_if(families.begin(), families.end(),
                          [](std::string_view key) { return key.ends_with(":*"); }),
            14);
  // Borrowed from the one document view.
  EXPECT_EQ(supersets_family_prefixes().front().data(), families.front().data());
}

TEST(SupersetsManifest, DeclaredLoadBearingPredicates) {
  // "undeclared" is a predicate that a row really holds and is not the same as having no row,
  // which null stands for.
  const struct {
    const char* family;
    const char* predicate;  // null: no row
  } cases[] = {
      {"trust:*", "always"},
      {"consent:*", "retained_replication"},
      {"trace:*", "undeclared"},
      {"watchlist:{id}", "undeclared"},
      {"scores:*", nullptr},
      {"trust:accepts:v1", nullptr},
      {"Trust:*", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.family);
    // The lookup takes a manifest key, not a dimension, and compares it exactly.
    // "trust:accepts:v1" is not resolved to "trust:*", and "Trust:*" fails on case alone.
    const std::optional<LoadBearingPredicate> found = declared_load_bearing_predicate(c.family);
    // Presence is settled before the texts are compared, so a null expected predicate is never
    // used as a string.
    ASSERT_EQ(found.has_value(), c.predicate != nullptr);
    if (found) EXPECT_EQ(found->predicate, c.predicate);
  }
  // The reason is compared whole, with its em dash, so rewording it in the manifest means changing
  // this test too.
  EXPECT_EQ(declared_load_bearing_predicate("capacity:sustained_coherence")->reason,
            "as capacity:incompleteness_awareness \u2014 composed at read time, no stored reverse "
            "edge from verdict to inputs");
  // Every declared family is a family of the document.
  const std::vector<std::string_view> families = supersets_family_prefixes();
  // Each key must have a predicate row and also be a family of the document. The reverse does not
  // hold: "scores:*" is a family, as the lookup test below shows, but has no row.
  for (const char* family :
       {"consent:*", "trust:*", "trace:*", "trace_manifest:*", "trace_summary:*", "accord:*",
        "agent_files:{kind}:{platform_or_target}", "bond_posted:{currency}",
        "capacity:incompleteness_awareness", "capacity:sustained_coherence",
        "credits:{domain}:{language}:{subject}", "dma:pdma:*", "health:liveness:{version}",
        "licensure:{authority_id}", "locality:decision:{scale}",
        "moderation_track_record:{community_key_id}", "partner_role:{role}",
        "prohibited:{category}", "watchlist:{id}"}) {
    EXPECT_TRUE(declared_load_bearing_predicate(family)) << family;
    EXPECT_NE(std::find(families.begin(), families.end(), family), families.end()) << family;
  }
}

// A document of the typed view's shape, with one part swapped by the case.
std::string document(std::string meta_sources, std::string rows, std::string floor,
                     std::string families = R"({"b:*":{},"a:{x}":{"deep":[1,{"y":null}]}})") {
  // The arguments are spliced in as raw JSON, so a case can pass a section of the wrong shape. The
  // members that no argument sets, such as archetypes, are there for the typed view to pass over.
  // n_families stays 2 even when a case gives other families.
  return R"({"_meta":{"manifest_version":"9.9.9","n_families":2,"sources":)" + meta_sources +
         R"(},"archetypes":[{"anything":true}],"field_processor_matrix":)" + rows +
         R"(,"families":)" + families + R"(,"freshness_floor":)" + floor + "}";
}
// The extra member "x" checks that unknown names under sources are ignored.
const std::string kSources = R"({"namespace_registry":"r","constitution_rev":"abc1234","x":1})";
// Holds just the two members the floor needs; the optional signer_forms is left out and has to
// read as absent.
const std::string kFloor = R"({"canonical_field":"fresh_as_of","merge_rule":"monotonic_max"})";

TEST(SupersetsManifest, TypedViewRefusesMissingSectionsAndSkipsTheRest) {
  // The second row has nothing but its field name, which is the least a row may carry. The first
  // also has a status and a typing but no processor.
  const RawManifest read = build_supersets_manifest(
      document(kSources, R"([{"field":"f","typing":"t","status":"skipped"},{"field":"g"}])",
               kFloor));
  EXPECT_EQ(read.meta.manifest_version, "9.9.9");
  EXPECT_EQ(read.meta.sources.constitution_rev, "abc1234");
  ASSERT_EQ(read.field_processor_matrix.size(), 2u);
  EXPECT_EQ(read.field_processor_matrix[0].typing, "t");
  EXPECT_FALSE(read.field_processor_matrix[1].processor);
  EXPECT_FALSE(read.freshness_floor.signer_forms);

  // Each case departs in one respect from a document that the typed view reads. The wrong version
  // type is written out by hand because document() fixes the version at "9.9.9".
  const struct {
    const char* name;
    std::string text;
  } refused[] = {
      {"floor without merge_rule",
       document(kSources, "[]", R"({"canonical_field":"fresh_as_of"})")},
      {"sources without constitution_rev",
       document(R"({"namespace_registry":"r"})", "[]", kFloor)},
      {"row without field", document(kSources, R"([{"typing":"t"}])", kFloor)},
      {"version of the wrong type",
       R"({"_meta":{"manifest_version":3,"sources":)" + kSources +
           R"(},"field_processor_matrix":[],"freshness_floor":)" + kFloor + "}"},
      {"a member twice", document(kSources, R"([{"field":"f","field":"g"}])", kFloor)},
      {"text after the object", document(kSources, "[]", kFloor) + " x"},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.name);
    try {
      (void)build_supersets_manifest(c.text);
      // Reached only if the build did not throw, that is, if a malformed document was accepted.
      ADD_FAILURE() << "read";
    } catch (const NamespaceRegistryFault& fault) {
      // Only the start of the message is fixed; the detail after the colon differs from case to
      // case.
      EXPECT_TRUE(std::string(fault.what()).starts_with(
          "vendored namespace_supersets.json is valid RawManifest: "))
          << fault.what();
    }
  }
}

TEST(SupersetsManifest, DocumentViewFamilies) {
  // Kept in a named variable because the prefixes are string views, and the text they show has to
  // outlive the comparison.
  const base::json::Value read = build_supersets_document(document(kSources, "[]", kFloor));
  // The document writes "b:*" before "a:{x}", so the expected order shows that the keys come back
  // sorted. The nested content of a family is not looked at.
  EXPECT_EQ(family_prefixes_of(read), (std::vector<std::string_view>{"a:{x}", "b:*"}));
  EXPECT_TRUE(
      family_prefixes_of(build_supersets_document(document(kSources, "[]", kFloor, "[1]")))
          .empty());
  try {
    (void)family_prefixes_of(build_supersets_document(R"({"_meta":{}})"));
    ADD_FAILURE() << "no families";
  } catch (const NamespaceRegistryFault& fault) {
    // Compared in full, since this message has no variable part. A missing families section is a
    // fault, whereas one that is an array, as above, gives an empty list.
    EXPECT_STREQ(fault.what(), "namespace_supersets.json carries a top-level families section");
  }
  // A top-level array has no members, so it is refused at the lookup of families, like an object
  // without that section.
  EXPECT_THROW((void)family_prefixes_of(build_supersets_document("[]")), NamespaceRegistryFault);
  try {
    (void)build_supersets_document("{\"families\":");
    ADD_FAILURE() << "parsed";
  } catch (const NamespaceRegistryFault& fault) {
    // The document view reports "valid JSON" where the typed view reports "valid RawManifest", so
    // the message tells which of the two builds failed.
    EXPECT_TRUE(std::string(fault.what()).starts_with(
        "vendored namespace_supersets.json is valid JSON: "));
  }
}

// The one-time view the documents are held in: racing first callers share one build, and a
// build that throws leaves the view unset for the next caller.
TEST(SupersetsManifest, ConcurrentFirstCallersWaitForOneBuild) {
  shapes::View<std::string> view;
  // Atomic because, if the view did let two builds run, the threads would increment it at the same
  // time.
  std::atomic<int> builds = 0;
  std::vector<std::thread> threads;
  std::vector<const std::string*> seen(8);
  // The ids start at zero, which stands for a caller that has not arrived yet.
  std::vector<std::atomic<pid_t>> callers(8);
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&, i] {
      // Stored before the call to get, so the building thread can see who has arrived and then
      // check whether that thread is asleep.
      callers[i] = test_support::kernel_thread_id();
      // The address of the returned reference is kept, not the text, because two separate builds
      // would give equal strings.
      seen[i] = &view.get([&] {
        ++builds;
        // The build lasts until every other caller has come and sleeps, waiting for it.
        test_support::eventually([&] {
          for (int other = 0; other < 8; ++other) {
            // The builder skips itself: it is the one running this check, so waiting for it to
            // sleep would never end.
            if (other == i) continue;
            // A caller that has stored its id may still be on its way into get, so arrival alone
            // is not enough; it must also be asleep.
            if (callers[other] == 0 || !test_support::sleeps_in_kernel(callers[other])) {
              return false;
            }
          }
          return true;
        });
        return std::string("built");
      });
    });
  }
  // The slots in seen are plain pointers, so they may be read only after every writer has been
  // joined.
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(builds.load(), 1);
  for (const std::string* value : seen) EXPECT_EQ(value, seen.front());

  // A separate view, because the first one already holds its value and would not call another
  // builder.
  shapes::View<int> failing;
  EXPECT_THROW(failing.get([]() -> int { throw NamespaceRegistryFault("broken"); }),
               NamespaceRegistryFault);
  // The result 7 shows that the second builder ran: the earlier exception was neither stored nor
  // counted as the one build.
  EXPECT_EQ(failing.get([] { return 7; }), 7);
}

TEST(SupersetsFamily, PlacesDimensionsInTheirManifestFamily) {
  const struct {
    const char* dimension;
    const char* family;  // null: none
  } cases[] = {
      {"trace:complete:v1", "trace:*"},  // no exact key: the wildcard key holds it
      {"trust:charter:v1", "trust:*"},
      {"consent:replication:v1", "consent:*"},
      {"audit_chain:hash_continuity:v1", "audit_chain:hash_continuity"},
      {"audit_chain:hash_continuity", nullptr},  // no version: refused by the matcher
      {"Trust:charter:v1", nullptr},  // refused by the matcher
      // Accepted without a family: an unregistered head finds its "<head>*" key, a registered
      // head none.
      {"scores:x:v1", "scores:*"},
      {"nosuchfamily:x:v1", nullptr},
      {"ledger:promotion:v1", nullptr},
      {"trust:charter:v1\n", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.dimension);
    // Unlike the predicate lookup, this takes a full dimension with its version and answers with
    // the manifest key it belongs to.
    const std::optional<std::string> family = superset_family_of(c.dimension);
    // On a mismatch the family that was found is printed, or an empty text if there was none.
    ASSERT_EQ(family.has_value(), c.family != nullptr) << family.value_or("");
    if (family) EXPECT_EQ(*family, c.family);
  }
  // Having a family is not enough: "trust:charter:v1" is placed in "trust:*" but is not
  // self-emitted.
  EXPECT_TRUE(is_self_emitted_score_family("trace:complete:v1"));
  EXPECT_TRUE(is_self_emitted_score_family("audit_chain:hash_continuity:v1"));
  EXPECT_FALSE(is_self_emitted_score_family("trust:charter:v1"));
  // A dimension the matcher refuses has no family, and the answer is then false, not an exception.
  EXPECT_FALSE(is_self_emitted_score_family("Trace:complete:v1"));
}

}  // namespace
}  // namespace fenra::federation::namespaces
