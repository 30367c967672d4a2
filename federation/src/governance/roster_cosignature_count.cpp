#include "governance/roster_cosignature_count.hpp"

#include <algorithm>
#include <cstdint>
#include <span>
#include <string_view>
#include <utility>

#include "governance/consensus_protocol.hpp"
#include "fenra/base/error.hpp"
#include "fenra/base/json/canonical.hpp"
#include "fenra/federation/federation_directory.hpp"
#include "fenra/federation/trust_root/family_quorum.hpp"
#include "fenra/records/hybrid_verify.hpp"

namespace fenra::federation::governance {

namespace {

// The bound hybrid signature of one signer over the row's envelope in RFC 8785 form, checked
// under the strict policy with the keys the directory holds for the signer (never keys carried
// by the row). Every failure (an envelope without a canonical form, an unknown key, a failed key
// read, a missing post-quantum half, a bad signature) answers false.
bool signer_verifies(const FederationDirectory& directory, const std::string& canonical_envelope,
                     const SignerEntry& signer) {
  const std::span<const std::uint8_t> message(
      reinterpret_cast<const std::uint8_t*>(canonical_envelope.data()), canonical_envelope.size());
  std::optional<std::string_view> pqc;
  if (signer.pqc_signature) pqc = *signer.pqc_signature;
  try {
    records::verify_hybrid_via_directory(directory, message, signer.key_id,
                                         signer.classical_signature, pqc,
                                         records::HybridPolicy::strict(), std::nullopt);
    return true;
  } catch (const base::Error&) {
    return false;
  }
}

}  // namespace

std::vector<SignerEntry> attestation_signers(const records::Attestation& row) {
  std::vector<SignerEntry> out;
  out.reserve(1 + row.additional_scrubs.size());
  for (records::ScrubSig& scrub : trust_root::delegation_path(row)) {
    out.push_back({std::move(scrub.scrub_key_id), std::move(scrub.scrub_signature_classical),
                   std::move(scrub.scrub_signature_pqc)});
  }
  return out;
}

SignerSet count_roster_signers(const FederationDirectory& directory,
                               const records::Attestation& row,
                               const std::vector<SignerEntry>& signers,
                               const std::vector<std::string>& roster) {
  SignerSet counted;
  if (roster.empty()) return counted;

  // Canonicalized once, on the first signer that needs a check; a failure there means that no
  // signature over this row can verify.
  std::optional<std::string> canonical;
  bool canonical_failed = false;
  for (const SignerEntry& signer : signers) {
    if (counted.contains(signer.key_id)) continue;
    if (std::find(roster.begin(), roster.end(), signer.key_id) == roster.end()) continue;
    if (canonical_failed) continue;
    if (!canonical) {
      try {
        canonical = base::json::jcs_canonical_bytes(row.attestation_envelope);
      } catch (const base::Error&) {
        canonical_failed = true;
        continue;
      }
    }
    if (signer_verifies(directory, *canonical, signer)) counted.insert(signer.key_id);
  }
  return counted;
}

CosignatureTally roster_cosign_threshold(const FederationDirectory& directory,
                                         const records::Attestation& row,
                                         const std::vector<SignerEntry>& signers,
                                         const std::vector<std::string>& roster,
                                         std::string_view consensus_protocol) {
  const std::uint64_t n = roster.size();
  const std::uint64_t majority = n / 2 + 1;
  std::uint64_t figure = n;
  if (consensus_protocol.size() >= 15 && consensus_protocol.starts_with("reverse_quorum:")) {
    figure = n;
  } else if (const auto demanded = required_signatures(consensus_protocol, roster.size())) {
    figure = *demanded;
  } else if (consensus_protocol == "founder_only") {
    figure = majority;
  }
  CosignatureTally tally;
  tally.required = std::max(figure, majority);
  tally.signers = count_roster_signers(directory, row, signers, roster);
  tally.distinct = tally.signers.size();
  tally.roster_size = n;
  return tally;
}

}  // namespace fenra::federation::governance
