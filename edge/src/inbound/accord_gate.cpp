// The wire-layer multi-signature gate of accord-carrier announcements: an announcement of
// priority accord_carrier passes only when its body carries full hybrid signatures of at least
// two distinct accord holders whose keys are accord genesis members. A refused one is answered
// with a signed refusal attestation and reaches no later stage.

#include <set>

#include "edge_shared.hpp"
#include "fenra/base/encoding.hpp"
#include "fenra/base/log.hpp"
#include "fenra/codecs/accord_carrier.hpp"
#include "fenra/edge/directory_verifier.hpp"
#include "fenra/edge/error.hpp"
#include "fenra/edge/refusal.hpp"
#include "fenra/federation/federation_directory.hpp"
#include "fenra/federation/genesis/seeds.hpp"
#include "fenra/records/hybrid_verify.hpp"
#include "inbound/stages.hpp"

namespace fenra::edge::inbound {

namespace log = base::log;
using records::RefusalReason;

namespace {

// Compared with the number of distinct verified keys, not with the number of signatures in the
// body.
constexpr std::uint32_t kRequiredSignatures = 2;
using PublicKey = std::array<std::uint8_t, 32>;

// None: the announcement passes; else the refusal.
std::optional<RefusalReason> count_accord_signatures(
    const DirectoryVerifier& verifier,
    const records::FederationAnnouncement& announcement) {
  std::vector<AccordHolderKey> holders;
  try {
    holders = verifier.list_accord_holders();
  } catch (const std::exception& e) {
    // A directory that cannot be read refuses the announcement just as an empty one does, so the
    // gate fails closed.
    log::warn(kTarget, "list_accord_holders failed; treating as NoAccordHoldersConfigured",
              {{"error", e.what()}});
    return RefusalReason{RefusalReason::Kind::NoAccordHoldersConfigured, 0, 0, {}, {}};
  }
  if (holders.empty()) {
    return RefusalReason{RefusalReason::Kind::NoAccordHoldersConfigured, 0, 0, {}, {}};
  }
  // Built once, since each signature in the list is checked against these same bytes.
  const std::vector<std::uint8_t> signed_bytes =
      codecs::announcement_accord_signing_bytes(announcement);
  std::map<std::string, PublicKey> index;
  for (const AccordHolderKey& holder : holders) index[holder.key_id] = holder.public_key;  // later wins
  const std::vector<PublicKey> genesis = federation::genesis::accord_genesis_members();
  // The holder's key must also be in this set; being listed in the directory is not enough.
  const std::set<PublicKey> genesis_keys(genesis.begin(), genesis.end());

  // Keyed by public key, so a holder who signs twice, or one key listed under two key ids, counts
  // once.
  std::set<PublicKey> verified;
  bool seen = false;
  for (const records::AccordSignature& signature : announcement.accord_signatures) {
    // Set before the lookup, so a signature from an unknown or non-genesis holder still makes the
    // refusal say invalid rather than insufficient.
    seen = true;
    const auto holder = index.find(signature.key_id);
    if (holder == index.end() || !genesis_keys.contains(holder->second)) continue;
    try {
      std::optional<std::string_view> pqc;
      // The ML-DSA-65 half may be absent from the body; the verifier then gets an empty optional,
      // still under the strict policy.
      if (signature.signature_ml_dsa_65_base64) pqc = *signature.signature_ml_dsa_65_base64;
      const records::VerifyOutcome outcome = verifier.verify_hybrid_via_directory(
          signed_bytes, signature.key_id, signature.signature_ed25519_base64, pqc,
          records::HybridPolicy::strict(), std::nullopt);
      // An outcome of another kind does not throw, so it has to be told apart here; it adds
      // nothing to the count.
      if (outcome.kind == records::VerifyOutcome::Kind::HybridVerified) {
        verified.insert(holder->second);
      }
    } catch (const std::exception&) {
      // A signature that does not verify simply does not count.
    }
  }
  const std::uint32_t found = static_cast<std::uint32_t>(
      std::min<std::size_t>(verified.size(), std::numeric_limits<std::uint32_t>::max()));
  if (found >= kRequiredSignatures) return std::nullopt;
  // No counted key but at least one signature present is reported as invalid. An empty list falls
  // through to insufficient with 0 of 2, and one good key to insufficient with 1 of 2.
  if (found == 0 && seen) {
    return RefusalReason{RefusalReason::Kind::InvalidAccordSignature, 0, 0, {}, {}};
  }
  return RefusalReason::insufficient_accord_signatures(found, kRequiredSignatures);
}

}  // namespace

// Returns false only for a refused announcement, after it has been logged, published as a path
// event and, if possible, answered. A body that does not parse, or one of another priority,
// returns true and goes on to the later stages.
bool accord_carrier_gate(RunContext& run, const VerifiedEnvelope& verified) {
  records::FederationAnnouncement announcement;
  try {
    announcement = codecs::read_federation_announcement_text(verified.envelope.body);
  } catch (const std::exception& e) {
    log::debug(kTarget,
               "FederationAnnouncement body parse failed at AccordCarrier gate; downstream paths "
               "handle",
               {{"error", e.what()}});
    return true;
  }
  if (announcement.priority != records::AnnouncementPriority::AccordCarrier) return true;
  const std::optional<RefusalReason> refusal =
      count_accord_signatures(*run.edge.shared().verifier.keys, announcement);
  if (!refusal) return true;
  log::warn(kTarget,
            "AccordCarrier FederationAnnouncement REFUSED at wire-layer multi-sig gate "
            "(FenraEdge#19)",
            {{"announcement_id", "\"" + announcement_id_from_digest(verified.body_sha256) + "\""},
             {"reason", refusal->debug_text()}});
  NetworkEvent lost;
  lost.at = base::Instant::now();
  lost.kind = NetworkEventKind::PathLost;
  lost.severity = NetworkEventSeverity::Warning;
  lost.message = "AccordCarrier refused at wire-layer gate";
  lost.peer_key_id = verified.envelope.signing_key_id;
  lost.transport_id = run.delivery.transport_id;
  // The field carries the digest of the body, the same value the logged announcement id is made
  // from.
  lost.destination_hash =
      std::vector<std::uint8_t>(verified.body_sha256.begin(), verified.body_sha256.end());
  lost.hops = 0;
  run.edge.event_bus()->publish_path_event(std::move(lost));
  // Emission is best effort: a throw here is logged and the refusal stands, so the announcement is
  // stopped either way.
  try {
    emit_delivery_refusal_attestation(run.edge, *refusal, verified.envelope,
                                      run.delivery.transport_id, verified.body_sha256);
  } catch (const std::exception& e) {
    log::warn(kTarget, "DeliveryRefusalAttestation emission failed (FenraEdge#19)",
              {{"error", e.what()}});
  }
  return false;
}

}  // namespace fenra::edge::inbound
