#pragma once

// Who may learn of a record this node holds: the two reads an advertisement gate (the blob
// swarm's holdings gate) asks before it tells a peer of a holding. `holdings_authority` answers
// the publisher's standing; `resolve_projection_recipients` judges whether one peer lies inside
// the record's projection, the set of nodes its cohort scope and group reach.
//
// The gate never fails open, and these reads are shaped so it cannot: every read that fails,
// every group id that cannot be judged and every audience without a roster answers
// `set_resolvable` false, which the gate reads as "withhold" and never as "the peer is outside".
//
// Stateless: each call reads the directory afresh, one read after another, and keeps nothing.
// Any thread; no lock of its own.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "fenra/federation/admission/row_projection.hpp"
#include "fenra/records/rostered_cohort.hpp"

namespace fenra::federation {
class FederationDirectory;
}

namespace fenra::federation::namespaces {

inline constexpr std::string_view kNamespaceTarget = "fenra_persist::federation::namespace";

// A cohort word that names no rostered cohort: an owned copy of the word, the empty word
// included.
struct NamedAudience {
  std::string word;
  bool operator==(const NamedAudience&) const = default;
};
using ProjectionAudience = std::variant<records::RosteredCohort, NamedAudience>;

// The whole word against "self", "family", "community", "affiliations", exactly and
// case-sensitively; anything else is named.
ProjectionAudience parse_projection_audience(std::string_view word);

// Publisher standings as holdings_authority answers them.
inline constexpr std::uint8_t kInfrastructurePublisher = 1;
inline constexpr std::uint8_t kPlainProducer = 3;

// kInfrastructurePublisher for a live canonical key or a live holder of `infra:attest`,
// kPlainProducer otherwise. The canonical check runs first; the role check only when it says
// no. A failed read is thrown, never demoted to a plain producer.
std::uint8_t holdings_authority(const FederationDirectory& directory,
                                std::string_view publisher_key_id);

// Why a verdict came out as it did; basis_text gives the word callers print.
enum class RecipientBasis : std::uint8_t {
  own_roster,
  cohort_roster,
  unbounded,
  no_roster_for_scope,
  group_unresolvable,
  group_id_not_federation_keyed,
};
std::string_view basis_text(RecipientBasis basis);

struct ProjectionRecipients {
  bool set_resolvable = false;
  bool peer_in_set = false;  // false whenever set_resolvable is
  // Absent exactly when the projection is `capability` or `subject`: the class is the reason.
  std::optional<RecipientBasis> basis;
  bool operator==(const ProjectionRecipients&) const = default;
};

// Whether `peer_key_id` is a recipient of a record of `kind` at `cohort_scope` in the group
// `group_key_id` (a federation group key id, never a scope-address-table id), published with
// `standing`. Read-free cases are settled first; at most three directory reads follow (key
// lookup for "self", roster, audience for held content). Never throws for a read: each failure
// is a withholding verdict, logged where it is an infrastructure fault.
ProjectionRecipients resolve_projection_recipients(const admission::ProjectionKind& kind,
                                                   const FederationDirectory& directory,
                                                   std::string_view cohort_scope,
                                                   std::string_view group_key_id,
                                                   std::string_view peer_key_id, bool structural,
                                                   std::uint8_t standing);

}  // namespace fenra::federation::namespaces
