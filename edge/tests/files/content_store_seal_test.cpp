// The group content store on each relational backend: what a seal stores and the pointer it
// answers, what a refused streamed seal leaves behind, and the reads that must present the
// row's associated data again.

#include <gtest/gtest.h>

#include <algorithm>
#include <exception>
#include <functional>
#include <optional>
#include <variant>

#include "fenra/base/encoding.hpp"
#include "fenra/crypto/hash.hpp"
#include "fenra/edge/assembly/local_classical_signer.hpp"
#include "fenra/edge/files/content_store.hpp"
#include "fenra/edge/files/publication.hpp"
#include "store/tests/stream_seal_fixture.hpp"

namespace fenra::edge::files {
namespace {

using Kind = GroupContentError::Kind;

// The i * 7 part alone repeats every 256 bytes, so all full 262144-byte chunks would hold the same
// bytes and a swapped chunk would go unnoticed. The i / 251 part breaks that: byte 0 is 0, while
// byte 262144 is 1044 & 0xFF = 20.
std::vector<std::uint8_t> pattern(std::size_t n) {
  std::vector<std::uint8_t> out(n);
  for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<std::uint8_t>((i * 7 + i / 251) & 0xFF);
  return out;
}

// Yields `bytes` in reads of at most `step`, the first read interrupted once.
class SteppedReader final : public ContentReader {
 public:
  SteppedReader(std::vector<std::uint8_t> bytes, std::size_t step)
      : bytes_(std::move(bytes)), step_(step) {}
  // Throws before it touches at_ or out, so an interrupted call loses nothing and the next call
  // yields the bytes the first would have. A seal that succeeds over this reader has therefore
  // retried after ReadInterrupted.
  std::size_t read(std::span<std::uint8_t> out) override {
    if (!interrupted_) {
      interrupted_ = true;
      throw ReadInterrupted("interrupted");
    }
    // Tested on entry against what was already yielded, so a failure point inside a step fires one
    // call late: with steps of 65536 and a failure at 262149, the call at 262144 still yields
    // bytes and a later one throws.
    if (fail_at_ && at_ >= *fail_at_) throw base::Error("connection reset");
    // The smallest of the caller's room, the step and what is left. As at_ grows only by n, the
    // subtraction cannot wrap, and once the content is used up n is 0, which marks the end.
    const std::size_t n = std::min({out.size(), step_, bytes_.size() - at_});
    std::copy_n(bytes_.begin() + static_cast<std::ptrdiff_t>(at_), n, out.begin());
    at_ += n;
    return n;
  }
  // Set by a test after construction; while it is empty the reader does not fail.
  std::optional<std::size_t> fail_at_;

 private:
  std::vector<std::uint8_t> bytes_;
  std::size_t step_;
  std::size_t at_ = 0;
  bool interrupted_ = false;
};

// The fixture of the typed tests below, which run once for each backend in BlobBackends. Its base
// depends on the template parameter, so inherited members have to be reached through this->.
template <typename Store>
class ContentStoreOnBackends : public store::test::StreamSealOnBackends<Store> {
 protected:
  // Builds a store over the fixture's own blobs and directory. A node key is passed only by the
  // tests that rename or that publish successfully; the others leave the function empty.
  PersistGroupContentStore content_store(std::function<std::string()> node_key_id = {}) {
    ContentStoreParts parts;
    // The deleters do nothing because the fixture owns both objects. A store made here must not
    // outlive the fixture, and the grant callback below holds the fixture's address as well.
    parts.storage = {&this->blobs(), [](const federation::BlobStorage*) {}};
    parts.directory = {&this->dir(), [](const federation::FederationDirectory*) {}};
    parts.signer = this->signer_;
    parts.emit_key_grant_set = [this](const federation::key_grants::KeyGrantAxis& axis) {
      emitted.push_back(axis);
    };
    parts.node_key_id = std::move(node_key_id);
    return PersistGroupContentStore(std::move(parts));
  }
  // A request for community c1 that seals under amy's row. Tests read back with the same author
  // and instant, since both go into the associated data.
  SealRequest community_request() const {
    SealRequest request;
    request.cohort_scope = "community";
    request.community_key_id = "c1";
    request.author_key_id = "amy";
    // The digits past the millisecond matter: the associated data keeps only .123, which lets a
    // read at .123999 open the seal and one at .124 fail.
    request.asserted_at = base::parse_rfc3339("2026-03-01T12:00:00.123456Z");
    request.description = SealedDescription{"notes.txt", "text/plain", std::nullopt};
    // The candidate is listed twice, and a seal still has to succeed and report amy-phone as
    // granted just once.
    request.descriptor_key_ids = {"amy-phone", "amy-phone"};
    return request;
  }
  std::int64_t chunk_rows() { return this->rows("federation_stream_chunks"); }
  std::int64_t blob_rows() { return this->rows("federation_blobs"); }

