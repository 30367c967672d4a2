// The stream-key grant read of sealed chunk readers on SqliteBlobStorage (see sealed_reads.inc).
// Epochs are bound as the signed integers the tables keep, so an epoch above the signed range
// is looked up as a negative value, which no row holds.

#include <string>

#include "fenra/store/sqlite/blob/sqlite_blob_storage.hpp"
#include "fenra/store/sqlite/sql/common.hpp"

namespace fenra::store::sqlite {

namespace {

constexpr std::string_view kGrantsForRecipient =
    "SELECT sealer_key_id, recipient_key_id, wrap_algorithm, wrapped_dek FROM "
    "federation_stream_dek_grants WHERE stream_id = ?1 AND epoch = ?2 AND recipient_key_id = ?3 "
    "ORDER BY sealer_key_id";

}  // namespace

std::vector<federation::StreamDekRecipientGrant>
SqliteBlobStorage::stream_dek_grants_for_recipient(std::string_view stream_id,
                                                   std::uint64_t epoch,
                                                   std::string_view recipient_key_id) const {
  return read_operation(
      "stream_dek_grants_for_recipient",
      [id = std::string(stream_id), epoch = static_cast<std::int64_t>(epoch),
       recipient = std::string(recipient_key_id)](Connection& connection) {
        Statement select = prepare_with_parameters(connection, kGrantsForRecipient, 3);
        select.bind(1, id).bind(2, epoch).bind(3, recipient);
        std::vector<federation::StreamDekRecipientGrant> out;
        // Read by position: the four columns in the statement's order.
        while (select.step()) {
          out.push_back({select.column_text(0), select.column_text(1), select.column_text(2),
                         select.column_text(3)});
        }
        return out;
      });
}

}  // namespace fenra::store::sqlite
