#pragma once

// The JSON forms of partner records, their steward-signed wrapper and their served form.
//
// PartnerRecord: every member required except `withdrawn_at`, which is left out when none (never
// written as null); `persist_row_hash` reads as the empty text when absent (null is refused) and
// is always written, so a locally authored record without a hash still reads. The envelope is
// any JSON value, written back from its tree.
//
// SignedPartnerRecord: `partner_record`, `steward_signatures` (possibly the empty array, always
// written) and `threshold`, all three required. ServedPartnerRecord: the record and its serve
// position `admitted_at`, both required.
//
// The wire bytes of a signed partner record (what the signed wire index and the held-record
// settlement hash) are write_signed_partner_record's compact text.

#include <string>
#include <string_view>

#include "fenra/base/json/reader.hpp"
#include "fenra/base/json/value.hpp"
#include "fenra/codecs/codec.hpp"
#include "fenra/codecs/roster.hpp"
#include "fenra/records/partner_record.hpp"

namespace fenra::codecs {

template <>
inline constexpr auto fields<records::PartnerRecord> = table<records::PartnerRecord>(
    "PartnerRecord", required("attestation_id", &records::PartnerRecord::attestation_id),
    required("license_id", &records::PartnerRecord::license_id),
    required("partner_id", &records::PartnerRecord::partner_id),
    required("org_id", &records::PartnerRecord::org_id),
    required("license_type", &records::PartnerRecord::license_type),
    required("max_autonomy_tier", &records::PartnerRecord::max_autonomy_tier),
    required("requires_supervisor", &records::PartnerRecord::requires_supervisor),
    required("deployment_limit", &records::PartnerRecord::deployment_limit),
    required("offline_grace_hours", &records::PartnerRecord::offline_grace_hours),
    required("status", &records::PartnerRecord::status),
    required("revision", &records::PartnerRecord::revision),
    required("issued_at", &records::PartnerRecord::issued_at),
    required("expires_at", &records::PartnerRecord::expires_at),
    required("asserted_at", &records::PartnerRecord::asserted_at),
    required("signed_envelope", &records::PartnerRecord::signed_envelope),
    optional_omitted("withdrawn_at", &records::PartnerRecord::withdrawn_at),
    defaulted("persist_row_hash", &records::PartnerRecord::persist_row_hash));

template <>
inline constexpr auto fields<records::SignedPartnerRecord> = table<records::SignedPartnerRecord>(
    "SignedPartnerRecord",
    required("partner_record", &records::SignedPartnerRecord::partner_record),
    required("steward_signatures", &records::SignedPartnerRecord::steward_signatures),
    required("threshold", &records::SignedPartnerRecord::threshold));

template <>
inline constexpr auto fields<records::ServedPartnerRecord> = table<records::ServedPartnerRecord>(
    "ServedPartnerRecord",
    required("partner_record", &records::ServedPartnerRecord::partner_record),
    required("admitted_at", &records::ServedPartnerRecord::admitted_at));

// Readers throw json::ParseError (text, with a position) or ValueReadError (parsed value). The
// Reader overload reads one record where the reader stands; the byte reader takes a whole
// document (only whitespace after it) and checks UTF-8. Writers: compact text in table order,
// and a tree ordered by key.
records::PartnerRecord read_partner_record(base::json::Reader& reader);
records::PartnerRecord read_partner_record_bytes(std::string_view bytes);
records::PartnerRecord read_partner_record(const base::json::Value& value);
void write_partner_record(const records::PartnerRecord& record, std::string& out);
std::string write_partner_record(const records::PartnerRecord& record);
base::json::Value partner_record_value(const records::PartnerRecord& record);

records::SignedPartnerRecord read_signed_partner_record(base::json::Reader& reader);
records::SignedPartnerRecord read_signed_partner_record_bytes(std::string_view bytes);
records::SignedPartnerRecord read_signed_partner_record(const base::json::Value& value);
void write_signed_partner_record(const records::SignedPartnerRecord& record, std::string& out);
std::string write_signed_partner_record(const records::SignedPartnerRecord& record);
base::json::Value signed_partner_record_value(const records::SignedPartnerRecord& record);

records::ServedPartnerRecord read_served_partner_record_bytes(std::string_view bytes);
std::string write_served_partner_record(const records::ServedPartnerRecord& record);

// The row hash (`persist_row_hash`) of a partner record, over its own JSON value by the shared
// row-hash rule (row_hashes.hpp). Cannot fail.
std::string partner_record_row_hash(const records::PartnerRecord& record);

}  // namespace fenra::codecs
