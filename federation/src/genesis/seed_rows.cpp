/*
 * Turns parsed seed records into key rows ready for storage and hands them to an insert callback.
 * A record that breaks a rule makes checked_seed_row throw; the writer catches that, logs a
 * warning and returns the number of rows inserted so far, so the caller sees a count and not an
 * exception.
 */
#include "fenra/federation/genesis/seed_rows.hpp"

#include "fenra/base/error.hpp"
#include "fenra/base/log.hpp"
#include "fenra/codecs/row_hashes.hpp"
#include "fenra/federation/rules/consent_role.hpp"
#include "fenra/records/federation_error.hpp"
#include "fenra/records/key_registration.hpp"
#include "fenra/records/key_role_rules.hpp"

namespace fenra::federation::genesis {

records::KeyRecord checked_seed_row(const records::SignedKeyRecord& seed) {
  records::KeyRecord row = seed.record;  // the shared seed stays as parsed
  records::decode_ed25519_pubkey(row);
  records::check_identity_type_roles(row);
  if (row.algorithm != "hybrid") {
    throw records::FederationError::invalid_argument(
        "genesis seed algorithm must be 'hybrid' (got '" + row.algorithm + "')");
  }
  // Hashed from the local copy once the key, role and algorithm checks have passed, and replacing
  // whatever hash the seed carried.
  row.persist_row_hash = codecs::key_record_row_hash(row);
  // An unset role is validated as "unregistered", but the row itself keeps the field unset.
  if (auto refusal =
          rules::validate_consent_role(row.consent_role.value_or("unregistered"))) {
    throw records::FederationError::invalid_argument(*refusal);
  }
  return row;
}

std::size_t write_accord_holder_seed(
    std::span<const records::SignedKeyRecord> rows,
    const std::function<bool(const records::KeyRecord&)>& insert_row) {
  std::size_t inserted = 0;
  try {
    // Each true from insert_row adds 1 and each false adds 0. The first throw ends the loop: if
    // row one is inserted and row two fails, the result is 1 and row three is not tried.
    // Exceptions that are not a base::Error pass through to the caller.
    for (const records::SignedKeyRecord& seed : rows) inserted += insert_row(checked_seed_row(seed));
  } catch (const base::Error& e) {
    base::log::warn("fenra_persist::engine", "genesis: accord-holder seed write failed",
                    {{"error", e.what()}});
  }
  return inserted;
}

}  // namespace fenra::federation::genesis
