// A rendition is placed in the same crossing as its original: on the relational stores the held
// original's cohort scope is read from the blob table and binds both attestation write paths
// (admission of a replicated row, the local write); the memory store holds no blobs, so every
// rendition passes there. The rule over the scope texts and the envelope forms is checked against
// each store's own lookup.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "fenra/base/encoding.hpp"
#include "fenra/base/json/reader.hpp"
#include "fenra/crypto/hash.hpp"
#include "fenra/federation/rules/rendition_placement.hpp"
#include "fenra/records/federation_error.hpp"
#include "fenra/records/local_attestation.hpp"
#include "store/tests/blob_storage_backends_fixture.hpp"
#include "store/tests/directory_backends_fixture.hpp"
#include "store/tests/signed_attestation_rows.hpp"

namespace fenra::store::test {
namespace {

using base::json::Object;
using base::json::Value;
using federation::BlobBytes;
using federation::BlobHash;
using federation::CryptoTier;
using federation::rules::check_rendition_scope;
using records::Attestation;
using records::FederationError;

// Checks the placement rule at three levels: directly against a throwing lookup, directly against
// each blob store's own scope lookup, and through the two attestation writes that apply it. A blob
// is stored first and its digest becomes the `derived_from` of a hand-built envelope or a complete
// attestation, so blob rows and attestation rows must live in the same store. Refusals are
// compared as exact text. After a refused write the directory is read again to show that nothing
// was kept.
std::string upper(std::string text) {
  for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

std::string refused_text(std::string_view held, std::string_view given) {
  return "media source member `derived_from` refused: this node holds the original at "
         "cohort_scope `" +
         std::string(held) +
         "`; a rendition is placed in the same crossing as its original (VR 3.3.13, "
         "RUZ/MEDIA_SOURCE.md \u00a75), not `" +
         std::string(given) + "`";
}

// The media object of a rendition `digest` made from `original`.
Value rendition_media(const std::string& digest, const std::string& original) {
  // The digests are spliced in without JSON escaping, which works because the callers pass hex
  // digits. `derived_from` is the member the rule looks up; `digest` names the rendition itself.
  return base::json::parse(R"({"digest":")" + digest +
                           R"(","size":2048,"format":"image/png","derived_from":")" + original +
                           R"("})");
}

// What a check over `envelope` at `claimed` answered: "" for a pass, else the error's kind and
// display text; `lookups` counts the store reads it made.
std::string outcome_of(const federation::rules::HeldBlobScope& held, const std::string& envelope,
                       const std::string& claimed, int& lookups) {
  // Counts before delegating, so a lookup that throws is still counted. The wrapper holds `held`
  // and `lookups` by reference and is used only within this call. The count is added to, not
  // reset, so the caller starts it at zero.
  const federation::rules::HeldBlobScope counted = [&](const BlobHash& sha256) {
    ++lookups;
    return held(sha256);
  };
  try {
    check_rendition_scope(base::json::parse(envelope), claimed, counted);
    return "";
  } catch (const FederationError& error) {
    // Only a FederationError becomes text; another exception type would escape and fail the test.
    // The token and the display text are joined by one space, as in "federation_invalid_argument
    // invalid argument: ...".
    return std::string(error.kind_token()) + " " + error.what();
  }
}

// The store's failure, whatever the store, reaches the write as a backend error.
TEST(RenditionScopeRule, AFailedLookupIsABackendError) {
  // Stands in for a store whose read fails, so the case needs no real backend.
  const federation::rules::HeldBlobScope failing =
      [](const BlobHash&) -> std::optional<std::string> {
    throw federation::BlobError::backend("blob_cohort_scope: disk I/O error");
  };
  int lookups = 0;
  // The 64 digits decode to 32 bytes, so the check gets as far as the lookup. The claimed "self"
  // is never compared because the lookup throws first. The expected text is layered: the kind
  // token, the federation error's own "backend: held blob cohort_scope: ", then the blob error's
  // whole display text, which brings a second "backend: ".
  EXPECT_EQ(outcome_of(failing, R"({"media":{"derived_from":")" + std::string(64, '1') + R"("}})",
                       "self", lookups),
            "federation_backend backend: held blob cohort_scope: backend: blob_cohort_scope: disk "
            "I/O error");
  EXPECT_EQ(lookups, 1);
}

// Gives each test one store in which `hold` places originals and `dir()` takes the attestations
// that refer to them. `alice_` signs the replicated rows and k-a attests the local ones.
template <typename Store>
class RenditionPlacement : public BlobStorageOnBackends<Store> {
 protected:
  RenditionPlacement() : alice_("alice-key", 1) {}

