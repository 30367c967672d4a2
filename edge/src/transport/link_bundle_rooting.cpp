#include "fenra/edge/transport/link_bundle_rooting.hpp"

#include <exception>
#include <mutex>
#include <optional>
#include <variant>
#include <utility>

#include "fenra/base/encoding.hpp"
#include "fenra/base/log.hpp"
#include "fenra/crypto/hash.hpp"
#include "fenra/edge/intake_guards.hpp"
#include "fenra/edge/transport/link_frames.hpp"
#include "fenra/edge/transport/link_pushes.hpp"
#include "resource_send.hpp"

namespace fenra::edge::transport {
namespace {

namespace log = base::log;

// Whether the binding is the one the link proved: by its transport identity when the link
// proved one, else by its destination; neither known is no match.
bool link_matches(const PeerBinding& binding, const LinkFacts& facts) {
  if (facts.identity_hash) return binding.identity_hash == facts.identity_hash;
  if (facts.destination) return binding.destination == *facts.destination;
  return false;
}

LinkBundleResult refused(const LinkBundleContext& context, std::string_view link,
                         const std::string& peer, BundleRefusal refusal, std::string detail,
                         std::uint64_t size = 0, std::uint64_t limit = 0) {
  LinkBundleResult out;
  out.kind = LinkBundleResult::Kind::Refused;
  out.refusal = refusal;
  out.detail = std::move(detail);
  out.size = size;
  out.limit = limit;
  const std::string_view word = bundle_refusal_word(refusal);
  LogThrottle& throttle = context.throttle ? *context.throttle : bundle_refusal_throttle();
  if (const auto answer = throttle.allow(word); !answer.suppress) {
    log::warn(kReticulumLogTarget,
              "link-borne build-attestation bundle REFUSED \u2014 no store slot taken beyond "
              "shape-registration, no live-map change, no durable write (fail-closed; the peer "
              "stays exactly as admitted) (FenraEdge#436)",
              {{"link", std::string(link)},
               {"peer", peer},
               {"refusal", std::string(word)},
               {"reason", refusal_text(out)},
               {"suppressed_prev", answer.suppressed_prev}});
  }
  return out;
}

LinkBundleResult dropped(const LinkBundleContext& context, std::string_view reason,
                         std::string_view detail) {
  if (context.drop) context.drop(reason, detail);
  LinkBundleResult out;
  out.drop_reason = std::string(reason);
  return out;
}

}  // namespace

std::string_view bundle_refusal_word(BundleRefusal refusal) noexcept {
  switch (refusal) {
    case BundleRefusal::Malformed:
      return "malformed";
    case BundleRefusal::Oversized:
      return "oversized";
    case BundleRefusal::PeerNotInMap:
      return "peer-not-in-map";
    case BundleRefusal::NoAnnouncedCommitment:
      return "no-announced-commitment";
    case BundleRefusal::CommitmentMismatch:
      return "commitment-mismatch";
    case BundleRefusal::LinkBindingMismatch:
      return "link-binding-mismatch";
    case BundleRefusal::RegisterRefused:
      return "register-refused";
    case BundleRefusal::VerifyRefused:
      return "verify-refused";
  }
  return "malformed";
}

std::string bundle_refusal_text(BundleRefusal refusal, std::string_view detail, std::uint64_t size,
                                std::uint64_t limit) {
  switch (refusal) {
    case BundleRefusal::Malformed:
      return "malformed bundle frame: " + std::string(detail);
    case BundleRefusal::Oversized:
      return "bundle too large: " + std::to_string(size) + " > " + std::to_string(limit) +
             " bytes";
    case BundleRefusal::PeerNotInMap:
      return "peer has no live peers-map entry";
    case BundleRefusal::NoAnnouncedCommitment:
      return "peer's announce carried no manifest commitment";
    case BundleRefusal::CommitmentMismatch:
      return "package manifest hash != announced commitment";
    case BundleRefusal::LinkBindingMismatch:
      return "link identity/destination does not match the live entry";
    case BundleRefusal::RegisterRefused:
      return "store registration refused: " + std::string(detail);
    case BundleRefusal::VerifyRefused:
      return "bundle verification refused: " + std::string(detail);
  }
  return "malformed bundle frame: " + std::string(detail);
}

std::string refusal_text(const LinkBundleResult& result) {
  if (result.kind != LinkBundleResult::Kind::Refused) return {};
  return bundle_refusal_text(result.refusal, result.detail, result.size, result.limit);
}

LogThrottle& bundle_refusal_throttle() {
  static LogThrottle throttle(std::chrono::seconds(60), 3, 32);
  return throttle;
}

LinkBundleResult root_from_link_bundle(const LinkBundleContext& context, std::string_view link,
                                       std::span<const std::uint8_t> frame,
                                       const std::optional<std::string>& claimed,
                                       const LinkFacts& facts) {
  if (!claimed)
    return dropped(context, "bundle-unattributed-link",
                   "a FBND bundle frame arrived on a link attributed to no peer key_id \u2014 "
                   "there is no announced commitment to bind it to; the peer's announce (or our "
                   "dial record) must land first (FenraEdge#436)");
  if (context.directory == nullptr)
    return dropped(context, "bundle-no-rooting-directory",
                   "a FBND bundle frame arrived but no rooting directory is wired \u2014 nothing "
                   "can verify, nothing can root (fail-closed) (FenraEdge#436)");
  const std::string& peer = *claimed;

  const BundleFrame decoded = decode_fbnd_frame(frame);
  if (decoded.refusal == BundleFrame::Refusal::Malformed)
    return refused(context, link, peer, BundleRefusal::Malformed, "not a FBND v1 frame");
  if (decoded.refusal == BundleFrame::Refusal::Oversized)
    return refused(context, link, peer, BundleRefusal::Oversized, {}, decoded.bundle.size(),
                   MAX_BUNDLE_BYTES);
  const std::span<const std::uint8_t> bundle = decoded.bundle;

  std::array<std::uint8_t, 32> announced{};
  {
    std::lock_guard lock(context.peers.mutex);
    const auto it = context.peers.peers.find(peer);
    if (it == context.peers.peers.end())
      return refused(context, link, peer, BundleRefusal::PeerNotInMap, {});
    if (!it->second.manifest_commitment)
      return refused(context, link, peer, BundleRefusal::NoAnnouncedCommitment, {});
    if (!link_matches(it->second, facts))
      return refused(context, link, peer, BundleRefusal::LinkBindingMismatch, {});
    announced = *it->second.manifest_commitment;
  }

  const auto commitment = bundle_manifest_commitment(bundle);
  if (!commitment)
    return refused(context, link, peer, BundleRefusal::Malformed,
                   "no canonicalizable manifest_contribution in the carried bundle");
  if (*commitment != announced)
    return refused(context, link, peer, BundleRefusal::CommitmentMismatch, {});

  if (auto refusal = context.bundles.register_bundle(peer, bundle))
    return refused(context, link, peer, BundleRefusal::RegisterRefused, refusal->what());
  // A directory that fails rather than refusing has not verified anything either: the same
  // refusal, with its text, so a broken directory can never root a peer or unwind the receive
  // path.
  std::optional<std::variant<BundleVerification, BundleVerificationError>> verified;
  try {
    verified = context.directory->verify_peer_bundle(bundle, peer, context.federation_key_id);
  } catch (const std::exception& e) {
    return refused(context, link, peer, BundleRefusal::VerifyRefused, e.what());
  }
  if (const auto* refusal = std::get_if<BundleVerificationError>(&*verified))
    return refused(context, link, peer, BundleRefusal::VerifyRefused, refusal->what());
  const auto& verification = std::get<BundleVerification>(*verified);
  context.bundles.record_verification(peer, crypto::sha256(bundle), context.federation_key_id,
                                      verification);

  PeerBinding upgraded;
  bool already_passed = false;
  {
    std::lock_guard lock(context.peers.mutex);
    const auto it = context.peers.peers.find(peer);
    if (it == context.peers.peers.end() || !link_matches(it->second, facts))
      return refused(context, link, peer, BundleRefusal::LinkBindingMismatch, {});
    already_passed = it->second.tier == BindingTier::Rooted && it->second.owns_key;
    it->second.tier = BindingTier::Rooted;
    it->second.owns_key = true;
    upgraded = it->second;
  }

  const bool rooted =
      gate_rooted_save(&context.bundles, *context.directory, context.federation_key_id, peer,
                       context.bundle_save_gate, true);
  context.directory->persist_transport_binding(
      peer, upgraded.destination, upgraded.transport_public_key, rooted, upgraded.epoch);
  log::info(kReticulumLogTarget,
            "first-contact rooting: link-borne build-attestation bundle VERIFIED against the "
            "announced commitment + directory pins \u2014 Advisory\u2192Rooted in ONE motion "
            "(live map + durable store) (FenraEdge#436). Execution self-reports remain Advisory: "
            "this is the artifact chain to the shared trust root (L1), not remote-execution proof",
            {{"key_id", peer},
             {"target", verification.target},
             {"build_id", verification.build_id},
             {"binary_version", verification.binary_version},
             {"transparency", verification.transparency},
             {"already_passed", already_passed}});
  log::debug(kReticulumLogTarget,
             "peer bundle frame consumed \u2014 one-motion upgrade path complete (FenraEdge#436)",
             {{"link", std::string(link)}, {"peer", peer}, {"already_passed", already_passed}});
  LinkBundleResult out;
  out.kind = LinkBundleResult::Kind::Rooted;
  out.already_passed = already_passed;
  return out;
}

}  // namespace fenra::edge::transport
