// The registration claims a key's rebinds replaced on PostgreSQL, oldest first: the history rows
// the rebind appends in the transaction of its rewrite.

#include <exception>
#include <string>
#include <string_view>
#include <vector>

#include "directory/operation.hpp"
#include "fenra/base/encoding.hpp"
#include "fenra/base/json/reader.hpp"
#include "fenra/records/federation_error.hpp"
#include "fenra/records/key_registration_history.hpp"
#include "fenra/store/postgres/directory/postgres_directory.hpp"

namespace fenra::store::postgres {

namespace {

// Reads the replaced registrations of one key and rebuilds each as a record. The query runs on a
// pooled client, then each row is decoded in two stages: the columns under the operation's label,
// and the envelope's JSON afterwards under a message of its own. Rows come back in ascending
// history_id, and a key without history gives an empty list.
constexpr std::string_view kHistory =
    "SELECT key_id, registration_envelope, original_content_hash, scrub_signature_classical, "
    "scrub_signature_pqc, scrub_key_id, scrub_timestamp, replaced_at, replaced_by_hash FROM "
    "fenralens.federation_key_registration_history WHERE key_id = $1 ORDER BY history_id ASC";

}  // namespace

std::vector<records::KeyRegistrationHistoryRow> PostgresDirectory::list_key_registration_history(
    std::string_view key_id) const {
  PgPool::Client client = take_client(*backend_);
  const PgResult rows = run_labelled("list_key_registration_history",
                                     [&] { return client->exec(kHistory, {key_id}); });
  std::vector<records::KeyRegistrationHistoryRow> history;
  history.reserve(static_cast<std::size_t>(rows.rows()));
  for (int i = 0; i < rows.rows(); ++i) {
    records::KeyRegistrationHistoryRow row;
    std::string envelope;
    run_labelled("list_key_registration_history", [&] {
      row.key_id = rows.text(i, "key_id");
      envelope = rows.text(i, "registration_envelope");
      // The column holds raw bytes while the record carries hexadecimal, two characters to a byte,
      // so a 32-byte digest becomes 64 characters.
      row.original_content_hash = base::hex_encode(rows.bytes(i, "original_content_hash"));
      row.scrub_signature_classical = rows.text(i, "scrub_signature_classical");
      row.scrub_signature_pqc = rows.opt_text(i, "scrub_signature_pqc");
      row.scrub_key_id = rows.text(i, "scrub_key_id");
      row.scrub_timestamp = rows.instant(i, "scrub_timestamp");
      row.replaced_at = rows.instant(i, "replaced_at");
      row.replaced_by_hash = rows.text(i, "replaced_by_hash");
    });
    try {
      // Kept outside the labelled read so that malformed JSON is reported as a history envelope
      // error. One bad envelope fails the whole listing; no partial history is returned.
      row.registration_envelope = base::json::parse(envelope);
    } catch (const std::exception& e) {
      throw records::FederationError::backend(std::string("history envelope: ") + e.what());
    }
    history.push_back(std::move(row));
  }
  return history;
}

}  // namespace fenra::store::postgres
