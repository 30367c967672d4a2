// The static features of a trace, read from its JSON form, and their JSON value form.

#include <gtest/gtest.h>

#include <string>

#include "fenra/base/json/reader.hpp"
#include "fenra/base/json/writer.hpp"
#include "fenra/codecs/trace_features.hpp"
#include "fenra/engine/trace/static_features.hpp"

namespace fenra::engine::trace {
namespace {

namespace json = base::json;

// Passes empty declared axes, so the tests that go through here check only what is read out of the
// trace itself.
records::Features features_of(const std::string& trace_json) {
  return extract_static_features(json::parse(trace_json), {});
}

// Goes through the codec's JSON value form and writes it with sorted keys, so that a whole object
// can be compared with one literal string.
std::string features_text(const records::Features& features) {
  return json::write_compact_sorted(codecs::features_value(features));
}

// Four shapes count as no components: a missing member, an empty array, an object where an array
// belongs, and a top level that is not an object. None is an error. The declared axes still come
// through, since they are taken from the caller and not from the trace, and absent features are
// written as null or as empty containers rather than left out.
TEST(StaticFeatures, ATraceWithoutComponentsHasEveryFeatureEmpty) {
  records::DeclaredCohortAxes declared;
  declared.agent_role = "assistant";
  for (const char* trace : {R"({})", R"({"components":[]})", R"({"components":{}})", "[1]"}) {
    const records::Features f = extract_static_features(json::parse(trace), declared);
    EXPECT_EQ(f.declared, declared) << trace;
    EXPECT_EQ(features_text(f),
              R"({"component_blobs":{},"cost_estimate":0.0,"declared":{"agent_role":"assistant",)"
              R"("agent_template":null,"deployment_domain":null,"deployment_region":null,)"
              R"("deployment_trust_mode":null,"deployment_type":null},"model_class":{"kind":)"
              R"("Unknown"},"models_used":[],"observation_weights":{"alternatives_considered":)"
              R"(null,"conscience_checks_count":null,"context_tokens":null,"conversation_turns":)"
              R"(null,"memory_count":null},"step_timestamps":{"action_result":null,"aspdma":null,)"
              R"("conscience":null,"dma_results":null,"idma":null,"snapshot":null,)"
              R"("thought_start":null,"tsaspdma":null},"total_tokens":0})")
        << trace;
  }
}

// Last and first go by position in the array, not by time: the second DMA_RESULTS is at
// 10:00+02:00, which is 08:00Z, and it replaces the first one's 10:00:00.120Z although it is
// earlier.
TEST(StaticFeatures, StepInstantsTakeTheLastComponentBlobsTheFirst) {
  const records::Features f = features_of(R"({"components":[
    {"event_type":"DMA_RESULTS","timestamp":"2025-03-01T10:00:00.120Z","data":{"n":1}},
    {"event_type":"DMA_RESULTS","timestamp":"2025-03-01 10:00:00+02:00","data":{"n":2}},
    {"event_type":"ACTION_RESULT","timestamp":"2025-03-01T10:00:00","n":3},
    {"event_type":"THOUGHT_START","timestamp":"2025-03-01T10:00:00Z trailing"},
    {"event_type":"dma_results","timestamp":"2025-03-01T11:00:00Z","data":{"n":4}},
    {"event_type":"IDMA_RESULT","timestamp":"2025-03-01T09:00:00.120Z","data":"text"},
    "not a component"]})");
  // The offset is applied; an instant without an offset or with trailing text is ignored.
  const json::Value steps = codecs::features_value(f).find("step_timestamps")->as_object();
  // ACTION_RESULT shows that the two readings are independent: its timestamp has no offset, so the
  // step stays null, yet its blob is kept below. The fraction .120 of idma survives, while a whole
  // second is written without one.
  EXPECT_EQ(json::write_compact_sorted(steps),
            R"({"action_result":null,"aspdma":null,"conscience":null,)"
            R"("dma_results":"2025-03-01T08:00:00Z","idma":"2025-03-01T09:00:00.120Z",)"
            R"("snapshot":null,"thought_start":null,"tsaspdma":null})");
  // The first DMA_RESULTS wins the blob; a component without data is its own blob; a data of
  // any type is kept; lower-case event types match nothing.
  EXPECT_EQ(
      json::write_compact_sorted(codecs::features_value(f).find("component_blobs")->as_object()),
      R"({"action_result":{"event_type":"ACTION_RESULT","n":3,)"
      R"("timestamp":"2025-03-01T10:00:00"},"dma_results":{"n":1},"idma_result":"text"})");
}

