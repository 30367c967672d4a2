// This node's custody report over a real SQLite or PostgreSQL blob store (the community "c1"
// whose member device "amy-phone" is this node's viewer key): the refusals, each storing
// nothing, then the reports that pass, read back with the custody rules' strict reader. The
// emission signs with a real hybrid identity; the row it writes is kept by a directory double.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "engine/tests/authored_rows.hpp"
#include "engine/tests/test_signers.hpp"
#include "fenra/crypto/hash.hpp"
#include "fenra/engine/engine_services.hpp"
#include "fenra/engine/key_id.hpp"
#include "fenra/engine/put_custody_ack.hpp"
#include "fenra/federation/at_rest/envelope.hpp"
#include "fenra/records/federation_error.hpp"
#include "fenra/store/common/blob/row_rules.hpp"
#include "store/tests/at_rest_blob_fixture.hpp"
#include "store/tests/stream_seal_fixture.hpp"

namespace fenra::engine {
namespace {

namespace blob = federation::blob;
using blob::CustodyAckState;
using federation::BlobBytes;
using federation::BlobHash;
using federation::CryptoTier;
using records::FederationError;

constexpr CustodyAckState kHere = CustodyAckState::Here;
constexpr CustodyAckState kNone = CustodyAckState::None;

// Gives the full error text without the kind token, which callers put in front. The texts are
// compared whole, so the wording and the dash must match byte for byte.
std::string malformed(const std::string& reason) {
  return "invalid argument: custody_ack_malformed: " + reason +
         " (custody:ack:v1, VR 3.1.3.3) \u2014 a malformed custody report is refused, never read "
         "as an absent one";
}

using test::AuthoredRows;

// The engine view over the fixture's stores; nothing here adopts or announces.
class StoreView final : public AdoptEngine {
 public:
  // Keeps references only, so the stores, directory and resolver must outlive the view.
  StoreView(const federation::BlobStorage& blobs, const federation::FederationDirectory& dir,
            const federation::audience::AudienceResolver& audience)
      : blobs_(blobs), dir_(dir), audience_(audience) {}
  const federation::BlobStorage& blobs() const override { return blobs_; }
  const federation::FederationDirectory& directory() const override { return dir_; }
  const federation::audience::AudienceResolver& audience() const override { return audience_; }
  // Does nothing, where the members for announcing throw: a report may call this one without
  // failing the test.
  void resolve_minter_sentinel() const override {}
  // Throws a std::logic_error, which refusal() does not catch, so a report that asked for an
  // announcing signer would fail its test instead of looking like a refusal.
  const records::LocalSigner* announcing_signer() const override { throw unused(); }
  std::string local_derived_key_id() const override { throw unused(); }
  // Answers that there is no disk pressure reading, and own_key_test() below returns an empty
  // function; neither throws.
  std::optional<federation::audience::DiskPressureSnapshot> disk_pressure() const override {
    return std::nullopt;
  }
  std::function<bool(std::string_view)> own_key_test() const override { return {}; }
  federation::SignedHoldsBytesClaim emit_holds_bytes_claim(const BlobHash&, std::string,
                                                           base::Instant, std::string,
                                                           std::uint64_t,
                                                           const records::LocalSigner&) const override {
    throw unused();
  }

