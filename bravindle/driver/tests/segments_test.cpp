// Resource segment assembly: transfers joined within the per-transfer cap and the node-wide
// budget, declined ones and broken runs passed segment by segment, and the budget's bytes
// returned whatever way a transfer ends.

#include "../src/segments.hpp"

#include <gtest/gtest.h>

#include "bravindle/core/resource_wire.hpp"
#include "fenra/base/log.hpp"

namespace bravindle::driver::test {
namespace {

namespace log = fenra::base::log;
using detail::SegmentAssembler;
using Bytes = std::vector<std::uint8_t>;
using node_event::ResourceCompleted;

constexpr std::uint64_t kMiB = 1 << 20;

// The tag fills the whole id, so equal tags mean the same link, and transfers under different tags
// are kept apart by the assembler.
LinkId link(std::uint8_t tag) {
  LinkId id;
  id.bytes.fill(tag);
  return id;
}

// The hash is filled with the segment index, which lets a test see which segment's hash a
// completion carries. The sender flag keeps its default, so these count as received segments.
ResourceCompleted segment(std::uint8_t link_tag, std::uint32_t index, std::uint32_t total,
                          Bytes data, Bytes metadata = {}) {
  ResourceCompleted e;
  e.link_id = link(link_tag);
  e.resource_hash.fill(static_cast<std::uint8_t>(index));
  e.data = std::move(data);
  e.metadata = std::move(metadata);
  e.segment_index = index;
  e.total_segments = total;
  return e;
}

// Each segment is handed over in a call of its own, so what joins them is the state held in the
// assembler.
std::vector<NodeEvent> batch(ResourceCompleted e) {
  std::vector<NodeEvent> out;
  out.emplace_back(std::move(e));
  return out;
}

std::vector<const ResourceCompleted*> completions(const std::vector<NodeEvent>& events) {
  std::vector<const ResourceCompleted*> out;
  for (const auto& e : events)
    if (const auto* d = std::get_if<ResourceCompleted>(&e)) out.push_back(d);
  return out;
}

std::vector<log::Event> tagged(const log::Capture& capture, std::string_view tag) {
  std::vector<log::Event> out;
  for (auto& e : capture.events()) {
    for (const auto& f : e.fields)
      if (f.name == "event" && f.value == tag) out.push_back(e);
  }
  return out;
}
std::optional<std::string> field(const log::Event& e, std::string_view name) {
  for (const auto& f : e.fields)
    if (f.name == name) return f.value;
  return std::nullopt;
}

TEST(SegmentAssembly, TenSegmentsJoinUnderATenMebibyteCapAndElevenPassOneByOne) {
  log::Capture capture;
  SegmentAssembler assembler(10 * kMiB);
  // Ten segments: projected 10,485,750 bytes, within the cap; the host sees one completion.
  std::vector<NodeEvent> seen;
  Bytes whole;
  for (std::uint32_t i = 1; i <= 10; ++i) {
    // Every segment differs in length and content, from 1001 bytes of 1 up to 1010 bytes of 10, so
    // a swapped or lost one changes the joined data.
    Bytes data(1000 + i, static_cast<std::uint8_t>(i));
    whole.insert(whole.end(), data.begin(), data.end());
    auto out = assembler.assemble(batch(segment(1, i, 10, data, i == 1 ? Bytes{7, 7} : Bytes{})));
    for (auto& e : out) seen.push_back(std::move(e));
    if (i < 10) EXPECT_GT(assembler.aggregate_buffered(), 0u);
  }
  auto done = completions(seen);
  ASSERT_EQ(done.size(), 1u);
  EXPECT_EQ(done[0]->data, whole);
  EXPECT_EQ(done[0]->metadata, (Bytes{7, 7})) << "the first segment's metadata";
  // Apart from data and metadata the joined completion describes the last segment: its index and,
  // below, its hash.
  EXPECT_EQ(done[0]->segment_index, 10u);
  EXPECT_EQ(done[0]->total_segments, 10u);
  EXPECT_EQ(done[0]->resource_hash, segment(1, 10, 10, {}).resource_hash);
  EXPECT_EQ(assembler.aggregate_buffered(), 0u);
  EXPECT_EQ(assembler.records(), 0u);
  EXPECT_TRUE(tagged(capture, "RESOURCE_ASSEMBLY_DECLINED").empty());

  // Eleven: projected 11,534,325 bytes, over the cap; declined at the first segment.
  seen.clear();
  for (std::uint32_t i = 1; i <= 11; ++i) {
    // The payloads are just 10 bytes each. The transfer is still declined, because the projection
    // takes the announced total times the largest segment size, 11 * 1048575 = 11534325, and does
    // not look at the bytes received.
    auto out = assembler.assemble(batch(segment(2, i, 11, Bytes(10, 1))));
    for (auto& e : out) seen.push_back(std::move(e));
  }
  done = completions(seen);
  ASSERT_EQ(done.size(), 11u);
  for (std::uint32_t i = 0; i < 11; ++i) EXPECT_EQ(done[i]->segment_index, i + 1);
  EXPECT_EQ(assembler.aggregate_buffered(), 0u);
  EXPECT_EQ(assembler.records(), 0u) << "the last expected segment ends the declined record";
  const auto declined = tagged(capture, "RESOURCE_ASSEMBLY_DECLINED");
  ASSERT_EQ(declined.size(), 1u);
  EXPECT_EQ(declined[0].level, log::Level::kError);
  EXPECT_EQ(declined[0].target, "bravindle_std::driver::segments");
  EXPECT_EQ(field(declined[0], "segments"), "11");
  EXPECT_EQ(field(declined[0], "projected_bytes"), "11534325");
  EXPECT_EQ(field(declined[0], "per_transfer_cap"), "10485760");
  EXPECT_EQ(field(declined[0], "aggregate_buffered"), "0");
  EXPECT_EQ(field(declined[0], "delivery"), "per_segment");
}

TEST(SegmentAssembly, TheNodeWideBudgetIsFourCapsWithEqualAccepted) {
  // A two-segment transfer projects 2,097,150 bytes: exactly the cap.
  const std::uint64_t cap = 2 * kMaxSegmentBytes;
  struct Case {
    const char* name;
    std::uint64_t held;  // bytes another link's half-done transfer holds
    bool accepted;
  };
  // What is held and what the new transfer projects must together stay within four caps. With 3 *
  // cap held, the new one's projection of one cap gives exactly 4 * cap and is accepted; a single
  // byte more is declined.
  const Case cases[] = {
      {"sum equals four caps", 3 * cap, true},
      {"one byte more", 3 * cap + 1, false},
  };
  for (const auto& c : cases) {
    log::Capture capture;
    SegmentAssembler assembler(cap);
    // One segment holds all these bytes. It is accepted because admission uses the projection for
    // two segments, one cap, while the budget afterwards counts the bytes really held.
    EXPECT_TRUE(assembler.assemble(batch(segment(1, 1, 2, Bytes(c.held, 0)))).empty()) << c.name;
    ASSERT_EQ(assembler.aggregate_buffered(), c.held);
    // This segment brings one byte, but the decision charges the budget with its full projection
    // of 2097150. An empty result means accepted and held; a declined segment comes straight back.
    const auto out = assembler.assemble(batch(segment(2, 1, 2, Bytes{5})));
    EXPECT_EQ(out.empty(), c.accepted) << c.name;
    const auto declined = tagged(capture, "RESOURCE_ASSEMBLY_DECLINED");
    EXPECT_EQ(declined.size(), c.accepted ? 0u : 1u) << c.name;
    if (!declined.empty())
      EXPECT_EQ(field(declined[0], "aggregate_buffered"), std::to_string(c.held)) << c.name;
  }
  // Over the cap on its own: three segments are declined on an empty budget.
  SegmentAssembler assembler(cap);
  // Three segments project 3145725 bytes, above the cap of 2097150, so the segment is returned at
  // once.
  EXPECT_EQ(assembler.assemble(batch(segment(1, 1, 3, Bytes{1}))).size(), 1u);
}

TEST(SegmentAssembly, AGapHandsTheHeldSegmentsToTheHostAndLaterOnesPassAlone) {
  log::Capture capture;
  SegmentAssembler assembler;
  EXPECT_TRUE(assembler.assemble(batch(segment(1, 1, 4, Bytes{1, 1}, Bytes{9}))).empty());
  EXPECT_TRUE(assembler.assemble(batch(segment(1, 2, 4, Bytes{2}))).empty());
  // The sum is 2 bytes from the first segment and 1 from the second; the first one's metadata byte
  // is not counted.
  EXPECT_EQ(assembler.aggregate_buffered(), 3u);

  // Segment 3 was expected. The held segments come out first, in order and each with its own data,
  // metadata and hash, and then the one that broke the run. The assembler must therefore be able
  // to restore the single segments from what it holds.
  const auto out = assembler.assemble(batch(segment(1, 4, 4, Bytes{4})));
  const auto done = completions(out);
  ASSERT_EQ(done.size(), 3u) << "segments 1 and 2, then 4";
  EXPECT_EQ(done[0]->segment_index, 1u);
  EXPECT_EQ(done[0]->data, (Bytes{1, 1}));
  EXPECT_EQ(done[0]->metadata, (Bytes{9}));
  EXPECT_EQ(done[0]->resource_hash, segment(1, 1, 4, {}).resource_hash);
  EXPECT_EQ(done[1]->segment_index, 2u);
  EXPECT_EQ(done[1]->data, (Bytes{2}));
  EXPECT_TRUE(done[1]->metadata.empty());
  EXPECT_EQ(done[1]->resource_hash, segment(1, 2, 4, {}).resource_hash);
  EXPECT_EQ(done[2]->segment_index, 4u);
  EXPECT_EQ(done[2]->data, (Bytes{4}));
  for (const auto* d : done) EXPECT_EQ(d->total_segments, 4u);
  EXPECT_EQ(assembler.aggregate_buffered(), 0u);

  const auto warned = tagged(capture, "RESOURCE_ASSEMBLY_OUT_OF_ORDER");
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_EQ(warned[0].level, log::Level::kWarn);
  EXPECT_EQ(field(warned[0], "expected"), "3");
  EXPECT_EQ(field(warned[0], "got"), "4");
  EXPECT_EQ(field(warned[0], "delivery"), "per_segment");

  const auto late = completions(assembler.assemble(batch(segment(1, 3, 4, Bytes{3}))));
  ASSERT_EQ(late.size(), 1u);
  EXPECT_EQ(late[0]->segment_index, 3u);
  // The count is unchanged: a run is reported once when it breaks, and the segment that follows
  // passes without another warning.
  EXPECT_EQ(tagged(capture, "RESOURCE_ASSEMBLY_OUT_OF_ORDER").size(), 1u);

  // A changed total breaks the run the same way, and a new first segment hands back the
  // transfer it replaces.
  (void)assembler.assemble(batch(segment(2, 1, 3, Bytes{1})));
  // Segment 2 now claims 5 segments where the first claimed 3, so both are returned singly.
  EXPECT_EQ(completions(assembler.assemble(batch(segment(2, 2, 5, Bytes{2})))).size(), 2u);
  (void)assembler.assemble(batch(segment(3, 1, 3, Bytes{1})));
  const auto restarted = completions(assembler.assemble(batch(segment(3, 1, 2, Bytes{8}))));
  ASSERT_EQ(restarted.size(), 1u);
  EXPECT_EQ(restarted[0]->total_segments, 3u) << "the abandoned transfer's segment";
  EXPECT_EQ(assembler.aggregate_buffered(), 1u) << "only the new transfer's first segment";
}

TEST(SegmentAssembly, ALinkClosedMidTransferFreesItsBytes) {
  SegmentAssembler assembler;
  (void)assembler.assemble(batch(segment(1, 1, 3, Bytes(100, 1))));
  (void)assembler.assemble(batch(segment(1, 2, 3, Bytes(50, 2))));
  (void)assembler.assemble(batch(segment(2, 1, 2, Bytes(7, 3))));
  // 100 and 50 bytes come from the two segments of link 1 and 7 from link 2.
  EXPECT_EQ(assembler.aggregate_buffered(), 157u);
  std::vector<NodeEvent> events;
  events.emplace_back(node_event::LinkClosed{link(1), {}, LinkCloseReason::Normal, false});
  // Closing the link discards its held segments: only the close event comes out, unlike after a
  // gap, where they are handed to the host. The 7 bytes of link 2 stay.
  const auto out = assembler.assemble(std::move(events));
  ASSERT_EQ(out.size(), 1u);
  EXPECT_TRUE(std::holds_alternative<node_event::LinkClosed>(out[0]));
  EXPECT_EQ(assembler.aggregate_buffered(), 7u);
  EXPECT_EQ(completions(assembler.assemble(batch(segment(1, 3, 3, Bytes{1})))).size(), 1u)
      << "the closed link's last segment passes alone";
}

TEST(SegmentAssembly, EventsThatAreNoReceivedSegmentPassUntouchedAndInPlace) {
  auto sender = segment(1, 1, 3, Bytes{1});
  sender.is_sender = true;
  // None of these opens a transfer: the node's own sending side, a resource that is complete in
  // itself, and indexes outside 1 to the total. Without a record there is no run to join or break,
  // so they are handed on as they are.
  const struct {
    const char* name;
    ResourceCompleted event;
  } cases[] = {
      {"sender-side segment", sender},
      {"single resource", segment(1, 1, 1, Bytes{1})},
      {"index 0 without a record", segment(1, 0, 3, Bytes{1})},
      {"index above the total without a record", segment(1, 5, 4, Bytes{1})},
  };
  for (const auto& c : cases) {
    SegmentAssembler assembler;
    // The neighbours on both sides show that the event keeps its place in the batch.
    std::vector<NodeEvent> events;
    events.emplace_back(node_event::InterfaceDown{3});
    events.emplace_back(c.event);
    events.emplace_back(node_event::InterfaceDown{4});
    const auto out = assembler.assemble(events);
    ASSERT_EQ(out.size(), 3u) << c.name;
    EXPECT_TRUE(std::holds_alternative<node_event::InterfaceDown>(out[0])) << c.name;
    EXPECT_TRUE(std::holds_alternative<node_event::InterfaceDown>(out[2])) << c.name;
    const auto* kept = std::get_if<ResourceCompleted>(&out[1]);
    ASSERT_NE(kept, nullptr) << c.name;
    EXPECT_EQ(kept->data, c.event.data) << c.name;
    EXPECT_EQ(kept->segment_index, c.event.segment_index) << c.name;
    EXPECT_EQ(kept->total_segments, c.event.total_segments) << c.name;
    EXPECT_EQ(kept->is_sender, c.event.is_sender) << c.name;
    EXPECT_EQ(assembler.records(), 0u) << c.name;
  }
}

}  // namespace
}  // namespace bravindle::driver::test
