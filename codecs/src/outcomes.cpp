#include "fenra/codecs/outcomes.hpp"

#include "fenra/codecs/detail/tagged_walk.hpp"
#include "fenra/codecs/detail/walk.hpp"
#include "fenra/codecs/detail/whole_document.hpp"

namespace fenra::codecs {

namespace json = base::json;
using namespace records;

namespace {

constexpr auto kAttestationOutcome = default_kind<AttestationOutcome>();
constexpr auto kBindingProvenance = default_kind<BindingProvenance>();
constexpr auto kAdmission = record(fields<AccordEvidenceAdmission>);

template <typename Kind, typename T>
void write(const Kind& kind, const T& value, std::string& out) {
  using detail::write_kind;
  write_kind(out, kind, value);
}

}  // namespace

void write_outcome(AttestationOutcome outcome, std::string& out) {
  write(kAttestationOutcome, outcome, out);
}
void write_outcome(const TransportDestinationApplyOutcome& outcome, std::string& out) {
  write(kTransportDestinationApplyOutcome, outcome, out);
}
void write_outcome(const ReplicatedCommunityOutcome& outcome, std::string& out) {
  write(kReplicatedCommunityOutcome, outcome, out);
}
void write_outcome(const ReplicatedAttestationOutcome& outcome, std::string& out) {
  write(kReplicatedAttestationOutcome, outcome, out);
}
void write_outcome(const ReplicatedKeyOutcome& outcome, std::string& out) {
  write(kReplicatedKeyOutcome, outcome, out);
}
void write_outcome(const LineageCosignOutcome& outcome, std::string& out) {
  write(kLineageCosignOutcome, outcome, out);
}
void write_outcome(const AccordEvidenceAdmission& admission, std::string& out) {
  write(kAdmission, admission, out);
}

AttestationOutcome read_attestation_outcome(json::Reader& reader) {
  return detail::read_kind(reader, kAttestationOutcome);
}
TransportDestinationApplyOutcome read_transport_destination_apply_outcome(json::Reader& reader) {
  return read_kind(reader, kTransportDestinationApplyOutcome);
}
ReplicatedCommunityOutcome read_replicated_community_outcome(json::Reader& reader) {
  return read_kind(reader, kReplicatedCommunityOutcome);
}
ReplicatedAttestationOutcome read_replicated_attestation_outcome(json::Reader& reader) {
  return read_kind(reader, kReplicatedAttestationOutcome);
}
ReplicatedKeyOutcome read_replicated_key_outcome(json::Reader& reader) {
  return read_kind(reader, kReplicatedKeyOutcome);
}
LineageCosignOutcome read_lineage_cosign_outcome(json::Reader& reader) {
  return read_kind(reader, kLineageCosignOutcome);
}
AccordEvidenceAdmission read_accord_evidence_admission(json::Reader& reader) {
  return detail::read_kind(reader, kAdmission);
}

AttestationOutcome read_attestation_outcome_text(std::string_view text) {
  return detail::read_whole_document(text, kAttestationOutcome);
}
TransportDestinationApplyOutcome read_transport_destination_apply_outcome_text(
    std::string_view text) {
  return detail::read_whole_document(text, kTransportDestinationApplyOutcome);
}
ReplicatedCommunityOutcome read_replicated_community_outcome_text(std::string_view text) {
  return detail::read_whole_document(text, kReplicatedCommunityOutcome);
}
ReplicatedAttestationOutcome read_replicated_attestation_outcome_text(std::string_view text) {
  return detail::read_whole_document(text, kReplicatedAttestationOutcome);
}
ReplicatedKeyOutcome read_replicated_key_outcome_text(std::string_view text) {
  return detail::read_whole_document(text, kReplicatedKeyOutcome);
}
LineageCosignOutcome read_lineage_cosign_outcome_text(std::string_view text) {
  return detail::read_whole_document(text, kLineageCosignOutcome);
}
AccordEvidenceAdmission read_accord_evidence_admission_text(std::string_view text) {
  return detail::read_whole_document(text, kAdmission);
}

BindingProvenance read_binding_provenance(json::Reader& reader) {
  return detail::read_kind(reader, kBindingProvenance);
}
std::string_view binding_provenance_word(BindingProvenance provenance) {
  return detail::word_of(provenance);
}

}  // namespace fenra::codecs
