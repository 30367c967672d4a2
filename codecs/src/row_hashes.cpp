#include "fenra/codecs/row_hashes.hpp"

#include "fenra/codecs/attestation.hpp"
#include "fenra/codecs/community.hpp"
#include "fenra/codecs/family.hpp"
#include "fenra/codecs/identity_occurrence.hpp"
#include "fenra/codecs/key_record.hpp"
#include "fenra/codecs/peer.hpp"
#include "fenra/codecs/revocation.hpp"
#include "fenra/records/row_hash.hpp"

namespace fenra::codecs {

std::string key_record_row_hash(const records::KeyRecord& record) {
  return records::compute_persist_row_hash(key_record_value(record));
}

std::string peer_metadata_row_hash(const records::PeerMetadataRow& row) {
  return records::compute_persist_row_hash(peer_metadata_row_value(row));
}

std::string attestation_row_hash(const records::Attestation& attestation) {
  return records::compute_persist_row_hash(attestation_value(attestation));
}

std::string revocation_row_hash(const records::Revocation& revocation) {
  return records::compute_persist_row_hash(revocation_value(revocation));
}

std::string identity_occurrence_row_hash(const records::IdentityOccurrence& occurrence) {
  return records::compute_persist_row_hash(identity_occurrence_value(occurrence));
}

std::string family_row_hash(const records::Family& family) {
  return records::compute_persist_row_hash(family_value(family));
}

std::string community_row_hash(const records::Community& community) {
  return records::compute_persist_row_hash(community_value(community));
}

}  // namespace fenra::codecs
