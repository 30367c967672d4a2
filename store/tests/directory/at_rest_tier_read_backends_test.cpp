// The tier-checked whole read and the descriptor DEK on the stores that hold content: the path
// follows the stored row; the viewer is refused before anything is opened; a wrong associated
// data surfaces only after authorization; sealed bytes that do not parse are never served.

#include <gtest/gtest.h>

#include <cstdint>
#include <exception>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "fenra/federation/at_rest/key_wrap.hpp"
#include "fenra/federation/at_rest/tier_read.hpp"
#include "store/tests/at_rest_blob_fixture.hpp"

namespace fenra::store::test {
namespace {

using federation::BlobError;
using federation::BlobHash;

// Each key stands for itself alone.
class OwnCollectives final : public federation::audience::AudienceResolver {
 public:
  // A one-element answer keeps each key in a collective of its own, so a grant to "phone" can't
  // reach "stranger" through a shared collective.
  std::vector<std::string> resolve_self_collective(std::string_view key_id) const override {
    return {std::string(key_id)};
  }
  // Denies every audience question, whatever the arguments, so no read in these tests can succeed
  // because a viewer was found in an audience. Sealed rows open here through grants alone.
  bool audience_walk(std::string_view, std::string_view, const std::optional<std::string>&,
                     std::string_view, bool) const override {
    return false;
  }
};

// Puts the tier-checked read on top of the backend fixture. Grants and bodies are written through
// the inherited helpers, and reads go through sealed_, which is built over the same blobs and
// directory, so whatever a test stores is what the next read sees.
template <typename Store>
class AtRestTierRead : public AtRestOnBackends<Store> {
 protected:
  void SetUp() override {
    AtRestOnBackends<Store>::SetUp();
    // A skip or fatal failure in the base SetUp returns only from that function, not from this
    // one. Without this check the lines below would build on a store that was never made ready.
    if (this->IsSkipped() || this->HasFatalFailure()) return;
    // The cascade has to exist before sealed_, whose construction dereferences cascade_.
    cascade_.emplace(this->blobs(), this->dir(), audience_);
    sealed_.emplace(
        federation::sealed_read::SealedStore{this->blobs(), this->dir(), audience_, *cascade_});
  }
  // Keeps "no associated data" apart from "empty associated data": nullopt passes an empty
  // optional on, while an empty BlobBytes passes a view of length zero. The plaintext test depends
  // on the difference.
  federation::BlobBytes read(const BlobHash& sha, std::string_view viewer,
                             const std::optional<federation::BlobBytes>& aad = std::nullopt) {
    std::optional<at_rest::ByteView> bound;
    // The view borrows the caller's bytes. A temporary argument such as bytes_of("row 13") lives
    // until the end of the full expression, which covers the read.
    if (aad) bound = at_rest::ByteView(*aad);
    return at_rest::read_blob_as_viewer(*sealed_, sha, viewer, bound);
  }
  // Runs the same read and hands back the BlobError it throws, so a test can check both the kind
  // token and the text. The bytes of a read that succeeds are dropped.
  BlobError refusal(const BlobHash& sha, std::string_view viewer,
                    const std::optional<federation::BlobBytes>& aad = std::nullopt) {
    return blob_refusal([&] { read(sha, viewer, aad); });
  }
  // Stores the text unsealed under the SHA-256 of the text itself. No grant is written, so a
  // successful read of such a row shows that the plaintext tier needs none.
  BlobHash put_plain(std::string_view text) {
    const federation::BlobBytes body = bytes_of(text);
    const BlobHash sha = crypto::sha256(body);
    this->blobs().store_blob_local(sha, federation::blob_body::Inline{body}, std::nullopt,
                                   "federation", federation::CryptoTier::Plaintext, "author");
    return sha;
  }

