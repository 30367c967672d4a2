/*
 * Removes a peer from the federation directory for a foreign caller and turns refusals into error
 * kinds. peer_remove applies the checks that need no write, then passes the write to mutate_peer,
 * which runs it, logs what went wrong and throws the matching EdgeFfiError.
 */
#include "fenra/edge/ffi/peers.hpp"

#include <exception>
#include <functional>
#include <string_view>

#include "fenra/base/log.hpp"
#include "fenra/edge/edge.hpp"
#include "fenra/edge/edge_slot.hpp"
#include "fenra/edge/ffi/ffi_error.hpp"
#include "fenra/federation/federation_directory.hpp"
#include "fenra/records/federation_error.hpp"

namespace fenra::edge::ffi {

namespace {

namespace log = base::log;
using Kind = EdgeFfiError::Kind;

constexpr std::string_view kTarget = "fenra_edge::ffi::peers";
constexpr std::string_view kHardRemoveReason =
    "operator hard-remove via edge mobile FFI peer_remove";
constexpr std::string_view kSoftRemoveReason =
    "operator soft-remove via edge mobile FFI peer_remove";

// Runs one directory write; its refusal becomes the kind the foreign caller sees, logged with
// what the directory said (which the kind no longer carries).
void mutate_peer(const std::function<void()>& write) {
  namespace fe = records::federation_error;
  try {
    write();
  } catch (const records::FederationError& e) {
    const std::string kind(e.kind_token());
    if (const auto* missing = e.get<fe::PeerNotFound>()) {
      log::debug(kTarget, "federation peer not found",
                 {{"key_id", missing->key_id}, {"kind", kind}});
      throw EdgeFfiError(Kind::NotFound);
    }
    // This refusal and the two after it reach the caller as the same InvalidArgument; only the log
    // tells them apart.
    if (const auto* named = e.get<fe::HardRemoveWithActiveAttestations>()) {
      log::warn(kTarget, "hard-remove rejected due to active attestations",
                {{"key_id", named->key_id},
                 {"attestation_count", named->attestation_count},
                 {"kind", kind}});
      throw EdgeFfiError(Kind::InvalidArgument);
    }
    if (e.get<fe::InvalidArgument>()) {
      log::warn(kTarget, "peer mutation invalid argument", {{"error", e.what()}, {"kind", kind}});
      throw EdgeFfiError(Kind::InvalidArgument);
    }
    if (e.get<fe::Conflict>()) {
      log::warn(kTarget, "peer mutation conflict", {{"error", e.what()}, {"kind", kind}});
      throw EdgeFfiError(Kind::InvalidArgument);
    }
    log::warn(kTarget, "peer mutation persist error", {{"error", e.what()}, {"kind", kind}});
    // Federation errors not picked out above end here as Persist.
    throw EdgeFfiError(Kind::Persist);
  } catch (const EdgeFfiError&) {
    // Serves a kind thrown by the write itself, which must keep its meaning. The throws in the
    // handler above do not pass here, since sibling handlers never see them.
    throw;
  } catch (const std::exception& e) {
    log::warn(kTarget, "peer mutation persist error", {{"error", e.what()}, {"kind", "other"}});
    throw EdgeFfiError(Kind::Persist);
  }
}

}  // namespace

void peer_remove(const EdgePeerHandle& handle, bool hard) {
  const std::shared_ptr<const Edge> edge = current_edge();
  // Only a hard removal is stopped here; a soft removal of a canonical peer goes on to the
  // directory.
  if (hard && edge->is_canonical_bootstrap_peer(handle.key_id)) {
    log::warn(kTarget, "peer_remove(hard=true) rejected on canonical bootstrap peer",
              {{"key_id", handle.key_id}});
    throw EdgeFfiError(Kind::CannotRemoveCanonicalPeer);
  }
  const std::shared_ptr<const federation::FederationDirectory>& directory = edge->directory();
  // Without a directory there is nothing to write to, so the request is unsupported rather than
  // not found.
  if (!directory) throw EdgeFfiError(Kind::Unsupported);
  // Capturing by reference is sound because mutate_peer runs the write before it returns.
  mutate_peer([&] {
    directory->remove_peer_record(handle.key_id, hard, hard ? kHardRemoveReason : kSoftRemoveReason,
                                  std::nullopt);
  });
}

}  // namespace fenra::edge::ffi
