/*
 * Decides whether a signed row may republish an earlier row's claim to a wider cohort, throwing a
 * FederationError at the first rule broken and returning quietly otherwise. check_widening is the
 * entry point: it compares tiers, type, author and reference, then reads `differs_in`, ranks the
 * two cohort scopes, checks the instants, and ends with the row fields and envelope members. The
 * validated `differs_in` entries feed the last step, where they excuse changes to members the
 * prior already had. The two tables of member names drive both the exemptions and the refusals,
 * and the functions keep no state between calls.
 */
#include "fenra/federation/rules/widening_check.hpp"

#include <algorithm>
#include <array>
#include <string>
#include <string_view>
#include <vector>

#include "fenra/base/instant.hpp"
#include "fenra/base/json/value.hpp"
#include "fenra/federation/admission/attestation_rules.hpp"
#include "fenra/records/federation_error.hpp"

namespace fenra::federation::rules {
namespace {

using records::FederationError;
namespace fe = records::federation_error;

// The members a widening sets itself: its own row mirror and expiry, its change list and
// instant, the cohort target under every alias (so the new row names exactly one cohort, the
// new one) and its reference to the prior. The member comparison passes over them.
constexpr std::array<std::string_view, 9> kWideningManagedMembers = {
    "row",           "expires_at",       "differs_in",
    "widened_at",    "community_id",     "cohort_key_id",
    "family_key_id", "community_key_id", "references_attestation_id"};

// Members that `differs_in` may never name: stripping any would change the claim itself.
constexpr std::array<std::string_view, 8> kProtectedMembers = {"dimension",
                                                               "trace_id",
                                                               "row",
                                                               "expires_at",
                                                               "differs_in",
                                                               "asserted_at",
                                                               "references_attestation_id",
                                                               "delegation_purpose"};

// The match is on the whole word, with no allowance for a leading '/' or a path. That suits object
// keys; entries of `differs_in` go through names_member instead.
template <std::size_t N>
bool listed(const std::array<std::string_view, N>& words, std::string_view word) {
  for (std::string_view w : words) {
    if (w == word) return true;
  }
  return false;
}

// An entry names a member when, past one leading '/', it is the member or a path inside it.
bool names_member(std::string_view entry, std::string_view member) {
  // With member "score", the entries "score", "/score" and "/score/value" all match. "scores"
  // fails because the character after the prefix is neither the end nor a '/', and "//score" fails
  // because one slash is removed and the other stays.
  if (!entry.empty() && entry.front() == '/') entry.remove_prefix(1);
  if (entry.size() < member.size() || entry.substr(0, member.size()) != member) return false;
  return entry.size() == member.size() || entry[member.size()] == '/';
}

std::string quoted(std::string_view text) { return "\"" + std::string(text) + "\""; }

// Returns the error instead of throwing it, so each call site keeps a visible `throw`. The id it
// carries is the prior's, not the widening's.
FederationError malformed(const records::Attestation& prior, std::string reason) {
  return FederationError(fe::WideningMalformed{prior.attestation_id, std::move(reason)});
}

// Used when the new row changes what was claimed, as opposed to a badly formed widening. `member`
// tells the caller which field or envelope key differed first.
FederationError re_authors(const records::Attestation& prior, std::string_view member) {
  return FederationError(fe::WideningReAuthors{prior.attestation_id, std::string(member)});
}

// A missing member and an envelope that is not an object both give null, so callers can refuse
// either with one test. The pointer refers into the envelope and must not outlive it.
const base::json::Value* member_of(const base::json::Value& envelope, std::string_view name) {
  return envelope.is_object() ? envelope.find(name) : nullptr;
}

// The envelope's `asserted_at` when it is a JSON string; anything else reads as absent.
std::optional<std::string> asserted_at_text(const base::json::Value& envelope) {
  const base::json::Value* value = member_of(envelope, "asserted_at");
  if (value == nullptr || !value->is_string()) return std::nullopt;
  return value->as_string();
}

// Keeps an absent text apart from an empty one in messages: no value prints None, while an empty
// string prints Some("").
std::string optional_form(const std::optional<std::string>& text) {
  return text ? "Some(" + quoted(*text) + ")" : "None";
}

// Compares position by position, so order and repeats count: {a, b} and {b, a} are different
// lists.
bool same_texts(const std::vector<std::string>& a, const std::vector<std::string>& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (a[i] != b[i]) return false;
  }
  return true;
}

// Returns the entries only after the whole list has passed: it is an array, holds strings alone,
// lists the scope and touches no protected member. check_members relies on this, because
// declared() would otherwise let an entry such as "dimension" excuse a changed claim.
std::vector<std::string> differs_in_of(const records::Attestation& prior,
                                       const base::json::Value& envelope) {
  const base::json::Value* list = member_of(envelope, "differs_in");
  if (list == nullptr || !list->is_array()) {
    throw malformed(prior, "`differs_in` must be an array listing \"cohort_scope\"");
  }
  std::vector<std::string> entries;
  for (const base::json::Value& element : list->as_array()) {
    if (!element.is_string()) throw malformed(prior, "`differs_in` must be an array of strings");
    entries.push_back(element.as_string());
  }
  bool lists_scope = false;
  // This test is for the exact text, so "/cohort_scope" does not meet the requirement even though
  // names_member would accept that spelling elsewhere.
  for (const std::string& entry : entries) lists_scope = lists_scope || entry == "cohort_scope";
  if (!lists_scope) {
    throw malformed(prior,
                    "`differs_in` must list \"cohort_scope\" \u2014 that is the member a widening "
                    "changes");
  }
  for (const std::string& entry : entries) {
    for (std::string_view member : kProtectedMembers) {
      // Matching through names_member also refuses paths into a protected member, such as
      // "/dimension/x", and not just its bare name.
      if (names_member(entry, member)) {
        throw malformed(prior, "`differs_in` lists protected member " + quoted(entry) +
                                   "; a widening never strips it");
      }
    }
  }
  return entries;
}

// An entry for an inner path declares the whole top-level member: "/a/b" makes declared() true for
// "a". The comparison in check_members works on whole members, so it has no finer grain to apply.
bool declared(const std::vector<std::string>& differs_in, std::string_view member) {
  for (const std::string& entry : differs_in) {
    if (names_member(entry, member)) return true;
  }
  return false;
}

// Keeps two instants apart: the claim's, which must be carried over unchanged, and the
// placement's, which must be present, readable and not earlier than the claim.
void check_instants(const records::Attestation& prior, const records::Attestation& widening) {
  const std::optional<std::string> prior_at = asserted_at_text(prior.attestation_envelope);
  const std::optional<std::string> widening_at = asserted_at_text(widening.attestation_envelope);
  // The instants are compared as text, so the same moment written with another offset or precision
  // is refused. Two absent values are equal and pass. A non-string `asserted_at` also reads as
  // absent here, but check_members still compares the raw member, which is neither managed nor
  // open to declaration.
  if (prior_at != widening_at) {
    throw malformed(
        prior, "`asserted_at` was re-dated: the prior asserts " + optional_form(prior_at) +
                   " and the widening " + optional_form(widening_at) +
                   ". A widening republishes the SAME claim at a wider audience \u2014 its body, "
                   "subjects, weight and expiry are all reused and `differs_in` names only "
                   "`cohort_scope` \u2014 so the claim's instant crosses with it. The act of "
                   "widening has its own instant in `widened_at`");
  }
  const base::json::Value* widened_at = member_of(widening.attestation_envelope, "widened_at");
  if (widened_at == nullptr || !widened_at->is_string()) {
    throw malformed(prior,
                    "no `widened_at`: a widening carries the claim's instant in `asserted_at` "
                    "and its OWN in `widened_at`, so a reader can tell when the claim was made "
                    "from when it was placed");
  }
  // Declared outside the try block so that the parsed value is still in scope for the ordering
  // check below.
  base::Instant placed;
  try {
    placed = base::parse_rfc3339_strict(widened_at->as_string());
  } catch (const base::InstantParseError& error) {
    throw malformed(prior, std::string("`widened_at` is not RFC-3339: ") + error.what());
  }
  // The bound is the prior row's own `asserted_at` field, not the envelope text. A placement at
  // exactly the same instant is accepted.
  if (placed < prior.asserted_at) {
    throw malformed(prior, "`widened_at` " + base::format_rfc3339(placed) +
                               " precedes the claim it widens (" +
                               base::format_rfc3339(prior.asserted_at) +
                               ") \u2014 a placement cannot happen before the claim it places");
  }
}

// Works in two passes. The first finds prior members that were changed or dropped, which
// `differs_in` may excuse; the second finds members the prior never had, which it may not.
void check_members(const records::Attestation& prior, const records::Attestation& widening,
                   const std::vector<std::string>& differs_in) {
  const base::json::Value& prior_envelope = prior.attestation_envelope;
  const base::json::Value& widening_envelope = widening.attestation_envelope;
  if (!prior_envelope.is_object() || !widening_envelope.is_object()) {
    throw malformed(prior, "both envelopes must be JSON objects");
  }
  // Ascending key order, so every backend names the same first member.
  auto sorted_keys = [](const base::json::Object& object) {
    // The views point at the keys held by the object, so the envelope has to stay alive and
    // unchanged while the list is walked.
    std::vector<std::string_view> keys;
    for (const auto& [key, value] : object) keys.push_back(key);
    std::sort(keys.begin(), keys.end());
    return keys;
  };
  for (std::string_view key : sorted_keys(prior_envelope.as_object())) {
    if (listed(kWideningManagedMembers, key)) continue;
    const base::json::Value* carried = widening_envelope.find(key);
    // A member missing from the widening counts as a change, just like one with another value. The
    // second find cannot be null, since the key was taken from this same object.
    if (carried != nullptr && *carried == *prior_envelope.find(key)) continue;
    if (declared(differs_in, key)) continue;
    throw re_authors(prior, key);
  }
  for (std::string_view key : sorted_keys(widening_envelope.as_object())) {
    if (listed(kWideningManagedMembers, key)) continue;
    // There is no declared() test here: if the prior lacks "note" and the widening adds it, the
    // row is refused even when `differs_in` lists "note".
    if (prior_envelope.find(key) == nullptr) throw re_authors(prior, key);
  }
}

}  // namespace

