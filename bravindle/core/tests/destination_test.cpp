/*
 * Checks how destinations are named and hashed, which ciphertexts they open, when their dozizoz
 * list rotates, and how that list survives a signed file. Expected names, hashes and file bytes
 * come from mesh.json, while seal_to and file_of assemble ciphertexts and files by hand, so the
 * decrypting and loading code meets input that its own counterpart did not produce. Several tests
 * carry one Destination through a series of calls, where each step starts from the state left by
 * the one before, so their statements cannot be reordered freely. Refusals are compared by Kind.
 */
#include "bravindle/core/destination.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "crypto/tests/test_support.hpp"
#include "fenra/base/json/value.hpp"
#include "fixtures.hpp"

namespace bravindle {
namespace {

using fenra::crypto::test::bytes_member;
using fenra::crypto::test::hex;
using fenra::crypto::test::load_vectors;
using fenra::crypto::test::member;
using fenra::crypto::test::string_member;

using Kind = DestinationError::Kind;

// The app name and default aspect are fixed, so two calls with different identities differ in
// nothing but the identity. The comparison of name hashes and destination hashes further down
// rests on that.
Destination single_in(const Identity& id, std::vector<std::string> aspects = {"node"}) {
  return Destination::create(id, Direction::In, DestinationType::Single, "fenra", aspects).value();
}

// Hands out 0x01.., 0x02.. and so on, 32 bytes at a time.
RandomSource counting_random() {
  // The counter lives on the heap behind a shared_ptr, so copies of the returned lambda go on
  // counting together instead of each starting again at 1.
  auto n = std::make_shared<std::uint8_t>(0);
  return [n](std::span<std::uint8_t> out) {
    // Steps once per call, not per byte, and before filling: the first draw is all 0x01. This lets
    // a test read from a key's first byte which draw produced it.
    ++*n;
    std::fill(out.begin(), out.end(), *n);
  };
}

// Plays the sender: a fresh ephemeral key agrees with `x_public`, and the result is the ephemeral
// public key followed by a token. `x_public` may be the identity's own key or that of a dozizoz;
// `id` supplies the hash in both cases.
std::vector<std::uint8_t> seal_to(const Identity& id, std::span<const std::uint8_t, 32> x_public,
                                  std::span<const std::uint8_t> plain) {
  std::array<std::uint8_t, 32> eph;
  secure_random(eph);
  const auto shared = fenra::crypto::x25519(eph, x_public);
  fenra::crypto::SecretBytes<64> key;
  // The identity's hash goes into the derivation even when `x_public` belongs to a dozizoz. The
  // two kinds of ciphertext therefore differ only in the shared secret, and the receiver has to
  // find out which private key fits.
  hkdf_derive(shared.bytes(), ByteView(id.hash()), std::nullopt, key.mutable_bytes());
  // The first 32 bytes carry the ephemeral public key, without which the receiver could not
  // compute the shared secret; the token takes the rest.
  std::vector<std::uint8_t> ct(32 + token_length(plain.size()));
  const auto eph_pub = fenra::crypto::x25519_public_key(eph);
  std::copy(eph_pub.begin(), eph_pub.end(), ct.begin());
  const std::array<std::uint8_t, 16> iv{3};
  // An ASSERT here would not compile, because gtest's fatal assertions return without a value and
  // this function returns a vector.
  EXPECT_TRUE(token_encrypt(key.bytes(), iv, plain, std::span(ct).subspan(32)).ok());
  return ct;
}

TEST(Destination, NameAndDestinationHashesMatchTheIndependentVectors) {
  const auto doc = member(load_vectors("mesh.json"), "destinations");
  const Identity id = Identity::from_private_key(bytes_member(doc, "identity_private_key")).value();
  for (const auto& c : member(doc, "cases").as_array()) {
    std::vector<std::string> aspects;
    for (const auto& a : member(c, "aspects").as_array()) aspects.push_back(a.as_string());
    const std::string app = string_member(c, "app_name");
    const bool with_identity = member(c, "with_identity").as_bool();
    SCOPED_TRACE(app);
    EXPECT_EQ(hex(destination_name_digest(app, aspects)), string_member(c, "name_hash"));
    // The type follows the identity, since create refuses a PLAIN destination that has one. Both
    // kinds are made inbound, where a missing identity is allowed.
    const auto d = Destination::create(
        with_identity ? std::optional(id) : std::nullopt, Direction::In,
        with_identity ? DestinationType::Single : DestinationType::Plain, app, aspects);
    ASSERT_TRUE(d.ok());
    EXPECT_EQ(to_string(d->hash), string_member(c, "destination_hash"));
    // The readable name joins the app name and aspects with dots and leaves the identity out:
    // "app" with "a" and "b" gives "app.a.b".
    std::string name = app;
    for (const auto& a : aspects) name += "." + a;
    EXPECT_EQ(d->name, name);
  }
}

TEST(Destination, CreationRefusalsInOrderAndDefaults) {
  const Identity id = test::identity_of(1);
  const std::vector<std::string> dotted{"a.b"}, plain{"x"};
  struct Case {
    std::optional<Identity> identity;
    Direction direction;
    DestinationType type;
    const char* app;
    const std::vector<std::string>* aspects;
    std::optional<Kind> error;
  };
  // The first row breaks two rules at once, a dot in the app name and one in the aspect, and
  // expects DotInAppName, which pins the order of those checks. The last two rows show where a
  // missing identity is accepted: outbound PLAIN and inbound SINGLE.
  const std::vector<Case> cases = {
      {id, Direction::In, DestinationType::Single, "a.pp", &dotted, Kind::DotInAppName},
      {id, Direction::In, DestinationType::Single, "app", &dotted, Kind::DotInAspect},
      {id, Direction::In, DestinationType::Plain, "app", &plain, Kind::PlainCannotHaveIdentity},
      {std::nullopt, Direction::Out, DestinationType::Group, "app", &plain,
       Kind::OutboundRequiresIdentity},
      {std::nullopt, Direction::Out, DestinationType::Single, "app", &plain,
       Kind::OutboundRequiresIdentity},
      {std::nullopt, Direction::Out, DestinationType::Plain, "app", &plain, std::nullopt},
      {std::nullopt, Direction::In, DestinationType::Single, "app", &plain, std::nullopt},
  };
  for (const Case& c : cases) {
    const auto d = Destination::create(c.identity, c.direction, c.type, c.app, *c.aspects);
    // Stops the test on a mismatch, so the error is read below only from a result that holds one.
    ASSERT_EQ(d.ok(), !c.error.has_value());
    if (c.error) {
      EXPECT_EQ(d.error().kind, *c.error);
    }
  }
  // Without an identity the hash covers the name hash alone.
  const auto anon =
      Destination::create(std::nullopt, Direction::In, DestinationType::Single, "app", plain)
          .value();
  // The destination hash is the first 16 bytes of the SHA-256 of the name hash when there is no
  // identity to add.
  const Hash32 digest = sha256(anon.name_hash);
  EXPECT_EQ(to_hex(anon.hash.bytes), to_hex(std::span(digest).first(16)));
  // Half an hour in milliseconds. The rotation test below relies on this default for its boundary
  // times.
  EXPECT_EQ(anon.dozizoz_interval_ms, 1'800'000u);
  EXPECT_EQ(anon.max_dozizozs, 512u);
  EXPECT_EQ(anon.proof_strategy, kProveNone);
  EXPECT_TRUE(anon.accepts_links);
  EXPECT_FALSE(anon.dozizozs_enabled);
  // Same names, other identities: same name hash, other destination hash.
  const Destination a = single_in(test::identity_of(2)), b = single_in(test::identity_of(3));
  EXPECT_EQ(a.name_hash, b.name_hash);
  EXPECT_NE(a.hash, b.hash);
}

TEST(DestinationDecrypt, GroupTokensAndIdentityCiphertextsWithEnforcement) {
  auto group = Destination::create(std::nullopt, Direction::In, DestinationType::Group, "g",
                                   std::vector<std::string>{})
                   .value();
  // The missing key is reported, not a failed decryption, so the key is looked for before the
  // ciphertext is judged.
  EXPECT_EQ(destination_decrypt(group, std::vector<std::uint8_t>(100)).error(), Kind::NoGroupKey);
  // set_group_key returns an error or nothing, so an empty optional means success. A key of 32
  // bytes is refused, the 64-byte one below is taken.
  EXPECT_EQ(set_group_key(group, std::vector<std::uint8_t>(32))->kind, Kind::InvalidGroupKeyLength);
  const std::vector<std::uint8_t> key(64, 0x5A), iv(16, 1), plain{1, 2, 3};
  ASSERT_FALSE(set_group_key(group, key).has_value());
  std::vector<std::uint8_t> tok(token_length(plain.size()));
  ASSERT_TRUE(token_encrypt(key, iv, plain, tok).ok());
  EXPECT_EQ(destination_decrypt(group, tok).value(), plain);
  // A token cut to 63 bytes and a whole one with a single flipped bit give the same kind, so a
  // caller cannot tell the two failures apart.
  EXPECT_EQ(destination_decrypt(group, std::span(tok).first(63)).error(), Kind::DecryptionFailed);
  tok[20] ^= 1;
  EXPECT_EQ(destination_decrypt(group, tok).error(), Kind::DecryptionFailed);

  const Identity id = test::identity_of(4);
  Destination single = single_in(id);
  // The key has the right length, which leaves the destination's type as the only reason to
  // refuse.
  EXPECT_EQ(set_group_key(single, key)->kind, Kind::NotGroupType);
  single.dozizozs.push_back(Dozizoz::from_private(std::array<std::uint8_t, 32>{9}, 0));
  const auto to_identity = seal_to(id, id.x25519_public(), plain);
  const auto to_dozizoz = seal_to(id, single.dozizozs[0].public_key, plain);
  // Without enforcement both ciphertexts open. The dozizoz was pushed straight into the list and
  // nothing has enabled dozizozs yet, so decryption consults the list whatever that flag says.
  EXPECT_EQ(destination_decrypt(single, to_identity).value(), plain);
  EXPECT_EQ(destination_decrypt(single, to_dozizoz).value(), plain);
  // Passing true demands a dozizoz: from here the ciphertext sealed to the identity's own key is
  // refused, though the same bytes opened a moment ago.
  ASSERT_FALSE(enable_dozizozs(single, true).has_value());
  EXPECT_EQ(destination_decrypt(single, to_identity).error(), Kind::DozizozRequired);
  EXPECT_EQ(destination_decrypt(single, to_dozizoz).value(), plain);

  auto anon = Destination::create(std::nullopt, Direction::In, DestinationType::Single, "a",
                                  std::vector<std::string>{})
                  .value();
  // An inbound SINGLE destination may be created without an identity, but it has no key to decrypt
  // with.
  EXPECT_EQ(destination_decrypt(anon, to_identity).error(), Kind::NoIdentity);
  auto out = Destination::create(id, Direction::Out, DestinationType::Single, "a",
                                 std::vector<std::string>{})
                 .value();
  EXPECT_EQ(enable_dozizozs(out, false)->kind, Kind::CannotEnableDozizozsOnOut);
}

TEST(DozizozRotation, DueByIntervalBoundedByMaxAndWipedWhenDropped) {
  Destination d = single_in(test::identity_of(5));
  const RandomSource random = counting_random();
  // A new destination counts its interval from time 0, so this is one millisecond short and the
  // next call, at exactly the interval, is due.
  rotate_dozizozs(d, 1'799'999, random);
  EXPECT_TRUE(d.dozizozs.empty());
  rotate_dozizozs(d, 1'800'000, random);
  ASSERT_EQ(d.dozizozs.size(), 1u);
  EXPECT_TRUE(d.dozizozs_dirty);
  EXPECT_EQ(d.dozizozs[0].created_ms, 1'800'000u);
  // The key is made of the first draw, all 0x01, which also shows that the earlier call that was
  // not due drew no random bytes.
  EXPECT_EQ(d.dozizozs[0].public_key, fenra::crypto::x25519_public_key(std::array<std::uint8_t, 32>{
                                          1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1,
                                          1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1}));
  // 3'599'999 - 1'800'000 is 1'799'999, again one millisecond short, now measured from the last
  // rotation.
  rotate_dozizozs(d, 3'599'999, random);
  EXPECT_EQ(d.dozizozs.size(), 1u);
  // A clock behind the last rotation counts as no time passed.
  rotate_dozizozs(d, 5, random);
  // In unsigned arithmetic 5 - 1'800'000 would wrap to a huge span and trigger a rotation here.
  EXPECT_EQ(d.dozizozs.size(), 1u);

  d.max_dozizozs = 3;
  // Four more rotations make draws 2 to 5. The list reaches its cap of three with draw 3; draws 4
  // and 5 then push out 1 and 2.
  for (std::uint64_t t = 2; t <= 5; ++t) rotate_dozizozs(d, t * 1'800'000, random);
  ASSERT_EQ(d.dozizozs.size(), 3u);
  // Newest first: the draws numbered 5, 4, 3 stay.
  EXPECT_EQ(d.dozizozs[0].private_key.bytes()[0], 5);
  EXPECT_EQ(d.dozizozs[2].private_key.bytes()[0], 3);
  // A longer list is not cut without a rotation.
  d.max_dozizozs = 1;
  // One millisecond after the rotation at 9'000'000 nothing is due, so the lowered cap has no
  // effect yet.
  rotate_dozizozs(d, 5 * 1'800'000 + 1, random);
  EXPECT_EQ(d.dozizozs.size(), 3u);
}

TEST(DozizozFile, WritesTheIndependentBytesAndLoadsThemBack) {
  const auto doc = member(load_vectors("mesh.json"), "dozizoz_files");
  const Identity id = Identity::from_private_key(bytes_member(doc, "identity_private_key")).value();
  for (const auto& c : member(doc, "cases").as_array()) {
    Destination d = single_in(id);
    for (const auto& k : member(c, "private_keys").as_array()) {
      const auto bytes = fenra::crypto::test::unhex(k.as_string());
      // The creation time 7 is there to be lost: the file does not carry it, and loaded entries
      // are expected to have 0.
      d.dozizozs.push_back(
          Dozizoz::from_private(std::span<const std::uint8_t, 32>(bytes.data(), 32), 7));
    }
    const auto file = serialize_dozizozs(d);
    ASSERT_TRUE(file.has_value());
    EXPECT_EQ(hex(*file), string_member(c, "file"));
    // Each key adds 34 bytes, a two-byte header and 32 key bytes. The msgpack array header takes
    // one byte for up to 15 entries and three beyond that, so one key gives 89 + 1 + 34 = 124
    // bytes.
    EXPECT_EQ(file->size(), 89 + (d.dozizozs.size() <= 15 ? 1 : 3) + 34 * d.dozizozs.size());

    // Loading needs only the public half of the identity, enough to verify the signature. The
    // dirty flag is set first so that its clearing by the load can be seen.
    Destination loaded = single_in(Identity::from_public_key(id.public_key()).value());
    loaded.dozizozs_dirty = true;
    const auto n = load_dozizozs(loaded, *file);
    ASSERT_TRUE(n.ok());
    EXPECT_EQ(n.value(), d.dozizozs.size());
    EXPECT_FALSE(loaded.dozizozs_dirty);
    EXPECT_EQ(loaded.dozizozs_enabled, !d.dozizozs.empty());
    const auto& publics = member(c, "public_keys").as_array();
    // The file stores private keys, so matching public keys show that loading derives them again,
    // in the same order.
    for (std::size_t i = 0; i < loaded.dozizozs.size(); ++i) {
      EXPECT_EQ(hex(loaded.dozizozs[i].public_key), publics[i].as_string());
      EXPECT_EQ(loaded.dozizozs[i].created_ms, 0u);
    }
  }
  // An identity without its private half writes nothing.
  EXPECT_FALSE(serialize_dozizozs(single_in(Identity::from_public_key(id.public_key()).value())));
}

// A file with the given entries, signed over `signed_list` by `id`.
std::vector<std::uint8_t> file_of(const Identity& id, const std::vector<std::uint8_t>& list,
                                  bool dozizozs_first,
                                  std::optional<std::vector<std::uint8_t>> signed_list = {}) {
  // The signature covers the packed list alone, without its key or length header. Passing
  // `signed_list` yields a genuine signature over bytes other than those the file carries.
  const auto sig = id.sign(signed_list ? *signed_list : list).value();
  // In msgpack 0xA9 opens a string of 9 characters, and 0xC4 0x40 below opens a binary of 64
  // bytes, the size of an Ed25519 signature.
  std::vector<std::uint8_t> sig_entry{0xA9};
  for (char ch : std::string("signature")) sig_entry.push_back(static_cast<std::uint8_t>(ch));
  sig_entry.push_back(0xC4);
  sig_entry.push_back(0x40);
  sig_entry.insert(sig_entry.end(), sig.begin(), sig.end());
  // The list's key uses the longer string form, 0xD9 and then the length 8.
  std::vector<std::uint8_t> list_entry{0xD9, 0x08};
  for (char ch : std::string("dozizozs")) list_entry.push_back(static_cast<std::uint8_t>(ch));
  list_entry.push_back(0xC4);
  // The length has a single byte, so `list` must stay within 255 bytes; the longest one used here
  // has 35.
  list_entry.push_back(static_cast<std::uint8_t>(list.size()));
  list_entry.insert(list_entry.end(), list.begin(), list.end());
  std::vector<std::uint8_t> out{0x82};
  const auto& first = dozizozs_first ? list_entry : sig_entry;
  const auto& second = dozizozs_first ? sig_entry : list_entry;
  out.insert(out.end(), first.begin(), first.end());
  out.insert(out.end(), second.begin(), second.end());
  return out;
}

TEST(DozizozFile, RefusesMalformedAndBadlySignedFilesAndKeepsTheList) {
  const Identity id = test::identity_of(6);
  // An array of one element, a binary of 0x20 = 32 bytes.
  std::vector<std::uint8_t> one{0x91, 0xC4, 0x20};
  one.insert(one.end(), 32, 0x42);
  // The header says 31 and 31 bytes follow, so the msgpack is well formed and only the key's
  // length is wrong.
  std::vector<std::uint8_t> short_key{0x91, 0xC4, 0x1F};
  short_key.insert(short_key.end(), 31, 0x42);
  // Announces two elements, the first of 32 bytes, but ends after three of them.
  const std::vector<std::uint8_t> missing{0x92, 0xC4, 0x20, 1, 2, 3};
  const std::vector<std::uint8_t> not_array{0xC0};

  Destination d = single_in(id);
  d.dozizozs.push_back(Dozizoz::from_private(std::array<std::uint8_t, 32>{1}, 5));
  d.dozizozs_enabled = false;
  struct Case {
    const char* name;
    std::vector<std::uint8_t> file;
    std::optional<Kind> error;
  };
  auto garbage_key = file_of(id, one, false);
  // Byte 0 is the map header and byte 1 the string header, so byte 2 is the first letter of the
  // key.
  garbage_key[2] = 'X';  // "Xignature"
  auto three = file_of(id, one, false);
  // The map now announces three entries while two follow.
  three[0] = 0x83;
  const auto good = file_of(id, one, false);
  // The malformed lists are signed correctly, so their rows can fail only on the data. The
  // accepted row has to stay last: all rows share `d`, and a successful load replaces the entry
  // that the refused rows expect to find untouched.
  const std::vector<Case> cases = {
      {"other bytes signed", file_of(id, one, false, not_array), Kind::InvalidSignature},
      {"31-byte element", file_of(id, short_key, false), Kind::InvalidDozizozData},
      {"declared element missing", file_of(id, missing, false), Kind::InvalidDozizozData},
      {"list is not an array", file_of(id, not_array, false), Kind::InvalidDozizozData},
      {"unknown key", garbage_key, Kind::InvalidDozizozData},
      {"three entries", three, Kind::InvalidDozizozData},
      {"truncated", std::vector<std::uint8_t>(good.begin(), good.end() - 1),
       Kind::InvalidDozizozData},
      {"empty", {}, Kind::InvalidDozizozData},
      {"keys in the other order", file_of(id, one, true), std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto n = load_dozizozs(d, c.file);
    ASSERT_EQ(n.ok(), !c.error.has_value());
    if (c.error) {
      EXPECT_EQ(n.error().kind, *c.error);
      ASSERT_EQ(d.dozizozs.size(), 1u);
      EXPECT_EQ(d.dozizozs[0].created_ms, 5u);
    } else {
      EXPECT_EQ(n.value(), 1u);
      // The loaded key has taken the place of the old one, whose first byte was 1; with a count of
      // 1 this shows replacement, not appending.
      EXPECT_EQ(d.dozizozs[0].private_key.bytes()[0], 0x42);
    }
  }
  // A correctly signed empty list empties the destination and leaves the enabled flag alone.
  d.dozizozs_enabled = false;
  // 0x90 is an empty msgpack array, a valid list of no keys, unlike the file of no bytes refused
  // above.
  ASSERT_EQ(load_dozizozs(d, file_of(id, {0x90}, false)).value(), 0u);
  EXPECT_TRUE(d.dozizozs.empty());
  EXPECT_FALSE(d.dozizozs_enabled);
  auto anon = Destination::create(std::nullopt, Direction::In, DestinationType::Single, "a",
                                  std::vector<std::string>{})
                  .value();
  // The file is properly signed, but the destination has no identity to verify it against.
  EXPECT_EQ(load_dozizozs(anon, file_of(id, one, false)).error(), Kind::NoIdentity);
}

}  // namespace
}  // namespace bravindle
