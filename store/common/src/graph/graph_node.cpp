/*
 * Holds the conversions between graph types and their outside forms: scope words, error texts and
 * codes, and JSON documents. Records are read and written through the field tables given by
 * codecs::fields, so the JSON shape of a record is set there and not in these functions. Single
 * words and plain lists have no field table and are read with a JSON reader directly.
 */
#include "fenra/store/common/graph/graph_node.hpp"

#include "fenra/base/json/writer.hpp"
#include "fenra/codecs/detail/walk.hpp"

namespace fenra::store::graph {

namespace {

// The text before the detail in a GraphError message. The return after the switch covers a value
// outside the enum; code() falls back to internal in the same way, so message and code agree.
std::string_view prefix(GraphError::Kind kind) noexcept {
  using K = GraphError::Kind;
  switch (kind) {
    case K::InvalidArgument:
      return "invalid argument: ";
    case K::AttributesTooLarge:
      return "attributes too large: ";
    case K::NotAuthorized:
      return "not authorized: ";
    case K::Conflict:
      return "conflict: ";
    case K::NotFound:
      return "not found: ";
    case K::Backend:
      return "backend: ";
    case K::NotImplemented:
      return "not implemented: ";
    case K::Internal:
      return "internal: ";
  }
  return "internal: ";
}

}  // namespace

std::string_view scope_word(GraphScope scope) noexcept {
  switch (scope) {
    case GraphScope::LOCAL:
      return "LOCAL";
    case GraphScope::IDENTITY:
      return "IDENTITY";
    case GraphScope::ENVIRONMENT:
      return "ENVIRONMENT";
    case GraphScope::COMMUNITY:
      return "COMMUNITY";
  }
  return "LOCAL";
}

// Compares against scope_word, so reading and writing share one spelling. The match is exact, and
// "local" gives none. A new scope has to be added to this list as well as to the switch, or its
// word won't be recognised.
std::optional<GraphScope> parse_scope_word(std::string_view word) noexcept {
  for (const GraphScope scope :
       {GraphScope::LOCAL, GraphScope::IDENTITY, GraphScope::ENVIRONMENT, GraphScope::COMMUNITY}) {
    if (word == scope_word(scope)) return scope;
  }
  return std::nullopt;
}

GraphError::GraphError(Kind kind, const std::string& detail)
    : base::Error(std::string(prefix(kind)) + detail), kind_(kind) {}

// Sizes are in bytes of encoded JSON. With 2000 and 1000 the full message is "attributes too
// large: 2000 bytes exceeds cap of 1000".
GraphError GraphError::attributes_too_large(std::uint64_t size, std::uint64_t cap) {
  return {Kind::AttributesTooLarge,
          std::to_string(size) + " bytes exceeds cap of " + std::to_string(cap)};
}

// The machine-readable counterpart of prefix: it depends on the kind alone and carries none of the
// detail.
std::string_view GraphError::code() const noexcept {
  switch (kind_) {
    case Kind::InvalidArgument:
      return "ruvevavuza_invalid_argument";
    case Kind::AttributesTooLarge:
      return "ruvevavuza_attributes_too_large";
    case Kind::NotAuthorized:
      return "ruvevavuza_not_authorized";
    case Kind::Conflict:
      return "ruvevavuza_conflict";
    case Kind::NotFound:
      return "ruvevavuza_not_found";
    case Kind::Backend:
      return "ruvevavuza_backend";
    case Kind::NotImplemented:
      return "ruvevavuza_not_implemented";
    case Kind::Internal:
      return "ruvevavuza_internal";
  }
  return "ruvevavuza_internal";
}

NodeFilter read_node_filter(std::string_view text) {
  return codecs::detail::read_document(text, codecs::fields<NodeFilter>, false);
}

GraphNode read_graph_node(std::string_view text) {
  return codecs::detail::read_document(text, codecs::fields<GraphNode>, false);
}

ListCursor read_list_cursor(std::string_view text) {
  return codecs::detail::read_document(text, codecs::fields<ListCursor>, false);
}

GraphEdge read_graph_edge(std::string_view text) {
  return codecs::detail::read_document(text, codecs::fields<GraphEdge>, false);
}

// The document is one bare word, not an object, so a reader is driven by hand. The value is held
// until finish() has run, so an error raised there also fails the call.
EdgeDirection read_edge_direction(std::string_view text) {
  base::json::Reader reader(text, base::json::ReaderOptions{.check_utf8 = false});
  const EdgeDirection direction =
      codecs::detail::read_kind(reader, codecs::Word<EdgeDirection>{});
  reader.finish();
  return direction;
}

TraversalConfig read_traversal_config(std::string_view text) {
  return codecs::detail::read_document(text, codecs::fields<TraversalConfig>, false);
}

// Follows the same read-then-finish order as read_edge_direction, for a JSON array of texts.
std::vector<std::string> read_relationship_filter(std::string_view text) {
  base::json::Reader reader(text, base::json::ReaderOptions{.check_utf8 = false});
  auto labels = codecs::detail::read_kind(reader, codecs::ListOf<codecs::Text>{codecs::Text{}});
  reader.finish();
  return labels;
}

namespace {

// Joins records with commas and no spaces; an empty list gives "[]". The reserve sets a starting
// capacity and is no limit on the output.
template <typename T>
std::string write_array(const std::vector<T>& items) {
  std::string out;
  out.reserve(128);
  out.push_back('[');
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out.push_back(',');
    codecs::detail::write_record(codecs::fields<T>, items[i], out);
  }
  out.push_back(']');
  return out;
}

}  // namespace

std::string write_graph_edges(const std::vector<GraphEdge>& edges) { return write_array(edges); }

std::string write_khop_entries(const std::vector<KhopEntry>& entries) {
  return write_array(entries);
}

std::string write_graph_node(const GraphNode& node) {
  std::string out;
  codecs::detail::write_record(codecs::fields<GraphNode>, node, out);
  return out;
}

std::string write_node_list_page(const NodeListPage& page) {
  std::string out;
  codecs::detail::write_record(codecs::fields<NodeListPage>, page, out);
  return out;
}

// Turns the pairs into one object keyed by type, not an array: ("a", 2) and ("b", 1) give members
// "a" with 2 and "b" with 1. An empty list gives an empty object.
std::string write_type_counts(const std::vector<std::pair<std::string, std::uint64_t>>& counts) {
  base::json::Object object;
  for (const auto& [type, count] : counts) object.set(type, base::json::Value(count));
  return base::json::write_compact(base::json::Value(std::move(object)));
}

}  // namespace fenra::store::graph
