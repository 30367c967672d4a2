/*
 * Checks that delegation graphs survive reading and writing unchanged, that different spellings of
 * an edge give equal records, and that malformed edges are refused with exact messages. Two edge
 * texts at the top are pasted into larger graph texts. The byte comparison therefore depends on
 * those texts already having the writer's member order and time format.
 */
#include "fenra/codecs/delegation_graph.hpp"

#include <gtest/gtest.h>

#include <string>

#include "fenra/base/instant.hpp"
#include "fenra/base/json/reader.hpp"
#include "test_support.hpp"

namespace fenra::codecs {
namespace {

using records::DelegationEdge;
using records::DelegationGraph;
using records::DepthOutcome;
using records::WithdrawalEntry;
using test_support::parse_message_of;

// Has no `withdrawn_by` member, and the round trip expects none in the output: an edge that was
// not withdrawn is written without the member, not with a null.
const std::string kEdge =
    R"({"from_key":"r","to_key":"k","scope":"infra:serve","granted_at":"2026-01-01T00:00:00Z",)"
    R"("evidence_refs":["a1"],"depth":1})";
// The half second must come back as `.500`, three digits, while whole seconds such as granted_at
// are written without a fraction.
const std::string kWithdrawnEdge =
    R"({"from_key":"k","to_key":"m","scope":"infra:serve","granted_at":"2026-01-02T00:00:00Z",)"
    R"("evidence_refs":[],"withdrawn_by":{"key_id":"k","withdrawn_at":"2026-02-01T00:00:00.500Z",)"
    R"("kind":"recants"},"depth":2})";

TEST(DelegationGraphCodec, GraphRoundTripsByteForByte) {
  const std::string written = R"({"root_key":"r","max_depth":16,"edges":[)" + kEdge + "," +
                              kWithdrawnEdge + R"(],"depth_outcome":"beyond_cap_self_verify"})";
  const DelegationGraph graph = read_delegation_graph_text(written);
  ASSERT_EQ(graph.edges.size(), 2u);
  EXPECT_EQ(graph.edges[1].withdrawn_by,
            (WithdrawalEntry{"k", base::parse_rfc3339("2026-02-01T00:00:00.500Z"), "recants"}));
  EXPECT_EQ(graph.depth_outcome, DepthOutcome::beyond_cap_self_verify);
  EXPECT_EQ(write_delegation_graph(graph), written);

  // Defaults: no depth outcome reads as within_cap and is written; an empty graph keeps [].
  const DelegationGraph empty = read_delegation_graph_text(R"(["r",5,[]])");
  EXPECT_EQ(empty, (DelegationGraph{"r", 5, {}, DepthOutcome::within_cap}));
  EXPECT_EQ(write_delegation_graph(empty),
            R"({"root_key":"r","max_depth":5,"edges":[],"depth_outcome":"within_cap"})");
}

TEST(DelegationGraphCodec, EdgeFormsReadAlike) {
  const DelegationGraph plain =
      read_delegation_graph_text(R"({"root_key":"r","max_depth":1,"edges":[)" + kEdge + "]}");
  // at(0) throws on an empty list, so a graph that lost its edge fails here instead of reading out
  // of bounds.
  const DelegationEdge& edge = plain.edges.at(0);
  EXPECT_FALSE(edge.withdrawn_by.has_value());
  // Each form must equal the edge in `plain`. 02:00 at +02:00 is 00:00Z, the same instant as in
  // kEdge. The array form has no names, so the null must hold the sixth place for depth to be read
  // from the seventh.
  const std::string forms[] = {
      // withdrawn_by null, an unknown member, an offset converted to UTC, members reordered.
      R"({"depth":1,"weight":0.5,"withdrawn_by":null,"evidence_refs":["a1"],)"
      R"("granted_at":"2026-01-01T02:00:00+02:00","scope":"infra:serve","to_key":"k",)"
      R"("from_key":"r"})",
      R"(["r","k","infra:serve","2026-01-01T00:00:00Z",["a1"],null,1])",
  };
  for (const std::string& form : forms) {
    SCOPED_TRACE(form);
    const DelegationGraph g =
        read_delegation_graph_text(R"({"root_key":"r","max_depth":1,"edges":[)" + form + "]}");
    EXPECT_EQ(g, plain);
  }
  EXPECT_EQ(read_withdrawal_entry_text(R"(["k","2026-02-01T02:00:00+02:00","withdraws"])"),
            (WithdrawalEntry{"k", base::parse_rfc3339("2026-02-01T00:00:00Z"), "withdraws"}));
}

TEST(DelegationGraphCodec, Refusals) {
  struct Case {
    std::string edge;  // placed as the graph's only edge
    const char* error;
  };
  // Both number cases fail for different reasons: -1 is an integer out of range for u64, while 1.5
  // is the wrong type. A repeated `depth` is reported although required members are missing too,
  // so duplicates are caught while members are read and missing ones afterwards. A date without a
  // time ends too early for the time parser.
  const Case cases[] = {
      {R"({"from_key":"r","to_key":"k","scope":"s","granted_at":"2026-01-01T00:00:00Z",)"
       R"("depth":1})",
       "missing field `evidence_refs`"},
      {R"(["r","k","s","2026-01-01T00:00:00Z",[],null])",
       "invalid length 6, expected struct DelegationEdge with 7 elements"},
      {R"(["r","k","s","2026-01-01",[],null,1])", "premature end of input"},
      {R"(["r","k","s","2026-01-01T00:00:00Z",[],null,-1])",
       "invalid value: integer `-1`, expected u64"},
      {R"(["r","k","s","2026-01-01T00:00:00Z",[],null,1.5])",
       "invalid type: floating point `1.5`, expected u64"},
      {R"({"depth":1,"depth":1})", "duplicate field `depth`"},
      {R"(["r","k","s","2026-01-01T00:00:00Z",[],["k","2026-01-01T00:00:00Z"],1])",
       "invalid length 2, expected struct WithdrawalEntry with 3 elements"},
      {R"(["r","k","s","2026-01-01T00:00:00Z",[],{"key_id":"k",)"
       R"("withdrawn_at":"2026-01-01T00:00:00Z"},1])",
       "missing field `kind`"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.edge);
    EXPECT_EQ(
        parse_message_of([&] {
          read_delegation_graph_text(R"({"root_key":"r","max_depth":1,"edges":[)" + c.edge + "]}");
        }),
        c.error);
  }
  // `edges` has no default, so an empty graph must still say `[]`; a left-out depth_outcome is
  // accepted.
  EXPECT_EQ(
      parse_message_of([] { read_delegation_graph_text(R"({"root_key":"r","max_depth":1})"); }),
      "missing field `edges`");
  // Variant words are matched with their case. With two choices the message joins them with `or`
  // instead of listing them after `one of`.
  EXPECT_EQ(parse_message_of([] { read_delegation_graph_text(R"(["r",1,[],"Within_Cap"])"); }),
            "unknown variant `Within_Cap`, expected `within_cap` or `beyond_cap_self_verify`");
}

}  // namespace
}  // namespace fenra::codecs
