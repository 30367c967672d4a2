// The node handle's core accessors, answered in every state of the node: destinations taken
// out again, the core clock, paths and the payload size of a link.

#include <gtest/gtest.h>

#include "bravindle/core/destination.hpp"
#include "bravindle/core/link.hpp"
#include "fixtures.hpp"

namespace bravindle::driver::test {
namespace {

// Builds a node and never starts it, so both tests query it with no event loop running. They plant
// links and paths straight into the core under `core_mutex`, then ask through the node's own
// accessors.
std::unique_ptr<ReticulumNode> built(const std::filesystem::path& dir) {
  auto node = ReticulumNodeBuilder().storage_path(dir).build();
  EXPECT_TRUE(node.ok());
  return std::move(node).value();
}

TEST(NodeHandle, LinkMduFollowsTheLinksMtu) {
  TempDir dir;
  auto node = built(dir.path());
  struct Case {
    std::uint32_t mtu;
    std::size_t mdu;
  };
  // The expected sizes fit 68 bytes of overhead, then whole 16-byte blocks less one byte: 500 - 68
  // = 432 = 27 * 16, giving 431. At 84 one block fits (15), at 83 none. An MTU of 20 is below the
  // overhead, so an unchecked unsigned subtraction would wrap.
  const Case cases[] = {{500, 431}, {84, 15}, {83, 0}, {20, 0}};
  std::uint8_t b = 1;
  for (const Case& c : cases) {
    LinkId id;
    // A fresh id per case, since `emplace` would keep the link already stored under a repeated
    // one.
    id.bytes.fill(b++);
    {
      auto lock = bravindle::lock_recovering(node->driver().core_mutex);
      Link link;
      link.mtu = c.mtu;
      node->driver().core.links.emplace(id, std::move(link));
    }
    EXPECT_EQ(node->link_mdu(id), c.mdu) << c.mtu;
  }
  LinkId unknown;
  unknown.bytes.fill(0xEE);
  // An unknown link gives no value, distinct from the 0 of a known link too small for payload.
  EXPECT_EQ(node->link_mdu(unknown), std::nullopt);
}

TEST(NodeHandle, PathsClockAndDestinationsAnswerBeforeStart) {
  TempDir dir;
  auto node = built(dir.path());
  DestinationHash known, unknown;
  known.bytes.fill(1);
  unknown.bytes.fill(2);
  {
    auto lock = bravindle::lock_recovering(node->driver().core_mutex);
    node->driver().core.transport.path_table.insert(known, PathEntry{});
  }
  EXPECT_TRUE(node->has_routable_path(known));
  EXPECT_FALSE(node->has_routable_path(unknown));

  const std::uint64_t first = node->now_ms();
  EXPECT_LT(first, 60'000u) << "counted from the node's construction";
  // Not strictly greater, as both reads may fall in the same millisecond.
  EXPECT_GE(node->now_ms(), first);

  const NodeIdentity owner = NodeIdentity::generate();
  const std::vector<std::string> aspects{"handle"};
  auto destination =
      Destination::create(owner.identity(), Direction::In, DestinationType::Single, "fenra",
                          aspects)
          .value();
  // Copied out before the destination is moved into the node.
  const DestinationHash hash = destination.hash;
  ASSERT_FALSE(node->register_destination(std::move(destination)).has_value());
  // Reads both tables under one lock; registering must fill the two together and deregistering
  // must empty both.
  const auto held = [&] {
    auto lock = bravindle::lock_recovering(node->driver().core_mutex);
    const StdNodeCore& core = node->driver().core;
    return std::pair{core.destinations.contains(hash),
                     core.transport.local_destinations.contains(hash.bytes)};
  };
  EXPECT_EQ(held(), (std::pair{true, true}));
  node->deregister_destination(hash);
  EXPECT_EQ(held(), (std::pair{false, false}));
  node->deregister_destination(hash);  // again: nothing to take out, no error
  EXPECT_EQ(held(), (std::pair{false, false}));
  EXPECT_EQ(node->storage_dir(), dir.path());
}

}  // namespace
}  // namespace bravindle::driver::test