  void SetUp() override {
    BlobStorageOnBackends<Store>::SetUp();
    // A skip or fatal failure in the base SetUp returns only from that function, so it has to be
    // tested here before the directory is used.
    if (this->IsSkipped() || this->HasFatalFailure()) return;
    put(dir(), registered_key(alice_));
    put(dir(), admissible("k-a"));
  }

  const federation::FederationDirectory& dir() const { return *this->store_.directory; }

  // Holds a blob at `scope` and answers its lower-case hex digest. The row is written in
  // plaintext and then placed at its scope past the storage floor: the rule reads the scope
  // alone, and a sealed body would only dress the fixture.
  std::string hold(const std::string& text, std::string_view scope) {
    const BlobBytes bytes(text.begin(), text.end());
    const BlobHash sha = crypto::sha256(bytes);
    this->blobs().store_blob_local(sha, federation::blob_body::Inline{bytes}, std::nullopt,
                                   "federation", CryptoTier::Plaintext, std::nullopt);
    const std::string hex = base::hex_encode(sha);
    // The row is found by the digest just stored, with `bytes_literal` writing it in the form of
    // the store's SQL. The scope goes between the quotes unchanged, so it has to be a plain word
    // such as community.
    this->store_.exec("UPDATE " + this->t("federation_blobs") + " SET cohort_scope = '" +
                      std::string(scope) + "' WHERE sha256 = " + Store::bytes_literal(hex));
    return hex;
  }

  federation::rules::HeldBlobScope lookup() const {
    return [this](const BlobHash& sha256) { return this->blobs().blob_cohort_scope(sha256); };
  }

  // A replicated score of alice's that announces a rendition of `original` at `scope`.
  Attestation replicated(std::string id, const std::string& original, std::string scope) const {
    Attestation row;
    row.attestation_id = std::move(id);
    row.attested_key_id = alice_.key_id();
    row.attestation_type = "scores";
    row.asserted_at = microsecond_now();
    // Dated thirty seconds back, so the row does not lie ahead of the clock when it is admitted.
    row.asserted_at.seconds -= 30;
    row.cohort_scope = std::move(scope);
    Object extra;
    extra.push_back("dimension", Value("trust:x:v1"));
    extra.push_back("media", rendition_media(std::string(64, 'e'), original));
    extra.push_back("evidence_refs", Value(base::json::Array{Value(std::string(64, 'e'))}));
    // Signing comes last, once the row's fields and the extra envelope members are complete.
    return signed_as(alice_, std::move(row), extra);
  }

  // A local self-scoped row of k-a's that announces a rendition of `original`.
  static records::LocalAttestationInput local(std::string id, const std::string& original) {
    records::LocalAttestationInput in;
    in.attestation_id = std::move(id);
    in.attesting_key_id = "k-a";
    in.attestation_type = "self_report";
    // The id is read back from `in` because `id` has been moved from. "l-self" gives the dimension
    // "thumb-l-self", so rows with different ids never share a dimension.
    in.attestation_envelope.dimension = "thumb-" + *in.attestation_id;
    in.attestation_envelope.media = rendition_media(std::string(64, 'f'), original);
    in.attestation_envelope.extra["evidence_refs"] =
        base::json::parse(R"([")" + std::string(64, 'f') + R"("])");
    return in;
  }

