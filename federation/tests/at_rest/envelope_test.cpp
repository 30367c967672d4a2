// The at-rest envelope: layout, seal and open under associated data, the stored-body checks of
// sealed reads, and the plaintext-tier refusal.

#include "fenra/federation/at_rest/envelope.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "fenra/base/encoding.hpp"

namespace fenra::federation::at_rest {
namespace {

using Kind = AtRestCryptoError::Kind;

// Keys differ only by their fill byte, so key_of(3) and key_of(4) are two unrelated AES keys,
// while two calls with the same fill give the same key.
std::array<std::uint8_t, 32> key_of(std::uint8_t fill) {
  std::array<std::uint8_t, 32> key{};
  key.fill(fill);
  return key;
}

ByteView bytes(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// The body is filled with 0xab and head then overwrites its start, so head must not be longer than
// length or the copy would run past the vector. A head that contains a zero byte needs an explicit
// string_view length, because a plain literal would be cut at that zero.
BlobBytes body_of(std::string_view head, std::size_t length) {
  BlobBytes body(length, 0xab);
  std::copy(head.begin(), head.end(), body.begin());
  return body;
}

// Returns the caught error so that a test can check both its kind and its text. An exception of an
// unrelated type is not caught here and fails the test by escaping. If nothing is thrown, the
// failure is recorded and a placeholder error is returned, so the caller's own checks will usually
// fail as well.
AtRestCryptoError crypto_failure(const std::function<void()>& step) {
  try {
    step();
  } catch (const AtRestCryptoError& error) {
    return error;
  }
  ADD_FAILURE() << "no at-rest crypto error";
  return AtRestCryptoError::crypto("none");
}

// The counterpart of crypto_failure for calls that report a BlobError, which the stored-body
// checks do even when the cause is an envelope decode error.
BlobError blob_failure(const std::function<void()>& step) {
  try {
    step();
  } catch (const BlobError& error) {
    return error;
  }
  ADD_FAILURE() << "no blob error";
  return BlobError::backend("none");
}

TEST(AtRestEnvelope, SealedBodyIsMagicNonceCiphertextAndRoundTrips) {
  const auto key = key_of(7);
  // The empty plaintext is the lower edge: its body still holds prefix, nonce and tag, and opening
  // it must give an empty result rather than a refusal.
  for (std::string_view plaintext : {std::string_view(""), std::string_view("marker-plaintext")}) {
    const AtRestEnvelope sealed = aes_gcm_seal(key, std::nullopt, bytes(plaintext));
    const BlobBytes body = encode_at_rest_envelope(sealed);
    // The overhead is 8 prefix bytes, a 12-byte nonce and the 16-byte GCM tag, 36 in all. The
    // empty text gives a 36-byte body and the 16-character marker gives 52. It is an ASSERT
    // because the lines below index into the body.
    ASSERT_EQ(body.size(), plaintext.size() + 36);
    EXPECT_EQ(std::string(body.begin(), body.begin() + 6), "FNBLOB");
    // Bytes 6 and 7 belong to the eight-byte prefix that parsing compares as a whole, as the
    // refusals of 02 00 and 01 01 further down show.
    EXPECT_EQ(body[6], 0x01);
    EXPECT_EQ(body[7], 0x00);
    EXPECT_TRUE(std::equal(sealed.nonce.begin(), sealed.nonce.end(), body.begin() + 8));
    const AtRestEnvelope parsed = parse_at_rest_envelope(body);
    EXPECT_EQ(parsed, sealed);
    EXPECT_EQ(encode_at_rest_envelope(parsed), body);
    const BlobBytes opened = aes_gcm_open(key, std::nullopt, parsed);
    EXPECT_EQ(std::string(opened.begin(), opened.end()), plaintext);
    // The in-place form sees the same envelope inside the body and opens it into a buffer.
    const AtRestEnvelopeView view = parse_at_rest_envelope_view(body);
    EXPECT_EQ(view.nonce, sealed.nonce);
    // Comparing addresses, not contents, proves that the view borrows the body's memory: the
    // ciphertext starts at offset 20, after 8 prefix and 12 nonce bytes. The body must therefore
    // outlive the view.
    EXPECT_EQ(view.ciphertext.data(), body.data() + 20);
    EXPECT_EQ(BlobBytes(view.ciphertext.begin(), view.ciphertext.end()), sealed.ciphertext);
    // Checked before the buffer is used, since the in-place open writes into memory that the
    // caller has sized beforehand.
    ASSERT_EQ(opened_size(view), plaintext.size());
    BlobBytes into(plaintext.size());
    aes_gcm_open_into(key, std::nullopt, view, into);
    EXPECT_EQ(into, opened);
  }
}

// A GCM nonce used twice under one key would expose how the two plaintexts differ, so sealing
// equal text under an equal key must still give a new nonce, and with it a different ciphertext.
TEST(AtRestEnvelope, EverySealDrawsItsOwnNonce) {
  const auto key = key_of(1);
  const AtRestEnvelope first = aes_gcm_seal(key, std::nullopt, bytes("same"));
  const AtRestEnvelope second = aes_gcm_seal(key, std::nullopt, bytes("same"));
  EXPECT_NE(first.nonce, second.nonce);
  EXPECT_NE(first.ciphertext, second.ciphertext);
}

TEST(AtRestEnvelope, ParseRefusesShortAndForeignBodies) {
  struct Case {
    BlobBytes body;
    std::string message;
  };
  // Length is tested before the prefix: the 19-byte body, one short of the header, and the empty
  // one both report their size. The 40-byte bodies are long enough and differ from the prefix in
  // byte 6 or byte 7 alone. The lower-case one has exactly 20 bytes, so it too reaches the prefix
  // comparison.
  const Case cases[] = {
      {body_of("FNBLOB\x01", 19), "body is 19 bytes, shorter than the 20-byte envelope header"},
      {body_of("", 0), "body is 0 bytes, shorter than the 20-byte envelope header"},
      {body_of(std::string_view("FNBLOB\x02\x00", 8), 40),
       "body does not carry the at-rest envelope magic prefix"},
      {body_of(std::string_view("FNBLOB\x01\x01", 8), 40),
       "body does not carry the at-rest envelope magic prefix"},
      {body_of("fnblob", 20), "body does not carry the at-rest envelope magic prefix"},
  };
  for (const Case& c : cases) {
    // Both parsers must refuse with the same kind and text, so a caller can switch between the
    // copying and the in-place form without a change in its errors.
    for (const bool in_place : {false, true}) {
      const AtRestCryptoError error = crypto_failure([&] {
        if (in_place) {
          parse_at_rest_envelope_view(c.body);
        } else {
          parse_at_rest_envelope(c.body);
        }
      });
      EXPECT_EQ(error.kind(), Kind::EnvelopeDecode);
      EXPECT_EQ(error.what(), "at-rest envelope decode: " + c.message);
    }
  }
}

TEST(AtRestEnvelope, HeaderOnlyBodyParsesEmptyAndDoesNotOpen) {
  // Twenty bytes is the smallest body that parses, because parsing looks at the header only. The
  // missing 16-byte tag is noticed when the envelope is opened, hence the different error kind
  // below.
  const BlobBytes body = body_of(std::string_view("FNBLOB\x01\x00", 8), 20);
  const AtRestEnvelope parsed = parse_at_rest_envelope(body);
  EXPECT_TRUE(parsed.ciphertext.empty());
  const AtRestCryptoError error = crypto_failure([&] { aes_gcm_open(key_of(1), std::nullopt, parsed); });
  EXPECT_EQ(error.kind(), Kind::SealDidNotOpen);
  EXPECT_EQ(std::string(error.what()),
            "at-rest seal did not open: aes-gcm open: AES-256-GCM open failed (tag mismatch or "
            "malformed ciphertext)");
}

TEST(AtRestEnvelope, AssociatedDataBindsTheSeal) {
  const auto key = key_of(3);
  const BlobBytes a = {'A'};
  const BlobBytes b = {'B'};
  const AtRestEnvelope under_a = aes_gcm_seal(key, ByteView(a), bytes("bound"));
  EXPECT_EQ(aes_gcm_open(key, ByteView(a), under_a), BlobBytes({'b', 'o', 'u', 'n', 'd'}));

  const AtRestCryptoError wrong = crypto_failure([&] { aes_gcm_open(key, ByteView(b), under_a); });
  EXPECT_EQ(wrong.kind(), Kind::SealDidNotOpen);
  // Calling rfind with position 0 can match only at the start, so a result of 0 means that the
  // message begins with this text; whatever follows it is left open.
  EXPECT_EQ(std::string(wrong.what()).rfind(
                "at-rest seal did not open: aes-gcm open under associated data refused (AES-256-GCM "
                "open (with AAD) failed (tag mismatch, wrong AAD, or malformed ciphertext)): the "
                "viewer was authorized, but the bytes did not belong to the row they arrived on",
                0),
            0u)
      << wrong.what();
  // The in-place open refuses with the same text and leaves nothing in the buffer.
  const BlobBytes body = encode_at_rest_envelope(under_a);
  // The buffer has the five bytes of "bound" and starts as 0xee, so the zeros expected after the
  // refusal prove that it was cleared and not merely left untouched.
  BlobBytes into(5, 0xee);
  const AtRestCryptoError wrong_in_place = crypto_failure(
      [&] { aes_gcm_open_into(key, ByteView(b), parse_at_rest_envelope_view(body), into); });
  EXPECT_EQ(std::string(wrong_in_place.what()), std::string(wrong.what()));
  EXPECT_EQ(into, BlobBytes(5, 0));
  // Leaving out the data that the seal was made under is refused too, but the message starts with
  // the plain "aes-gcm open: " because no associated data was passed.
  const AtRestCryptoError absent = crypto_failure([&] { aes_gcm_open(key, std::nullopt, under_a); });
  EXPECT_EQ(absent.kind(), Kind::SealDidNotOpen);
  EXPECT_EQ(absent.message().rfind("aes-gcm open: ", 0), 0u);

  // An empty value authenticates like none at all, but takes the associated-data path.
  const AtRestEnvelope unbound = aes_gcm_seal(key, std::nullopt, bytes("x"));
  // ByteView() fills the optional with an empty view, which is not the same as std::nullopt. GCM
  // computes the same tag for zero bytes of associated data as for none, so seals cross over in
  // both directions.
  EXPECT_EQ(aes_gcm_open(key, ByteView(), unbound), BlobBytes({'x'}));
  const AtRestEnvelope empty_bound = aes_gcm_seal(key, ByteView(), bytes("y"));
  EXPECT_EQ(aes_gcm_open(key, std::nullopt, empty_bound), BlobBytes({'y'}));

  // A flipped ciphertext bit or another key fail the same way.
  AtRestEnvelope tampered = under_a;
  // The flip is made on a copy, so under_a is still intact for the wrong-key check that follows.
  tampered.ciphertext[0] ^= 1;
  EXPECT_EQ(crypto_failure([&] { aes_gcm_open(key, ByteView(a), tampered); }).kind(),
            Kind::SealDidNotOpen);
  EXPECT_EQ(crypto_failure([&] { aes_gcm_open(key_of(4), ByteView(a), under_a); }).kind(),
            Kind::SealDidNotOpen);
}

TEST(AtRestEnvelope, ErrorsLeaveTheCascadeAsBackendErrors) {
  // Each layer puts its own prefix before the text it wraps: the blob error's "backend: ", then
  // the cascade step, then the crypto error's own text. The original kind survives only in that
  // text, since the outer kind is Backend.
  const BlobError crypto = at_rest_crypto_error(AtRestCryptoError::seal_did_not_open("aes-gcm open: x"));
  EXPECT_EQ(crypto.kind(), BlobError::Kind::Backend);
  EXPECT_EQ(std::string(crypto.what()),
            "backend: at-rest cascade crypto: at-rest seal did not open: aes-gcm open: x");
  const BlobError directory = at_rest_directory_error(
      records::FederationError(records::federation_error::Backend{"down"}));
  EXPECT_EQ(std::string(directory.what()), "backend: at-rest cascade directory: backend: down");
}

TEST(AtRestEnvelope, StoredBodyChecksOfSealedReads) {
  BlobHash sha{};
  sha.fill(0xcd);
  const std::string hex = base::hex_encode(sha);

  // The plaintext size is the stored size less the 36 bytes of overhead: 36 gives 0 and 100 gives
  // 64. A stored size of 35 has no valid answer and must be refused instead of subtracted.
  EXPECT_EQ(sealed_plaintext_size(sha, CryptoTier::CommunityDek, 36), 0u);
  EXPECT_EQ(sealed_plaintext_size(sha, CryptoTier::InvisibleEncrypted, 100), 64u);
  EXPECT_EQ(std::string(blob_failure([&] { sealed_plaintext_size(sha, CryptoTier::CommunityDek, 35); }).what()),
            "backend: blob " + hex + " is recorded at tier CommunityDek but is shorter than an envelope");

  // At 40 bytes the body passes the length check, so the refusal comes from the prefix and its
  // decode reason appears inside the blob error.
  const BlobBytes foreign = body_of("plain text, not sealed", 40);
  const BlobError blob = blob_failure([&] { sealed_blob_envelope(sha, CryptoTier::InvisibleEncrypted, foreign); });
  EXPECT_EQ(blob.kind(), BlobError::Kind::Backend);
  EXPECT_EQ(std::string(blob.what()),
            "backend: blob " + hex +
                " is recorded at tier InvisibleEncrypted but its body is not an at-rest envelope "
                "(at-rest envelope decode: body does not carry the at-rest envelope magic prefix) "
                "\u2014 corruption, not plaintext");
  EXPECT_EQ(std::string(blob_failure([&] { sealed_chunk_envelope(sha, CryptoTier::CommunityDek, body_of("x", 3)); }).what()),
            "backend: stream chunk " + hex +
                " is recorded at tier CommunityDek but is not an envelope (at-rest envelope "
                "decode: body is 3 bytes, shorter than the 20-byte envelope header)");
  EXPECT_EQ(std::string(blob_failure([&] { community_chunk_binding(sha, std::nullopt); }).what()),
            "backend: stream chunk " + hex + " is recorded at community_dek but carries no epoch binding");
  // The first argument decides whether there is a binding at all: the same three values with false
  // give std::nullopt, which community_chunk_binding refuses above.
  const std::optional<BlobEpochBinding> binding = seal_epoch_binding(true, "c1", "me", 4);
  EXPECT_EQ(community_chunk_binding(sha, binding), (BlobEpochBinding{"c1", "me", 4}));
  EXPECT_EQ(seal_epoch_binding(false, "c1", "me", 4), std::nullopt);

  const BlobBytes sealed = encode_at_rest_envelope(aes_gcm_seal(key_of(2), std::nullopt, bytes("ok")));
  EXPECT_EQ(sealed_blob_envelope(sha, CryptoTier::CommunityDek, sealed), parse_at_rest_envelope(sealed));
}

TEST(AtRestEnvelope, PlaintextTierRefusesAnyAssociatedData) {
  BlobHash sha{};
  sha[0] = 0x01;
  // With no associated data the call must return quietly; an exception here would escape and fail
  // the test.
  refuse_plaintext_seal(sha, std::nullopt);
  // An empty view still counts as associated data being present. The refusal depends on whether
  // the optional is set, not on how many bytes it holds.
  const BlobError error = blob_failure([&] { refuse_plaintext_seal(sha, ByteView()); });
  EXPECT_EQ(error.kind(), BlobError::Kind::InvalidArgument);
  EXPECT_EQ(std::string(error.what()),
            "invalid argument: blob " + base::hex_encode(sha) +
                " is at the plaintext tier; associated data has nothing to bind to \u2014 a "
                "plaintext row is not sealed");
}

}  // namespace
}  // namespace fenra::federation::at_rest
