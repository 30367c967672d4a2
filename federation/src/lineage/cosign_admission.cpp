/*
 * Decides whether a witness's cosign over a lineage head is stored, through a fixed run of checks
 * in which the first failure names the refusal. Malformed times and failing signatures become
 * refusal values instead of exceptions. The lineage's excluded keys and head chain are gathered
 * once and serve both the founder check and the later position checks. A head that is absent from
 * the chain is no refusal: the cosign is stored and the outcome says that it is held. The store
 * call comes last, so a refused cosign does not reach it.
 */
#include "fenra/federation/lineage/cosign_admission.hpp"

#include <algorithm>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "crossing/attestation_hybrid.hpp"
#include "fenra/base/error.hpp"
#include "fenra/federation/federation_directory.hpp"
#include "fenra/federation/founders/community_versions.hpp"
#include "fenra/federation/lineage/witness_config.hpp"
#include "fenra/federation/lineage/witness_cosigns.hpp"
#include "fenra/federation/roster/roster_lag.hpp"
#include "fenra/records/community.hpp"
#include "fenra/records/family.hpp"

namespace fenra::federation::lineage {

namespace {

using records::LineageCosignRefusal;
using Refused = records::Refused<LineageCosignRefusal>;

// Exactly 64 lowercase hex characters. Digests are compared as plain text further on, so an
// uppercase spelling of a held digest would not match and is refused here as malformed.
bool is_digest(std::string_view text) {
  return text.size() == 64 && std::all_of(text.begin(), text.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

std::optional<base::Instant> instant_of(std::string_view text) {
  try {
    return base::parse_rfc3339(text);
  } catch (const base::Error&) {
    return std::nullopt;
  }
}

// The chain runs oldest first, so a smaller index means an older head.
std::optional<std::size_t> position_of(const std::vector<HeldHead>& chain,
                                       std::string_view digest) {
  for (std::size_t i = 0; i < chain.size(); ++i) {
    if (chain[i].first == digest) return i;
  }
  return std::nullopt;
}

// What the lineage contributes: the keys excluded from witnessing it, and its head chain,
// oldest first.
struct Lineage {
  std::vector<std::string> excluded;
  std::vector<HeldHead> chain;
};

// A key found as a signed community is not looked up as a family. If it is neither, both lists
// stay empty: nobody is excluded and each head counts as unknown.
Lineage lineage_of(const FederationDirectory& directory, std::string_view lineage_key_id) {
  Lineage out;
  if (const auto community = directory.lookup_signed_community(lineage_key_id)) {
    for (const records::SignedCommunity& version : founders::chain_versions(*community)) {
      // Founders of each version are collected, so a founder dropped by a later version still may
      // not witness the lineage. A key can appear twice, which does no harm because the list is
      // only searched and mapped to principals.
      for (std::string& key : founders::founder_key_ids(version)) out.excluded.push_back(key);
      out.chain.emplace_back(founders::community_persist_row_hash(version.community),
                             founders::version_effective_at(version));
    }
    return out;
  }
  if (const auto family = directory.lookup_family(lineage_key_id)) {
    // Every member of a family is excluded, whatever its role.
    for (const records::FamilyMember& member : family->members) out.excluded.push_back(member.key_id);
    out.chain.emplace_back(family->persist_row_hash, family->founded_at);
  }
  return out;
}

// Turns the verifier's exceptions into a plain answer: whatever std::exception it throws counts as
// a signature that does not hold.
bool signature_holds(const FederationDirectory& directory,
                     const records::LineageHeadCosign& cosign) {
  try {
    const std::optional<std::string_view> pqc =
        cosign.signature_pqc ? std::optional<std::string_view>(*cosign.signature_pqc)
                             : std::nullopt;
    (void)crossing::verify_attestation_hybrid(directory, cosign.witness_key_id,
                                              lineage_cosign_message(cosign),
                                              cosign.signature_classical, pqc);
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

}  // namespace

// This is the value the witness's signature covers, so changing a member's name or content makes
// existing signatures fail.
base::json::Value lineage_cosign_message(const records::LineageHeadCosign& cosign) {
  base::json::Object message;
  message.push_back("domain", base::json::Value("fenra.lineage_head_cosign.v1"));
  message.push_back("lineage_key_id", base::json::Value(cosign.lineage_key_id));
  message.push_back("head_digest_sha256_hex", base::json::Value(cosign.head_digest_sha256_hex));
  message.push_back("head_asserted_at", base::json::Value(cosign.head_asserted_at));
  message.push_back("signed_at", base::json::Value(cosign.signed_at));
  message.push_back("witness_key_id", base::json::Value(cosign.witness_key_id));
  // An absent prior is left out of the message rather than written as null; signer and verifier
  // must agree on that.
  if (cosign.prior_head_digest_sha256_hex) {
    message.push_back("prior_head_digest_sha256_hex",
                      base::json::Value(*cosign.prior_head_digest_sha256_hex));
  }
  return base::json::Value(std::move(message));
}

records::LineageCosignOutcome admit_lineage_head_cosign(const FederationDirectory& directory,
                                                        const records::LineageHeadCosign& cosign,
                                                        const base::Instant& now) {
  // 1. Form.
  const std::optional<base::Instant> head_at = instant_of(cosign.head_asserted_at);
  const std::optional<base::Instant> signed_at = instant_of(cosign.signed_at);
  if (cosign.lineage_key_id.empty() || cosign.witness_key_id.empty() ||
      !is_digest(cosign.head_digest_sha256_hex) ||
      (cosign.prior_head_digest_sha256_hex && !is_digest(*cosign.prior_head_digest_sha256_hex)) ||
      !head_at || !signed_at) {
    return Refused{LineageCosignRefusal::malformed};
  }
  // 2. The witness stands at its own signed_at.
  WitnessStanding standing = witness_standing_at(directory, cosign.witness_key_id, *signed_at);
  if (const auto* refusal = std::get_if<LineageCosignRefusal>(&standing)) return Refused{*refusal};
  // Reading the principal is valid only after the refusal alternative has been ruled out above.
  const std::string principal = std::get<std::string>(std::move(standing));
  // 3-4. The lineage and who may not witness it.
  const Lineage lineage = lineage_of(directory, cosign.lineage_key_id);
  // Two tests: the witness key itself, then the principal behind it. If founder key F and witness
  // key W both belong to principal P, W is refused although it is not in the list.
  if (std::find(lineage.excluded.begin(), lineage.excluded.end(), cosign.witness_key_id) !=
          lineage.excluded.end() ||
      principals_of(directory, lineage.excluded).contains(principal)) {
    return Refused{LineageCosignRefusal::witness_is_founder};
  }
  // 5. The signature.
  if (!signature_holds(directory, cosign)) return Refused{LineageCosignRefusal::signature_invalid};
  // 6. Skew: not beyond the tolerance ahead of now, not before the head it signs.
  const __int128 ahead = signed_at->unix_nanos() - now.unix_nanos();
  if (ahead > static_cast<__int128>(kCosignFutureToleranceSeconds) * 1'000'000'000 ||
      *signed_at < *head_at) {
    return Refused{LineageCosignRefusal::skew};
  }
  // 7. The head's place in the chain this node holds.
  bool unknown_head = false;
  const std::optional<std::size_t> head = position_of(lineage.chain, cosign.head_digest_sha256_hex);
  // An unknown head has no position or instant to compare, so the remaining chain checks and the
  // roster lag check are skipped.
  if (!head) {
    unknown_head = true;
  } else {
    if (lineage.chain[*head].second != *head_at) {
      return Refused{LineageCosignRefusal::head_instant_mismatch};
    }
    if (cosign.prior_head_digest_sha256_hex) {
      const std::optional<std::size_t> prior =
          position_of(lineage.chain, *cosign.prior_head_digest_sha256_hex);
      // A prior that the chain does not hold is let through, since its order cannot be judged. In
      // a chain A, B, C a cosign of B with prior C is refused (2 > 1), and one with prior A
      // passes.
      if (prior && *prior > *head) return Refused{LineageCosignRefusal::prior_not_ancestor};
    }
    // 8. Only the current head is judged for roster lag, and only under a witness quorum.
    if (*head + 1 == lineage.chain.size()) {
      const std::optional<WitnessConfig> config =
          resolve_witness_config(directory, cosign.lineage_key_id);
      // Lag is taken as of the signing time, so a roster change after the signature is not
      // measured at the present moment.
      if (config && config->witness_quorum && *config->witness_quorum > 0 &&
          roster::lineage_roster_lag(directory, cosign.lineage_key_id, *signed_at)) {
        return Refused{LineageCosignRefusal::head_lags_roster};
      }
    }
  }
  // 9. Insert-if-absent.
  if (!directory.store_lineage_head_cosign(cosign)) return records::Unchanged{};
  if (unknown_head) return records::HeldForUnknownHead{};
  return records::Inserted{};
}

}  // namespace fenra::federation::lineage
