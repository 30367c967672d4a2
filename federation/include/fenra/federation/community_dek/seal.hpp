#pragma once

// The write side of the community_dek tier: a blob addressed to a community is sealed under the
// DEK of its minter's current epoch, stored as an inline at-rest envelope addressed by the
// envelope's SHA-256, and bound to that epoch. The write is optimistic: no lock is held from
// the pointer read to the binding, and the binding itself re-checks (in one step) that the
// epoch is still enabled and current. A binding refused because a rotation, disable or destroy
// landed in between removes the stored orphan and seals again from a fresh pointer read, at
// most three attempts in all.
//
// Written once over BlobStorage and FederationDirectory for every backend. Any thread.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "fenra/federation/blob_storage.hpp"
#include "fenra/federation/community_dek/minting.hpp"

namespace fenra::federation {
class FederationDirectory;
}

namespace fenra::federation::community_dek {

struct CommunitySealOutcome {
  std::string minter_key_id;  // whose counter the write used
  GrantReport grant_report;
  BlobHash at_rest_sha256{};
  std::uint64_t epoch = 0;    // the epoch the blob is bound to
  bool emission_due = false;  // as the minting cascade answered
};

// The minter is the author when one is named and not blank, else this node's key id; the
// stored row carries the author unchanged (none when none was named). The associated data is
// bound into the seal exactly as given and stored nowhere. Refusals: BlobError invalid argument
// "community DEK cascade: no minter — ..." before anything is read; after three refused
// bindings, BlobError epoch_not_current for the last attempt's pointer epoch (no blob of the
// call remains). A seal failure is "community DEK cascade crypto: {cause}"; the minting
// cascade's and the store's errors pass unchanged (a failed binding removes its orphan first,
// and a failed removal is reported in its place).
CommunitySealOutcome seal_community_blob(
    const BlobStorage& store, const FederationDirectory& directory, std::string_view cohort_scope,
    std::string_view community_key_id, std::span<const std::uint8_t> plaintext,
    const std::optional<std::string>& media_type,
    const std::optional<std::span<const std::uint8_t>>& associated_data,
    const std::optional<std::string>& author_key_id);

}  // namespace fenra::federation::community_dek
