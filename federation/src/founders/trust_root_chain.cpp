/*
 * Verifies that a chain of community versions is rooted in a birth the accord approved.
 * verify_trust_root_chain goes from the chain's shape to the birth's declaration, its founders and
 * the accord's quorum over it, then leaves the later links to verify_chain_links; it reports
 * failure by throwing. tally_scrub_quorum counts signers and sets the threshold beside the count,
 * but the caller has to compare the two. The memo supplies the instant judged and collects the
 * later instants at which the verdict could change.
 */
#include "fenra/federation/founders/trust_root_chain.hpp"

#include <algorithm>
#include <cstdint>
#include <optional>

#include "fenra/base/json/canonical.hpp"
#include "fenra/federation/federation_directory.hpp"
#include "fenra/federation/founders/community_versions.hpp"
#include "fenra/federation/founders/founder_kind.hpp"
#include "fenra/federation/founders/founders_link.hpp"
#include "fenra/federation/founders/steward_conferral.hpp"
#include "fenra/federation/founders/trust_root_refusal.hpp"
#include "fenra/federation/membership/quorum_signatures.hpp"
#include "fenra/records/federation_error.hpp"
#include "fenra/records/threshold_member.hpp"
#include "rules/protocol_number.hpp"

namespace fenra::federation::founders {

namespace {

// Signatures needed from a roster of the given size. For 5 members, majority gives 5 / 2 + 1 = 3,
// unanimous gives 5 and quorum:4/5 gives 4, while quorum:1/5 is raised to the majority, 3. The
// result is at least 1 even for an empty roster, so a tally without signers cannot reach it.
std::size_t required_of(std::string_view protocol, std::size_t roster) {
  const std::size_t majority = roster / 2 + 1;
  const std::size_t everyone = std::max<std::size_t>(roster, 1);
  if (protocol == "majority" || protocol == "founder_only") return majority;
  if (protocol == "unanimous") return everyone;
  if (protocol.starts_with("quorum:")) {
    const std::string_view numbers = protocol.substr(7);
    const std::size_t slash = numbers.find('/');
    if (slash != std::string_view::npos) {
      const auto m = rules::protocol_number<std::uint64_t>(numbers.substr(0, slash));
      // The number after the slash must parse, but its value is not used: the majority comes from
      // the actual roster. A first number above the roster size is kept, which makes the quorum
      // unreachable.
      if (m && rules::protocol_number<std::uint64_t>(numbers.substr(slash + 1))) {
        return std::max<std::size_t>({majority, static_cast<std::size_t>(*m), 1});
      }
    }
  }
  // An unknown protocol or a malformed quorum text falls back to the strictest demand, every
  // member.
  return everyone;
}

}  // namespace

// Walks the roster and not the signatures, so a signature by a non-member or a second one by the
// same member adds nothing. With roster k1, k2, k3 under majority and signatures by k1, k1 and k9,
// the count is 1 against a threshold of 2.
ScrubQuorumTally tally_scrub_quorum(const FederationDirectory& directory,
                                    std::span<const records::ScrubSig> signatures,
                                    const base::json::Value& signed_value,
                                    std::span<const std::string> roster,
                                    std::string_view consensus_protocol) {
  ScrubQuorumTally tally;
  tally.roster_size = roster.size();
  tally.threshold = required_of(consensus_protocol, roster.size());
  std::string message;
  try {
    message = base::json::jcs_canonicalize(signed_value);
  } catch (const base::json::JcsError&) {
    return tally;  // nothing can verify over a value that has no canonical form
  }
  const std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(message.data()),
                                            message.size());
  for (const std::string& member : roster) {
    // A key listed twice in the roster signs once, though roster_size and threshold come from the
    // list's full length.
    if (std::find(tally.signers.begin(), tally.signers.end(), member) != tally.signers.end()) {
      continue;
    }
    std::optional<records::KeyRecord> record;
    try {
      record = directory.lookup_public_key(member);
    } catch (const records::FederationError&) {
      // A member whose record can't be read is passed over like one without a record. The
      // threshold was fixed beforehand, so such a member never lowers it.
      continue;
    }
    if (!record) continue;
    // The public keys come from the directory's record; the signature entry contributes its key id
    // and the signature texts.
    const records::ThresholdMember pinned{record->key_id, std::nullopt,
                                          record->pubkey_ed25519_base64,
                                          record->pubkey_ml_dsa_65_base64};
    for (const records::ScrubSig& sig : signatures) {
      if (sig.scrub_key_id != member) continue;
      const records::ThresholdSignature share{sig.scrub_key_id, sig.scrub_signature_classical,
                                              sig.scrub_signature_pqc};
      // One member, one share and a threshold of 1 turn the quorum verifier into a check of a
      // single signature. A QuorumError means this share failed, and the member's next signature
      // is tried.
      try {
        (void)membership::verify_quorum_signatures(bytes, std::span(&pinned, 1),
                                                   std::span(&share, 1), 1);
        tally.signers.push_back(member);
        break;
      } catch (const membership::QuorumError&) {
      }
    }
  }
  tally.signer_count = tally.signers.size();
  return tally;
}

