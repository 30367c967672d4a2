#pragma once

// A frame that does not go over a link's channel is sent as one bravindle resource over an
// established link. The send never waits blindly: every 100 ms it looks at the resource-stage
// tracker the transport's node-event handler keeps, fails fast when the transfer has not moved
// for the caller's stall timeout, abandons it at the caller's hard cap, and names the stage a
// stalled transfer stood at, so that a slow transfer can be told from a stuck one.
//
// A link carries one outgoing resource at a time: a send that finds one in flight is declined
// at once, nothing sent and nothing logged, and each caller decides what to do instead.
//
// Threads: the tracker is shared between the event thread (which writes it) and any number of
// sending threads (which read it and remove their own entry); its lock is held for one lookup,
// one update or one removal, never across a wait.

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string_view>
#include <vector>

#include "bravindle/core/node.hpp"

namespace bravindle::driver {
class ReticulumNode;
}

namespace fenra::edge::transport {

class MeshTransport;

inline constexpr std::string_view kReticulumLogTarget = "fenra_edge::transport::reticulum";

// The sender-side record is pruned lazily: only once the tracker holds this many entries, and
// then only the ones idle for the age below.
inline constexpr std::size_t kResourceStagesPruneAt = 4096;
inline constexpr std::chrono::seconds kResourceStageMaxAge{45};
inline constexpr std::chrono::milliseconds kResourceWatchInterval{100};

// The most a frame joined from resource segments may hold: the mesh's frame limit.
inline constexpr std::size_t kMaxJoinedResourceBytes = 8'388'608;

enum class ResourceStage : std::uint8_t { Advertised = 0, Transferring = 1 };

struct ResourceStageEntry {
  std::chrono::steady_clock::time_point at;  // the last resource event recorded for the hash
  ResourceStage stage = ResourceStage::Advertised;
  std::optional<bravindle::LinkId> link;  // transferring entries only
};

using ResourceStageMap = std::map<bravindle::Hash32, ResourceStageEntry>;

// How many finished resources the tracker remembers, so that their late events add nothing.
inline constexpr std::size_t kResourceFinishedMemory = 256;

struct ResourceStages {
  std::mutex mutex;  // guards entries and the finished memory; held for one lookup or update
  ResourceStageMap entries;
  // The resources that completed, failed or were given up, newest last. The node puts a
  // transfer's start and progress on its payload lane and its advertisement and completion on
  // its control lane, and the listener drains the control lane first: a completion can be read
  // before the progress that preceded it, which must then not bring the entry back.
  std::set<bravindle::Hash32> finished;
  std::deque<bravindle::Hash32> finished_order;
};

// Drops every entry whose age in whole seconds is 45 or more (entries not in the past stay).
void prune_resource_stages(ResourceStageMap& entries, std::chrono::steady_clock::time_point now);

// The tracker's share of one node event: an advertisement records the advertised stage, a
// sender-side start or progress the transferring stage on its link (pruning first at 4096
// entries), a completion or failure removes the entry for good (a later event of the same
// resource records nothing); receiver-side starts and progress and every other event leave the
// tracker as it is.
void record_resource_event(ResourceStages& stages, const bravindle::NodeEvent& event,
                           std::chrono::steady_clock::time_point now);

// "advertised (...)", "transferring (...)", or "no transfer started (...)" for no record.
std::string_view resource_stage_text(std::optional<ResourceStage> stage);

struct ResourceIdle {
  std::chrono::steady_clock::duration idle{};
  std::optional<ResourceStage> stage;  // none: no record at all
};

// How long the send's transfer has been idle, and at which stage: the freshest of the
// resource's own entry and of the entries on the same link stamped at or after the start (a
// later segment of the same frame carries another hash). No record: idle since the start.
ResourceIdle resource_progress_idle(const ResourceStageMap& entries,
                                    const bravindle::Hash32& resource,
                                    const bravindle::LinkId& link,
                                    std::chrono::steady_clock::time_point start,
                                    std::chrono::steady_clock::duration elapsed,
                                    std::chrono::steady_clock::time_point now);

enum class ResourceSendOutcome : std::uint8_t { Sent, Declined };

// Sends `frame` as a resource over the established `link` and waits for the peer's proof of
// the whole of it. Declined when the link already carries an outgoing resource. Throws
// TransportError: Timeout carrying the stall timeout (no progress for that long) or the hard
// cap (reached, or the link closed mid-transfer), Io "reticulum send_resource: {}" when the
// node refuses the resource, Io "reticulum resource send: {}" when the transfer fails. When
// `stopped` answers true at a tick (the transport is stopping) the wait ends there with the
// node-stopped failure. A send that ends without the peer's proof (stalled, capped, stopped)
// cancels its transfer in the node, so the link is free for the next resource.
ResourceSendOutcome send_frame_as_resource(bravindle::driver::ReticulumNode& node,
                                           ResourceStages& stages, const bravindle::LinkId& link,
                                           std::span<const std::uint8_t> frame,
                                           std::chrono::milliseconds stall_timeout,
                                           std::chrono::milliseconds hard_cap,
                                           const std::function<bool()>& stopped = {});

// The resource send of a running mesh transport over one of its links with the caller's own
// limits, and a look at its tracker, for callers outside the transport's own send.
struct MeshResourceAccess {
  static ResourceSendOutcome send(MeshTransport& transport,
                                  const std::array<std::uint8_t, 16>& link,
                                  std::span<const std::uint8_t> frame,
                                  std::chrono::milliseconds stall_timeout,
                                  std::chrono::milliseconds hard_cap);
  static std::size_t tracked_resources(MeshTransport& transport);
  // Whether the node takes the resources a peer advertises on one of its links (every link
  // takes them from establishment on); a link that takes none leaves a sender unanswered.
  static void take_resources(MeshTransport& transport, const std::array<std::uint8_t, 16>& link,
                             bool take);
  // How many of the dial gate's permits for `destination` are free right now; none when no
  // send has dialled it yet (the gate is made by the first dial).
  static std::optional<std::size_t> free_dial_permits(
      MeshTransport& transport, const std::array<std::uint8_t, 16>& destination);
};

}  // namespace fenra::edge::transport