TEST(StaticFeatures, ObservationWeights) {
  struct Case {
    const char* name;
    const char* component;
    // The whole weights object, so each case also proves that the other weights stay null.
    const char* weights;
    std::int64_t total_tokens;
  };
  // A candidate member of the wrong type is passed over for the next: "checks":"x" gives way to
  // the three ethical_checks, and action_options 7 to the two evaluated_actions. An empty list
  // leaves null, not 0. For tokens the two bad values differ: 12.0 falls through to total_tokens
  // and gives 900, while -5 ends the search with null. A context known only as text is counted
  // from its length, ten bytes giving 2.
  const Case cases[] = {
      {"checks of the first array member",
       R"({"event_type":"CONSCIENCE_RESULT","data":{"checks":"x","ethical_checks":[1,2,3]}})",
       R"({"alternatives_considered":null,"conscience_checks_count":3,"context_tokens":null,"conversation_turns":null,"memory_count":null})",
       0},
      {"passed flags counted by presence",
       R"({"event_type":"CONSCIENCE_RESULT","data":{"entropy_passed":false,"coherence_passed":true}})",
       R"({"alternatives_considered":null,"conscience_checks_count":2,"context_tokens":null,"conversation_turns":null,"memory_count":null})",
       0},
      {"no check leaves the weight", R"({"event_type":"CONSCIENCE_RESULT","data":{"checks":[]}})",
       R"({"alternatives_considered":null,"conscience_checks_count":null,"context_tokens":null,"conversation_turns":null,"memory_count":null})",
       0},
      {"alternatives",
       R"({"event_type":"ASPDMA_RESULT","data":{"action_options":7,"evaluated_actions":[1,2]}})",
       R"({"alternatives_considered":2,"conscience_checks_count":null,"context_tokens":null,"conversation_turns":null,"memory_count":null})",
       0},
      {"snapshot counts",
       R"({"event_type":"SNAPSHOT_AND_CONTEXT","data":{"relevant_memories":[1],"context_tokens":40,"conversation_history":[1,2]}})",
       R"({"alternatives_considered":null,"conscience_checks_count":null,"context_tokens":40,"conversation_turns":2,"memory_count":1})",
       40},
      {"a negative count stops the token rule",
       R"({"event_type":"SNAPSHOT_AND_CONTEXT","data":{"context_tokens":-5,"total_tokens":900}})",
       R"({"alternatives_considered":null,"conscience_checks_count":null,"context_tokens":null,"conversation_turns":null,"memory_count":null})",
       0},
      {"12.0 is not an integer",
       R"({"event_type":"SNAPSHOT_AND_CONTEXT","data":{"context_tokens":12.0,"total_tokens":900}})",
       R"({"alternatives_considered":null,"conscience_checks_count":null,"context_tokens":900,"conversation_turns":null,"memory_count":null})",
       900},
      {"gathered context by bytes",
       R"({"event_type":"SNAPSHOT_AND_CONTEXT","data":{"gathered_context":"0123456789"}})",
       R"({"alternatives_considered":null,"conscience_checks_count":null,"context_tokens":2,"conversation_turns":null,"memory_count":null})",
       2},
      {"weights of other types are not read",
       R"({"event_type":"DMA_RESULTS","data":{"relevant_memories":[1],"checks":[1]}})",
       R"({"alternatives_considered":null,"conscience_checks_count":null,"context_tokens":null,"conversation_turns":null,"memory_count":null})",
       0},
  };
  for (const Case& c : cases) {
    // Each component is the only one in its trace, so no case can lean on another.
    const records::Features f = features_of(std::string(R"({"components":[)") + c.component + "]}");
    EXPECT_EQ(json::write_compact_sorted(*codecs::features_value(f).find("observation_weights")),
              c.weights)
        << c.name;
    // In these cases the total equals the context_tokens weight, or 0 where that weight is null.
    EXPECT_EQ(f.total_tokens, c.total_tokens) << c.name;
  }
}

TEST(StaticFeatures, ModelsAreListedInTraceOrderAndTheFirstNamesTheClass) {
  const records::Features f = features_of(R"({"components":[
    {"event_type":"LLM_CALL","data":{"models_used":["m1",7,"m2"]}},
    {"event_type":"ROUND_COMPLETE","data":{"models_used":["m1"]}},
    {"event_type":"UNKNOWN","data":{"models_used":"m3"}}]})");
  // Repeats are kept, so m1 appears twice. The number 7 is dropped without losing the rest of its
  // array, and nothing is taken from the third component, whose models_used is a string and not an
  // array.
  EXPECT_EQ(f.models_used, (std::vector<std::string>{"m1", "m2", "m1"}));
  EXPECT_EQ(json::write_compact_sorted(*codecs::features_value(f).find("model_class")),
            R"({"kind":"Named","value":"m1"})");
  // The components do carry data, but none of these three event types yields a blob.
  EXPECT_TRUE(f.component_blobs.empty());
}

}  // namespace
}  // namespace fenra::engine::trace
