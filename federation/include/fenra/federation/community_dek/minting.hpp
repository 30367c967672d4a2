#pragma once

// The community DEK cascade of one epoch counter: before a community-tier seal, it refuses a
// community that must stay plaintext, rotates the minter's own counter when a removal was
// admitted after the current epoch was minted or when a device holding a grant on it is no
// longer a recipient, retires older epochs minted before the latest removal, refuses a
// disabled or destroyed epoch, mints the epoch's DEK once (kept as this node's self-retention
// wrap under its content master) and wraps it once for every recipient device that holds no
// grant yet. One DEK serves every write of an epoch; rotation only moves forward, so a removed
// member keeps what it could read and receives no later key.
//
// Written once over BlobStorage and FederationDirectory for every backend. No lock spans the
// steps and no transaction the cascade: each store step is its own statement or transaction,
// what was completed before a failure stays, and running it again is safe (the stored DEK is
// reused, holders are skipped, the rotation conditions are evaluated afresh). Two racing
// first mints both seal under the stored (first) key. Any thread.

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "fenra/base/json/value.hpp"
#include "fenra/crypto/secret.hpp"
#include "fenra/federation/blob_storage.hpp"
#include "fenra/federation/community_dek/cascade_directory.hpp"

namespace fenra::federation {
class FederationDirectory;
}

namespace fenra::federation::community_dek {

using Dek = crypto::SecretBytes<32>;

// A fresh 32-byte DEK from the secure random source. at_rest::AtRestCryptoError crypto
// "random: {cause}" when the source refuses.
Dek generate_dek();

// Who can read an epoch, as one cascade found it. Every CascadeMember is named exactly once
// across the roster's three lists.
struct RosterReport {
  struct Granted {
    std::string member_key_id;
    std::vector<std::string> occurrence_key_ids;
    bool operator==(const Granted&) const = default;
  };
  std::vector<Granted> granted;       // members with at least one granted device
  std::vector<std::string> excluded;  // members whose every device lacks usable keys
  std::vector<std::string> absent;    // members with no active device at all
  bool operator==(const RosterReport&) const = default;
};
// The name the report goes by where it is written out (logs, responses).
using KeyGrantReport = RosterReport;

// {"absent", "excluded", "granted": [{"member_key_id", "occurrence_key_ids"}]}: every list
// written even when empty, in list order. Pure; cannot fail.
base::json::Value key_grant_report_value(const KeyGrantReport& report);

struct GrantReport {
  std::vector<std::string> granted;   // devices holding a grant after the cascade, in order
  std::vector<std::string> excluded;  // devices without both encryption keys: no grant at all
  RosterReport roster;
  // Write doors report this: nobody but this node can read content sealed under the epoch.
  bool readable_by_nobody() const noexcept { return roster.granted.empty(); }
  bool operator==(const GrantReport&) const = default;
};

// A device that receives a wrap: both its X25519 and ML-KEM-768 texts present and non-empty.
struct GrantRecipient {
  std::string occurrence_key_id;
  std::string x25519_base64;
  std::string ml_kem_768_base64;
  bool operator==(const GrantRecipient&) const = default;
};

struct PartitionedRecipients {
  std::vector<GrantRecipient> recipients;  // member order, then device order
  GrantReport report;
};

// Splits the directory's members into recipients and the report's lists. Never fails; keys
// are not examined beyond presence (an unusable text fails the wrap instead).
PartitionedRecipients partition_grant_recipients(const std::vector<CascadeMember>& members);

struct EpochDekOutcome {
  GrantReport report;
  std::uint64_t epoch = 0;  // the input epoch, or the one the counter was rotated to
  Dek dek;                  // always the DEK opened from the stored self-retention row
  // The cascade minted the DEK or wrote a grant; otherwise the epoch's ledger test.
  bool emission_due = false;
};

// The cascade for (community, minter) given the counter's current epoch as the caller read it
// (0 without a pointer row). Refusals are BlobError invalid argument: "community DEK cascade
// names unknown community_key_id {c}", the infrastructure opt-out, and "community {c} epoch
// {E} (minter {m}) is {disabled|destroyed} — refusing to seal new content under it. ...".
// Failures are BlobError backend: "community DEK cascade directory: {cause}" (directory
// reads), "community DEK cascade crypto: {cause}" (key generation, wraps and unwraps), "community
// DEK self-retention vanished after put for {c} minter {m} epoch {E} (corrupt cascade state)";
// store errors pass unchanged.
EpochDekOutcome ensure_epoch_dek(const BlobStorage& store, const FederationDirectory& directory,
                                 std::string_view community_key_id, std::string_view minter_key_id,
                                 std::uint64_t epoch);

// Hands the current epoch of each of the minter's counters to the community's member devices
// that hold no grant on it: a member whose device this node learnt of only after its last seal
// would otherwise read none of what that epoch sealed until the minter seals again. Only an
// enabled epoch with a stored DEK is handed out (older epochs stay with the members that held
// them; rotation and minting stay with the next seal). Answers the (community, epoch) pairs that
// gained a grant; their key-grant sets are then due. Failures as ensure_epoch_dek's.
std::vector<std::pair<std::string, std::uint64_t>> grant_current_epochs_to_unkeyed_members(
    const BlobStorage& store, const FederationDirectory& directory,
    std::string_view minter_key_id);

}  // namespace fenra::federation::community_dek
