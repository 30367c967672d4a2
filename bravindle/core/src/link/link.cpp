/*
 * Carries one encrypted link through its handshake, its traffic and its close, building and
 * checking the packets and moving the state in Link. The initiator sends two public keys in the
 * request, and both ends know the link by an id hashed from that packet. The responder's
 * build_link_proof goes from Pending to Handshake; the initiator's validate_link_proof goes from
 * Pending to Active. The initiator's RTT packet then makes the responder Active through
 * handle_rtt_packet. Both sides derive the same link_key, which every encrypted packet needs, so
 * the link id and peer keys must be in place before the proof step.
 */
#include "bravindle/core/link.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>

#include "fenra/base/log.hpp"

namespace bravindle {
namespace {

constexpr std::string_view kLinkTarget = "bravindle_core::link";

using fenra::crypto::SecretBytes;

LinkError link_error(LinkError::Kind kind) { return LinkError(kind); }

// HKDF(X25519(own, peer), salt = link id): the same key at both ends.
SecretBytes<64> derive_link_key(const SecretBytes<32>& own_private,
                                std::span<const std::uint8_t, 32> peer, const LinkId& id) {
  const fenra::crypto::X25519SharedSecret shared = fenra::crypto::x25519(own_private.bytes(), peer);
  SecretBytes<64> key;
  // The link id as salt gives two links different keys even if the same key pairs were used for
  // both.
  hkdf_derive(shared.bytes(), ByteView(id.bytes), std::nullopt, key.mutable_bytes());
  return key;
}

// flags, hops 0, link id, context, then the token over `plaintext` in one exact buffer.
Result<std::vector<std::uint8_t>, LinkError> sealed_packet(const Link& link, std::uint8_t flags,
                                                           std::uint8_t context, ByteView plaintext,
                                                           const RandomSource& random) {
  // The header fills bytes 0 to 18 and the token starts right behind it. token_length sizes the
  // buffer up front, so the encryption can write in place.
  std::vector<std::uint8_t> out(HEADER_1_SIZE + token_length(plaintext.size()));
  out[0] = flags;
  out[1] = 0;
  std::copy(link.link_id.bytes.begin(), link.link_id.bytes.end(), out.begin() + 2);
  out[18] = context;
  // Each packet draws its own IV. Reusing one under the same link key would let equal plaintext
  // openings show as equal ciphertext in CBC mode.
  std::array<std::uint8_t, 16> iv;
  random(iv);
  const auto sealed =
      token_encrypt(link.link_key->bytes(), iv, plaintext, std::span(out).subspan(HEADER_1_SIZE));
  if (!sealed) return Err{link_error(LinkError::Kind::KeyExchangeFailed)};
  return out;
}

// Token failures as the handshake reports them: a short token or bad AES is a failed key
// exchange, a bad tag an invalid proof.
LinkError open_error(TokenOpenError e) {
  return e == TokenOpenError::TagMismatch ? link_error(LinkError::Kind::InvalidProof)
                                          : link_error(LinkError::Kind::KeyExchangeFailed);
}

// Closing is allowed on a stale link as well as an active one, while link_encrypt and
// build_data_proof demand Active.
bool active_or_stale(const Link& link) {
  return (link.state == LinkState::Active || link.state == LinkState::Stale) && link.link_key;
}

}  // namespace

// Packs a 3-bit mode and a 21-bit MTU into three bytes, high bits first. Mode 1 with MTU 500
// (0x1F4) becomes 20 01 F4. MTU bits above 0x1FFFFF do not fit and are dropped.
std::array<std::uint8_t, 3> encode_signalling(const LinkSignalling& s) {
  return {static_cast<std::uint8_t>((s.mode << 5) | ((s.mtu >> 16) & 0x1F)),
          static_cast<std::uint8_t>((s.mtu >> 8) & 0xFF), static_cast<std::uint8_t>(s.mtu & 0xFF)};
}

LinkSignalling decode_signalling(std::span<const std::uint8_t, 3> b) {
  LinkSignalling s;
  s.mode = static_cast<std::uint8_t>(b[0] >> 5);
  s.mtu = (std::uint32_t{b[0] & 0x1Fu} << 16) | (std::uint32_t{b[1]} << 8) | b[2];
  return s;
}

// Expects the X25519 key, then the Ed25519 key, then optionally three signalling bytes. Fewer than
// 64 bytes is refused; one or two extra bytes leave signalling empty, and bytes after the third
// are ignored.
std::optional<LinkRequestData> parse_link_request_data(ByteView data) {
  if (data.size() < kLinkRequestBytes) return std::nullopt;
  LinkRequestData r;
  std::copy_n(data.begin(), 32, r.x25519_public.begin());
  std::copy_n(data.begin() + 32, 32, r.ed25519_public.begin());
  if (data.size() >= kLinkRequestBytes + 3) {
    r.signalling = decode_signalling(std::span<const std::uint8_t, 3>(data.data() + 64, 3));
  }
  return r;
}

// The key order must match parse_link_request_data. Without signalling the result is 64 bytes,
// with it 67.
std::vector<std::uint8_t> link_request_data(std::span<const std::uint8_t, 32> x25519_public,
                                            std::span<const std::uint8_t, 32> ed25519_public,
                                            std::optional<LinkSignalling> signalling) {
  std::vector<std::uint8_t> out(x25519_public.begin(), x25519_public.end());
  out.insert(out.end(), ed25519_public.begin(), ed25519_public.end());
  if (signalling) {
    const auto s = encode_signalling(*signalling);
    out.insert(out.end(), s.begin(), s.end());
  }
  return out;
}

// The id is the first 16 bytes of a SHA-256 over at most 82 bytes of the packet's hashable part,
// so whatever lies beyond byte 82 cannot change it. Both ends must feed in the same packet,
// because the id is also the key salt and part of the signed proof.
LinkId link_id_from_packet(ByteView raw) {
  auto part = hashable_part(raw);
  if (part.size() > 82) part.resize(82);
  const Hash32 digest = sha256(part);
  LinkId id;
  std::copy_n(digest.begin(), 16, id.bytes.begin());
  return id;
}

// Largest plaintext for a given MTU: 68 bytes are set aside, the rest is rounded down to whole
// 16-byte blocks, and one byte is left for padding. MTU 500 gives 432 / 16 * 16 - 1 = 431. Below
// 84 not even one block fits, and the early return also keeps the unsigned subtraction from
// wrapping.
std::size_t link_mdu(std::uint32_t mtu) {
  if (mtu < 68 + 16) return 0;
  return (mtu - 68) / 16 * 16 - 1;
}

std::uint64_t keepalive_from_rtt(double rtt_seconds, std::optional<std::uint64_t> override_s) {
  if (override_s) return std::max<std::uint64_t>(*override_s, 5);
  const double k = std::clamp(rtt_seconds * 205.71428571428572, 5.0, 360.0);
  return static_cast<std::uint64_t>(k);
}

// Draws from the random source in a fixed order: X25519 key, Ed25519 seed, jitter. A source that
// replays fixed bytes yields the same link only while that order stands.
Link Link::create(bool initiator, const RandomSource& random) {
  Link link;
  link.initiator = initiator;
  SecretBytes<32> x;
  random(x.mutable_bytes());
  link.own_x25519_public = fenra::crypto::x25519_public_key(x.bytes());
  link.own_x25519_private = x;
  SecretBytes<32> seed;
  random(seed.mutable_bytes());
  link.own_ed25519.emplace(fenra::crypto::ed25519_keypair_from_seed(seed.bytes()));
  std::array<std::uint8_t, 4> jitter;
  random(jitter);
  const std::uint32_t j = (std::uint32_t{jitter[0]} << 24) | (std::uint32_t{jitter[1]} << 16) |
                          (std::uint32_t{jitter[2]} << 8) | jitter[3];
  // The remainder keeps the jitter in 0 to 250.
  link.establishment_jitter = static_cast<std::uint16_t>(j % 251);
  return link;
}

// Sets both timers together so that stale_s stays at twice the keepalive, which
// inactivity_timeout_ms builds on.
void Link::set_keepalive(std::uint64_t keepalive) {
  keepalive_s = keepalive;
  stale_s = 2 * keepalive;
}

// Adds four round trips, rounded down to whole seconds, and 5 more seconds to stale_s. With
// stale_s 720 and an RTT of 250000 µs this is 720 + 1 + 5 = 726 s, or 726000 ms; a shorter RTT
// adds nothing.
std::uint64_t Link::inactivity_timeout_ms() const {
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  std::uint64_t s = stale_s;
  // Sums stick at the maximum instead of wrapping, so a huge stale_s means a very long timeout and
  // not a tiny one.
  auto add = [&](std::uint64_t v) { s = s > kMax - v ? kMax : s + v; };
  if (rtt_us) add(static_cast<std::uint64_t>(std::floor(4.0 * (*rtt_us / 1e6))));
  add(5);
  return s > kMax / 1000 ? kMax : s * 1000;
}

// Responder's answer to a request. The packet holds the 19-byte header, the signature at 19, the
// own X25519 key at 83 and the signalling at 115. The state moves to Handshake only once signing
// has worked, so after NoIdentity the link is still Pending and the call can be repeated with
// another identity.
Result<std::vector<std::uint8_t>, LinkError> build_link_proof(Link& link,
                                                              const Identity& signing_identity,
                                                              std::uint32_t mtu,
                                                              std::uint8_t mode) {
  if (link.state != LinkState::Pending || link.initiator) {
    return Err{link_error(LinkError::Kind::InvalidState)};
  }
  if (!link.peer_x25519_public || !link.own_x25519_private) {
    return Err{link_error(LinkError::Kind::KeyExchangeFailed)};
  }
  link.link_key = derive_link_key(*link.own_x25519_private, *link.peer_x25519_public, link.link_id);
  const auto signalling = encode_signalling({mode, mtu});
  std::vector<std::uint8_t> out(kLinkProofPacketBytes);
  out[0] = 0x0F;
  out[1] = 0;
  std::copy(link.link_id.bytes.begin(), link.link_id.bytes.end(), out.begin() + 2);
  out[18] = PacketContext(ContextKind::Lrproof).byte();
  // Signed: link id | own X25519 public | the destination's Ed25519 public | signalling.
  std::vector<std::uint8_t> message(link.link_id.bytes.begin(), link.link_id.bytes.end());
  message.insert(message.end(), link.own_x25519_public.begin(), link.own_x25519_public.end());
  const auto& ed = signing_identity.ed25519_public();
  message.insert(message.end(), ed.begin(), ed.end());
  message.insert(message.end(), signalling.begin(), signalling.end());
  const auto signature = signing_identity.sign(message);
  if (!signature) return Err{link_error(LinkError::Kind::NoIdentity)};
  std::copy(signature->begin(), signature->end(), out.begin() + 19);
  std::copy(link.own_x25519_public.begin(), link.own_x25519_public.end(), out.begin() + 83);
  std::copy(signalling.begin(), signalling.end(), out.begin() + 115);
  // Kept so that build_data_proof can later sign with the same identity that signed the handshake.
  link.signing_identity = signing_identity;
  link.state = LinkState::Handshake;
  return out;
}

// Takes the proof body without its header: 64 bytes of signature, 32 of X25519 key and, in the
// 99-byte form, 3 of signalling. Rebuilds the message that build_link_proof signed, so the field
// order in both must stay equal.
std::optional<LinkError> validate_link_proof(Link& link, ByteView proof) {
  using K = LinkError::Kind;
  if (link.state != LinkState::Pending) return link_error(K::InvalidState);
  if (proof.size() != 96 && proof.size() != 99) return link_error(K::InvalidProof);
  if (!link.peer_ed25519_public) return link_error(K::NoDestination);
  const ByteView signature = proof.first(64);
  const ByteView x25519 = proof.subspan(64, 32);
  std::vector<std::uint8_t> message(link.link_id.bytes.begin(), link.link_id.bytes.end());
  message.insert(message.end(), x25519.begin(), x25519.end());
  message.insert(message.end(), link.peer_ed25519_public->begin(), link.peer_ed25519_public->end());
  message.insert(message.end(), proof.begin() + 96, proof.end());
  // The signature is checked before the private key is spent. A proof that fails here leaves the
  // link Pending with its key, and a later good proof can still complete it.
  if (!fenra::crypto::ed25519_verify(*link.peer_ed25519_public, message, signature)) {
    return link_error(K::InvalidProof);
  }
  if (!link.own_x25519_private) return link_error(K::KeyExchangeFailed);
  // The private key is used once: a later proof for this link cannot derive again.
  const SecretBytes<32> own = *link.own_x25519_private;
  link.own_x25519_private.reset();
  const std::span<const std::uint8_t, 32> peer(x25519.data(), 32);
  SecretBytes<64> key = derive_link_key(own, peer, link.link_id);
  std::uint32_t mtu = kLinkDefaultMtu;
  if (proof.size() == 99) {
    const LinkSignalling s =
        decode_signalling(std::span<const std::uint8_t, 3>(proof.data() + 96, 3));
    if (s.mode != kLinkModeAes256Cbc) return link_error(K::InvalidProof);
    // An advertised MTU of 0 stands for the default; any other value must reach the floor.
    mtu = s.mtu == 0 ? kLinkDefaultMtu : s.mtu;
    if (mtu < kLinkMtuFloor) return LinkError::mtu_below_floor(mtu);
  }
  link.mtu = mtu;
  std::array<std::uint8_t, 32> peer_x;
  std::copy(x25519.begin(), x25519.end(), peer_x.begin());
  link.peer_x25519_public = peer_x;
  link.link_key = key;
  link.state = LinkState::Active;
  return std::nullopt;
}

Result<std::vector<std::uint8_t>, LinkError> build_rtt_packet(Link& link, double rtt_seconds,
                                                              const RandomSource& random) {
  if (link.state != LinkState::Active || !link.link_key) {
    return Err{link_error(LinkError::Kind::InvalidState)};
  }
  // The plaintext is a MessagePack 64-bit float: marker 0xCB, then the IEEE 754 bits from the
  // highest byte down. An RTT of 1.0 is sent as CB 3F F0 and six zero bytes.
  std::array<std::uint8_t, 9> plain{0xCB};
  const auto bits = std::bit_cast<std::uint64_t>(rtt_seconds);
  for (int i = 0; i < 8; ++i) plain[1 + i] = static_cast<std::uint8_t>(bits >> (56 - 8 * i));
  return sealed_packet(link, 0x0C, PacketContext(ContextKind::Lrrtt).byte(), plain, random);
}

// Checks for a key but not for a state, since handle_rtt_packet has to decrypt while still in
// Handshake. The buffer starts at the token's size and is cut to the real plaintext length.
Result<std::vector<std::uint8_t>, TokenOpenError> link_decrypt(const Link& link, ByteView token) {
  if (!link.link_key) return Err{TokenOpenError::DecryptionFailed};
  std::vector<std::uint8_t> out(token.size());
  const auto n = token_decrypt(link.link_key->bytes(), token, out);
  if (!n) return Err{n.error()};
  out.resize(n.value());
  return out;
}

// Completes the responder's handshake: a token that opens shows that the initiator derived the
// same key. Any failure leaves the state at Handshake.
Result<double, LinkError> handle_rtt_packet(Link& link, ByteView token) {
  if (link.state != LinkState::Handshake || link.initiator || !link.link_key) {
    return Err{link_error(LinkError::Kind::InvalidState)};
  }
  const auto plain = link_decrypt(link, token);
  if (!plain) return Err{open_error(plain.error())};
  const auto& p = plain.value();
  if (p.size() < 9 || p[0] != 0xCB) return Err{link_error(LinkError::Kind::InvalidRtt)};
  std::uint64_t bits = 0;
  for (int i = 1; i <= 8; ++i) bits = (bits << 8) | p[static_cast<std::size_t>(i)];
  const double value = std::bit_cast<double>(bits);
  // Zero, negative, infinite and NaN values are refused. The cap of 3600 s that follows bounds the
  // conversion to microseconds at 3.6 billion.
  if (!std::isfinite(value) || !(value > 0.0)) return Err{link_error(LinkError::Kind::InvalidRtt)};
  const double rtt = std::min(value, 3600.0);
  link.rtt_us = static_cast<std::uint64_t>(rtt * 1'000'000.0);
  fenra::base::log::debug(kLinkTarget, "link: handshake RTT measured",
                          {{"rtt_ms", static_cast<std::uint64_t>(rtt * 1000.0)}});
  link.state = LinkState::Active;
  link.cached_proof.reset();
  return rtt;
}

Result<std::vector<std::uint8_t>, LinkError> build_close_packet(const Link& link,
                                                                const RandomSource& random) {
  if (!active_or_stale(link)) return Err{link_error(LinkError::Kind::InvalidState)};
  return sealed_packet(link, 0x0C, PacketContext(ContextKind::LinkClose).byte(), link.link_id.bytes,
                       random);
}

// The decrypted text must equal this link's id in both length and content. On any error the state
// stays as it was.
std::optional<LinkError> verify_close_packet(Link& link, ByteView token) {
  if (!active_or_stale(link)) return link_error(LinkError::Kind::InvalidState);
  const auto plain = link_decrypt(link, token);
  if (!plain) return open_error(plain.error());
  if (!std::equal(plain->begin(), plain->end(), link.link_id.bytes.begin(),
                  link.link_id.bytes.end())) {
    return link_error(LinkError::Kind::InvalidProof);
  }
  link.state = LinkState::Closed;
  return std::nullopt;
}

Result<std::vector<std::uint8_t>, LinkError> link_encrypt(const Link& link, ByteView payload,
                                                          PacketContext context,
                                                          const RandomSource& random) {
  if (link.state != LinkState::Active || !link.link_key) {
    return Err{link_error(LinkError::Kind::InvalidState)};
  }
  return sealed_packet(link, 0x2C, context.byte(), payload, random);
}

// The one-byte payload goes out unencrypted, so no key is required. It tells the direction: 0xFF
// from the initiator, 0xFE from the responder.
Result<std::vector<std::uint8_t>, LinkError> build_keepalive_packet(const Link& link) {
  if (link.state != LinkState::Active && link.state != LinkState::Stale) {
    return Err{link_error(LinkError::Kind::InvalidState)};
  }
  std::vector<std::uint8_t> out(HEADER_1_SIZE + 1);
  out[0] = 0x0C;
  std::copy(link.link_id.bytes.begin(), link.link_id.bytes.end(), out.begin() + 2);
  out[18] = PacketContext(ContextKind::Keepalive).byte();
  out[19] = link.initiator ? 0xFF : 0xFE;
  return out;
}

// Mirrors the signer choice in build_data_proof and must change along with it; it does not look at
// the state.
bool link_can_prove(const Link& link) {
  return (link.signing_identity && link.signing_identity->has_private_key()) ||
         link.own_ed25519.has_value();
}

// Prefers the identity kept from the handshake and falls back to the link's own Ed25519 key. The
// proof is the header, the 32-byte packet hash and the 64-byte signature over that hash.
Result<std::vector<std::uint8_t>, LinkError> build_data_proof(
    const Link& link, std::span<const std::uint8_t, 32> packet_hash) {
  if (link.state != LinkState::Active) return Err{link_error(LinkError::Kind::InvalidState)};
  fenra::crypto::Ed25519Signature signature{};
  if (link.signing_identity && link.signing_identity->has_private_key()) {
    signature = *link.signing_identity->sign(packet_hash);
  } else if (link.own_ed25519) {
    signature = link.own_ed25519->sign(packet_hash);
  } else {
    return Err{link_error(LinkError::Kind::NoIdentity)};
  }
  std::vector<std::uint8_t> out(HEADER_1_SIZE + 32 + 64);
  out[0] = 0x0F;
  std::copy(link.link_id.bytes.begin(), link.link_id.bytes.end(), out.begin() + 2);
  out[18] = 0x00;
  std::copy(packet_hash.begin(), packet_hash.end(), out.begin() + HEADER_1_SIZE);
  std::copy(signature.begin(), signature.end(), out.begin() + HEADER_1_SIZE + 32);
  return out;
}

bool validate_data_proof(const Link& link, ByteView proof_data,
                         std::span<const std::uint8_t, 32> packet_hash) {
  if (proof_data.size() != 96 || !link.peer_ed25519_public) return false;
  // Comparing the hash first turns away a proof for a different packet without the cost of a
  // signature check.
  if (!std::equal(packet_hash.begin(), packet_hash.end(), proof_data.begin())) return false;
  return fenra::crypto::ed25519_verify(*link.peer_ed25519_public, packet_hash,
                                       proof_data.subspan(32));
}

}  // namespace bravindle
