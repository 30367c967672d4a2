#pragma once
// Who may touch a household and which household they may see. Every household route serves the
// node's single owner: whatever the session, the identity that reads, authors and signs is the
// owner's key id as the owner binding names it, and a household is visible only while that key
// is an active member. Nothing is cached: each request resolves caller, household and rule
// afresh, so an ended session or a changed roster takes effect on the next request.
//
// Blocking (sign-in store and directory reads); no lock of its own; any thread.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "fenra/records/family.hpp"
#include "fenra/server/http/message.hpp"
#include "node/identity/household_context.hpp"

namespace fenra::federation {
class FederationDirectory;
}

namespace fenra::server::routes::families {

// The three-member refusal {detail, error, reason_id}, members in that order.
http::Response family_refusal(int status, std::string_view reason_id, std::string_view message,
                              std::string_view detail);
http::Response family_refusal_plain(int status, std::string_view reason_id,
                                    std::string_view message);
http::Response family_quorum_pending_refusal(std::uint64_t m, std::uint64_t n);
http::Response family_not_a_member_refusal(std::string_view key_id);

// The fixed sentences that go with each reason id.
namespace message {
inline constexpr std::string_view kOwnerSessionRequired =
    "Households belong to this node's owner. Sign in as the owner.";
inline constexpr std::string_view kDelegateMayNotAuthor =
    "A delegated session can look at households but can't change them.";
inline constexpr std::string_view kStoreUnavailable =
    "The node couldn't read or write its household records.";
inline constexpr std::string_view kAuthorSignerUnavailable =
    "Your identity couldn't be opened to sign this.";
inline constexpr std::string_view kNotFound =
    "That household isn't visible to you. It doesn't exist, or you aren't in it.";
inline constexpr std::string_view kBadRequest = "The node couldn't read that request.";
inline constexpr std::string_view kNameEmpty = "A household needs a name of up to 200 characters.";
inline constexpr std::string_view kBadConsensusProtocol = "That isn't a rule a household can use.";
inline constexpr std::string_view kAlreadyMember = "They're already in this household.";
inline constexpr std::string_view kNotAMember = "They aren't in this household any more.";
inline constexpr std::string_view kBadRole = "A role is a short name, like founder or member.";
inline constexpr std::string_view kUnknownMemberKey =
    "This node doesn't know that person yet, so they can't join.";
inline constexpr std::string_view kNotAuthorized =
    "This household's rule doesn't let you make that change.";
inline constexpr std::string_view kQuorumPending =
    "This household needs more members to sign before that can happen.";
}  // namespace message

struct HouseholdCaller {
  std::string owner_key_id;
  std::string node_key_id;
  std::string bearer;
};

enum class CallerFailure { kUnauthenticated, kNotOwner, kUnowned, kDelegated, kStore };
struct CallerFailureOf {
  CallerFailure kind;
  std::string text;  // the store failure's text; empty otherwise
};

std::variant<HouseholdCaller, CallerFailureOf> resolve_caller(const http::Request& request,
                                                              const HouseholdContext& context,
                                                              bool allow_delegated);
http::Response caller_refusal(const CallerFailureOf& failure);
// resolve_caller with its failure already turned into the household refusal.
std::variant<HouseholdCaller, http::Response> household_caller(const http::Request& request,
                                                               const HouseholdContext& context,
                                                               bool allow_delegated);

// The accord's own family, never served by the household routes.
inline constexpr std::string_view kAccordFamilyId = "duduzavo-dizivo";

struct VisibleHousehold {
  records::Family family;
  std::vector<records::FamilyMember> roster;  // active roster, in directory order
};

std::variant<VisibleHousehold, http::Response> visible_household(
    const fenra::federation::FederationDirectory& directory, std::string_view family_id,
    std::string_view viewer_key_id);

struct HouseholdRule {
  bool founder_only = false;
  std::uint64_t m = 0;  // quorum only: 1 <= m <= n < 2m
  std::uint64_t n = 0;
};

// The rule of a stored protocol text, compared as stored; or the 400 refusal.
std::variant<HouseholdRule, http::Response> household_rule(std::string_view protocol);

struct GovernedHousehold {
  HouseholdCaller caller;
  VisibleHousehold household;
  HouseholdRule rule;
};
std::variant<GovernedHousehold, http::Response> governed_household(const http::Request& request,
                                                                   const HouseholdContext& context,
                                                                   std::string_view family_id);

// The owner's signer for the session `bearer` names: the user folder's seeds, which must be
// the owner's own key. The failure's text is the one a client sees.
struct OwnerSignerFailure {
  bool delegated = false;
  std::string text;
};
std::variant<AuthorSigner, OwnerSignerFailure> session_owner_signer(const HouseholdContext& context,
                                                                    std::string_view bearer,
                                                                    std::string_view owner_key_id,
                                                                    std::string_view node_key_id);
std::variant<AuthorSigner, http::Response> household_author_signer(const http::Request& request,
                                                                   const HouseholdContext& context,
                                                                   const HouseholdCaller& caller);

// "quorum:M/N" with each side an unsigned 64-bit decimal, one leading '+' allowed; no range
// check.
std::optional<std::pair<std::uint64_t, std::uint64_t>> parse_quorum_rule(std::string_view text);
std::size_t count_founders(const std::vector<records::FamilyMember>& roster);

// A household role: not empty, at most 64 scalar values, no Unicode white space at either end.
// Never trimmed or mapped.
bool is_valid_role_name(std::string_view role);

// A text as a JSON string literal: quotes, backslashes and control characters escaped.
std::string quoted(std::string_view text);

}  // namespace fenra::server::routes::families
