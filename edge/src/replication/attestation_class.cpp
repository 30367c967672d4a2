#include "fenra/edge/replication/attestation_class.hpp"

#include <array>
#include <utility>

#include "fenra/base/json/value.hpp"
#include "fenra/records/attestation.hpp"

namespace fenra::edge::replication {

namespace {

using base::json::Value;

constexpr std::string_view kHashContinuity = "system:audit_chain:hash_continuity";

// The prefixes do not overlap, so their order decides nothing; it is the order of the codes'
// introduction.
constexpr std::array<std::pair<std::string_view, AttestationTypeClass>, 12> kPrefixes{{
    {"consent:", AttestationTypeClass::consent},
    {"trace:", AttestationTypeClass::trace},
    {"scores:", AttestationTypeClass::scores},
    {"capacity:", AttestationTypeClass::capacity},
    {"content_class:", AttestationTypeClass::content_class},
    {"transport:", AttestationTypeClass::transport},
    {"provenance:build_manifest:", AttestationTypeClass::build_manifest},
    {"accord:", AttestationTypeClass::accord},
    {"moderation:", AttestationTypeClass::moderation},
    {"chat:", AttestationTypeClass::chat},
    {"session:", AttestationTypeClass::session},
    {"duty:", AttestationTypeClass::duty},
}};

bool is_trace_member(const Value* dimension) noexcept {
  return dimension != nullptr && dimension->is_string() &&
         is_trace_dimension(dimension->as_string());
}

}  // namespace

AttestationTypeClass attestation_type_class(std::string_view text) noexcept {
  if (text == kHashContinuity) return AttestationTypeClass::transport;
  for (const auto& [prefix, cls] : kPrefixes)
    if (text.size() > prefix.size() && text.starts_with(prefix)) return cls;
  return AttestationTypeClass::other;
}

bool is_trace_dimension(std::string_view dimension) noexcept {
  return attestation_type_class(dimension) == AttestationTypeClass::trace;
}

bool is_trace_attestation(const records::Attestation& row) noexcept {
  return is_trace_member(row.attestation_envelope.find("dimension"));
}

bool is_trace_attestation(const Value& value) noexcept {
  const Value* envelope = value.find("attestation_envelope");
  return is_trace_member(envelope != nullptr ? envelope->find("dimension") : nullptr);
}

}  // namespace fenra::edge::replication
