/*
 * Joins segmented resource completions by keeping one record per link, either an assembly in
 * progress or a countdown of segments to let through. assemble walks a batch in order and hands
 * segment 1 to first_segment and other segments to later_segment, each of which appends to the
 * output or holds the data back. Between calls, aggregate_buffered_ equals the bytes held by all
 * assemblies, so each path that ends one must subtract its buffer.
 */
#include "segments.hpp"

#include <cstring>

#include "bravindle/core/resource_wire.hpp"
#include "fenra/base/log.hpp"
#include "saturating.hpp"

namespace bravindle::driver::detail {
namespace {
namespace log = fenra::base::log;
constexpr std::string_view kTarget = "bravindle_std::driver::segments";

// Completions of our own sends and single-resource transfers are not segments and pass through
// untouched.
bool is_segment(const node_event::ResourceCompleted& done) {
  return !done.is_sender && done.total_segments >= 2;
}
}  // namespace

std::size_t SegmentAssembler::LinkIdHash::operator()(const LinkId& id) const noexcept {
  // Link ids are hashes already: their leading bytes spread well.
  std::size_t h = 0;
  // memcpy reads the bytes without any alignment demand; the id must be at least as long as a
  // size_t.
  std::memcpy(&h, id.bytes.data(), sizeof h);
  return h;
}

// Only lowers the count; the caller removes the record. It reads the buffer's size, so it must run
// before the buffer is moved away. A declined record holds no bytes and changes nothing.
void SegmentAssembler::release(const Record& record) {
  if (const auto* a = std::get_if<Assembling>(&record))
    aggregate_buffered_ = sat_sub(aggregate_buffered_, a->buffer.size());
}

// The segments an abandoned assembly held, as the completions the core reported them in.
void SegmentAssembler::hand_back(const LinkId& link, Assembling& a, std::vector<NodeEvent>& out) {
  // Each piece runs from the previous end to its own: segments of 10 and 4 bytes have ends 10 and
  // 14, giving bytes 0 to 9 and 10 to 13. The metadata came with segment 1 and goes back with it.
  std::size_t begin = 0;
  std::uint32_t index = 1;
  for (const Held& h : a.held) {
    node_event::ResourceCompleted piece;
    piece.link_id = link;
    piece.resource_hash = h.resource_hash;
    piece.data.assign(a.buffer.begin() + static_cast<std::ptrdiff_t>(begin),
                      a.buffer.begin() + static_cast<std::ptrdiff_t>(h.end));
    if (index == 1) piece.metadata = std::move(a.metadata);
    piece.segment_index = index++;
    piece.total_segments = a.total_segments;
    out.emplace_back(std::move(piece));
    begin = h.end;
  }
}

void SegmentAssembler::first_segment(node_event::ResourceCompleted& done,
                                     std::vector<NodeEvent>& out) {
  // A new segment 1 abandons the link's earlier record. Segments it held go out first, which keeps
  // arrival order, and the erase is needed because emplace would not replace an existing record.
  if (auto it = assemblies_.find(done.link_id); it != assemblies_.end()) {
    release(it->second);
    if (auto* a = std::get_if<Assembling>(&it->second)) hand_back(done.link_id, *a, out);
    assemblies_.erase(it);
  }
  // Judged by the largest size the transfer could reach, widened to 64 bits before multiplying so
  // that it cannot wrap in 32. Only bytes actually held are added to the aggregate later.
  const std::uint64_t projected =
      static_cast<std::uint64_t>(done.total_segments) * kMaxSegmentBytes;
  const std::uint64_t budget = per_transfer_cap_ > UINT64_MAX / 4 ? UINT64_MAX
                                                                  : 4 * per_transfer_cap_;
  if (projected > per_transfer_cap_ || sat_add(aggregate_buffered_, projected) > budget) {
    log::error(kTarget, "",
               {{"event", "RESOURCE_ASSEMBLY_DECLINED"},
                {"segments", done.total_segments},
                {"projected_bytes", projected},
                {"per_transfer_cap", per_transfer_cap_},
                {"aggregate_buffered", aggregate_buffered_},
                {"delivery", "per_segment"}});
    // Counts the segments still to come: a transfer of 3 starts at 2. The record is made before
    // `done` is moved out.
    assemblies_.emplace(done.link_id, Declined{done.total_segments - 1});
    out.emplace_back(std::move(done));
    return;
  }
  aggregate_buffered_ = sat_add(aggregate_buffered_, done.data.size());
  Assembling a;
  a.held.push_back({done.resource_hash, done.data.size()});
  a.buffer = std::move(done.data);
  a.metadata = std::move(done.metadata);
  a.total_segments = done.total_segments;
  assemblies_.emplace(done.link_id, std::move(a));
}

void SegmentAssembler::later_segment(node_event::ResourceCompleted& done,
                                     std::vector<NodeEvent>& out) {
  const auto it = assemblies_.find(done.link_id);
  // Without a record there is nothing to join to, as after an abandoned run, so the segment goes
  // on alone.
  if (it == assemblies_.end()) {
    out.emplace_back(std::move(done));
    return;
  }
  // The record leaves the map at once and is put back only if the run continues, so the paths that
  // end it need no erase.
  Record record = std::move(it->second);
  assemblies_.erase(it);
  if (auto* d = std::get_if<Declined>(&record)) {
    if (d->remaining > 1) assemblies_.emplace(done.link_id, Declined{d->remaining - 1});
    out.emplace_back(std::move(done));
    return;
  }
  Assembling& a = std::get<Assembling>(record);
  // Also catches index 0, since assemble sends everything but 1 here. If 3 is expected and 4
  // arrives, segments 1 and 2 go out, then 4; a following 5 finds no record and passes alone.
  if (done.segment_index != a.next_index || done.total_segments != a.total_segments) {
    log::warn(kTarget, "",
              {{"event", "RESOURCE_ASSEMBLY_OUT_OF_ORDER"},
               {"expected", a.next_index},
               {"got", done.segment_index},
               {"delivery", "per_segment"}});
    release(record);
    hand_back(done.link_id, a, out);
    out.emplace_back(std::move(done));
    return;
  }
  aggregate_buffered_ = sat_add(aggregate_buffered_, done.data.size());
  a.buffer.insert(a.buffer.end(), done.data.begin(), done.data.end());
  a.held.push_back({done.resource_hash, a.buffer.size()});
  // The last segment's event carries the joined result: data and metadata are replaced, while its
  // resource hash and segment numbers stay.
  if (done.segment_index == a.total_segments) {
    aggregate_buffered_ = sat_sub(aggregate_buffered_, a.buffer.size());
    done.data = std::move(a.buffer);
    done.metadata = std::move(a.metadata);
    done.is_sender = false;
    out.emplace_back(std::move(done));
    return;
  }
  // `a` refers into `record`, so the index must be raised before the record is moved back.
  ++a.next_index;
  assemblies_.emplace(done.link_id, std::move(record));
}

std::vector<NodeEvent> SegmentAssembler::assemble(std::vector<NodeEvent> events) {
  bool any = false;
  for (const auto& e : events) {
    if (std::holds_alternative<node_event::LinkClosed>(e)) any = true;
    if (const auto* done = std::get_if<node_event::ResourceCompleted>(&e))
      any = any || is_segment(*done);
  }
  // A batch with no segment and no closed link cannot affect a record and is returned as it came.
  if (!any) return events;
  std::vector<NodeEvent> out;
  out.reserve(events.size());
  for (auto& e : events) {
    if (const auto* closed = std::get_if<node_event::LinkClosed>(&e)) {
      // Closing a link ends its record and frees any buffered bytes; only the close event itself
      // goes on.
      if (auto it = assemblies_.find(closed->link_id); it != assemblies_.end()) {
        release(it->second);
        assemblies_.erase(it);
      }
      out.push_back(std::move(e));
      continue;
    }
    auto* done = std::get_if<node_event::ResourceCompleted>(&e);
    if (done == nullptr || !is_segment(*done)) {
      out.push_back(std::move(e));
      continue;
    }
    if (done->segment_index == 1)
      first_segment(*done, out);
    else
      later_segment(*done, out);
  }
  return out;
}

}  // namespace bravindle::driver::detail