  std::vector<federation::key_grants::KeyGrantAxis> emitted;
};

TYPED_TEST_SUITE(ContentStoreOnBackends, store::test::BlobBackends,
                 store::test::BlobBackendNames);

// Runs f and hands back a copy of the GroupContentError it throws, so that a test can check kind
// and text together. An exception of another type passes through and fails the test.
template <typename F>
GroupContentError refusal(F&& f) {
  try {
    f();
  } catch (const GroupContentError& error) {
    return error;
  }
  // ADD_FAILURE records the failure and goes on, which a function returning a value needs. The
  // Substrate error returned next is only a filler: a caller that expects Substrate fails all the
  // same.
  ADD_FAILURE() << "no GroupContentError";
  return {Kind::Substrate, ""};
}

TEST(BlobAad, BindsAuthorMillisecondsAndField) {
  // The instant carries microseconds, of which only the milliseconds may reach the text: .123456
  // becomes .123, cut and not rounded.
  const std::vector<std::uint8_t> aad =
      blob_aad("amy", base::parse_rfc3339("2026-01-02T12:00:00.123456Z"), ContentField::Preview);
  const std::string text(aad.begin(), aad.end());
  // The lengths are given by hand because the literals hold NUL bytes that would end a plain C
  // string: 22 characters and one NUL make 23. Each length prefix is a literal of its own, since
  // in "\x03" "amy" written as one the a would be read as a further hex digit.
  const std::string expected = std::string("fenra.edge.blob.aad.v1\0", 23) +
                               std::string("\0\0\0\x03", 4) + "amy" + std::string("\0\0\0\x18", 4) +
                               "2026-01-02T12:00:00.123Z" + std::string("\0\0\0\x07", 4) +
                               "preview";
  EXPECT_EQ(text, expected);
  // The fixed part is the 23-byte tag and three 4-byte big-endian lengths, 23 + 12 = 35. The
  // author adds 3 bytes, the instant 24 and the field name 7, 69 in all.
  EXPECT_EQ(aad.size(), 35u + 3 + 24 + 7);
  const std::vector<std::uint8_t> whole =
      blob_aad("a", base::parse_rfc3339("2026-01-02T12:00:00Z"), ContentField::Body);
  // An instant on a whole second still writes its three zeros, so the text keeps its 24 characters
  // whatever the fraction.
  EXPECT_NE(std::string(whole.begin(), whole.end()).find("2026-01-02T12:00:00.000Z"),
            std::string::npos);
}

TEST(SealedDescriptionText, IsCanonicalAndReadStrictly) {
  // The keys come out in alphabetical order without spaces, whatever the order of the struct's
  // members, and an absent member is left out instead of written as null.
  EXPECT_EQ(sealed_description_json({"a.mp4", "video/mp4", "avc1"}),
            R"({"codec":"avc1","format":"video/mp4","name":"a.mp4"})");
  EXPECT_EQ(sealed_description_json({std::nullopt, "text/plain", std::nullopt}),
            R"({"format":"text/plain"})");
  EXPECT_EQ(parse_sealed_description(R"({"format":"x","name":"n"})"),
            (SealedDescription{"n", "x", std::nullopt}));
  // In turn: format missing, a key given twice, an unknown key, a value of the wrong type, and a
  // text that is not an object. A lenient parser would let several of these through.
  for (const char* bad : {R"({"name":"n"})", R"({"format":"x","format":"y"})",
                          R"({"format":"x","size":1})", R"({"format":1})", "[]"}) {
    EXPECT_EQ(refusal([&] { parse_sealed_description(bad); }).kind(), Kind::Substrate) << bad;
  }
}

TYPED_TEST(ContentStoreOnBackends, AWholeSealIsReadBackOnlyUnderItsRowsData) {
  const PersistGroupContentStore store = this->content_store();
  const SealRequest request = this->community_request();
  const std::vector<std::uint8_t> content = pattern(3000);
  const SealOutcome out = store.seal(request, content);
  const BlobPointer& p = out.pointer;
  EXPECT_EQ(p.tier, "community_dek");
  EXPECT_EQ(p.community_key_id, "c1");
  EXPECT_EQ(p.content_field, "body");
  EXPECT_EQ(p.size, 3000u);
  // A whole seal names no stream, and a sealed tier shows no media type on its pointer: the type
  // is found only inside the sealed descriptor.
  EXPECT_FALSE(p.stream_id);
  EXPECT_FALSE(p.media_type);
  // The digest is taken over the plain content, so it can be compared with what a read returns.
  EXPECT_EQ(p.content_digest, base::hex_encode(crypto::sha256(content)));
  ASSERT_TRUE(p.sealed_descriptor);
  EXPECT_EQ(out.granted, std::vector<std::string>{"amy-phone"});

  EXPECT_EQ(store.read(p, "amy", "amy-phone", request.asserted_at), content);
  // Both ends of a range are included: 10 to 19 is ten bytes, which the iterator pair writes as
  // begin + 10 up to begin + 20.
  const std::vector<std::uint8_t> middle =
      store.read_range(p, "amy", "amy-phone", request.asserted_at, 10, 19);
  EXPECT_EQ(middle, std::vector<std::uint8_t>(content.begin() + 10, content.begin() + 20));
  EXPECT_EQ(store.open_descriptor(p, "amy", "amy-phone", request.asserted_at),
            R"({"format":"text/plain","name":"notes.txt"})");

  // The same instant cut to the same millisecond still opens; one millisecond off does not,
  // and the description stays shut with it.
  const base::Instant same_ms = base::parse_rfc3339("2026-03-01T12:00:00.123999Z");
  EXPECT_EQ(store.read(p, "amy", "amy-phone", same_ms), content);
  const base::Instant off = base::parse_rfc3339("2026-03-01T12:00:00.124Z");
  EXPECT_EQ(refusal([&] { store.read(p, "amy", "amy-phone", off); }).kind(), Kind::SealDidNotOpen);
  EXPECT_EQ(refusal([&] { store.open_descriptor(p, "amy", "amy-phone", off); }).kind(),
            Kind::SealDidNotOpen);
  // The viewer holds a grant here, so a wrong author shows up as a seal that does not open. A
  // viewer without a grant, further down, gets NotGranted instead; callers can tell the two apart
  // by kind.
  EXPECT_EQ(refusal([&] { store.read(p, "bob", "amy-phone", request.asserted_at); }).kind(),
            Kind::SealDidNotOpen);
  // The last valid start is 2999. A start equal to the size is already refused, whereas an end
  // past the size is merely clamped when the start is valid.
  const GroupContentError past =
      refusal([&] { store.read_range(p, "amy", "amy-phone", request.asserted_at, 3000, 4000); });
  EXPECT_EQ(past.kind(), Kind::RangeNotSatisfiable);
  EXPECT_EQ(std::string(past.what()), "range not satisfiable for " + p.content_sha256 +
                                          ": start 3000 is at or past the 3000-byte end");
  EXPECT_EQ(refusal([&] { store.read(p, "amy", "stranger", request.asserted_at); }).kind(),
            Kind::NotGranted);

  // A rename re-seals the description as this node; the content stays as it was.
  const PersistGroupContentStore as_phone = this->content_store([] { return "amy-phone"; });
  // Rename returns a new pointer and leaves p as it was. It has to open the old description to
  // keep the format, which is why the store needs a node key that holds a grant.
  const BlobPointer renamed = as_phone.rename(p, "amy", "final.txt", request.asserted_at);
  EXPECT_NE(renamed.sealed_descriptor, p.sealed_descriptor);
  EXPECT_EQ(renamed.content_digest, p.content_digest);
  EXPECT_EQ(as_phone.open_descriptor(renamed, "amy", "amy-phone", request.asserted_at),
            R"({"format":"text/plain","name":"final.txt"})");
}

// A sealed chunk DAG laid out chunk by chunk from its manifest, opened as the viewer under the
// row's data; the pointer's own faults are refused before anything is read.
TYPED_TEST(ContentStoreOnBackends, ASealedDagIsLaidOutFromItsManifest) {
  const PersistGroupContentStore store = this->content_store();
  const SealRequest request = this->community_request();
  // Two full chunks and a tail of 100 bytes, 524388 in all, so the layout has to show a last chunk
  // shorter than the rest.
  const std::vector<std::uint8_t> content = pattern(2 * kSealChunkBytes + 100);
  const BlobPointer p = store.seal_chunked(request, content).pointer;
  // An ASSERT, because the lines below dereference the stream id.
  ASSERT_TRUE(p.stream_id);

  const DagLayout layout = store.sealed_dag_layout(p, "amy", "amy-phone", request.asserted_at);
  EXPECT_EQ(layout.stream_id, *p.stream_id);
  EXPECT_EQ(layout.total_size, content.size());
  // Each entry is the sequence number, the offset in the plain content and the plain length. Each
  // offset is the sum of the lengths before it: 0, 262144, 524288.
  EXPECT_EQ(layout.chunks, (std::vector<DagLayoutChunk>{{0, 0, kSealChunkBytes},
                                                        {1, kSealChunkBytes, kSealChunkBytes},
                                                        {2, 2 * kSealChunkBytes, 100}}));

  // The opening's refusals keep their kinds.
  EXPECT_EQ(
      refusal([&] { store.sealed_dag_layout(p, "amy", "stranger", request.asserted_at); }).kind(),
      Kind::NotGranted);
  const base::Instant off = base::parse_rfc3339("2026-03-01T12:00:00.124Z");
  EXPECT_EQ(refusal([&] { store.sealed_dag_layout(p, "amy", "amy-phone", off); }).kind(),
            Kind::SealDidNotOpen);

  // The address is right and the manifest opens; only the stream name disagrees. The error names
  // both streams, so the manifest has to be read before this fault can be seen.
  BlobPointer elsewhere = p;
  elsewhere.stream_id = "another-stream";
  // Checks that the refusal is of kind Substrate and returns its text, as the faults below share
  // that kind and differ in wording only.
  const auto refused = [&](const BlobPointer& pointer) {
    const GroupContentError error =
        refusal([&] { store.sealed_dag_layout(pointer, "amy", "amy-phone", request.asserted_at); });
    EXPECT_EQ(error.kind(), Kind::Substrate) << error.what();
    return std::string(error.what());
  };
  EXPECT_EQ(refused(elsewhere), "substrate: pointer " + p.content_sha256 +
                                    " names stream another-stream but its manifest names " +
                                    *p.stream_id);

  // An address that is held nowhere: these are refused before any read would say so.
  BlobPointer unheld = p;
  unheld.content_sha256 = std::string(64, 'e');
  // Two faults at once, no stream id and a plaintext tier. The expected text is about the stream
  // id, which fixes that check as the earlier one.
  unheld.stream_id.reset();
  unheld.tier = "plaintext";
  EXPECT_EQ(refused(unheld), "substrate: pointer " + unheld.content_sha256 +
                                 " names no stream_id: not a chunk DAG, nothing to lay out "
                                 "(FenraEdge#737)");
  unheld.stream_id = "s";
  EXPECT_EQ(refused(unheld), "substrate: pointer " + unheld.content_sha256 +
                                 " is a plaintext-tier DAG: no sealed manifest to open; read it "
                                 "by range (FenraEdge#737)");
  // The three are 64 characters with one that is not hex, then 31 bytes, then 33 bytes. The
  // pointer still says plaintext, so the address must be checked before the tier for these texts
  // to appear.
  for (const std::string sha :
       {std::string(63, 'e') + "g", std::string(62, 'e'), std::string(66, 'e')}) {
    unheld.content_sha256 = sha;
    const std::string text = refused(unheld);
    EXPECT_TRUE(text.starts_with("substrate: pointer sha is not hex: ") ||
                text == "substrate: pointer sha is not 32 bytes")
        << text;
  }
}

TYPED_TEST(ContentStoreOnBackends, AStreamedSealCutsChunksAndReadsWhole) {
  const PersistGroupContentStore store = this->content_store();
  const SealRequest request = this->community_request();
  // One byte more than a chunk, read in steps of 100000 that do not divide 262144. Chunks must be
  // cut by size and not by read: one of 262144 bytes and one of a single byte.
  const std::vector<std::uint8_t> content = pattern(kSealChunkBytes + 1);
  SteppedReader reader(content, 100'000);
  const SealOutcome out = store.seal_streamed(request, content.size(), reader);
  EXPECT_EQ(out.chunk_count, 2u);
  ASSERT_TRUE(out.pointer.stream_id);
  // The prefix file- takes 5 characters, which leaves 36 for the part that follows it.
  EXPECT_EQ(out.pointer.stream_id->size(), 41u);
  EXPECT_TRUE(out.pointer.stream_id->starts_with("file-"));
  EXPECT_EQ(out.pointer.size, content.size());
  EXPECT_EQ(out.pointer.content_digest, base::hex_encode(crypto::sha256(content)));
  EXPECT_EQ(store.read(out.pointer, "amy", "amy-phone", request.asserted_at), content);
  // The range starts two bytes before the chunk boundary and its end is clamped to the last byte,
  // 262144. Three bytes come back, two from the first chunk and one from the second.
  const std::vector<std::uint8_t> across =
      store.read_range(out.pointer, "amy", "amy-phone", request.asserted_at, kSealChunkBytes - 2,
                       kSealChunkBytes + 9);
  EXPECT_EQ(across, std::vector<std::uint8_t>(content.end() - 3, content.end()));

  // A stream's pointer over a row that is not yet the DAG (a pulled manifest before its chunks
  // are all here and it is promoted) is not held: its bytes are not the file's.
  BlobPointer unpromoted = store.seal(request, pattern(500)).pointer;
  unpromoted.stream_id = out.pointer.stream_id;
  EXPECT_EQ(
      refusal([&] { store.read(unpromoted, "amy", "amy-phone", request.asserted_at); }).kind(),
      Kind::NotHeld);
  // Byte 0 does exist in the 500-byte body, so a ranged read without this check would answer with
  // bytes of the wrong content.
  EXPECT_EQ(refusal([&] {
              store.read_range(unpromoted, "amy", "amy-phone", request.asserted_at, 0, 0);
            }).kind(),
            Kind::NotHeld);
}

TYPED_TEST(ContentStoreOnBackends, ARefusedStreamedSealLeavesNoChunkAtASealedTier) {
  const PersistGroupContentStore store = this->content_store();
  const SealRequest request = this->community_request();
  const std::vector<std::uint8_t> content = pattern(2 * kSealChunkBytes + 10);
  // Taken once, before the loop. Each case has to come back to this count, so rows left by one
  // refusal would fail the cases after it too.
  const std::int64_t blobs_before = this->blob_rows();
  struct Case {
    const char* what;
    std::uint64_t declared;
    std::optional<std::size_t> fail_at;
    Kind kind;
    std::string text;
  };
  const std::uint64_t n = content.size();
  // With n = 524298, the sizes are off by one on either side, so the mismatch shows only at the
  // very end, after full chunks were read. The read failure needs at least 262149 bytes yielded,
  // yet its text says 262144: it counts the one full chunk, not the bytes of the unfinished
  // second.
  const std::vector<Case> cases = {
      {"one byte more than declared", n - 1, std::nullopt, Kind::DeclaredSizeMismatch,
       "declared " + std::to_string(n - 1) + " bytes but the reader yielded " + std::to_string(n)},
      {"one byte fewer than declared", n + 1, std::nullopt, Kind::DeclaredSizeMismatch,
       "declared " + std::to_string(n + 1) + " bytes but the reader yielded " + std::to_string(n)},
      {"a read that fails", n, kSealChunkBytes + 5, Kind::ReadFailed,
       "reading the content failed after 262144 bytes: connection reset"},
  };
  for (const Case& c : cases) {
    // A fresh reader for each case, since a reader keeps its position and interrupts only once.
    // Four steps of 65536 fill a chunk exactly.
    SteppedReader reader(content, 65'536);
    reader.fail_at_ = c.fail_at;
    const GroupContentError error =
        refusal([&] { store.seal_streamed(request, c.declared, reader); });
    EXPECT_EQ(error.kind(), c.kind) << c.what;
    EXPECT_TRUE(std::string(error.what()).starts_with(c.text)) << c.what << ": " << error.what();
    EXPECT_EQ(this->blob_rows(), blobs_before) << c.what;
  }
  // Declared and yielded sizes agree at 0, so this refusal comes from the rule against an empty
  // DAG and not from the size check.
  SteppedReader empty({}, 10);
  EXPECT_EQ(std::string(refusal([&] { store.seal_streamed(request, 0, empty); }).what()),
            "substrate: refusing to seal an empty chunk DAG: a manifest over no chunks is content "
            "that opens to nothing");
}

TYPED_TEST(ContentStoreOnBackends, ThePlaintextTierCarriesItsDescriptionInClear) {
  const PersistGroupContentStore store = this->content_store();
  // No community and no descriptor candidates are set. This tier seals no description, so the
  // empty candidate list, which makes a community seal fail, does no harm here.
  SealRequest request;
  request.cohort_scope = "federation";
  request.author_key_id = "amy";
  request.asserted_at = base::parse_rfc3339("2026-03-01T12:00:00Z");
  request.description = SealedDescription{"clip.mp4", "video/mp4", "avc1.42E01E"};
  const std::vector<std::uint8_t> content = pattern(300);
  // Both seal paths must build the same kind of pointer; 300 bytes through seal_chunked make a DAG
  // with a single short chunk.
  for (const bool streamed : {false, true}) {
    const SealOutcome out =
        streamed ? store.seal_chunked(request, content) : store.seal(request, content);
    EXPECT_EQ(out.pointer.tier, "plaintext");
    EXPECT_EQ(out.pointer.media_type, "video/mp4");
    EXPECT_EQ(out.pointer.codec, "avc1.42E01E");
    EXPECT_FALSE(out.pointer.sealed_descriptor);
    EXPECT_FALSE(out.pointer.content_digest);
    EXPECT_EQ(out.pointer.community_key_id, "");
    // Neither the author nor the viewer was part of the seal: with nothing encrypted, no grant and
    // no associated data stand in the way of the read.
    EXPECT_EQ(store.read(out.pointer, "anyone", "anyone", request.asserted_at), content);
    EXPECT_EQ(std::string(refusal([&] {
                            store.open_descriptor(out.pointer, "amy", "amy", request.asserted_at);
                          }).what()),
              "substrate: pointer " + out.pointer.content_sha256 +
                  " carries no sealed descriptor to open");
  }
}

// Many pointers read together answer each as read() answers it alone, in the order asked:
// whole and streamed bodies, and every refusal (the pointer, the row, the seal, the grant) with
// its own kind and text.
TYPED_TEST(ContentStoreOnBackends, ReadManyAnswersEachPointerAsItsOwnRead) {
  const PersistGroupContentStore store = this->content_store();
  const SealRequest request = this->community_request();
  const std::vector<std::uint8_t> whole = pattern(3000);
  const BlobPointer sealed = store.seal(request, whole).pointer;
  const std::vector<std::uint8_t> long_body = pattern(kSealChunkBytes + 1);
  SteppedReader reader(long_body, 100'000);
  const BlobPointer streamed = store.seal_streamed(request, long_body.size(), reader).pointer;
  BlobPointer unpromoted = store.seal(request, pattern(500)).pointer;
  unpromoted.stream_id = streamed.stream_id;
  // All of its characters are hex digits, but 63 of them is an odd number and cannot be decoded
  // into bytes.
  BlobPointer not_hex = sealed;
  not_hex.content_sha256 = std::string(63, 'a');
  // A well-formed address that no stored blob has, so the refusal comes from the lookup and not
  // from parsing.
  BlobPointer absent = sealed;
  absent.content_sha256 = std::string(64, 'b');
  const base::Instant at = request.asserted_at;
  const base::Instant off = base::parse_rfc3339("2026-03-01T12:00:00.124Z");

  struct Case {
    const char* name;
    const BlobPointer* pointer;
    std::string author;
    base::Instant asserted_at;
  };
  // Good and bad entries are mixed so that a refusal in the middle would show if it stopped or
  // shifted the later answers. The same pointer stands first and last, which also covers a
  // repeated entry.
  const std::vector<Case> cases = {
      {"whole", &sealed, "amy", at},
      {"a pointer that is not hex", &not_hex, "amy", at},
      {"streamed", &streamed, "amy", at},
      {"a stream pointer over a row not yet promoted", &unpromoted, "amy", at},
      {"another instant", &sealed, "amy", off},
      {"another author", &sealed, "bob", at},
      {"no such blob", &absent, "amy", at},
      {"whole again", &sealed, "amy", at},
  };
  std::vector<ContentRead> reads;
  // Each read holds the address of a pointer declared above, so those variables have to stay in
  // place until read_many returns.
  for (const Case& c : cases) reads.push_back({c.pointer, c.author, c.asserted_at});
  // The stranger repeats the whole list without a grant, which also checks that the batch picks
  // the same refusal as a single read when an entry has two faults.
  for (const std::string viewer : {"amy-phone", "stranger"}) {
    SCOPED_TRACE(viewer);
    const std::vector<ContentReadAnswer> answers = store.read_many(reads, viewer);
    ASSERT_EQ(answers.size(), cases.size());
    for (std::size_t i = 0; i < cases.size(); ++i) {
      const Case& c = cases[i];
      SCOPED_TRACE(c.name);
      std::optional<std::vector<std::uint8_t>> alone;
      std::optional<GroupContentError> alone_refusal;
      try {
        alone = store.read(*c.pointer, c.author, viewer, c.asserted_at);
      } catch (const GroupContentError& e) {
        alone_refusal = e;
      }
      if (alone) {
        ASSERT_TRUE(std::holds_alternative<std::vector<std::uint8_t>>(answers[i]));
        EXPECT_EQ(std::get<std::vector<std::uint8_t>>(answers[i]), *alone);
        continue;
      }
      ASSERT_TRUE(alone_refusal);
      // A refused entry carries its exception as a value, so one refusal does not throw out of the
      // whole batch. It is rethrown here to compare its kind and text.
      ASSERT_TRUE(std::holds_alternative<std::exception_ptr>(answers[i]));
      const GroupContentError batched =
          refusal([&] { std::rethrow_exception(std::get<std::exception_ptr>(answers[i])); });
      EXPECT_EQ(batched.kind(), alone_refusal->kind());
      EXPECT_EQ(std::string(batched.what()), std::string(alone_refusal->what()));
    }
    if (viewer == "amy-phone") {
      // The loop only shows that both ways of reading agree. These three compare with the original
      // content, so an error common to both would still be found.
      EXPECT_EQ(std::get<std::vector<std::uint8_t>>(answers[0]), whole);
      EXPECT_EQ(std::get<std::vector<std::uint8_t>>(answers[2]), long_body);
      EXPECT_EQ(std::get<std::vector<std::uint8_t>>(answers[7]), whole);
    } else {
      EXPECT_TRUE(std::holds_alternative<std::exception_ptr>(answers[0]));
    }
  }
  EXPECT_TRUE(store.read_many({}, "amy-phone").empty());
}

TYPED_TEST(ContentStoreOnBackends, PointerShaAndDescriptorRefusals) {
  const PersistGroupContentStore store = this->content_store();
  BlobPointer p;
  p.tier = "community_dek";
  p.content_sha256 = std::string(63, 'a');
  // The author, viewer and instant are fillers, as the address is refused before they count. 63
  // digits fail as hex, while 62 decode to 31 bytes and fail on length.
  EXPECT_TRUE(std::string(refusal([&] { store.read(p, "a", "a", {}); }).what())
                  .starts_with("substrate: pointer sha is not hex: "));
  p.content_sha256 = std::string(62, 'a');
  EXPECT_EQ(std::string(refusal([&] { store.read(p, "a", "a", {}); }).what()),
            "substrate: pointer sha is not 32 bytes");

  // No candidate opens the blob's key: the seal stays, the refusal names what was tried.
  SealRequest request = this->community_request();
  // With no candidate left, the description cannot be sealed. The content is stored before that
  // step, so the refused seal still adds one row, unlike a refused streamed seal.
  request.descriptor_key_ids.clear();
  const std::int64_t before = this->blob_rows();
  const GroupContentError error = refusal([&] { store.seal(request, pattern(10)); });
  EXPECT_TRUE(std::string(error.what()).find("(tried []; last: no candidate)") != std::string::npos)
      << error.what();
  EXPECT_EQ(this->blob_rows(), before + 1);
}

}  // namespace
}  // namespace fenra::edge::files

namespace fenra::edge::files {
namespace {

// Publication writes its row only after the content is sealed and found readable: each refusal
// before that point leaves the directory without a row.
TYPED_TEST(ContentStoreOnBackends, APublicationRefusedBeforeItsRowLeavesNone) {
  // Shared, because PublicationParts holds the store by shared pointer. No node key is given, as
  // no publication here gets as far as succeeding.
  const auto store = std::make_shared<PersistGroupContentStore>(this->content_store());
  PublicationParts parts;
  parts.store = store;
  parts.services.directory = {&this->dir(), [](const federation::FederationDirectory*) {}};
  PublishRequest request;
  request.signer = this->signer_;
  request.author_key_id = this->writer();
  request.media_type = "application/octet-stream";
  const base::Instant now = base::parse_rfc3339("2026-03-01T12:00:00Z");
  // Compared once at the end, so it covers all five refusals: the room without readers and the
  // four wrong lengths.
  const std::int64_t rows = this->rows("federation_attestations");

  // A self room whose owner has no device here: sealed for nobody.
  request.room = ScopeKey::self("nobody-here");
  try {
    publish_bytes(parts, request, pattern(100), now);
    ADD_FAILURE() << "published";
  } catch (const PublishError& error) {
    EXPECT_EQ(error.kind(), PublishError::Kind::ReadableByNobody);
    EXPECT_EQ(error.room(), "self:nobody-here");
  }

  // A declared count the content does not carry, below and above the whole-read bound.
  request.room = ScopeKey::cohort("c1");
  struct Case {
    std::size_t content;
    std::uint64_t declared;
  };
  // Each pair is one byte off, short and long, first for small content and then on both sides of
  // kWholeReadBound, so the length check is tried for whole and streamed content alike.
  for (const Case c : {Case{100, 101}, Case{100, 99}, Case{kWholeReadBound, kWholeReadBound + 1},
                       Case{kWholeReadBound + 1, kWholeReadBound}}) {
    const std::vector<std::uint8_t> bytes = pattern(c.content);
    // The reader also interrupts its first read, so the length has to be counted correctly across
    // a retry.
    SteppedReader reader(bytes, 70'000);
    try {
      publish_content(parts, request, c.declared, reader, now);
      ADD_FAILURE() << "published " << c.content << " as " << c.declared;
    } catch (const PublishError& error) {
      EXPECT_EQ(error.kind(), PublishError::Kind::LengthMismatch) << error.what();
      EXPECT_EQ(error.declared, c.declared);
    }
  }
  EXPECT_EQ(this->rows("federation_attestations"), rows);
}

}  // namespace
}  // namespace fenra::edge::files

namespace fenra::edge::files {
namespace {

// A publication that succeeds, whole and streamed, on a node that is a member's device: the row
// stands in the directory as a file of its room, signed by its author, and its pointer reads
// back the bytes published for that device.
TYPED_TEST(ContentStoreOnBackends, APublishedFileStandsAsARowOfItsRoom) {
  const auto store = std::make_shared<PersistGroupContentStore>(
      this->content_store([] { return std::string("amy-phone"); }));
  PublicationParts parts;
  parts.store = store;
  parts.services.directory = {&this->dir(), [](const federation::FederationDirectory*) {}};
  // The author, with both halves in its record: the crossed federation-tier row is verified by it.
  const std::shared_ptr<const records::LocalSigner> author_signer =
      federation::blob_test::make_signer("author", 9);
  // The key id is derived from the signer and is not a fixed name, which is why the member list
  // below is put together from pieces.
  const std::string author = federation::blob_test::key_id_of(*author_signer);
  records::KeyRecord record = store::test::admissible(author, "user");
  record.pubkey_ed25519_base64 = base::base64_encode(author_signer->public_key());
  record.pubkey_ml_dsa_65_base64 = author_signer->local_pqc_public_key_b64();
  store::test::put(this->dir(), record);
  // The author is a member of the room: its file is widened to the community's audience.
  this->store_.exec("UPDATE " + this->t("federation_communities") +
                    " SET members = '[{\"key_id\":\"amy\",\"joined_at\":\"2026-01-01T00:00:00Z\","
                    "\"role\":\"founder\"},{\"key_id\":\"" +
                    author +
                    "\",\"joined_at\":\"2026-01-02T00:00:00Z\",\"role\":\"member\"}]' "
                    "WHERE community_key_id = 'c1'");
  // The node signs the row's crossing as the author's own node does.
  parts.services.local_signer = author_signer;
  parts.services.classical_signer = assembly::classical_signer_of(author_signer);
  PublishRequest request;
  request.room = ScopeKey::cohort("c1");
  request.signer = author_signer;
  request.author_key_id = author;
  request.media_type = "application/pdf";
  request.filename = "report.pdf";
  const base::Instant now = base::parse_rfc3339("2026-03-01T12:00:00.250Z");

  // One size well under the bound and one 10 bytes over it, so that the same checks run on a whole
  // seal and on a chunk DAG.
  for (const std::size_t size : {std::size_t{3000}, std::size_t{kWholeReadBound + 10}}) {
    SCOPED_TRACE(size);
    const std::vector<std::uint8_t> content = pattern(size);
    const PublishedFile out = publish_bytes(parts, request, content, now);
    EXPECT_EQ(out.room, request.room);
    EXPECT_EQ(out.tier, "community_dek");
    EXPECT_EQ(out.size, size);
    EXPECT_EQ(out.granted, 1u);  // the one device of the community's one member
    EXPECT_TRUE(out.excluded.empty());

    // The file is looked up by the id the publication returned, so the checks below are on what
    // the directory stored and not on the values handed back.
    const std::optional<RoomFile> stored = lookup_file_row(this->dir(), out.attestation_id);
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->fate, FileFate::Stands);
    const FileRow& file = stored->file;
    EXPECT_EQ(file.author_key_id, author);
    // A sealed file keeps its name inside its sealed descriptor only.
    EXPECT_FALSE(file.filename);
    EXPECT_EQ(file.content.size, size);
    EXPECT_EQ(file.content.content_digest, base::hex_encode(crypto::sha256(content)));
    // Holds for the two sizes used: no stream at 3000 bytes, a stream at 10 over the bound.
    EXPECT_EQ(file.content.stream_id.has_value(), size >= kWholeReadBound);
    const std::optional<records::Attestation> row = this->dir().get_attestation(out.attestation_id);
    ASSERT_TRUE(row);
    EXPECT_EQ(row->attesting_key_id, author);
    EXPECT_TRUE(file_of_room(*row, request.room));
    // The author's node signs for the crossing: the row entered the mesh and was widened to the
    // room, the widening standing for the file there and the authored row superseded.
    EXPECT_TRUE(out.crossed);
    EXPECT_EQ(row->tier, "federation");
    EXPECT_EQ(row->cohort_scope, "community");
    EXPECT_EQ(row->attestation_type, "supersedes");
    // Author, pointer and instant are those of the stored row, which shows that the row alone
    // gives a reader all it needs to rebuild the associated data, even after the widening.
    EXPECT_EQ(store->read(file.content, author, "amy-phone", file.asserted_at), content);
    EXPECT_EQ(store->open_descriptor(file.content, author, "amy-phone", file.asserted_at),
              R"({"format":"application/pdf","name":"report.pdf"})");
  }
}

}  // namespace
}  // namespace fenra::edge::files
