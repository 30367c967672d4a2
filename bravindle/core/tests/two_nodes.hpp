#pragma once

// Two node cores on one wire, A and B, where B accepts links on one destination: the pair the
// link tests open links over and send link data across.

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <string>
#include <vector>

#include "fenra/crypto/ed25519.hpp"
#include "node_fixtures.hpp"

namespace bravindle::test {

inline Destination link_destination(std::uint8_t seed, std::uint8_t proof_strategy = kProveNone) {
  std::vector<std::uint8_t> key(64, seed);
  auto identity = Identity::from_private_key(key).value();
  const std::vector<std::string> aspects{"core"};
  auto d = Destination::create(identity, Direction::In, DestinationType::Single, "fenra", aspects)
               .value();
  d.proof_strategy = proof_strategy;
  return d;
}

// A -- B, one wire; B accepts links on `dest`.
struct TwoNodes {
  Mesh mesh;
  MeshNode& a = mesh.add(false, 0xA1);
  MeshNode& b = mesh.add(false, 0xB1);
  DestinationHash dest;
  std::array<std::uint8_t, 32> key{};

  explicit TwoNodes(std::uint8_t proof_strategy = kProveNone) {
    mesh.join(a, 1, b, 1);
    Destination d = link_destination(0x33, proof_strategy);
    dest = d.hash;
    std::copy(d.identity->ed25519_public().begin(), d.identity->ed25519_public().end(),
              key.begin());
    register_destination(b.core, std::move(d));
  }
  LinkId open() {
    const LinkId id = connect_link(a.core, dest, key).value();
    mesh.absorb(a, on_packet_received(a.core));
    mesh.pump();
    return id;
  }
  // Sends link data from A with `context`; returns the raw packet.
  std::vector<std::uint8_t> send_data(const LinkId& id, std::vector<std::uint8_t> plain,
                                      ContextKind context = ContextKind::None) {
    auto packet =
        link_encrypt(a.core.links.at(id), plain, PacketContext(context), secure_random).value();
    send_link_packet(a.core, id, packet);
    mesh.absorb(a, on_packet_received(a.core));
    mesh.pump();
    return packet;
  }
};

// A valid Ed25519 public key nobody in the pair holds.
inline std::array<std::uint8_t, 32> valid_ed25519() {
  std::array<std::uint8_t, 32> seed{};
  seed.fill(0x5A);
  const auto pair = fenra::crypto::ed25519_keypair_from_seed(seed);
  std::array<std::uint8_t, 32> out{};
  std::copy(pair.public_key().begin(), pair.public_key().end(), out.begin());
  return out;
}

}  // namespace bravindle::test
