// The data of an LLM_CALL component read at ingest: the object and the array form, the five
// required members, the signed and unsigned integer ranges, the wire words, and the refusals
// with the reader's texts.

#include <gtest/gtest.h>

#include <string>

#include "fenra/base/json/reader.hpp"
#include "fenra/engine/trace/trace_rows.hpp"

namespace fenra::engine::trace {
namespace {

// Checks how read_llm_call_summary turns parsed JSON into an LlmCallSummary. Texts are built by
// concatenation: this constant carries the members that must be present but no braces, so a test
// can wrap it as it stands or append further members before closing. The read helper lets
// exceptions through for the accepting tests, while refusal turns one into its message so that a
// table of bad inputs can be compared as strings. The array test builds its input by position and
// does not use the constant.
constexpr const char* kRequired =
    R"("handler_name":"h","service_name":"llm","duration_ms":12,"status":"ok","attempt_index":0)";

LlmCallSummary read(const std::string& text) {
  return read_llm_call_summary(base::json::parse(text));
}

// The refusal's text, or "decoded".
std::string refusal(const std::string& text) {
  // Parsing and decoding both run inside the try, so malformed JSON and a well-formed value of the
  // wrong shape are reported alike.
  try {
    read(text);
  } catch (const std::exception& error) {
    return error.what();
  }
  return "decoded";
}

TEST(LlmCallSummary, TheFiveRequiredMembersAloneDecodeWithEveryOptionalAbsent) {
  const LlmCallSummary s = read(std::string("{") + kRequired + "}");
  EXPECT_EQ(s.handler_name, "h");
  EXPECT_EQ(s.service_name, "llm");
  EXPECT_EQ(s.duration_ms, 12.0);
  EXPECT_EQ(s.status, records::LlmCallStatus{});
  EXPECT_EQ(s.attempt_index, 0u);
  // Setting three members and leaving the rest at their defaults lets one comparison cover the
  // optional members too: a reader that filled one in would break the equality.
  LlmCallSummary bare;
  bare.handler_name = "h";
  bare.service_name = "llm";
  bare.duration_ms = 12;
  EXPECT_EQ(s, bare);

  // This text holds status twice, once from kRequired and once at the end, and is still accepted.
  // 4294967295 is the greatest 32-bit unsigned value.
  const LlmCallSummary more = read(
      std::string("{") + kRequired +
      R"(,"prompt_tokens":-1,"parent_event_type":null,"cost_usd":null,"temperature":0.7,)"
      R"("timestamp":"2026-05-01T02:00:00+02:00","parent_attempt_index":4294967295,)"
      R"("status":"rate_limited"})");
  EXPECT_EQ(more.prompt_tokens, -1);
  EXPECT_FALSE(more.parent_event_type);
  EXPECT_FALSE(more.cost_usd);
  // 02:00 at offset +02:00 is midnight UTC, so the offset has to be subtracted to get 1777593600.
  EXPECT_EQ(more.timestamp, (base::Instant{1'777'593'600, 0}));
  EXPECT_EQ(more.parent_attempt_index, 4294967295u);
}

TEST(LlmCallSummary, RefusalsCarryTheReadersTexts) {
  const std::string head = std::string("{") + kRequired;
  struct Case {
    std::string text;
    std::string contains;  // empty: refused, with any text
  };
  // 2147483648 is one past the signed 32-bit maximum; 3.0 and 1e3 are refused for an integer
  // member although their values are whole.
  const Case cases[] = {
      {R"({"status":"ok","attempt_index":0,"duration_ms":1})", "missing field `handler_name`"},
      {R"({"handler_name":"h","service_name":"s","attempt_index":0})",
       "missing field `duration_ms`"},
      {R"({"handler_name":"h","service_name":"s","duration_ms":1})", "missing field `status`"},
      {R"({"handler_name":"h","service_name":"s","duration_ms":1,"status":"ok"})",
       "missing field `attempt_index`"},
      {R"({"handler_name":"h","service_name":"llm","duration_ms":12,"status":"OK",)"
       R"("attempt_index":0})",
       ""},
      {R"({"handler_name":"h","service_name":"llm","duration_ms":12,"status":"ok",)"
       R"("attempt_index":-1})",
       ""},
      {head + R"(,"prompt_tokens":2147483648})", ""},
      {head + R"(,"prompt_tokens":3.0})", ""},
      {head + R"(,"completion_tokens":1e3})", ""},
      {head + R"(,"parent_event_type":"llm_call"})", ""},
      {head + R"(,"model":null,"handler_name":null})", ""},
      {head + R"(,"timestamp":"yesterday"})", ""},
      {"null", ""},
      {R"("h")", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const std::string text = refusal(c.text);
    EXPECT_NE(text, "decoded");
    if (!c.contains.empty()) EXPECT_NE(text.find(c.contains), std::string::npos) << text;
  }
  // The control case: the same head with correctly spelled words decodes, so the refusals built on
  // it come from the members they append.
  EXPECT_EQ(refusal(head + R"(,"parent_event_type":"LLM_CALL","status":"other_error"})"),
            "decoded");
}

TEST(LlmCallSummary, TheArrayFormHoldsExactlyTwentyTwoValues) {
  std::string values = R"("h","llm",null,12.5,"timeout")";
  // Five values stand before the loop, which adds eleven nulls to make 16; the 3 is then the
  // seventeenth, and the tail's five bring the array to 22.
  for (int i = 5; i < 16; ++i) values += ",null";
  values += ",3";  // attempt_index
  const std::string tail = R"(,"DMA_RESULTS",null,null,null,null)";
  const LlmCallSummary s = read("[" + values + tail + "]");
  EXPECT_EQ(s.duration_ms, 12.5);
  EXPECT_EQ(s.attempt_index, 3u);
  EXPECT_EQ(s.parent_event_type, records::ReasoningEventType::DmaResults);
  // One null fewer than the tail gives 21 values; the longer text below has 23.
  const std::string shorter = refusal("[" + values + R"(,"DMA_RESULTS",null,null,null])");
  EXPECT_NE(shorter.find("struct LlmCallSummary with 22 elements"), std::string::npos) << shorter;
  const std::string longer = refusal("[" + values + tail + ",null]");
  EXPECT_NE(longer.find("fewer elements in array"), std::string::npos) << longer;
}

}  // namespace
}  // namespace fenra::engine::trace