  Signer alice_;
};
TYPED_TEST_SUITE(RenditionPlacement, BlobBackends);

TYPED_TEST(RenditionPlacement, TheHeldScopeIsTheStoredRowsAndNoneWhenNotHeld) {
  const std::string sha = this->hold("original bytes", "community");
  BlobHash digest{};
  const std::vector<std::uint8_t> bytes = base::hex_decode(sha);
  std::copy(bytes.begin(), bytes.end(), digest.begin());
  EXPECT_EQ(this->blobs().blob_cohort_scope(digest), "community");
  // A digest that no row holds reads as nullopt, not as an error; the rule relies on this to let
  // such a rendition pass.
  EXPECT_EQ(this->blobs().blob_cohort_scope(BlobHash{}), std::nullopt);
}

TYPED_TEST(RenditionPlacement, TheRuleJudgesTheEnvelopeAgainstTheHeldOriginal) {
  const std::string held = this->hold("held at community", "community");
  const std::string absent(64, '7');
  const std::string hex63(63, 'a');
  const std::string hex62(62, 'a');
  // The decoder's own message is captured, not written out, so the 63-digit case follows its
  // wording. The assertion below catches a decoder that accepts an odd number of digits, which
  // would leave the text empty.
  std::string decoder_text;
  try {
    base::hex_decode(hex63);
  } catch (const base::Error& error) {
    decoder_text = error.what();
  }
  ASSERT_FALSE(decoder_text.empty());
  const auto rendition = [](const std::string& original) {
    return R"({"media":{"digest":")" + std::string(64, 'e') + R"(","derived_from":")" + original +
           R"("}})";
  };
  // `lookups` pins where the check stops. Envelopes without a textual `derived_from` pass with 0
  // reads, even when `digest` names a blob held at another scope. Malformed digests also stop at
  // 0: 63 digits fail in the decoder, while 62 decode to 31 bytes and fail the length check.
  // Well-formed digests cost exactly 1 read. Digest case does not matter, since both spellings
  // decode to the same bytes, but scope texts are compared exactly, so "Community" does not match
  // "community".
  const struct {
    const char* name;
    std::string envelope;
    std::string claimed;
    std::string outcome;
    int lookups;
  } cases[] = {
      {"no media", R"({"dimension":"d"})", "federation", "", 0},
      {"media a string", R"({"media":"x"})", "federation", "", 0},
      {"envelope not an object", R"(["media"])", "federation", "", 0},
      {"no derived_from", R"({"media":{"digest":")" + held + R"("}})", "federation", "", 0},
      {"derived_from a number", R"({"media":{"derived_from":7}})", "federation", "", 0},
      {"63 hex digits", rendition(hex63), "community",
       "federation_invalid_argument invalid argument: sha256 hex `" + hex63 + "`: " + decoder_text,
       0},
      {"62 hex digits", rendition(hex62), "community",
       "federation_invalid_argument invalid argument: sha256 hex `" + hex62 +
           "`: 31 bytes, expected 32",
       0},
      {"same scope", rendition(held), "community", "", 1},
      {"other scope", rendition(held), "federation",
       "federation_media_source_invalid " + refused_text("community", "federation"), 1},
      {"upper-case digest", rendition(upper(held)), "federation",
       "federation_media_source_invalid " + refused_text("community", "federation"), 1},
      {"scopes differ in case only", rendition(held), "Community",
       "federation_media_source_invalid " + refused_text("community", "Community"), 1},
      {"original not held", rendition(absent), "family", "", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Starts afresh for each case, because `outcome_of` only adds to it.
    int lookups = 0;
    EXPECT_EQ(outcome_of(this->lookup(), c.envelope, c.claimed, lookups), c.outcome);
    EXPECT_EQ(lookups, c.lookups);
  }
}

