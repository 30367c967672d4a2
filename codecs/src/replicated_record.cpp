/*
 * Turns a span of signed rows into a list of SignedReplicatedRecord, each pairing a kind flag with
 * the value built from one row. The overloads differ only in row type and in the value function
 * they hand to the shared template, so length, order and flag handling are the same for them.
 */
#include "fenra/codecs/replicated_record.hpp"

#include "fenra/codecs/attestation.hpp"
#include "fenra/codecs/envelope_signed.hpp"

namespace fenra::codecs {

namespace {

// The caller must pass the kind that fits Row: the same flag goes on every record and nothing here
// compares the two. Three rows give three records in the same order, and an empty span gives an
// empty vector.
template <typename Row, typename ToValue>
std::vector<records::SignedReplicatedRecord> listing(std::span<const Row> rows,
                                                     records::ReplicatedRecordKind flag,
                                                     ToValue to_value) {
  std::vector<records::SignedReplicatedRecord> out;
  out.reserve(rows.size());
  for (const Row& row : rows) out.push_back({flag, to_value(row)});
  return out;
}

}  // namespace

std::vector<records::SignedReplicatedRecord> replicated_records(
    std::span<const records::SignedIdentityOccurrence> rows, records::ReplicatedRecordKind flag) {
  return listing(rows, flag, [](const auto& r) { return signed_identity_occurrence_value(r); });
}

std::vector<records::SignedReplicatedRecord> replicated_records(
    std::span<const records::SignedIdentityOccurrenceRevocation> rows,
    records::ReplicatedRecordKind flag) {
  return listing(rows, flag,
                 [](const auto& r) { return signed_identity_occurrence_revocation_value(r); });
}

std::vector<records::SignedReplicatedRecord> replicated_records(
    std::span<const records::SignedTransportDestination> rows, records::ReplicatedRecordKind flag) {
  return listing(rows, flag, [](const auto& r) { return signed_transport_destination_value(r); });
}

std::vector<records::SignedReplicatedRecord> replicated_records(
    std::span<const records::Attestation> rows, records::ReplicatedRecordKind flag) {
  return listing(rows, flag, [](const auto& r) { return attestation_value(r); });
}

}  // namespace fenra::codecs
