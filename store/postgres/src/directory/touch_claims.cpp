// The freshness floor on PostgreSQL: one row per (target_key_id, target_kind), raised only by an
// admitted touch claim strictly later than the stored one. The decision is the guard of one
// upsert, so racing writers need no lock: the latest fresh_as_of stays whatever their order, and
// of two equal ones the first stored.

#include <exception>
#include <optional>
#include <string>
#include <string_view>

#include "directory/operation.hpp"
#include "fenra/base/json/reader.hpp"
#include "fenra/base/json/writer.hpp"
#include "fenra/codecs/transport_destination.hpp"
#include "fenra/records/federation_error.hpp"
#include "fenra/records/touch_claim.hpp"
#include "fenra/store/common/touch_claim_write.hpp"
#include "fenra/store/postgres/directory/postgres_directory.hpp"

namespace fenra::store::postgres {

namespace {

using records::FederationError;

// The strict comparison decides everything: with a stored fresh_as_of of 10:00, a claim for 10:01
// replaces all payload columns together, while one for 10:00 or 09:59 leaves the row as it is.
// PostgreSQL counts an insert or a passed update as one affected row and a failed guard as none,
// which put_touch_claim relies on.
constexpr std::string_view kUpsertFloor =
    "INSERT INTO fenralens.freshness_floor (target_key_id, target_kind, fresh_as_of, "
    "signer_form, attesting_key_id, signed_envelope, signature, cohort_scope) VALUES ($1, $2, "
    "$3, $4, $5, $6, $7, $8) ON CONFLICT (target_key_id, target_kind) DO UPDATE SET fresh_as_of "
    "= EXCLUDED.fresh_as_of, signer_form = EXCLUDED.signer_form, attesting_key_id = "
    "EXCLUDED.attesting_key_id, signed_envelope = EXCLUDED.signed_envelope, signature = "
    "EXCLUDED.signature, cohort_scope = EXCLUDED.cohort_scope WHERE EXCLUDED.fresh_as_of > "
    "fenralens.freshness_floor.fresh_as_of";

constexpr std::string_view kSelectFloor =
    "SELECT target_key_id, target_kind, fresh_as_of, signer_form, attesting_key_id, "
    "signed_envelope, signature, cohort_scope FROM fenralens.freshness_floor WHERE target_key_id "
    "= $1 AND target_kind = $2";

// Writes the text as a JSON string, so quotes and control characters in a stored token appear
// escaped in the error message.
std::string quoted(std::string_view text) {
  std::string out;
  base::json::write_string(text, out);
  return out;
}

}  // namespace

// The result reads the opposite way from what one might expect: true means the floor was left
// unchanged, false that this claim was stored.
bool PostgresDirectory::put_touch_claim(const records::SignedTouchClaim& claim) const {
  // Admission works through the directory itself, so it runs before a client is taken here and no
  // pooled connection is held during it. It also yields the JSON texts of the envelope and
  // signature that the upsert binds.
  const TouchClaimTexts texts = admit_touch_claim_write(*this, claim);
  PgPool::Client client = take_client(*backend_);
  const PgResult result = run_labelled("put_touch_claim", [&] {
    return client->exec(kUpsertFloor,
                        {claim.target_key_id, claim.target_kind, claim.fresh_as_of,
                         records::signer_form_token(claim.signer_form), claim.attesting_key_id,
                         texts.signed_envelope_json, texts.signature_json, claim.cohort_scope});
  });
  // No row touched: the stored floor is at or after this claim.
  return result.affected() == 0;
}

// Rebuilds the whole signed claim behind the floor, not just its time. No row means that no floor
// has been stored for this pair of key and kind.
std::optional<records::SignedTouchClaim> PostgresDirectory::lookup_freshness_floor(
    std::string_view target_key_id, std::string_view target_kind) const {
  PgPool::Client client = take_client(*backend_);
  const PgResult rows = run_labelled("lookup_freshness_floor", [&] {
    return client->exec(kSelectFloor, {target_key_id, target_kind});
  });
  if (rows.rows() == 0) return std::nullopt;
  records::SignedTouchClaim claim;
  const std::string token = rows.text(0, "signer_form");
  const std::optional<records::SignerForm> form = records::signer_form_from_token(token);
  // A token this program does not know is reported as a backend error, since guessing a signer
  // form would change what the stored signature is taken to mean.
  if (!form) {
    throw FederationError::backend("freshness_floor.signer_form has an unknown token: " +
                                   quoted(token));
  }
  claim.signer_form = *form;
  const std::string envelope = rows.text(0, "signed_envelope");
  const std::string signature = rows.text(0, "signature");
  // The envelope was stored as JSON text and has to be parsed back. Whatever the parser throws
  // becomes a backend error naming the column, so a damaged row is not mistaken for a missing
  // floor.
  try {
    claim.signed_envelope = base::json::parse(envelope);
  } catch (const std::exception& e) {
    throw FederationError::backend(std::string("freshness_floor.signed_envelope: ") + e.what());
  }
  // The signature has its own try block so that its failure names its own column.
  try {
    claim.signature = codecs::read_transport_binding_signature_bytes(signature);
  } catch (const std::exception& e) {
    throw FederationError::backend(std::string("freshness_floor.signature: ") + e.what());
  }
  claim.target_key_id = rows.text(0, "target_key_id");
  claim.target_kind = rows.text(0, "target_kind");
  claim.fresh_as_of = rows.instant(0, "fresh_as_of");
  claim.attesting_key_id = rows.text(0, "attesting_key_id");
  claim.cohort_scope = rows.text(0, "cohort_scope");
  return claim;
}

}  // namespace fenra::store::postgres
