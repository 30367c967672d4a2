// SqliteDirectory: partner records, the licence grants the steward quorum signs.
//
// put_partner_record runs its checks through this directory's own reads (each borrowing a
// reader) and then one insert on the writer under its mutex; the revision check and the insert
// are not one transaction, so two concurrent offers of revisions of one licence may both pass
// the floor (each row is still its own, keyed by attestation_id). Nothing is written before
// every check has passed. The wire-index entry follows the durable insert and never fails the
// put.

#include <algorithm>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fenra/base/encoding.hpp"
#include "fenra/base/json/writer.hpp"
#include "fenra/base/log.hpp"
#include "fenra/codecs/partner_record.hpp"
#include "fenra/codecs/roster.hpp"
#include "fenra/crypto/hash.hpp"
#include "fenra/federation/operational/partner_quorum.hpp"
#include "fenra/federation/operational/payment_identifiers.hpp"
#include "fenra/federation/operational/steward_roster.hpp"
#include "fenra/federation/replication_policy/settle.hpp"
#include "fenra/records/federation_error.hpp"
#include "fenra/store/common/wire_reload.hpp"
#include "fenra/store/sqlite/directory/sqlite_directory.hpp"
#include "fenra/store/sqlite/sql/common.hpp"
#include "fenra/store/sqlite/trace_rows.hpp"
#include "fenra/store/sqlite/wire_index.hpp"
#include "sql/feeds.hpp"
#include "sql/partner_records.hpp"

namespace fenra::store::sqlite {

namespace {

using records::FederationError;

constexpr std::string_view kPlane = "partner_record";
constexpr std::int64_t kSkewSeconds = 300;

// More than five minutes ahead of `now` is refused; exactly five minutes passes.
void refuse_future_dated(base::Instant asserted_at, base::Instant now) {
  const __int128 ahead = asserted_at.unix_nanos() - now.unix_nanos();
  if (ahead > static_cast<__int128>(kSkewSeconds) * 1'000'000'000) {
    throw FederationError(records::federation_error::ClockSkewViolation{
        base::format_rfc3339(asserted_at), base::format_rfc3339(now)});
  }
}

// The SQLite integer columns are signed 64-bit: a value beyond that range would be stored
// wrapped and the row could never be read back, so it is refused before anything is written.
void refuse_unstorable(std::string_view field, std::uint64_t value) {
  if (value > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
    throw FederationError::invalid_argument(std::string(kPlane) + " " + std::string(field) + " " +
                                            std::to_string(value) +
                                            " exceeds the store's signed 64-bit integer range");
  }
}

std::string steward_signatures_text(const std::vector<records::ThresholdSignature>& signatures) {
  try {
    std::string out = "[";
    for (std::size_t i = 0; i < signatures.size(); ++i) {
      if (i > 0) out += ',';
      codecs::write_threshold_signature(signatures[i], out);
    }
    out += ']';
    return out;
  } catch (const std::exception& error) {
    throw FederationError::backend(std::string("serialize steward signatures: ") + error.what());
  }
}

std::string envelope_column_text(const base::json::Value& envelope) {
  try {
    return base::json::write_compact_sorted(envelope);
  } catch (const std::exception& error) {
    throw FederationError::backend(std::string("serialize envelope: ") + error.what());
  }
}

}  // namespace

void SqliteDirectory::put_partner_record(const records::SignedPartnerRecord& offered) const {
  namespace policy = federation::replication_policy;
  if (policy::held_already(*this, policy::EnvelopeKind::PartnerRecord, offered)) return;

  const records::PartnerRecord& offered_row = offered.partner_record;
  // 1-4: skew, billing data, steward roster, quorum admission.
  const base::Instant now = base::Instant::now();
  refuse_future_dated(offered_row.asserted_at, now);
  federation::operational::refuse_payment_processor_identifiers(offered_row.signed_envelope);
  const federation::operational::StewardRoster roster =
      federation::operational::resolve_steward_roster(*this, now);
  federation::operational::admit_partner_record_quorum(offered, roster.key_directory);
  refuse_unstorable("revision", offered_row.revision);
  refuse_unstorable("threshold", offered.threshold);

  // 5: every revision must exceed every stored revision of its licence.
  const std::vector<records::PartnerRecord> stored =
      list_partner_records_for(offered_row.license_id);
  if (!stored.empty()) {
    const std::uint64_t existing =
        std::max_element(stored.begin(), stored.end(), [](const auto& a, const auto& b) {
          return a.revision < b.revision;
        })->revision;
    if (existing >= offered_row.revision) {
      throw FederationError(records::federation_error::PartnerRecordRollback{
          offered_row.license_id, offered_row.revision, existing});
    }
  }

  // 6-9: the column texts, the recomputed row hash and the record key.
  records::SignedPartnerRecord record = offered;
  PartnerRecordWrite row;
  row.record = &record;
  row.steward_signatures_json = steward_signatures_text(record.steward_signatures);
  record.partner_record.persist_row_hash = codecs::partner_record_row_hash(record.partner_record);
  row.signed_envelope_json = envelope_column_text(record.partner_record.signed_envelope);
  const std::string record_key =
      wire_record_key({{"attestation_id", record.partner_record.attestation_id}});

  // 10-11: the insert; a stored attestation_id counts as success.
  try {
    backend_->run_writer_task([&](Connection& writer) { insert_partner_record(writer, row); });
  } catch (const base::Error& error) {
    const std::string text = error.what();
    if (text.find("FOREIGN KEY") != std::string::npos) {
      throw FederationError::invalid_argument("FK constraint violated on " + std::string(kPlane) +
                                              " insert: " + text);
    }
    throw FederationError::backend("insert " + std::string(kPlane) + ": " + text);
  }

  // 12: best effort; logged and absorbed there.
  upsert_signed_wire_index(*backend_, wire_content_hash_source(*this),
                           federation::replication_policy::as_str(
                               federation::replication_policy::EnvelopeKind::PartnerRecord),
                           record_key);
}

std::vector<records::PartnerRecord> SqliteDirectory::list_partner_records_for(
    std::string_view license_id) const {
  return backend_->read_operation("list_partner_records_for: ", [&](Connection& connection) {
    return select_partner_records_for(connection, license_id);
  });
}

std::vector<records::ServedPartnerRecord> SqliteDirectory::list_partner_records_since(
    const std::optional<records::FeedPosition>& since, std::uint32_t limit) const {
  return backend_->read_operation("list_partner_records_since: ", [&](Connection& connection) {
    return select_partner_records_since(connection, since, limit);
  });
}

std::vector<records::SignedPartnerRecord> SqliteDirectory::list_signed_partner_records_since(
    const std::optional<records::FeedPosition>& since, std::uint32_t limit) const {
  std::vector<SignedPartnerRecordFeedElement> page =
      backend_->read_operation("list_signed_partner_records_since: ", [&](Connection& connection) {
        return select_signed_partner_records_since(connection, since, limit);
      });
  std::vector<records::SignedPartnerRecord> out;
  out.reserve(page.size());
  for (SignedPartnerRecordFeedElement& element : page) out.push_back(std::move(element.record));
  return out;
}

}  // namespace fenra::store::sqlite
