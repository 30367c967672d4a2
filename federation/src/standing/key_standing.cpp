/*
 * Grades whether a key's statement still stands in view of the revocations held against that key.
 * attestation_key_standing takes the fingerprint and the signed time from its inputs and leaves
 * the decision to statement_key_standing. The grade is 0, 1 or 2, and standing_word turns it into
 * text. The current time is a parameter, so equal inputs give equal verdicts.
 */
#include "fenra/federation/standing/key_standing.hpp"

#include <algorithm>

#include "fenra/base/civil_date.hpp"
#include "fenra/base/json/value.hpp"

namespace fenra::federation::standing {

namespace {

}  // namespace

std::string_view standing_word(std::uint8_t standing) noexcept {
  switch (standing) {
    case 0:
      return "stands";
    case 1:
      return "suspect_after_bound";
    // Anything above 1 gets the gravest word.
    default:
      return "suspect_unbounded";
  }
}

base::Instant latest_instant() noexcept {
  // This is the last nanosecond of that day: 86399 is 23:59:59 counted in seconds.
  return {base::days_from_civil(262142, 12, 31) * 86400 + 86399, 999'999'999};
}

StandingVerdict statement_key_standing(std::string_view author_key_id, std::string_view fingerprint,
                                       const std::vector<records::Revocation>& revocations,
                                       base::Instant claimed_at, base::Instant now) {
  StandingVerdict verdict;
  verdict.author_key_id = std::string(author_key_id);
  verdict.claimed_at = claimed_at;
  bool unbounded = false;
  for (const records::Revocation& revocation : revocations) {
    // A revocation that takes effect exactly at now already counts; a later one is skipped before
    // it reaches considered.
    if (revocation.revoked_key_sha256_ed25519_raw != fingerprint || revocation.effective_at > now) {
      continue;
    }
    ++verdict.considered;
    // The bound is strict: with revoked_after at 10:00, a statement from 10:00 is not covered and
    // one from 10:01 is. Without a bound the revocation covers a statement of any time.
    if (revocation.revoked_after && !(*revocation.revoked_after < claimed_at)) continue;
    unbounded = unbounded || !revocation.revoked_after;
    verdict.covered_by.push_back(revocation.revocation_id);
  }
  // Sorting makes the list independent of the order in which revocations were supplied.
  std::sort(verdict.covered_by.begin(), verdict.covered_by.end());
  // One unbounded revocation outweighs any number of bounded ones.
  verdict.standing = verdict.covered_by.empty() ? 0 : unbounded ? 2 : 1;
  return verdict;
}

std::optional<base::Instant> signed_asserted_at(const records::Attestation& attestation) {
  const base::json::Value& envelope = attestation.attestation_envelope;
  const base::json::Value* member = envelope.is_object() ? envelope.find("asserted_at") : nullptr;
  if (member == nullptr || !member->is_string()) return std::nullopt;
  try {
    return base::parse_rfc3339(member->as_string());
  } catch (const base::InstantParseError&) {
    return std::nullopt;
  }
}

StandingVerdict attestation_key_standing(const records::Attestation& attestation,
                                         const std::vector<records::Revocation>& held,
                                         base::Instant now) {
  // The first row supplies the fingerprint, so held should concern a single key; rows for another
  // key are skipped by the fold.
  const std::string fingerprint =
      held.empty() ? std::string() : held.front().revoked_key_sha256_ed25519_raw;
  // An attestation without a readable asserted_at is dated as late as possible, so earlier bounds
  // cover it.
  return statement_key_standing(attestation.attesting_key_id, fingerprint, held,
                                signed_asserted_at(attestation).value_or(latest_instant()), now);
}

}  // namespace fenra::federation::standing
