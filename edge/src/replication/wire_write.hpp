#pragma once

// The per-type wire writers behind write_wire_bytes, for the replication code that writes a
// typed row without building a ReplicatedDocument around it (holdings advertisement).

#include <string>

#include "fenra/edge/replication/bridge_codecs.hpp"

namespace fenra::edge::replication::detail {

// Appends the record's wire bytes; throws WireWriteError leaving `out` as it was.
template <typename Record>
void append_wire_bytes(const Record& record, std::string& out);

// Digest of the record's wire bytes; none when they cannot be produced.
template <typename Record>
std::optional<ContentHashed> hash_wire_bytes(const Record& record);

}  // namespace fenra::edge::replication::detail
