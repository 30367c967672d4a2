#pragma once

// The graph memory's node half: the four scope words, the node record and its JSON forms, the
// filter a count or a page of nodes selects by, the page cursor, and GraphError, the one error
// of every graph store operation (nodes and, later, edges).
//
// Scopes are compared exactly: "LOCAL" is a scope, "local" is none. A node's key is
// (node_id, scope), so one id may name distinct nodes in different scopes, and no operation
// crosses scopes.
//
// Threads: plain values and pure functions.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "fenra/base/error.hpp"
#include "fenra/base/instant.hpp"
#include "fenra/base/json/value.hpp"
#include "fenra/codecs/codec.hpp"

namespace fenra::store::graph {

// Declaration order is the order the unknown-variant text lists the words in.
enum class GraphScope : std::uint8_t { LOCAL, IDENTITY, ENVIRONMENT, COMMUNITY };

std::string_view scope_word(GraphScope scope) noexcept;
// Exact, case-sensitive.
std::optional<GraphScope> parse_scope_word(std::string_view word) noexcept;

struct GraphNode {
  std::string node_id;
  GraphScope scope = GraphScope::LOCAL;
  std::string node_type;
  base::json::Value attributes;
  std::int32_t version = 1;
  std::string updated_by;
  base::Instant updated_at;
  base::Instant created_at;
  // The writer's Ed25519 signature over the node's canonical form; made and checked outside
  // the store, which keeps signature_verified exactly as the writer gave it.
  std::optional<std::string> signature;
  std::optional<std::string> signing_key_id;
  bool signature_verified = false;
};

// A directed, labelled edge inside one scope. Its ends need not name stored nodes; once written
// it never changes. On PostgreSQL the id must be a UUID in text form, on SQLite any text.
struct GraphEdge {
  std::string edge_id;
  std::string source_node_id;
  std::string target_node_id;
  GraphScope scope = GraphScope::LOCAL;
  std::string relationship;
  std::optional<double> weight;
  // JSON null when the writer gave none.
  base::json::Value attributes;
  base::Instant created_at;
};

// Which edges of a node: those leaving it, those reaching it, or both (an edge from the node to
// itself counts once).
enum class EdgeDirection : std::uint8_t { outgoing, incoming, both };

inline constexpr std::uint64_t kMaxKhopDepth = 16;

// A bounded walk: up to `max_depth` hops over the edges whose relationship is listed, at most
// `per_level_limit` rows per level (PostgreSQL) or max_depth x per_level_limit in all (SQLite).
struct TraversalConfig {
  std::uint64_t max_depth = 0;
  std::vector<std::string> edge_relationships;
  EdgeDirection direction = EdgeDirection::outgoing;
  std::uint64_t per_level_limit = 1024;
};

// One node a walk reached, at the fewest hops from the start (the start itself at 0).
struct KhopEntry {
  GraphNode node;
  std::uint64_t depth = 0;
};

// Leaves out the nodes of one type whose id matches a LIKE pattern (% and _), which each
// database matches by its own LIKE rules (SQLite folds ASCII case, PostgreSQL does not).
struct NodeExcludeRule {
  std::string node_type;
  std::string node_id_pattern;
};

// One top-level attribute against lists of strings: equal to one of `equals_any`, or an array
// holding one of `array_contains_any`; either list matching suffices.
struct AttributeMatch {
  std::string path;
  std::optional<std::vector<std::string>> equals_any;
  std::optional<std::vector<std::string>> array_contains_any;
};

// Every member optional on reading; `scope` is required by every operation that takes a filter.
struct NodeFilter {
  std::optional<std::string> node_type;
  std::optional<NodeExcludeRule> exclude;
  std::optional<AttributeMatch> attribute_match;
  std::optional<GraphScope> scope;
  std::optional<base::Instant> updated_after;   // inclusive
  std::optional<base::Instant> updated_before;  // inclusive
  // Members (any JSON values) the node's attributes must hold with equal values.
  std::optional<base::json::Value> attributes_contains;
};

inline constexpr std::string_view kCursorVersion = "v1";

// The position after the last node of a page, in the order updated_at descending, node_id
// descending. The store remembers nothing of a walk; the cursor is its whole state.
struct ListCursor {
  std::string version;
  base::Instant last_ts;
  std::string last_id;
};

struct NodeListPage {
  std::vector<GraphNode> items;
  std::optional<ListCursor> next_cursor;
};

// what() is the kind's display form; code() the token the host chooses its exception by.
class GraphError : public base::Error {
 public:
  enum class Kind : std::uint8_t {
    InvalidArgument,     // "invalid argument: {}"
    AttributesTooLarge,  // "attributes too large: {size} bytes exceeds cap of {cap}"
    NotAuthorized,       // "not authorized: {}"
    Conflict,            // "conflict: {}"
    NotFound,            // "not found: {}"
    Backend,             // "backend: {}"
    NotImplemented,      // "not implemented: {}"
    Internal,            // "internal: {}"
  };

