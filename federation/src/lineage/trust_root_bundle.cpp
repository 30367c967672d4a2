/*
 * Answers a request for the trust root and pins such an answer. The serving side takes the genesis
 * bundle, judges the canonical community and, when it is rooted, adds its chain together with the
 * key records and steward withdrawal evidence that chain leads to; otherwise it gives a reason.
 * ResponseWire carries the answer to and from JSON. The pinning side checks the genesis quorum
 * first, then stores keys, evidence and the community row in that order, and returns the community
 * as resolved from the directory rather than as received.
 */
#include "fenra/federation/lineage/trust_root_bundle.hpp"

#include <algorithm>
#include <array>
#include <memory>
#include <set>
#include <utility>
#include <variant>

#include "fenra/base/encoding.hpp"
#include "fenra/base/json/reader.hpp"
#include "fenra/base/json/value.hpp"
#include "fenra/base/json/writer.hpp"
#include "fenra/codecs/accord_evidence.hpp"
#include "fenra/codecs/community.hpp"
#include "fenra/codecs/detail/walk.hpp"
#include "fenra/codecs/genesis_bundle.hpp"
#include "fenra/codecs/signed_key_record.hpp"
#include "fenra/federation/accord/bootstrap_anchor.hpp"
#include "fenra/federation/accord/evidence_admission.hpp"
#include "fenra/federation/accord/quorum_evidence.hpp"
#include "fenra/federation/founders/community_versions.hpp"
#include "fenra/federation/genesis/bundle.hpp"
#include "fenra/federation/genesis/seeds.hpp"
#include "fenra/federation/standing/community_liveness.hpp"
#include "fenra/records/federation_error.hpp"
#include "fenra/records/signed_key_record.hpp"
#include "fenra/records/withdrawal.hpp"

namespace fenra::federation::lineage {
namespace {
// The response as it travels: the bundle in its wire form and each key record in its signed
// form ({"record": ...}).
struct ResponseWire {
  // Kept in wire form so that the codec can fill it field by field;
  // read_trust_root_bundle_response converts it afterwards, and that conversion can still reject
  // it.
  records::GenesisBundleWireIn bundle;
  std::string authorization_digest;
  std::string charter_root_key_id;
  std::optional<records::SignedCommunity> community;
  // Reason text for a response without a community; pin_trust_from_bundle_response repeats it in
  // its error.
  std::optional<std::string> community_withheld;
  std::vector<records::SignedKeyRecord> community_member_records;
  std::vector<records::AccordQuorumEvidence> steward_withdrawal_evidence;
};
}  // namespace
}  // namespace fenra::federation::lineage

namespace fenra::codecs {
using fenra::federation::lineage::ResponseWire;
// One table drives both writing and reading, so a member added to ResponseWire does not travel
// until it has a row here. The specialization has to stand in the codecs namespace and ahead of
// its first use, which is why the lineage namespace is closed and reopened around it.
template <>
inline constexpr auto fields<ResponseWire> = table<ResponseWire>(
    "TrustRootBundleResponse", required("bundle", &ResponseWire::bundle),
    required("authorization_digest", &ResponseWire::authorization_digest),
    required("charter_root_key_id", &ResponseWire::charter_root_key_id),
    // The array form carries all seven.
    in_array_required(optional_null("community", &ResponseWire::community)),
    in_array_required(optional_omitted("community_withheld", &ResponseWire::community_withheld)),
    in_array_required(
        defaulted("community_member_records", &ResponseWire::community_member_records)),
    in_array_required(defaulted_omitted("steward_withdrawal_evidence",
                                        &ResponseWire::steward_withdrawal_evidence)));
}  // namespace fenra::codecs

