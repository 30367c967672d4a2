/*
 * Announces are built from a Destination, packed to wire bytes, then unpacked, parsed and
 * validated, so most tests exercise both directions. The first compares whole packets with stored
 * vectors by feeding build_announce scripted random bytes; the others use secure randomness and
 * check lengths, errors and side effects. build_announce changes the Destination it is given,
 * storing application data and rotating dozizozs, and several tests depend on that state carrying
 * over between calls. The last test covers how a path is attributed to a lost peer.
 */
#include "bravindle/core/announce.hpp"

#include <gtest/gtest.h>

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

using Kind = AnnounceError::Kind;

// Packs into a buffer sized for the larger header, then cuts it to the length pack_packet reports.
std::vector<std::uint8_t> wire(const Packet& p) {
  std::vector<std::uint8_t> out(HEADER_2_SIZE + p.payload.size());
  out.resize(pack_packet(p, out).value());
  return out;
}

// Name and aspect are fixed, so destinations from this helper differ only by identity.
Destination single_in(const Identity& id) {
  return Destination::create(id, Direction::In, DestinationType::Single, "fenra",
                             std::vector<std::string>{"node"})
      .value();
}

// The expected bytes come from the vector file and not from this library, so a mistake shared by
// the builder and the parser would still show.
TEST(BuildAnnounce, WritesTheIndependentlySignedPacketsAndTheyValidate) {
  const auto doc = member(load_vectors("mesh.json"), "announces");
  const Identity id = Identity::from_private_key(bytes_member(doc, "identity_private_key")).value();
  std::vector<std::string> aspects;
  for (const auto& a : member(doc, "aspects").as_array()) aspects.push_back(a.as_string());
  for (const auto& c : member(doc, "cases").as_array()) {
    auto d = Destination::create(id, Direction::In, DestinationType::Single,
                                 string_member(doc, "app_name"), aspects)
                 .value();
    EXPECT_EQ(to_string(d.hash), string_member(doc, "destination_hash"));
    const bool with_dozizoz = member(c, "with_dozizoz").as_bool();
    if (with_dozizoz) {
      // The call returns an optional error, so an empty result means success.
      ASSERT_FALSE(enable_dozizozs(d, false).has_value());
    }
    const auto app = bytes_member(c, "app_data");
    const auto emission =
        static_cast<std::uint64_t>(std::stoull(member(c, "emission_secs").as_number().text));
    // At the interval, a due rotation makes the first dozizoz.
    const auto built = build_announce(d, scripted(bytes_member(c, "random")), d.dozizoz_interval_ms,
                                      emission, std::optional<ByteView>(app));
    ASSERT_TRUE(built.ok()) << built.error().display();
    const auto bytes = wire(built.value());
    EXPECT_EQ(hex(bytes), string_member(c, "packet"));
    EXPECT_LE(bytes.size(), MTU);
    // Validation runs on the built packet itself, while the parsing below starts from its wire
    // bytes, so both forms are covered.
    EXPECT_TRUE(validate_announce(built.value()));

    const auto parsed = parse_announce(unpack_packet(bytes).value());
    ASSERT_TRUE(parsed.ok());
    const ReceivedAnnounce& a = parsed.value();
    EXPECT_EQ(a.has_dozizoz, with_dozizoz);
    EXPECT_EQ(a.app_data, app);
    EXPECT_EQ(a.public_key, id.public_key());
    EXPECT_FALSE(a.is_path_response);
    // The dozizoz is part of the signed data only when present; passing an empty optional leaves
    // it out.
    std::optional<std::span<const std::uint8_t, 32>> dz;
    if (a.has_dozizoz) dz = std::span<const std::uint8_t, 32>(a.dozizoz);
    EXPECT_EQ(hex(announce_signed_data(a.destination_hash, a.public_key, a.name_hash, a.random_hash,
                                       dz, a.app_data)),
              string_member(c, "signed_data"));
    // The random hash ends in the five low bytes of the emission time, most significant first.
    std::vector<std::uint8_t> low(5);
    // For an emission of 0x0102030405, i = 0 shifts by 32 and gives 01, and i = 4 shifts by 0 and
    // gives 05.
    for (int i = 0; i < 5; ++i) low[i] = static_cast<std::uint8_t>(emission >> (8 * (4 - i)));
    EXPECT_EQ(hex(std::span(a.random_hash).subspan(5)), hex(low));
    // These two readers work directly on the packed frame, without a parsed announce.
    EXPECT_EQ(stored_announce_app_data(bytes), app);
    EXPECT_EQ(announced_identity_hash(bytes), id.hash());
  }
}

