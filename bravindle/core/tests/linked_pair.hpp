#pragma once

// Two node cores on one wire with an active link from A to a single destination of B, which
// takes resources by the strategy given: the pair the resource tests drive, at the core or
// through the driver. Every event the link's set-up raised is kept in the nodes' event lists.

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "bravindle/core/tests/node_fixtures.hpp"

namespace bravindle::test {

struct LinkedPair {
  Mesh mesh;
  MeshNode& a = mesh.add(false, 0xA1);
  MeshNode& b = mesh.add(false, 0xB1);
  LinkId id;

  explicit LinkedPair(std::uint8_t strategy = kResourceAcceptAll) {
    mesh.join(a, 1, b, 1);
    const std::vector<std::string> aspects{"res"};
    Destination d =
        Destination::create(Identity::from_private_key(std::vector<std::uint8_t>(64, 0x44)).value(),
                            Direction::In, DestinationType::Single, "fenra", aspects)
            .value();
    d.resource_strategy = strategy;
    std::array<std::uint8_t, 32> key{};
    std::copy(d.identity->ed25519_public().begin(), d.identity->ed25519_public().end(),
              key.begin());
    const DestinationHash dest = d.hash;
    register_destination(b.core, std::move(d));
    id = connect_link(a.core, dest, key).value();
    mesh.absorb(a, on_packet_received(a.core));
    mesh.pump();
    EXPECT_EQ(a.core.links.at(id).state, LinkState::Active);
    EXPECT_EQ(b.core.links.at(id).state, LinkState::Active);
  }
};

}  // namespace bravindle::test
