/*
 * Holds the row-level rules and SQL fragments for graph nodes and edges. Text read from a column
 * can be checked for valid UTF-8, with a fault located first and then described with the bytes
 * around it. Upserts and traversals have their arguments checked before any SQL is needed. The SQL
 * builders return fragments for one dialect or the other, and the caller must bind values at the
 * positions that the fragments name.
 */
#include "fenra/store/common/graph/graph_rows.hpp"

#include <algorithm>
#include <cstdio>
#include <limits>

#include "fenra/base/error.hpp"
#include "fenra/store/graph.hpp"

namespace fenra::store::graph {

namespace {

// Bytes of the sequence a lead byte opens, 0 for a byte that opens none.
std::size_t sequence_length(unsigned char lead) {
  if (lead < 0x80) return 1;
  // C0 and C1 could only start overlong forms, and bytes above F4 would pass U+10FFFF, so they
  // open nothing; neither does a continuation byte, 80 to BF.
  if (lead >= 0xC2 && lead <= 0xDF) return 2;
  if (lead >= 0xE0 && lead <= 0xEF) return 3;
  if (lead >= 0xF0 && lead <= 0xF4) return 4;
  return 0;
}

// Whether `byte` may follow `lead` at position `k` of its sequence (1-based continuation).
bool continues(unsigned char lead, std::size_t k, unsigned char byte) {
  // Some leads narrow the second byte: after E0 and F0 low values would be overlong, after ED high
  // values would be surrogates, and after F4 high values would pass U+10FFFF.
  if (k == 1) {
    if (lead == 0xE0) return byte >= 0xA0 && byte <= 0xBF;
    if (lead == 0xED) return byte >= 0x80 && byte <= 0x9F;
    if (lead == 0xF0) return byte >= 0x90 && byte <= 0xBF;
    if (lead == 0xF4) return byte >= 0x80 && byte <= 0x8F;
  }
  return byte >= 0x80 && byte <= 0xBF;
}

}  // namespace

// Reports the first fault as its start index and the number of bad bytes. Length 0 means the text
// ended inside a sequence that was valid so far.
std::optional<Utf8Fault> find_invalid_utf8(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    const auto lead = static_cast<unsigned char>(text[i]);
    const std::size_t need = sequence_length(lead);
    if (need == 0) return Utf8Fault{i, 1};
    std::size_t k = 1;
    for (; k < need; ++k) {
      // The bytes 61 E2 82 give index 1 and length 0, as the third byte of the sequence is
      // missing; 61 E2 28 gives index 1 and length 1, as 28 can't follow E2.
      if (i + k >= text.size()) return Utf8Fault{i, 0};
      if (!continues(lead, k, static_cast<unsigned char>(text[i + k]))) return Utf8Fault{i, k};
    }
    i += need;
  }
  return std::nullopt;
}

// Shows up to 32 bytes before the fault and 32 from its start on: a fault at 40 in 100 bytes shows
// 8 to 71. The fault must come from the same text.
std::string describe_invalid_utf8(std::string_view text, const Utf8Fault& fault) {
  const std::size_t from = fault.valid_up_to > 32 ? fault.valid_up_to - 32 : 0;
  // An incomplete sequence has length 0, so its marked range runs to the end of the text.
  const std::size_t bad_end =
      fault.valid_up_to + (fault.length == 0 ? text.size() - fault.valid_up_to : fault.length);
  const std::size_t to = std::min(text.size(), fault.valid_up_to + 32);
  std::string hex;
  std::string ascii;
  for (std::size_t i = from; i < to; ++i) {
    const auto byte = static_cast<unsigned char>(text[i]);
    char cell[8];
    const bool bad = i >= fault.valid_up_to && i < bad_end;
    std::snprintf(cell, sizeof cell, bad ? "[%02x]" : "%02x", byte);
    if (!hex.empty()) hex += ' ';
    hex += cell;
    if (byte >= 0x20 && byte < 0x7F) {
      ascii.push_back(static_cast<char>(byte));
    } else {
      ascii += "\xE2\x80\xA2";
    }
  }
  const std::string original =
      fault.length == 0
          ? "incomplete utf-8 byte sequence from index " + std::to_string(fault.valid_up_to)
          : "invalid utf-8 sequence of " + std::to_string(fault.length) + " bytes from index " +
                std::to_string(fault.valid_up_to);
  return "invalid UTF-8 at byte " + std::to_string(fault.valid_up_to) + " (sequence length " +
         std::to_string(fault.length) + "); attributes column is " + std::to_string(text.size()) +
         " bytes total. hex (\xC2\xB1"
         "32 around failure, [] = invalid bytes): " +
         hex + ". ascii context (\xE2\x80\xA2 = non-printable): " + ascii +
         ". original error: " + original;
}

