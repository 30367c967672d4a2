// SqliteDirectory: the holders of a blob with the byte length each signed for (the puller's
// budget read). The statement selects the blob's claims that their own attester has not
// withdrawn or recanted; the shared fold (store/common/sized_holders.hpp) keeps the ones that
// bind the blob with a usable size.

#include <array>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "fenra/base/encoding.hpp"
#include "fenra/base/json/reader.hpp"
#include "fenra/federation/blob/holds_bytes.hpp"
#include "fenra/store/common/sized_holders.hpp"
#include "fenra/store/sqlite/directory/sqlite_directory.hpp"
#include "fenra/store/sqlite/sql/common.hpp"

namespace fenra::store::sqlite {

namespace {

constexpr std::string_view kHolderClaims =
    "SELECT a.attestation_id, a.attesting_key_id, a.attestation_envelope FROM "
    "federation_attestations a WHERE a.attestation_type = ?1 AND NOT EXISTS ( SELECT 1 FROM "
    "federation_attestations w WHERE w.attestation_type IN (?2, ?3) AND w.attesting_key_id = "
    "a.attesting_key_id AND json_extract(w.attestation_envelope, '$.references_attestation_id') "
    "= a.attestation_id ) ORDER BY a.attesting_key_id ASC, a.attestation_id ASC";

}  // namespace

std::vector<std::pair<std::string, std::uint64_t>> SqliteDirectory::list_holders_sized(
    const std::array<std::uint8_t, 32>& blob_sha256) const {
  const std::string tag = federation::blob::holds_bytes_tag(blob_sha256);
  std::vector<HolderClaim> claims =
      backend_->read_operation("list_holders_sized: ", [&](Connection& connection) {
        Statement select = prepare_with_parameters(connection, kHolderClaims, 3);
        select.bind_all(tag, "withdraws", "recants");
        std::vector<HolderClaim> rows;
        while (select.step()) {
          HolderClaim claim{select.column_text(1), select.column_text(0), {}};
          // An envelope that does not parse is no claim this read can count.
          try {
            claim.envelope = base::json::parse(select.column_text(2));
          } catch (const base::json::ParseError&) {
            continue;
          }
          rows.push_back(std::move(claim));
        }
        return rows;
      });
  return fold_sized_holders(std::move(claims), base::hex_encode(blob_sha256));
}

}  // namespace fenra::store::sqlite
