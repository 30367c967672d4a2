#include "bravindle/core/link.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "crypto/tests/test_support.hpp"
#include "fixtures.hpp"

namespace bravindle {
namespace {

using test::scripted;

using fenra::crypto::test::bytes_member;
using fenra::crypto::test::hex;
using fenra::crypto::test::load_vectors;
using fenra::crypto::test::member;
using fenra::crypto::test::string_member;
using fenra::crypto::test::unhex;

using Kind = LinkError::Kind;

// Both ends of the committed handshake, built from their scripted draws.
struct Handshake {
  fenra::base::json::Value doc;
  Identity destination;
  Link initiator;
  Link responder;

  Handshake()
      : doc(member(load_vectors("mesh.json"), "link")),
        destination(
            Identity::from_private_key(bytes_member(doc, "destination_private_key")).value()),
        initiator(Link::create(true, scripted(bytes_member(doc, "initiator_random")))),
        responder(Link::create(false, scripted(bytes_member(doc, "responder_random")))) {
    const auto request = bytes_member(doc, "request");
    const LinkId id = link_id_from_packet(request);
    initiator.link_id = id;
    responder.link_id = id;
    const auto data = parse_link_request_data(unpack_packet(request)->payload.bytes()).value();
    responder.peer_x25519_public = data.x25519_public;
    responder.peer_ed25519_public = data.ed25519_public;
    initiator.peer_ed25519_public = destination.ed25519_public();
  }

