#pragma once

// Why an accord proposal, a participation or a tally failed verification. The clause tags in
// the texts (C1, C3, M3, M5, H2, H5, H7) name the accord document's rules the check enforces.
//
// The error's display text (`what()`) is fixed per variant, its placeholders filled from the
// variant's fields:
//
//   ProposalMismatch      "participation binds proposal {got} but was verified against
//                          {expected} (C1/C3)"
//   FamilyMismatch        "family mismatch: proposal {proposal} vs participation
//                          {participation} (M5)"
//   MemberMismatch        "member_id mismatch: object {participation} / sig {signature} /
//                          pinned {pinned} (M3)"
//   NotInStandingRoster   "participant {member_id} is not in the pinned standing roster (C3)"
//   DuplicateParticipant  "member {member_id} participated twice in one tally (M3)"
//   WrongAction           "wrong proposal action: expected {expected}, got {got}"
//   Structure             "roster-change structure invalid: {text}"
//   PayloadMismatch       "proposal payload_sha256 {got} != proposed new-envelope digest
//                          {expected}"
//   AnchorMismatch        "proposal prior_family_digest {got} != standing envelope digest
//                          {expected} (C3)"
//   RosterTooSmall        "proposed roster has {size} members; N_min is 2 (H5)"
//   RemovedAbsentMember   "standing member {member_id} removed without proving life ∉ L (H5)"
//   HaltMismatch          "resumption payload {got} != active-halt commitment {expected} (H2)"
//   RecoveryNotKnownGood  "recovery roster {recovered} is not the known-good snapshot
//                          {known_good} — stewards may restore, never install novel (H7)",
//                          each list written ["a", "b"]
//   Signature             "participation signature invalid: {error}"
//
// In every mismatch `expected` is the value the check holds as reference (the proposal verified
// against, the new envelope's digest, the standing envelope's digest, the halt's commitment) and
// `got` the value the checked object carries; the texts name the carried value first.
//
// The debug form (`debug_text`) is the derived one: `RosterTooSmall { size: 1 }`,
// `Structure("...")`; `Signature` holds the quorum check's own debug form and prints it as is,
// `Signature(Insufficient { valid: 0, threshold: 1 })`.
//
// Plain values; any thread.

#include <concepts>
#include <cstdint>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "fenra/base/error.hpp"

namespace fenra::federation::accord {

namespace accord_verify_error {
struct ProposalMismatch {
  std::string expected;  // the digest of the proposal verified against
  std::string got;       // the digest the participation binds
  bool operator==(const ProposalMismatch&) const = default;
};
struct FamilyMismatch {
  std::string proposal;
  std::string participation;
  bool operator==(const FamilyMismatch&) const = default;
};
// The member id in the participation, in its signature and in the pinned roster seat.
struct MemberMismatch {
  std::string participation;
  std::string signature;
  std::string pinned;
  bool operator==(const MemberMismatch&) const = default;
};
struct NotInStandingRoster {
  std::string member_id;
  bool operator==(const NotInStandingRoster&) const = default;
};
struct DuplicateParticipant {
  std::string member_id;
  bool operator==(const DuplicateParticipant&) const = default;
};
struct WrongAction {
  std::string expected;  // action words
  std::string got;
  bool operator==(const WrongAction&) const = default;
};
struct Structure {
  std::string text;
  bool operator==(const Structure&) const = default;
};
struct PayloadMismatch {
  std::string expected;  // the proposed new envelope's digest
  std::string got;       // the proposal's payload_sha256
  bool operator==(const PayloadMismatch&) const = default;
};
struct AnchorMismatch {
  std::string expected;  // the standing envelope's digest
  std::string got;       // the proposal's prior_family_digest
  bool operator==(const AnchorMismatch&) const = default;
};
struct RosterTooSmall {
  std::uint64_t size = 0;  // the proposed roster's size; the minimum is 2
  bool operator==(const RosterTooSmall&) const = default;
};
struct RemovedAbsentMember {
  std::string member_id;
  bool operator==(const RemovedAbsentMember&) const = default;
};
struct HaltMismatch {
  std::string expected;  // the active halt's commitment
  std::string got;       // the resumption payload
  bool operator==(const HaltMismatch&) const = default;
};
struct RecoveryNotKnownGood {
  std::vector<std::string> recovered;   // member ids
  std::vector<std::string> known_good;  // member ids
  bool operator==(const RecoveryNotKnownGood&) const = default;
};
struct Signature {
  std::string error;  // the single-member quorum check's failure, in its debug form
  bool operator==(const Signature&) const = default;
};
}  // namespace accord_verify_error

// The variants in declaration order.
using AccordVerifyFailure =
    std::variant<accord_verify_error::ProposalMismatch, accord_verify_error::FamilyMismatch,
                 accord_verify_error::MemberMismatch, accord_verify_error::NotInStandingRoster,
                 accord_verify_error::DuplicateParticipant, accord_verify_error::WrongAction,
                 accord_verify_error::Structure, accord_verify_error::PayloadMismatch,
                 accord_verify_error::AnchorMismatch, accord_verify_error::RosterTooSmall,
                 accord_verify_error::RemovedAbsentMember, accord_verify_error::HaltMismatch,
                 accord_verify_error::RecoveryNotKnownGood, accord_verify_error::Signature>;

class AccordVerifyError : public base::Error {
 public:
  // From any one variant (or the variant value), its display text computed once.
  template <typename Failure>
  requires std::constructible_from<AccordVerifyFailure, Failure> AccordVerifyError(
      Failure failure)  // NOLINT(google-explicit-constructor): a variant is the error
      : AccordVerifyError(AccordVerifyFailure(std::move(failure)), 0) {}

  const AccordVerifyFailure& failure() const noexcept { return failure_; }
  template <typename Variant>
  const Variant* get() const noexcept {
    return std::get_if<Variant>(&failure_);
  }
  bool operator==(const AccordVerifyError& other) const { return failure_ == other.failure_; }

 private:
  AccordVerifyError(AccordVerifyFailure failure, int);
  AccordVerifyFailure failure_;
};

// The derived debug form; `alternate` puts each field on its own line, indented by four spaces,
// with a trailing comma.
std::string debug_text(const AccordVerifyError& error, bool alternate = false);

}  // namespace fenra::federation::accord
