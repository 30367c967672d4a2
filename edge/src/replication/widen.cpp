// The proposer's node seats a member whose acceptance arrived by replication. The seating
// itself is the rooms' (the same rows the invite route writes); this file picks the local
// identity that made the proposal, turns every failure into a refusal and reports it.

#include "fenra/edge/replication/widen.hpp"

#include <exception>
#include <vector>

#include "fenra/base/log.hpp"
#include "fenra/edge/replication/apply.hpp"
#include "fenra/edge/rooms/membership_proposals.hpp"
#include "fenra/engine/engine_services.hpp"
#include "fenra/engine/key_id.hpp"
#include "fenra/records/attestation.hpp"
#include "fenra/records/local_signer.hpp"

namespace fenra::edge::replication {

namespace {

// The same target string as the subject pull's log lines, so a filter on it catches both.
constexpr std::string_view kTarget = "fenra_edge::replication::bridge";
// Compared whole, suffix included: a dimension that differs in any character is not taken for an
// acceptance.
constexpr std::string_view kAcceptanceDimension = "membership:acceptance:v1";

// The two rule codes that stand for a row still to come; any other code is terminal. Both the
// refusal's wording and its retryable flag come from here, so they cannot disagree.
bool rule_may_resolve(std::string_view rule) {
  return rule == rooms::kProposalUnresolved || rule == "membership_acceptance_unresolved";
}

// Only a Refused error fills the group, member and rule. The other two kinds leave them empty and
// carry the error's text alone, so a reader must check the shape before using those fields.
WideningRefusal refusal_of(const rooms::MembershipError& error,
                           const records::Attestation& acceptance) {
  WideningRefusal refusal;
  switch (error.kind()) {
    case rooms::MembershipError::Kind::Refused: {
      refusal.shape = WideningRefusal::Shape::Rule;
      refusal.group_key_id = error.group_key_id();
      // A proposal not held here names no member yet: the acceptance's own subject stands in.
      refusal.member_key_id =
          error.member_key_id().empty() ? acceptance.attested_key_id : error.member_key_id();
      refusal.rule = error.code();
      // Built last because it reads the fields set above. With rule
      // "membership_acceptance_unresolved" it ends in "the missing row may still arrive"; with a
      // code outside rule_may_resolve it ends in "terminal for this proposal".
      refusal.text = "membership of " + refusal.member_key_id + " in " + refusal.group_key_id +
                     " refused (" + refusal.rule + ")" +
                     (rule_may_resolve(refusal.rule) ? " \u2014 the missing row may still arrive"
                                                     : " \u2014 terminal for this proposal");
      break;
    }
    case rooms::MembershipError::Kind::Invalid:
      refusal.shape = WideningRefusal::Shape::UnusableProposal;
      refusal.text = error.what();
      break;
    case rooms::MembershipError::Kind::Store:
      refusal.shape = WideningRefusal::Shape::Other;
      refusal.text = error.what();
      break;
  }
  return refusal;
}

// Gives the row only if the bytes decode to an attestation whose envelope carries the acceptance
// dimension. Undecodable bytes and a document of another type both throw inside the try, and come
// back as nullopt like any unrelated row.
std::optional<records::Attestation> acceptance_of(std::span<const std::uint8_t> bytes) {
  records::Attestation row;
  try {
    row = std::get<records::Attestation>(read_wire_document(
        EnvelopeKind::attestation,
        std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size())));
  } catch (const std::exception&) {
    return std::nullopt;
  }
  // Checked before as_object, since the envelope may be some other JSON value.
  if (!row.attestation_envelope.is_object()) return std::nullopt;
  const base::json::Value* dimension = row.attestation_envelope.as_object().find("dimension");
  if (!dimension || !dimension->is_string() || dimension->as_string() != kAcceptanceDimension) {
    return std::nullopt;
  }
  return row;
}

}  // namespace

// The shape is tested first, so an unusable proposal or a store error is never reported as
// retryable, whatever its text says.
bool widening_refusal_retryable(const WideningRefusal& refusal) noexcept {
  return refusal.shape == WideningRefusal::Shape::Rule && rule_may_resolve(refusal.rule);
}

