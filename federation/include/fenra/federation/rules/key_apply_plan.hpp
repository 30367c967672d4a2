#pragma once

// What an offered key record would do to the row a directory holds under its key id, decided
// before anything is written, once for every backend: insert it, adopt it over a self-signed
// row, supersede an anchored canonical row with a newer version, take a holder's self-signed
// re-signing, find it already held, or refuse it with a reason. Also the checks every backend's
// canonical supersession and rebind run before their one guarded write.
//
// Read-only; reads through `directory` synchronously, one call at a time; nothing cached.

#include <optional>
#include <string>
#include <variant>

#include "fenra/records/key_record.hpp"
#include "fenra/records/outcomes.hpp"

namespace fenra::federation {
class FederationDirectory;
}

namespace fenra::federation::rules {

namespace key_plan {
struct Insert {};
struct Upgrade {};
struct Supersede {};
struct Rebind {};
struct Unchanged {};
}  // namespace key_plan

using KeyApplyPlan = std::variant<key_plan::Insert, key_plan::Upgrade, key_plan::Supersede,
                                  key_plan::Rebind, key_plan::Unchanged,
                                  records::Refused<records::KeyApplyRefusal>>;

// Throws the directory's read errors, verification errors other than an invalid argument or a
// signature that does not hold, owner errors other than an ambiguous owner, and canonical role
// errors other than a role that is withdrawn or not accord-conferred.
KeyApplyPlan plan_key_record_replacement(const FederationDirectory& directory,
                                         const records::KeyRecord& offered);

// The name of the first claim field (identity_type, identity_ref, valid_from, valid_until,
// roles, attestation_evidence) whose values differ, or nothing.
std::optional<std::string> first_claim_difference(const records::KeyRecord& a,
                                                  const records::KeyRecord& b);

// Whether `offered` may replace the anchored canonical row `stored`: it claims `canonical`, its
// envelope's valid_from is strictly later than the stored envelope's, and it passes the
// canonical role admission (a withdrawn or not accord-conferred role: false; other errors throw).
bool canonical_resupersede_admitted(const FederationDirectory& directory,
                                    const records::KeyRecord& stored,
                                    const records::KeyRecord& offered);

// The checks of a canonical supersession, up to the write. `record` comes back with its row
// hash recomputed; `stored` is the row it replaces, nullopt when it already is the record.
struct CanonicalSupersedePlan {
  records::KeyRecord record;
  std::optional<records::KeyRecord> stored;
};
// Throws FederationError: the Ed25519 and identity-type rules; invalid argument
// "supersede_canonical_record algorithm must be 'hybrid' (got '{}')", "supersede_canonical_record
// requires an anchor-scrubbed record (scrub_key_id != key_id)", "supersede_canonical_record: no
// existing row for {}"; the node-identity rule; conflict "supersede_canonical_record {}: pubkey
// change refused (different identity)", "... existing row is self-signed (use
// adopt_scrub_upgrade)", "... supersede policy refused"; custody and role admissions.
CanonicalSupersedePlan plan_canonical_supersede(const FederationDirectory& directory,
                                                const records::KeyRecord& offered);

// The checks of a self-signed rebind, up to the write: `rebound` is the stored row carrying the
// offered proof, its row hash recomputed; `stored` is the row it replaces, nullopt when the
// rebound row already is the stored one (unchanged). Throws FederationError: the envelope,
// Ed25519 and identity-type rules; invalid argument "store_rebound_key_record requires a
// self-signed record (scrub_key_id == key_id)", "store_rebound_key_record algorithm must be
// 'hybrid' (got '{}')", "store_rebound_key_record: no existing row for {} — use put_public_key";
// conflict "store_rebound_key_record {}: pubkey change refused (different identity)", "... row is
// anchor-scrubbed; rebind refused", "... {field} differs from the stored claim".
struct RebindPlan {
  records::KeyRecord rebound;
  std::optional<records::KeyRecord> stored;
};
RebindPlan plan_rebind(const FederationDirectory& directory, const records::KeyRecord& offered);

// The conflict of a guarded rewrite that matched no row: "{operation} {key_id}: row changed
// concurrently".
[[noreturn]] void refuse_row_race(std::string_view operation, std::string_view key_id);

}  // namespace fenra::federation::rules
