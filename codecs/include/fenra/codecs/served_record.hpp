#pragma once

// Served records (records/served_record.hpp) and the lists that answer the signed feeds.
//
// A served record has two fields, the record member first and `admitted_at` second, both
// required: the object form with members in any order (others skipped), or the two-element
// array, record first ("struct ServedKeyRecord with 2 elements"). The record is read and written
// by its own table; `admitted_at` is read from any RFC 3339 offset into UTC and written with Z
// and the fewest of 0, 3, 6 or 9 fraction digits.
//
// The list of a feed answer is one JSON array, the empty array an empty page. A refusal anywhere
// fails the whole list, nothing of it kept.

#include <string>
#include <vector>

#include "fenra/base/json/reader.hpp"
#include "fenra/codecs/attestation.hpp"
#include "fenra/codecs/codec.hpp"
#include "fenra/codecs/community.hpp"
#include "fenra/codecs/key_record.hpp"
#include "fenra/codecs/revocation.hpp"
#include "fenra/records/served_record.hpp"

namespace fenra::codecs {

template <>
inline constexpr auto fields<records::ServedKeyRecord> = table<records::ServedKeyRecord>(
    "ServedKeyRecord", required("record", &records::ServedKeyRecord::record),
    required("admitted_at", &records::ServedKeyRecord::admitted_at));

template <>
inline constexpr auto fields<records::ServedRevocation> = table<records::ServedRevocation>(
    "ServedRevocation", required("revocation", &records::ServedRevocation::revocation),
    required("admitted_at", &records::ServedRevocation::admitted_at));

template <>
inline constexpr auto fields<records::ServedAttestation> = table<records::ServedAttestation>(
    "ServedAttestation", required("attestation", &records::ServedAttestation::attestation),
    required("admitted_at", &records::ServedAttestation::admitted_at));

template <>
inline constexpr auto fields<records::ServedCommunity> = table<records::ServedCommunity>(
    "ServedCommunity", required("community", &records::ServedCommunity::community),
    required("admitted_at", &records::ServedCommunity::admitted_at));

// List readers, one per answer: each reads the array where `reader` stands (the body of the
// answer's variant) and leaves the reader after it. They throw json::ParseError.
//
//   SignedKeyRecords   ListSignedKeyRecordsSince
//   SignedRevocations  ListSignedRevocationsSince
//   Attestations       ListAttestationsSince
//   SignedCommunities  ListSignedCommunitiesSince
std::vector<records::ServedKeyRecord> read_served_key_records(base::json::Reader& reader);
std::vector<records::ServedRevocation> read_served_revocations(base::json::Reader& reader);
std::vector<records::ServedAttestation> read_served_attestations(base::json::Reader& reader);
std::vector<records::ServedCommunity> read_served_communities(base::json::Reader& reader);

// List writers: compact text appended to `out`, each record member first, `admitted_at` second.
void write_served_key_records(const std::vector<records::ServedKeyRecord>& list, std::string& out);
void write_served_revocations(const std::vector<records::ServedRevocation>& list, std::string& out);
void write_served_attestations(const std::vector<records::ServedAttestation>& list,
                               std::string& out);
void write_served_communities(const std::vector<records::ServedCommunity>& list, std::string& out);

}  // namespace fenra::codecs