 private:
  static std::logic_error unused() { return std::logic_error("a custody report adopts nothing"); }
  const federation::BlobStorage& blobs_;
  const federation::FederationDirectory& dir_;
  const federation::audience::AudienceResolver& audience_;
};

// The base class depends on the template parameter, so its members have to be reached through
// this-> here and in the tests.
template <typename Store>
class CustodyAck : public store::test::StreamSealOnBackends<Store> {
 protected:
  void SetUp() override {
    store::test::StreamSealOnBackends<Store>::SetUp();
    // A skip or fatal failure in the base SetUp returns from that function alone. Without this
    // check the lines below would go on to use a store that may not have been opened.
    if (this->IsSkipped() || this->HasFatalFailure()) return;
    // The blob store opens sealed content as this viewer. One test changes the id to show what a
    // viewer without a grant is told, then sets it back.
    this->store_.backend->set_node_key_id("amy-phone");
    // Built here and not in the constructor because the view binds references to stores that the
    // base SetUp prepares; the optional allows for that delay.
    view_.emplace(this->blobs(), this->dir(), this->audience_);
    // Emitted rows go to the double, while blobs and lookups come from the real store through
    // view_. A test can thus count what was filed by the size of authored_->rows.
    services_.directory = authored_;
    services_.local_signer = node_.local;
    services_.classical_signer = node_.classical;
  }

  std::string ack(const BlobHash& sha, CustodyAckState state,
                  std::optional<std::string> scope = std::nullopt,
                  std::optional<std::string> target = std::nullopt,
                  std::optional<BlobBytes> aad = std::nullopt) {
    // The optional arguments are passed on as they are, so leaving one out tests what the report
    // derives from the stored blob.
    return put_custody_ack(*view_, services_, sha, state, scope, target, aad);
  }
  // The refusal's "{kind} | {text}"; "filed" when the report was emitted.
  std::string refusal(const std::function<void()>& fn) {
    try {
      fn();
    } catch (const FederationError& error) {
      // The kind is joined to the text so that one string comparison covers both. Exceptions of
      // other types are not caught and fail the test.
      return std::string(error.kind_token()) + " | " + error.what();
    }
    return "filed";
  }
  // The one row emitted last, read back as a report.
  blob::CustodyReport read_back(const std::string& id) {
    EXPECT_FALSE(authored_->rows.empty());
    const records::Attestation& row = authored_->rows.back();
    EXPECT_EQ(row.attestation_id, id);
    EXPECT_EQ(row.attestation_type, "scores");
    // The expected signer id is derived from the same services the report was signed with, not
    // written out by hand.
    EXPECT_EQ(row.attesting_key_id, federation_key_id_of(services_));
    // The reading is a variant, and a CustodyReport is the one alternative accepted here; a row
    // that parses as anything else is reported as a failure.
    const blob::CustodyReading reading = blob::parse_custody_report(row);
    const auto* report = std::get_if<blob::CustodyReport>(&reading);
    if (report == nullptr) {
      ADD_FAILURE() << "not a well-formed custody report";
      // The function returns a value, so a fatal assertion cannot be used here; an empty report is
      // returned after the failure is recorded.
      return {};
    }
    return *report;
  }
  const records::Attestation& last_row() const { return authored_->rows.back(); }
  BlobHash put_plain(std::string_view text, std::string scope) {
    const BlobBytes body = store::test::bytes_of(text);
    // The blob's address is the SHA-256 of exactly the bytes stored inline.
    const BlobHash sha = crypto::sha256(body);
    // The scope is stored without naming a community, so a report on a "community" blob made here
    // has to be given its target.
    this->blobs().store_blob_local(sha, federation::blob_body::Inline{body}, std::nullopt, scope,
                                   CryptoTier::Plaintext, std::nullopt);
    return sha;
  }
  std::vector<BlobHash> chunk_shas(std::string_view stream) const {
    std::vector<BlobHash> out;
    // Keeps the order in which the store lists the stream's chunks, so an index into the result
    // picks a chunk by its place in the stream.
    for (const federation::StreamChunk& chunk : this->blobs().stream_chunks(stream).chunks)
      out.push_back(chunk.chunk_sha);
    return out;
  }

