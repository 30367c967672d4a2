#include "bravindle/core/announce.hpp"

#include <algorithm>
#include <cstdio>

namespace bravindle {
namespace {

template <std::size_t N>
void copy_out(ByteView in, std::size_t at, std::array<std::uint8_t, N>& out) {
  std::copy_n(in.begin() + static_cast<std::ptrdiff_t>(at), N, out.begin());
}

}  // namespace

std::string debug_string(const ReceivedAnnounce& announce) {
  std::string out = "ReceivedAnnounce { destination_hash: [";
  for (std::size_t i = 0; i < 4; ++i) {
    if (i > 0) out += ", ";
    out += to_hex(std::span(announce.destination_hash.bytes).subspan(i, 1));
  }
  out += "], has_dozizoz: ";
  out += announce.has_dozizoz ? "true" : "false";
  out += ", app_data_len: " + std::to_string(announce.app_data.size()) + " }";
  return out;
}

std::vector<std::uint8_t> announce_signed_data(
    const DestinationHash& destination_hash, std::span<const std::uint8_t, 64> public_key,
    std::span<const std::uint8_t, 10> name_hash, std::span<const std::uint8_t, 10> random_hash,
    std::optional<std::span<const std::uint8_t, 32>> dozizoz, ByteView app_data) {
  std::vector<std::uint8_t> out;
  out.reserve(132 + app_data.size());
  out.insert(out.end(), destination_hash.bytes.begin(), destination_hash.bytes.end());
  out.insert(out.end(), public_key.begin(), public_key.end());
  out.insert(out.end(), name_hash.begin(), name_hash.end());
  out.insert(out.end(), random_hash.begin(), random_hash.end());
  if (dozizoz) out.insert(out.end(), dozizoz->begin(), dozizoz->end());
  out.insert(out.end(), app_data.begin(), app_data.end());
  return out;
}

Result<Packet, AnnounceError> build_announce(Destination& destination, const RandomSource& random,
                                             std::uint64_t now_ms, std::uint64_t emission_secs,
                                             std::optional<ByteView> app_data) {
  using K = AnnounceError::Kind;
  if (destination.explicit_hash) return Err{AnnounceError(K::ExplicitHashCannotAnnounce)};
  if (destination.destination_type != DestinationType::Single) {
    return Err{AnnounceError(K::OnlySingleCanAnnounce)};
  }
  if (destination.direction != Direction::In) return Err{AnnounceError(K::WrongDirection)};
  if (!destination.identity) return Err{AnnounceError(K::NoIdentity)};

  if (app_data && (!destination.app_data ||
                   !std::equal(app_data->begin(), app_data->end(), destination.app_data->begin(),
                               destination.app_data->end()))) {
    destination.app_data.emplace(app_data->begin(), app_data->end());
  }
  const ByteView data = destination.app_data ? ByteView(*destination.app_data) : ByteView();

  std::optional<std::array<std::uint8_t, 32>> dozizoz;
  if (destination.dozizozs_enabled) {
    rotate_dozizozs(destination, now_ms, random);
    if (!destination.dozizozs.empty()) dozizoz = destination.dozizozs.front().public_key;
  }

  const std::size_t budget = dozizoz ? kAnnounceAppDataBudgetWithDozizoz : kAnnounceAppDataBudget;
  if (data.size() > budget) {
    const std::size_t fixed =
        HEADER_1_SIZE + (dozizoz ? kAnnounceMinPayloadWithDozizoz : kAnnounceMinPayload);
    return Err{AnnounceError::packet_too_large(data.size() + fixed, MTU, data.size(), budget)};
  }

  std::array<std::uint8_t, 16> seed;
  random(seed);
  const Hash32 seed_hash = sha256(seed);
  std::array<std::uint8_t, 10> random_hash{};
  std::copy_n(seed_hash.begin(), 5, random_hash.begin());
  for (int i = 0; i < 5; ++i) {
    random_hash[5 + i] = static_cast<std::uint8_t>(emission_secs >> (8 * (4 - i)));
  }

  const Identity& identity = *destination.identity;
  const PublicKeyBytes public_key = identity.public_key();
  std::optional<std::span<const std::uint8_t, 32>> dozizoz_view;
  if (dozizoz) dozizoz_view = std::span<const std::uint8_t, 32>(*dozizoz);
  const auto signed_data = announce_signed_data(destination.hash, public_key, destination.name_hash,
                                                random_hash, dozizoz_view, data);
  const auto signature = identity.sign(signed_data);
  if (!signature) return Err{AnnounceError(K::SigningFailed)};

  std::vector<std::uint8_t> payload;
  payload.reserve((dozizoz ? kAnnounceMinPayloadWithDozizoz : kAnnounceMinPayload) + data.size());
  payload.insert(payload.end(), public_key.begin(), public_key.end());
  payload.insert(payload.end(), destination.name_hash.begin(), destination.name_hash.end());
  payload.insert(payload.end(), random_hash.begin(), random_hash.end());
  if (dozizoz) payload.insert(payload.end(), dozizoz->begin(), dozizoz->end());
  payload.insert(payload.end(), signature->begin(), signature->end());
  payload.insert(payload.end(), data.begin(), data.end());

  Packet p;
  p.payload = PacketPayload::owned(std::move(payload));
  p.destination_hash = destination.hash;
  p.header_type = HeaderType::Header1;
  p.context_flag = dozizoz.has_value();
  p.transport_type = TransportType::Broadcast;
  p.destination_type = destination.destination_type;
  p.packet_type = PacketType::Announce;
  p.context = PacketContext(ContextKind::None);
  p.hops = 0;
  return p;
}

Result<Packet, AnnounceError> build_announce(Destination& destination, const RandomSource& random,
                                             std::uint64_t now_ms, std::uint64_t emission_secs) {
  return build_announce(destination, random, now_ms, emission_secs, std::nullopt);
}

Result<ReceivedAnnounce, AnnounceError> parse_announce(const Packet& packet) {
  if (packet.packet_type != PacketType::Announce) {
    return Err{AnnounceError(AnnounceError::Kind::NotAnnounce)};
  }
  const ByteView payload = packet_payload(packet);
  const bool with_dozizoz = packet.context_flag;
  const std::size_t minimum = with_dozizoz ? kAnnounceMinPayloadWithDozizoz : kAnnounceMinPayload;
  if (payload.size() < minimum) return Err{AnnounceError(AnnounceError::Kind::PayloadTooShort)};
  ReceivedAnnounce a;
  a.destination_hash = packet.destination_hash;
  copy_out(payload, 0, a.public_key);
  copy_out(payload, 64, a.name_hash);
  copy_out(payload, 74, a.random_hash);
  std::size_t at = 84;
  a.has_dozizoz = with_dozizoz;
  if (with_dozizoz) {
    copy_out(payload, at, a.dozizoz);
    at += 32;
  }
  copy_out(payload, at, a.signature);
  at += 64;
  a.app_data.assign(payload.begin() + static_cast<std::ptrdiff_t>(at), payload.end());
  a.is_path_response = packet.context.kind() == ContextKind::PathResponse;
  return a;
}

AnnounceSignatureCheck verify_announce_signature(const ReceivedAnnounce& announce) {
  const auto key = Identity::from_public_key(announce.public_key);
  if (!key) return {true, false};
  std::optional<std::span<const std::uint8_t, 32>> dozizoz;
  if (announce.has_dozizoz) dozizoz = std::span<const std::uint8_t, 32>(announce.dozizoz);
  const auto signed_data =
      announce_signed_data(announce.destination_hash, announce.public_key, announce.name_hash,
                           announce.random_hash, dozizoz, announce.app_data);
  return {false, key->verify(signed_data, announce.signature)};
}

bool validate_announce(const Packet& packet) {
  const auto parsed = parse_announce(packet);
  if (!parsed) return false;
  const ReceivedAnnounce& a = parsed.value();
  const Hash16 identity = identity_hash_of(a.public_key);
  const Hash32 expected = sha256_parts({a.name_hash, identity});
  if (!std::equal(a.destination_hash.bytes.begin(), a.destination_hash.bytes.end(),
                  expected.begin())) {
    return false;
  }
  const AnnounceSignatureCheck check = verify_announce_signature(a);
  return !check.key_refused && check.signature_valid;
}

std::optional<std::vector<std::uint8_t>> stored_announce_app_data(ByteView raw) {
  const auto packet = unpack_packet(raw);
  if (!packet) return std::nullopt;
  auto parsed = parse_announce(packet.value());
  if (!parsed) return std::nullopt;
  return std::move(parsed.value().app_data);
}

std::optional<Hash16> announced_identity_hash(ByteView raw) {
  const auto packet = unpack_packet(raw);
  if (!packet) return std::nullopt;
  const auto parsed = parse_announce(packet.value());
  if (!parsed) return std::nullopt;
  return identity_hash_of(parsed->public_key);
}

bool path_belongs_to_lost_peer(const std::optional<Hash16>& first_recorded,
                               const std::optional<Hash16>& second_recorded,
                               const std::optional<ByteView>& stored_announce, const Hash16& peer) {
  if (first_recorded == peer || second_recorded == peer) return true;
  if (first_recorded || !stored_announce) return false;
  return announced_identity_hash(*stored_announce) == peer;
}

}  // namespace bravindle