  static GraphError invalid_argument(const std::string& m) { return {Kind::InvalidArgument, m}; }
  static GraphError attributes_too_large(std::uint64_t size, std::uint64_t cap);
  static GraphError not_authorized(const std::string& m) { return {Kind::NotAuthorized, m}; }
  static GraphError conflict(const std::string& m) { return {Kind::Conflict, m}; }
  static GraphError not_found(const std::string& m) { return {Kind::NotFound, m}; }
  static GraphError backend(const std::string& m) { return {Kind::Backend, m}; }
  static GraphError not_implemented(const std::string& m) { return {Kind::NotImplemented, m}; }
  static GraphError internal(const std::string& m) { return {Kind::Internal, m}; }

  Kind kind() const noexcept { return kind_; }
  // "ruvevavuza_invalid_argument", ..., "ruvevavuza_internal".
  std::string_view code() const noexcept;

 private:
  GraphError(Kind kind, const std::string& detail);
  Kind kind_;
};

// ---- JSON forms (throw base::json::ParseError) ----

// An object (unknown keys skipped, a repeated key refused) or an array of the seven members in
// declaration order.
NodeFilter read_node_filter(std::string_view text);
// An object (unknown keys skipped, a repeated key refused, the first eight members required,
// signature and signing_key_id null or absent, signature_verified absent but never null) or an
// array of at least the first eight members in declaration order.
GraphNode read_graph_node(std::string_view text);
ListCursor read_list_cursor(std::string_view text);
// Required: the first five members and created_at; weight null or absent, attributes absent
// (JSON null); or an array in declaration order.
GraphEdge read_graph_edge(std::string_view text);
// "outgoing", "incoming", "both", or a one-member object of the word to null.
EdgeDirection read_edge_direction(std::string_view text);
// An object or an array of three or four members; per_level_limit defaults to 1024.
TraversalConfig read_traversal_config(std::string_view text);
// A JSON array of strings.
std::vector<std::string> read_relationship_filter(std::string_view text);

// node_id, scope, node_type, attributes, version, updated_by, updated_at, created_at, signature,
// signing_key_id, signature_verified; the two optional members left out when absent.
std::string write_graph_node(const GraphNode& node);
// The edges' JSON forms as an array, weight left out when none.
std::string write_graph_edges(const std::vector<GraphEdge>& edges);
// [{"node": {...}, "depth": n}, ...] in the order given.
std::string write_khop_entries(const std::vector<KhopEntry>& entries);
// {"items": [...], "next_cursor": {...}}, next_cursor left out when none.
std::string write_node_list_page(const NodeListPage& page);
// {type: count, ...}.
std::string write_type_counts(const std::vector<std::pair<std::string, std::uint64_t>>& counts);

}  // namespace fenra::store::graph

