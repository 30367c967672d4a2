#pragma once

// Membership proposals and their replies as this node makes and applies them: a proposal
// inviting a key into a family or community, the invitee's acceptance or decline of it, the
// invitations still open for a key, and the seating of an accepted invitee by the node that acts
// for the proposer. The rows themselves, their checks and the reply a proposal calls for are
// federation/membership's; every row is signed and stored through the engine's emission.
//
// Blocks on the directory and the signer; holds no lock of its own, so it may see rows written
// concurrently. A failing step leaves the directory as the steps before it left it.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fenra/base/error.hpp"
#include "fenra/base/instant.hpp"
#include "fenra/records/attestation.hpp"

namespace fenra::engine {
struct EngineServices;
}
namespace fenra::records {
class LocalSigner;
}
namespace fenra::federation {
class FederationDirectory;
}

namespace fenra::edge::rooms {

// Refused: the directory's membership-acceptance refusal, passed on with its member, group and
// code (what() its own text), or "membership_proposal_unresolved" for a proposal not held here.
// Invalid: the row named is no usable proposal. Store: "<step>: <cause>"; when the cause was a
// directory error other than that refusal, it is nested in the Store error
// (std::rethrow_if_nested gives it back).
class MembershipError : public base::Error {
 public:
  enum class Kind : std::uint8_t { Refused, Invalid, Store };
  static MembershipError refused(std::string member, std::string group, std::string code,
                                 std::string text);
  static MembershipError invalid(std::string text);
  static MembershipError store(std::string_view step, std::string_view cause);
  Kind kind() const noexcept { return kind_; }
  const std::string& member_key_id() const noexcept { return member_; }
  const std::string& group_key_id() const noexcept { return group_; }
  const std::string& code() const noexcept { return code_; }

 private:
  MembershipError(Kind kind, std::string text) : base::Error(std::move(text)), kind_(kind) {}
  Kind kind_;
  std::string member_;
  std::string group_;
  std::string code_;
};

inline constexpr std::string_view kProposalUnresolved = "membership_proposal_unresolved";

// Signs and stores a "membership:proposal:v1" row inviting `invitee_key_id` into the group,
// offering `role` (JSON null when none), open until `expires_at`. The stored row.
records::Attestation put_membership_proposal(const engine::EngineServices& services,
                                             const records::LocalSigner& signer,
                                             bool is_community, std::string_view group_key_id,
                                             std::string_view invitee_key_id,
                                             const std::optional<std::string>& role,
                                             base::Instant expires_at);

// Signs and stores the acceptance (`accept`) or decline of the proposal `proposal_id`. The
// stored reply.
records::Attestation put_membership_reply(const engine::EngineServices& services,
                                          const records::LocalSigner& signer,
                                          std::string_view proposal_id, bool accept);

struct PendingInvitation {
  records::Attestation proposal;
  std::string group_key_id;
  bool is_community = false;
  std::optional<std::string> role;
  base::Instant expires_at;
};

// The federation-tier proposals inviting `invitee_key_id` that it has not answered and that are
// still open at `now`, earliest asserted first. Reads the directory's feed in pages of 512.
std::vector<PendingInvitation> list_pending_invitations(
    const federation::FederationDirectory& directory, std::string_view invitee_key_id,
    base::Instant now);

struct AcceptanceOutcome {
  enum class Kind : std::uint8_t { NotAnAcceptance, NotOurs, AlreadyMember, Seated };
  Kind kind = Kind::NotAnAcceptance;
  // Seated: the seat written.
  std::string group_key_id;
  std::string member_key_id;
  std::optional<std::string> role;
  bool is_community = false;
};

// Seats the invitee of `acceptance` when this node acts for the proposer (`acting_keys`: its own
// identity and the principals it serves): a community widening, or a family widening unless the
// invitee already stands on the roster with the role offered (AlreadyMember; so too a community
// widening the directory finds already on its roster). Signed by `signer` alone; the directory
// judges it.
AcceptanceOutcome apply_membership_acceptance(const engine::EngineServices& services,
                                              const records::LocalSigner& signer,
                                              const records::Attestation& acceptance,
                                              const std::vector<std::string>& acting_keys,
                                              base::Instant now);

}  // namespace fenra::edge::rooms
