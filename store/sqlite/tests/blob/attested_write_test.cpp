// The attested blob write on a real store: the perceptual-hash gate before anything is stored,
// this node's claim signed and written with the row in one transaction, the announce-only path
// of a sealed tier.

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>

#include "federation/tests/blob/test_signer.hpp"
#include "fenra/base/encoding.hpp"
#include "fenra/base/json/canonical.hpp"
#include "fenra/base/json/reader.hpp"
#include "fenra/base/log.hpp"
#include "fenra/crypto/ed25519.hpp"
#include "fenra/federation/blob/attested_write.hpp"
#include "fenra/federation/blob/perceptual_hash.hpp"
#include "store/sqlite/tests/blob_storage_test_store.hpp"
#include "store/sqlite/tests/keys_test_rows.hpp"

namespace fenra::store::sqlite {
namespace {

namespace fb = federation::blob;
using blob_test::bytes_of;
using blob_test::refusal_of;
using blob_test::sha_of;

// A matcher that answers one verdict and counts what it is asked.
class FixedMatcher final : public fb::PerceptualHashMatcher {
 public:
  // The verdict comes in by value and is moved into the member, so the case table passes a copy
  // and keeps its own entry.
  FixedMatcher(fb::PerceptualHashVerdict verdict, fb::PerceptualHashMode mode, bool fails_open)
      : verdict_(std::move(verdict)), mode_(mode), fails_open_(fails_open) {}
  // Both arguments are ignored, so a different outcome between two cases comes from how the write
  // treats the verdict, the mode and fails_open, not from the body.
  fb::PerceptualHashVerdict check(const federation::BlobHash& /*sha*/,
                                  std::span<const std::uint8_t> /*body*/) const override {
    ++checks;
    return verdict_;
  }
  fb::PerceptualHashMode mode() const override { return mode_; }
  bool fails_open() const override { return fails_open_; }
  // Mutable because check() is const. The test keeps its own shared_ptr to the installed matcher
  // and reads the count through it after the write.
  mutable int checks = 0;

 private:
  fb::PerceptualHashVerdict verdict_;
  fb::PerceptualHashMode mode_;
  bool fails_open_;
};

class AttestedWriteTest : public ::testing::Test {
 protected:
  // The initializer list sets signer_ before the body runs, which key_id() needs because it
  // dereferences it. The key row has to exist before a claim names it as attester: a claim by an
  // unseeded key fails on a foreign key.
  AttestedWriteTest() : signer_(federation::blob_test::make_signer("holder", 3)) {
    key_test::seed(store_.backend(), key_test::key_record(key_id()));
  }

  std::string key_id() const { return federation::blob_test::key_id_of(*signer_); }
  SqliteBlobStorage& blobs() { return store_.storage(); }
  // This counts the whole table. The absolute counts in the tests hold because gtest builds a new
  // fixture, and with it a new store_, for each test.
  std::int64_t claims() { return store_.count("SELECT COUNT(*) FROM federation_attestations"); }
  std::int64_t rows() { return store_.count("SELECT COUNT(*) FROM federation_blobs"); }

  // Builds a write that is valid as it stands: the address is the hash of the very bytes in the
  // body. The attestation id is drawn anew on each call, so writing the same text twice yields two
  // claims rather than a clash of ids.
  fb::AttestedBlobWrite plaintext(std::string_view text) {
    fb::AttestedBlobWrite write;
    write.body = federation::blob_body::Inline{bytes_of(text)};
    write.sha256 = sha_of(bytes_of(text));
    write.cohort_scope = "federation";
    write.attestation_id = fb::random_claim_id();
    write.now = base::Instant::now();
    write.tier = federation::CryptoTier::Plaintext;
    return write;
  }

