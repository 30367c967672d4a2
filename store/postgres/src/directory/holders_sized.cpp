// PostgresDirectory: the holders of a blob with the byte length each signed for (the puller's
// budget read). The statement selects the blob's claims that their own attester has not
// withdrawn or recanted; the shared fold (store/common/sized_holders.hpp) keeps the ones that
// bind the blob with a usable size and orders them in byte order, whatever the collation.

#include <array>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "directory/operation.hpp"
#include "fenra/base/encoding.hpp"
#include "fenra/base/json/reader.hpp"
#include "fenra/federation/blob/holds_bytes.hpp"
#include "fenra/store/common/sized_holders.hpp"
#include "fenra/store/postgres/directory/postgres_directory.hpp"

namespace fenra::store::postgres {

namespace {

constexpr char kHolderClaims[] =
    "SELECT a.attestation_id::text AS attestation_id, a.attesting_key_id, "
    "a.attestation_envelope FROM fenralens.federation_attestations a WHERE a.attestation_type = "
    "$1 AND NOT EXISTS ( SELECT 1 FROM fenralens.federation_attestations w WHERE "
    "w.attestation_type IN ($2, $3) AND w.attesting_key_id = a.attesting_key_id AND "
    "w.attestation_envelope::jsonb->>'references_attestation_id' = a.attestation_id::text ) "
    "ORDER BY a.attesting_key_id COLLATE \"C\" ASC, a.attestation_id COLLATE \"C\" ASC";

}  // namespace

std::vector<std::pair<std::string, std::uint64_t>> PostgresDirectory::list_holders_sized(
    const std::array<std::uint8_t, 32>& blob_sha256) const {
  constexpr std::string_view kLabel = "list_holders_sized";
  const std::string tag = federation::blob::holds_bytes_tag(blob_sha256);
  PgPool::Client client = take_client(*backend_);
  const PgResult result = run_labelled(kLabel, [&] {
    return client->exec(kHolderClaims, {tag, "withdraws", "recants"});
  });
  std::vector<HolderClaim> claims;
  claims.reserve(static_cast<std::size_t>(result.rows()));
  for (int row = 0; row < result.rows(); ++row) {
    HolderClaim claim = run_labelled(kLabel, [&] {
      return HolderClaim{
          result.text(row, "attesting_key_id"), result.text(row, "attestation_id"), {}};
    });
    const std::string envelope =
        run_labelled(kLabel, [&] { return result.text(row, "attestation_envelope"); });
    // An envelope that does not parse is no claim this read can count.
    try {
      claim.envelope = base::json::parse(envelope);
    } catch (const base::json::ParseError&) {
      continue;
    }
    claims.push_back(std::move(claim));
  }
  return fold_sized_holders(std::move(claims), base::hex_encode(blob_sha256));
}

}  // namespace fenra::store::postgres
