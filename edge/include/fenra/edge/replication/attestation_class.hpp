#pragma once

// The trace class of an attestation, as the replication gates judge it: a row is a trace when
// its envelope's "dimension" is a string that begins with "trace:" and names something after
// it. The bare prefix, a missing dimension or one of another type is not a trace.
//
// Threads: pure.

#include <string_view>

namespace fenra::records {
struct Attestation;
}

namespace fenra::edge::replication {

bool is_trace_dimension(std::string_view dimension) noexcept;
bool is_trace_attestation(const records::Attestation& row) noexcept;

}  // namespace fenra::edge::replication
