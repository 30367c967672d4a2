#pragma once

// Resource segment assembly: a transfer above one resource's limit arrives as a run of
// resources on one link, each reported as its own ResourceCompleted. The assembler joins them
// back into one completion before the host and the completion mirror see the batch, within a
// per-transfer cap and a node-wide budget of four times that cap. A transfer it may not hold,
// or one whose segments arrive out of order, is passed on segment by segment. Used only from
// dispatch, on the event loop's thread; no lock of its own.

#include <cstdint>
#include <unordered_map>
#include <variant>
#include <vector>

#include "bravindle/core/node.hpp"

namespace bravindle::driver::detail {

// The largest transfer a node assembles unless its builder says otherwise: 64 MiB.
inline constexpr std::uint64_t kDefaultMaxAssembledResourceSize = 67'108'864;

class SegmentAssembler {
 public:
  explicit SegmentAssembler(std::uint64_t per_transfer_cap = kDefaultMaxAssembledResourceSize)
      : per_transfer_cap_(per_transfer_cap) {}

  // The batch dispatch goes on with: held-back segments removed, an assembled completion in the
  // place of the segment that finished its transfer, everything else unchanged and in order.
  // A transfer given up on a gap hands the segments it held to the host ahead of the one that
  // broke the run, so nothing the sender saw proven is lost without the host knowing.
  std::vector<NodeEvent> assemble(std::vector<NodeEvent> events);

  std::uint64_t aggregate_buffered() const { return aggregate_buffered_; }
  std::uint64_t per_transfer_cap() const { return per_transfer_cap_; }
  std::size_t records() const { return assemblies_.size(); }

 private:
  struct Held {
    Hash32 resource_hash{};
    std::size_t end = 0;  // where this segment's bytes end in the buffer
  };
  struct Assembling {
    std::vector<std::uint8_t> buffer;
    std::vector<std::uint8_t> metadata;
    std::uint32_t total_segments = 0;
    std::uint32_t next_index = 2;
    std::vector<Held> held;  // segments 1 .. next_index-1, in order
  };
  struct Declined {
    std::uint32_t remaining = 0;
  };
  using Record = std::variant<Assembling, Declined>;

  struct LinkIdHash {
    std::size_t operator()(const LinkId& id) const noexcept;
  };

  void release(const Record& record);
  void hand_back(const LinkId& link, Assembling& a, std::vector<NodeEvent>& out);
  void first_segment(node_event::ResourceCompleted& done, std::vector<NodeEvent>& out);
  void later_segment(node_event::ResourceCompleted& done, std::vector<NodeEvent>& out);

  std::unordered_map<LinkId, Record, LinkIdHash> assemblies_;
  std::uint64_t aggregate_buffered_ = 0;
  std::uint64_t per_transfer_cap_;
};

}  // namespace bravindle::driver::detail
