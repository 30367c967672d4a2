// PostgresDirectory: the partner-record feeds, unsigned and steward-signed, paged by this node's
// serve position (admitted_at) and attestation_id. Both run one statement; they differ only in
// what each row decodes to. The feeds only read; a page is one statement's snapshot on one pooled
// client, outside any transaction, and a row that does not decode fails the whole page.

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "fenra/base/instant.hpp"
#include "fenra/base/json/reader.hpp"
#include "fenra/base/json/value.hpp"
#include "fenra/codecs/roster.hpp"
#include "fenra/records/directory_op.hpp"
#include "fenra/records/federation_error.hpp"
#include "fenra/records/partner_record.hpp"
#include "directory/operation.hpp"
#include "directory/rows.hpp"
#include "directory/feed_paging.hpp"
#include "fenra/store/postgres/directory/postgres_directory.hpp"

namespace fenra::store::postgres {

namespace {

using records::FederationError;
namespace json = base::json;

constexpr std::string_view kPartnerRecordsSince =
    "SELECT * FROM fenralens.federation_partner_records WHERE ($1::timestamptz IS NULL OR "
    "(admitted_at, attestation_id) > ($1, $2)) ORDER BY admitted_at ASC, attestation_id ASC "
    "LIMIT $3";

// ---- Column reads ------------------------------------------------------------------------------

// An integer column narrowed to the record's range [0, max]; a stored value outside it would
// otherwise wrap into another number.
std::uint64_t ranged(const PgResult& r, int row, std::string_view name, std::uint64_t max) {
  const std::int64_t value = read_column(r, row, name, &PgResult::int64);
  if (value < 0 || static_cast<std::uint64_t>(value) > max) {
    throw FederationError::backend("decode column " + std::string(name) + ": value " +
                                   std::to_string(value) + " out of range");
  }
  return static_cast<std::uint64_t>(value);
}

// The stored envelope: JSON text, parsed ("signed_envelope decode: {}").
json::Value envelope_column(const PgResult& r, int row) {
  const std::string stored = read_column(r, row, "signed_envelope", &PgResult::text);
  try {
    return json::parse(stored);
  } catch (const json::ParseError& error) {
    throw FederationError::backend(std::string("signed_envelope decode: ") + error.what());
  }
}

// ---- Row decoders ------------------------------------------------------------------------------

// The seventeen record columns by name; admitted_at, steward_signatures and threshold are left to
// the feed decoders.
records::PartnerRecord decode_partner_record_row(const PgResult& r, int row) {
  constexpr std::uint64_t kU32 = std::numeric_limits<std::uint32_t>::max();
  constexpr std::uint64_t kI64 = std::numeric_limits<std::int64_t>::max();
  records::PartnerRecord record;
  record.attestation_id = read_column(r, row, "attestation_id", &PgResult::text);
  record.license_id = read_column(r, row, "license_id", &PgResult::text);
  record.partner_id = read_column(r, row, "partner_id", &PgResult::text);
  record.org_id = read_column(r, row, "org_id", &PgResult::text);
  record.license_type = read_column(r, row, "license_type", &PgResult::text);
  record.max_autonomy_tier = read_column(r, row, "max_autonomy_tier", &PgResult::text);
  record.requires_supervisor = read_column(r, row, "requires_supervisor", &PgResult::boolean);
  record.deployment_limit = static_cast<std::uint32_t>(ranged(r, row, "deployment_limit", kU32));
  record.offline_grace_hours =
      static_cast<std::uint32_t>(ranged(r, row, "offline_grace_hours", kU32));
  record.status = read_column(r, row, "status", &PgResult::text);
  record.revision = ranged(r, row, "revision", kI64);
  record.issued_at = read_column(r, row, "issued_at", &PgResult::instant);
  record.expires_at = read_column(r, row, "expires_at", &PgResult::instant);
  record.asserted_at = read_column(r, row, "asserted_at", &PgResult::instant);
  record.signed_envelope = envelope_column(r, row);
  record.withdrawn_at = read_column(r, row, "withdrawn_at", &PgResult::opt_instant);
  record.persist_row_hash = read_column(r, row, "persist_row_hash", &PgResult::text);
  return record;
}

records::ServedPartnerRecord decode_served_partner_record_row(const PgResult& r, int row) {
  records::ServedPartnerRecord served;
  served.admitted_at = read_column(r, row, "admitted_at", &PgResult::instant);
  served.partner_record = decode_partner_record_row(r, row);
  return served;
}

// The JSONB signature set: an array of threshold signatures, in stored order.
std::vector<records::ThresholdSignature> steward_signatures_column(const PgResult& r, int row) {
  constexpr std::string_view kPrefix = "deserialize steward signatures: ";
  const json::Value stored = read_column(r, row, "steward_signatures", &PgResult::json);
  if (!stored.is_array()) {
    throw FederationError::backend(std::string(kPrefix) +
                                   "invalid type: expected a sequence of threshold signatures");
  }
  try {
    std::vector<records::ThresholdSignature> signatures;
    signatures.reserve(stored.as_array().size());
    for (const json::Value& element : stored.as_array()) {
      signatures.push_back(codecs::read_threshold_signature(element));
    }
    return signatures;
  } catch (const base::Error& error) {
    throw FederationError::backend(std::string(kPrefix) + error.what());
  }
}

struct ServedSignedPartnerRecord {
  records::SignedPartnerRecord record;
  base::Instant admitted_at;
};

ServedSignedPartnerRecord decode_served_signed_partner_record_row(const PgResult& r, int row) {
  ServedSignedPartnerRecord served;
  served.admitted_at = read_column(r, row, "admitted_at", &PgResult::instant);
  served.record.steward_signatures = steward_signatures_column(r, row);
  const std::int32_t threshold = read_column(r, row, "threshold", &PgResult::int32);
  if (threshold < 0) {
    throw FederationError::backend("decode column threshold: value " + std::to_string(threshold) +
                                   " out of range");
  }
  served.record.threshold = static_cast<std::uint64_t>(threshold);
  served.record.partner_record = decode_partner_record_row(r, row);
  return served;
}

// ---- Paging ------------------------------------------------------------------------------------

// The id of a cursor is the attestation_id, unchanged.
template <typename Decode>
auto partner_feed(const PostgresBackend& backend, std::string_view label,
                  const std::optional<records::FeedPosition>& since, std::uint32_t limit,
                  Decode decode) {
  return feed_page(backend, label, kPartnerRecordsSince, one_key_cursor(since, limit), decode);
}

}  // namespace

std::vector<records::ServedPartnerRecord> PostgresDirectory::list_partner_records_since(
    const std::optional<records::FeedPosition>& since, std::uint32_t limit) const {
  return partner_feed(*backend_, "list_partner_records_since", since, limit,
                      decode_served_partner_record_row);
}

std::vector<records::SignedPartnerRecord> PostgresDirectory::list_signed_partner_records_since(
    const std::optional<records::FeedPosition>& since, std::uint32_t limit) const {
  std::vector<ServedSignedPartnerRecord> page =
      partner_feed(*backend_, "list_signed_partner_records_since", since, limit,
                   decode_served_signed_partner_record_row);
  // The directory interface carries the signed records alone; their positions were read (and a
  // bad one fails the page) but are not returned.
  std::vector<records::SignedPartnerRecord> out;
  out.reserve(page.size());
  for (ServedSignedPartnerRecord& element : page) out.push_back(std::move(element.record));
  return out;
}

}  // namespace fenra::store::postgres
