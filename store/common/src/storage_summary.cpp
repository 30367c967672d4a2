// The building blocks of a storage summary both relational stores share (see
// storage_summary.hpp).

#include "fenra/store/common/storage_summary.hpp"

namespace fenra::store::summary {

std::optional<std::string_view> time_column_of(std::string_view bare) {
  struct Entry {
    std::string_view name, column;
  };
  static constexpr std::array<Entry, 11> kColumns{{
      {"audit_log", "recorded_at"},
      {"fenralens_audit_log", "recorded_at"},
      {"trace_events", "ts"},
      {"trace_llm_calls", "ts"},
      {"detection_events", "ts"},
      {"fenralens_derived_detection_events", "ts"},
      {"federation_keys", "valid_from"},
      {"announced_peers", "last_seen_at"},
      {"edge_outbound_queue", "enqueued_at"},
      {"transport_destinations", "asserted_at"},
      {"federation_attestations", "asserted_at"},
  }};
  for (const Entry& entry : kColumns) {
    if (entry.name == bare) return entry.column;
  }
  return std::nullopt;
}

// Names reach the SQL text only from the fixed tables above and the database's own catalogue;
// each is still quoted as an identifier, so a catalogue name with a quote or a dot in it stays
// one name.
std::string quoted(std::string_view name) {
  std::string out = "\"";
  for (char c : name) {
    if (c == '"') out += '"';
    out += c;
  }
  out += '"';
  return out;
}
std::string quoted_qualified(std::string_view name) {
  const auto dot = name.find('.');
  if (dot == std::string_view::npos) return quoted(name);
  return quoted(name.substr(0, dot)) + "." + quoted(name.substr(dot + 1));
}

void finish(StorageSummary& summary) {
  std::uint64_t attributed = 0;
  for (const auto& [name, usage] : summary.tables) attributed += usage.size_bytes;
  summary.unattributed_bytes =
      summary.database_size_bytes > attributed ? summary.database_size_bytes - attributed : 0;
}

}  // namespace fenra::store::summary
