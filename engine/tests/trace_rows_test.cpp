// The batch reader's format rules and the decomposition of a trace into its rows.

#include "fenra/engine/trace/trace_rows.hpp"

#include <gtest/gtest.h>

#include <string>

#include "fenra/codecs/complete_trace.hpp"
#include "fenra/engine/trace/ingest_error.hpp"
#include "trace_test_support.hpp"

namespace fenra::engine::trace {
namespace {

using records::ReasoningEventType;
using test::component;
using test::make_trace;

// Tables of inputs and expected outcomes drive the batch reader, the split of a trace into event
// and LLM call rows, the totals read from an action result, and the reading of a trace envelope.
// An accepted case has its result checked, and a refused one has its error compared by token, text
// or both. The batch reader takes JSON text, decompose_trace takes a trace already in memory, and
// rows_from_trace_envelope takes parsed JSON and answers with no rows where decompose_trace would
// throw. The tests share no state, so their order does not matter.
std::string nested(int depth) {
  std::string open, close;
  // Counting from 1 makes the number itself a level: nested(3) is [[1]]. With the data object
  // around it, nested(32) makes 32 containers and must pass, while nested(33) makes 33 and must be
  // refused.
  for (int i = 1; i < depth; ++i) {
    open += "[";
    close += "]";
  }
  return open + "1" + close;
}

TEST(ParseBatchEnvelope, FormatRulesInOrder) {
  records::CompleteTrace ok = make_trace("t1");
  records::CompleteTrace needs_profile = make_trace("t2", "2.7.9");
  // A 2.7.9 trace from make_trace comes with a profile, so it has to be removed to reach the
  // missing-field refusal.
  needs_profile.deployment_profile.reset();
  records::CompleteTrace deep = make_trace("t3");
  deep.components[0] =
      component(ReasoningEventType::ThoughtStart, R"({"attempt_index":0,"v":)" + nested(33) + "}");
  records::CompleteTrace at_limit = make_trace("t4");
  at_limit.components[0] =
      component(ReasoningEventType::ThoughtStart, R"({"attempt_index":0,"v":)" + nested(32) + "}");

  // Some bodies break two rules at once to fix which one is reported: an unknown version wins over
  // an empty event list, and a first trace with data too deep wins over a second trace without its
  // profile.
  const struct {
    std::string name;
    std::string body;
    std::string token;  // empty: accepted
    std::string text;
  } cases[] = {
      {"valid", test::batch_body({ok}), "", ""},
      {"not json", "{", "schema_malformed_json", "malformed JSON: "},
      {"empty object", "{}", "schema_malformed_json",
       "malformed JSON: missing field `events` at line 1 column 2"},
      {"unsupported version", test::batch_body({ok}, "2.7.1"), "schema_unsupported_version",
       "unsupported trace_schema_version: 2.7.1; supported = [\"2.7.0\", \"2.7.9\", "
       "\"2.7.legacy\", \"3.0.0\"]"},
      {"no events", test::batch_body({}), "schema_missing_field", "missing required field: events"},
      {"version beats empty", test::batch_body({}, "V2.7.0"), "schema_unsupported_version", ""},
      {"2.7.9 trace without profile", test::batch_body({ok, needs_profile}), "schema_missing_field",
       "missing required field: deployment_profile"},
      {"data too deep", test::batch_body({deep, needs_profile}), "schema_data_too_deep",
       "component data blob exceeds max depth (32)"},
      {"data at the limit", test::batch_body({at_limit}), "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.token.empty()) {
      EXPECT_NO_THROW(parse_batch_envelope(c.body));
      continue;
    }
    try {
      parse_batch_envelope(c.body);
      // The parser reports by throwing, so reaching this line means the bad body was accepted;
      // without it such a case would pass unnoticed.
      ADD_FAILURE() << "accepted";
    } catch (const TraceSchemaError& e) {
      EXPECT_EQ(e.token(), c.token);
      // Only the leading part is compared, as long as the expected text. An empty text therefore
      // matches any message, which leaves "version beats empty" to be judged by its token.
      EXPECT_EQ(std::string(e.what()).substr(0, c.text.size()), c.text);
      // Wrapping the schema error for the ingest must keep the token, put "schema: " before the
      // message and still count as the sender's rejection.
      const IngestError ingest = IngestError::schema(e);
      EXPECT_EQ(ingest.token(), c.token);
      EXPECT_EQ(std::string(ingest.what()), "schema: " + std::string(e.what()));
      EXPECT_TRUE(ingest.is_rejection());
    }
  }
}

// An absent index reads as 0 at 2.7.0 but is an error at 2.7.9. The upper limit is inclusive: 1024
// passes and 1025 does not. A JSON 2.0 is refused even though its value is whole, because the type
// is checked and not just the value.
TEST(DecomposeTrace, AttemptIndexRules) {
  const struct {
    const char* version;
    const char* data;
    std::optional<std::uint32_t> attempt;  // none: refused with `text`
    const char* text;
  } cases[] = {
      {"2.7.0", R"({})", 0, ""},
      {"2.7.9", R"({})", std::nullopt, "missing required field: attempt_index"},
      {"2.7.0", R"({"attempt_index":1024})", 1024, ""},
      {"2.7.0", R"({"attempt_index":1025})", std::nullopt,
       "attempt_index out of range: got 1025, max 1024"},
      {"2.7.0", R"({"attempt_index":-1})", std::nullopt,
       "attempt_index must be non-negative, got -1"},
      {"2.7.0", R"({"attempt_index":"3"})", std::nullopt,
       "field attempt_index has wrong type in component data: expected integer, got string"},
      {"2.7.legacy", R"({"attempt_index":2.0})", std::nullopt,
       "field attempt_index has wrong type in component data: expected integer, got number"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.version) + " " + c.data);
    // The last argument 0 leaves the trace without components, so the one pushed next is the one
    // that becomes event 0.
    records::CompleteTrace t = make_trace("t", c.version, 0);
    t.components.push_back(component(ReasoningEventType::DmaResults, c.data));
    // This asks whether an index is expected, not whether it is nonzero: the first case expects 0
    // and still takes the accepting branch.
    if (c.attempt) {
      EXPECT_EQ(decompose_trace(t).events.at(0).attempt_index, *c.attempt);
    } else {
      try {
        decompose_trace(t);
        ADD_FAILURE() << "accepted";
      } catch (const TraceSchemaError& e) {
        // The whole message is compared here, not a prefix, so the wording and the numbers in it
        // are fixed.
        EXPECT_EQ(std::string(e.what()), c.text);
      }
    }
  }
}

TEST(DecomposeTrace, RowsCarryTheTraceAndTheirComponent) {
  records::CompleteTrace t = make_trace("t9", "2.7.0", 0);
  t.cohort_scope = "family";
  t.cohort_target_id = "fam-1";
  // The agent name here is a number and the cognitive state is absent. Both rows are still
  // expected to carry "planner" and "work" from the second component, so these fields are drawn
  // from the trace as a whole and not from the row's own component.
  t.components.push_back(
      component(ReasoningEventType::ThoughtStart,
                R"({"agent_name":7,"step_point":"start","llm_calls":3,"cost_usd":1.5})"));
  t.components.push_back(component(
      ReasoningEventType::ActionResult,
      R"({"agent_name":"planner","cognitive_state":"work","llm_calls":3,"tokens_total":40,"cost_cents":250})"));
  const TraceRows rows = decompose_trace(t);
  // The rows are indexed below, so a wrong count has to end the test here.
  ASSERT_EQ(rows.events.size(), 2u);
  for (const records::TraceEventRow& row : rows.events) {
    EXPECT_EQ(row.agent_name, "planner");
    EXPECT_EQ(row.cognitive_state, "work");
    EXPECT_TRUE(row.signature_verified);
    EXPECT_FALSE(row.pii_scrubbed);
    EXPECT_EQ(row.verification_source, records::VerificationSource::Persist);
    EXPECT_EQ(row.cohort_scope, "family");
    EXPECT_EQ(row.cohort_target_id, "fam-1");
    // Decomposition alone must leave the scrub fields unset; a single one that is set makes the
    // whole expression true and fails the check.
    EXPECT_FALSE(row.original_content_hash || row.scrub_signature || row.scrub_key_id ||
                 row.scrub_timestamp || row.scrub_ner_ran || row.scrub_applied_trace_level ||
                 row.scrub_model_digest);
  }
  EXPECT_EQ(rows.events[0].step_point, "start");
  // Costs belong to actions only.
  EXPECT_FALSE(rows.events[0].cost_llm_calls || rows.events[0].cost_usd);
  // The counts come from the second component's own data, and its 250 cents become 2.5 dollars.
  EXPECT_EQ(rows.events[1].cost_llm_calls, 3);
  EXPECT_EQ(rows.events[1].cost_tokens, 40);
  EXPECT_EQ(rows.events[1].cost_usd, 2.5);
  // A count named llm_calls in an action result is a total and makes no LLM call row.
  EXPECT_TRUE(rows.llm_calls.empty());
}

TEST(ActionResultTotals, EachTotalReadsOnlyAFittingNumber) {
  const struct {
    const char* data;
    // The initialisers are positional: LLM calls, tokens, cost in dollars, carbon in grams. When
    // both costs are numbers the dollars win, so 0.4 stands although 25 cents would give 0.25. A
    // count written as 3.0 or as a string leaves its total unset, and 4294967297, which is 2^32 +
    // 1, becomes 1.
    ActionResultTotals totals;
  } cases[] = {
      {R"({"llm_calls":3,"tokens_total":1200,"cost_cents":25})", {3, 1200, 0.25, std::nullopt}},
      {R"({"cost_usd":0.4,"cost_cents":25,"carbon_grams":1.5})", {{}, {}, 0.4, 1.5}},
      // A cost in dollars that is not a number falls through to the cents.
      {R"({"cost_usd":"0.4","cost_cents":7})", {{}, {}, 0.07, std::nullopt}},
      {R"({"llm_calls":3.0,"tokens_total":"9","carbon_grams":"2"})", {}},
      // Counts keep their low 32 bits.
      {R"({"llm_calls":4294967297})", {1, {}, {}, {}}},
  };
  for (const auto& c : cases) {
    // Equality on the totals is exact, so the conversion from cents must yield the very double
    // written in the table, 0.25 for 25 and 0.07 for 7.
    EXPECT_EQ(action_result_totals(component(ReasoningEventType::ActionResult, c.data)), c.totals)
        << c.data;
  }
  // Fitting numbers in a component of another type are ignored, and the totals stay empty.
  EXPECT_EQ(action_result_totals(component(ReasoningEventType::ThoughtStart,
                                           R"({"llm_calls":3,"carbon_grams":1.5})")),
            ActionResultTotals{});
}

TEST(DecomposeTrace, LlmCallRows) {
  // The object is left open on purpose: each case that uses it appends its own members and the
  // closing brace.
  const std::string summary =
      R"({"handler_name":"h","service_name":"s","duration_ms":12,"status":"ok","attempt_index":0)";
  // Without parent fields a 2.7.0 call names itself as parent, LlmCall at attempt 0, while 2.7.9
  // demands the type first and then the attempt. A prompt_tokens of -1 is accepted; 2147483648 is
  // one above the largest signed 32-bit number. The status word is case-sensitive, so "OK" is no
  // variant.
  const struct {
    const char* version;
    std::string data;
    std::optional<ReasoningEventType> parent;  // none: refused with `text`
    std::uint32_t parent_attempt;
    const char* text;
  } cases[] = {
      {"2.7.0", summary + "}", ReasoningEventType::LlmCall, 0, ""},
      {"2.7.9", summary + "}", std::nullopt, 0, "missing required field: data.parent_event_type"},
      {"2.7.9", summary + R"(,"parent_event_type":"DMA_RESULTS"})", std::nullopt, 0,
       "missing required field: data.parent_attempt_index"},
      {"2.7.9",
       summary +
           R"(,"parent_event_type":"DMA_RESULTS","parent_attempt_index":4,"prompt_tokens":-1})",
       ReasoningEventType::DmaResults, 4, ""},
      {"2.7.0", summary + R"(,"status2":1,"prompt_tokens":2147483648})", std::nullopt, 0,
       "malformed JSON: "},
      {"2.7.0",
       R"({"handler_name":"h","service_name":"s","duration_ms":1,"status":"OK","attempt_index":0})",
       std::nullopt, 0, "malformed JSON: unknown variant `OK`"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.version) + " " + c.data);
    records::CompleteTrace t = make_trace("t", c.version, 0);
    records::TraceComponent call = component(ReasoningEventType::LlmCall, "{}");
    const base::json::Value data = base::json::parse(c.data);
    // Members are copied one by one, so whatever the helper already placed in the data stays
    // unless the case names the same key.
    for (const auto& [key, value] : data.as_object()) call.data[key] = value;
    t.components.push_back(call);
    if (c.parent) {
      const TraceRows rows = decompose_trace(t);
      ASSERT_EQ(rows.llm_calls.size(), 1u);
      EXPECT_EQ(rows.llm_calls[0].parent_event_type, *c.parent);
      EXPECT_EQ(rows.llm_calls[0].parent_attempt_index, c.parent_attempt);
      // The 12 comes from the shared summary. The one case with another duration is refused and
      // never gets here, so a new accepted case must keep this value.
      EXPECT_EQ(rows.llm_calls[0].duration_ms, 12.0);
      // No timestamp in the summary: the component's.
      EXPECT_EQ(rows.llm_calls[0].ts, call.timestamp.instant);
      EXPECT_EQ(rows.llm_calls[0].trace_id, "t");
    } else {
      try {
        decompose_trace(t);
        ADD_FAILURE() << "accepted";
      } catch (const TraceSchemaError& e) {
        const std::string text = c.text;
        // The expected token is derived from the text, which works because the refusals in this
        // table begin with either "missing" or "malformed JSON". A case with another kind of
        // refusal would need its own token column.
        EXPECT_EQ(e.token(),
                  text.starts_with("missing") ? "schema_missing_field" : "schema_malformed_json")
            << e.what();
        EXPECT_EQ(std::string(e.what()).substr(0, std::string(c.text).size()), c.text);
      }
    }
  }
}