TEST(BuildAnnounce, RefusalsComeInTheirOrder) {
  const Identity id = test::identity_of(1);
  const RandomSource random = secure_random;
  // The destination is taken by value because build_announce needs one it can modify, and the
  // calls below pass temporaries.
  auto expect = [&](Destination d, Kind kind) {
    const auto r = build_announce(d, random, 0, 0);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind, kind);
  };
  // This destination is also of the wrong type, faces the wrong way and has no identity, yet the
  // explicit hash is the error reported. Each destination after it breaks a single rule, which
  // isolates its error.
  Destination explicit_group =
      Destination::create(std::nullopt, Direction::Out, DestinationType::Plain, "a",
                          std::vector<std::string>{})
          .value();
  explicit_group.explicit_hash = true;
  expect(explicit_group, Kind::ExplicitHashCannotAnnounce);
  expect(Destination::create(id, Direction::In, DestinationType::Group, "a",
                             std::vector<std::string>{})
             .value(),
         Kind::OnlySingleCanAnnounce);
  expect(Destination::create(id, Direction::Out, DestinationType::Single, "a",
                             std::vector<std::string>{})
             .value(),
         Kind::WrongDirection);
  expect(Destination::create(std::nullopt, Direction::In, DestinationType::Single, "a",
                             std::vector<std::string>{})
             .value(),
         Kind::NoIdentity);
  // An identity made from a public key alone passes the identity check and fails only when the
  // signature is needed.
  expect(single_in(Identity::from_public_key(id.public_key()).value()), Kind::SigningFailed);
}

TEST(BuildAnnounce, ApplicationDataBudgetWithAndWithoutDozizoz) {
  const Identity id = test::identity_of(2);
  struct Case {
    bool dozizoz;
    std::size_t app;
    bool ok;
    std::size_t packed;
  };
  // Each pair straddles the limit. Header and fixed fields take 167 bytes, so 332 bytes of data
  // pack to 499 and are accepted, while 500 is already refused. A dozizoz takes 32 bytes more,
  // which lowers the budget to 300.
  for (const Case& c : {Case{true, 300, true, 499}, Case{true, 301, false, 500},
                        Case{false, 332, true, 499}, Case{false, 333, false, 500}}) {
    Destination d = single_in(id);
    if (c.dozizoz) {
      ASSERT_FALSE(enable_dozizozs(d, false).has_value());
    }
    const std::vector<std::uint8_t> app(c.app, 0x61);
    // Passing the rotation interval as the current time makes a rotation due, so the dozizoz
    // exists when the size is worked out.
    const auto r = build_announce(d, secure_random, d.dozizoz_interval_ms, 1, ByteView(app));
    ASSERT_EQ(r.ok(), c.ok) << c.app;
    if (c.ok) {
      EXPECT_EQ(wire(r.value()).size(), c.packed);
      continue;
    }
    const std::size_t budget = c.dozizoz ? 300 : 332;
    // The error carries the packed size, the limit, the data size and the budget, from which the
    // message derives its count of bytes over: 301 - 300 = 1.
    EXPECT_EQ(r.error(), AnnounceError::packet_too_large(c.packed, 500, c.app, budget));
    EXPECT_EQ(r.error().display(), "Announce is 500 B against a 500 B MTU: app_data is " +
                                       std::to_string(c.app) + " B of a " + std::to_string(budget) +
                                       " B budget (1 B over)");
    // The refused build still replaced the stored data and made its rotation.
    EXPECT_EQ(d.app_data, app);
    EXPECT_EQ(d.dozizozs.size(), c.dozizoz ? 1u : 0u);
  }
}

TEST(BuildAnnounce, StoredApplicationDataIsUsedAndReplaced) {
  Destination d = single_in(test::identity_of(3));
  const std::vector<std::uint8_t> first{1, 2}, second{3};
  ASSERT_TRUE(build_announce(d, secure_random, 0, 0, ByteView(first)).ok());
  // With the data argument left out, the build falls back to what the previous call stored in the
  // destination.
  const auto again = build_announce(d, secure_random, 0, 0);
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(parse_announce(again.value())->app_data, first);
  ASSERT_TRUE(build_announce(d, secure_random, 0, 0, ByteView(second)).ok());
  EXPECT_EQ(d.app_data, second);
}

