/*
 * Decides whether a statement's signing key still stood at the time the statement claims, given
 * the revocations known for its author. The parts chain together: collect the distinct attester
 * ids, load their revocations in one map, read the signed time from an attestation, then compute a
 * verdict per statement. The verdict step touches neither directory nor clock, since revocations
 * and `now` are passed in. A refused statement can then be logged with the revocations that
 * covered it.
 */
#include "key_standing/key_standing.hpp"

#include <algorithm>

#include "fenra/base/log.hpp"
#include "fenra/federation/federation_directory.hpp"
#include "fenra/records/federation_error.hpp"
#include "fenra/server/error.hpp"

namespace fenra::server::key_standing {

namespace {

// Days from 1970-01-01 to the given proleptic Gregorian date.
constexpr std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) {
  // Years are counted from March, which puts the leap day last. For 1970-01-01, y becomes 1969,
  // era 4, yoe 369, doy 306 and doe 135080; 4 * 146097 + 135080 - 719468 is 0.
  y -= m <= 2;
  // Division truncates toward zero, so negative years are shifted first to round down and keep yoe
  // within 0 to 399.
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const auto yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

}  // namespace

std::string_view standing_word(std::uint8_t standing) noexcept {
  switch (standing) {
    case 0:
      return "stands";
    case 1:
      return "suspect_after_bound";
    // Values above 1 all read as unbounded, the most severe word.
    default:
      return "suspect_unbounded";
  }
}

base::Instant latest_instant() noexcept {
  // The last nanosecond of 262142-12-31: 86399 is the final second of a day.
  return {days_from_civil(262142, 12, 31) * 86400 + 86399, 999'999'999};
}

StandingVerdict statement_key_standing(std::string_view author_key_id, std::string_view fingerprint,
                                       const std::vector<records::Revocation>& revocations,
                                       base::Instant claimed_at, base::Instant now) {
  StandingVerdict verdict;
  verdict.author_key_id = std::string(author_key_id);
  verdict.claimed_at = claimed_at;
  bool unbounded = false;
  for (const records::Revocation& revocation : revocations) {
    // A revocation of another key, or one taking effect after `now`, is skipped before it is
    // counted; one effective exactly at `now` applies.
    if (revocation.revoked_key_sha256_ed25519_raw != fingerprint || revocation.effective_at > now) {
      continue;
    }
    ++verdict.considered;
    // The bound is exclusive. With revoked_after at 10:00, a claim at 10:00 is not covered and one
    // at 10:01 is; without a bound any claim is covered. Uncovered ones still count in
    // `considered`.
    if (revocation.revoked_after && !(*revocation.revoked_after < claimed_at)) continue;
    unbounded = unbounded || !revocation.revoked_after;
    verdict.covered_by.push_back(revocation.revocation_id);
  }
  // Sorting makes the list independent of the order in which revocations arrived.
  std::sort(verdict.covered_by.begin(), verdict.covered_by.end());
  // A single covering revocation without a bound gives 2, even beside bounded ones.
  verdict.standing = verdict.covered_by.empty() ? 0 : unbounded ? 2 : 1;
  return verdict;
}

std::optional<base::Instant> signed_asserted_at(const records::Attestation& attestation) {
  const base::json::Value& envelope = attestation.attestation_envelope;
  // The time comes from the envelope itself. A non-object envelope, a missing or non-string member
  // and an unparseable time all give nullopt, so callers cannot tell them apart.
  const base::json::Value* member = envelope.is_object() ? envelope.find("asserted_at") : nullptr;
  if (member == nullptr || !member->is_string()) return std::nullopt;
  try {
    return base::parse_rfc3339(member->as_string());
  } catch (const base::InstantParseError&) {
    return std::nullopt;
  }
}

std::map<std::string, std::vector<records::Revocation>> load_author_revocations(
    const federation::FederationDirectory& directory, const std::set<std::string>& key_ids) {
  std::map<std::string, std::vector<records::Revocation>> out;
  for (const std::string& key_id : key_ids) {
    try {
      out.emplace(key_id, directory.revocations_for(key_id));
    } catch (const records::FederationError& e) {
      // A directory that does not support the query counts as having no revocations, and the key
      // still gets an entry. Other directory errors abort the whole load, so no partial map is
      // returned.
      if (e.kind() != records::FederationError::Kind::Unsupported) {
        throw NodeError("revocations_for(" + key_id + ")", {e.what()});
      }
      out.emplace(key_id, std::vector<records::Revocation>{});
    }
  }
  return out;
}

void log_revoked_after_refusal(std::string_view read_path, const records::Attestation& attestation,
                               const StandingVerdict& verdict) {
  std::string covered;
  for (const std::string& id : verdict.covered_by) covered += (covered.empty() ? "" : ",") + id;
  const std::optional<base::Instant> signed_at = signed_asserted_at(attestation);
  base::log::warn(
      kLogTarget,
      "revoked_after: statement NOT admitted \u2014 a revocation this node holds covers "
      "the instant the attester signed for (FenraServer#355)",
      {{"read_path", std::string(read_path)},
       {"attesting_key_id", attestation.attesting_key_id},
       {"attestation_id", attestation.attestation_id},
       {"signed_asserted_at", signed_at ? base::format_rfc3339(*signed_at) : std::string()},
       {"standing", std::string(standing_word(verdict.standing))},
       {"covered_by", covered},
       {"considered", verdict.considered}});
}

std::set<std::string> attester_key_ids(const std::vector<records::Attestation>& attestations) {
  // The set drops duplicates, so an author of many attestations is looked up once in
  // load_author_revocations.
  std::set<std::string> out;
  for (const records::Attestation& attestation : attestations)
    out.insert(attestation.attesting_key_id);
  return out;
}

}  // namespace fenra::server::key_standing
