/*
 * Checks two codecs: the writer that turns a trust topology into JSON, and the reader that turns a
 * directory filter from JSON into a record. The topology tests build records by hand and compare
 * the exact text, which shows what is left out and what is kept. The filter tests run tables of
 * inputs, one for accepted forms and one for refusals.
 */
#include "fenra/codecs/trust_topology.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <optional>
#include <string>

#include "fenra/base/instant.hpp"
#include "test_support.hpp"

namespace fenra::codecs {
namespace {

using records::FederationDirectoryFilter;
using records::TopologyEdge;
using records::TopologyEdgeType;
using records::TopologyNode;
using records::TrustTopology;
using test_support::parse_message_of;

// Lets the edge tables below give their instants as RFC 3339 text.
base::Instant at(const char* text) { return base::parse_rfc3339(text); }

TEST(TrustTopologyCodec, EmptyTopologyKeepsBothArrays) {
  EXPECT_EQ(write_trust_topology(TrustTopology{}), R"({"nodes":[],"edges":[]})");
}

TEST(TrustTopologyCodec, LeftOutMembersAndNumbers) {
  TrustTopology topology;
  topology.nodes = {
      TopologyNode{"a", "user", "alice"},
      TopologyNode{"b", "", std::nullopt},  // no key record: exactly two members
      TopologyNode{"c", "node", ""},        // a record whose reference is empty keeps it
  };
  // The three edges vary the weight and the timestamps. An infinite weight has no JSON number and
  // is written as null, while 1.0 keeps its decimal point.
  topology.edges = {
      TopologyEdge{"b", "a", "d", "d", 3.5, TopologyEdgeType::delegated, at("2026-01-01T00:00:00Z"),
                   std::nullopt},
      TopologyEdge{"b", "c", "", "", 1.0, TopologyEdgeType::adversarial,
                   at("2026-01-02T03:04:05.120Z"), at("2026-02-01T00:00:00.000001Z")},
      TopologyEdge{"c", "a", "d", "d", std::numeric_limits<double>::infinity(),
                   TopologyEdgeType::direct, at("2026-01-01T00:00:00Z"), std::nullopt},
  };
  // An unset reference or revocation drops its key, but empty strings stay. Fractions of a second
  // come out in groups of three digits: .120 keeps its trailing zero, .000001 takes six digits,
  // and whole seconds have none.
  EXPECT_EQ(
      write_trust_topology(topology),
      R"({"nodes":[{"key_id":"a","identity_type":"user","identity_ref":"alice"},)"
      R"({"key_id":"b","identity_type":""},{"key_id":"c","identity_type":"node","identity_ref":""}],)"
      R"("edges":[{"from_key":"b","to_key":"a","purpose":"d","scope":"d","weight":3.5,)"
      R"("edge_type":"delegated","granted_at":"2026-01-01T00:00:00Z"},)"
      R"({"from_key":"b","to_key":"c","purpose":"","scope":"","weight":1.0,)"
      R"("edge_type":"adversarial","granted_at":"2026-01-02T03:04:05.120Z",)"
      R"("revoked_at":"2026-02-01T00:00:00.000001Z"},)"
      R"({"from_key":"c","to_key":"a","purpose":"d","scope":"d","weight":null,)"
      R"("edge_type":"direct","granted_at":"2026-01-01T00:00:00Z"}]})");
}

TEST(FederationDirectoryFilterCodec, ReadsObjectAndArrayForms) {
  // Expected filters list granter, grantee, purpose and the revoked flag, the same order as the
  // array form. An array may end early, even at `[]`, and the rest keeps its defaults. An unknown
  // member such as `colour` is skipped with its nested value, and an empty granter key stays a set
  // value, distinct from null.
  const struct {
    const char* text;
    FederationDirectoryFilter want;
  } cases[] = {
      {"{}", {}},
      {R"({"granter_key":"a","grantee_key":"b","purpose":"p","include_revoked":true})",
       {"a", "b", "p", true}},
      {R"({"grantee_key":"b","granter_key":null,"purpose":null,"colour":[1,{"x":2}]})",
       {std::nullopt, "b", std::nullopt, false}},
      {R"({"granter_key":""})", {"", std::nullopt, std::nullopt, false}},
      {"[]", {}},
      {R"(["a"])", {"a", std::nullopt, std::nullopt, false}},
      {R"([null,"b","p",true])", {std::nullopt, "b", "p", true}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(read_federation_directory_filter_text(c.text), c.want);
  }
}

TEST(FederationDirectoryFilterCodec, RefusesBadFilters) {
  // Null is refused for the boolean `include_revoked`, though the granter, grantee and purpose
  // accept it. An array with a fifth value is refused, whereas a shorter one is not.
  const struct {
    const char* text;
    const char* message_holds;
  } cases[] = {
      {R"({"granter_key":"a","granter_key":"b"})", "duplicate field `granter_key`"},
      {R"({"include_revoked":null})", "invalid type: null"},
      {R"({"granter_key":7})", "invalid type: integer `7`"},
      {R"({"include_revoked":"yes"})", "invalid type: string \"yes\""},
      {R"(["a","b","p",false,"extra"])", "trailing"},
      {R"("a")", "invalid type: string \"a\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const std::string message =
        parse_message_of([&] { read_federation_directory_filter_text(c.text); });
    // Only a fragment has to match; the full message is printed when it does not.
    EXPECT_NE(message.find(c.message_holds), std::string::npos) << message;
  }
}

}  // namespace
}  // namespace fenra::codecs
