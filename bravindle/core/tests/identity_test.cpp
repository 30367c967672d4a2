#include "bravindle/core/identity.hpp"

#include <gtest/gtest.h>

#include <vector>

#include "crypto/tests/test_support.hpp"
#include "fixtures.hpp"

namespace bravindle {
namespace {

using fenra::crypto::test::bytes_member;
using fenra::crypto::test::hex;
using fenra::crypto::test::load_vectors;
using fenra::crypto::test::member;
using fenra::crypto::test::string_member;

using Kind = CoreCryptoError::Kind;

std::vector<std::uint8_t> seal(const Identity& to, std::span<const std::uint8_t> plain) {
  std::array<std::uint8_t, 32> eph;
  std::array<std::uint8_t, 16> iv;
  secure_random(eph);
  secure_random(iv);
  return identity_encrypt(to, eph, iv, plain).value();
}

TEST(Identity, KeysHashesSignaturesAndCiphertextsMatchTheIndependentVectors) {
  const auto doc = load_vectors("mesh.json");
  for (const auto& c : member(doc, "identities").as_array()) {
    const auto id = Identity::from_private_key(bytes_member(c, "private_key"));
    ASSERT_TRUE(id.ok());
    EXPECT_EQ(hex(id->public_key()), string_member(c, "public_key"));
    EXPECT_EQ(hex(id->hash()), string_member(c, "identity_hash"));
    const auto message = bytes_member(c, "message");
    const auto signature = id->sign(message);
    ASSERT_TRUE(signature.has_value());
    EXPECT_EQ(hex(*signature), string_member(c, "signature"));

    // The public form verifies the same signature and has the same hash.
    const auto pub = Identity::from_public_key(bytes_member(c, "public_key"));
    ASSERT_TRUE(pub.ok());
    EXPECT_FALSE(pub->has_private_key());
    EXPECT_EQ(pub->hash(), id->hash());
    EXPECT_TRUE(pub->verify(message, *signature));
    EXPECT_FALSE(pub->sign(message).has_value());

    const auto eph = bytes_member(c, "ephemeral_secret");
    const auto plain = bytes_member(c, "plaintext");
    const auto ct = identity_encrypt(pub.value(), std::span<const std::uint8_t, 32>(eph.data(), 32),
                                     bytes_member(c, "iv"), plain);
    ASSERT_TRUE(ct.ok());
    EXPECT_EQ(hex(ct.value()), string_member(c, "ciphertext"));
    const auto opened = decrypt(id.value(), bytes_member(c, "ciphertext"));
    ASSERT_TRUE(opened.ok());
    EXPECT_EQ(opened.value(), plain);
  }
}

TEST(Identity, KeyBytesAreCheckedForLengthAndPoint) {
  EXPECT_EQ(Identity::from_public_key(std::vector<std::uint8_t>(63)).error(),
            Kind::InvalidKeyLength);
  EXPECT_EQ(Identity::from_public_key(std::vector<std::uint8_t>(65)).error(),
            Kind::InvalidKeyLength);
  EXPECT_EQ(Identity::from_private_key(std::vector<std::uint8_t>(63)).error(),
            Kind::InvalidKeyLength);
  // An Ed25519 half with y = 2 is not on the curve.
  std::vector<std::uint8_t> bad(64, 0);
  bad[32] = 2;
  EXPECT_EQ(Identity::from_public_key(bad).error(), Kind::InvalidKeyMaterial);
  EXPECT_EQ(CoreCryptoError(Kind::InvalidKeyMaterial).display(), "Invalid key material");
}

TEST(Identity, CiphertextSizesFreshnessAndRefusals) {
  const Identity id = test::identity_of(3);
  EXPECT_EQ(seal(id, {}).size(), 96u);
  EXPECT_EQ(seal(id, std::vector<std::uint8_t>(16)).size(), 112u);
  const std::vector<std::uint8_t> plain{1, 2, 3};
  const auto a = seal(id, plain), b = seal(id, plain);
  EXPECT_NE(a, b);
  EXPECT_EQ(decrypt(id, a).value(), plain);
  EXPECT_EQ(decrypt(id, b).value(), plain);

  EXPECT_EQ(decrypt(id, std::span(a).first(95)).error(), Kind::DecryptionFailed);
  auto tampered = a;
  tampered.back() ^= 1;
  EXPECT_EQ(decrypt(id, tampered).error(), Kind::DecryptionFailed);
  EXPECT_EQ(decrypt(test::identity_of(4), a).error(), Kind::DecryptionFailed);
  // The private half is checked before the length.
  const Identity pub = Identity::from_public_key(id.public_key()).value();
  EXPECT_EQ(decrypt(pub, std::vector<std::uint8_t>(95)).error(), Kind::NoPrivateKey);
  EXPECT_EQ(
      identity_encrypt(id, std::array<std::uint8_t, 32>{}, std::vector<std::uint8_t>(15), plain)
          .error(),
      Kind::EncryptionFailed);
  EXPECT_FALSE(id.verify(plain, std::vector<std::uint8_t>(63)));
}

TEST(IdentityDecrypt, TriesDozizozsInOrderThenTheIdentityKey) {
  const Identity id = test::identity_of(5);
  const Identity pub = Identity::from_public_key(id.public_key()).value();
  std::vector<Dozizoz> dozizozs;
  dozizozs.push_back(Dozizoz::from_private(std::array<std::uint8_t, 32>{1}, 10));
  dozizozs.push_back(Dozizoz::from_private(std::array<std::uint8_t, 32>{2}, 20));
  // Sealed to the second dozizoz, salted with the identity's hash as a sender does it.
  const std::vector<std::uint8_t> plain{9, 8, 7};
  std::array<std::uint8_t, 32> eph{};
  eph[0] = 77;
  const auto shared = fenra::crypto::x25519(eph, dozizozs[1].public_key);
  fenra::crypto::SecretBytes<64> key;
  hkdf_derive(shared.bytes(), ByteView(id.hash()), std::nullopt, key.mutable_bytes());
  std::vector<std::uint8_t> ct(32 + token_length(plain.size()));
  const auto eph_pub = fenra::crypto::x25519_public_key(eph);
  std::copy(eph_pub.begin(), eph_pub.end(), ct.begin());
  const std::array<std::uint8_t, 16> iv{4};
  ASSERT_TRUE(token_encrypt(key.bytes(), iv, plain, std::span(ct).subspan(32)).ok());

  for (const Identity* who : {&id, &pub}) {
    const auto opened = identity_decrypt(*who, ct, dozizozs);
    ASSERT_TRUE(opened.ok());
    EXPECT_EQ(opened->plaintext, plain);
    ASSERT_TRUE(opened->dozizoz.has_value());
    EXPECT_EQ(*opened->dozizoz, dozizoz_id(dozizozs[1].public_key));
  }

  // Sealed to the identity key: the dozizozs do not open it, the identity key does.
  const auto direct = seal(id, plain);
  const auto opened = identity_decrypt(id, direct, dozizozs);
  ASSERT_TRUE(opened.ok());
  EXPECT_FALSE(opened->dozizoz.has_value());
  // Without the private half only a dozizoz could open it.
  EXPECT_EQ(identity_decrypt(pub, direct, dozizozs).error(), Kind::DecryptionFailed);
  EXPECT_EQ(identity_decrypt(id, std::span(direct).first(95), dozizozs).error(),
            Kind::DecryptionFailed);
}

TEST(AnnouncedDestinationMatches, BindsTheHashToNameAndKey) {
  const Identity id = test::identity_of(6);
  const NameHash name{1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
  const NameHash other{1, 2, 3, 4, 5, 6, 7, 8, 9, 11};
  DestinationHash dest;
  const Hash32 digest = sha256_parts({name, id.hash()});
  std::copy_n(digest.begin(), 16, dest.bytes.begin());
  const auto pk = id.public_key();
  const std::vector<std::uint8_t> app{0xAA};
  const auto good = announced_destination_matches(dest, pk, name, app);
  EXPECT_TRUE(good.matches);
  EXPECT_EQ(good.app_data, app);
  EXPECT_EQ(good.public_key, pk);
  EXPECT_FALSE(announced_destination_matches(dest, pk, other, app).matches);
}

TEST(FindByIdentity, FirstValidMatchAndTheTwoMisses) {
  const Identity a = test::identity_of(7), b = test::identity_of(8);
  PublicKeyBytes invalid = a.public_key();
  std::fill(invalid.begin() + 32, invalid.end(), 0);
  invalid[32] = 2;  // not a point
  const std::vector<PeerIdentityEntry> entries = {{{0x01}, invalid, 1},
                                                  {{0x02}, b.public_key(), 2},
                                                  {{0x03}, a.public_key(), 3},
                                                  {{0x04}, a.public_key(), 4}};
  const auto found = find_by_identity(&a, entries);
  ASSERT_TRUE(found.ok());
  EXPECT_EQ(found->bytes, std::vector<std::uint8_t>{0x03});
  EXPECT_EQ(found->flag, 3);
  EXPECT_EQ(find_by_identity(&a, std::span(entries).first(2)).error(), PeerIdentityMiss::NoMatch);
  EXPECT_EQ(find_by_identity(nullptr, entries).error(), PeerIdentityMiss::InputsMissing);
  EXPECT_EQ(find_by_identity(&a, entries, true).error(), PeerIdentityMiss::InputsMissing);
}

}  // namespace
}  // namespace bravindle
