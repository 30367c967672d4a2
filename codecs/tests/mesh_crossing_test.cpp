/*
 * Pins the JSON text that mesh crossing outcomes are written as, by comparing whole strings so
 * that spelling and member order both count. One table sends outcomes through the text writer and
 * the value builder, and a second varies just the audience inside a crossed outcome. Both tables
 * get their crossed outcomes from one helper, whose fixed values reappear in the expected texts.
 */
#include "fenra/codecs/mesh_crossing.hpp"

#include <gtest/gtest.h>

#include <string>

#include "fenra/base/json/canonical.hpp"

namespace fenra::codecs {
namespace {

namespace r = records;

// The id, the age of 1500, the two kinds and the false flag are fixed here, so changing one means
// changing the expected texts below.
r::MeshCrossing crossing(r::Audience audience, r::CrossingCustody custody) {
  return r::MeshCrossing{"att-1", std::move(audience), std::move(custody), 1500,
                         r::Replicates{{"attestation", "blob"}, false}};
}

TEST(MeshCrossingOutcomeJson, EveryVariantWritesItsTagAndMembers) {
  namespace o = r::mesh_crossing_outcome;
  // The age in the last row is signed: -20 is written as -20, not clamped to zero.
  const struct {
    r::MeshCrossingOutcome outcome;
    const char* text;
  } cases[] = {
      {crossing(r::audience::Federation{}, r::crossing_custody::ActorSigned{}),
       R"({"outcome":"crossed","attestation_id":"att-1","audience":"federation",)"
       R"("custody":{"kind":"actor_signed"},"age_at_crossing_ms":1500,)"
       R"("replicates":{"kinds":["attestation","blob"],"discoverable":false}})"},
      {crossing(r::audience::Family{"fam"},
                r::crossing_custody::ActorSignedNodeCoScrubbed{"2026-03-01T10:00:00.123Z"}),
       R"({"outcome":"crossed","attestation_id":"att-1","audience":{"family":{"family_key_id":"fam"}},)"
       R"("custody":{"kind":"actor_signed_node_co_scrubbed","cosigned_at":"2026-03-01T10:00:00.123Z"},)"
       R"("age_at_crossing_ms":1500,"replicates":{"kinds":["attestation","blob"],"discoverable":false}})"},
      {o::AlreadyInMesh{"a"}, R"({"outcome":"already_in_mesh","attestation_id":"a"})"},
      {o::AlreadyWidened{"p"}, R"({"outcome":"already_widened","prior_attestation_id":"p"})"},
      {o::AwaitingActor{"a", -20},
       R"({"outcome":"awaiting_actor","attestation_id":"a","age_ms":-20})"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(write_mesh_crossing_outcome(c.outcome), c.text);
    // The value form holds the same members, ordered by key.
    EXPECT_EQ(base::json::jcs_canonical_bytes(mesh_crossing_outcome_value(c.outcome)),
              base::json::jcs_canonical_bytes(base::json::parse(c.text)));
  }
}

TEST(MeshCrossingOutcomeJson, AudienceForms) {
  const struct {
    r::Audience audience;
    const char* text;
  } cases[] = {
      {r::audience::SelfOnly{}, R"("self_only")"},
      {r::audience::Community{"c"}, R"({"community":{"community_key_id":"c"}})"},
      {r::audience::Affiliations{"c"}, R"({"affiliations":{"community_key_id":"c"}})"},
      {r::audience::Species{}, R"("species")"},
      {r::audience::Biosphere{}, R"("biosphere")"},
  };
  for (const auto& c : cases) {
    const std::string text =
        write_mesh_crossing_outcome(crossing(c.audience, r::crossing_custody::ActorSigned{}));
    // Searching with the key before and the comma after ties the match to the whole audience
    // member.
    EXPECT_NE(text.find(std::string(R"("audience":)") + c.text + ","), std::string::npos) << text;
  }
}

}  // namespace
}  // namespace fenra::codecs