  RandomSource iv() const { return scripted(bytes_member(doc, "iv")); }
  std::vector<std::uint8_t> bytes(const char* key) const { return bytes_member(doc, key); }
};

TEST(LinkHandshake, EveryPacketMatchesTheIndependentBytesAndBothEndsAgree) {
  Handshake h;
  EXPECT_EQ(h.initiator.establishment_jitter, 5);
  EXPECT_EQ(h.responder.establishment_jitter, 4294967295u % 251);
  // The request the initiator would send carries its own keys.
  const auto request = h.bytes("request");
  const auto data = parse_link_request_data(std::span(request).subspan(19)).value();
  EXPECT_EQ(data.x25519_public, h.initiator.own_x25519_public);
  EXPECT_EQ(data.ed25519_public, h.initiator.own_ed25519->public_key());
  EXPECT_EQ(hex(link_request_data(data.x25519_public, data.ed25519_public, LinkSignalling{})),
            hex(std::span(request).subspan(19)));
  EXPECT_EQ(to_string(h.initiator.link_id), string_member(h.doc, "link_id"));

  const auto proof = build_link_proof(h.responder, h.destination, 500, kLinkModeAes256Cbc);
  ASSERT_TRUE(proof.ok()) << proof.error().display();
  EXPECT_EQ(hex(proof.value()), string_member(h.doc, "proof"));
  EXPECT_EQ(h.responder.state, LinkState::Handshake);
  EXPECT_EQ(hex(h.responder.link_key->bytes()), string_member(h.doc, "link_key"));

  ASSERT_FALSE(validate_link_proof(h.initiator, std::span(proof.value()).subspan(19)));
  EXPECT_EQ(h.initiator.state, LinkState::Active);
  EXPECT_EQ(h.initiator.mtu, 500u);
  EXPECT_FALSE(h.initiator.own_x25519_private.has_value());
  EXPECT_EQ(hex(h.initiator.link_key->bytes()), string_member(h.doc, "link_key"));

  const auto rtt = build_rtt_packet(h.initiator, 0.25, h.iv());
  ASSERT_TRUE(rtt.ok());
  EXPECT_EQ(rtt->size(), kLinkRttPacketBytes);
  EXPECT_EQ(hex(rtt.value()), string_member(h.doc, "rtt"));
  const auto reported = handle_rtt_packet(h.responder, std::span(rtt.value()).subspan(19));
  ASSERT_TRUE(reported.ok());
  EXPECT_EQ(reported.value(), 0.25);
  EXPECT_EQ(h.responder.rtt_us, 250'000u);
  EXPECT_EQ(h.responder.state, LinkState::Active);

  const auto payload = h.bytes("payload");
  const auto data_packet = link_encrypt(h.initiator, payload, PacketContext::from_byte(9), h.iv());
  ASSERT_TRUE(data_packet.ok());
  EXPECT_EQ(hex(data_packet.value()), string_member(h.doc, "data"));
  EXPECT_EQ(link_decrypt(h.responder, std::span(data_packet.value()).subspan(19)).value(), payload);

  const auto hash = h.bytes("packet_hash");
  const std::span<const std::uint8_t, 32> hash32(hash.data(), 32);
  EXPECT_TRUE(validate_data_proof(h.initiator, h.bytes("data_proof"), hash32));
  auto wrong = h.bytes("data_proof");
  wrong[0] ^= 1;
  EXPECT_FALSE(validate_data_proof(h.initiator, wrong, hash32));
  const auto good = h.bytes("data_proof");
  EXPECT_FALSE(validate_data_proof(h.initiator, std::span(good).first(95), hash32));

  const auto close = build_close_packet(h.initiator, h.iv());
  ASSERT_TRUE(close.ok());
  EXPECT_EQ(hex(close.value()), string_member(h.doc, "close"));
  ASSERT_FALSE(verify_close_packet(h.responder, std::span(close.value()).subspan(19)));
  EXPECT_EQ(h.responder.state, LinkState::Closed);
}

TEST(LinkId, SameForSignallingAndRelayedForms) {
  Handshake h;
  const auto request = h.bytes("request");
  const auto without = std::vector<std::uint8_t>(request.begin(), request.end() - 3);
  auto relayed_bytes = unhex(
      "52"
      "03"
      "00112233445566778899aabbccddeeff");
  relayed_bytes.insert(relayed_bytes.end(), request.begin() + 2, request.end());
  const std::vector<std::uint8_t>& relayed = relayed_bytes;
  for (const std::vector<std::uint8_t>* raw : {&request, &without, &relayed}) {
    EXPECT_EQ(to_string(link_id_from_packet(*raw)), string_member(h.doc, "link_id"));
  }
  // 66 bytes carry no signalling; 67 do; later bytes are ignored.
  EXPECT_FALSE(parse_link_request_data(std::vector<std::uint8_t>(63)).has_value());
  EXPECT_FALSE(parse_link_request_data(std::vector<std::uint8_t>(66))->signalling.has_value());
  std::vector<std::uint8_t> with(68, 0);
  with[64] = 0x20;
  with[65] = 0x01;
  with[66] = 0xF4;
  const auto s = parse_link_request_data(with)->signalling.value();
  EXPECT_EQ(s.mode, 1);
  EXPECT_EQ(s.mtu, 500u);
}

TEST(LinkHandshake, ProofSignallingSetsTheMtuOrRefusesIt) {
  struct Case {
    std::optional<std::array<std::uint8_t, 3>> signalling;
    std::optional<LinkError> error;
    std::uint32_t mtu;
  };
  const std::vector<Case> cases = {
      {std::nullopt, std::nullopt, 500},
      {std::array<std::uint8_t, 3>{0x20, 0x00, 0x00}, std::nullopt, 500},
      {std::array<std::uint8_t, 3>{0x20, 0x00, 84}, std::nullopt, 84},
      {std::array<std::uint8_t, 3>{0x3F, 0xFF, 0xFF}, std::nullopt, 0x1FFFFF},
      {std::array<std::uint8_t, 3>{0x20, 0x00, 83}, LinkError::mtu_below_floor(83), 500},
      {std::array<std::uint8_t, 3>{0x40, 0x01, 0xF4}, LinkError(Kind::InvalidProof), 500},
  };
  for (const Case& c : cases) {
    Handshake h;
    // The responder signs whatever follows its X25519 key; here the case's signalling.
    std::vector<std::uint8_t> message(h.initiator.link_id.bytes.begin(),
                                      h.initiator.link_id.bytes.end());
    const auto& x = h.responder.own_x25519_public;
    message.insert(message.end(), x.begin(), x.end());
    const auto& ed = h.destination.ed25519_public();
    message.insert(message.end(), ed.begin(), ed.end());
    if (c.signalling) message.insert(message.end(), c.signalling->begin(), c.signalling->end());
    const auto sig = h.destination.sign(message).value();
    std::vector<std::uint8_t> proof(sig.begin(), sig.end());
    proof.insert(proof.end(), x.begin(), x.end());
    if (c.signalling) proof.insert(proof.end(), c.signalling->begin(), c.signalling->end());
    const auto err = validate_link_proof(h.initiator, proof);
    EXPECT_EQ(err, c.error);
    EXPECT_EQ(h.initiator.mtu, c.mtu);
    EXPECT_EQ(h.initiator.state, c.error ? LinkState::Pending : LinkState::Active);
    // The private key was consumed either way: a second proof cannot derive.
    if (c.error) {
      EXPECT_EQ(validate_link_proof(h.initiator, proof), LinkError(Kind::KeyExchangeFailed));
    }
  }
  EXPECT_EQ(LinkError::mtu_below_floor(83).display(), "link MTU 83 is below the floor of 84");
}

TEST(LinkHandshake, StateAndInputChecksComeFirst) {
  Handshake h;
  // A proof signed by someone else, or of the wrong size, changes nothing.
  auto proof = build_link_proof(h.responder, h.destination, 500, 1).value();
  auto bad = std::vector<std::uint8_t>(proof.begin() + 19, proof.end());
  bad[0] ^= 1;
  EXPECT_EQ(validate_link_proof(h.initiator, bad), LinkError(Kind::InvalidProof));
  EXPECT_EQ(validate_link_proof(h.initiator, std::span(bad).first(97)),
            LinkError(Kind::InvalidProof));
  EXPECT_TRUE(h.initiator.own_x25519_private.has_value());
  Link no_dest = Link::create(true, secure_random);
  EXPECT_EQ(validate_link_proof(no_dest, std::span(proof).subspan(19)),
            LinkError(Kind::NoDestination));

  // Wrong sides and states.
  EXPECT_EQ(build_link_proof(h.responder, h.destination, 500, 1).error(), Kind::InvalidState);
  EXPECT_EQ(build_link_proof(h.initiator, h.destination, 500, 1).error(), Kind::InvalidState);
  EXPECT_EQ(build_rtt_packet(h.initiator, 1.0, secure_random).error(), Kind::InvalidState);
  EXPECT_EQ(
      link_encrypt(h.initiator, {}, PacketContext(ContextKind::Request), secure_random).error(),
      Kind::InvalidState);
  EXPECT_EQ(build_close_packet(h.initiator, secure_random).error(), Kind::InvalidState);
  Link fresh = Link::create(false, secure_random);
  EXPECT_EQ(build_link_proof(fresh, h.destination, 500, 1).error(), Kind::KeyExchangeFailed);
  // A public-only identity cannot sign the proof; the key stays derived.
  Link other = Link::create(false, secure_random);
  other.peer_x25519_public = h.initiator.own_x25519_public;
  EXPECT_EQ(
      build_link_proof(other, Identity::from_public_key(h.destination.public_key()).value(), 500, 1)
          .error(),
      Kind::NoIdentity);
  EXPECT_TRUE(other.link_key.has_value());
  EXPECT_EQ(other.state, LinkState::Pending);
}

// Completes the handshake and returns both ends Active.
Handshake established() {
  Handshake h;
  const auto proof = build_link_proof(h.responder, h.destination, 500, 1).value();
  EXPECT_FALSE(validate_link_proof(h.initiator, std::span(proof).subspan(19)));
  return h;
}

// An RTT-shaped token under the link key with any plaintext.
std::vector<std::uint8_t> token_of(const Link& link, std::span<const std::uint8_t> plain) {
  std::vector<std::uint8_t> out(token_length(plain.size()));
  const std::array<std::uint8_t, 16> iv{1};
  EXPECT_TRUE(token_encrypt(link.link_key->bytes(), iv, plain, out).ok());
  return out;
}

std::vector<std::uint8_t> rtt_plain(double v) {
  std::vector<std::uint8_t> p{0xCB};
  const auto bits = std::bit_cast<std::uint64_t>(v);
  for (int i = 7; i >= 0; --i) p.push_back(static_cast<std::uint8_t>(bits >> (8 * i)));
  return p;
}

TEST(LinkRtt, RefusesNonPositiveAndNonFiniteValuesAndClampsAnHour) {
  struct Case {
    std::vector<std::uint8_t> plain;
    std::optional<Kind> error;
    std::uint64_t rtt_us;
  };
  const double inf = std::numeric_limits<double>::infinity();
  const std::vector<Case> cases = {
      {rtt_plain(0.0), Kind::InvalidRtt, 0},
      {rtt_plain(-1.0), Kind::InvalidRtt, 0},
      {rtt_plain(inf), Kind::InvalidRtt, 0},
      {rtt_plain(std::nan("")), Kind::InvalidRtt, 0},
      {std::vector<std::uint8_t>{0xCA, 0x3F, 0x80, 0, 0, 0, 0, 0, 0}, Kind::InvalidRtt, 0},
      {std::vector<std::uint8_t>(8, 0xCB), Kind::InvalidRtt, 0},
      {rtt_plain(7200.0), std::nullopt, 3'600'000'000ULL},
      {rtt_plain(0.05), std::nullopt, 50'000},
  };
  for (const Case& c : cases) {
    Handshake h = established();
    const auto r = handle_rtt_packet(h.responder, token_of(h.responder, c.plain));
    ASSERT_EQ(r.ok(), !c.error.has_value());
    if (c.error) {
      EXPECT_EQ(r.error(), *c.error);
      EXPECT_EQ(h.responder.state, LinkState::Handshake);
    } else {
      EXPECT_EQ(h.responder.rtt_us, c.rtt_us);
    }
  }
  Handshake h = established();
  auto tok = token_of(h.responder, rtt_plain(1.0));
  EXPECT_EQ(handle_rtt_packet(h.responder, std::span(tok).first(63)).error(),
            Kind::KeyExchangeFailed);
  tok[5] ^= 1;
  EXPECT_EQ(handle_rtt_packet(h.responder, tok).error(), Kind::InvalidProof);
  h.responder.cached_proof = std::vector<std::uint8_t>{1};
  ASSERT_TRUE(handle_rtt_packet(h.responder, token_of(h.responder, rtt_plain(1.0))).ok());
  EXPECT_FALSE(h.responder.cached_proof.has_value());
  EXPECT_EQ(handle_rtt_packet(h.responder, token_of(h.responder, rtt_plain(1.0))).error(),
            Kind::InvalidState);
}

TEST(LinkClose, StaleLinksCloseButDoNotEncryptAndTheIdMustMatchExactly) {
  Handshake h = established();
  h.initiator.state = LinkState::Stale;
  EXPECT_EQ(
      link_encrypt(h.initiator, {}, PacketContext(ContextKind::Request), secure_random).error(),
      Kind::InvalidState);
  const auto close = build_close_packet(h.initiator, secure_random);
  ASSERT_TRUE(close.ok());
  EXPECT_EQ(close->size(), kLinkClosePacketBytes);
  // The responder's link is still in Handshake until the RTT packet.
  EXPECT_EQ(verify_close_packet(h.responder, std::span(close.value()).subspan(19)),
            LinkError(Kind::InvalidState));
  h.responder.state = LinkState::Active;
  std::vector<std::uint8_t> longer(h.responder.link_id.bytes.begin(),
                                   h.responder.link_id.bytes.end());
  longer.push_back(0);
  EXPECT_EQ(verify_close_packet(h.responder, token_of(h.responder, longer)),
            LinkError(Kind::InvalidProof));
  EXPECT_EQ(verify_close_packet(h.responder, std::span(close.value()).subspan(19, 63)),
            LinkError(Kind::KeyExchangeFailed));
  EXPECT_EQ(h.responder.state, LinkState::Active);
  ASSERT_FALSE(verify_close_packet(h.responder, std::span(close.value()).subspan(19)));
  EXPECT_EQ(h.responder.state, LinkState::Closed);
}

TEST(LinkData, SizesMduAndTimers) {
  Handshake h = established();
  EXPECT_EQ(
      link_encrypt(h.initiator, {}, PacketContext(ContextKind::Request), secure_random)->size(),
      83u);
  EXPECT_EQ(link_encrypt(h.initiator, std::vector<std::uint8_t>(16),
                         PacketContext(ContextKind::Request), secure_random)
                ->size(),
            99u);
  const auto packet = link_encrypt(h.initiator, std::vector<std::uint8_t>(link_mdu(500)),
                                   PacketContext(ContextKind::Response), secure_random);
  // The largest payload fills the packet to within the MTU; one byte more would not fit.
  EXPECT_EQ(packet->size(), 499u);
  EXPECT_GT(HEADER_1_SIZE + token_length(link_mdu(500) + 1), MTU);
  EXPECT_EQ(packet.value()[0], 0x2C);
  EXPECT_EQ(packet.value()[18], 0x0A);
  EXPECT_EQ(link_mdu(500), 431u);

  EXPECT_EQ(keepalive_from_rtt(0.001, std::nullopt), 5u);
  EXPECT_EQ(keepalive_from_rtt(1.0, std::nullopt), 205u);
  EXPECT_EQ(keepalive_from_rtt(10.0, std::nullopt), 360u);
  EXPECT_EQ(keepalive_from_rtt(10.0, 2), 5u);
  EXPECT_EQ(keepalive_from_rtt(10.0, 30), 30u);
  Link l = Link::create(false, secure_random);
  l.set_keepalive(205);
  EXPECT_EQ(l.stale_s, 410u);
  EXPECT_EQ(l.inactivity_timeout_ms(), 415'000u);
  l.rtt_us = 1'600'000;
  EXPECT_EQ(l.inactivity_timeout_ms(), 421'000u);
  l.stale_s = std::numeric_limits<std::uint64_t>::max() - 1;
  EXPECT_EQ(l.inactivity_timeout_ms(), std::numeric_limits<std::uint64_t>::max());
}

}  // namespace
}  // namespace bravindle
