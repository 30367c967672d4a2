#pragma once

// The class of an attestation type or dimension by its prefix, as the replication gates judge
// it. A prefix class needs at least one character after its prefix, so a bare "trace:" is of no
// class; the comparison is byte-wise and case-sensitive. A row is a trace when its envelope's
// "dimension" is a text of the trace class; a missing dimension or one of another type is not.
//
// Threads: pure.

#include <cstdint>
#include <string_view>

namespace fenra::base::json {
class Value;
}
namespace fenra::records {
struct Attestation;
}

namespace fenra::edge::replication {

// The stored codes.
enum class AttestationTypeClass : std::uint8_t {
  consent = 0,
  trace = 1,
  scores = 2,
  capacity = 3,
  content_class = 4,
  transport = 5,  // "transport:…", and exactly "system:audit_chain:hash_continuity"
  accord = 6,
  moderation = 7,
  build_manifest = 8,
  chat = 9,
  session = 10,
  duty = 11,
  other = 12,  // anything else, the empty text included
};
AttestationTypeClass attestation_type_class(std::string_view text) noexcept;

bool is_trace_dimension(std::string_view dimension) noexcept;
bool is_trace_attestation(const records::Attestation& row) noexcept;
// A value (a row as JSON, or its advertise projection) whose "/attestation_envelope/dimension"
// is a text of the trace class.
bool is_trace_attestation(const base::json::Value& value) noexcept;

}  // namespace fenra::edge::replication
