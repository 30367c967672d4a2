// The texts of the media stack's refusals: each kind's words and fields, a stream id in its
// debug form, the subscriber named before the stream, and the wrapping kinds keeping the error
// they wrap.

#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>

#include "fenra/edge/media/media_errors.hpp"
#include "fenra/edge/mls/layer_error.hpp"

namespace fenra::edge::media {
namespace {

TEST(MediaErrors, AvSessionKindsAndTexts) {
  using K = AvSessionError::Kind;
  struct Case {
    AvSessionError error;
    K kind;
    // The argument given to the factory, unaltered, or empty for the kinds that take none. The
    // full text is built around it.
    const char* detail;
    const char* text;
  };
  const Case cases[] = {
      {AvSessionError::missing_kem_key("joiner k-b"), K::MissingKemKey, "joiner k-b",
       "joiner k-b lacks ML-KEM-768 \u2014 required by ciphersuite 0x004D (HNDL discipline)"},
      {AvSessionError::welcome_malformed("truncated"), K::WelcomeMalformed, "truncated",
       "welcome bytes malformed: truncated"},
      {AvSessionError::no_joiner_material(), K::NoJoinerMaterial, "",
       "joiner has no pre-staged KeyPackage material \u2014 construct via AvSession::new_joiner"},
      {AvSessionError::welcome_rejected("epoch"), K::WelcomeRejected, "epoch",
       "welcome rejected by MLS layer: epoch"},
      {AvSessionError::inviter_not_resolvable("k-x"), K::InviterNotResolvable, "k-x",
       "welcome inviter not directory-resolvable: k-x"},
      {AvSessionError::inviter_signature_rejected(), K::InviterSignatureRejected, "",
       "welcome inviter signature rejected (VR 5.4.4)"},
      {AvSessionError::already_initialized(), K::AlreadyInitialized, "",
       "session already initialized \u2014 process_welcome is single-shot"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.error.kind(), c.kind) << c.text;
    EXPECT_EQ(c.error.detail(), c.detail) << c.text;
    // Compares characters; EXPECT_EQ on two C strings would compare their addresses.
    EXPECT_STREQ(c.error.what(), c.text);
    // Only the kind that wraps a layer error, tested after this loop, carries one.
    EXPECT_EQ(c.error.mls_error(), nullptr) << c.text;
  }

  const mls::MlsLayerError layer(mls::MlsLayerError::Kind::MemberNotFound, "k-c");
  const AvSessionError wrapped = AvSessionError::mls(layer);
  EXPECT_EQ(wrapped.kind(), K::Mls);
  // The wrapper's text is a prefix plus the layer's full message, while the bare "k-c" stays
  // reachable through mls_error() below.
  EXPECT_EQ(std::string(wrapped.what()), "MLS layer error: " + std::string(layer.what()));
  // Stops the test on null, because the next lines dereference the pointer.
  ASSERT_NE(wrapped.mls_error(), nullptr);
  EXPECT_EQ(wrapped.mls_error()->kind(), mls::MlsLayerError::Kind::MemberNotFound);
  EXPECT_EQ(wrapped.mls_error()->text(), "k-c");
}

TEST(MediaErrors, AStreamIdIsWrittenInItsDebugForm) {
  // A zero id still prints all 32 bytes, in decimal and separated by a comma and a space.
  EXPECT_EQ(stream_id_debug(StreamId{}),
            "StreamId([0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, "
            "0, 0, 0, 0, 0, 0, 0])");
  StreamId id{};
  // Runs from 7 at index 0 to 31 * 8 + 7 = 255 at index 31, the largest value a byte holds. Every
  // byte is different, so a swapped or skipped one would show, and the values cover one, two and
  // three digits.
  for (std::size_t i = 0; i < id.size(); ++i) id[i] = static_cast<std::uint8_t>(i * 8 + 7);
  EXPECT_EQ(stream_id_debug(id),
            "StreamId([7, 15, 23, 31, 39, 47, 55, 63, 71, 79, 87, 95, 103, 111, 119, 127, 135, "
            "143, 151, 159, 167, 175, 183, 191, 199, 207, 215, 223, 231, 239, 247, 255])");
}

TEST(MediaErrors, RelayKindsNameTheSubscriberBeforeTheStream) {
  StreamId stream{};
  // Marks both ends of the id, so it differs from an all-zero one and from its own reverse.
  stream[0] = 1;
  stream[31] = 255;
  // The expected texts reuse the formatter, whose output the test above pins literally; this test
  // is then about the words and the order around it.
  const std::string s = stream_id_debug(stream);
  using K = RelayError::Kind;
  struct Case {
    RelayError error;
    K kind;
    const char* subscriber;
    // A std::string, since these texts are joined at run time from the formatted id; comparing it
    // with what() compares contents.
    std::string text;
  };
  const Case cases[] = {
      {RelayError::no_roster(stream), K::NoRoster, "", "stream " + s + " has no subscriber roster"},
      {RelayError::not_subscribed("k-a", stream), K::NotSubscribed, "k-a",
       "subscriber k-a not subscribed to stream " + s},
      {RelayError::no_transit_key("k-a", stream), K::NoTransitKey, "k-a",
       "no transit key for subscriber k-a on stream " + s},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.error.kind(), c.kind) << c.text;
    // Empty for a missing roster, which concerns the stream as a whole and names no subscriber.
    EXPECT_EQ(c.error.subscriber(), c.subscriber) << c.text;
    EXPECT_EQ(c.error.stream(), stream) << c.text;
    EXPECT_EQ(c.error.what(), c.text);
    EXPECT_EQ(c.error.cause(), nullptr) << c.text;
  }

  // Held through a shared pointer to const, so the test and the error can own the same exception
  // together.
  const auto cause = std::make_shared<const std::runtime_error>("aead tag length 15");
  const RelayError sealed = RelayError::outer_seal_failed(cause);
  EXPECT_EQ(sealed.kind(), K::OuterSealFailed);
  EXPECT_STREQ(sealed.what(), "outer seal failed: aead tag length 15");
  // Compares addresses: the error must hand back the very object it was given, and a copy with the
  // same text would fail.
  EXPECT_EQ(sealed.cause(), cause.get());
}

}  // namespace
}  // namespace fenra::edge::media
