/*
 * Classifies attestations by their dimension text and answers whether a row, or the JSON form of
 * one, is of the trace class. Both overloads of the row test reach the envelope's dimension in
 * their own way and then share one check, so a stored row and a JSON body with the same dimension
 * get the same answer.
 */
#include "fenra/edge/replication/attestation_class.hpp"

#include "fenra/base/json/value.hpp"
#include "fenra/federation/crossing/describe.hpp"
#include "fenra/records/attestation.hpp"

namespace fenra::edge::replication {

namespace {

using base::json::Value;

// A null pointer or a non-string dimension counts as not trace, so callers can hand over the
// result of a lookup unchecked.
bool is_trace_member(const Value* dimension) noexcept {
  return dimension != nullptr && dimension->is_string() &&
         is_trace_dimension(dimension->as_string());
}

}  // namespace

// The stored codes are the information types' own numbers.
static_assert(static_cast<int>(AttestationTypeClass::consent) ==
              static_cast<int>(records::InformationType::Consent));
static_assert(static_cast<int>(AttestationTypeClass::transport) ==
              static_cast<int>(records::InformationType::SubstrateHealth));
static_assert(static_cast<int>(AttestationTypeClass::build_manifest) ==
              static_cast<int>(records::InformationType::ProvenanceBuildManifest));
static_assert(static_cast<int>(AttestationTypeClass::other) ==
              static_cast<int>(records::InformationType::Unknown));

// The cast carries the number across without a check, so renumbering either side would silently
// relabel classes.
AttestationTypeClass attestation_type_class(std::string_view text) noexcept {
  return static_cast<AttestationTypeClass>(federation::crossing::attestation_type_class(text));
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
