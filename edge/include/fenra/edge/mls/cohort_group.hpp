#pragma once

// A cohort group: this node's membership in the MLS group of one room or community, its
// epoch ledger, the times members joined, and its durable per-epoch snapshots in the node's
// MLS state store.
//
// Concurrency: a CohortGroup is shared (std::shared_ptr) by every task working on the room.
// One mutex guards the whole record and is held for the whole of each operation, the state
// store writes included, so no reader sees a group between its MLS change and its durable
// write. Async callers reach these synchronous operations through the blocking pool.

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "fenra/base/error.hpp"
#include "fenra/base/instant.hpp"
#include "fenra/edge/mls/state_store.hpp"

namespace fenra::edge::mls {

inline constexpr std::uint16_t kCohortCiphersuite = 0x004D;
inline constexpr std::string_view kCohortGroupIdPrefix = "fenra-cohort:";
inline constexpr std::string_view kScopeDestinationLabel = "fenra-scope-destination-v1";
inline constexpr std::size_t kHeldCommitCap = 8;
inline constexpr std::uint64_t kClaimRetentionFactor = 8;
inline constexpr std::uint64_t kLedgerEpoch = ~std::uint64_t{0} - 1;
inline constexpr std::uint64_t kHeadPointerEpoch = ~std::uint64_t{0};
inline constexpr std::uint32_t kSnapshotMaxEntries = 1'048'576;
inline constexpr std::uint32_t kSnapshotMaxItem = 67'108'864;

class CohortGroupError : public base::Error {
 public:
  enum class Kind : std::uint8_t {
    StateStore = 0,
    SnapshotBadMagic,
    SnapshotVersion,
    SnapshotMalformed,
    HeadMalformed,
    HeadWithoutSnapshot,
    GroupMissing,
    SignerMissing,
    CiphersuiteUnavailable,
    KeyPackageCiphersuite,
    CreateFailed,
    AddCommitFailed,
    RemoveCommitFailed,
    RotateFailed,
    RemoteApplyFailed,
    WireDecode,
    NotACommit,
    MemberNotFound,
    KeyPackageBuild,
    ExporterFailed,
    ReservedEpoch,
    ForkBeyondWindow,
    LedgerMalformed,
    NotAWelcome,
    WelcomeStage,
    WelcomeGroupMismatch,
    StateExists,
  };
  CohortGroupError(Kind kind, std::string message) : base::Error(std::move(message)), kind_(kind) {}
  Kind kind() const noexcept { return kind_; }

 private:
  Kind kind_;
};

struct CommitClaim {
  std::string committer_key_id;
  std::int64_t at_ms = 0;
  bool operator==(const CommitClaim&) const = default;
};

struct CommitIntent {
  enum class Kind : std::uint8_t { Rotate, Add, Remove };
  Kind kind = Kind::Rotate;
  std::string key_id;                     // Add, Remove
  std::vector<std::uint8_t> key_package;  // Add: the KeyPackage as an MLSMessage
  bool operator==(const CommitIntent&) const = default;
};

struct OutboxEntry {
  std::vector<std::uint8_t> commit;
  std::optional<std::vector<std::uint8_t>> welcome;
  CommitClaim claim;
  std::vector<std::string> welcome_recipients;
  bool operator==(const OutboxEntry&) const = default;
};

struct EpochLedger {
  std::map<std::uint64_t, CommitClaim> claims;
  std::map<std::uint64_t, CommitIntent> intents;
  std::optional<CommitClaim> creation;
  std::map<std::uint64_t, OutboxEntry> outbox;
  bool operator==(const EpochLedger&) const = default;
};

// The JSON forms; decode failures throw LedgerMalformed with "decode: {}".
std::string encode_ledger(const EpochLedger& ledger);
EpochLedger decode_ledger(std::string_view text);
std::string encode_claim(const CommitClaim& claim);
CommitClaim decode_claim(std::string_view text);
void prune_ledger(EpochLedger& ledger, std::uint64_t current_epoch, std::uint64_t retained_epochs);
std::int64_t now_millis();
CommitClaim claim_or_local(const std::optional<CommitClaim>& claim, const std::string& key_id);

// The provider's MLS storage copied out whole, and its snapshot blob.
using StorageMap = std::map<std::vector<std::uint8_t>, std::vector<std::uint8_t>>;
std::vector<std::uint8_t> encode_snapshot(const StorageMap& storage);
StorageMap decode_snapshot(std::span<const std::uint8_t> blob);
std::vector<std::uint8_t> encode_head_pointer(std::uint64_t epoch);
std::uint64_t decode_head_pointer(std::span<const std::uint8_t> bytes);

std::vector<std::uint8_t> cohort_group_id(std::string_view community_id);

struct CohortCommit {
  std::uint64_t epoch = 0;
  std::vector<std::uint8_t> commit;
  std::optional<std::vector<std::uint8_t>> welcome;
  CommitClaim claim;
  std::vector<std::string> welcome_recipients;
};

// The forms logs show, fields in this order: CommitClaim { at_ms, committer_key_id } and
// CohortCommit { epoch, commit_len, welcome_len, claim, welcome_recipients }, the messages by
// their lengths only (welcome_len None without a welcome). `alternate` puts each field on its
// own line.
std::string debug_text(const CommitClaim& claim, bool alternate = false);
std::string debug_text(const CohortCommit& commit, bool alternate = false);

// What a joiner mints for one room: the KeyPackage it publishes (an MLSMessage) and the
// private half it keeps until the Welcome arrives. The material's state is a storage snapshot
// holding the KeyPackage's private keys and the signature key pair, which `signer_key` (the
// signature public key) names.
struct CohortKeyMaterial {
  PendingJoin material;
  std::vector<std::uint8_t> key_package;
};
// Throws CohortGroupError KeyPackageBuild.
CohortKeyMaterial mint_cohort_key_material(const std::string& key_id);
// The KeyPackage message the material was minted with; none when it holds none or does not decode.
std::optional<std::vector<std::uint8_t>> pending_key_package(const PendingJoin& material);

// What applying another member's Commit did.
struct RemoteCommitOutcome {
  enum class Kind : std::uint8_t { Applied, Deferred, AlreadyApplied, Discarded, Superseded };
  Kind kind = Kind::Applied;
  // Applied, AlreadyApplied, Superseded: the epoch named; Deferred: held_for_epoch;
  // Discarded: kept_epoch.
  std::uint64_t epoch = 0;
  std::optional<CommitClaim> kept_by;      // Discarded
  std::vector<CohortCommit> reproposed;    // Superseded, in the order made
};

struct HeldCommit {
  std::vector<std::uint8_t> commit;
  std::optional<CommitClaim> claim;
};

class CohortGroup {
 public:
  ~CohortGroup();
  CohortGroup(const CohortGroup&) = delete;
  CohortGroup& operator=(const CohortGroup&) = delete;

