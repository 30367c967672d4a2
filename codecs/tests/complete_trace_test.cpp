#include "fenra/codecs/complete_trace.hpp"

#include <gtest/gtest.h>

#include <string>

#include "fenra/base/json/reader.hpp"
#include "fenra/base/json/writer.hpp"
#include "test_support.hpp"

namespace fenra::codecs {
namespace {

namespace json = base::json;
using records::CompleteTrace;
using records::TraceLevel;
using test_support::error_of;

// The required members only, in table order.
const std::string kIds = R"("trace_id":"tr","thought_id":"th",)";
const std::string kBody = R"("agent_id_hash":"ah","started_at":"2026-01-01T00:00:00.000+00:00",)"
                          R"("completed_at":"2026-01-01 00:00:01Z","trace_level":"generic",)";
const std::string kComponents = R"("components":[],)";
const std::string kSignature = R"("signature":"c2ln","signature_key_id":"agent-key")";

std::string object(const std::string& members) { return "{" + members + "}"; }

TEST(CompleteTraceCodec, DefaultsAreFilledAndOnlyTheVersionIsWrittenBack) {
  CompleteTrace trace = read_complete_trace_text(object(kIds + kBody + kComponents + kSignature));
  EXPECT_EQ(trace.trace_schema_version, "2.7.legacy");
  EXPECT_EQ(trace.cohort_scope, "federation");
  EXPECT_EQ(trace.trace_level, TraceLevel::Generic);
  EXPECT_FALSE(trace.task_id || trace.deployment_profile || trace.cohort_target_id ||
               trace.signature_ml_dsa_65 || trace.pubkey_ml_dsa_65 || trace.pqc_key_id);
  // Timestamps come back as the texts they were read from.
  EXPECT_EQ(
      write_complete_trace(trace),
      object(kIds + kBody + R"("trace_schema_version":"2.7.legacy",)" + kComponents + kSignature));

  json::Value value = complete_trace_to_value(trace);
  std::string keys;
  for (const auto& [key, member] : value.as_object()) keys += key + " ";
  EXPECT_EQ(keys,
            "agent_id_hash completed_at components signature signature_key_id started_at "
            "thought_id trace_id trace_level trace_schema_version ");
  EXPECT_EQ(read_complete_trace(value), trace);
}

TEST(CompleteTraceCodec, PresenceAndOmissionOnWriting) {
  struct Case {
    std::string extra;    // after the required members
    std::string written;  // the members written besides the required ones and the version
  };
  const Case cases[] = {
      {R"(,"task_id":null,"deployment_profile":null,"cohort_target_id":null,)"
       R"("signature_ml_dsa_65":null,"pubkey_ml_dsa_65":null,"pqc_key_id":null)",
       ""},
      {R"(,"cohort_scope":"federation")", ""},
      {R"(,"cohort_scope":"family","cohort_target_id":"fam-1")",
       R"("cohort_scope":"family","cohort_target_id":"fam-1",)"},
      {R"(,"cohort_scope":"Federation")", R"("cohort_scope":"Federation",)"},
      {R"(,"cohort_scope":"")", R"("cohort_scope":"",)"},
      // Extra members are skipped and not written back.
      {R"(,"agent_name":"x","nested":{"a":[1,{"b":null}]})", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.extra);
    CompleteTrace trace =
        read_complete_trace_text(object(kIds + kBody + kComponents + kSignature + c.extra));
    EXPECT_EQ(write_complete_trace(trace),
              object(kIds + kBody + R"("trace_schema_version":"2.7.legacy",)" + kComponents +
                     c.written + kSignature));
  }
}

TEST(CompleteTraceCodec, FullTraceRoundTrips) {
  const std::string full = object(
      R"("trace_id":"tr","thought_id":"th","task_id":"task","agent_id_hash":"ah",)"
      R"("started_at":"2025-03-01T10:00:00.500+01:00","completed_at":"2025-03-01t10:00:01z",)"
      R"("trace_level":"full_traces","trace_schema_version":"9.9.\"9",)"
      R"("components":[{"component_type":"observation","event_type":"THOUGHT_START",)"
      R"("timestamp":"2025-03-01T10:00:00.500+01:00","data":{"n":1.50},"agent_id_hash":"ah"}],)"
      R"("deployment_profile":{"agent_role":"r","agent_template":"t","deployment_domain":"d",)"
      R"("deployment_type":"y","deployment_region":null,"deployment_trust_mode":"m"},)"
      R"("cohort_scope":"community","cohort_target_id":"c-1","signature":"c2ln",)"
      R"("signature_key_id":"k","signature_ml_dsa_65":"bWw=","pubkey_ml_dsa_65":"cGs=",)"
      R"("pqc_key_id":"k-pq")");
  CompleteTrace trace = read_complete_trace_text(full);
  EXPECT_EQ(write_complete_trace(trace), full);
  EXPECT_EQ(trace.started_at.instant, base::parse_rfc3339("2025-03-01T09:00:00.5Z"));
  EXPECT_EQ(read_complete_trace_bytes(full), trace);
  EXPECT_EQ(read_complete_trace(json::parse(full)), trace);
  EXPECT_EQ(read_complete_trace(complete_trace_to_value(trace)), trace);
  EXPECT_EQ(json::write_compact(complete_trace_to_value(trace)),
            json::write_compact_sorted(json::parse(full)));
}

TEST(CompleteTraceCodec, ArrayForm) {
  const std::string fields[] = {R"("tr")",
                                R"("th")",
                                "null",
                                R"("ah")",
                                R"("2026-01-01T00:00:00Z")",
                                R"("2026-01-01T00:00:01Z")",
                                R"("detailed")",
                                R"("3.0.0")",
                                "[]",
                                "null",
                                R"("self")",
                                "null",
                                R"("sig")",
                                R"("key")",
                                R"("ml")",
                                R"("pk")",
                                R"("pq")"};
  auto array = [&](std::size_t n) {
    std::string out = "[";
    for (std::size_t i = 0; i < n; ++i) out += (i ? "," : "") + fields[i];
    return out + "]";
  };
  CompleteTrace fourteen = read_complete_trace_text(array(14));
  EXPECT_EQ(fourteen.signature_key_id, "key");
  EXPECT_FALSE(fourteen.signature_ml_dsa_65 || fourteen.pubkey_ml_dsa_65 || fourteen.pqc_key_id);
  CompleteTrace all = read_complete_trace_text(array(17));
  EXPECT_EQ(all.pqc_key_id, "pq");
  EXPECT_EQ(all.cohort_scope, "self");
  EXPECT_EQ(read_complete_trace(json::parse(array(17))), all);

  // The invalid length names the next required field's position.
  struct Case {
    std::size_t elements;
    std::size_t length;
  };
  for (Case c : {Case{0, 0}, Case{2, 3}, Case{7, 8}, Case{12, 12}, Case{13, 13}}) {
    SCOPED_TRACE(c.elements);
    const std::string text = array(c.elements);
    const std::string expected = "invalid length " + std::to_string(c.length) +
                                 ", expected struct CompleteTrace with 17 elements";
    EXPECT_EQ(error_of([&] { read_complete_trace_text(text); }),
              expected + " at line 1 column " + std::to_string(text.size()));
    EXPECT_EQ(error_of([&] { read_complete_trace(json::parse(text)); }), expected);
  }
  const std::string eighteen = array(17).substr(0, array(17).size() - 1) + ",1]";
  EXPECT_EQ(error_of([&] { read_complete_trace_text(eighteen); }),
            "trailing characters at line 1 column " + std::to_string(eighteen.size() - 1));
  EXPECT_EQ(error_of([&] { read_complete_trace(json::parse(eighteen)); }),
            "invalid length 18, expected fewer elements in array");
}

TEST(CompleteTraceCodec, RefusalTexts) {
  const std::string base = kIds + kBody + kComponents + kSignature;
  struct Case {
    std::string text;
    std::string error;  // without the position
  };
  const Case cases[] = {
      {object(R"("thought_id":"th",)" + kBody + kComponents + R"("signature_key_id":"k")"),
       "missing field `trace_id`"},
      {object(kIds + kBody + kComponents + R"("signature_key_id":"k")"),
       "missing field `signature`"},
      {object(base + R"(,"cohort_scope":null)"), "invalid type: null, expected a string"},
      {object(base + R"(,"trace_schema_version":null)"), "invalid type: null, expected a string"},
      {object(base + R"(,"signature":"again")"), "duplicate field `signature`"},
      {object(kIds + R"("started_at":"2026-01-01",)" + kBody.substr(kBody.find("\"completed_at")) +
              kComponents + kSignature),
       "premature end of input"},
      {object(base + R"(,"components":{})"), "duplicate field `components`"},
      {object(kIds + kBody + R"("components":{},)" + kSignature),
       "invalid type: map, expected a sequence"},
      {object(kIds + kBody + R"("components":[{"component_type":"action"}],)" + kSignature),
       "missing field `event_type`"},
      {object(base + R"(,"deployment_profile":{"agent_role":"r","agent_template":"t",)"
                     R"("deployment_domain":"d","deployment_type":"y"})"),
       "missing field `deployment_trust_mode`"},
      {object(kIds +
              R"("agent_id_hash":"ah","started_at":"2026-01-01T00:00:00Z",)"
              R"("completed_at":"2026-01-01T00:00:00Z","trace_level":"debug",)" +
              kComponents + kSignature),
       "unknown variant `debug`, expected one of `generic`, `detailed`, `full_traces`"},
      {"7", "invalid type: integer `7`, expected struct CompleteTrace"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    std::string text_error = error_of([&] { read_complete_trace_text(c.text); });
    EXPECT_EQ(text_error.substr(0, text_error.find(" at line ")), c.error);
    // A parsed tree has already collapsed a repeated key.
    if (c.error.starts_with("duplicate")) continue;
    EXPECT_EQ(error_of([&] { read_complete_trace(json::parse(c.text)); }), c.error);
  }
  EXPECT_EQ(error_of([&] { read_complete_trace_bytes(object(base + ",\"x\":\"\xff\"")); }),
            "invalid unicode code point at line 1 column " +
                std::to_string(object(base + ",\"x\":\"\xff\"").size() - 1));
  EXPECT_EQ(error_of([&] { read_complete_trace_text(object(base) + " x"); }),
            "trailing characters at line 1 column " + std::to_string(object(base).size() + 2));
}

}  // namespace
}  // namespace fenra::codecs
