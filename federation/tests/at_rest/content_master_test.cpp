// The content master's row rules: the first row's posture, the decoding of a software row and
// its refusals, and the hardware-rooted resolution (remembered once derived, never re-minted).

#include "fenra/federation/at_rest/content_master.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>

#include "fenra/base/encoding.hpp"

namespace fenra::federation::at_rest {
namespace {

// Stands in for the platform's hardware seed. The counters are mutable because derive is const,
// and fail can be switched between calls to make the seed unreachable while a resolver still holds
// the source.
class FakeSource : public HardwareContentMasterSource {
 public:
  Derived derive(bool create) const override {
    // Counted before the fail check, so refused derivations show up in the totals as well.
    ++calls;
    if (create) ++creating;
    if (fail) throw base::Error("seed absent");
    Derived out{"hardware-blob-storage seed=fenralens-secrets-seed context=content-at-rest-master-v1", {}};
    out.key.fill(0x5a);
    return out;
  }
  mutable std::atomic<int> calls{0};
  mutable std::atomic<int> creating{0};
  std::atomic<bool> fail{false};
};

// Returns the AtRestCryptoError that a step throws, for checks on kind and text; other exception
// types pass through and fail the test.
AtRestCryptoError failure(const std::function<void()>& step) {
  try {
    step();
  } catch (const AtRestCryptoError& error) {
    return error;
  }
  ADD_FAILURE() << "no at-rest crypto error";
  return AtRestCryptoError::crypto("none");
}

TEST(ContentMaster, FirstRowIsHardwareWhenTheSourceDerivesElseSoftwareWithTheReason) {
  const ContentMasterRecord software = new_content_master_row(nullptr);
  EXPECT_EQ(software.key_kind, "software");
  // An ASSERT, because the next line dereferences the optional.
  ASSERT_TRUE(software.master_key_b64);
  EXPECT_EQ(base::base64_decode(*software.master_key_b64).size(), 32u);
  EXPECT_EQ(software.descriptor,
            "software content-at-rest master (hardware content master unavailable: no "
            "hardware-backed secure storage on this platform (no TPM / Keystore / Secure Enclave))");
  // Two software rows must not share a key, which a constant or cached master would make them do.
  EXPECT_NE(new_content_master_row(nullptr).master_key_b64, software.master_key_b64);

  FakeSource source;
  const ContentMasterRecord hardware = new_content_master_row(&source);
  // A hardware row stores no key bytes, only the source's descriptor, so the key has to be derived
  // again whenever the row is resolved.
  EXPECT_EQ(hardware, (ContentMasterRecord{"hardware", std::nullopt,
                                           "hardware-blob-storage seed=fenralens-secrets-seed "
                                           "context=content-at-rest-master-v1"}));
  // Writing the first row is the one place in these tests where the source is asked with create
  // set.
  EXPECT_EQ(source.creating, 1);
  // A source that throws does not stop the first row: the result falls back to software, and the
  // exception's text becomes the reason in the descriptor.
  source.fail = true;
  EXPECT_EQ(new_content_master_row(&source).descriptor,
            "software content-at-rest master (hardware content master unavailable: seed absent)");
}

TEST(ContentMaster, SoftwareRowsDecodeOrAreRefused) {
  std::array<std::uint8_t, 32> key{};
  key.fill(9);
  EXPECT_EQ(decode_content_master_row("software", base::base64_encode(key)), key);
  struct Case {
    const char* kind;
    std::optional<std::string> b64;
    std::string message;
  };
  // Each row breaks one rule: key bytes must be present, be valid base64 and decode to exactly 32
  // bytes, and the kind is matched with case, so "Software" is unknown.
  const Case cases[] = {
      {"software", std::nullopt, "content master row says software but carries no key bytes"},
      {"software", std::string("!!"), "content-master b64: "},
      {"software", base::base64_encode(std::vector<std::uint8_t>(31, 1)),
       "content master is 31 bytes, expected 32"},
      {"Software", base::base64_encode(key), "content master row has unknown key_kind \"Software\""},
  };
  for (const Case& c : cases) {
    const AtRestCryptoError error = failure([&] { decode_content_master_row(c.kind, c.b64); });
    EXPECT_EQ(error.kind(), AtRestCryptoError::Kind::Crypto);
    // rfind with position 0 tests for a prefix. That leaves the decoder's own wording after
    // "content-master b64: " open.
    EXPECT_EQ(error.message().rfind(c.message, 0), 0u) << error.what();
  }
}

TEST(ContentMaster, HardwareRowIsDerivedOnceAndNeverReminted) {
  auto source = std::make_shared<FakeSource>();
  const ContentMasterRecord row{"hardware", std::nullopt, "hw"};

  source->fail = true;
  const ContentMasterResolver unreachable(source);
  // Two attempts on one resolver show that it asks the source again after a failure, which brings
  // calls to 2.
  for (int i = 0; i < 2; ++i) {
    const AtRestCryptoError error = failure([&] { unreachable.content_master_key_from_row(row); });
    EXPECT_EQ(std::string(error.what()),
              "at-rest crypto: content master is recorded hardware-rooted but the hardware-sealed "
              "seed cannot be reached on this host \u2014 refusing to re-mint over a corpus sealed "
              "under it (BLOB_ENCRYPTION_AT_REST.md \u00a711.7)");
  }
  EXPECT_EQ(source->calls, 2);  // a failure is not remembered
  // Resolving a recorded row must not ask for creation: a newly made seed would give a different
  // master, and content sealed under the old one would no longer open.
  EXPECT_EQ(source->creating, 0);

  source->fail = false;
  // A new resolver starts with nothing remembered, so its first resolution has to reach the
  // source.
  const ContentMasterResolver resolver(source);
  ContentMasterKey expected{};
  expected.fill(0x5a);
  EXPECT_EQ(resolver.content_master_key_from_row(row), expected);
  source->fail = true;  // the platform is not asked again
  EXPECT_EQ(resolver.content_master_key_from_row(row), expected);
  // Two failures and one success make 3. The second resolution added no call, and it returned the
  // key although the source would now have thrown.
  EXPECT_EQ(source->calls, 3);
  EXPECT_EQ(source->creating, 0);

  // No source at all: a hardware row cannot be resolved on this host.
  const ContentMasterResolver none(nullptr);
  EXPECT_EQ(failure([&] { none.content_master_key_from_row(row); }).kind(), AtRestCryptoError::Kind::Crypto);
}

}  // namespace
}  // namespace fenra::federation::at_rest
