/*
 * Gathers what a standing judgement needs and reports its refusals; the rule itself is called from
 * the federation layer. The key ids that attester_key_ids collects are the input of
 * load_author_revocations, and log_revoked_after_refusal takes the verdict reached for one
 * statement. No state is kept between calls.
 */
#include "node/key_standing/key_standing.hpp"

#include "fenra/base/log.hpp"
#include "fenra/federation/federation_directory.hpp"
#include "fenra/records/federation_error.hpp"
#include "fenra/server/error.hpp"

namespace fenra::server::node::key_standing {

// On return the map has an entry for each requested key, an empty vector where nothing is held, so
// a lookup of a requested key cannot miss.
std::map<std::string, std::vector<records::Revocation>> load_author_revocations(
    const federation::FederationDirectory& directory, const std::set<std::string>& key_ids) {
  std::map<std::string, std::vector<records::Revocation>> out;
  for (const std::string& key_id : key_ids) {
    try {
      out.emplace(key_id, directory.revocations_for(key_id));
    } catch (const records::FederationError& e) {
      // Only Unsupported reads as no revocations. Another kind ends the whole load, so that a
      // failed read cannot pass for a key that was never revoked.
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
  // Comma-joined without a trailing comma: ids a and b give "a,b", no ids an empty string.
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
  std::set<std::string> out;
  for (const records::Attestation& attestation : attestations)
    out.insert(attestation.attesting_key_id);
  return out;
}

}  // namespace fenra::server::node::key_standing
