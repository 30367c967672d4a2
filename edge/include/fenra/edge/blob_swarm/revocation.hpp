#pragma once

// The revocation register: which rows reference which blobs, which rows an authorized
// withdrawal has withdrawn, which blobs are revoked (every reference withdrawn), and the
// withdrawals that arrived before the row they withdraw. It works in the retention direction:
// whenever it cannot prove that a withdrawal is authorized and complete, bytes and claims stay.
// A blob goes Unknown -> Live -> Revoked and never back; the register is in memory only.
//
// Threads: one lock guards all of the register's state; each operation holds it from start to
// end, and apply_withdrawal reads the directory and calls the evictor without it.

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "fenra/records/attestation.hpp"
#include "fenra/records/content_bodies.hpp"

namespace fenra::federation {
class FederationDirectory;
}

namespace fenra::edge::blob_swarm {

enum class RevocationStatus : std::uint8_t { Unknown = 0, Live = 1, Revoked = 2 };

struct EvictOutcome {
  std::uint64_t claims_retracted = 0;
  bool blob_deleted = false;
};

// Retracts this node's holding claims for a blob, then deletes its bytes.
class BlobEvictor {
 public:
  virtual ~BlobEvictor() = default;
  // The outcome, or the failure's text (the bytes then stay).
  virtual std::variant<EvictOutcome, std::string> evict(const records::Digest32& blob) = 0;
};

class RevocationRegister {
 public:
  static constexpr std::size_t kIndexCap = 1024;
  static constexpr std::size_t kPendingCap = 256;

  void park_pending_withdrawal(const std::string& target, const records::Attestation& withdrawal);
  std::vector<records::Attestation> take_pending_withdrawals(const std::string& target);
  bool index_reference(const records::Digest32& blob, const std::string& row_id);
  // The digests this call newly revoked, in list order.
  std::vector<records::Digest32> record_withdrawal(const std::string& target,
                                                   const std::vector<records::Digest32>& blobs);
  RevocationStatus revocation_status(const records::Digest32& blob) const;

  std::uint64_t index_refused() const;
  std::uint64_t pending_dropped() const;
  std::uint64_t pending_count() const;

 private:
  mutable std::mutex mutex_;
  // All guarded by mutex_.
  std::map<records::Digest32, std::set<std::string>> index_;
  std::set<std::string> withdrawn_;
  std::set<records::Digest32> revoked_;
  std::map<std::string, std::vector<records::Attestation>> pending_;
  std::uint64_t pending_count_ = 0;
  std::uint64_t index_refused_ = 0;
  std::uint64_t pending_dropped_ = 0;
};

// Applies one withdrawal row: resolves its target (parking it when the target is not held
// yet), recomputes its authority against the local target, indexes every row that binds the
// target's blobs, records it, and evicts each newly revoked blob. Answers the digests whose
// bytes were evicted. Never throws: every doubt leaves the bytes.
std::vector<records::Digest32> apply_withdrawal(const federation::FederationDirectory& directory,
                                                RevocationRegister& reg, BlobEvictor* evictor,
                                                const records::Attestation& withdrawal);

// What the replication bridge does with every admitted row: a "withdraws" row is applied; a row
// that references blobs is indexed and the withdrawals parked for it are applied; any other row
// does nothing. Answers the evicted digests (logged when any).
std::vector<records::Digest32> admit_row_to_register(
    const federation::FederationDirectory& directory, RevocationRegister& reg, BlobEvictor* evictor,
    const records::Attestation& row);

}  // namespace fenra::edge::blob_swarm
