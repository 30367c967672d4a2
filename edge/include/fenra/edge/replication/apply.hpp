#pragma once

// Applying one replicated row: decode it as its kind's wire form, pass it through the kind's
// store door of the directory and turn whatever the door answers into an ApplyOutcome. Nothing
// here throws: bad bytes, door refusals and store failures are all outcomes, so the caller's
// apply loop always runs to its end. The caller counts the outcome and keeps the backoff.
//
// Threads: any; the directory is thread-safe and the tallies have their own locks.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "fenra/edge/metrics.hpp"
#include "fenra/edge/replication/bridge_codecs.hpp"

namespace fenra::federation {
class FederationDirectory;
}
namespace fenra::records {
class FederationError;
class LocalSigner;
}
namespace fenra::engine {
class AdoptEngine;
}
namespace fenra::edge::blob_swarm {
class ParkedDagKeyRegister;
}

namespace fenra::edge::replication {

struct Applied {
  bool operator==(const Applied&) const = default;
};
struct Duplicate {
  bool operator==(const Duplicate&) const = default;
};
struct Refused {
  std::string reason;
  bool terminal = false;
  bool operator==(const Refused&) const = default;
};
struct Undecodable {
  std::string message;
  bool operator==(const Undecodable&) const = default;
};
using ApplyOutcome = std::variant<Applied, Duplicate, Refused, Undecodable>;

// Whether a refusal may clear on a later attempt (Transient) or is final (Terminal).
enum class RetryClass : std::uint8_t { Transient, Terminal };
inline RetryClass retry_class(const Refused& refused) noexcept {
  return refused.terminal ? RetryClass::Terminal : RetryClass::Transient;
}
// "Transient", "Terminal".
std::string_view retry_class_name(RetryClass retry) noexcept;

// The outcome as logs and first-contact failures print it: `Admitted`, `Duplicate`,
// `Refused { reason: "<text>", retry: Terminal }`, `Deserialize("<decoder message>")`.
std::string debug_text(const ApplyOutcome& outcome);

// The replication tallies of one runtime, counted by text token. Shared by every session.
struct ReplicationMetrics {
  LabelCounts replication_applied_total;             // by kind token
  LabelCounts replication_duplicate_total;           // by kind token
  LabelCounts apply_refusals_by_kind;                // by kind token
  LabelCounts apply_refusals_by_class;               // by refusal class token
  LabelCounts key_apply_refusals_by_reason;          // by key refusal token
  LabelCounts attestation_apply_refusals_by_reason;  // by attestation refusal token
  LabelCounts replication_envelopes_served_total;    // by kind token
  // Initiator rounds by how they ended: completed, refused, timed_out, error.
  LabelCounts replication_round_outcomes_total;
};

enum class RefusalClass : std::uint8_t {
  community_roster_fork,
  retry_after_roster,
  roster_authority_unauthorized,
  not_a_community_member,
  not_a_family_member,
  third_party_row,
  retry_after_consent,
  membership_consent_refused,
};
std::string_view refusal_class_token(RefusalClass c) noexcept;
bool refusal_class_is_transient(RefusalClass c) noexcept;
std::optional<RefusalClass> refusal_class_of(const records::FederationError& error);

// What the apply reads of the bridge. The directory is always there; the rest is optional.
struct ApplyContext {
  std::shared_ptr<const federation::FederationDirectory> directory{};
  std::shared_ptr<ReplicationMetrics> metrics{};
  // Operational kinds (organization, org membership, partner record) are admitted only when
  // the edge carries operational providers.
  bool operational_providers = false;
  // Told the key id of every key an applied revocation names.
  std::function<void(const std::string&)> revoked_key_hook{};
  // The engine over this directory's store: key-grant sets are admitted through its key-grant
  // door, which projects the wraps addressed to this node's occurrences. None: a set is stored
  // as a plain attestation and nothing is projected.
  std::shared_ptr<const engine::AdoptEngine> engine{};
  // The blob puller's parked sealed-DAG pulls: an admitted key-grant set wakes the ones waiting
  // on its axis. None: nothing is woken.
  std::shared_ptr<blob_swarm::ParkedDagKeyRegister> key_register{};
  // This node's signing identities: an applied membership acceptance of a proposal one of them
  // made seats the member, signed by that identity. None: acceptances are only stored.
  std::optional<std::vector<std::shared_ptr<const records::LocalSigner>>> local_identities{};
};

ApplyOutcome apply_row_by_kind(const ApplyContext& bridge, EnvelopeKind kind,
                               std::span<const std::uint8_t> bytes,
                               const std::optional<std::string>& source_peer);

// The Undecodable answer for a row of `label` whose reader failed with `error`.
Undecodable undecodable_outcome(std::string_view label, std::span<const std::uint8_t> bytes,
                                std::string_view error);

}  // namespace fenra::edge::replication