std::int32_t narrow_version(std::int64_t stored) {
  // Checked before the cast, which would otherwise change an out-of-range version without notice.
  if (stored < std::numeric_limits<std::int32_t>::min() ||
      stored > std::numeric_limits<std::int32_t>::max()) {
    throw base::Error("out of range integral type conversion attempted");
  }
  return static_cast<std::int32_t>(stored);
}

// Returns the encoded attributes once both versions pass. An expected_version of 0 is allowed,
// while the node's own version starts at 1. Encoding comes last and can still throw when the text
// is over the cap.
std::string checked_upsert_attributes(const GraphNode& node, std::int32_t expected_version,
                                      bool bulk_import) {
  if (expected_version < 0) throw GraphError::invalid_argument("expected_version must be >= 0");
  if (node.version < 1) throw GraphError::invalid_argument("node.version must be >= 1");
  return encode_attributes(node.attributes, bulk_import);
}

// Throws on every call, so a caller needs no result from it.
void refuse_unmarkable(std::string_view node_id, GraphScope scope) {
  throw GraphError::invalid_argument("soft delete_node: attributes of (" + std::string(node_id) +
                                     ", " + std::string(scope_word(scope)) +
                                     ") are not a JSON object; nothing marked");
}

// Position 1 is the node id and 2 the scope. Numbered markers let the id appear twice for both
// directions while it is bound once.
std::string edge_direction_condition(EdgeDirection direction, bool postgres) {
  const std::string id = postgres ? "$1" : "?1";
  const std::string scope = postgres ? "$2" : "?2";
  switch (direction) {
    case EdgeDirection::outgoing:
      return "source_node_id = " + id + " AND scope = " + scope;
    case EdgeDirection::incoming:
      return "target_node_id = " + id + " AND scope = " + scope;
    case EdgeDirection::both:
      break;
  }
  return "(source_node_id = " + id + " OR target_node_id = " + id + ") AND scope = " + scope;
}

void check_traversal(const TraversalConfig& config) {
  if (config.max_depth == 0) throw GraphError::invalid_argument("max_depth must be >= 1");
  if (config.max_depth > kMaxKhopDepth) {
    throw GraphError::invalid_argument("max_depth " + std::to_string(config.max_depth) +
                                       " exceeds bound MAX_KHOP_DEPTH=" +
                                       std::to_string(kMaxKhopDepth));
  }
  // An empty list is an error, not a request to follow every relationship.
  if (config.edge_relationships.empty()) {
    throw GraphError::invalid_argument(
        "edge_relationships must be non-empty (no wildcard traversal)");
  }
  if (config.per_level_limit == 0) {
    throw GraphError::invalid_argument("per_level_limit must be >= 1");
  }
}

// Gives the end of the edge to step to. For both directions it is the end opposite f.node_id: on
// an edge from a to b, standing at b gives a. The aliases e and f must exist in the surrounding
// query, and khop_join_condition must get the same direction.
std::string_view khop_next_node(EdgeDirection direction) {
  switch (direction) {
    case EdgeDirection::outgoing:
      return "e.target_node_id";
    case EdgeDirection::incoming:
      return "e.source_node_id";
    case EdgeDirection::both:
      break;
  }
  return "CASE WHEN e.source_node_id = f.node_id THEN e.target_node_id ELSE e.source_node_id "
         "END";
}

// Position 3 holds all the relationships in one value: a text array for Postgres, the text of a
// JSON array for SQLite.
std::string khop_join_condition(EdgeDirection direction, bool postgres) {
  std::string ends;
  switch (direction) {
    case EdgeDirection::outgoing:
      ends = "e.source_node_id = f.node_id";
      break;
    case EdgeDirection::incoming:
      ends = "e.target_node_id = f.node_id";
      break;
    case EdgeDirection::both:
      ends = "(e.source_node_id = f.node_id OR e.target_node_id = f.node_id)";
      break;
  }
  return ends + (postgres ? " AND e.scope = $2 AND e.relationship = ANY($3::text[])"
                          : " AND e.scope = ?2 AND e.relationship IN (SELECT value FROM "
                            "json_each(?3))");
}

// Integer division drops the rest: 1999 nanos become 1000.
base::Instant to_micros(base::Instant instant) {
  return base::Instant{instant.seconds, instant.nanos / 1000 * 1000};
}

// Sets a cursor only when the page is full. If the last row happens to fill the page, the cursor
// is still set and the next page comes back empty. The cursor holds the last item's updated_at and
// node_id, the pair that add_cursor_condition compares.
void set_next_cursor(NodeListPage& page, std::int64_t limit) {
  if (page.items.empty() || static_cast<std::int64_t>(page.items.size()) != limit) return;
  const GraphNode& last = page.items.back();
  page.next_cursor = ListCursor{std::string(kCursorVersion), last.updated_at, last.node_id};
}

}  // namespace fenra::store::graph
