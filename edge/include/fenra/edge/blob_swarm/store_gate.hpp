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
#include "fenra/records/blob_refusals.hpp"
#include "fenra/records/scope.hpp"

namespace fenra::federation {
class FederationDirectory;
}

namespace fenra::edge::blob_swarm {

struct BlobMeaning;

using records::SenderStanding;
using records::StoreGateRefusal;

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

// What the gate decided: keep and announce, keep without announcing, or the refusal.
struct StoreDecision {
  enum class Kind : std::uint8_t { Store = 0, LocalOnly = 1, Refused = 2 };
  Kind kind = Kind::Refused;
  StoreGateRefusal refusal;  // Refused only

  bool passes() const noexcept { return kind != Kind::Refused; }
  // "Store", "LocalOnly", or the refusal's debug form.
  std::string text() const;
};

class BlobStorePolicy {
 public:
  virtual ~BlobStorePolicy() = default;
  virtual SenderStanding sender_standing(std::string_view key_id,
                                         const std::optional<ContentScope>& scope) const = 0;
  virtual AudienceStanding local_audience(
      const std::optional<records::CohortScope>& scope) const = 0;
  virtual OperatorConsent operator_consent() const = 0;
};

StoreDecision decide_store(const BlobMeaning& meaning, SenderStanding sender,
                           AudienceStanding audience, const OperatorConsent& consent);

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

  SenderStanding sender_standing(std::string_view key_id,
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
