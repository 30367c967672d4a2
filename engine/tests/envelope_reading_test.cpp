/*
 * Checks how an attestation envelope given as JSON text becomes an EnvelopeCore. Each test passes
 * literals through one helper, which parses the text and hands the value to the envelope reader.
 * The tests then compare typed members, the leftovers gathered in `extra`, or the exact error text
 * of a refusal.
 */
#include "fenra/engine/envelope_reading.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fenra/base/json/reader.hpp"
#include "fenra/base/json/value.hpp"
#include "fenra/records/envelope_core.hpp"
#include "fenra/records/federation_error.hpp"

namespace fenra::engine {
namespace {

namespace json = base::json;
using records::EnvelopeCore;

// Parsing comes first, so an envelope must be well-formed JSON to reach the reader's own checks.
EnvelopeCore read(const std::string& text) { return parse_envelope_core(json::parse(text)); }

TEST(EnvelopeReading, NullMembersStayAbsentAndUnnamedMembersAreKept) {
  // Three members go in and two land in `extra`: the null "dimension" is dropped, not kept as a
  // leftover.
  const EnvelopeCore core = read(R"({"dimension":null,"kind":"carrier","Dimension":"x"})");
  EXPECT_FALSE(core.dimension.has_value());
  ASSERT_EQ(core.extra.size(), 2u);  // names are compared byte for byte: "Dimension" is kept
  EXPECT_EQ(core.extra.at("kind"), json::Value("carrier"));
  EXPECT_EQ(core.extra.at("Dimension"), json::Value("x"));

  // Comparing the whole struct also proves that no typed member was set; the null nested inside
  // "c" survives, unlike one at the top level.
  EnvelopeCore expected;
  expected.extra = {{"a", json::Value(1)},
                    {"b", json::Value(json::Array{json::Value(true)})},
                    {"c", json::parse(R"({"d":null})")}};
  EXPECT_EQ(read(R"({"a":1,"b":[true],"c":{"d":null}})"), expected);
}

TEST(EnvelopeReading, ReadsTypedMembersInTheirForms) {
  EXPECT_EQ(read(R"({"scope":"family"})").scope, records::ScopeSet(std::string("family")));
  EXPECT_EQ(read(R"({"scope":["family"]})").scope,
            records::ScopeSet(std::vector<std::string>{"family"}));

  // 4294967296 is 2^32, so the window must be read as 64 bits, while 4294967295 is the largest
  // value a u32 quorum can hold.
  const EnvelopeCore core =
      read(R"({"dimension":"consent:replication:v1","attach_window_secs":4294967296,)"
           R"("witness_quorum":4294967295,"media":{"any":[1]},"recovery_commitments":{"h":"c"}})");
  EXPECT_EQ(core.dimension, "consent:replication:v1");
  EXPECT_EQ(core.attach_window_secs, 4294967296u);
  EXPECT_EQ(core.witness_quorum, 4294967295u);
  EXPECT_EQ(core.media, json::parse(R"({"any":[1]})"));
  EXPECT_EQ(core.recovery_commitments, (std::map<std::string, std::string>{{"h", "c"}}));
  // A member read into its typed field is not repeated in `extra`.
  EXPECT_TRUE(core.extra.empty());
}

TEST(EnvelopeReading, Refusals) {
  struct Case {
    std::string envelope;
    std::string what;
  };
  // The third case is a JSON string whose content looks like an object; it is refused as a string,
  // not parsed again.
  const Case cases[] = {
      {"[]", "invalid argument: attestation envelope must be a JSON object"},
      {"null", "invalid argument: attestation envelope must be a JSON object"},
      {R"("{}")", "invalid argument: attestation envelope must be a JSON object"},
      {R"({"scope":7})",
       "invalid argument: envelope parse: data did not match any variant of untagged enum "
       "ScopeSet"},
      {R"({"witness_quorum":4294967296})",
       "invalid argument: envelope parse: invalid value: integer `4294967296`, expected u32"},
      {R"({"attach_window_secs":1.5})",
       "invalid argument: envelope parse: invalid type: floating point `1.5`, expected u64"},
      {R"({"listed":true})",
       "invalid argument: envelope parse: invalid type: boolean `true`, expected a string"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.envelope);
    try {
      read(c.envelope);
      // Reached only when nothing was thrown; the failure is non-fatal, so the remaining cases
      // still run.
      ADD_FAILURE() << "read";
    } catch (const records::FederationError& e) {
      EXPECT_EQ(e.kind(), records::FederationError::Kind::InvalidArgument);
      EXPECT_EQ(e.what(), c.what);
    }
  }
}

}  // namespace
}  // namespace fenra::engine
