#include "fenra/codecs/row_hashes.hpp"

#include <array>
#include <cstdint>
#include <span>
#include <string_view>

#include "fenra/base/encoding.hpp"
#include "fenra/codecs/attestation.hpp"
#include "fenra/codecs/community.hpp"
#include "fenra/codecs/family.hpp"
#include "fenra/codecs/identity_occurrence.hpp"
#include "fenra/codecs/key_record.hpp"
#include "fenra/codecs/peer.hpp"
#include "fenra/codecs/revocation.hpp"
#include "fenra/codecs/detail/row_preimage_walk.hpp"
#include "fenra/crypto/hash.hpp"
#include "fenra/records/row_hash.hpp"

namespace fenra::codecs {

std::string key_record_row_hash(const records::KeyRecord& record) {
  return records::compute_persist_row_hash(key_record_value(record));
}

std::string peer_metadata_row_hash(const records::PeerMetadataRow& row) {
  return records::compute_persist_row_hash(peer_metadata_row_value(row));
}

// Written from the field table: the same preimage as compute_persist_row_hash over
// attestation_value, without building the row's value tree (the envelope and signatures are
// the bulk of it).
std::string attestation_row_hash(const records::Attestation& attestation) {
  static constexpr std::array<std::string_view, 2> kLeftOut = {"persist_row_hash",
                                                               "consent_role"};
  std::string preimage;
  preimage.reserve(1024 + attestation.scrub_signature_classical.size() +
                   (attestation.scrub_signature_pqc ? attestation.scrub_signature_pqc->size() : 0));
  detail::write_row_preimage(fields<records::Attestation>, attestation, kLeftOut, preimage);
  return base::hex_encode(crypto::sha256(std::span<const std::uint8_t>(
      reinterpret_cast<const std::uint8_t*>(preimage.data()), preimage.size())));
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
