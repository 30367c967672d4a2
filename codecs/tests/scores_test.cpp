/*
 * Checks how composed verdicts and pages of scores are read from JSON bytes and written back. The
 * two treat an absent value differently: a verdict leaves its empty optional members out, while a
 * page writes `next_cursor` even when it is null. Both also read from arrays, where elements stand
 * in member order.
 */
#include "fenra/codecs/scores.hpp"

#include <gtest/gtest.h>

#include <string>

#include "fenra/base/json/reader.hpp"

namespace fenra::codecs {
namespace {

namespace json = base::json;
using records::ComposedVerdict;
using records::ScoresPage;

// Takes the reading function as an argument so that verdicts and pages share one helper. An empty
// result means the text was read, which fails a comparison with any expected message.
template <typename Read>
std::string error_of(Read read, const std::string& text) {
  try {
    read(text);
  } catch (const json::ParseError& e) {
    return e.what();
  }
  return "";
}

TEST(ComposedVerdictCodec, NoneIsLeftOutAndReadMissingOrNull) {
  const std::string bare = R"({"band":"Weak","contributor_count":2,"open_contradictions":0,)"
                           R"("policy_applied":"vr-4.4.2-signed-mean"})";
  const std::string full =
      R"({"band":"WellEstablished","contributor_count":7,"witness_diversity":"established",)"
      R"("open_contradictions":1,"age_of_head":{"secs":6,"nanos":500000000},)"
      R"("policy_applied":"vr-4.4.2-boolean-min","trace":{"a":[1],"b":null}})";
  struct Case {
    std::string text;
    std::string written;
  };
  // Several spellings lead to one written form. In the last row the span `[5,1500000000]` becomes
  // 6 seconds and 500000000 nanoseconds, and the trace's members come out as `a`, `b` although
  // they were given as `b`, `a`.
  const Case cases[] = {
      {bare, bare},
      {R"({"band":"Weak","contributor_count":2,"witness_diversity":null,)"
       R"("open_contradictions":0,"age_of_head":null,"policy_applied":"vr-4.4.2-signed-mean",)"
       R"("trace":null})",
       bare},
      {R"(["Weak",2,null,0,null,"vr-4.4.2-signed-mean"])", bare},
      {full, full},
      // The span's nanoseconds of a second or more are carried into its seconds.
      {R"(["WellEstablished",7,"established",1,[5,1500000000],"vr-4.4.2-boolean-min",)"
       R"({"b":null,"a":[1]}])",
       full},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const ComposedVerdict verdict = read_composed_verdict_bytes(c.text);
    EXPECT_EQ(write_composed_verdict(verdict), c.written);
    EXPECT_EQ(read_composed_verdict(json::parse(c.text)), verdict);
  }

  struct Refusal {
    const char* text;
    const char* error;
  };
  // The overflow row has the largest 64-bit count of seconds, and its 1000000000 nanoseconds carry
  // one more, which no longer fits. The four-element array is reported as length 5, so that number
  // is not a plain count of the elements given; 5 is the zero-based place of `policy_applied`.
  const Refusal refusals[] = {
      {R"({"age_of_head":{"secs":1,"nanos":0,"millis":5}})",
       "unknown field `millis`, expected `secs` or `nanos` at line 1 column 43"},
      {R"({"age_of_head":{"secs":18446744073709551615,"nanos":1000000000}})",
       "overflow deserializing Duration at line 1 column 63"},
      {R"({"band":"weak"})",
       "unknown variant `weak`, expected one of `Refuted`, `Contested`, `Weak`, `Supported`, "
       "`WellEstablished`, `InsufficientWitnesses` at line 1 column 14"},
      {R"(["Weak",2,null,0])",
       "invalid length 5, expected struct ComposedVerdict with 7 elements at line 1 column 17"},
  };
  for (const Refusal& c : refusals) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(error_of(read_composed_verdict_bytes, c.text), c.error);
  }
}

TEST(ScoresPageCodec, NextCursorIsAlwaysWritten) {
  const std::string last = R"({"items":[],"next_cursor":null})";
  const std::string more =
      R"({"items":[],"next_cursor":{"version":"v1","last_asserted_at":"2026-01-01T00:00:00Z",)"
      R"("last_attestation_id":"a9"}})";
  for (const std::string& text : {last, more}) {
    SCOPED_TRACE(text);
    EXPECT_EQ(write_scores_page(read_scores_page_bytes(text)), text);
  }
  // In an object a missing `next_cursor` reads as null, but the array form must hold both
  // elements: `[[],null]` reads and `[[]]` is refused. `items` has no default in either form.
  EXPECT_EQ(write_scores_page(read_scores_page_bytes(R"({"items":[]})")), last);
  EXPECT_EQ(write_scores_page(read_scores_page_bytes("[[],null]")), last);
  EXPECT_EQ(error_of(read_scores_page_bytes, "[[]]"),
            "invalid length 1, expected struct ScoresPage with 2 elements at line 1 column 4");
  EXPECT_EQ(error_of(read_scores_page_bytes, R"({"next_cursor":null})"),
            "missing field `items` at line 1 column 20");
}

}  // namespace
}  // namespace fenra::codecs
