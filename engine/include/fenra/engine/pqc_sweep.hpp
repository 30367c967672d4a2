#pragma once

// The cold-path post-quantum fill-in: rows stored with only their Ed25519 half (hybrid-pending
// key records, attestations, revocations) get the node's ML-DSA-65 signature, bound over the
// classical one, attached through the directory, which stamps pqc_completed_at and re-hashes
// the row.
//
// A row that fails (its envelope has no canonical form, its classical half does not decode, the
// directory refuses the attach) is logged and left pending; the pass neither retries it nor
// stops for it. Each table is read in batches until a batch brings no row the pass has not seen
// or the table has no more; failed rows neither hold the pass in a loop nor hide the rows
// behind them.
//
// Threads: synchronous; call it on the blocking pool. It holds no lock across the directory.

#include <cstdint>
#include <string>
#include <utility>

#include "fenra/base/json/value.hpp"

namespace fenra::federation {
class FederationDirectory;
}
namespace fenra::records {
class LocalSigner;
}

namespace fenra::engine {

// What the sweep at engine start walks its rows in.
inline constexpr std::int64_t kPqcSweepOnInitBatch = 1000;

struct PqcSweepCounts {
  std::uint64_t scanned = 0;
  std::uint64_t signed_ = 0;  // "signed" in the log
  std::uint64_t failed = 0;
  std::uint64_t keys_signed = 0;
  std::uint64_t attestations_signed = 0;
  std::uint64_t revocations_signed = 0;
  bool operator==(const PqcSweepCounts&) const = default;
};

// One pass over the three tables, `batch_size` rows per read. Throws only what listing a batch
// throws (the directory's error); each row's failure is logged and counted.
PqcSweepCounts pqc_sweep_pass(const federation::FederationDirectory& directory,
                              const records::LocalSigner& signer, std::int64_t batch_size);

}  // namespace fenra::engine
