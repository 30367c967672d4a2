#pragma once

// What this node pushes onto a link the moment it comes up, so the far side can attribute and
// root it over that link without waiting for the next network announce: its own-announce
// frame (always first), its build-attestation bundle frame and, on links this node dialled,
// its owner-binding frame.
//
// A push never fails and never retries: the frame is cut to the link's channel budget and
// handed to the channel in order; a link too small to carry it, or a channel that stalls part
// way, is logged (at most three warnings per kind a minute, process-wide) and the push ends.
// A peer that missed a frame gets it again on the next link-up.
//
// Threads: a push runs on its caller's thread (the dial, or the node-event loop) and blocks for
// the channel send; the node is reached only through the LinkPushPort, whose MDU lookup holds
// the node lock for the lookup alone.

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "fenra/edge/transport/link_frames.hpp"

namespace fenra::edge {
class LogThrottle;
struct EdgeMetrics;
}  // namespace fenra::edge

namespace fenra::edge::transport {

// The largest fragment a link's channel carries, from the MDU the node keeps for the link:
// (MDU - 68, at least 0) rounded down to a multiple of 16, less 7 (at least 0).
// 500 gives 425, 84 gives 9, 83 gives 0.
std::size_t channel_payload_budget(std::uint64_t mdu) noexcept;

// The largest own build-attestation bundle the transport carries (a peer refuses a larger one).
inline constexpr std::size_t kOwnBuildBundleCap = 65'536;

// The commitment a build-attestation bundle's announce carries: SHA-256 of the RFC 8785 form of
// the `manifest_contribution` member of its `body`. None unless the bytes are a JSON signed MRG
// object of kind "build_attestation_bundle" whose body holds a member that canonicalizes.
std::optional<std::array<std::uint8_t, 32>> bundle_manifest_commitment(
    std::span<const std::uint8_t> bundle);

// The node as the pushes see it.
struct LinkPushPort {
  struct StreamReport {
    std::size_t sent = 0;
    std::size_t total = 0;
    std::optional<std::string> stalled;  // why the send stopped early, when it said
  };
  // The MDU the node keeps for the link; none when the node no longer knows it.
  std::function<std::optional<std::uint64_t>(const std::array<std::uint8_t, 16>&)> link_mdu;
  // Sends the fragments in order on the link's channel.
  std::function<StreamReport(const std::array<std::uint8_t, 16>&, const std::vector<FrameBytes>&)>
      send;
  // The warnings' limiter and its clock; null and empty: the process-wide push limiter at the
  // current instant.
  LogThrottle* throttle = nullptr;
  std::function<std::chrono::steady_clock::time_point()> now;
};

// The process-wide limiter of the three pushes' warnings: 60 s windows, 3 warnings per key per
// window, 8 keys.
LogThrottle& push_log_throttle();

// The current owner-binding frame (a replication frame carrying this node's owner binding), or
// none when there is nothing to push; the provider logs its own reasons.
using OwnerBindingSource = std::function<std::optional<FrameBytes>()>;

void push_own_announce(const LinkPushPort& port, std::span<const std::uint8_t> frame,
                       const std::array<std::uint8_t, 16>& link);
void push_own_bundle(const LinkPushPort& port, std::span<const std::uint8_t> bundle_frame,
                     const std::array<std::uint8_t, 16>& link);
// Asks the source first; nothing happens when it yields nothing. Counts "owner_binding_pushed"
// or "owner_binding_push_incomplete" in `metrics` when given.
void push_own_owner_binding(const OwnerBindingSource& source, const LinkPushPort& port,
                            const std::array<std::uint8_t, 16>& link, EdgeMetrics* metrics);

}  // namespace fenra::edge::transport
