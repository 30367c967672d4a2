#pragma once

// The row hash (`persist_row_hash`) of each directory record type: the record's own JSON value
// writer gives the value, which the shared procedure strips of `persist_row_hash` and
// `consent_role`, normalizes to microsecond timestamps, writes canonically and digests. The
// stores compute it on every write and compare it to tell a repeated write from a conflicting
// one. The value writers here cannot fail, so neither can the hashes.
//
// 64 lower-case hexadecimal characters. Pure: no state, no lock, the caller's thread.

#include <string>

#include "fenra/records/attestation.hpp"
#include "fenra/records/community.hpp"
#include "fenra/records/family.hpp"
#include "fenra/records/identity_occurrence.hpp"
#include "fenra/records/goal.hpp"
#include "fenra/records/key_record.hpp"
#include "fenra/records/peer.hpp"
#include "fenra/records/revocation.hpp"

namespace fenra::codecs {

std::string key_record_row_hash(const records::KeyRecord& record);
std::string peer_metadata_row_hash(const records::PeerMetadataRow& row);
std::string attestation_row_hash(const records::Attestation& attestation);
std::string revocation_row_hash(const records::Revocation& revocation);
std::string identity_occurrence_row_hash(const records::IdentityOccurrence& occurrence);
std::string family_row_hash(const records::Family& family);
std::string community_row_hash(const records::Community& community);
std::string goal_row_hash(const records::Goal& goal);

}  // namespace fenra::codecs