void verify_trust_root_chain(const FederationDirectory& directory,
                             std::span<const records::SignedCommunity> chain,
                             ChainCheckMemo& memo) {
  // 1-3. One community, beginning at a version that carries no proof.
  if (chain.empty()) {
    throw records::FederationError::invalid_argument("an empty trust-root chain");
  }
  const records::SignedCommunity& birth = chain.front();
  const std::string& id = birth.community.community_key_id;
  for (const records::SignedCommunity& version : chain) {
    if (version.community.community_key_id != id) {
      throw trust_root_grade_refusal(id, "trust_root_chain", "a chain names more than one community");
    }
  }
  if (birth.supersede_proof) {
    throw trust_root_grade_refusal(
        id, "trust_root_chain",
        "the chain does not start at an accord birth (its first version carries a proof)");
  }

  // 4-5. The birth's declaration, and its founders as accord-conferred stewards at the birth.
  check_trust_root_community_declaration(birth);
  // The birth instant is passed both as the instant judged and as the start for self-revocations.
  // No revocation can lie after it and also at or before it, so none costs a founder the seat
  // here. With a set instant the memo's bound is left alone as well.
  const base::Instant born = birth.community.founded_at;
  for (const std::string& founder : founder_key_ids(birth)) {
    if (!is_accord_conferred_steward(memo, directory, id, founder, born, born)) {
      throw trust_root_grade_refusal(id, "founder_not_conferred",
                                     "the birth's founder " + founder +
                                         " was not an eligible founder at the birth");
    }
  }

  // 6. The accord's quorum over the birth, its roster judged at the memo's instant.
  const std::optional<records::Family> accord =
      lookup_family_if_served(directory, kAccordFamilyKeyId);
  // An accord family that isn't served is refused in the same way as a quorum that falls short.
  if (!accord) throw roster_consensus_insufficient(id, birth.authority_key_id);
  // The roster below is taken at memo.now, so a later roster change could alter this verdict.
  // Those instants are recorded before the tally, and a refusal is therefore bounded too.
  for (const base::Instant& change : family_roster_change_instants(directory, accord->family_key_id)) {
    keep_earliest_after(memo, change);
  }
  const std::vector<std::string> roster = accord_roster_at(directory, *accord, memo.now);
  const std::vector<records::ScrubSig> signatures = version_signatures(birth);
  const ScrubQuorumTally tally =
      tally_scrub_quorum(directory, signatures, community_signing_value(birth.community), roster,
                         accord->consensus_protocol);
  if (tally.signer_count < tally.threshold) {
    throw roster_consensus_insufficient(id, birth.authority_key_id);
  }

  // 7. Founders' links only, from the birth on.
  verify_chain_links(directory, chain, memo, 0);
}

}  // namespace fenra::federation::founders
