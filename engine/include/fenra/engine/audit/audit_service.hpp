#pragma once

// The audit store: per-tenant hash chains recorded and walked over one backend's rows, each
// entry mirrored into the tenant's Merkle log with a freshly signed tree head while a signer is
// installed, and trust-grant entries projected into the grant table.
//
// record_entry trusts nothing of the entry: it re-derives the hash, checks the actor's
// signature, and inserts the row only inside a transaction that finds the entry extending the
// tenant's tail by exactly one position. The Merkle step and the projection run after that
// commit; their failures are reported (merkle, trust_grant kinds) while the entry stays stored,
// and merkle_mirror_report names every chain entry the log lacks, so a mirror lost to a crash
// between the two is visible rather than silently absent.
//
// Threads: safe from any thread; every call blocks on its backend. The signer sits behind a
// read-write lock, read once per record and released before any signing.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "fenra/base/instant.hpp"
#include "fenra/engine/audit/audit_entry.hpp"
#include "fenra/engine/audit/audit_list.hpp"
#include "fenra/engine/audit/merkle_log.hpp"

namespace fenra::records {
class LocalSigner;
}

namespace fenra::engine::audit {

struct ChainHead {
  std::int64_t next_sequence_number = 1;
  Hash prev_hash{};
};

enum class ChainBreakReason : std::uint8_t {
  EntryHashMismatch,
  PrevHashMismatch,
  SequenceGap,
  SignatureFailure,
  GenesisPrevHashNotZero,
};
// "entry_hash_mismatch", "prev_hash_mismatch", "sequence_gap", "signature_failure",
// "genesis_prev_hash_not_zero".
std::string_view wire_word(ChainBreakReason reason) noexcept;

struct ChainBreak {
  std::int64_t at_sequence = 0;
  ChainBreakReason reason = ChainBreakReason::EntryHashMismatch;
  std::string detail;
};

struct ChainVerification {
  std::string tenant_id;
  std::int64_t from_sequence = 0;
  std::int64_t to_sequence = 0;
  std::uint64_t entries_walked = 0;
  std::optional<ChainBreak> broken;  // none: outcome ok
};

// {"tenant_id", "from_sequence", "to_sequence", "entries_walked", "outcome": {"outcome": "ok"}
// or {"outcome": "break", "at_sequence", "reason", "detail"}}.
std::string write_chain_verification(const ChainVerification& verification);

// What the Merkle log of a tenant lacks of its chain.
struct MerkleMirrorReport {
  std::string tenant_id;
  std::int64_t chain_tail = 0;
  std::uint64_t tree_size = 0;
  // Sequence numbers in 1..chain_tail with no leaf, ascending.
  std::vector<std::int64_t> missing;
  bool complete() const noexcept { return missing.empty(); }
};

class AuditService {
 public:
  explicit AuditService(std::shared_ptr<store::AuditRows> rows,
                        std::function<base::Instant()> clock = &base::Instant::now);

  // Installs (or, with null, removes) the signer whose presence switches Merkle mirroring on.
  void install_signer(std::shared_ptr<const records::LocalSigner> signer);

  // (1, zeros) for a tenant without entries, else (tail + 1, tail's entry_hash).
  ChainHead next_chain_position(std::string_view tenant_id) const;
  // Walks [from, to or tail], re-deriving each hash and checking each link and signature; the
  // first break is a result, not an error.
  ChainVerification verify_chain(std::string_view tenant_id, std::int64_t from_sequence,
                                 std::optional<std::int64_t> to_sequence) const;
  // verify_chain from 1 to the tail for every tenant with entries.
  std::vector<ChainVerification> verify_all_chains() const;

  void record_entry(AuditEntry entry) const;

  // One page of the filter's tenant, newest first, after `cursor`. Refuses, in order, an empty
  // tenant, a limit outside [1, 10000] and a cursor version other than "v1"; the page of
  // exactly `limit` entries carries the cursor of its last one.
  AuditListPage list_entries(const AuditFilter& filter, const std::optional<AuditCursor>& cursor,
                             std::int64_t limit) const;

  // Every projection row the filter selects, newest grant first; the present (for the expiry
  // test of a dialect that binds it) is read from the clock once.
  std::vector<store::TrustGrantRow> list_trust_grants(const store::TrustGrantFilter& filter) const;

  MerkleMirrorReport merkle_mirror_report(std::string_view tenant_id) const;

  TransparencyStore merkle_store(std::string tenant_id) const {
    return TransparencyStore(rows_, std::move(tenant_id));
  }

 private:
  void mirror(const AuditEntry& entry, const records::LocalSigner& signer) const;

  std::shared_ptr<store::AuditRows> rows_;
  std::function<base::Instant()> clock_;
  mutable std::shared_mutex signer_lock_;  // guards signer_
  std::shared_ptr<const records::LocalSigner> signer_;
};

}  // namespace fenra::engine::audit
