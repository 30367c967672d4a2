#pragma once

// The post-quantum completion sweep: rows stored with only their Ed25519 half (hybrid-pending
// key records, attestations, revocations) get the node's ML-DSA-65 signature, bound over the
// classical one, attached through the directory, which stamps pqc_completed_at and re-hashes
// the row.
//
// One pass lists each table once, at most `batch_size` rows, oldest first, and works through
// that batch one row at a time: key records, then attestations, then revocations. A larger
// backlog is drained by calling the pass again until it scans nothing. A row that fails (its
// envelope has no canonical form, its classical half does not decode, the signer or the attach
// fails) is logged, counted and left pending for a later pass; a row another writer completed
// between the listing and the attach (a federation_conflict) is logged at DEBUG and counted in
// neither `signed` nor `failed`. The pass never throws: a table whose listing fails is logged
// and counts zero.
//
// Threads: synchronous; call it on the blocking pool. It holds no lock across the directory.

#include <cstdint>

namespace fenra::federation {
class FederationDirectory;
}
namespace fenra::records {
class LocalSigner;
}

namespace fenra::engine {

// What the sweep at engine start walks its rows in, and run_pqc_sweep's default.
inline constexpr std::int64_t kPqcSweepOnInitBatch = 1000;

// One table's share of a pass; signed_ + failed <= scanned, the difference being rows another
// worker completed first.
struct PqcSweepCounts {
  std::uint64_t scanned = 0;
  std::uint64_t signed_ = 0;  // "signed" in the log and the report
  std::uint64_t failed = 0;
  bool operator==(const PqcSweepCounts&) const = default;
};

struct PqcSweepReport {
  PqcSweepCounts keys;
  PqcSweepCounts attestations;
  PqcSweepCounts revocations;
  // The sums over the three tables.
  std::uint64_t scanned = 0;
  std::uint64_t signed_ = 0;
  std::uint64_t failed = 0;
  bool operator==(const PqcSweepReport&) const = default;
};

// One pass over the three tables, at most `batch_size` rows of each (the directory's limit: 0
// or a negative size lists nothing). Never throws.
PqcSweepReport pqc_sweep_pass(const federation::FederationDirectory& directory,
                              const records::LocalSigner& signer, std::int64_t batch_size) noexcept;

}  // namespace fenra::engine
