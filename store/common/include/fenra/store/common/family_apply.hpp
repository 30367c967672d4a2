#pragma once

// A family row a peer offers (put_family), the order every store runs it in, with the store's
// own writes handed in as hooks:
//   1. a re-offer whose wire bytes are held is settled, nothing verified or written;
//   2. the federation-tier admission of the version (the accord version rules, then the
//      authority's bound hybrid signature and each co-signature against registered keys);
//   3. the held family decides: none held is a founding record (never a dissolved one); a held
//      family changes only by an admitted amendment, written as a new version by
//      supersede_group_row (the founding writes below are then not run);
//   4. a founding record must be signed by every member it lists, is inserted by
//      put_family_local, then gets its signature columns and serve position
//      (`store_authority_signature`) and its signed-wire index entry (`refresh_wire_index`).
// Every refusal leaves the store as it was; the index write is best effort.
//
// Written over FederationDirectory; one read or write at a time, no lock across them. Threads:
// the caller's.

#include <functional>
#include <string>
#include <string_view>

#include "fenra/records/signed_family.hpp"

namespace fenra::federation {
class FederationDirectory;
}

namespace fenra::store {

// The kind token of families in the signed wire index and the settle.
inline constexpr std::string_view kFamilyKind = "Family";

struct FamilyFoundingWrites {
  // Stores authority_key_id, both scrub signatures, a new admitted_at serve position, the
  // supersede proof and the cosignatures of the inserted founding row, in one write keyed by
  // family_key_id. Failures: FederationError (backend) "store family authority signature: ...".
  std::function<void(const records::SignedFamily& offered)> store_authority_signature;
  // The row's index entry (kind "Family", record key {"family_key_id": ...}); logs and absorbs
  // its own failures.
  std::function<void(std::string_view family_key_id)> refresh_wire_index;
};

// Succeeds, or throws the first refusal (FederationError) or store error unchanged.
void put_replicated_family(const federation::FederationDirectory& directory,
                           const records::SignedFamily& offered,
                           const FamilyFoundingWrites& writes);

// {"family_key_id":"<id>"}.
std::string family_record_key(std::string_view family_key_id);

}  // namespace fenra::store
