#include "fenra/codecs/row_hashes.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <iterator>
#include <span>
#include <string_view>

#include "fenra/base/encoding.hpp"
#include "fenra/codecs/attestation.hpp"
#include "fenra/codecs/attestation_row_hash.hpp"
#include "fenra/codecs/community.hpp"
#include "fenra/codecs/detail/row_preimage_walk.hpp"
#include "fenra/codecs/family.hpp"
#include "fenra/codecs/identity_occurrence.hpp"
#include "fenra/codecs/key_record.hpp"
#include "fenra/codecs/peer.hpp"
#include "fenra/codecs/revocation.hpp"
#include "fenra/crypto/hash.hpp"
#include "fenra/records/row_hash.hpp"

namespace fenra::codecs {

std::string key_record_row_hash(const records::KeyRecord& record) {
  return records::compute_persist_row_hash(key_record_value(record));
}

std::string peer_metadata_row_hash(const records::PeerMetadataRow& row) {
  return records::compute_persist_row_hash(peer_metadata_row_value(row));
}

namespace {

std::string digest_hex(const std::string& preimage) {
  return base::hex_encode(crypto::sha256(std::span<const std::uint8_t>(
      reinterpret_cast<const std::uint8_t*>(preimage.data()), preimage.size())));
}

std::string attestation_preimage(const records::Attestation& attestation,
                                 const detail::GivenMember* envelope) {
  static constexpr std::array<std::string_view, 3> kLeftOut = {"persist_row_hash", "consent_role",
                                                               "attestation_envelope"};
  std::string preimage;
  preimage.reserve(1024 + (envelope != nullptr ? envelope->text.size() : 0) +
                   attestation.scrub_signature_classical.size() +
                   (attestation.scrub_signature_pqc ? attestation.scrub_signature_pqc->size() : 0));
  // The envelope is left out only when it is given.
  const std::span<const std::string_view> leave_out(kLeftOut.data(), envelope != nullptr ? 3 : 2);
  detail::write_row_preimage(fields<records::Attestation>, attestation, leave_out, preimage,
                             envelope);
  return preimage;
}

// True when the escaped canonical writer, after the precision rule, writes `value` exactly as the
// compact writer does, given that the compact text holds only printable ASCII: then the two
// differ only where an object's members are out of byte order or repeat a key, or a text is one
// the precision rule rewrites.
bool compact_is_preimage(const base::json::Value& value) {
  if (value.is_string()) return !detail::preimage::may_normalize(value.as_string());
  if (value.is_array()) {
    for (const base::json::Value& element : value.as_array())
      if (!compact_is_preimage(element)) return false;
    return true;
  }
  if (!value.is_object()) return true;
  const base::json::Object& object = value.as_object();
  for (auto it = object.begin(); it != object.end(); ++it) {
    if (it != object.begin() && !(std::string_view(std::prev(it)->first) < it->first)) return false;
    if (!compact_is_preimage(it->second)) return false;
  }
  return true;
}

bool printable_ascii(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) {
    const auto u = static_cast<unsigned char>(c);
    return u >= 0x20 && u < 0x7F;
  });
}

}  // namespace

// Written from the field table: the same preimage as compute_persist_row_hash over
// attestation_value, without building the row's value tree (the envelope and signatures are
// the bulk of it).
std::string attestation_row_hash(const records::Attestation& attestation) {
  return digest_hex(attestation_preimage(attestation, nullptr));
}

std::string attestation_row_hash(const records::Attestation& attestation,
                                 std::string_view envelope_text) {
  if (!printable_ascii(envelope_text) || !compact_is_preimage(attestation.attestation_envelope)) {
    return attestation_row_hash(attestation);
  }
  const detail::GivenMember envelope{"attestation_envelope", envelope_text};
  return digest_hex(attestation_preimage(attestation, &envelope));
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
