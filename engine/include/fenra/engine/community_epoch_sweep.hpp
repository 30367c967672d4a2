#pragma once

// The retention sweep of the community DEK epochs this node minted: past epochs are disabled,
// the objects of those beyond the community's retention are evicted (this node's announcements
// of their bytes retracted first), and the key of every past epoch with no live object left is
// destroyed. The current epoch is never touched; a peer's epochs are the peer's to retire.
//
// Threads: any; each store call blocks its caller and no lock is held across calls.

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "fenra/base/instant.hpp"

namespace fenra::records {
class LocalSigner;
}
namespace fenra::federation {
class BlobStorage;
}

namespace fenra::engine {

struct EngineServices;

// One sweep of one community. Epochs in each list ascend; an epoch disabled by this sweep is
// also in exactly one of blocked, destroyed and failed.
struct EpochSweepReport {
  std::vector<std::uint64_t> disabled;
  std::vector<std::uint64_t> destroyed;
  std::uint64_t evicted_objects = 0;
  std::vector<std::pair<std::uint64_t, std::uint64_t>> blocked;  // (epoch, live objects)
  std::vector<std::pair<std::uint64_t, std::string>> failed;     // (epoch, error display)
  bool operator==(const EpochSweepReport&) const = default;
};

// Compact JSON, members in name order: blocked, destroyed, disabled, evicted_objects, failed.
std::string epoch_sweep_report_json(const EpochSweepReport& report);

// Evicts one epoch's live objects: retracts every holds_bytes announcement `signer` made of
// them (a failure stops before any byte goes: BlobError attestation_emission_failed "evict epoch
// {epoch} of {community}: withdraws for announcement {id} could not be admitted; bytes left in
// place for retry: {error}"), then deletes their bytes and grants and stamps their bindings at
// `now`. The bindings stamped; 0 without reading announcements when nothing is live.
// `services.directory` is the directory of the same store as `storage`.
std::uint64_t community_dek_evict_epoch(const EngineServices& services,
                                        const federation::BlobStorage& storage,
                                        const records::LocalSigner& signer,
                                        std::string_view community_key_id,
                                        std::string_view minter_key_id, std::uint64_t epoch,
                                        base::Instant now);

// The sweep of the epochs `signer`'s key minted in one community. An eviction's failure is
// recorded in `failed` and the sweep goes on; any other failure ends it (BlobError), the
// changes of earlier epochs staying.
EpochSweepReport sweep_community_epochs(const EngineServices& services,
                                        const federation::BlobStorage& storage,
                                        const records::LocalSigner& signer,
                                        std::string_view community_key_id, base::Instant now);

// Every community with a DEK row or epoch record swept in turn, a failure of one not stopping
// the others: a compact JSON array of {"community", "ok": report} or {"community", "error"}.
std::string sweep_all_communities_json(const EngineServices& services,
                                       const federation::BlobStorage& storage,
                                       const records::LocalSigner& signer, base::Instant now);

}  // namespace fenra::engine
