// SqliteDirectory: partner records, the licence grants the steward quorum signs.
//
// put_partner_record runs its checks through this directory's own reads (each borrowing a
// reader) and then one closure on the writer under its mutex, which checks the licence's
// revision floor again and inserts inside one IMMEDIATE transaction, so two concurrent revisions
// of one licence cannot both pass the floor: the mutex orders this store's writers, the file's
// write lock (taken before the floor read) orders those of every other store on the file. Nothing is written before every check has passed; an attestation_id already held
// (under another licence, or the floor would have refused it) is refused as a conflict. The
// wire-index entry follows the durable insert and never fails the put.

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
#include "fenra/federation/admission/operational_admission.hpp"
#include "fenra/federation/replication_policy/settle.hpp"
#include "fenra/records/federation_error.hpp"
#include "fenra/store/common/operational_write.hpp"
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

// The SQLite integer columns are signed 64-bit: a value beyond that range would be stored
// wrapped and the row could never be read back, so it is refused before anything is written.
void refuse_unstorable(std::string_view field, std::uint64_t value) {
  if (value > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
    throw FederationError::invalid_argument(std::string(kPlane) + " " + std::string(field) + " " +
                                            std::to_string(value) +
                                            " exceeds the store's signed 64-bit integer range");
  }
}

}  // namespace

void SqliteDirectory::put_partner_record(const records::SignedPartnerRecord& offered) const {
  const std::optional<records::SignedPartnerRecord> admitted =
      admit_offered_partner_record(*this, offered, base::Instant::now());
  if (!admitted) return;
  const records::SignedPartnerRecord& record = *admitted;
  refuse_unstorable("revision", record.partner_record.revision);
  refuse_unstorable("threshold", record.threshold);

  PartnerRecordWrite row;
  row.record = &record;
  row.steward_signatures_json = steward_signatures_text(record.steward_signatures);
  row.signed_envelope_json = operational_envelope_text(record.partner_record.signed_envelope);

  // The revision floor again under the writer's lock and the file's write lock, so that the floor
  // and the insert are one step for every writer of the file: of two concurrent revisions of one
  // licence that both passed the reader's floor, the second meets the first here. A deferred
  // transaction would not do: its floor read would be a snapshot that another store's commit
  // could overtake before the insert.
  try {
    backend_->run_writer_task([&](Connection& writer) {
      Transaction transaction(writer, Transaction::Begin::kImmediate);
      const std::vector<records::PartnerRecord> licence =
          select_partner_records_for(writer, record.partner_record.license_id);
      federation::admission::check_partner_revision(licence, record.partner_record);
      insert_partner_record(writer, row);
      // An id held under another licence passed the floor; the insert kept the held row.
      if (writer.changes() == 0) {
        throw operational_conflict(kPartnerRecordLabel, record.partner_record.attestation_id);
      }
      transaction.commit();
    });
  } catch (const records::FederationError&) {
    throw;
  } catch (const base::Error& error) {
    const std::string text = error.what();
    if (text.find("FOREIGN KEY") != std::string::npos) {
      throw FederationError::invalid_argument("FK constraint violated on " + std::string(kPlane) +
                                              " insert: " + text);
    }
    throw FederationError::backend("insert " + std::string(kPlane) + ": " + text);
  }

  // Best effort; logged and absorbed there.
  upsert_signed_wire_index(*backend_, wire_content_hash_source(*this),
                           federation::replication_policy::as_str(
                               federation::replication_policy::EnvelopeKind::PartnerRecord),
                           operational_record_key(record.partner_record.attestation_id));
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

std::vector<records::ServedSignedPartnerRecord> SqliteDirectory::list_signed_partner_records_since(
    const std::optional<records::FeedPosition>& since, std::uint32_t limit) const {
  return backend_->read_operation(
      "list_signed_partner_records_since: ", [&](Connection& connection) {
        return select_signed_partner_records_since(connection, since, limit);
      });
}

}  // namespace fenra::store::sqlite
