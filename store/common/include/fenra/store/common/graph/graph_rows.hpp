#pragma once

// Row helpers both backends of the graph store share.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "fenra/store/common/graph/graph_node.hpp"

namespace fenra::store::graph {

// The eleven columns a node row is decoded from, by name, in the node's field order.
inline constexpr std::string_view kNodeColumns =
    "node_id, scope, node_type, attributes, version, updated_by, updated_at, created_at, "
    "signature, signing_key_id, signature_verified";

// The node columns of a traversal's result, over the node table's alias n.
inline constexpr std::string_view kKhopNodeColumns =
    "n.node_id, n.scope, n.node_type, n.attributes, n.version, n.updated_by, n.updated_at, "
    "n.created_at, n.signature, n.signing_key_id, n.signature_verified";

// The eight columns an edge row is decoded from, in the edge's field order.
inline constexpr std::string_view kEdgeColumns =
    "edge_id, source_node_id, target_node_id, scope, relationship, weight, attributes, "
    "created_at";

// The condition selecting a node's edges in a direction, over ?1 / $1 (the id) and ?2 / $2
// (the scope word).
std::string edge_direction_condition(EdgeDirection direction, bool postgres);

// A traversal's refusals in order, each an invalid argument: a depth of 0, a depth beyond
// kMaxKhopDepth, no relationship, a per-level limit of 0.
void check_traversal(const TraversalConfig& config);
// The expression naming the node at the far end of a followed edge e from frontier row f.
std::string_view khop_next_node(EdgeDirection direction);
// The condition joining frontier row f to the edges e it follows, over ?2 / $2 (the scope) and
// ?3 / $3 (the relationships: a JSON array on SQLite, a text array on PostgreSQL).
std::string khop_join_condition(EdgeDirection direction, bool postgres);

struct Utf8Fault {
  std::size_t valid_up_to = 0;  // bytes before the bad sequence
  std::size_t length = 0;       // bytes of the bad sequence; 0 when the text ends inside it
};

std::optional<Utf8Fault> find_invalid_utf8(std::string_view text);
// "invalid UTF-8 at byte {} (sequence length {}); attributes column is {} bytes total. hex (±32
// around failure, [] = invalid bytes): {}. ascii context (• = non-printable): {}. original
// error: {}".
std::string describe_invalid_utf8(std::string_view text, const Utf8Fault& fault);

// A stored version as the node's 32-bit field; throws base::Error when it does not fit.
std::int32_t narrow_version(std::int64_t stored);

// The refusals of every upsert, in order, before any statement runs: a negative expected
// version, a node version below 1, then the attributes cap. Answers the attributes text.
std::string checked_upsert_attributes(const GraphNode& node, std::int32_t expected_version,
                                      bool bulk_import);

// A soft delete of a node whose attributes are no JSON object: the mark has nowhere to go, so
// both stores refuse it and change nothing rather than count a delete they did not mark.
[[noreturn]] void refuse_unmarkable(std::string_view node_id, GraphScope scope);

// An instant cut (not rounded) to the microsecond both stores keep.
base::Instant to_micros(base::Instant instant);

// A page holding exactly `limit` nodes continues after its last one; a shorter page ends the
// walk.
void set_next_cursor(NodeListPage& page, std::int64_t limit);

}  // namespace fenra::store::graph