// Gives code outside this unit the same table that check_members uses, so both agree on which
// members are exempt from comparison.
bool is_widening_managed_member(std::string_view name) noexcept {
  return listed(kWideningManagedMembers, name);
}

// The order of the checks decides which error a caller sees when several rules are broken.
// Structure and authorship come first, then the audience, then the comparison of the claim itself,
// which needs the validated `differs_in` list.
void check_widening(const records::Attestation& prior, const records::Attestation& widening) {
  if (prior.tier != "federation") {
    throw malformed(prior,
                    "the prior row is local-tier; call enter_mesh first (VR 5.3.2.4.2), then "
                    "widen");
  }
  if (widening.attestation_type != "supersedes") {
    throw malformed(
        prior, "attestation_type must be \"supersedes\", got " + quoted(widening.attestation_type));
  }
  if (widening.tier != "federation")
    throw malformed(prior, "the widening row must be federation-tier");
  // A widening must come from the key that made the prior claim. The error carries the widening's
  // id, then the key that was required, then the key that was found.
  if (widening.attesting_key_id != prior.attesting_key_id) {
    throw FederationError(fe::CustodyIsNotTheActor{widening.attestation_id, prior.attesting_key_id,
                                                   widening.attesting_key_id});
  }
  const base::json::Value* reference =
      member_of(widening.attestation_envelope, "references_attestation_id");
  // Tests for a missing or non-string reference come before as_string, and `||` stops at the first
  // that holds, so the text is read only when it exists.
  if (reference == nullptr || !reference->is_string() ||
      reference->as_string() != prior.attestation_id) {
    throw malformed(prior,
                    "`references_attestation_id` must name the prior row " + prior.attestation_id);
  }
  const std::vector<std::string> differs_in = differs_in_of(prior, widening.attestation_envelope);

  const std::optional<int> prior_rank = admission::cohort_scope_rank(prior.cohort_scope);
  const std::optional<int> widening_rank = admission::cohort_scope_rank(widening.cohort_scope);
  // The rank must rise strictly, so the same scope is refused as well as a narrower one. A scope
  // with no rank, on either row, ends in the same error, and testing that first keeps the
  // dereferences valid.
  if (!prior_rank || !widening_rank || *widening_rank <= *prior_rank) {
    throw FederationError(
        fe::AudienceNotWider{prior.attestation_id, prior.cohort_scope, widening.cohort_scope});
  }
  check_instants(prior, widening);

  // These fields sit on the row and not in the envelope, so `differs_in` cannot excuse a change to
  // them.
  if (widening.attested_key_id != prior.attested_key_id) throw re_authors(prior, "attested_key_id");
  if (!same_texts(widening.subject_key_ids, prior.subject_key_ids)) {
    throw re_authors(prior, "subject_key_ids");
  }
  // Presence is compared before value: a weight on one row alone is a change, two absent weights
  // are equal, and both optionals are known to be set when they are dereferenced.
  if (widening.weight.has_value() != prior.weight.has_value() ||
      (widening.weight && *widening.weight != *prior.weight)) {
    throw re_authors(prior, "weight");
  }
  check_members(prior, widening, differs_in);
}

}  // namespace fenra::federation::rules