  // Declaration order matters: members are destroyed in reverse, so sealed_ goes first, then the
  // cascade it was built on, then the resolver given to both. The two optionals are filled in
  // SetUp because the store they use is prepared there.
  OwnCollectives audience_;
  std::optional<at_rest::StoreViewerCascade> cascade_;
  std::optional<federation::sealed_read::SealedStore> sealed_;
};

TYPED_TEST_SUITE(AtRestTierRead, ContentBackends);

TYPED_TEST(AtRestTierRead, APlaintextRowIsServedAsStoredToAnyoneButTakesNoAssociatedData) {
  const BlobHash sha = this->put_plain("public notice");
  EXPECT_EQ(this->read(sha, "anyone at all"), bytes_of("public notice"));
  // Zero bytes of associated data still count as given. The refusal depends on whether the
  // optional is set, not on its length.
  const BlobError refusal = this->refusal(sha, "anyone", federation::BlobBytes{});
  EXPECT_EQ(refusal.kind_token(), "blob_invalid_argument");
  EXPECT_EQ(std::string(refusal.what()),
            "invalid argument: blob " + base::hex_encode(sha) +
                " is recorded at the plaintext tier; associated data has nothing to bind to "
                "\u2014 a plaintext row is not sealed");
  // Nothing to describe under a key at the plaintext tier, after authorization passed.
  const BlobError descriptor =
      blob_refusal([&] { at_rest::descriptor_dek_for_blob(*this->sealed_, sha, "anyone"); });
  EXPECT_EQ(descriptor.kind_token(), "blob_invalid_argument");
}

TYPED_TEST(AtRestTierRead, ASealedRowOpensOnlyForItsViewersAndOnlyUnderItsAssociatedData) {
  const at_rest::Dek dek = fresh_dek();
  const federation::BlobBytes aad = bytes_of("row 12");
  const BlobHash sha = this->put_sealed("diary", dek, "self", aad);
  // The two rows do different jobs: the self row lets this node recover the DEK, the grant to
  // "phone" authorizes the viewer. The checks below depend on having both, since a stranger is
  // refused although the node could open the body.
  this->put_self_row(sha, dek, "self");
  this->put_device_grant(sha, "phone", this->node_keys(), dek, "self");
  const std::string hex = base::hex_encode(sha);

  EXPECT_EQ(this->read(sha, "phone", aad), bytes_of("diary"));
  // The node's own row authorizes nobody: a stranger is refused before any key is touched,
  // whatever associated data it brings.
  for (const auto& offered : {std::optional<federation::BlobBytes>{}, std::optional(aad)}) {
    // The stranger gets the same answer with the right associated data as with none, so the
    // refusal tells it nothing about whether its associated data matched.
    const BlobError stranger = this->refusal(sha, "stranger", offered);
    EXPECT_EQ(stranger.kind_token(), "blob_not_granted");
    EXPECT_EQ(std::string(stranger.what()), "viewer stranger holds no key_grant for blob " + hex);
  }
  // Nor does naming that row's recipient as the viewer.
  const std::string retention(at_rest::kSelfRetentionRecipient);
  EXPECT_EQ(this->refusal(sha, retention, aad).kind_token(), "blob_not_granted");
  EXPECT_EQ(blob_refusal([&] {
              at_rest::descriptor_dek_for_blob(*this->sealed_, sha, retention);
            }).kind_token(),
            "blob_not_granted");
  for (const auto& wrong :
       {std::optional<federation::BlobBytes>{}, std::optional(bytes_of("row 13")),
        std::optional(federation::BlobBytes{})}) {
    // Missing, different and empty associated data all fail the tag check, as the body was sealed
    // under "row 12". The viewer is authorized, so the kind is a failed seal and not
    // blob_not_granted.
    EXPECT_EQ(this->refusal(sha, "phone", wrong).kind_token(), "blob_seal_did_not_open");
  }
  // The descriptor DEK follows the same authorization.
  EXPECT_TRUE(
      std::equal(dek.bytes().begin(), dek.bytes().end(),
                 at_rest::descriptor_dek_for_blob(*this->sealed_, sha, "phone").bytes().begin()));
  EXPECT_EQ(blob_refusal([&] {
              at_rest::descriptor_dek_for_blob(*this->sealed_, sha, "stranger");
            }).kind_token(),
            "blob_not_granted");
}

// The whole read answers its plaintext in the buffer the body was read into: a body long
// enough to span many database pages comes back whole on each route, a refused open leaves
// the stored row as it was, and the bodies at the edges of the tag open or refuse as before.
TYPED_TEST(AtRestTierRead, AWholeReadOpensInItsOwnBufferAndARefusalLeavesTheRow) {
  const at_rest::Dek dek = fresh_dek();
  const federation::BlobBytes aad = bytes_of("row 12");
  // 3 * 65536 + 7 = 196615 bytes. The odd 7 keeps the body from ending on a 64 KiB boundary, where
  // a mistake in the last partial piece could go unnoticed.
  std::string large(3 * 65536 + 7, '\0');
  // Neighbouring bytes differ by 16 or 17 (the first four are 0, 16, 32, 49), so a body shifted by
  // a few bytes would not compare equal.
  for (std::size_t i = 0; i < large.size(); ++i) large[i] = static_cast<char>((i * 131) >> 3);
  const BlobHash by_self_row = this->put_sealed(large, dek, "self", aad);
  this->put_self_row(by_self_row, dek, "self");
  this->put_device_grant(by_self_row, "phone", this->node_keys(), dek, "self");
  const BlobHash by_grant = this->put_sealed(large, dek, "self", aad);
  // There is no self row for this blob, so the DEK must come from the grant, which works because
  // it is wrapped to this node's own keys. The loop below thus covers both routes to the key.
  this->put_device_grant(by_grant, "phone", this->node_keys(), dek, "self");
  for (const BlobHash& sha : {by_self_row, by_grant}) {
    EXPECT_EQ(this->read(sha, "phone", aad), bytes_of(large));
    EXPECT_EQ(this->refusal(sha, "phone", bytes_of("row 13")).kind_token(),
              "blob_seal_did_not_open");
    // The second good read is the point of the sequence: had the refused open in between altered
    // the stored bytes, the tag would no longer verify here.
    EXPECT_EQ(this->read(sha, "phone", aad), bytes_of(large));
  }

  // The sealed form of an empty text is 20 header bytes plus a 16-byte tag, 36 in all. It is the
  // shortest body that can open, and it must give empty bytes rather than a refusal.
  const BlobHash empty = this->put_sealed("", dek, "self");
  this->put_device_grant(empty, "phone", this->node_keys(), dek, "self");
  EXPECT_EQ(this->read(empty, "phone"), federation::BlobBytes{});
  // A ciphertext shorter than the tag parses as an envelope but never opens.
  const federation::BlobBytes cut = at_rest::encode_at_rest_envelope(
      at_rest::AtRestEnvelope{at_rest::Nonce{}, federation::BlobBytes(15, 0x5a)});
  // The body is 20 + 15 = 35 bytes: enough for the header, one byte short of a 16-byte tag. It
  // therefore fails as a seal that did not open, unlike a body under 20 bytes, which is reported
  // as no envelope.
  const BlobHash short_tag = crypto::sha256(cut);
  this->blobs().store_blob_local(short_tag, federation::blob_body::Inline{cut}, std::nullopt,
                                 "self", federation::CryptoTier::InvisibleEncrypted, "author");
  // Without this grant the read would stop at blob_not_granted and never reach the short tag.
  this->put_device_grant(short_tag, "phone", this->node_keys(), dek, "self");
  EXPECT_EQ(this->refusal(short_tag, "phone").kind_token(), "blob_seal_did_not_open");
}

// The placed form reads the body into the caller's memory, which it never needs zeroed, and
// answers the plaintext where it was opened there; a refused open leaves no plaintext in it,
// and a plaintext row is the placed body itself.
TYPED_TEST(AtRestTierRead, APlacedWholeReadOpensInTheCallersMemory) {
  const at_rest::Dek dek = fresh_dek();
  const federation::BlobBytes aad = bytes_of("row 12");
  std::string large(2 * 65536 + 5, '\0');
  for (std::size_t i = 0; i < large.size(); ++i) large[i] = static_cast<char>((i * 37) >> 2);
  const BlobHash sealed = this->put_sealed(large, dek, "self", aad);
  this->put_device_grant(sealed, "phone", this->node_keys(), dek, "self");
  const BlobHash plain = this->put_plain("public notice");

  std::vector<std::uint8_t> memory;
  std::size_t placed_size = 0;
  // Receives the size of the stored body, not of the plaintext, and hands out memory that starts
  // 64 bytes into the vector. The lead lets the pointer checks below tell the placed address from
  // the start of the allocation.
  const auto place = [&](std::size_t size) {
    placed_size = size;
    // Each call overwrites the whole vector and may reallocate it, so a span answered by an
    // earlier read must not be used after the next one. That is why the first answer is checked in
    // full before read_into runs again.
    memory.assign(size + 64, 0xee);  // stale bytes: the read must not rely on zeroes
    return std::span<std::uint8_t>(memory.data() + 64, size);
  };
  const auto read_into = [&](const BlobHash& sha,
                             const std::optional<federation::BlobBytes>& bound) {
    std::optional<at_rest::ByteView> view;
    if (bound) view = at_rest::ByteView(*bound);
    return at_rest::read_blob_as_viewer_into(*this->sealed_, sha, "phone", view, place);
  };

  const at_rest::WholeReadAnswer opened = read_into(sealed, aad);
  ASSERT_TRUE(std::holds_alternative<std::span<std::uint8_t>>(opened));
  const std::span<std::uint8_t> plaintext = std::get<std::span<std::uint8_t>>(opened);
  // 36 is the 20-byte envelope header plus the 16-byte tag, so 131077 bytes of text ask for 131113
  // bytes of memory.
  EXPECT_EQ(placed_size, large.size() + 36);
  // The plaintext starts at offset 84 of the vector, exactly where the ciphertext lay, which shows
  // it was opened in place and not copied to the front.
  EXPECT_EQ(plaintext.data(), memory.data() + 64 + 20);  // after the envelope header
  EXPECT_EQ(federation::BlobBytes(plaintext.begin(), plaintext.end()), bytes_of(large));

  EXPECT_EQ(blob_refusal([&] { read_into(sealed, bytes_of("row 13")); }).kind_token(),
            "blob_seal_did_not_open");
  // Copies the whole vector, lead included, and searches it for the first 64 plaintext bytes. The
  // refused read must have called place again, for otherwise the plaintext of the earlier
  // successful read would still be found here.
  const std::string left(memory.begin(), memory.end());
  EXPECT_EQ(left.find(large.substr(0, 64)), std::string::npos);

  const at_rest::WholeReadAnswer as_stored = read_into(plain, std::nullopt);
  const std::span<std::uint8_t> body = std::get<std::span<std::uint8_t>>(as_stored);
  // No header is skipped for a plaintext row: the body begins at the placed address itself, offset
  // 64.
  EXPECT_EQ(body.data(), memory.data() + 64);
  EXPECT_EQ(federation::BlobBytes(body.begin(), body.end()), bytes_of("public notice"));
}

TYPED_TEST(AtRestTierRead, RowsThatCannotBeServedAreRefusedByWhatTheStoreHolds) {
  const at_rest::Dek dek = fresh_dek();
  const auto& blobs = this->blobs();
  const BlobHash absent = crypto::sha256(bytes_of("never here"));

  const federation::BlobBytes short_body = bytes_of("short");
  const BlobHash corrupt = crypto::sha256(short_body);
  blobs.store_blob_local(corrupt, federation::blob_body::Inline{short_body}, std::nullopt, "family",
                         federation::CryptoTier::InvisibleEncrypted, "author");
  // The grant gets "phone" past authorization, so the refusal comes from the five-byte body, too
  // short for the 20-byte header.
  this->put_device_grant(corrupt, "phone", this->node_keys(), dek);

  // Only a reference is stored under this address. Its grant again rules out authorization as the
  // cause, leaving the external body as the reason for the refusal.
  const BlobHash external = crypto::sha256(bytes_of("elsewhere"));
  blobs.store_blob_local(external, federation::blob_body::External{"s3://b/k", 9, std::nullopt},
                         std::nullopt, "family", federation::CryptoTier::InvisibleEncrypted,
                         "author");
  this->put_device_grant(external, "phone", this->node_keys(), dek);

  const federation::BlobBytes community_body = at_rest::encode_at_rest_envelope(
      at_rest::aes_gcm_seal(dek.bytes(), std::nullopt, bytes_of("community post")));
  // The envelope is well formed, so the missing binding is what is wrong with this row. The viewer
  // has no grant and the resolver denies everyone, yet the expected kind is blob_backend: the
  // missing binding is reported ahead of any denial.
  const BlobHash unbound = crypto::sha256(community_body);
  blobs.store_blob_local(unbound, federation::blob_body::Inline{community_body}, std::nullopt,
                         "community", federation::CryptoTier::CommunityDek, "author");

  const auto hex = [](const BlobHash& h) { return base::hex_encode(h); };
  struct Case {
    const char* name;
    BlobHash sha;
    std::string token;
    std::string text;
  };
  // The absent blob has no grant either, and still answers blob_not_held: a row that does not
  // exist is reported as such, not as a missing grant.
  const std::vector<Case> cases = {
      {"no row and no binding", absent, "blob_not_held",
       "blob " + hex(absent) + " is not held by this substrate"},
      {"a sealed row that is no envelope", corrupt, "blob_backend",
       "backend: blob " + hex(corrupt) +
           " is recorded at tier InvisibleEncrypted but its body is not an at-rest envelope "
           "(at-rest envelope decode: body is 5 bytes, shorter than the 20-byte envelope "
           "header) \u2014 corruption, not plaintext"},
      {"an external reference", external, "blob_invalid_argument",
       "invalid argument: blob " + hex(external) +
           " is an External reference; persist does not dereference it \u2014 use get_blob to "
           "obtain the ref"},
      {"a community row without its binding", unbound, "blob_backend",
       "backend: blob " + hex(unbound) +
           " is recorded at tier CommunityDek but carries no community-DEK binding"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const BlobError refusal = this->refusal(c.sha, "phone");
    EXPECT_EQ(refusal.kind_token(), c.token);
    EXPECT_EQ(std::string(refusal.what()), c.text);
  }
}

// Many bodies read together answer each as it reads alone, in the order asked: opened bodies
// on every route, and each refusal (checks, fetch and opening) with its own kind and text.
TYPED_TEST(AtRestTierRead, ABatchedReadAnswersEachBodyAsItsOwnRead) {
  const at_rest::Dek dek = fresh_dek();
  const auto& blobs = this->blobs();
  const federation::BlobBytes aad = bytes_of("row 12");
  const BlobHash by_grant = this->put_sealed("by grant", dek, "self", aad);
  this->put_device_grant(by_grant, "phone", this->node_keys(), dek, "self");
  const BlobHash by_self_row = this->put_sealed("by self row", dek, "self", aad);
  this->put_self_row(by_self_row, dek, "self");
  this->put_device_grant(by_self_row, "phone", this->node_keys(), dek, "self");
  const BlobHash not_granted = this->put_sealed("for the tablet", dek, "self", aad);
  this->put_device_grant(not_granted, "tablet", this->node_keys(), dek, "self");
  const BlobHash plain = this->put_plain("public notice");
  const BlobHash absent = crypto::sha256(bytes_of("never here"));
  const federation::BlobBytes short_body = bytes_of("short");
  const BlobHash corrupt = crypto::sha256(short_body);
  blobs.store_blob_local(corrupt, federation::blob_body::Inline{short_body}, std::nullopt, "family",
                         federation::CryptoTier::InvisibleEncrypted, "author");
  this->put_device_grant(corrupt, "phone", this->node_keys(), dek);
  const BlobHash external = crypto::sha256(bytes_of("elsewhere"));
  blobs.store_blob_local(external, federation::blob_body::External{"s3://b/k", 9, std::nullopt},
                         std::nullopt, "family", federation::CryptoTier::InvisibleEncrypted,
                         "author");
  this->put_device_grant(external, "phone", this->node_keys(), dek);

  const federation::BlobBytes wrong_aad = bytes_of("row 13");
  struct Case {
    const char* name;
    BlobHash sha;
    std::optional<federation::BlobBytes> aad;
  };
  // Good reads and refusals alternate, so a refusal that spoiled its neighbours would show.
  // by_grant appears three times, twice with the right associated data and once with the wrong
  // one, so answers must be kept by position and not by address.
  const std::vector<Case> cases = {
      {"opened by its grant", by_grant, aad},
      {"a refused check", not_granted, aad},
      {"opened by the self row", by_self_row, aad},
      {"a wrong associated data", by_grant, wrong_aad},
      {"plaintext", plain, std::nullopt},
      {"plaintext given associated data", plain, aad},
      {"absent", absent, std::nullopt},
      {"no envelope", corrupt, std::nullopt},
      {"an external reference", external, std::nullopt},
      {"opened again after the refusals", by_grant, aad},
  };
  std::vector<at_rest::ViewerRead> reads;
  // The loop variable must stay a reference: each view points into the aad held by cases, which
  // outlives the batched call. With a copy, the views would dangle after each turn.
  for (const Case& c : cases) {
    std::optional<at_rest::ByteView> bound;
    if (c.aad) bound = at_rest::ByteView(*c.aad);
    reads.push_back({c.sha, bound});
  }
  const std::vector<at_rest::ViewerReadAnswer> answers =
      at_rest::read_blobs_as_viewer(*this->sealed_, reads, "phone");
  // Fatal, because the loop below indexes answers by the position in cases.
  ASSERT_EQ(answers.size(), cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    // The single read serves as the expected value. After the try block exactly one of the two
    // optionals is set, since any exception other than BlobError would leave the test.
    std::optional<federation::BlobBytes> alone;
    std::optional<BlobError> alone_refusal;
    try {
      alone = this->read(c.sha, "phone", c.aad);
    } catch (const BlobError& e) {
      alone_refusal = e;
    }
    if (alone) {
      ASSERT_TRUE(std::holds_alternative<federation::BlobBytes>(answers[i]));
      EXPECT_EQ(std::get<federation::BlobBytes>(answers[i]), *alone);
      continue;
    }
    ASSERT_TRUE(alone_refusal);
    // A refusal is held in its own slot as an exception pointer instead of being thrown from the
    // batch, so the other answers survive it. Checking the alternative first keeps the std::get
    // below from throwing.
    ASSERT_TRUE(std::holds_alternative<std::exception_ptr>(answers[i]));
    const BlobError batched =
        blob_refusal([&] { std::rethrow_exception(std::get<std::exception_ptr>(answers[i])); });
    EXPECT_EQ(batched.kind_token(), alone_refusal->kind_token());
    EXPECT_EQ(std::string(batched.what()), std::string(alone_refusal->what()));
  }
  // The opened ones are the stored texts, not merely equal to one another.
  EXPECT_EQ(std::get<federation::BlobBytes>(answers[0]), bytes_of("by grant"));
  // The indexes follow the order of cases: 2 is the self-row read, 4 the plaintext row, and 9 the
  // repeat of by_grant after the refusals. Reordering the table means changing them too.
  EXPECT_EQ(std::get<federation::BlobBytes>(answers[2]), bytes_of("by self row"));
  EXPECT_EQ(std::get<federation::BlobBytes>(answers[4]), bytes_of("public notice"));
  EXPECT_EQ(std::get<federation::BlobBytes>(answers[9]), bytes_of("by grant"));
  // An empty request gives an empty answer, not a refusal.
  EXPECT_TRUE(at_rest::read_blobs_as_viewer(*this->sealed_, {}, "phone").empty());
}

}  // namespace
}  // namespace fenra::store::test
