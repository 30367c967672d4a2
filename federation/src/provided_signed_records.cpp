// The interface's own body of `list_signed_records`: a subject's signed records of one kind as
// they replicate, each the record's own JSON value tagged with the kind. Written once over
// FederationDirectory and shared by every store; the capsule proxy forwards the request instead.
//
// The kind picks exactly one read, asked with the subject key id as given (for routes that is an
// occurrence key id), and the rows keep that read's order. Only what the read returns is listed:
// the signed-row reads leave unsigned rows out, the attestation read rows below the federation
// tier. A failing read ends the call with its error unchanged; a record that does not serialize
// fails the whole call, with no partial list. Reads only; the caller's thread.

#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fenra/codecs/key_record.hpp"
#include "fenra/codecs/replicated_record.hpp"
#include "fenra/federation/federation_directory.hpp"
#include "fenra/records/federation_error.hpp"
#include "fenra/records/key_record.hpp"
#include "fenra/records/wire_hash.hpp"

namespace fenra::federation {

namespace {

using records::ReplicatedRecordKind;
using records::SignedReplicatedRecord;

std::vector<SignedReplicatedRecord> key_record_listing(
    const std::optional<records::KeyRecord>& record) {
  std::vector<SignedReplicatedRecord> out;
  if (record) out.push_back({ReplicatedRecordKind::key_record, codecs::key_record_value(*record)});
  return out;
}

template <typename Convert>
std::vector<SignedReplicatedRecord> serialized(Convert&& convert) {
  try {
    return convert();
  } catch (const records::FederationError&) {
    throw;
  } catch (const std::exception& error) {
    throw records::FederationError::backend(std::string("serialize replicated record: ") +
                                            error.what());
  }
}

}  // namespace

std::vector<SignedReplicatedRecord> FederationDirectory::list_signed_records(
    ReplicatedRecordKind kind, std::string_view subject_key_id) const {
  switch (kind) {
    case ReplicatedRecordKind::key_record: {
      const std::optional<records::KeyRecord> record = lookup_public_key(subject_key_id);
      return serialized([&] { return key_record_listing(record); });
    }
    case ReplicatedRecordKind::identity_occurrence: {
      const auto rows = list_signed_identity_occurrences_for(subject_key_id);
      return serialized([&] { return codecs::replicated_records(rows, kind); });
    }
    case ReplicatedRecordKind::transport_destination: {
      const auto rows = list_signed_transport_destinations_for(subject_key_id);
      return serialized([&] { return codecs::replicated_records(rows, kind); });
    }
    case ReplicatedRecordKind::attestation: {
      const auto rows = list_attestations_for(subject_key_id);
      return serialized([&] { return codecs::replicated_records(rows, kind); });
    }
    case ReplicatedRecordKind::identity_occurrence_revocation: {
      const auto rows = list_signed_identity_occurrence_revocations_for(subject_key_id);
      return serialized([&] { return codecs::replicated_records(rows, kind); });
    }
  }
  throw records::FederationError::invalid_argument("list_signed_records: unknown record kind");
}

}  // namespace fenra::federation