  // Creates the group with this node as its only member (epoch 0) and writes the first
  // snapshot; `retained_epochs` below 1 is raised to 1.
  static std::shared_ptr<CohortGroup> create(MlsStore store, std::string community_id,
                                             std::string own_key_id, std::uint64_t retained_epochs);

  // Joins from a Welcome with the material minted for it and writes the first snapshot. Refuses
  // a community that already has durable state (restore it instead) and a Welcome for another
  // community's group; nothing is written on any failure.
  static std::shared_ptr<CohortGroup> join(MlsStore store, std::string community_id,
                                           const PendingJoin& material,
                                           std::span<const std::uint8_t> welcome,
                                           std::uint64_t retained_epochs);
  // Rebuilds the group from what its head pointer names; null when the community has no head
  // pointer. Never writes group state; a missing member-join map is backfilled and written.
  static std::shared_ptr<CohortGroup> restore(MlsStore store, std::string community_id,
                                              std::uint64_t retained_epochs);

  const std::string& community_id() const { return community_id_; }

  CohortCommit add_member(const std::string& key_id, std::span<const std::uint8_t> key_package);
  CohortCommit remove_member(const std::string& key_id);
  // A self-update of this node's leaf.
  CohortCommit rotate();
  void hold_commit(std::uint64_t epoch, HeldCommit held);
  // Applies a Commit another member made on this group. One for a later epoch is held until
  // the group reaches it; one for an epoch already passed is contested by its claim: the
  // earlier claim wins, and a losing own line is rolled back to the fork's snapshot, the
  // winner applied and this node's changes since re-proposed on top.
  RemoteCommitOutcome apply_remote_commit(std::span<const std::uint8_t> commit,
                                          const std::optional<CommitClaim>& claim);

  std::uint64_t current_epoch() const;
  std::vector<std::string> cohort_group_members() const;
  std::map<std::string, base::Instant> member_times() const;
  std::vector<std::uint8_t> derive_scope_destination() const;
  std::vector<std::uint8_t> export_secret_32(std::string_view label) const;

  EpochLedger ledger() const;
  std::size_t held_commit_count() const;
  std::uint64_t retained_epochs() const;

  struct Record;

 private:
  CohortGroup(std::string community_id, std::unique_ptr<Record> record);
  std::vector<std::string> cohort_members_locked() const;  // mutex_ held by the caller
  const std::string community_id_;
  mutable std::mutex mutex_;  // guards *record_ for the whole of each operation
  std::unique_ptr<Record> record_;
};

}  // namespace fenra::edge::mls