  test::Identity node_ = test::make_identity("custody-node", 11);
  std::shared_ptr<AuthoredRows> authored_ = std::make_shared<AuthoredRows>();
  EngineServices services_;
  std::optional<StoreView> view_;
};
TYPED_TEST_SUITE(CustodyAck, store::test::BlobBackends);

TYPED_TEST(CustodyAck, RefusalsComeBeforeAnythingIsSigned) {
  const BlobHash absent = crypto::sha256(store::test::bytes_of("never stored"));
  // Held at cohort "community" but tied to none, which the last two cases rely on.
  const BlobHash unbound = this->put_plain("unbound community bytes", "community");
  // The call is stored as a function so that it runs inside refusal(), where its exception is
  // turned into text.
  struct Case {
    const char* name;
    std::function<void()> call;
    std::string refusal;
  };
  // Shared by the first two cases: `here` without a row gets this answer whether or not a cohort
  // is given, so the missing row is what gets reported.
  const std::string not_held =
      "federation_invalid_argument | invalid argument: custody_ack_here_not_held: this node holds "
      "no row for the blob, so it cannot report `here` (VR 3.1.3.3)";
  const std::string bad = "federation_invalid_argument | ";
  // The first five cases use a blob with no row, where the cohort must come from the caller. The
  // last two use a held row, whose own cohort decides: "self" contradicts it, and leaving the
  // cohort out gets as far as the missing community.
  const std::vector<Case> cases = {
      {"here without a row", [&] { this->ack(absent, kHere); }, not_held},
      {"here without a row, cohort given", [&] { this->ack(absent, kHere, "self"); }, not_held},
      {"none without a row or cohort", [&] { this->ack(absent, kNone); },
       bad + malformed("with no row held, a `none` report names the blob's cohort")},
      {"none without a row at a cohort no blob has", [&] { this->ack(absent, kNone, "affiliations"); },
       bad + malformed("cohort \"affiliations\" is not self | family | community")},
      {"none without a row, family without target", [&] { this->ack(absent, kNone, "family"); },
       bad + malformed("a family report names its family")},
      {"a cohort other than the held row's", [&] { this->ack(unbound, kNone, "self"); },
       bad + malformed("the blob is held at cohort \"community\", not \"self\"")},
      {"community without target or binding", [&] { this->ack(unbound, kHere); },
       bad + malformed("a community report names its community")},
  };
  for (const Case& c : cases) EXPECT_EQ(this->refusal(c.call), c.refusal) << c.name;
  // Seven refused calls leave the double empty, so none of them got as far as storing a row.
  EXPECT_TRUE(this->authored_->rows.empty());
}

TYPED_TEST(CustodyAck, NoneAndWholeBlobReportsReadBackAsFiled) {
  // No row: the given cohort, no size.
  const BlobHash absent = crypto::sha256(store::test::bytes_of("dropped"));
  // With no row to take a cohort from, "self" has to be given. The target is accepted and then
  // left out of the envelope, as the two checks below show.
  blob::CustodyReport none = this->read_back(this->ack(absent, kNone, "self", "ignored"));
  EXPECT_EQ(none.state, kNone);
  EXPECT_EQ(none.size, std::nullopt);
  EXPECT_EQ(none.blob_sha256_hex, base::hex_encode(absent));
  EXPECT_EQ(this->last_row().cohort_scope, "self");
  // A self report names no family or community, whatever target it was given.
  EXPECT_EQ(this->last_row().attestation_envelope.find("community_id"), nullptr);
  EXPECT_EQ(this->last_row().attestation_envelope.find("family_key_id"), nullptr);

  // A held row: its own cohort, and for `here` its stored size.
  const BlobHash photo = this->put_plain("community photo", "community");
  // No cohort is given, so the row's own is used. The target is still needed because the blob has
  // no community of its own.
  none = this->read_back(this->ack(photo, kNone, std::nullopt, "c1"));
  EXPECT_EQ(none.size, std::nullopt);
  EXPECT_EQ(this->last_row().cohort_scope, "community");
  // Naming a cohort is allowed when it equals the held row's; the refusal test covers one that
  // differs.
  const blob::CustodyReport here = this->read_back(this->ack(photo, kHere, "community", "c1"));
  EXPECT_EQ(here.state, kHere);
  // "community photo" is 15 bytes long, and the plaintext is stored as it is.
  EXPECT_EQ(here.size, 15u);
  ASSERT_NE(this->last_row().attestation_envelope.find("community_id"), nullptr);
  EXPECT_EQ(this->last_row().attestation_envelope.find("community_id")->as_string(), "c1");

  // A whole sealed blob this node cannot open is one blob with nothing further to check.
  const BlobBytes sealed = store::test::at_rest::encode_at_rest_envelope(
      store::test::at_rest::aes_gcm_seal(store::test::fresh_dek().bytes(), std::nullopt,
                                         store::test::bytes_of("sealed whole")));
  // The hash is over the sealed envelope, since those are the bytes stored. The key that sealed it
  // is not kept, so nothing here can open it.
  const BlobHash sealed_sha = crypto::sha256(sealed);
  this->blobs().store_blob_local(sealed_sha, federation::blob_body::Inline{sealed}, std::nullopt,
                                 "self", CryptoTier::InvisibleEncrypted, "author");
  // The size reported is that of the whole envelope, not of the 12 bytes of text inside, and the
  // report passes without the blob being opened.
  EXPECT_EQ(this->read_back(this->ack(sealed_sha, kHere)).size, sealed.size());
  // One `none` without a row, then `none` and `here` for the photo, and `here` for the sealed
  // blob.
  EXPECT_EQ(this->authored_->rows.size(), 4u);
}

TYPED_TEST(CustodyAck, APlaintextDagNamesTheChunksItLacks) {
  // Five chunks, no seq: a missing chunk is named by its position.
  federation::ChunkManifest manifest;
  std::vector<federation::BlobBody> bodies;
  // Manifest entries and bodies are filled in the same order, so entry i describes body i. The
  // total has to grow with them: 5 chunks of 8 bytes give 40.
  for (std::uint64_t i = 0; i < 5; ++i) {
    const BlobBytes part = store::test::chunk_text(i, 8);
    manifest.chunks.push_back({crypto::sha256(part), 8, {}, {}});
    manifest.total_size += 8;
    bodies.emplace_back(federation::blob_body::Inline{part});
  }
  this->blobs().put_blob_chunks(manifest, bodies);
  // The root's hash is worked out again by planning the same rows: it is the last row of the plan.
  // The inline cap must be the store's own, or the plan could differ from what was written.
  const BlobHash root =
      store::blob::plan_chunk_dag_rows(manifest, bodies, this->kInlineCap).back().sha256;
  // Makes sure the blob really is stored as a chunk DAG; otherwise the checks for missing chunks
  // below would prove nothing.
  ASSERT_EQ(this->blobs().blob_head(root)->storage_kind, "chunk_dag");
  // Written as commons rows: no cohort a report is placed at.
  EXPECT_EQ(this->refusal([&] { this->ack(root, kHere, std::nullopt, "c1"); }),
            "federation_invalid_argument | " +
                malformed("cohort \"federation\" is not self | family | community"));
  // The cohort is changed directly in the table, and on the manifest row alone; the chunk rows
  // keep theirs. The report looks at the cohort of the blob it is asked about.
  this->store_.exec("UPDATE " + this->t("federation_blobs") +
                    " SET cohort_scope = 'community' WHERE storage_kind = 'chunk_dag'");

  // The size is the 40 bytes of content named by the manifest, and the report passes while all
  // five chunks are held.
  EXPECT_EQ(this->read_back(this->ack(root, kHere, std::nullopt, "c1")).size, 40u);
  // Positions count from 0, so deleting the second and fourth chunks gives "[1, 3]" in the
  // refusal.
  ASSERT_TRUE(this->blobs().delete_blob(manifest.chunks[1].sha256));
  ASSERT_TRUE(this->blobs().delete_blob(manifest.chunks[3].sha256));
  EXPECT_EQ(this->refusal([&] { this->ack(root, kHere, std::nullopt, "c1"); }),
            "federation_invalid_argument | invalid argument: custody_ack_here_dag_incomplete: this "
            "node holds the manifest but not chunks [1, 3], so it cannot report `here` (VR "
            "3.1.3.3)");
  // Saying the bytes are gone needs no check.
  EXPECT_EQ(this->read_back(this->ack(root, kNone, std::nullopt, "c1")).state, kNone);
  // The `here` made while the DAG was whole and the `none` after the deletions; the two refusals
  // added no row.
  EXPECT_EQ(this->authored_->rows.size(), 2u);
}

TYPED_TEST(CustodyAck, ASealedDagOpensOnlyUnderItsDataAndNamesItsBinding) {
  const BlobBytes aad{'c', 't', 'x'};
  // Three chunks, seq 0 to 2, are appended under the same associated data that the seal and the
  // report must use.
  for (std::uint64_t seq = 0; seq < 3; ++seq) this->append("community", "talk", seq, "c1", aad);
  const federation::blob::ScopedSealOutcome out = this->seal("community", "talk", "c1", aad);
  // The steps below depend on the manifest being sealed under a community key, so the test stops
  // if the seal chose another tier.
  ASSERT_EQ(out.tier, CryptoTier::CommunityDek);

  // No target given: the community of the blob's binding.
  const std::string id = this->ack(out.manifest_sha256, kHere, std::nullopt, std::nullopt, aad);
  const blob::CustodyReport here = this->read_back(id);
  EXPECT_EQ(here.size, this->blobs().blob_head(out.manifest_sha256)->size_bytes);
  ASSERT_NE(this->last_row().attestation_envelope.find("community_id"), nullptr);
  EXPECT_EQ(this->last_row().attestation_envelope.find("community_id")->as_string(), "c1");
  EXPECT_EQ(this->last_row().cohort_scope, "community");

  const std::string bad = "federation_invalid_argument | invalid argument: ";
  // The viewer and the blob are unchanged and only the associated data differs, so the refusal
  // blames the data given and not a missing grant.
  EXPECT_EQ(this->refusal([&] {
              this->ack(out.manifest_sha256, kHere, std::nullopt, std::nullopt,
                        BlobBytes{'x', 'y', 'z'});
            }),
            bad + "custody_ack_here_seal_did_not_open: the DAG's manifest did not open under the "
                  "associated data given; pass the data it was sealed under (VR 3.1.3.3)");

  // A viewer with no grant cannot say every chunk is here.
  this->store_.backend->set_node_key_id("stranger");
  EXPECT_EQ(this->refusal([&] {
              this->ack(out.manifest_sha256, kHere, std::nullopt, std::nullopt, aad);
            }),
            bad + "custody_ack_here_dag_unverifiable: this node cannot open the DAG's manifest, so "
                  "it cannot say every chunk is held (VR 3.1.3.3)");
  // Restored so that the manifest opens again; otherwise the last refusal would stop at the same
  // point and not reach the missing chunk.
  this->store_.backend->set_node_key_id("amy-phone");

  const std::vector<BlobHash> chunks = this->chunk_shas("talk");
  ASSERT_EQ(chunks.size(), 3u);
  // Removes the last chunk, seq 2, and leaves the manifest row in place, so the manifest still
  // opens and can be compared with what is held.
  ASSERT_TRUE(this->blobs().delete_blob(chunks[2]));
  EXPECT_EQ(this->refusal([&] {
              this->ack(out.manifest_sha256, kHere, std::nullopt, std::nullopt, aad);
            }),
            bad + "custody_ack_here_dag_incomplete: this node holds the manifest but not chunks "
                  "[2], so it cannot report `here` (VR 3.1.3.3)");
  // Only the first report was filed; the three refusals after it stored nothing.
  EXPECT_EQ(this->authored_->rows.size(), 1u);
}

}  // namespace
}  // namespace fenra::engine
