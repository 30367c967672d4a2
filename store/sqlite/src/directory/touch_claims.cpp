// The freshness floor on SQLite: one row per (target_key_id, target_kind), raised only by an
// admitted touch claim strictly later than the stored one. The floor decision is the guard of
// the single upsert, taken under the writer lock, so concurrent puts for one target leave the
// latest claim whatever their order. Stored instants are the frame's RFC 3339 text, whose byte
// order is time order, so the guard compares the texts.

#include <exception>
#include <optional>
#include <string>
#include <string_view>

#include "fenra/base/json/reader.hpp"
#include "fenra/base/json/writer.hpp"
#include "fenra/codecs/transport_destination.hpp"
#include "fenra/records/federation_error.hpp"
#include "fenra/records/touch_claim.hpp"
#include "fenra/store/common/stored_instant.hpp"
#include "fenra/store/common/touch_claim_write.hpp"
#include "fenra/store/sqlite/directory/sqlite_directory.hpp"
#include "fenra/store/sqlite/sql/common.hpp"

namespace fenra::store::sqlite {

namespace {

using records::FederationError;

constexpr std::string_view kUpsertFloor =
    "INSERT INTO freshness_floor (target_key_id, target_kind, fresh_as_of, signer_form, "
    "attesting_key_id, signed_envelope, signature, cohort_scope) VALUES (?1, ?2, ?3, ?4, ?5, ?6, "
    "?7, ?8) ON CONFLICT(target_key_id, target_kind) DO UPDATE SET fresh_as_of = "
    "excluded.fresh_as_of, signer_form = excluded.signer_form, attesting_key_id = "
    "excluded.attesting_key_id, signed_envelope = excluded.signed_envelope, signature = "
    "excluded.signature, cohort_scope = excluded.cohort_scope WHERE excluded.fresh_as_of > "
    "freshness_floor.fresh_as_of";

constexpr std::string_view kSelectFloor =
    "SELECT target_key_id, target_kind, fresh_as_of, signer_form, attesting_key_id, "
    "signed_envelope, signature, cohort_scope FROM freshness_floor WHERE target_key_id = ?1 AND "
    "target_kind = ?2";

// The eight columns as stored, decoded after the reader is released.
struct FloorTexts {
  std::string target_key_id;
  std::string target_kind;
  std::string fresh_as_of;
  std::string signer_form;
  std::string attesting_key_id;
  std::string signed_envelope;
  std::string signature;
  std::string cohort_scope;
};

records::SignedTouchClaim decode_floor(const FloorTexts& row) {
  records::SignedTouchClaim claim;
  claim.target_key_id = row.target_key_id;
  claim.target_kind = row.target_kind;
  claim.attesting_key_id = row.attesting_key_id;
  claim.cohort_scope = row.cohort_scope;
  try {
    claim.fresh_as_of = base::parse_rfc3339(row.fresh_as_of);
    const std::optional<records::SignerForm> form = records::signer_form_from_token(row.signer_form);
    if (!form) {
      std::string quoted;
      base::json::write_string(row.signer_form, quoted);
      throw FederationError::backend("lookup_freshness_floor: unknown freshness_floor.signer_form " +
                                     quoted);
    }
    claim.signer_form = *form;
    claim.signed_envelope = base::json::parse(row.signed_envelope);
    claim.signature = codecs::read_transport_binding_signature_bytes(row.signature);
  } catch (const FederationError&) {
    throw;
  } catch (const std::exception& e) {
    throw FederationError::backend(std::string("lookup_freshness_floor: ") + e.what());
  }
  return claim;
}

}  // namespace

bool SqliteDirectory::put_touch_claim(const records::SignedTouchClaim& claim) const {
  const TouchClaimTexts texts = admit_touch_claim_write(*this, claim);
  const std::string fresh_as_of = stored_instant_text(claim.fresh_as_of);
  return backend_->write_operation("put_touch_claim: ", [&](Connection& writer) {
    Statement upsert = prepare_with_parameters(writer, kUpsertFloor, 8);
    upsert.bind_all(claim.target_key_id, claim.target_kind, fresh_as_of,
                    std::string(records::signer_form_token(claim.signer_form)),
                    claim.attesting_key_id, texts.signed_envelope_json, texts.signature_json,
                    claim.cohort_scope);
    upsert.run();
    // No row changed: the stored floor is at or after this claim.
    return writer.changes() == 0;
  });
}

std::optional<records::SignedTouchClaim> SqliteDirectory::lookup_freshness_floor(
    std::string_view target_key_id, std::string_view target_kind) const {
  const std::optional<FloorTexts> row = backend_->read_operation(
      "lookup_freshness_floor: ", [&](Connection& connection) -> std::optional<FloorTexts> {
        Statement select = prepare_with_parameters(connection, kSelectFloor, 2);
        select.bind_all(target_key_id, target_kind);
        if (!select.step()) return std::nullopt;
        return FloorTexts{select.column_text(0), select.column_text(1), select.column_text(2),
                          select.column_text(3), select.column_text(4), select.column_text(5),
                          select.column_text(6), select.column_text(7)};
      });
  if (!row) return std::nullopt;
  return decode_floor(*row);
}

}  // namespace fenra::store::sqlite