TEST(RowsFromTraceEnvelope, OnlyAWholeCompleteTraceOfTheFirstVersionGivesRows) {
  records::CompleteTrace good = make_trace("t-env", "2.7.0", 0);
  good.components.push_back(component(ReasoningEventType::ThoughtStart, R"({"attempt_index":2})"));
  // At 2.7.9 a component without attempt_index cannot be decomposed, yet the trace can still be
  // written and read back. That separates a failure of the decomposition from a failure of the
  // reading.
  records::CompleteTrace refused = make_trace("t-bad", "2.7.9", 0);
  refused.components.push_back(component(ReasoningEventType::ThoughtStart, R"({})"));
  const std::string good_text = codecs::write_complete_trace(good);
  const std::string refused_text = codecs::write_complete_trace(refused);
  // The dimension must match exactly: another version, a trailing space, a number or its absence
  // gives no rows, and so does an envelope that is not an object.
  const struct {
    std::string envelope;
    bool rows;
  } cases[] = {
      {R"({"dimension":"trace:complete:v1","trace":)" + good_text + "}", true},
      {R"({"dimension":"trace:complete:v2","trace":)" + good_text + "}", false},
      {R"({"dimension":"trace:complete:v1 ","trace":)" + good_text + "}", false},
      {R"({"dimension":7,"trace":)" + good_text + "}", false},
      {R"({"trace":)" + good_text + "}", false},
      {R"({"dimension":"trace:complete:v1"})", false},
      {R"({"dimension":"trace:complete:v1","trace":"text"})", false},
      {R"({"dimension":"trace:complete:v1","trace":{"trace_id":"t"}})", false},
      // The trace reads, but its decomposition fails.
      {R"({"dimension":"trace:complete:v1","trace":)" + refused_text + "}", false},
      {"[" + good_text + "]", false},
      {R"("trace:complete:v1")", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.envelope);
    // A refusal must come back as an empty optional; an exception escaping from here would fail
    // the test.
    const std::optional<TraceRows> rows = rows_from_trace_envelope(base::json::parse(c.envelope));
    ASSERT_EQ(rows.has_value(), c.rows);
    if (!c.rows) continue;
    ASSERT_EQ(rows->events.size(), 1u);
    EXPECT_EQ(rows->events[0].trace_id, "t-env");
    // The index 2 shows that the component's own value came through, since an absent one would
    // read as 0 at this version.
    EXPECT_EQ(rows->events[0].attempt_index, 2u);
  }
}

}  // namespace
}  // namespace fenra::engine::trace