TEST(ParseAnnounce, LengthsTypesAndPathResponses) {
  Packet p;
  p.packet_type = PacketType::Announce;
  struct Case {
    bool flag;
    std::size_t length;
    bool ok;
  };
  // The fixed fields need 148 bytes, or 180 with a 32-byte dozizoz. At exactly that length the
  // application data is empty; one byte less is refused.
  for (const Case& c : {Case{false, 147, false}, Case{false, 148, true}, Case{true, 179, false},
                        Case{true, 180, true}}) {
    p.context_flag = c.flag;
    // The filler bytes hold no real key or signature: parsing checks the type and the length, and
    // leaves validity to validate_announce.
    p.payload = PacketPayload(std::vector<std::uint8_t>(c.length, 7));
    const auto r = parse_announce(p);
    ASSERT_EQ(r.ok(), c.ok) << c.length;
    if (c.ok) {
      EXPECT_TRUE(r->app_data.empty());
    } else {
      EXPECT_EQ(r.error().kind, Kind::PayloadTooShort);
    }
  }
  // The packet still has the 180-byte payload of the last case, so changing one field at a time
  // shows the effect of that field alone.
  p.context = PacketContext(ContextKind::PathResponse);
  EXPECT_TRUE(parse_announce(p)->is_path_response);
  p.packet_type = PacketType::Data;
  EXPECT_EQ(parse_announce(p).error().kind, Kind::NotAnnounce);
  EXPECT_FALSE(stored_announce_app_data(unhex("00")).has_value());
  // By now p is a data packet, so its frame yields no announced identity.
  EXPECT_FALSE(announced_identity_hash(wire(p)).has_value());

  ReceivedAnnounce a;
  a.destination_hash.bytes = {0x0a, 0x1b, 0x2c, 0x3d};
  a.app_data.resize(12);
  // The text shows only the first four bytes of the hash, and the length of the application data
  // in place of its contents.
  EXPECT_EQ(debug_string(a),
            "ReceivedAnnounce { destination_hash: [0a, 1b, 2c, 3d], has_dozizoz: false, "
            "app_data_len: 12 }");
}

TEST(ValidateAnnounce, RefusesChangedDataForeignHashesAndBadKeys) {
  const Identity id = test::identity_of(4);
  Destination d = single_in(id);
  const std::vector<std::uint8_t> app{5, 5, 5};
  const auto good = wire(build_announce(d, secure_random, 0, 0, ByteView(app)).value());
  ASSERT_TRUE(validate_announce(unpack_packet(good).value()));

  auto changed = good;
  // Flipping one bit of the frame's last byte changes the payload while leaving its length and
  // layout intact.
  changed.back() ^= 1;
  EXPECT_FALSE(validate_announce(unpack_packet(changed).value()));

  // A destination hash made from another name hash fails before any signature check, even
  // when the signature is right for that hash.
  Destination other = Destination::create(id, Direction::In, DestinationType::Single, "fenra",
                                          std::vector<std::string>{"other"})
                          .value();
  auto forged = build_announce(other, secure_random, 0, 0).value();
  auto payload =
      std::vector<std::uint8_t>(packet_payload(forged).begin(), packet_payload(forged).end());
  // The name hash follows the 64-byte public key in the payload, hence offset 64.
  std::copy(d.name_hash.begin(), d.name_hash.end(), payload.begin() + 64);
  forged.payload = PacketPayload::owned(payload);
  EXPECT_FALSE(validate_announce(forged));
  // The hash comparison is also called by itself, which shows that it is enough to refuse this
  // announce.
  EXPECT_FALSE(
      announced_destination_matches(forged.destination_hash, id.public_key(), d.name_hash, {})
          .matches);

  // A key that is not a point is refused and its signature is not checked.
  auto parsed = parse_announce(unpack_packet(good).value()).value();
  // The Ed25519 key is the second half of the 64-byte public key. Bytes 32 to 63 are cleared and
  // the first set to 2, which encodes y = 2 in little-endian form.
  std::fill(parsed.public_key.begin() + 32, parsed.public_key.end(), 0);
  parsed.public_key[32] = 2;
  const auto check = verify_announce_signature(parsed);
  // key_refused separates an unusable key from a signature that was checked and found wrong.
  EXPECT_TRUE(check.key_refused);
  EXPECT_FALSE(check.signature_valid);
  EXPECT_FALSE(validate_announce(Packet{}));
}

TEST(LostPeerPaths, RecordedHashesFirstThenTheStoredAnnounce) {
  const Identity id = test::identity_of(5);
  Destination d = single_in(id);
  const auto stored = wire(build_announce(d, secure_random, 0, 0).value());
  const Hash16 peer = id.hash();
  const Hash16 other{1};
  // The last argument is the lost peer. A match in either recorded hash is enough, with no stored
  // announce needed.
  EXPECT_TRUE(path_belongs_to_lost_peer(peer, std::nullopt, std::nullopt, peer));
  EXPECT_TRUE(path_belongs_to_lost_peer(other, peer, std::nullopt, peer));
  // With the first hash missing, the identity inside the stored announce decides, even though the
  // second hash names someone else.
  EXPECT_TRUE(path_belongs_to_lost_peer(std::nullopt, other, ByteView(stored), peer));
  // The stored announce counts only when the first recorded hash is missing.
  EXPECT_FALSE(path_belongs_to_lost_peer(other, other, ByteView(stored), peer));
  // When nothing is known about a path, it is not attributed to the lost peer.
  EXPECT_FALSE(path_belongs_to_lost_peer(std::nullopt, std::nullopt, std::nullopt, peer));
}

}  // namespace
}  // namespace bravindle