  blob_test::Store store_;
  std::shared_ptr<const records::LocalSigner> signer_;
};

// Writes once and reads back what a holder of the store would rely on: the bytes, the author, the
// signature over the envelope and the claim's columns. It then writes the same bytes again to show
// that the row is shared while claims add up.
TEST_F(AttestedWriteTest, StoresTheRowWithASignedClaimThatCoversTheStoredEnvelope) {
  fb::AttestedBlobWrite write = plaintext("hello");
  write.media_type = "text/plain";
  fb::put_blob_attested(blobs(), *signer_, write);

  EXPECT_EQ(std::get<federation::blob_body::Inline>(*blobs().get_blob(write.sha256)).bytes,
            bytes_of("hello"));
  // The write names no author, so the author found here is the signer's key.
  EXPECT_EQ(blobs().blob_provenance(write.sha256)->author_key_id, key_id());
  // The stored envelope is the one the Ed25519 signature covers, canonicalized.
  const std::string envelope =
      *store_.text("SELECT attestation_envelope FROM federation_attestations");
  // The signature covers the canonical form, not the column's text, whose members may stand in
  // another order. Verifying the raw text would fail for an envelope that is perfectly valid.
  const std::string canonical =
      base::json::jcs_canonical_bytes(base::json::parse(envelope));
  const auto signature = base::base64_decode(
      *store_.text("SELECT scrub_signature_classical FROM federation_attestations"));
  // The span only views the characters of canonical, so that string must stay alive as a named
  // local until the verification returns.
  EXPECT_TRUE(crypto::ed25519_verify(
      signer_->public_key(),
      {reinterpret_cast<const std::uint8_t*>(canonical.data()), canonical.size()}, signature));
  // Joining four columns with spaces lets one comparison check them all. The last two words are
  // the cohort scope and the tier, which both read federation here.
  EXPECT_EQ(*store_.text("SELECT attesting_key_id || ' ' || attestation_id || ' ' || "
                         "cohort_scope || ' ' || tier FROM federation_attestations"),
            key_id() + " " + fb::claim_id_text(write.attestation_id) + " federation federation");
  // The size in the envelope is the byte count of the body: "hello" gives 5.
  EXPECT_NE(envelope.find("\"size\":5"), std::string::npos);

  // The same bytes again: one row, a second claim.
  fb::put_blob_attested(blobs(), *signer_, plaintext("hello"));
  EXPECT_EQ(rows(), 1);
  EXPECT_EQ(claims(), 2);
}

// The same write object is sent twice, and only the store changes in between. The first attempt is
// refused as NotHeld, the second succeeds, so the presence of the row alone decides.
TEST_F(AttestedWriteTest, SealedTierOnlyAnnouncesBytesAlreadyHeld) {
  const federation::BlobBytes envelope = blob_test::seal("secret");
  fb::AttestedBlobWrite write;
  write.body = federation::blob_body::Inline{envelope};
  write.sha256 = sha_of(envelope);
  write.cohort_scope = "self";
  write.attestation_id = fb::random_claim_id();
  write.now = base::Instant::now();
  write.tier = federation::CryptoTier::InvisibleEncrypted;
  // Nothing stored yet: not held, no claim.
  EXPECT_EQ(refusal_of([&] { fb::put_blob_attested(blobs(), *signer_, write); }).kind(),
            federation::BlobError::Kind::NotHeld);
  EXPECT_EQ(claims(), 0);

  // Places the ciphertext directly, as a sealing step would, without a claim. The count of 1 below
  // therefore comes from the announcement alone.
  store_.put_inline(envelope, "invisible_encrypted", "self");
  fb::put_blob_attested(blobs(), *signer_, write);
  EXPECT_EQ(claims(), 1);
  EXPECT_EQ(blobs().blob_provenance(write.sha256)->author_key_id, key_id());
}

TEST_F(AttestedWriteTest, ASignerWithoutItsPostQuantumKeyAnnouncesNothing) {
  const auto classical = federation::blob_test::make_signer("plain", 11, false);
  const federation::BlobError error =
      refusal_of([&] { fb::put_blob_attested(blobs(), *classical, plaintext("x")); });
  EXPECT_EQ(error.class_token(), "blob_attestation_emission_failed");
  // The row must be absent too, not just the claim: a failed emission may not leave bytes stored
  // that nobody announced.
  EXPECT_EQ(rows(), 0);
  EXPECT_EQ(claims(), 0);
}

// Runs one write per combination of verdict, mode and fails_open, and checks four results: the
// refusal, the row count, the log line and that the matcher was asked exactly once.
TEST_F(AttestedWriteTest, ThePerceptualHashGateDecidesBeforeAnythingIsStored) {
  using Mode = fb::PerceptualHashMode;
  namespace v = fb::perceptual_hash_verdict;
  const fb::PerceptualHashHit hit{federation::HashDatabaseId{"db-1"}, 0.5, 0.9};
  struct Case {
    std::string name;
    fb::PerceptualHashVerdict verdict;
    Mode mode;
    bool fails_open;
    std::optional<std::string> refusal;   // class token and text; none: stored
    std::optional<std::string> warning;   // the logged line; none: silent
  };
  // The flags are crossed on purpose. A rejection refuses even under alert-only with fail-open, a
  // hit follows the mode and ignores fails_open, and fails_open matters only when the matcher is
  // unreachable.
  const Case cases[] = {
      {"clean", v::Clean{}, Mode::Enforce, false, std::nullopt, std::nullopt},
      {"rejected under alert-only", v::Rejected{"bad bytes"}, Mode::AlertOnly, true,
       "blob_invalid_argument invalid argument: perceptual_hash matcher rejected body: bad bytes",
       std::nullopt},
      {"unreachable, fail-closed", v::Unreachable{"timeout"}, Mode::Enforce, false,
       "blob_backend backend: perceptual_hash matcher unreachable (fail-closed): timeout",
       std::nullopt},
      {"unreachable, fail-open", v::Unreachable{"timeout"}, Mode::Enforce, true, std::nullopt,
       "WARN fenra_persist::federation::blobs: fenra-persist v3.6.0 perceptual_hash matcher "
       "unreachable (fail-open) detail=timeout sha256_prefix=PREFIX"},
      {"hit, enforcing, fail-open", v::Hit{hit}, Mode::Enforce, true,
       "blob_hash_matched_known_bad hash matched known-bad database HashDatabaseId(\"db-1\") "
       "(score 0.5 >= threshold 0.9)",
       std::nullopt},
      // The score below its threshold is logged as reported: the matcher decides what a hit is.
      {"hit, alert-only", v::Hit{hit}, Mode::AlertOnly, false, std::nullopt,
       "WARN fenra_persist::federation::blobs: fenra-persist v3.6.0 perceptual_hash matcher hit "
       "(alert-only) database=db-1 score=0.5 threshold=0.9 sha256_prefix=PREFIX"},
  };
  // Numbers the bodies "body 0", "body 1" and so on. A repeated body would share its address with
  // an earlier row, and the count would not rise for an accepted write.
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto matcher = std::make_shared<FixedMatcher>(c.verdict, c.mode, c.fails_open);
    blobs().install_perceptual_hash_matcher(matcher);
    const fb::AttestedBlobWrite write = plaintext("body " + std::to_string(n++));
    // Sixteen hex digits are the first eight bytes of the hash. They are known only at run time,
    // so the table holds the word PREFIX in their place.
    const std::string prefix = base::hex_encode(write.sha256).substr(0, 16);
    const std::int64_t before = rows();
    base::log::Capture capture;
    std::optional<std::string> refused;
    // Caught by hand because half of the cases expect no exception; refused then stays empty and
    // equals the empty refusal of the case.
    try {
      fb::put_blob_attested(blobs(), *signer_, write);
    } catch (const federation::BlobError& error) {
      refused = std::string(error.class_token()) + " " + error.what();
    }
    EXPECT_EQ(matcher->checks, 1);
    EXPECT_EQ(refused, c.refusal);
    EXPECT_EQ(rows(), before + (c.refusal ? 0 : 1));
    std::vector<std::string> warnings;
    for (const std::string& line : capture.lines()) {
      if (line.find("perceptual_hash") != std::string::npos) warnings.push_back(line);
    }
    if (c.warning) {
      std::string expected = *c.warning;
      // Both warning texts contain PREFIX. In a new case without it, find would return npos and
      // replace would throw std::out_of_range.
      expected.replace(expected.find("PREFIX"), 6, prefix);
      // Comparing whole vectors also fails when the same warning is logged twice.
      EXPECT_EQ(warnings, std::vector<std::string>{expected});
    } else {
      EXPECT_TRUE(warnings.empty());
    }
  }

  // Ciphertext and references are never shown to the matcher; an empty slot passes silently.
  const auto matcher = std::make_shared<FixedMatcher>(v::Rejected{"no"}, Mode::Enforce, false);
  blobs().install_perceptual_hash_matcher(matcher);
  fb::AttestedBlobWrite external = plaintext("ref");
  // Only the body is replaced, the address stays the hash of "ref". The installed matcher would
  // reject and enforce, so a write that consulted it would throw here.
  external.body = federation::blob_body::External{"https://example.invalid/x", 3, std::nullopt};
  fb::put_blob_attested(blobs(), *signer_, external);
  EXPECT_EQ(matcher->checks, 0);
  // A null matcher empties the slot, so the next write runs with no gate and must log nothing
  // about it.
  blobs().install_perceptual_hash_matcher(nullptr);
  base::log::Capture silent;
  fb::put_blob_attested(blobs(), *signer_, plaintext("free"));
  for (const std::string& line : silent.lines()) {
    EXPECT_EQ(line.find("perceptual_hash"), std::string::npos) << line;
  }
}

}  // namespace
}  // namespace fenra::store::sqlite