namespace fenra::federation::lineage {

namespace {

using base::json::Array;
using base::json::Object;
using base::json::Value;
namespace cs = records::community_standing;

// The serving side judges this id and the pinning side refuses any other, so both ends must agree
// on it.
constexpr std::string_view kTrustRootCommunity = "fenra-canonical";
constexpr std::string_view kStewardRole = "steward";

// A linear search keeps the first-seen order, which a sorted set would lose; the key records are
// served in that order.
void add_once(std::vector<std::string>& ids, const std::string& id) {
  if (std::find(ids.begin(), ids.end(), id) == ids.end()) ids.push_back(id);
}

// The key ids the served chain names, first seen first: the head's founders, then per version
// (oldest first) its members, authority, cosigners and supersede-proof signers.
std::vector<std::string> chain_key_ids(const records::SignedCommunity& head) {
  std::vector<std::string> ids;
  // With founders A and B, then a version whose members are B and C and whose authority is A, the
  // list is A, B, C.
  for (const std::string& founder : founders::founder_key_ids(head)) add_once(ids, founder);
  for (const records::SignedCommunity& version : founders::chain_versions(head)) {
    for (const records::CommunityMember& member : version.community.members)
      add_once(ids, member.key_id);
    add_once(ids, version.authority_key_id);
    for (const records::RosterCosignature& cosign : version.cosignatures)
      add_once(ids, cosign.authority_key_id);
    // The proof is optional, so a version without one adds no signers here.
    if (version.supersede_proof) {
      for (const records::ThresholdSignature& share : version.supersede_proof->quorum_signatures)
        add_once(ids, share.member_id);
    }
  }
  return ids;
}

}  // namespace

// Bundle, digest and charter root are filled in whatever the community's standing is; the standing
// decides between a community with its supporting records and a withheld reason.
TrustRootBundleResponse trust_root_bundle_response(const FederationDirectory& directory) {
  // A pre-genesis build carries no bundle: it serves the empty one, which verifies nowhere.
  const std::shared_ptr<const records::GenesisBundle> seed = genesis::canonical_seed();
  const records::GenesisBundle bundle = seed ? *seed : records::GenesisBundle{};
  const std::array<std::uint8_t, 32> digest = genesis::authorization_digest(bundle);

  TrustRootBundleResponse response;
  const records::CommunityStanding standing =
      standing::check_community_liveness_now(directory, kTrustRootCommunity);
  if (const auto* rooted = std::get_if<cs::Rooted>(&standing)) {
    // Several keys may have lost the role through one decision. The set keeps each digest once, so
    // its proposal is fetched and served once.
    std::set<std::string> withdrawal_digests;
    for (const std::string& key_id : chain_key_ids(rooted->chain)) {
      // A key the directory does not hold is left out without an error, so there can be fewer
      // records than ids in the chain.
      if (std::optional<records::KeyRecord> record = directory.lookup_public_key(key_id))
        response.community_member_records.push_back(std::move(*record));
      if (const std::optional<records::RoleWithdrawal> withdrawal =
              directory.lookup_role_withdrawal(kStewardRole, key_id))
        withdrawal_digests.insert(withdrawal->authority_decision_digest);
    }
    std::vector<accord::StoredProposalPosition> proposals;
    for (const std::string& proposal_digest : withdrawal_digests) {
      // A digest with no stored proposal adds no evidence and does not fail the response.
      if (std::optional<records::StoredAccordProposal> stored =
              directory.get_accord_proposal(proposal_digest)) {
        // Copied before the move: the braced initializer below runs left to right, so created_at
        // would otherwise be read from an object already moved from.
        const base::Instant created = stored->created_at;
        proposals.push_back({std::move(*stored), created});
      }
    }
    if (!proposals.empty())
      response.steward_withdrawal_evidence = accord::accord_quorum_evidence_of(directory, proposals);
    response.community = rooted->chain;
  } else if (const auto* unrooted = std::get_if<cs::Unrooted>(&standing)) {
    // An unrooted community is not sent; the reason takes its place, so the peer can tell a
    // refusal from an omission.
    response.community_withheld = unrooted->reason;
  } else if (const auto* not_root = std::get_if<cs::NotTrustRoot>(&standing)) {
    response.community_withheld = not_root->reason;
  }
  response.authorization_digest = base::hex_encode(digest);
  // The charter root is the family named by the bundle itself, so the two cannot disagree in a
  // response built here.
  response.charter_root_key_id = bundle.family_key_id;
  response.bundle = bundle;
  return response;
}

// Quorum, presence and community id are all checked ahead of the writes below, so a response that
// fails one of them stores no key, evidence or community through this function. The pinned family
// is read from the bundle, not from the response's separate charter_root_key_id.
PinnedTrust pin_trust_from_bundle_response(const FederationDirectory& directory,
                                           const TrustRootBundleResponse& response) {
  // The returned count ends up in the result as bundle_holders_verified.
  const std::uint64_t verified = genesis::verify_genesis_quorum(directory, response.bundle);
  if (!response.community) {
    std::string message = "trust-root response carries no " + std::string(kTrustRootCommunity) +
                          " community row beside the bundle — nothing to pin (FENRAPersist#926)";
    if (response.community_withheld)
      message += "; the server withheld it: " + *response.community_withheld;
    throw records::FederationError::invalid_argument(std::move(message));
  }
  const std::string& community_key_id = response.community->community.community_key_id;
  if (community_key_id != kTrustRootCommunity)
    throw records::FederationError::invalid_argument("trust-root response carries community " +
                                                     community_key_id + ", not " +
                                                     std::string(kTrustRootCommunity));
  for (const records::KeyRecord& record : response.community_member_records) {
    // A record already held under the same key id wins over the one received; the response can add
    // keys but does not replace them here.
    if (!directory.lookup_public_key(record.key_id)) directory.put_public_key({record});
  }
  // Evidence goes in after the member keys and before the community row, so the withdrawals it
  // carries are in place when that row is admitted.
  for (const records::AccordQuorumEvidence& evidence : response.steward_withdrawal_evidence)
    (void)directory.apply_replicated_accord_evidence(evidence);
  // Without evidence there is no withdrawal from this response to check, so the anchors are not
  // loaded either.
  if (!response.steward_withdrawal_evidence.empty()) {
    const std::vector<std::string> anchors = accord::accord_holder_bootstrap_anchor();
    for (const records::KeyRecord& record : response.community_member_records)
      (void)accord::check_role_withdrawal_authority(directory, kStewardRole, record.key_id,
                                                    anchors);
  }
  directory.put_community(*response.community);
  // Reads back what was just stored. A row that was accepted but does not resolve is reported as a
  // backend error, not as a bad argument, since the input checks have passed by then.
  std::optional<ResolvedCommunity> resolved = resolve_community(directory, community_key_id);
  if (!resolved)
    throw records::FederationError::backend("community " + community_key_id +
                                            " admitted but not rooted");
  return {response.bundle.family_key_id, verified, std::move(*resolved)};
}

// Copies the response into ResponseWire, leaving the caller's object unchanged; the inverse is
// read_trust_root_bundle_response.
std::string write_trust_root_bundle_response(const TrustRootBundleResponse& response) {
  ResponseWire wire;
  // The wire form of the bundle, as its codec writes it.
  wire.bundle = codecs::detail::read_tree(codecs::genesis_bundle_value(response.bundle),
                                          codecs::fields<records::GenesisBundleWireIn>);
  wire.authorization_digest = response.authorization_digest;
  wire.charter_root_key_id = response.charter_root_key_id;
  wire.community = response.community;
  wire.community_withheld = response.community_withheld;
  wire.community_member_records.reserve(response.community_member_records.size());
  // Wraps each bare key record in its signed form, which the reader below unwraps again.
  for (const records::KeyRecord& record : response.community_member_records)
    wire.community_member_records.push_back({record});
  wire.steward_withdrawal_evidence = response.steward_withdrawal_evidence;
  std::string out;
  codecs::detail::write_record(codecs::fields<ResponseWire>, wire, out);
  return out;
}

TrustRootBundleResponse read_trust_root_bundle_response(std::string_view text) {
  base::json::Reader reader(text, {.check_utf8 = true});
  ResponseWire wire = codecs::detail::read_record(reader, codecs::fields<ResponseWire>);
  TrustRootBundleResponse response;
  try {
    response.bundle = codecs::genesis_bundle_from_wire(std::move(wire.bundle));
  } catch (const codecs::GenesisBundleError& error) {
    // A bundle that parses as JSON but does not convert is raised as the reader's own error, so
    // callers handle one kind of parse failure.
    throw reader.error(error.what());
  }
  // Comes after the bundle conversion, so a bad bundle is reported ahead of whatever finish
  // raises.
  reader.finish();
  response.authorization_digest = std::move(wire.authorization_digest);
  response.charter_root_key_id = std::move(wire.charter_root_key_id);
  response.community = std::move(wire.community);
  response.community_withheld = std::move(wire.community_withheld);
  for (records::SignedKeyRecord& record : wire.community_member_records)
    response.community_member_records.push_back(std::move(record.record));
  response.steward_withdrawal_evidence = std::move(wire.steward_withdrawal_evidence);
  return response;
}

// Emits one compact JSON object with its members in the order they are pushed.
std::string write_pinned_trust(const PinnedTrust& pinned) {
  Object out;
  out.push_back("family", Value(pinned.family));
  out.push_back("bundle_holders_verified",
                Value(pinned.bundle_holders_verified));
  out.push_back("community", resolved_community_value(pinned.community));
  return base::json::write_compact(Value(std::move(out)));
}

}  // namespace fenra::federation::lineage
