/*
 * Decides whether a blob received from one or more senders may be kept on this node, and whether
 * keeping it also means announcing it. evaluate_store_gate reduces the senders to one standing,
 * asks the policy for the local audience and the operator's consent, and passes all three to
 * decide_store, which does no lookups of its own. PersistBlobStorePolicy answers from an allowlist
 * for public content and from the federation directory for self, family and cohort content. A
 * directory failure becomes an empty optional and then an Undeterminable standing, which
 * decide_store refuses.
 */
#include "fenra/edge/blob_swarm/store_gate.hpp"

#include <algorithm>

#include "fenra/base/log.hpp"
#include "fenra/edge/blob_swarm/meaning.hpp"
#include "fenra/federation/admission/principal.hpp"
#include "fenra/federation/federation_directory.hpp"
#include "fenra/records/community.hpp"
#include "fenra/records/family.hpp"

namespace fenra::edge::blob_swarm {

namespace log = base::log;

namespace {

constexpr std::string_view kTarget = "fenra_edge::blob_swarm::persist_store_policy";

// These values are not indexes into the consent bytes. Self is 1 and Cohort is 3 here, while
// decide_store reads cohort consent from slot 1 and self consent from slot 3, so a cast would swap
// the two.
enum class Kind : std::uint8_t { Public = 0, Self = 1, Family = 2, Cohort = 3 };

std::string_view kind_name(Kind kind) {
  switch (kind) {
    case Kind::Self:
      return "self";
    case Kind::Family:
      return "family";
    case Kind::Cohort:
      return "cohort";
    case Kind::Public:
      break;
  }
  return "public";
}

Kind kind_of(const records::CohortScope& scope) {
  switch (scope.kind) {
    case records::CohortScope::Kind::SelfOnly:
      return Kind::Self;
    case records::CohortScope::Kind::Family:
      return Kind::Family;
    case records::CohortScope::Kind::Cohort:
      return Kind::Cohort;
    case records::CohortScope::Kind::Public:
      break;
  }
  return Kind::Public;
}

// Federation scope folds into Public, so federation-wide content falls under the allowlist rule
// rather than a membership rule.
Kind kind_of(const ContentScope& scope) {
  switch (scope.kind) {
    case ContentScope::Kind::SelfOnly:
      return Kind::Self;
    case ContentScope::Kind::Family:
      return Kind::Family;
    case ContentScope::Kind::Cohort:
      return Kind::Cohort;
    case ContentScope::Kind::Federation:
    case ContentScope::Kind::Public:
      break;
  }
  return Kind::Public;
}

// An empty result means public. decide_store and local_audience both read it that way, so it must
// not be used to signal a failure.
std::optional<records::CohortScope> cohort_scope_of(const BlobMeaning& meaning) {
  if (meaning.scope.kind == ChunkScope::Kind::Public) return std::nullopt;
  return meaning.scope.scope;
}

}  // namespace

std::string StoreDecision::text() const {
  switch (kind) {
    case Kind::Store:
      return "Store";
    case Kind::LocalOnly:
      return "LocalOnly";
    case Kind::Refused:
      break;
  }
  return refusal.debug_text();
}

// Checks run in a fixed order: sender, audience, then consent. The first one that fails supplies
// the refusal reason, so an unapproved sender is reported as such even when the operator has also
// declined the tier.
StoreDecision decide_store(const BlobMeaning& meaning, SenderStanding sender,
                           AudienceStanding audience, const OperatorConsent& consent) {
  const std::optional<records::CohortScope> scope = cohort_scope_of(meaning);
  const Kind kind = scope ? kind_of(*scope) : Kind::Public;
  using R = StoreGateRefusal::Kind;
  const auto refused = [&](R why) {
    return StoreDecision{StoreDecision::Kind::Refused, {why, kind_name(kind), sender}};
  };
  if (sender == SenderStanding::Undeterminable) return refused(R::SenderUndeterminable);
  // The sender rule comes from the content scope, while the consent slot and the refusal label
  // below come from the cohort scope in kind.
  const Kind rule = kind_of(content_scope_of(meaning));
  const SenderStanding required = rule == Kind::Public ? SenderStanding::Allowlisted
                                  : rule == Kind::Self ? SenderStanding::OwnNode
                                                       : SenderStanding::MemberOfJoinedGroup;
  // Standings are compared for equality, not ranked. An OwnNode sender does not satisfy a family
  // rule, and an Allowlisted one does not satisfy a cohort rule.
  if (sender != required) return refused(R::SenderNotApprovedForTier);
  if (audience == AudienceStanding::Undeterminable) return refused(R::AudienceUndeterminable);
  if (audience == AudienceStanding::OutOfAudience) return refused(R::NotInAudience);
  const std::size_t byte = kind == Kind::Public   ? 0
                           : kind == Kind::Cohort ? 1
                           : kind == Kind::Family ? 2
                                                  : 3;
  // A 2 declines the tier, a 0 stores and announces where the tier permits it, and other values
  // store locally. With bytes {2, 0, 0, 0} and the earlier checks passed, public is refused,
  // cohort gives Store, and family and self give LocalOnly.
  const std::uint8_t disposition = consent.bytes[byte];
  if (disposition == 2) return refused(R::OperatorDeclined);
  // Self and family bytes are never announced.
  const bool announce = disposition == 0 && (kind == Kind::Public || kind == Kind::Cohort);
  return StoreDecision{announce ? StoreDecision::Kind::Store : StoreDecision::Kind::LocalOnly, {}};
}

StoreDecision evaluate_store_gate(const BlobStorePolicy& policy, const BlobMeaning& meaning,
                                  const std::vector<std::string>& senders) {
  const ContentScope scope = content_scope_of(meaning);
  // One bad sender outweighs the good ones. For family content with senders standing at
  // MemberOfJoinedGroup and then VerifiedOnly, failing becomes VerifiedOnly and the blob is
  // refused with SenderNotApprovedForTier.
  std::optional<SenderStanding> failing, first_passing;
  for (const std::string& sender : senders) {
    const SenderStanding tier = policy.sender_standing(sender, scope);
    // The trial pins the audience to InAudience so that the loop judges senders, and the real
    // audience is looked up just once, after it.
    const StoreDecision trial =
        decide_store(meaning, tier, AudienceStanding::InAudience, OperatorConsent{});
    if (!trial.passes()) {
      failing = tier;
      break;
    }
    if (!first_passing) first_passing = tier;
  }
  // With an empty sender list neither optional is set, so the standing is Undeterminable and the
  // blob is refused.
  const SenderStanding tier =
      failing.value_or(first_passing.value_or(SenderStanding::Undeterminable));
  const AudienceStanding audience = policy.local_audience(cohort_scope_of(meaning));
  return decide_store(meaning, tier, audience, policy.operator_consent());
}

// The directory must not be null, because principal_of and memberships_of dereference it without a
// check.
PersistBlobStorePolicy::PersistBlobStorePolicy(
    std::string local_key_id, std::shared_ptr<const federation::FederationDirectory> directory,
    std::set<std::string> allowlist, OperatorConsent consent)
    : local_key_id_(std::move(local_key_id)),
      directory_(std::move(directory)),
      allowlist_(std::move(allowlist)),
      consent_(consent) {}

// Public content is closed twice here: the empty allowlist leaves public senders at VerifiedOnly,
// and consent slot 0 is 2. The sender check runs first, so the refusal names the sender, not the
// operator. Opening the public tier therefore needs both to change.
std::shared_ptr<PersistBlobStorePolicy> PersistBlobStorePolicy::for_node(
    std::string local_key_id, std::shared_ptr<const federation::FederationDirectory> directory) {
  return std::make_shared<PersistBlobStorePolicy>(std::move(local_key_id), std::move(directory),
                                                  std::set<std::string>{},
                                                  OperatorConsent{{2, 0, 0, 0}});
}

std::optional<std::string> PersistBlobStorePolicy::principal_of(std::string_view key_id) const {
  std::string principal;
  try {
    principal = federation::admission::resolve_principal(*directory_, key_id);
  } catch (const std::exception& e) {
    log::debug(kTarget, "store gate: principal unresolved — axis fails closed (FenraEdge#581)",
               {{"key_id", key_id}, {"error", e.what()}});
    return std::nullopt;
  }
  // A principal that differs from the key is accepted as resolved. Only an echoed key goes on to
  // the lookup below, which must find it before the key counts as its own principal.
  if (principal != key_id) return principal;
  try {
    if (!directory_->lookup_public_key(key_id)) {
      log::debug(kTarget,
                 "store gate: principal echoed for a key the directory does not know — treated "
                 "as unresolved, not as a principal of its own (FenraEdge#581 F7)",
                 {{"key_id", key_id}});
      return std::nullopt;
    }
  } catch (const std::exception& e) {
    log::debug(kTarget, "store gate: key lookup failed — axis fails closed (FenraEdge#581)",
               {{"key_id", key_id}, {"error", e.what()}});
    return std::nullopt;
  }
  return principal;
}

// Collects the groups of the key and of its principal into one union. An empty optional means a
// lookup failed, whereas empty sets mean the lookups worked and found no groups; callers turn the
// first into Undeterminable and the second into a plain non-member.
std::optional<PersistBlobStorePolicy::Memberships> PersistBlobStorePolicy::memberships_of(
    std::string_view key_id) const {
  std::vector<std::string> candidates{std::string(key_id)};
  // An unresolved principal does not end the search; the key alone is then queried.
  if (const auto principal = principal_of(key_id); principal && *principal != key_id) {
    candidates.push_back(*principal);
  }
  Memberships out;
  for (const std::string& candidate : candidates) {
    std::optional<std::string> family_error, community_error;
    try {
      for (const auto& family : directory_->list_families_for_member_active(candidate)) {
        out.families.insert(family.family_key_id);
      }
    } catch (const std::exception& e) {
      family_error = e.what();
    }
    try {
      for (const auto& community : directory_->list_communities_for_member_active(candidate)) {
        out.communities.insert(community.community_key_id);
      }
    } catch (const std::exception& e) {
      community_error = e.what();
    }
    // One failed lookup discards what was already gathered, so a partial list is never taken for a
    // complete one.
    if (family_error || community_error) {
      log::debug(kTarget,
                 "store gate: cohort membership unresolved — axis fails closed (FenraEdge#581)",
                 {{"key_id", candidate}, {"error", family_error.value_or(*community_error)}});
      return std::nullopt;
    }
  }
  return out;
}

SenderStanding PersistBlobStorePolicy::sender_standing(
    std::string_view key_id, const std::optional<ContentScope>& scope) const {
  const Kind kind = scope ? kind_of(*scope) : Kind::Public;
  switch (kind) {
    case Kind::Public:
      // Matches the exact key id, not its principal, and needs no directory, so this branch never
      // yields Undeterminable.
      return !allowlist_.empty() && allowlist_.contains(std::string(key_id))
                 ? SenderStanding::Allowlisted
                 : SenderStanding::VerifiedOnly;
    case Kind::Self: {
      // Compares principals rather than keys, so two different keys that resolve to the same
      // principal count as the same owner.
      const auto theirs = principal_of(key_id);
      const auto ours = principal_of(local_key_id_);
      if (!theirs || !ours) return SenderStanding::Undeterminable;
      return *theirs == *ours ? SenderStanding::OwnNode : SenderStanding::VerifiedOnly;
    }
    case Kind::Family:
    case Kind::Cohort:
      break;
  }
  const auto theirs = memberships_of(key_id);
  const auto ours = memberships_of(local_key_id_);
  if (!theirs || !ours) return SenderStanding::Undeterminable;
  if (kind == Kind::Family) {
    // One family in common is enough, as the scope is not consulted for a particular family. If
    // theirs are {f1, f2} and ours are {f2, f3}, f2 makes the sender a member.
    const bool shared =
        std::any_of(theirs->families.begin(), theirs->families.end(),
                    [&](const std::string& id) { return ours->families.contains(id); });
    return shared ? SenderStanding::MemberOfJoinedGroup : SenderStanding::VerifiedOnly;
  }
  // Unlike families, the cohort must be the one named by the scope, and both sides must belong to
  // it. Reading scope is valid here because an empty scope was already handled as Public.
  const std::string& community = scope->cohort_id;
  return theirs->communities.contains(community) && ours->communities.contains(community)
             ? SenderStanding::MemberOfJoinedGroup
             : SenderStanding::VerifiedOnly;
}

AudienceStanding PersistBlobStorePolicy::local_audience(
    const std::optional<records::CohortScope>& scope) const {
  const Kind kind = scope ? kind_of(*scope) : Kind::Public;
  if (kind == Kind::Public) return AudienceStanding::InAudience;
  if (kind == Kind::Self) {
    // Resolving the local principal is all that self scope asks here; whether the sender shares it
    // is settled in sender_standing.
    return principal_of(local_key_id_) ? AudienceStanding::InAudience
                                       : AudienceStanding::Undeterminable;
  }
  const auto ours = memberships_of(local_key_id_);
  if (!ours) return AudienceStanding::Undeterminable;
  if (kind == Kind::Family) {
    // Belonging to at least one family puts this node in the audience; the match with the sender's
    // families is left to sender_standing.
    return ours->families.empty() ? AudienceStanding::OutOfAudience : AudienceStanding::InAudience;
  }
  return ours->communities.contains(scope->cohort_id) ? AudienceStanding::InAudience
                                                      : AudienceStanding::OutOfAudience;
}

}  // namespace fenra::edge::blob_swarm
