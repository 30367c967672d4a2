// Losing an interface at the node: the host hears of each path that went with it, in
// destination order, after what was already queued, and then once of the interface.

#include <gtest/gtest.h>

#include "bravindle/core/node.hpp"
#include "fenra/base/log.hpp"
#include "transport_fixtures.hpp"

namespace bravindle::test {
namespace {

namespace log = fenra::base::log;

DestinationHash numbered(std::uint8_t n) {
  DestinationHash d{};
  d.bytes[15] = n;
  return d;
}

TEST(InterfaceDown, PathsLostInOrderThenTheInterfaceOnce) {
  StdNodeCore core(settings(true));
  core.transport.interface_names = {{1, "lost"}, {2, "kept"}};
  for (const auto& [n, iface] :
       std::vector<std::pair<std::uint8_t, InterfaceId>>{{5, 1}, {2, 2}, {1, 1}, {4, 2}, {3, 1}}) {
    PathEntry p;
    p.interface = iface;
    p.hops = 1;
    p.expires = 1'000'000;
    core.transport.path_table.insert(numbered(n), p);
  }
  // An event queued by earlier work comes out first.
  core.node_events.emplace_back(node_event::LinkStale{LinkId{}});

  log::Level previous = log::level();
  log::set_level(log::Level::kDebug);
  log::Capture capture;
  const NodeOutput out = interface_down(core, 1);
  const NodeOutput again = interface_down(core, 1);
  log::set_level(previous);

  ASSERT_EQ(out.events.size(), 5u);
  EXPECT_TRUE(std::holds_alternative<node_event::LinkStale>(out.events[0]));
  for (std::size_t i = 0; i < 3; ++i) {
    const auto* lost = std::get_if<node_event::PathLost>(&out.events[i + 1]);
    ASSERT_NE(lost, nullptr) << i;
    EXPECT_EQ(lost->destination_hash, numbered(static_cast<std::uint8_t>(2 * i + 1)));
  }
  const auto* down = std::get_if<node_event::InterfaceDown>(&out.events[4]);
  ASSERT_NE(down, nullptr);
  EXPECT_EQ(down->interface_index, 1u);
  EXPECT_TRUE(out.actions.empty());
  EXPECT_TRUE(core.node_events.empty());
  EXPECT_EQ(core.transport.path_table.size(), 2u);
  EXPECT_TRUE(core.transport.path_table.contains(numbered(2)));
  EXPECT_TRUE(core.transport.path_table.contains(numbered(4)));

  // The second loss of the same id finds nothing and no name, and still reports the interface.
  ASSERT_EQ(again.events.size(), 1u);
  EXPECT_TRUE(std::holds_alternative<node_event::InterfaceDown>(again.events[0]));
  std::vector<std::string> lines;
  for (const auto& e : capture.events()) {
    if (e.target == "bravindle_core::node") lines.push_back(e.message);
  }
  EXPECT_EQ(lines, (std::vector<std::string>{"Interface lost went down, removed 3 paths",
                                             "Interface iface:1 went down, removed 0 paths"}));
}

}  // namespace
}  // namespace bravindle::test
