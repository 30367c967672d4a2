// SqliteDirectory: the witnesses' co-signatures of lineage heads. Admission (witness, signatures,
// head and prior head) is the cosign door's; these operations only keep and return what it
// admitted. The write is idempotent by key and never replaces a stored row: of two stores of one
// key, in any order or at once, exactly one reports true.

#include "sql/lineage_cosigns.hpp"

#include <string>
#include <string_view>
#include <vector>

#include "fenra/base/instant.hpp"
#include "fenra/records/federation_error.hpp"
#include "fenra/records/lineage_head_cosign.hpp"
#include "fenra/store/sqlite/directory/sqlite_directory.hpp"
#include "fenra/store/sqlite/sql/common.hpp"
#include "fenra/store/sqlite/trace_rows.hpp"

namespace fenra::store::sqlite {

namespace {

constexpr std::string_view kStorePrefix = "store lineage head cosign: ";
constexpr std::string_view kListPrefix = "list lineage head cosigns: ";

}  // namespace

bool SqliteDirectory::store_lineage_head_cosign(const records::LineageHeadCosign& cosign) const {
  // This node's own stamp, taken once before the writer is waited for. It is no serve position:
  // no maximum of the table is consulted and no verdict reads it.
  const std::string admitted_at = stored_instant_text(base::Instant::now());
  return backend_->write_operation(kStorePrefix, [&](Connection& writer) {
    return insert_lineage_head_cosign(writer, cosign, admitted_at);
  });
}

std::vector<records::LineageHeadCosign> SqliteDirectory::list_lineage_head_cosigns_for(
    std::string_view lineage_key_id) const {
  return backend_->read_operation(kListPrefix, [&](Connection& connection) {
    return select_lineage_head_cosigns_for(connection, lineage_key_id);
  });
}

}  // namespace fenra::store::sqlite