namespace fenra::codecs {

template <>
inline constexpr auto enum_words<store::graph::GraphScope> =
    word_table<store::graph::GraphScope>("GraphScope", EnumForm::external,
                                         {{store::graph::GraphScope::LOCAL, "LOCAL"},
                                          {store::graph::GraphScope::IDENTITY, "IDENTITY"},
                                          {store::graph::GraphScope::ENVIRONMENT, "ENVIRONMENT"},
                                          {store::graph::GraphScope::COMMUNITY, "COMMUNITY"}});

template <>
inline constexpr auto fields<store::graph::GraphNode> = table<store::graph::GraphNode>(
    "GraphNode", required("node_id", &store::graph::GraphNode::node_id),
    required("scope", &store::graph::GraphNode::scope),
    required("node_type", &store::graph::GraphNode::node_type),
    required("attributes", &store::graph::GraphNode::attributes),
    required("version", &store::graph::GraphNode::version),
    required("updated_by", &store::graph::GraphNode::updated_by),
    required("updated_at", &store::graph::GraphNode::updated_at),
    required("created_at", &store::graph::GraphNode::created_at),
    optional_omitted("signature", &store::graph::GraphNode::signature),
    optional_omitted("signing_key_id", &store::graph::GraphNode::signing_key_id),
    defaulted("signature_verified", &store::graph::GraphNode::signature_verified));

template <>
inline constexpr auto enum_words<store::graph::EdgeDirection> =
    word_table<store::graph::EdgeDirection>(
        "EdgeDirection", EnumForm::external,
        {{store::graph::EdgeDirection::outgoing, "outgoing"},
         {store::graph::EdgeDirection::incoming, "incoming"},
         {store::graph::EdgeDirection::both, "both"}});

template <>
inline constexpr auto fields<store::graph::GraphEdge> = table<store::graph::GraphEdge>(
    "GraphEdge", required("edge_id", &store::graph::GraphEdge::edge_id),
    required("source_node_id", &store::graph::GraphEdge::source_node_id),
    required("target_node_id", &store::graph::GraphEdge::target_node_id),
    required("scope", &store::graph::GraphEdge::scope),
    required("relationship", &store::graph::GraphEdge::relationship),
    in_array_required(optional_omitted("weight", &store::graph::GraphEdge::weight)),
    in_array_required(defaulted("attributes", &store::graph::GraphEdge::attributes)),
    required("created_at", &store::graph::GraphEdge::created_at));

template <>
inline constexpr auto fields<store::graph::TraversalConfig> =
    table<store::graph::TraversalConfig>(
        "TraversalConfig", required("max_depth", &store::graph::TraversalConfig::max_depth),
        required("edge_relationships", &store::graph::TraversalConfig::edge_relationships),
        required("direction", &store::graph::TraversalConfig::direction),
        defaulted("per_level_limit", &store::graph::TraversalConfig::per_level_limit));

template <>
inline constexpr auto fields<store::graph::KhopEntry> = table<store::graph::KhopEntry>(
    "KhopEntry", required("node", &store::graph::KhopEntry::node),
    required("depth", &store::graph::KhopEntry::depth));

template <>
inline constexpr auto fields<store::graph::NodeExcludeRule> = table<store::graph::NodeExcludeRule>(
    "NodeExcludeRule", required("node_type", &store::graph::NodeExcludeRule::node_type),
    required("node_id_pattern", &store::graph::NodeExcludeRule::node_id_pattern));

template <>
inline constexpr auto fields<store::graph::AttributeMatch> = table<store::graph::AttributeMatch>(
    "AttributeMatch", required("path", &store::graph::AttributeMatch::path),
    optional_omitted("equals_any", &store::graph::AttributeMatch::equals_any),
    optional_omitted("array_contains_any", &store::graph::AttributeMatch::array_contains_any));

template <>
inline constexpr auto fields<store::graph::NodeFilter> = table<store::graph::NodeFilter>(
    "NodeFilter",
    in_array_required(optional_omitted("node_type", &store::graph::NodeFilter::node_type)),
    in_array_required(optional_omitted("exclude", &store::graph::NodeFilter::exclude)),
    in_array_required(optional_omitted("attribute_match",
                                       &store::graph::NodeFilter::attribute_match)),
    in_array_required(optional_omitted("scope", &store::graph::NodeFilter::scope)),
    in_array_required(optional_omitted("updated_after", &store::graph::NodeFilter::updated_after)),
    in_array_required(optional_omitted("updated_before",
                                       &store::graph::NodeFilter::updated_before)),
    in_array_required(optional_omitted("attributes_contains",
                                       &store::graph::NodeFilter::attributes_contains)));

template <>
inline constexpr auto fields<store::graph::ListCursor> = table<store::graph::ListCursor>(
    "ListCursor", required("version", &store::graph::ListCursor::version),
    required("last_ts", &store::graph::ListCursor::last_ts),
    required("last_id", &store::graph::ListCursor::last_id));

template <>
inline constexpr auto fields<store::graph::NodeListPage> = table<store::graph::NodeListPage>(
    "NodeListPage", defaulted("items", &store::graph::NodeListPage::items),
    optional_omitted("next_cursor", &store::graph::NodeListPage::next_cursor));

}  // namespace fenra::codecs
