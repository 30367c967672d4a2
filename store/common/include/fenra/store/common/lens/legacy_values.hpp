#pragma once

// The values of an older agent graph schema turned into the forms the graph store accepts:
// scope names in any letter case, edge ids that may or may not be UUIDs, attributes as JSON
// text, and the check of the legacy PostgreSQL schema name the migration puts into its queries
// unquoted. Every failure is a LensServiceError of the service "legacy_migration".
//
// Threads: pure functions.

#include <optional>
#include <string>
#include <string_view>

#include "fenra/base/instant.hpp"
#include "fenra/base/json/value.hpp"
#include "fenra/store/common/graph/graph_node.hpp"

namespace fenra::store::legacy {

inline constexpr std::string_view kService = "legacy_migration";

// Upper-cased (Unicode mapping, nothing trimmed) and compared with the four names; invalid
// argument "unknown legacy scope: {}" with the received text quoted.
graph::GraphScope normalize_legacy_scope(std::string_view text);

// A SQLite timestamp text: taken as RFC 3339 when it holds a "T", else its first blank made "T"
// and "+00:00" appended. Backend "datetime parse: {} (raw={})" with the text as passed in.
base::Instant parse_datetime_column(std::string_view text);

// The ::text form of a PostgreSQL timestamp: trimmed, its first blank made "T", then read as
// RFC 3339, or with the short UTC offset "+00" widened, or as a date-time without offset taken
// as UTC. Invalid argument "unparseable legacy timestamp: {}" with the received text quoted.
base::Instant parse_legacy_timestamp(std::string_view text);

// The id itself when it reads as a UUID (32 hex digits, the hyphenated form, braced, or after
// "urn:uuid:"; either case), else the version-5 UUID of the OID namespace over its bytes; in
// the lower-case hyphenated form either way.
std::string legacy_edge_uuid(std::string_view legacy_id);

// NULL is the empty object; any one JSON value otherwise. Backend "attributes JSON decode: {}".
base::json::Value decode_legacy_attributes(const std::optional<std::string>& text);

// 1 to 63 bytes, a lower-case ASCII letter or "_" first, then lower-case letters, digits or "_";
// the name back, or invalid argument naming the first rule broken.
std::string check_legacy_schema(std::string_view name);

}  // namespace fenra::store::legacy
