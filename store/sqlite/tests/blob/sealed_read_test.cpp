// Sealed reads over a SQLite store: one sealed row opened by the tier named, the decrypting
// range read of inline rows and chunk DAGs, the opening of sealed manifests and of the pages of
// a v3 root, the whole read of content-keyed and stream-keyed DAGs with its stream-order proof,
// the stream keys a reader takes, and the readiness of a sealed DAG.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fenra/federation/sealed_read/chunk_dag_read.hpp"
#include "fenra/federation/sealed_read/dag_readiness.hpp"
#include "fenra/federation/sealed_read/sealed_row.hpp"
#include "fenra/federation/sealed_read/stream_keys.hpp"
#include "store/sqlite/tests/blob/sealed_read_fixture.hpp"

namespace fenra::store::sqlite::sealed_test {
namespace {

namespace sr = federation::sealed_read;

// The iterator pair keeps embedded zero bytes, and comparing strings makes a failed expectation
// print readable text instead of a list of byte values.
std::string text_of(const BlobBytes& bytes) { return std::string(bytes.begin(), bytes.end()); }

// The tests share the fixture's store_, cascade_, collectives_ and sealed(). cascade_.openings is
// a running counter, so a test that asserts on it must set it to zero just before the reads it
// wants to count. store_.exec changes rows directly through SQL to reach states that the put
// helpers do not produce.
class SealedRead : public SealedStoreTest {};

// The caller passes the tier here and it decides how the body is treated: a sealed tier opens the
// envelope, while the plaintext tier returns the stored bytes. The body's form is checked at both
// tiers, so a malformed sealed row is refused even when it is asked for as plaintext.
TEST_F(SealedRead, ASealedRowOpensByTheTierNamedAndRefusesWhatIsNotAnEnvelope) {
  const Key key = key_of(1);
  const BlobBytes aad = bytes("row-aad");
  const BlobHash sealed_sha = put_sealed(envelope(key, "secret text", aad), "inline",
                                     CryptoTier::InvisibleEncrypted, key);
  // The ten bytes are stored as they are, with no envelope around them. Ten is below the 20-byte
  // envelope header, so decoding must stop on the length before any key is needed.
  const BlobHash tiny = put_sealed(bytes("0123456789"), "inline", CryptoTier::InvisibleEncrypted,
                                   key);
  const BlobBytes plain = bytes("{\"v\":1,\"chunks\":[],\"total_size\":0}");
  const BlobHash dag = blob_test::sha_of(plain);
  // This row holds an unsealed manifest under the chunk_dag kind. Opening it as a single row is
  // expected to give NotHeld, the same kind that a missing row gives.
  store_.put_row(dag, "chunk_dag", plain, std::nullopt, static_cast<std::int64_t>(plain.size()));
  const BlobHash absent = blob_test::sha_of(bytes("never stored"));

  EXPECT_EQ(text_of(sr::open_sealed_row(store_.storage(), cascade_, sealed_sha,
                                        CryptoTier::InvisibleEncrypted, "viewer", ByteView(aad))),
            "secret text");
  // At the plaintext tier an envelope is handed back as stored.
  const auto stored = store_.storage().get_blob(sealed_sha);
  // The expected value is what get_blob returns for the same address, so the comparison shows that
  // the envelope passes through unopened. The dereference and std::get also require the row to
  // exist and to be held inline.
  EXPECT_EQ(sr::open_sealed_row(store_.storage(), cascade_, sealed_sha, CryptoTier::Plaintext,
                                "viewer", std::nullopt),
            std::get<federation::blob_body::Inline>(*stored).bytes);

  // The successful opening above has already been counted, so the counter restarts here. Of the
  // five cases below, the wrong associated data alone has a well-formed envelope, which gives the
  // single opening expected after the loop.
  cascade_.openings = 0;
  // An empty text means that only the error kind is checked. The associated data is held as owned
  // bytes because ByteView does not own what it points to; the view is made in the loop, while the
  // case is still alive.
  struct Refused {
    const char* name;
    BlobHash sha;
    CryptoTier tier;
    std::optional<BlobBytes> aad;
    BlobError::Kind kind;
    std::string text;
  };
  const std::vector<Refused> cases = {
      {"a wrong associated data", sealed_sha, CryptoTier::InvisibleEncrypted, bytes("other"),
       BlobError::Kind::SealDidNotOpen, ""},
      {"ten bytes at a sealed tier", tiny, CryptoTier::InvisibleEncrypted, std::nullopt,
       BlobError::Kind::Backend,
       "backend: blob " + hex(tiny) +
           " is recorded at tier InvisibleEncrypted but its body is not an at-rest envelope "
           "(at-rest envelope decode: body is 10 bytes, shorter than the 20-byte envelope "
           "header) \u2014 corruption, not plaintext"},
      {"ten bytes at the plaintext tier", tiny, CryptoTier::Plaintext, std::nullopt,
       BlobError::Kind::Backend,
       "backend: blob " + hex(tiny) +
           " is recorded at tier Plaintext but its body is not an at-rest envelope (at-rest "
           "envelope decode: body is 10 bytes, shorter than the 20-byte envelope header) \u2014 "
           "corruption, not plaintext"},
      {"a parsed manifest", dag, CryptoTier::Plaintext, std::nullopt, BlobError::Kind::NotHeld,
       ""},
      {"no row", absent, CryptoTier::InvisibleEncrypted, std::nullopt, BlobError::Kind::NotHeld,
       ""},
  };
  for (const Refused& c : cases) {
    SCOPED_TRACE(c.name);
    const BlobError error = refusal([&] {
      (void)sr::open_sealed_row(store_.storage(), cascade_, c.sha, c.tier, "viewer",
                                c.aad ? std::optional<ByteView>(ByteView(*c.aad)) : std::nullopt);
    });
    EXPECT_EQ(error.kind(), c.kind) << error.what();
    if (!c.text.empty()) {
      // The whole message is compared, including the blob's hash, the tier that was asked for and
      // the decoded length, so changing the wording of the refusal changes this test.
      EXPECT_EQ(error.what(), c.text);
    }
  }
  EXPECT_EQ(cascade_.openings, 1) << "only the well-formed envelope reached a key";
}

// Ranges are inclusive at both ends and count plaintext bytes, for a sealed row as well. An end
// past the last byte is clamped, whereas a start at or past the size is refused.
TEST_F(SealedRead, RangesOfInlineRowsAreBoundedByThePlaintext) {
  std::string hundred;
  // The letters repeat every 26 bytes, so a slice that is off by a few bytes shows up as different
  // text. Byte 50, for example, is 'a' + 24, which is 'y', and byte 99 is 'a' + 21, which is 'v'.
  for (int i = 0; i < 100; ++i) hundred.push_back(static_cast<char>('a' + i % 26));
  const BlobBytes plain = bytes(hundred);
  store_.put_inline(plain);
  const BlobHash plain_sha = blob_test::sha_of(plain);
  const Key key = key_of(2);
  const BlobBytes sealed_bytes = envelope(key, hundred);
  // The envelope adds 36 bytes to the 100 of plaintext. The cases below depend on this difference:
  // offset 100 lies inside the 136 stored bytes but is already past the plaintext, and a 35-byte
  // row is one byte too short even for an empty plaintext.
  ASSERT_EQ(sealed_bytes.size(), 136u);
  const BlobHash sealed_sha = put_sealed(sealed_bytes, "inline", CryptoTier::InvisibleEncrypted, key);
  const BlobHash short_row = put_sealed(BlobBytes(35, 0x46), "inline",
                                        CryptoTier::InvisibleEncrypted, key);
  // The hash only serves as the row's address, since the row stores a reference and a declared
  // size of 10 but no bytes. The read must refuse such a row and not follow the reference.
  const BlobHash external = blob_test::sha_of(bytes("ext"));
  store_.put_row(external, "external_url", std::nullopt, "https://example.invalid/x", 10);

  // An empty error marks a case that must read and yield bytes; otherwise the error holds the full
  // message and bytes is ignored.
  struct Case {
    const char* name;
    BlobHash sha;
    std::uint64_t start, end;
    std::string viewer;
    std::string bytes;   // when read
    std::string error;   // when refused
  };
  // The order of checks matters in some of these cases. The range 5 to 4 names an unknown blob,
  // yet the reversed range is what gets reported, so the arguments are checked before the row is
  // looked up. The viewer "anyone" has no grant and still reads the plaintext row, while
  // "stranger" is refused on the sealed one.
  const std::vector<Case> cases = {
      {"whole plaintext", plain_sha, 0, 99, "anyone", hundred, ""},
      {"last plaintext byte", plain_sha, 99, 99, "anyone", hundred.substr(99), ""},
      {"end past the plaintext", plain_sha, 10, 1000, "anyone", hundred.substr(10), ""},
      {"start at the size", plain_sha, 100, 100, "anyone", "",
       "range start 100 not satisfiable for blob of size 100"},
      {"sealed tail", sealed_sha, 50, 10000, "viewer", hundred.substr(50), ""},
      {"sealed start at the total", sealed_sha, 100, 200, "viewer", "",
       "range start 100 not satisfiable for blob of size 100"},
      {"reversed range of an unknown blob", blob_test::sha_of(bytes("unknown")), 5, 4, "viewer",
       "", "invalid argument: range_start > range_end"},
      {"a stranger", sealed_sha, 0, 0, "stranger", "",
       "viewer stranger holds no key_grant for blob " + hex(sealed_sha)},
      {"a row shorter than an envelope", short_row, 0, 0, "viewer", "",
       "backend: blob " + hex(short_row) +
           " is recorded at tier InvisibleEncrypted but is shorter than an envelope"},
      {"an external reference", external, 0, 0, "anyone", "",
       "invalid argument: blob " + hex(external) +
           " is an External reference; persist does not dereference it \u2014 use get_blob to "
           "obtain the ref"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.error.empty()) {
      EXPECT_EQ(text_of(sr::read_blob_range_as(sealed(), c.sha, c.viewer, c.start, c.end,
                                               std::nullopt)),
                c.bytes);
    } else {
      EXPECT_EQ(std::string(refusal([&] {
                  (void)sr::read_blob_range_as(sealed(), c.sha, c.viewer, c.start, c.end,
                                               std::nullopt);
                }).what()),
                c.error);
    }
  }
  // Associated data given for a plaintext row is an error and is not silently ignored, because a
  // caller passing it expects a binding that an unsealed row cannot have.
  const BlobBytes aad = bytes("x");
  EXPECT_EQ(std::string(refusal([&] {
              (void)sr::read_blob_range_as(sealed(), plain_sha, "anyone", 0, 1, ByteView(aad));
            }).what()),
            "invalid argument: blob " + hex(plain_sha) +
                " is at the plaintext tier; associated data has nothing to bind to \u2014 a "
                "plaintext row is not sealed");
  // The row was sealed without associated data, so the single byte "x" already makes the opening
  // fail. The viewer holds a grant, which is why the failure is SealDidNotOpen and not a refusal
  // of access.
  EXPECT_EQ(refusal([&] {
              (void)sr::read_blob_range_as(sealed(), sealed_sha, "viewer", 0, 1, ByteView(aad));
            }).kind(),
            BlobError::Kind::SealDidNotOpen)
      << "a wrong associated data fails after authorization, as a seal that did not open";
}

// A manifest has to agree with its row before it is handed out. The rows below are mostly sealed
// and can be opened by the viewer, but differ in version, tier or content, so that each refusal
// can be traced to one disagreement.
TEST_F(SealedRead, OnlySealedManifestsAtTheirRowsTierOpen) {
  const SealedChunk a = put_chunk("s1", 0, "alpha");
  const BlobHash v2 = put_manifest(flat_manifest(2, "s1", {a}));
  // Adopted and not yet promoted: the same manifest kept as an inline row.
  const BlobHash adopted = put_manifest(flat_manifest(2, "s1", {a}) + " ", "inline");
  // A v1 manifest carries neither a chunk tier nor a stream id, which the refusal reports as None
  // for both. It is sealed like the others, so the version is what stops it and not the opening.
  const BlobHash v1 = put_manifest(flat_manifest(1, "", {a}, ""));
  const BlobHash v4_other_tier = put_manifest(flat_manifest(4, "s1", {a}, "community_dek"));
  const BlobHash whole_blob = put_manifest("just a file, not a manifest");
  // The root is written by hand with a consistent entry: one chunk, seq 0 to 0, and size 5 for
  // "alpha", equal to total_size. Its chunk_tier is therefore the field at odds with the row. The
  // child hash names a data chunk and not a page, which has no effect because the root is refused
  // before a child is opened.
  const BlobHash root_other_tier = put_manifest(
      "{\"children\":[{\"chunk_count\":1,\"first_seq\":0,\"last_seq\":0,\"sha\":\"" + hex(a.sha) +
      "\",\"size\":5}],\"chunk_tier\":\"community_dek\",\"stream_id\":\"s1\",\"total_size\":5,"
      "\"v\":3}");
  const BlobBytes plain = bytes("{\"v\":1,\"chunks\":[],\"total_size\":0}");
  const BlobHash plaintext_dag = blob_test::sha_of(plain);
  store_.put_row(plaintext_dag, "chunk_dag", plain, std::nullopt,
                 static_cast<std::int64_t>(plain.size()));

  // The result carries the row's head beside the parsed manifest, so a caller can tell a chunk_dag
  // row from an inline one. Both kinds open in the same way.
  const sr::SealedManifest opened = sr::open_sealed_manifest(sealed(), v2, "viewer", std::nullopt);
  EXPECT_EQ(opened.head.storage_kind, "chunk_dag");
  EXPECT_EQ(opened.manifest.chunks.size(), 1u);
  EXPECT_EQ(sr::open_sealed_manifest(sealed(), adopted, "viewer", std::nullopt).head.storage_kind,
            "inline");

  struct Case {
    const char* name;
    BlobHash sha;
    std::string viewer;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"a stranger", v2, "stranger", "viewer stranger holds no key_grant for blob " + hex(v2)},
      {"a plaintext DAG", plaintext_dag, "viewer",
       "invalid argument: blob " + hex(plaintext_dag) +
           " is recorded at the plaintext tier: a plaintext DAG's manifest is in clear (get_blob) "
           "and is stored through put_blob_chunks; only a SEALED manifest is opened here"},
      {"a v1 manifest", v1, "viewer",
       "invalid argument: blob " + hex(v1) +
           " is not a v2 sealed manifest at tier InvisibleEncrypted (v = 1, chunk_tier = None, "
           "stream_id = None)"},
      {"a v4 manifest at another tier", v4_other_tier, "viewer",
       "invalid argument: blob " + hex(v4_other_tier) +
           " is not a v2 sealed manifest at tier InvisibleEncrypted (v = 4, chunk_tier = "
           "Some(CommunityDek), stream_id = Some(\"s1\"))"},
      {"a v3 root at another tier", root_other_tier, "viewer",
       "invalid argument: blob " + hex(root_other_tier) +
           " is a v3 root at tier CommunityDek recorded at InvisibleEncrypted"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(std::string(refusal([&] {
                (void)sr::open_sealed_manifest(sealed(), c.sha, c.viewer, std::nullopt);
              }).what()),
              c.error);
  }
  // Only the start of the message is compared, because what follows comes from the JSON parser and
  // its wording is not this code's to fix. The envelope itself opens; the refusal comes from
  // parsing the plaintext.
  const std::string not_manifest = refusal([&] {
    (void)sr::open_sealed_manifest(sealed(), whole_blob, "viewer", std::nullopt);
  }).what();
  EXPECT_TRUE(not_manifest.starts_with("invalid argument: blob " + hex(whole_blob) +
                                       " opened, but its plaintext is not a chunk manifest "
                                       "(backend: chunk_dag manifest JSON parse"))
      << not_manifest;
}

// Opening a child takes an already opened root and an index. The index selects the root's entry
// and is also bound into the page's seal, and once open, the page is compared with what the entry
// claims about it.
TEST_F(SealedRead, AChildPageOpensOnlyAtItsPlaceAndAsItsRootDescribesIt) {
  const SealedChunk c0 = put_chunk("s1", 0, "zero");
  const SealedChunk c1 = put_chunk("s1", 1, "one");
  const SealedChunk c2 = put_chunk("s1", 2, "two");
  const std::string page0 = flat_manifest(2, "s1", {c0});
  const std::string page1 = flat_manifest(2, "s1", {c1, c2});
  // Each pair gives a page's manifest text and the chunks that its root entry is computed from.
  // Keeping the two apart lets a later root describe a page wrongly. Page 0 covers seq 0 and page
  // 1 covers seq 1 to 2.
  const BlobHash root_sha = put_root("s1", {{page0, {c0}}, {page1, {c1, c2}}});
  const sr::SealedManifest root = sr::open_sealed_manifest(sealed(), root_sha, "viewer",
                                                           std::nullopt);
  // This is an ASSERT because the steps below index into the root's children, which would mean
  // nothing if the manifest were a flat one.
  ASSERT_TRUE(root.manifest.is_root());
  EXPECT_EQ(sr::open_manifest_child(sealed(), root.manifest, "viewer", 1, std::nullopt).chunks.size(),
            2u);
  // Indexes start at zero, so with two children the index 2 is the first one out of range. It must
  // be refused before the children are indexed.
  EXPECT_EQ(std::string(refusal([&] {
              (void)sr::open_manifest_child(sealed(), root.manifest, "viewer", 2, std::nullopt);
            }).what()),
            "invalid argument: child index 2 is outside the root's 2 children");

  // Pages sealed at each other's index fail to open: their associated data differs.
  const BlobHash swapped = put_root("s1", {{page0, {c0}}, {page1, {c1, c2}}}, {1, 0});
  // The root itself opens without complaint, since its own seal and entries are in order. The
  // exchange of places shows only when a page is opened at the index its entry has.
  const sr::SealedManifest swapped_root =
      sr::open_sealed_manifest(sealed(), swapped, "viewer", std::nullopt);
  EXPECT_EQ(refusal([&] {
              (void)sr::open_manifest_child(sealed(), swapped_root.manifest, "viewer", 0,
                                            std::nullopt);
            }).kind(),
            BlobError::Kind::SealDidNotOpen);

  // A page whose seq run is shifted by one against its root entry.
  const SealedChunk c3 = put_chunk("s1", 3, "six");
  const BlobHash shifted = put_root("s1", {{flat_manifest(2, "s1", {c1, c3}), {c1, c2}}});
  const sr::SealedManifest shifted_root =
      sr::open_sealed_manifest(sealed(), shifted, "viewer", std::nullopt);
  EXPECT_EQ(std::string(refusal([&] {
              (void)sr::open_manifest_child(sealed(), shifted_root.manifest, "viewer", 0,
                                            std::nullopt);
            }).what()),
            "backend: chunk_dag manifest v3 child [0] covers seq Some(1)..=Some(3) but the root says "
            "1..=2");

  // A child row of the wrong kind is refused before any key is touched.
  const BlobHash page_sha = root.manifest.children[0].sha256;
  // The root was opened earlier and stays in memory, so the change to the page's row is first seen
  // when the child is opened. Only the kind changes; the tier still matches, and the message
  // reports both.
  store_.exec("UPDATE federation_blobs SET storage_kind = 'chunk_dag' WHERE sha256 = x'" +
              hex(page_sha) + "'");
  cascade_.openings = 0;
  EXPECT_EQ(std::string(refusal([&] {
              (void)sr::open_manifest_child(sealed(), root.manifest, "viewer", 0, std::nullopt);
            }).what()),
            "backend: manifest child 0 (" + hex(page_sha) +
                ") is a chunk_dag row at InvisibleEncrypted, not an inline envelope at the "
                "root's InvisibleEncrypted");
  EXPECT_EQ(cascade_.openings, 0);
}

// The four texts lie at plaintext offsets 0 to 5, none, 6 to 11 and 12 to 18, for a total of 19
// bytes. The ranges and the opening counts below follow from this layout.
TEST_F(SealedRead, AContentKeyedDagReadsWholeOrByItsCoveringChunks) {
  const BlobBytes aad = bytes("dag-aad");
  std::vector<SealedChunk> chunks;
  const std::vector<std::string> texts = {"alpha-", "", "bravo-", "charlie"};
  for (std::uint64_t seq = 0; seq < texts.size(); ++seq) {
    // Chunks and manifest are sealed with the same associated data, because a read takes one value
    // and uses it for both. A chunk sealed with a different value would not open.
    chunks.push_back(put_chunk("s1", seq, texts[seq], aad));
  }
  const BlobHash dag = put_manifest(flat_manifest(2, "s1", chunks), "chunk_dag", aad);
  const federation::BlobHead head = *store_.storage().blob_head(dag);
  EXPECT_EQ(text_of(sr::read_chunk_dag_as(sealed(), dag, head, "viewer", ByteView(aad),
                                          std::nullopt)),
            "alpha-bravo-charlie");

  // A range from the last byte of one chunk to the first of the next opens those two only.
  cascade_.openings = 0;
  // Byte 5 is the '-' that ends seq 0, and byte 6 is the 'b' that starts seq 2. The empty chunk at
  // seq 1 lies between them but covers no byte, so it is not opened.
  EXPECT_EQ(text_of(sr::read_blob_range_as(sealed(), dag, "viewer", 5, 6, ByteView(aad))), "-b");
  EXPECT_EQ(cascade_.openings, 3) << "the manifest and two chunks";
  cascade_.openings = 0;
  // Offset 14 is two bytes into "charlie", which starts at 12. The end of 1000 is clamped to 18,
  // so five bytes come back.
  EXPECT_EQ(text_of(sr::read_blob_range_as(sealed(), dag, "viewer", 14, 1000, ByteView(aad))),
            "arlie");
  EXPECT_EQ(cascade_.openings, 2) << "the manifest and the last chunk";
  EXPECT_EQ(std::string(refusal([&] {
              (void)sr::read_blob_range_as(sealed(), dag, "viewer", 19, 19, ByteView(aad));
            }).what()),
            "range start 19 not satisfiable for blob of size 19");

  // A viewer authorized on the DAG but without one chunk's key waits for that key.
  store_.exec("DELETE FROM federation_blob_key_grants WHERE at_rest_sha256 = x'" +
              hex(chunks[2].sha) + "'");
  // Byte 6 needs only seq 2, the chunk whose grant was deleted. The grant on the DAG is still
  // there, so the message tells the viewer to wait for a key and names the chunk, unlike the
  // refusal a stranger gets.
  EXPECT_EQ(std::string(refusal([&] {
              (void)sr::read_blob_range_as(sealed(), dag, "viewer", 6, 6, ByteView(aad));
            }).what()),
            "viewer viewer is authorized on blob " + hex(dag) +
                " but holds no key yet for its chunk seq 2 (" + hex(chunks[2].sha) +
                "): key_grant:content:v1 for " + hex(chunks[2].sha));
}

// A whole read trusts neither the manifest nor a chunk row to name the tier: where the DAG row,
// its manifest and its chunks disagree, the read is refused as corruption.
TEST_F(SealedRead, AWholeReadRefusesTiersTheRowManifestAndChunksDisagreeOn) {
  const SealedChunk a = put_chunk("s1", 0, "alpha");
  // The row is sealed and recorded at InvisibleEncrypted; only the tier written inside the
  // manifest differs. The viewer can open it, so the disagreement is found after the opening.
  const BlobHash other_tier = put_manifest(flat_manifest(2, "s1", {a}, "community_dek"));
  const BlobBytes clear = bytes("bravo");
  const BlobHash clear_chunk = blob_test::sha_of(clear);
  store_.put_row(clear_chunk, "inline", clear, std::nullopt,
                 static_cast<std::int64_t>(clear.size()));
  // The manifest is correct about its own tier and lists a good chunk first. The fault is in the
  // row of the second chunk, which was stored in the clear, so it appears only when the chunk rows
  // are read.
  const BlobHash with_clear_chunk =
      put_manifest(flat_manifest(2, "s1", {a, SealedChunk{clear_chunk, clear.size(), 1}}));
  // A manifest in the clear under a sealed head: the SQLite store hands the row back as inline
  // bytes, and the opening refuses them as corruption.
  const BlobBytes clear_manifest = bytes(flat_manifest(2, "s1", {a}));
  const BlobHash clear_at_sealed_tier = put_sealed(clear_manifest, "chunk_dag");

  struct Case {
    const char* name;
    BlobHash dag;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"a manifest naming another tier", other_tier,
       "backend: blob " + hex(other_tier) +
           " is recorded at tier InvisibleEncrypted but its manifest says Some(CommunityDek)"},
      {"a chunk row at the plaintext tier", with_clear_chunk,
       "backend: stream chunk " + hex(clear_chunk) +
           " is recorded at tier Plaintext but was asked for at InvisibleEncrypted"},
      {"a clear manifest under a sealed head", clear_at_sealed_tier,
       "backend: blob " + hex(clear_at_sealed_tier) +
           " is recorded at tier InvisibleEncrypted but its body is not an at-rest envelope "
           "(at-rest envelope decode: body does not carry the at-rest envelope magic prefix) "
           "\u2014 corruption, not plaintext"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The caller looks up the head and passes it in, so the tier that the read compares against is
    // the one recorded on the DAG's row.
    const federation::BlobHead head = *store_.storage().blob_head(c.dag);
    const BlobError error = refusal([&] {
      (void)sr::read_chunk_dag_as(sealed(), c.dag, head, "viewer", std::nullopt, std::nullopt);
    });
    EXPECT_EQ(error.kind(), BlobError::Kind::Backend);
    EXPECT_EQ(std::string(error.what()), c.error);
  }
}

// The cap is inclusive: 67108864 bytes, which is 64 MiB, may be read whole, and one byte more may
// not. Both totals run through the same steps so that the boundary is tested from each side.
TEST_F(SealedRead, TheWholeReadCapBindsWholeReadsOnly) {
  for (const std::uint64_t total : {std::uint64_t{67108864}, std::uint64_t{67108865}}) {
    SCOPED_TRACE(total);
    // A manifest that claims the size; the chunk it lists is tiny, so only the bound is read.
    const SealedChunk chunk = put_chunk("big" + std::to_string(total), 0, "x");
    SealedChunk claimed = chunk;
    // With a listed size of zero the chunk covers no byte of the DAG. That is why the range 0 to 0
    // at the end of the loop gives an empty result even though the manifest claims millions of
    // bytes.
    claimed.size = 0;
    // The last argument sets total_size directly and does not sum it from the chunks. The total is
    // also part of the stream name, so the two rounds use different streams.
    const BlobHash dag = put_manifest(
        flat_manifest(2, "big" + std::to_string(total), {claimed}, "invisible_encrypted", total));
    const federation::BlobHead head = *store_.storage().blob_head(dag);
    if (total == 67108865) {
      EXPECT_EQ(std::string(refusal([&] {
                  (void)sr::read_chunk_dag_as(sealed(), dag, head, "viewer", std::nullopt,
                                              std::nullopt);
                }).what()),
                "invalid argument: blob " + hex(dag) +
                    " is a 67108865-byte chunk DAG, above the 67108864-byte whole-read cap; read "
                    "it by range (read_blob_range_as) (BLOB_ENCRYPTION_AT_REST.md \u00a712.4)");
    } else {
      EXPECT_NO_THROW((void)sr::read_chunk_dag_as(sealed(), dag, head, "viewer", std::nullopt,
                                                  std::nullopt));
    }
    // By range the same DAG is bounded, never capped.
    EXPECT_TRUE(sr::read_chunk_dag_as(sealed(), dag, head, "viewer", std::nullopt,
                                      sr::ByteRange{0, 0})
                    .empty());
  }
}

// A whole read of a stream-keyed DAG must find a last chunk in each epoch it meets. A range read
// may legitimately stop before an epoch ends, so it cannot make that demand.
TEST_F(SealedRead, AStreamKeyedDagProvesItsStreamOrderOnAWholeRead) {
  const Key dek0 = key_of(0xa0);
  const Key dek1 = key_of(0xa1);
  put_stream_keys("s4", "owner", {{0, dek0}, {1, dek1}});
  // After the key and stream come the epoch, the seq across the whole stream, the index within the
  // epoch and the last-chunk mark. The index restarts at 0 in epoch 1 while the seq goes on to 2.
  // Epoch 0 is closed by an empty chunk, which adds no text but does carry the mark.
  const std::vector<SealedChunk> chunks = {
      put_stream_chunk(dek0, "s4", 0, 0, 0, false, "one "),
      put_stream_chunk(dek0, "s4", 0, 1, 1, true, ""),
      put_stream_chunk(dek1, "s4", 1, 2, 0, false, "two "),
      put_stream_chunk(dek1, "s4", 1, 3, 1, true, "three"),
  };
  const BlobHash dag = put_manifest(flat_manifest(4, "s4", chunks));
  const federation::BlobHead head = *store_.storage().blob_head(dag);
  EXPECT_EQ(text_of(sr::read_chunk_dag_as(sealed(), dag, head, "viewer", std::nullopt,
                                          std::nullopt)),
            "one two three");

  // The same DAG without epoch 1's last chunk is truncated.
  const BlobHash truncated = put_manifest(flat_manifest(4, "s4", {chunks[0], chunks[1], chunks[2]}));
  // Epoch 0 is complete and epoch 1 has only its first chunk, "two ", which opens correctly by
  // itself. The gap can therefore be found only by checking the epoch as a whole, not through a
  // failed seal.
  EXPECT_EQ(std::string(refusal([&] {
              (void)sr::read_chunk_dag_as(sealed(), truncated,
                                          *store_.storage().blob_head(truncated), "viewer",
                                          std::nullopt, std::nullopt);
            }).what()),
            "backend: chunk_dag " + hex(truncated) +
                " epoch 1 carries no last chunk: the DAG is truncated (VR 5.3.3.1; "
                "FenraPersist#969)");
  // A range read is not tallied.
  EXPECT_EQ(text_of(sr::read_chunk_dag_as(sealed(), truncated,
                                          *store_.storage().blob_head(truncated), "viewer",
                                          std::nullopt, sr::ByteRange{0, 100})),
            "one two ");

  // A chunk moved to another seq fails its tag.
  SealedChunk moved = chunks[2];
  // Only the manifest's claim changes; the stored chunk is still sealed for seq 2. The listed
  // order 0, 1, 5 still ascends, and the seal is what exposes the wrong position.
  moved.seq = 5;
  const BlobHash moved_dag = put_manifest(flat_manifest(4, "s4", {chunks[0], chunks[1], moved}));
  EXPECT_EQ(refusal([&] {
              (void)sr::read_chunk_dag_as(sealed(), moved_dag,
                                          *store_.storage().blob_head(moved_dag), "viewer",
                                          std::nullopt, std::nullopt);
            }).kind(),
            BlobError::Kind::SealDidNotOpen);
}

// Large chunks are hashed and opened on several threads: the bytes are those of a read in
// order, a range slices its end chunks, each chunk's access is recorded once per read, and of
// two damaged chunks the first in the DAG's order is the one reported.
TEST_F(SealedRead, ALargeDagReadsAsInOrderAndReportsItsFirstDamagedChunk) {
  const Key dek = key_of(0xc0);
  put_stream_keys("big", "owner", {{0, dek}});
  // Six chunks of 307200 bytes make 1843200 bytes in all, far below the whole-read cap, so a whole
  // read is allowed.
  constexpr std::size_t kSize = 300 * 1024;
  constexpr std::uint32_t kChunks = 6;
  std::vector<SealedChunk> chunks;
  std::string whole;
  for (std::uint32_t seq = 0; seq < kChunks; ++seq) {
    std::string text(kSize, static_cast<char>('a' + seq));
    // Each chunk has its own letter and its own position for the '#', so chunks that are joined in
    // the wrong order or sliced at a wrong offset change the result.
    text[seq] = '#';  // no two chunks alike at any offset of the first few
    chunks.push_back(put_stream_chunk(dek, "big", 0, seq, seq, seq + 1 == kChunks, text));
    whole += text;
  }
  const BlobHash dag = put_manifest(flat_manifest(4, "big", chunks));
  const federation::BlobHead head = *store_.storage().blob_head(dag);
  const auto read = [&](const std::optional<sr::ByteRange>& range) {
    return text_of(sr::read_chunk_dag_as(sealed(), dag, head, "viewer", std::nullopt, range));
  };

  EXPECT_EQ(read(std::nullopt), whole);
  // This check has to stay right after the first read, because the reads below record further
  // accesses to the same chunks.
  for (const SealedChunk& chunk : chunks) EXPECT_EQ(store_.access_count(chunk.sha), 1);
  // The range takes the last 7 bytes of chunk 0, chunks 1 to 3 whole and the first 12 bytes of
  // chunk 4. That makes 7 + 921600 + 12 = 921619 bytes, which equals end - start + 1.
  const std::uint64_t start = kSize - 7;
  const std::uint64_t end = 4 * kSize + 11;
  EXPECT_EQ(read(sr::ByteRange{start, end}), whole.substr(start, end - start + 1));

  // The stored bytes of chunks 4 and 2 no longer match their addresses.
  for (const std::size_t damaged : {std::size_t{4}, std::size_t{2}}) {
    // The zero byte put in front changes the body while the sha256 column stays the same, so the
    // hash no longer matches. The CAST is needed because SQLite's || operator yields text, and the
    // column has to hold a blob again.
    store_.exec(
        "UPDATE federation_blobs SET bytes_inline = CAST(x'00' || bytes_inline AS BLOB) WHERE "
        "sha256 = x'" + hex(chunks[damaged].sha) + "'");
  }
  // Threads may finish in a different order on each run, so the read is repeated. Chunk 4 is
  // damaged too and might be found first, but the error must name chunk 2 each time.
  for (int attempt = 0; attempt < 3; ++attempt) {
    const BlobError error = refusal([&] { (void)read(std::nullopt); });
    EXPECT_EQ(error.kind(), BlobError::Kind::HashMismatch);
    EXPECT_NE(std::string(error.what()).find("expected sha256=" + hex(chunks[2].sha)),
              std::string::npos)
        << error.what();
  }

  // A chunk row whose body is no longer inline is refused as such, before the later damage.
  store_.exec(
      "UPDATE federation_blobs SET storage_kind = 'external_url', bytes_inline = NULL, "
      "external_ref = 'https://elsewhere.example/chunk' WHERE sha256 = x'" +
      hex(chunks[1].sha) + "'");
  // Chunk 1 comes before the damaged chunk 2, so its refusal now takes the place of the hash
  // mismatch, and the kind changes from HashMismatch to Backend.
  for (int attempt = 0; attempt < 3; ++attempt) {
    const BlobError error = refusal([&] { (void)read(std::nullopt); });
    EXPECT_EQ(error.kind(), BlobError::Kind::Backend);
    EXPECT_NE(std::string(error.what()).find("stream chunk " + hex(chunks[1].sha) +
                                             " is not an inline row"),
              std::string::npos)
        << error.what();
  }

  // A body the store cannot read at all fails the fetch while the opening threads wait for it:
  // the read ends with the store's refusal, and none of them is left waiting.
  store_.exec(
      "UPDATE federation_blobs SET storage_kind = 'inline', external_ref = NULL, bytes_inline = "
      "'text' WHERE sha256 = x'" + hex(chunks[1].sha) + "'");
  // The column now holds an SQLite text value where a blob is expected. Only the error kind is
  // compared; a thread left waiting would show up here as a test that does not end.
  for (int attempt = 0; attempt < 3; ++attempt) {
    EXPECT_EQ(refusal([&] { (void)read(std::nullopt); }).kind(), BlobError::Kind::Backend);
  }
}

// A community DAG of several large chunks reads as in order, each chunk opened in place under
// the epoch key its binding names; a chunk sealed under another position's associated data is
// the read's refusal after authorization, and the viewer's membership is asked of the store.
TEST_F(SealedRead, ALargeCommunityDagOpensEachChunkUnderItsEpochKey) {
  const Key dek = key_of(0xd1);
  // The key is filed under the community, the minter and the epoch. The same three values appear
  // in the SQL row written for each chunk and in the DAG's entry below, and all of them must match
  // for the key to be found.
  cascade_.community_keys[{"c1", "m1", 0}] = dek;
  cascade_.members.insert("viewer");
  // Membership is set up twice, in the cascade and as a grant row in the store. The end of the
  // test deletes only the row, to show that the cascade's answer is not enough.
  store_.storage().community_dek_put_member_grant("c1", "m1", 0, "viewer",
                                                  "x25519_mlkem768_aes256_gcm_hkdf_sha256", "{}");
  constexpr std::size_t kSize = 300 * 1024;
  constexpr std::uint32_t kChunks = 5;
  // seq is where the manifest lists the chunk, and sealed_at is the position bound into its seal.
  // They are equal for a good chunk and are separate parameters so that one can be made to
  // disagree.
  const auto put_community_chunk = [&](std::uint64_t seq, std::uint64_t sealed_at,
                                       const std::string& text) {
    const BlobHash sha = put_sealed(
        envelope(dek, text, federation::at_rest::chunk_aad(std::nullopt, "cs", sealed_at)),
        "inline", CryptoTier::CommunityDek, std::nullopt, "");
    // No content key is passed for the chunk. This row is what ties it to an epoch key, and
    // without it a reader could not tell which of the community's keys applies.
    store_.exec("INSERT INTO federation_community_blob_epoch (at_rest_sha256, community_key_id, "
                "minter_key_id, epoch) VALUES (x'" + hex(sha) + "', 'c1', 'm1', 0)");
    return SealedChunk{sha, text.size(), seq, std::nullopt};
  };
  // The manifest is sealed under the same epoch key, but its binding is placed in
  // cascade_.community_of, while the chunks have theirs in the table.
  const auto put_dag = [&](const std::vector<SealedChunk>& chunks) {
    const BlobHash dag = put_sealed(envelope(dek, flat_manifest(2, "cs", chunks, "community_dek")),
                                    "chunk_dag", CryptoTier::CommunityDek, std::nullopt, "");
    cascade_.community_of[dag] = {"c1", "m1", 0};
    return dag;
  };
  std::vector<SealedChunk> chunks;
  std::string whole;
  for (std::uint32_t seq = 0; seq < kChunks; ++seq) {
    std::string text(kSize, static_cast<char>('k' + seq));
    text[seq] = '#';
    chunks.push_back(put_community_chunk(seq, seq, text));
    whole += text;
  }
  const auto read = [&](const BlobHash& dag, const std::optional<sr::ByteRange>& range) {
    const federation::BlobHead head = *store_.storage().blob_head(dag);
    return text_of(sr::read_chunk_dag_as(sealed(), dag, head, "viewer", std::nullopt, range));
  };

  const BlobHash dag = put_dag(chunks);
  EXPECT_EQ(read(dag, std::nullopt), whole);
  for (const SealedChunk& chunk : chunks) EXPECT_EQ(store_.access_count(chunk.sha), 1);
  // The range starts 3 bytes into chunk 1 and ends with the sixth byte of chunk 3. Its length is
  // (kSize - 3) + kSize + 6, which is 2 * kSize + 3.
  EXPECT_EQ(read(dag, sr::ByteRange{kSize + 3, 3 * kSize + 5}),
            whole.substr(kSize + 3, 2 * kSize + 3));

  // The third chunk's bytes were sealed for the fourth position.
  std::vector<SealedChunk> moved = chunks;
  // The chunk uses the right key and epoch and is listed at seq 2, but its associated data says 3.
  // The viewer is authorized, so the failure is in the seal.
  moved[2] = put_community_chunk(2, 3, std::string(kSize, 'z'));
  const BlobHash moved_dag = put_dag(moved);
  const BlobError error = refusal([&] { (void)read(moved_dag, std::nullopt); });
  EXPECT_EQ(error.kind(), BlobError::Kind::SealDidNotOpen) << error.what();

  // Without a member grant row the viewer is a stranger to every chunk, whatever the cascade.
  store_.exec("DELETE FROM federation_community_dek_member_grants");
  // cascade_.members still names the viewer, so this refusal comes from the store's own table. The
  // DAG read here is the undamaged one that was read successfully above.
  EXPECT_EQ(refusal([&] { (void)read(dag, std::nullopt); }).kind(), BlobError::Kind::NotGranted);
}

// One page is content-keyed (v2) and the other is stream-keyed (v4). Each is valid alone and each
// chunk opens, so the mixture is noticed only when a whole read counts how its chunks were opened.
TEST_F(SealedRead, AMixedRootIsRefusedByTheTally) {
  const Key dek = key_of(0xb0);
  put_stream_keys("sm", "owner", {{0, dek}});
  const SealedChunk content = put_chunk("sm", 0, "plain-keyed");
  // This is the only chunk of epoch 0 and it is marked as last, so the epoch is complete. The
  // refusal below is therefore about the mixture and not about truncation.
  const SealedChunk keyed = put_stream_chunk(dek, "sm", 0, 1, 0, true, "stream-keyed");
  const BlobHash root = put_root(
      "sm", {{flat_manifest(2, "sm", {content}), {content}}, {flat_manifest(4, "sm", {keyed}), {keyed}}});
  const federation::BlobHead head = *store_.storage().blob_head(root);
  EXPECT_EQ(std::string(refusal([&] {
              (void)sr::read_chunk_dag_as(sealed(), root, head, "viewer", std::nullopt,
                                          std::nullopt);
            }).what()),
            "backend: chunk_dag " + hex(root) +
                ": 1 of its 2 chunks were opened under a stream key");
  // The range covers all 23 bytes, 11 from the first chunk and 12 from the second, so it returns
  // the same content that the whole read refuses. Asking by range is what leaves out the count.
  EXPECT_EQ(text_of(sr::read_chunk_dag_as(sealed(), root, head, "viewer", std::nullopt,
                                          sr::ByteRange{0, 100})),
            "plain-keyedstream-keyed");
}

// A grant counts only if the stream is registered and its sealer is the stream's owner or shares a
// collective member with that owner. The lookup finds the grant; opening the key is a separate
// step that can still fail.
TEST_F(SealedRead, AReaderTakesAStreamGrantOnlyFromASealerThatSpeaksForTheOwner) {
  const Key dek = key_of(0xc0);
  put_stream_keys("st", "owner", {{0, dek}});
  auto& blobs = store_.storage();
  // The lookup returns an empty result when there is no usable grant, so this has to hold before
  // the next line reads sealer_key_id through it.
  ASSERT_TRUE(sr::stream_grant_for_recipient(blobs, collectives_, "st", "viewer", 0));
  EXPECT_EQ(sr::stream_grant_for_recipient(blobs, collectives_, "st", "viewer", 0)->sealer_key_id,
            "owner");
  EXPECT_EQ(sr::open_stream_dek_for_recipient(blobs, collectives_, "st", "viewer", 0), dek);
  EXPECT_FALSE(sr::stream_grant_for_recipient(blobs, collectives_, "st", "viewer", 1));
  EXPECT_FALSE(sr::stream_grant_for_recipient(blobs, collectives_, "st", "other", 0));

  // A stranger's grant for the same stream grants nothing; a key of the owner's own collective
  // that sorts first is taken before the owner's own grant.
  grant_stream("st", 0, "aaa-stranger", "reader");
  // The stranger's grant is the only one that "reader" has, so nothing else can stand in for it.
  // Its name also sorts before "owner", which shows that sort order alone gives a sealer no
  // standing.
  EXPECT_FALSE(sr::stream_grant_for_recipient(blobs, collectives_, "st", "reader", 0));
  collectives_.members["owner"] = {"person"};
  collectives_.members["aaa-device"] = {"person"};
  // The wrap is deliberately not one that can be opened. The failure below then shows that this
  // grant was the one used, without falling back to the owner's good grant.
  grant_stream("st", 0, "aaa-device", "viewer", "not a wrap");
  EXPECT_EQ(sr::stream_grant_for_recipient(blobs, collectives_, "st", "viewer", 0)->sealer_key_id,
            "aaa-device");
  // That grant's sealer does not own this node's key row, so its own wrap is opened, and fails.
  const std::string failed = refusal([&] {
    (void)sr::open_stream_dek_for_recipient(blobs, collectives_, "st", "viewer", 0);
  }).what();
  EXPECT_TRUE(failed.starts_with("backend: stream st epoch 0: the wrap addressed to viewer does "
                                 "not open with this node's content-KEM identity"))
      << failed;

  // An unregistered stream grants nothing, whatever grants exist.
  grant_stream("unregistered", 0, "owner", "viewer");
  // The grant names "owner" as its sealer, but this stream was never set up with put_stream_keys,
  // so it has no registered owner to compare the sealer with.
  EXPECT_FALSE(sr::stream_grant_for_recipient(blobs, collectives_, "unregistered", "viewer", 0));
}

// Readiness keeps two questions apart: whether the rows are stored here, and whether the viewer
// has the keys. A gap in either is reported in the result, while a viewer without access to the
// DAG itself is refused with an error.
TEST_F(SealedRead, ReadinessListsWhatIsNotHeldAndWhatTheViewerLacks) {
  const SealedChunk a = put_chunk("s1", 0, "alpha");
  const SealedChunk b = put_chunk("s1", 1, "bravo");
  const BlobHash dag = put_manifest(flat_manifest(2, "s1", {a, b}));
  sr::SealedDagReadiness ready = sr::sealed_dag_readiness(sealed(), dag, "viewer", std::nullopt);
  EXPECT_TRUE(ready.held);
  EXPECT_TRUE(ready.readable);
  EXPECT_TRUE(ready.missing.empty());
  EXPECT_FALSE(ready.stream_epoch_keys);

  // The chunk loses both its row and its grant, so it has to appear in both lists: as seq 1 in
  // not_held, and as a content key in missing, where its hash is given too.
  store_.exec("DELETE FROM federation_blobs WHERE sha256 = x'" + hex(b.sha) + "'");
  store_.exec("DELETE FROM federation_blob_key_grants WHERE at_rest_sha256 = x'" + hex(b.sha) +
              "'");
  ready = sr::sealed_dag_readiness(sealed(), dag, "viewer", std::nullopt);
  EXPECT_FALSE(ready.held);
  EXPECT_FALSE(ready.readable);
  EXPECT_EQ(ready.not_held, std::vector<std::uint64_t>{1});
  EXPECT_EQ(ready.missing,
            (std::vector<sr::ReadinessMissing>{sr::readiness_missing::Content{1, b.sha}}));
  EXPECT_EQ(refusal([&] {
              (void)sr::sealed_dag_readiness(sealed(), dag, "stranger", std::nullopt);
            }).kind(),
            BlobError::Kind::NotGranted);

  // A stream-keyed DAG over three epochs with a grant for the middle one only.
  const Key dek = key_of(0xd0);
  put_stream_keys("s9", "owner", {{1, dek}});
  // Epoch 0 holds seq 0 to 1, epoch 1 holds seq 2 and epoch 2 holds seq 3 to 4. One key seals them
  // all, but the viewer was given it for epoch 1 only, so the gaps come from the grants and not
  // from the key itself.
  const std::vector<SealedChunk> chunks = {
      put_stream_chunk(dek, "s9", 0, 0, 0, false, "a"), put_stream_chunk(dek, "s9", 0, 1, 1, true, "b"),
      put_stream_chunk(dek, "s9", 1, 2, 0, true, "c"), put_stream_chunk(dek, "s9", 2, 3, 0, false, "d"),
      put_stream_chunk(dek, "s9", 2, 4, 1, true, "e")};
  const BlobHash keyed = put_manifest(flat_manifest(4, "s9", chunks));
  ready = sr::sealed_dag_readiness(sealed(), keyed, "viewer", std::nullopt);
  EXPECT_TRUE(ready.stream_epoch_keys);
  // All five chunk rows are stored, so the DAG counts as held although the viewer cannot read two
  // of its epochs.
  EXPECT_TRUE(ready.held);
  // Missing stream keys are listed once per epoch and not once per chunk. Each entry gives the
  // stream, the epoch and the first and last seq it covers, so epoch 2 appears as 2, 3, 4.
  EXPECT_EQ(ready.missing, (std::vector<sr::ReadinessMissing>{
                               sr::readiness_missing::Stream{"s9", 0, 0, 1},
                               sr::readiness_missing::Stream{"s9", 2, 3, 4}}));
}

}  // namespace
}  // namespace fenra::store::sqlite::sealed_test