// Answers with an outcome or a refusal; what the seating call throws as a standard exception
// becomes a refusal.
WideningResult widen_acceptance(const ApplyContext& bridge, const records::Attestation& acceptance,
                                base::Instant now) {
  namespace w = records::widening_outcome;
  if (!bridge.local_identities) return w::NotOurs{};
  engine::EngineServices services;
  services.directory = bridge.directory;
  // Identities in list order: the first that made the proposal (or acts for its principal)
  // signs. The proposal read and the principal resolution fail the same way for each, so a
  // refusal ends the walk at the first identity.
  for (const std::shared_ptr<const records::LocalSigner>& identity : *bridge.local_identities) {
    if (!identity) continue;
    // The services object is reused across the walk, so the signer must be replaced on each pass
    // to match the identity handed to the call below.
    services.local_signer = identity;
    try {
      // Inside the try, so a failed key derivation also ends as a refusal.
      const std::vector<std::string> acting{engine::derive_key_id(*identity)};
      rooms::AcceptanceOutcome outcome =
          rooms::apply_membership_acceptance(services, *identity, acceptance, acting, now);
      switch (outcome.kind) {
        case rooms::AcceptanceOutcome::Kind::NotOurs:
          // Continues the identity loop, not the switch: the next identity gets its turn.
          continue;
        // The row itself decides this, so no other identity would answer otherwise.
        case rooms::AcceptanceOutcome::Kind::NotAnAcceptance:
          return w::NotAnAcceptance{};
        case rooms::AcceptanceOutcome::Kind::AlreadyMember:
          return w::AlreadyMember{};
        case rooms::AcceptanceOutcome::Kind::Seated:
          return w::Widened{
              outcome.is_community ? records::GroupKind::Community : records::GroupKind::Family,
              std::move(outcome.group_key_id), std::move(outcome.member_key_id),
              std::move(outcome.role)};
      }
    } catch (const rooms::MembershipError& e) {
      // Handled apart from other exceptions to keep the kind, group, member and rule; the general
      // handler below keeps only the text.
      return refusal_of(e, acceptance);
    } catch (const std::exception& e) {
      return WideningRefusal{WideningRefusal::Shape::Other, {}, {}, {}, e.what()};
    }
  }
  // Reached when the list is empty, holds only null entries, or every identity answered NotOurs.
  return w::NotOurs{};
}

// Takes the raw document and returns nothing: the result shows only in the log. Bytes that are no
// acceptance are dropped without a line.
void widen_on_acceptance(const ApplyContext& bridge, std::span<const std::uint8_t> bytes) {
  // Tested before decoding, so a node without local identities does not parse the row.
  if (!bridge.local_identities) return;
  const std::optional<records::Attestation> acceptance = acceptance_of(bytes);
  if (!acceptance) return;
  const WideningResult result = widen_acceptance(bridge, *acceptance, base::Instant::now());
  const std::string& id = acceptance->attestation_id;
  // The result is a variant within a variant: first outcome or refusal, then which outcome. Both
  // pointers are null for a refusal, which leads to the last branch.
  const auto* outcome = std::get_if<records::WideningOutcome>(&result);
  const auto* widened =
      outcome ? std::get_if<records::widening_outcome::Widened>(outcome) : nullptr;
  if (widened) {
    base::log::info(kTarget, "membership widened on the member's acceptance (FenraPersist#955)",
                    {{"group", widened->group_key_id},
                     {"member", widened->member_key_id},
                     widened->role ? base::log::Field("role", *widened->role)
                                   : base::log::Field("role"),
                     {"acceptance", id}});
  } else if (outcome) {
    const std::string word = records::debug_text(*outcome);
    // Logged at debug because these are ordinary answers, such as AlreadyMember or a proposal made
    // by another node.
    base::log::debug(kTarget, "membership acceptance admitted; nothing to widen here",
                     {{"acceptance", id}, {"outcome", word}});
  } else {
    const auto& refusal = std::get<WideningRefusal>(result);
    base::log::warn(kTarget, "membership widening on acceptance refused (FenraPersist#955)",
                    {{"acceptance", id},
                     {"rule", refusal.shape == WideningRefusal::Shape::Rule
                                  ? std::string_view(refusal.rule)
                                  : std::string_view("-")},
                     {"retryable", widening_refusal_retryable(refusal)},
                     {"error", refusal.text}});
  }
}

}  // namespace fenra::edge::replication