TYPED_TEST(RenditionPlacement, AdmissionRefusesARenditionOutsideItsOriginalsCrossing) {
  const std::string at_community = this->hold("original at community", "community");
  const std::string at_federation = this->hold("original at federation", "federation");
  const auto& dir = this->dir();

  const FederationError refused = refusal_of([&] {
    dir.apply_replicated_attestation_synced(
        records::SignedAttestation{this->replicated("r-wrong", at_community, "federation")},
        "peer-key");
  });
  EXPECT_EQ(refused.kind_token(), "federation_media_source_invalid");
  EXPECT_EQ(std::string(refused.what()), refused_text("community", "federation"));
  // The refusal comes without leaving the row behind.
  EXPECT_FALSE(dir.get_attestation("r-wrong").has_value());

  // The two ways to pass: an original held at the claimed scope, and one that is not held at all.
  // The ids take the first eight digits, so the second becomes "r-55555555".
  for (const std::string& original : {at_federation, std::string(64, '5')}) {
    SCOPED_TRACE(original);
    const std::string id = "r-" + original.substr(0, 8);
    EXPECT_TRUE(std::holds_alternative<records::Inserted>(dir.apply_replicated_attestation_synced(
        records::SignedAttestation{this->replicated(id, original, "federation")}, "peer-key")));
    EXPECT_TRUE(dir.get_attestation(id).has_value());
  }
}

TYPED_TEST(RenditionPlacement, TheLocalWriteRefusesARenditionOfAnOriginalHeldElsewhere) {
  const std::string at_family = this->hold("original at family", "family");
  const std::string at_self = this->hold("original at self", "self");
  const auto& dir = this->dir();

  // The input sets no cohort scope; the write is judged at "self", as the expected text below
  // shows.
  const FederationError refused =
      refusal_of([&] { dir.attestation_insert_local(this->local("l-wrong", at_family)); });
  EXPECT_EQ(refused.kind_token(), "federation_media_source_invalid");
  EXPECT_EQ(std::string(refused.what()), refused_text("family", "self"));
  EXPECT_FALSE(dir.get_attestation("l-wrong").has_value());
  // The rendition index must stay empty too, so a refused write leaves neither the attestation nor
  // its projection.
  EXPECT_THAT(dir.list_derived_hex(at_family), ::testing::IsEmpty());

  EXPECT_EQ(dir.attestation_insert_local(this->local("l-self", at_self)), "l-self");
  // An original that is not held passes here as it does on admission.
  EXPECT_EQ(dir.attestation_insert_local(this->local("l-absent", std::string(64, '6'))),
            "l-absent");
}

// The memory store holds no blobs: no rendition's original is held there, so a rendition at any
// scope is stored by both write paths.
class MemoryRenditions : public DirectoryOnBackends<MemoryStore> {};

// Both writes name the same original, and neither row sets a cohort scope. The replicated row must
// be reported as inserted and the local write must return the id it was given.
TEST_F(MemoryRenditions, EveryRenditionPasses) {
  const Signer alice("alice-key", 1);
  put(dir(), registered_key(alice));
  put(dir(), admissible("k-a"));
  Attestation row;
  row.attestation_id = "r-mem";
  row.attested_key_id = alice.key_id();
  row.attestation_type = "scores";
  row.asserted_at = microsecond_now();
  row.asserted_at.seconds -= 30;
  Object extra;
  extra.push_back("dimension", Value("trust:x:v1"));
  extra.push_back("media", rendition_media(std::string(64, 'e'), std::string(64, 'c')));
  extra.push_back("evidence_refs", Value(base::json::Array{Value(std::string(64, 'e'))}));
  EXPECT_TRUE(std::holds_alternative<records::Inserted>(dir().apply_replicated_attestation_synced(
      records::SignedAttestation{signed_as(alice, row, extra)}, "peer-key")));

  records::LocalAttestationInput in;
  in.attestation_id = "l-mem";
  in.attesting_key_id = "k-a";
  in.attestation_type = "self_report";
  in.attestation_envelope.dimension = "thumb";
  in.attestation_envelope.media = rendition_media(std::string(64, 'f'), std::string(64, 'c'));
  in.attestation_envelope.extra["evidence_refs"] =
      base::json::parse(R"([")" + std::string(64, 'f') + R"("])");
  EXPECT_EQ(dir().attestation_insert_local(in), "l-mem");
}

}  // namespace
}  // namespace fenra::store::test
