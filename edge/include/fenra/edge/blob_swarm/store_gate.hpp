#pragma once

// The store gate: before the bytes of a blob whose meaning is known are fetched, whether this
// node may keep them and how (store and announce, hold without announcing, or refuse, naming
// the axis that refused). Three axes, always in this order: every sender must stand in the
// relation to this node that the content's kind requires; this node must be inside the
// content's audience; the operator's standing disposition for that kind. An installed policy
// fails closed: a lookup that cannot complete makes its axis undeterminable, which refuses.
//
// Threads: policies are immutable and shared; each evaluation blocks on the directory.

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "fenra/edge/blob_swarm/swarm.hpp"
#include "fenra/records/scope.hpp"

namespace fenra::federation {
class FederationDirectory;
}

namespace fenra::edge::blob_swarm {

struct BlobMeaning;

enum class SenderTier : std::uint8_t {
  Allowlisted = 0,
  MemberOfJoinedGroup = 1,
  OwnNode = 2,
  VerifiedOnly = 3,
  Undeterminable = 4,
};
std::string_view sender_tier_name(SenderTier tier) noexcept;

enum class AudienceStanding : std::uint8_t {
  InAudience = 0,
  OutOfAudience = 1,
  Undeterminable = 2
};

// One disposition byte per kind, in the order public, cohort, family, self: 0 store, 1 hold
// locally only, 2 decline; any other value acts as 1.
struct OperatorConsent {
  std::array<std::uint8_t, 4> bytes{};
};

struct StoreDecision {
  enum class Kind : std::uint8_t {
    ScopeUndeterminable = 0,
    SenderNotApprovedForTier = 1,
    SenderUndeterminable = 2,
    NotInAudience = 3,
    AudienceUndeterminable = 4,
    OperatorDeclined = 5,
    Store = 6,
    LocalOnly = 7,
  };
  Kind kind = Kind::ScopeUndeterminable;
  std::string content_kind;  // "public", "self", "family", "cohort"
  SenderTier sender = SenderTier::Undeterminable;

  bool passes() const noexcept { return kind == Kind::Store || kind == Kind::LocalOnly; }
  // 0 scope, 1 sender, 2 audience, 3 operator consent.
  std::uint8_t axis() const noexcept;
  // `SenderNotApprovedForTier { content_kind: "family", sender: VerifiedOnly }`, ...
  std::string text() const;
};

class BlobStorePolicy {
 public:
  virtual ~BlobStorePolicy() = default;
  virtual SenderTier sender_tier(std::string_view key_id,
                                 const std::optional<ContentScope>& scope) const = 0;
  virtual AudienceStanding local_audience(
      const std::optional<records::CohortScope>& scope) const = 0;
  virtual OperatorConsent operator_consent() const = 0;
};

StoreDecision decide_store(const BlobMeaning& meaning, SenderTier sender, AudienceStanding audience,
                           const OperatorConsent& consent);

// Every sender must pass; the first that does not decides the sender axis; no senders at all
// is undeterminable.
StoreDecision evaluate_store_gate(const BlobStorePolicy& policy, const BlobMeaning& meaning,
                                  const std::vector<std::string>& senders);

// The directory-backed policy.
class PersistBlobStorePolicy final : public BlobStorePolicy {
 public:
  PersistBlobStorePolicy(std::string local_key_id,
                         std::shared_ptr<const federation::FederationDirectory> directory,
                         std::set<std::string> allowlist, OperatorConsent consent);
  // The node's own policy: an empty allowlist, public content declined, the rest stored.
  static std::shared_ptr<PersistBlobStorePolicy> for_node(
      std::string local_key_id, std::shared_ptr<const federation::FederationDirectory> directory);

  SenderTier sender_tier(std::string_view key_id,
                         const std::optional<ContentScope>& scope) const override;
  AudienceStanding local_audience(const std::optional<records::CohortScope>& scope) const override;
  OperatorConsent operator_consent() const override { return consent_; }

 private:
  struct Memberships {
    std::set<std::string> families;
    std::set<std::string> communities;
  };
  std::optional<std::string> principal_of(std::string_view key_id) const;
  std::optional<Memberships> memberships_of(std::string_view key_id) const;

  std::string local_key_id_;
  std::shared_ptr<const federation::FederationDirectory> directory_;
  std::set<std::string> allowlist_;
  OperatorConsent consent_;
};

}  // namespace fenra::edge::blob_swarm
