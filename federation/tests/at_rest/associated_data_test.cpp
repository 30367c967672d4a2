// Associated data of sealed chunks, manifest children and descriptors, and the STREAM nonce
// check that opens one chunk of a sealed stream.

#include "fenra/federation/at_rest/associated_data.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "fenra/base/encoding.hpp"
#include "fenra/crypto/aead.hpp"

namespace fenra::federation::at_rest {
namespace {

// Keys built here differ only in their fill byte, so dek_of(5) against dek_of(6) is enough to
// stand for two different DEKs.
std::array<std::uint8_t, 32> dek_of(std::uint8_t fill) {
  std::array<std::uint8_t, 32> dek{};
  dek.fill(fill);
  return dek;
}

// Takes the top byte first, so 5 becomes seven zero bytes and then 0x05 whatever the host's byte
// order. The shift is signed because the loop ends when it drops from 0 to -8.
BlobBytes u64be(std::uint64_t value) {
  BlobBytes out;
  for (int shift = 56; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(value >> shift));
  return out;
}

// Joins the parts with no separator or length of its own, so an expected layout has to spell out
// each length prefix as a u64be part.
BlobBytes concat(std::initializer_list<BlobBytes> parts) {
  BlobBytes out;
  for (const BlobBytes& part : parts) out.insert(out.end(), part.begin(), part.end());
  return out;
}

BlobBytes text(std::string_view value) { return BlobBytes(value.begin(), value.end()); }

// A chunk sealed the way the stream writers seal it: its STREAM nonce, the chunk's associated
// data.
AtRestEnvelope stream_sealed(std::span<const std::uint8_t, 32> dek, std::string_view stream,
                             std::uint64_t epoch, std::uint32_t counter, bool last,
                             const BlobBytes& aad, std::string_view plaintext) {
  AtRestEnvelope envelope;
  // The nonce has to be stored before the seal on the next line, which reads it back from the
  // envelope.
  envelope.nonce = stream_nonce(dek, stream, epoch, counter, last);
  envelope.ciphertext = crypto::aes256_gcm_seal_with_aad(dek, envelope.nonce, aad, text(plaintext));
  return envelope;
}

// Runs a step that must throw and hands back the error so the caller can check kind and text. Only
// BlobError is caught; another exception type leaves the helper and fails the test. When nothing
// is thrown the failure is recorded and a dummy error keeps the caller's later checks running.
BlobError blob_failure(const std::function<void()>& step) {
  try {
    step();
  } catch (const BlobError& error) {
    return error;
  }
  ADD_FAILURE() << "no blob error";
  return BlobError::backend("none");
}

TEST(AtRestAssociatedData, ChunkAndManifestChildLayouts) {
  // Label, caller length, caller bytes, stream length, stream bytes, sequence: 22 + 8 + 0 + 8 + 2
  // + 8 = 48 bytes.
  const BlobBytes expected_chunk =
      concat({text("fenra-persist:chunk:v1"), u64be(0), u64be(2), text("s1"), u64be(5)});
  EXPECT_EQ(expected_chunk.size(), 48u);
  EXPECT_EQ(chunk_aad(std::nullopt, "s1", 5), expected_chunk);
  // Absent caller data and an empty view encode alike, as length zero with no bytes, so the two
  // cannot be told apart from the associated data.
  EXPECT_EQ(chunk_aad(ByteView(), "s1", 5), expected_chunk);

  // The 0x00 and 0xff bytes show that caller data is copied as raw bytes and not cut short or
  // re-encoded as text.
  const BlobBytes caller = {0x00, 0xff, 0x10};
  EXPECT_EQ(chunk_aad(ByteView(caller), "stream", 9),
            concat({text("fenra-persist:chunk:v1"), u64be(3), caller, u64be(6), text("stream"), u64be(9)}));
  const BlobBytes child = manifest_child_aad(ByteView(caller), "stream", 9);
  EXPECT_EQ(child, concat({text("fenra-persist:manifest-child:v1"), u64be(3), caller, u64be(6),
                           text("stream"), u64be(9)}));
  // The 31-byte label and three 8-byte integers give 55; the caller data adds 3 and the stream id
  // 6, making 64.
  EXPECT_EQ(child.size(), 55u + 3 + 6);
  // Both sides get the same inputs, so the label alone keeps a manifest child from being accepted
  // in place of a chunk.
  EXPECT_NE(child, chunk_aad(ByteView(caller), "stream", 9));
  // The length prefixes keep caller data and stream id apart.
  EXPECT_NE(chunk_aad(ByteView(text("ab")), "c", 0), chunk_aad(ByteView(text("a")), "bc", 0));
}

TEST(AtRestAssociatedData, SealedDescriptorBindsTheBlobAddress) {
  BlobHash sha{};
  // Bytes 0 to 31 are all different, so a reordered or shifted hash would show up in the
  // comparison below.
  for (std::size_t i = 0; i < sha.size(); ++i) sha[i] = static_cast<std::uint8_t>(i);
  const BlobBytes aad = sealed_descriptor_aad(sha);
  // A 26-byte label plus the 32-byte hash. The hash has a fixed width, so the layout carries no
  // length prefix.
  ASSERT_EQ(aad.size(), 58u);
  EXPECT_EQ(aad, concat({text("fenra.sealed_descriptor.v1"), BlobBytes(sha.begin(), sha.end())}));
}

TEST(AtRestStreamNonce, CounterAndFlagSitAfterTheDerivedPrefix) {
  const auto dek = dek_of(9);
  // Four different counter bytes make the byte order visible: 0x01 lands at index 7 and 0x04 at
  // index 10, which is big-endian. The 12-byte nonce is thus a 7-byte prefix, a 4-byte counter and
  // a 1-byte flag.
  const Nonce first = stream_nonce(dek, "s", 3, 0x01020304, false);
  const Nonce last = stream_nonce(dek, "s", 3, 0x01020304, true);
  EXPECT_EQ(first[7], 0x01);
  EXPECT_EQ(first[10], 0x04);
  EXPECT_EQ(first[11], 0);
  EXPECT_EQ(last[11], 1);
  EXPECT_TRUE(std::equal(first.begin(), first.begin() + 7, last.begin()));
  // The prefix depends on the key, the stream and the epoch.
  for (const Nonce& other : {stream_nonce(dek, "s", 4, 0x01020304, false),
                             stream_nonce(dek, "t", 3, 0x01020304, false),
                             stream_nonce(dek_of(8), "s", 3, 0x01020304, false)}) {
    // Each candidate changes one input and keeps the counter and flag, so the first seven bytes
    // are the only place where a difference can show.
    EXPECT_FALSE(std::equal(first.begin(), first.begin() + 7, other.begin()));
  }
}

TEST(AtRestStreamNonce, CheckOpensOnlyAChunkSealedForItsStreamEpochAndKey) {
  const auto dek = dek_of(5);
  BlobHash chunk{};
  // A fixed fill, not a digest of the envelope, yet the check below succeeds: here the hash serves
  // to name the chunk in error messages.
  chunk.fill(0xee);
  const std::string hex = base::hex_encode(chunk);
  const BlobBytes aad = chunk_aad(std::nullopt, "s1", 7);
  const AtRestEnvelope sealed = stream_sealed(dek, "s1", 2, 7, true, aad, "chunk seven");

  // Neither the counter nor the last flag is passed in. The slot {7, true} is recovered from the
  // envelope's nonce and returned with the plaintext.
  const OpenedStreamChunk opened = check_stream_nonce(dek, "s1", 2, chunk, sealed, aad);
  EXPECT_EQ(opened.plaintext, text("chunk seven"));
  EXPECT_EQ(opened.slot, (StreamNonceSlot{7, true}));

  const std::string not_stream = "backend: stream chunk " + hex +
                                 " carries a nonce that is not the STREAM nonce of its stream, "
                                 "epoch and DEK (VR 5.3.3.1; FenraPersist#969)";
  struct Case {
    const char* what;
    std::function<void()> open;
  };
  // Each case changes one of epoch, stream and key and leaves the envelope and associated data
  // alone. Under another key the AEAD would refuse too, but the expected kind is Backend, so the
  // nonce mismatch is what gets reported.
  const Case moved[] = {
      {"other epoch", [&] { check_stream_nonce(dek, "s1", 3, chunk, sealed, aad); }},
      {"other stream", [&] { check_stream_nonce(dek, "s2", 2, chunk, sealed, aad); }},
      {"other key", [&] { check_stream_nonce(dek_of(6), "s1", 2, chunk, sealed, aad); }},
  };
  for (const Case& c : moved) {
    const BlobError error = blob_failure(c.open);
    EXPECT_EQ(error.kind(), BlobError::Kind::Backend) << c.what;
    EXPECT_EQ(std::string(error.what()), not_stream) << c.what;
  }

  AtRestEnvelope bad_flag = sealed;
  // Only 0 and 1 are valid in the flag byte. The prefix and counter are still right here, so the
  // refusal has its own message instead of the general nonce mismatch.
  bad_flag.nonce[11] = 2;
  EXPECT_EQ(std::string(blob_failure([&] { check_stream_nonce(dek, "s1", 2, chunk, bad_flag, aad); }).what()),
            "backend: stream chunk " + hex +
                " carries a nonce whose flag byte is not a STREAM flag (VR 5.3.3.1; FenraPersist#969)");

  // Right nonce, wrong associated data (another position) or altered bytes: the AEAD refuses.
  for (const auto& [what, envelope, data] :
       {std::tuple<const char*, AtRestEnvelope, BlobBytes>{"other seq", sealed, chunk_aad(std::nullopt, "s1", 8)},
        std::tuple<const char*, AtRestEnvelope, BlobBytes>{"tampered", [&] { auto e = sealed; e.ciphertext.back() ^= 1; return e; }(), aad}}) {
    const BlobError error = blob_failure([&] { check_stream_nonce(dek, "s1", 2, chunk, envelope, data); });
    // A failed tag has a kind of its own, apart from the Backend errors for a wrong nonce. The
    // text is the same for both cases, since a tag failure does not tell wrong associated data
    // from altered ciphertext.
    EXPECT_EQ(error.kind(), BlobError::Kind::SealDidNotOpen) << what;
    EXPECT_EQ(error.kind_token(), "blob_seal_did_not_open");
    EXPECT_EQ(std::string(error.what()),
              "blob " + hex +
                  " did not open: authorized, but the AEAD tag did not verify \u2014 almost always "
                  "an associated-data mismatch, not a permissions problem");
  }
}

}  // namespace
}  // namespace fenra::federation::at_rest
