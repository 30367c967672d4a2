/*
 * Tests the whole life of a file row, from signing to reading back. Authoring turns a pointer, a
 * room and optional extras into a signed attestation, and the tests recompute its id, content hash
 * and signature from the envelope alone. Parsing, room matching, fates and listings are then
 * checked on rows built that way or by hand, against small directory doubles that return canned
 * rows or throw. The last test runs the same path through real stores. The rows all start from one
 * pointer helper and, apart from the paging rows, one fixed instant, so expected values can be
 * written out as literals.
 */
#include "fenra/edge/files/file_row.hpp"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "edge/tests/edge_test_support.hpp"
#include "fenra/base/encoding.hpp"
#include "fenra/base/json/canonical.hpp"
#include "fenra/base/json/reader.hpp"
#include "fenra/base/json/writer.hpp"
#include "fenra/records/attestation_filter.hpp"
#include "fenra/records/local_attestation.hpp"
#include "fenra/records/scores.hpp"
#include "fenra/crypto/hash.hpp"
#include "fenra/edge/envelope_signing.hpp"
#include "fenra/records/hybrid_verify.hpp"
#include "fenra/testing/directory_doubles.hpp"

namespace fenra::edge::files {
namespace {

namespace json = base::json;
using testing::bytes_of;

// Sixty-four lower-case hex digits, the only shape of content hash that file_blob_key accepts as a
// key. A shorter or upper-case value here would break the blob key check on the authored row
// further down.
const std::string kSha = std::string(64, 'a');
// 12:00:00.000500 UTC on 2 Jan 2026: a whole second plus half a millisecond.
const base::Instant kNow = base::parse_rfc3339("2026-01-02T12:00:00.0005Z");

// The smallest pointer the tests share. No sealed descriptor is set, so authored rows keep their
// filename, and no stream id is set, so their blob key falls back to the content hash. The
// community key id matters too: it is what names a self room when a row is matched to one.
BlobPointer pointer() {
  BlobPointer p;
  p.community_key_id = "comm-1";
  p.tier = "plaintext";
  p.content_sha256 = kSha;
  p.size = 12;
  return p;
}

// Hands out a reference into the row, so the row must outlive every use of the result.
const json::Object& envelope_of(const records::Attestation& row) {
  return row.attestation_envelope.as_object();
}

// Checks three layers that must agree: the row's columns, the envelope that repeats some of them,
// and the signature and id computed over that envelope.
TEST(FileRowAuthoring, RowIsSignedLocalAndBindsItsColumns) {
  const engine::test::Identity author = engine::test::make_identity("alice", 11);
  FileRowInput input{pointer(), ScopeKey::family("fam-9"), "notes.txt", std::nullopt,
                     std::nullopt};
  const records::Attestation row = author_file_row(input, *author.local, kNow);

  EXPECT_EQ(row.attestation_id.rfind("file-", 0), 0u);
  // Five characters of "file-" plus 32 hex digits, which are the first half of a 64-digit SHA-256
  // hex string.
  EXPECT_EQ(row.attestation_id.size(), 5u + 32u);
  EXPECT_EQ(row.attesting_key_id, "alice");
  EXPECT_EQ(row.attested_key_id, "alice");
  EXPECT_EQ(row.attestation_type, "scores");
  EXPECT_EQ(row.tier, "local");
  EXPECT_EQ(row.cohort_scope, "self");
  EXPECT_EQ(row.subject_key_ids, std::vector<std::string>{"alice"});
  // Both columns come from the one instant passed in, so assertion time and signing time cannot
  // drift apart.
  EXPECT_EQ(row.asserted_at, row.scrub_timestamp);
  EXPECT_FALSE(row.weight);
  EXPECT_TRUE(row.persist_row_hash.empty());

  const json::Object& env = envelope_of(row);
  EXPECT_EQ(env.find("dimension")->as_string(), "file:v1");
  EXPECT_EQ(env.find("family_key_id")->as_string(), "fam-9");
  EXPECT_EQ(env.find("filename")->as_string(), "notes.txt");
  // Whole second: the fraction is still written, and the half millisecond is cut.
  EXPECT_EQ(env.find("asserted_at")->as_string(), "2026-01-02T12:00:00.000Z");
  // The row member copies the id, type and cohort columns into the envelope. Since the signature
  // covers the envelope, changing one of those columns later leaves it at odds with what was
  // signed.
  const json::Object& binding = env.find("row")->as_object();
  EXPECT_EQ(binding.find("attestation_id")->as_string(), row.attestation_id);
  EXPECT_EQ(binding.find("attestation_type")->as_string(), "scores");
  EXPECT_EQ(binding.find("cohort_scope")->as_string(), "self");

  // The signed bytes are the canonical bound envelope; its hash is the content hash.
  const std::string payload = json::jcs_canonical_bytes(row.attestation_envelope);
  EXPECT_EQ(row.original_content_hash, base::hex_encode(crypto::sha256(bytes_of(payload))));
  // An ASSERT rather than an EXPECT, because the verification below dereferences this optional.
  ASSERT_TRUE(row.scrub_signature_pqc);
  const records::VerifyOutcome outcome = records::verify_hybrid_signature(
      bytes_of(payload), row.scrub_signature_classical, *row.scrub_signature_pqc,
      base::base64_encode(author.local->public_key()), *author.local->local_pqc_public_key_b64(),
      records::HybridPolicy::strict(), std::nullopt);
  EXPECT_EQ(outcome.kind, records::VerifyOutcome::Kind::HybridVerified);

  // The id is the hash over the room key, author, instant and the pre-binding envelope.
  json::Object unbound = env;
  // Both members are added after the id is computed, and the row member contains the id itself, so
  // neither can be part of the hashed envelope. The instant still counts, since it enters the
  // preimage as text of its own.
  unbound.erase("asserted_at");
  unbound.erase("row");
  // The parts are joined with no separators: dimension "file:v1", room key "fam-9", author
  // "alice", the instant cut to milliseconds, then the canonical JSON. Changing the order or
  // adding a separator would change the id of each authored row.
  const std::string preimage = "file:v1fam-9alice2026-01-02T12:00:00.000Z" +
                               json::jcs_canonical_bytes(json::Value(unbound));
  EXPECT_EQ(row.attestation_id,
            "file-" + base::hex_encode(crypto::sha256(bytes_of(preimage))).substr(0, 32));
}

// Each case authors one row and looks at which optional members appear. A self room adds no room
// member at all, a cohort room adds community_key_id and a family room adds family_key_id.
TEST(FileRowAuthoring, EnvelopeMembersFollowRoomAndPointer) {
  const engine::test::Identity author = engine::test::make_identity("alice", 11);
  BlobPointer sealed = pointer();
  // With a descriptor set, the filename given in the input must not reach the envelope, where it
  // would be readable in the clear.
  sealed.sealed_descriptor = "c2VhbGVk";
  struct Case {
    const char* name;
    FileRowInput input;
    const char* room_member;  // nullptr: none
    bool has_filename;
  };
  const std::vector<Case> cases = {
      {"self room", {pointer(), ScopeKey::self("alice"), "a.txt", {}, {}}, nullptr, true},
      {"cohort room", {pointer(), ScopeKey::cohort("comm-1"), "a.txt", {}, {}},
       "community_key_id", true},
      {"sealed keeps no name", {sealed, ScopeKey::cohort("comm-1"), "a.txt", {}, {}},
       "community_key_id", false},
      {"no name given", {pointer(), ScopeKey::family("f"), std::nullopt, {}, {}},
       "family_key_id", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const records::Attestation row = author_file_row(c.input, *author.local, kNow);
    const json::Object& env = envelope_of(row);
    for (const char* member : {"community_key_id", "family_key_id"}) {
      // Both members are checked for every case, so a row that names two rooms fails as well. The
      // null test comes first because building a std::string from a null pointer is undefined.
      EXPECT_EQ(env.contains(member), c.room_member && std::string(c.room_member) == member)
          << member;
    }
    EXPECT_EQ(env.contains("filename"), c.has_filename);
    // The content hash is the sole evidence reference, whatever the room and whether or not the
    // content is sealed.
    const json::Array& refs = env.find("evidence_refs")->as_array();
    ASSERT_EQ(refs.size(), 1u);
    EXPECT_EQ(refs[0].as_string(), kSha);
  }
}

TEST(FileRowAuthoring, RenameTreeHeadAndIdDistinctions) {
  const engine::test::Identity author = engine::test::make_identity("alice", 11);
  // The last two inputs are the rename instant, which comes out as renamed_at, and a JSON tree
  // head, which comes out as stream_sth.
  FileRowInput renamed{pointer(), ScopeKey::self("x"), "b.txt",
                       base::parse_rfc3339("2026-01-03T00:00:00.123456Z"),
                       json::Value(json::Object{{"tree_size", json::Value(1)}})};
  const records::Attestation row = author_file_row(renamed, *author.local, kNow);
  const json::Object& env = envelope_of(row);
  // Cut, not rounded, to milliseconds: .123456 becomes .123.
  EXPECT_EQ(env.find("renamed_at")->as_string(), "2026-01-03T00:00:00.123Z");
  EXPECT_TRUE(env.find("stream_sth")->is_object());

  // Same inputs, same millisecond: same id. A self and a family room of one id text share the
  // room key, yet their ids differ through the family member of the envelope.
  FileRowInput self{pointer(), ScopeKey::self("x"), std::nullopt, {}, {}};
  FileRowInput family{pointer(), ScopeKey::family("x"), std::nullopt, {}, {}};
  const std::string self_id = author_file_row(self, *author.local, kNow).attestation_id;
  // 0.0005 s and 0.0009 s both cut to .000, so the preimage is the same and so is the id. Two
  // identical files authored within one millisecond therefore share an id.
  EXPECT_EQ(author_file_row(self, *author.local, base::parse_rfc3339("2026-01-02T12:00:00.0009Z"))
                .attestation_id,
            self_id);
  EXPECT_EQ(ScopeKey::self("x").room_key(), ScopeKey::family("x").room_key());
  EXPECT_NE(author_file_row(family, *author.local, kNow).attestation_id, self_id);
  // One millisecond after the whole second the text reads .001 instead of .000, which is enough to
  // change the id.
  EXPECT_NE(author_file_row(self, *author.local, base::parse_rfc3339("2026-01-02T12:00:00.001Z"))
                .attestation_id,
            self_id);
}

// A signer lacking the ML-DSA-65 half must cause an exception, not a row signed with Ed25519
// alone.
TEST(FileRowAuthoring, SignerWithoutPostQuantumHalfYieldsNoRow) {
  // The false argument makes an identity without the post-quantum half.
  const engine::test::Identity classical = engine::test::make_identity("bob", 21, false);
  FileRowInput input{pointer(), ScopeKey::self("bob"), std::nullopt, {}, {}};
  try {
    (void)author_file_row(input, *classical.local, kNow);
    // Reached only if nothing was thrown. An exception of another type would pass the handler
    // below and also fail the test.
    FAIL() << "a classical-only signer authored a row";
  } catch (const HybridSignError& e) {
    // The full text is compared, signer id included, so any rewording of the message has to be
    // made here too.
    EXPECT_EQ(std::string(e.what()),
              "file:v1: signer bob has no ML-DSA-65 (PQC) half — every signature is the FULL "
              "Ed25519 + ML-DSA-65 hybrid, no fallback; provision the PQC half (FenraEdge#425)");
  }
}

// A key has three spellings. The text always carries its kind, the room key carries it only for
// cohorts, and the scope word for a cohort is "community", not "cohort".
TEST(ScopeKeyText, TextRoomKeyAndScopeWord) {
  struct Case {
    ScopeKey key;
    const char* text;
    const char* room_key;
    const char* scope;
  };
  for (const Case& c : std::vector<Case>{
           {ScopeKey::cohort("c1"), "cohort:c1", "cohort:c1", "community"},
           {ScopeKey::self("k1"), "self:k1", "k1", "self"},
           {ScopeKey::family("f1"), "family:f1", "f1", "family"},
       }) {
    EXPECT_EQ(c.key.text(), c.text);
    // The room key goes into the id preimage, so changing these spellings would change the ids of
    // newly authored rows.
    EXPECT_EQ(c.key.room_key(), c.room_key);
    EXPECT_EQ(c.key.cohort_scope_word(), c.scope);
  }
}

// A directory that answers only the referencing rows it was given, or fails.
class ReferencingDirectory : public fenra::testing::UnscriptedDirectory {
 public:
  // Returned in full whatever id is asked about. file_row_fate therefore has to compare each row's
  // target itself, which the "reference to another row" case relies on.
  std::vector<records::Attestation> rows;
  bool fail = false;
  std::vector<records::Attestation> list_attestations_referencing(
      std::string_view) const override {
    if (fail) throw std::runtime_error("store offline");
    return rows;
  }
};

// Builds only what deciding a fate needs: the kind of reference, who made it, its target and, for
// a withdrawal by someone else, the admission rule. Nothing is signed, so these rows suit the
// doubles only.
records::Attestation referencing(std::string type, std::string by, std::string target,
                                 std::optional<std::uint8_t> rule = std::nullopt) {
  records::Attestation row;
  row.attestation_type = std::move(type);
  row.attesting_key_id = std::move(by);
  row.withdraws_admission_rule = rule;
  row.attestation_envelope =
      json::Value(json::Object{{"references_attestation_id", json::Value(std::move(target))}});
  return row;
}

// The author's own references count without a rule. Another key's supersedes is ignored, while
// another key's withdrawal counts when it carries its admission rule.
TEST(FileRowFate, PrecedenceAndWhoCounts) {
  records::Attestation file;
  file.attestation_id = "file-1";
  file.attesting_key_id = "alice";
  struct Case {
    const char* name;
    std::vector<records::Attestation> rows;
    FileFate fate;
  };
  // In the two "outranks" cases the supersedes row comes first in the list, so code that simply
  // took the first reference would answer Superseded and fail.
  const std::vector<Case> cases = {
      {"nothing references it", {}, FileFate::Stands},
      {"own supersedes", {referencing("supersedes", "alice", "file-1")}, FileFate::Superseded},
      {"foreign supersedes without rule", {referencing("supersedes", "mallory", "file-1")},
       FileFate::Stands},
      {"foreign withdrawal with its rule", {referencing("withdraws", "mod", "file-1", 2)},
       FileFate::Withdrawn},
      {"withdraws outranks supersedes",
       {referencing("supersedes", "alice", "file-1"), referencing("withdraws", "alice", "file-1")},
       FileFate::Withdrawn},
      {"recants outranks supersedes",
       {referencing("supersedes", "alice", "file-1"), referencing("recants", "alice", "file-1")},
       FileFate::Recanted},
      {"reference to another row", {referencing("withdraws", "alice", "file-2")},
       FileFate::Stands},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ReferencingDirectory directory;
    directory.rows = c.rows;
    EXPECT_EQ(file_row_fate(directory, file), c.fate);
  }
  // A listing that fails must surface as an error. Treating it as an empty list would report a
  // withdrawn file as standing.
  ReferencingDirectory failing;
  failing.fail = true;
  try {
    (void)file_row_fate(failing, file);
    FAIL() << "a failed listing decided a fate";
  } catch (const FileRowError& e) {
    // The cause is kept, prefixed with the id whose references were being read.
    EXPECT_STREQ(e.what(), "composers of file-1: store offline");
  }
}

// Covers the pointer's JSON round trip, then the rules that decide whether a row is a file of a
// given room.
TEST(FileRowParse, PointerAndRoomTest) {
  const engine::test::Identity author = engine::test::make_identity("alice", 11);
  // Sets the optional members apart from the sealed descriptor, so the equality below shows that
  // writing and reading lose none of them.
  BlobPointer full = pointer();
  full.media_type = "text/plain";
  full.stream_id = "s-1";
  full.epoch = 3;
  full.codec = "zstd";
  EXPECT_EQ(read_blob_pointer(blob_pointer_json(full)), full);
  // In order: community_key_id is missing, size is negative, and epoch is a string instead of a
  // number. One bad member rejects the whole pointer, even an optional one.
  for (const char* bad : {R"({"tier":"plaintext","content_sha256":"a","content_field":"body"})",
                          R"({"community_key_id":"c","tier":"plaintext","content_sha256":"a",
                              "content_field":"body","size":-1})",
                          R"({"community_key_id":"c","tier":"plaintext","content_sha256":"a",
                              "content_field":"body","epoch":"3"})"}) {
    EXPECT_FALSE(read_blob_pointer(json::parse(bad))) << bad;
  }

  records::Attestation family_row = author_file_row(
      {pointer(), ScopeKey::family("fam-9"), "n.txt", {}, {}}, *author.local, kNow);
  // An authored row keeps its author's own cohort and names its room in the signed envelope;
  // widened into the room it carries the room's cohort. Either way the envelope keys it, and
  // a row of any other cohort is no file of the room.
  for (const char* cohort : {"self", "family"}) {
    // Only the column changes here. The envelope still names the family, and that is what the room
    // is matched on.
    family_row.cohort_scope = cohort;
    const std::optional<FileRow> file = file_of_room(family_row, ScopeKey::family("fam-9"));
    ASSERT_TRUE(file) << cohort;
    EXPECT_EQ(file->filename, "n.txt");
    EXPECT_EQ(file->author_key_id, "alice");
    EXPECT_FALSE(file_of_room(family_row, ScopeKey::family("fam-8"))) << cohort;
    // The same id text under another kind of key is a different room.
    EXPECT_FALSE(file_of_room(family_row, ScopeKey::cohort("fam-9"))) << cohort;
  }
  family_row.cohort_scope = "community";
  EXPECT_FALSE(file_of_room(family_row, ScopeKey::family("fam-9")));
  // A family file is never a self-room file, whatever its pointer names.
  family_row.cohort_scope = "self";
  // The id "comm-1" does match the pointer's community key id, so only the family_key_id in the
  // envelope keeps this row out of the self room.
  EXPECT_FALSE(file_of_room(family_row, ScopeKey::self("comm-1")));

  // A self room is named by the pointer's community key id.
  records::Attestation self_row =
      author_file_row({pointer(), ScopeKey::self("x"), {}, {}, {}}, *author.local, kNow);
  EXPECT_TRUE(file_of_room(self_row, ScopeKey::self("comm-1")));
  // The row was authored for self room "x", but that name is not written to the envelope, so it
  // cannot be found under it.
  EXPECT_FALSE(file_of_room(self_row, ScopeKey::self("x")));
  records::Attestation other = self_row;
  // The dimension alone decides whether a row is a file row; everything else in this copy is still
  // valid.
  other.attestation_envelope.as_object().set("dimension", json::Value("note:v1"));
  EXPECT_FALSE(parse_file_row(other));
}

// A file row's blob key prefers the stream; a content hash serves only as 64 lower-case hex
// digits. Who stands behind a file is read only where its descriptor is in the clear.
TEST(FileRowParse, BlobKeyAndAttribution) {
  const std::string lower(64, 'e');
  // The key comes back as a view, which owns no characters, so it is copied into a string before
  // the local row is destroyed.
  const auto key_of = [](const std::string& envelope) {
    records::Attestation row;
    row.attestation_envelope = json::parse(envelope);
    const std::optional<std::string_view> key = file_blob_key(row);
    return key ? std::optional<std::string>(*key) : std::nullopt;
  };
  // An envelope left open after "content":, so each case supplies the content value and the final
  // closing brace.
  const std::string file = R"({"dimension":"file:v1","content":)";
  struct Case {
    std::string envelope;
    std::optional<std::string> key;
  };
  // The first two cases show the order: a stream id wins, and a null one falls back to the hash.
  // The rest yield no key: upper-case digits, 63 digits, 64 characters ending in "g", values of
  // the wrong type, a wrong or absent dimension, and an envelope that is not an object.
  const std::vector<Case> cases = {
      {file + R"({"stream_id":"s-1","content_sha256":")" + lower + R"("}})", "s-1"},
      {file + R"({"stream_id":null,"content_sha256":")" + lower + R"("}})", lower},
      {file + R"({"content_sha256":")" + std::string(64, 'E') + R"("}})", std::nullopt},
      {file + R"({"content_sha256":")" + std::string(63, 'e') + R"("}})", std::nullopt},
      {file + R"({"content_sha256":")" + std::string(63, 'e') + R"(g"}})", std::nullopt},
      {file + R"({"content_sha256":5}})", std::nullopt},
      {file + R"({"stream_id":7}})", std::nullopt},
      {file + R"("s-1"})", std::nullopt},
      {R"({"dimension":"file:v2","content":{"stream_id":"s-1"}})", std::nullopt},
      {R"({"content":{"stream_id":"s-1"}})", std::nullopt},
      {R"(["file:v1"])", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(key_of(c.envelope), c.key) << c.envelope;

  const engine::test::Identity author = engine::test::make_identity("alice", 11);
  records::Attestation row =
      author_file_row({pointer(), ScopeKey::self("x"), {}, {}, {}}, *author.local, kNow);
  EXPECT_EQ(key_of(json::write_compact(row.attestation_envelope)), pointer().content_sha256);
  std::optional<FileRow> parsed = parse_file_row(row);
  ASSERT_TRUE(parsed);
  // An author alone gives no attribution; it takes an on_behalf_of_key_id in the envelope.
  EXPECT_FALSE(file_row_attribution(*parsed)) << "no principal named";
  auto& envelope = row.attestation_envelope.as_object();
  envelope.set("on_behalf_of_key_id", json::Value("principal"));
  // A reference that is not a string is treated as absent, and the rest of the attribution is
  // still returned.
  envelope.set("references_attestation_id", json::Value(7));
  // Parsed again after each change to the envelope, so that the result reflects the new members.
  parsed = parse_file_row(row);
  ASSERT_TRUE(parsed);
  EXPECT_EQ(file_row_attribution(*parsed),
            (FileRowAttribution{std::nullopt, std::string("alice"), "principal"}));
  envelope.set("references_attestation_id", json::Value("att-0"));
  parsed = parse_file_row(row);
  EXPECT_EQ(file_row_attribution(*parsed)->references_attestation_id, "att-0");
  // The principal is still in the envelope at this point, so the descriptor alone suppresses the
  // attribution.
  parsed->content.sealed_descriptor = "sealed";
  EXPECT_FALSE(file_row_attribution(*parsed)) << "a sealed descriptor hides who stands behind";
}

// decode_blob_pointer returns either the pointer or a message naming the first thing wrong, and
// the messages are compared word for word. A wrong type is reported by kind, while a number that
// is not a valid integer is quoted, as with 1.5.
TEST(FileRowParse, PointerReaderNamesWhatDoesNotRead) {
  const std::pair<const char*, const char*> cases[] = {
      {R"("x")", "expected a blob pointer object, found a string"},
      {R"({"tier":"t","content_sha256":"a","content_field":"body"})",
       "missing field `community_key_id`"},
      {R"({"community_key_id":"c","tier":1,"content_sha256":"a","content_field":"body"})",
       "field `tier`: expected a string, found a number"},
      {R"({"community_key_id":"c","tier":"t","content_sha256":"a","content_field":"body","size":1.5})",
       "field `size`: expected an unsigned 64-bit integer, found 1.5"},
      {R"({"community_key_id":"c","tier":"t","content_sha256":"a","content_field":"body","codec":[]})",
       "field `codec`: expected a string, found an array"},
  };
  for (const auto& [text, message] : cases) {
    const auto decoded = decode_blob_pointer(json::parse(text));
    ASSERT_TRUE(std::holds_alternative<std::string>(decoded)) << text;
    EXPECT_EQ(std::get<std::string>(decoded), message);
  }
  const auto nulls = decode_blob_pointer(json::parse(
      R"({"community_key_id":"c","tier":"t","content_sha256":"a","content_field":"body",)"
      R"("sealed_descriptor":null,"epoch":null})"));
  ASSERT_TRUE(std::holds_alternative<BlobPointer>(nulls)) << "null optional members are unset";
  EXPECT_FALSE(std::get<BlobPointer>(nulls).sealed_descriptor);
}

// Pages of file rows for list_scores, recording what was asked.
class PagedDirectory : public ReferencingDirectory {
 public:
  std::vector<records::Attestation> all;
  // Mutable because list_scores is const but has to record its arguments.
  mutable std::vector<records::AttestationFilter> filters;
  mutable std::vector<std::int64_t> limits;
  records::ScoresPage list_scores(const records::AttestationFilter& filter,
                                  const std::optional<records::AttestationCursor>& cursor,
                                  std::int64_t limit, std::string_view caller) const override {
    if (fail) throw std::runtime_error("scope admission refused " + std::string(caller));
    filters.push_back(filter);
    limits.push_back(limit);
    // The cursor's id field holds a list offset here, not an attestation id, so only cursors this
    // double issued, or ones in the same form, can be read back.
    const std::size_t start = cursor ? std::stoul(cursor->last_attestation_id) : 0;
    records::ScoresPage page;
    for (std::size_t i = start; i < all.size() && page.items.size() < std::size_t(limit); ++i) {
      page.items.push_back(all[i]);
    }
    // A cursor is given only when the page is full and rows remain. With 600 rows and a limit of
    // 256 the offsets are "256" and "512", and the last page of 88 rows has none.
    if (page.items.size() == std::size_t(limit) && start + limit < all.size()) {
      records::AttestationCursor next;
      next.last_attestation_id = std::to_string(start + limit);
      page.next_cursor = next;
    }
    return page;
  }
};

// Checks that a listing reads on across directory pages until it has enough matching files, and
// that the mode of a page decides which fates it contains.
TEST(RoomListing, PagesKeepOnlyTheRoomsFilesWithFates) {
  const engine::test::Identity author = engine::test::make_identity("alice", 11);
  PagedDirectory directory;
  // Every third row, from index 0, goes to another room, leaving 400 of 600 in comm-1. The rows
  // are one millisecond apart so that their ids differ. The int product peaks at 599,000,000, and
  // with 32-bit ints it would overflow past i = 2147.
  for (int i = 0; i < 600; ++i) {
    records::Attestation row = author_file_row(
        {pointer(), ScopeKey::cohort(i % 3 == 0 ? "elsewhere" : "comm-1"), {}, {}, {}},
        *author.local, base::Instant::from_unix_nanos(1'700'000'000'000'000'000 + i * 1'000'000));
    row.cohort_scope = "community";
    directory.all.push_back(row);
  }
  // Row 1 is the first row of comm-1, so its fate shows at the head of the listing.
  directory.rows = {referencing("withdraws", "alice", directory.all[1].attestation_id)};

  // The first 256 rows hold only 170 files of this room, so reaching 300 takes a second page.
  const std::vector<RoomFile> files =
      list_room_files(directory, ScopeKey::cohort("comm-1"), "caller", 300);
  ASSERT_EQ(files.size(), 300u);
  ASSERT_FALSE(directory.filters.empty());
  EXPECT_EQ(directory.filters[0].dimension_exact, "file:v1");
  // A community room's files may carry the author's cohort: no cohort filter.
  EXPECT_FALSE(directory.filters[0].cohort_scope);
  // The caller wanted 300, yet a single request to the directory is capped at 256.
  EXPECT_EQ(directory.limits[0], 256);
  for (std::int64_t asked : directory.limits) EXPECT_LE(asked, 256);
  EXPECT_EQ(files[0].file.attestation_id, directory.all[1].attestation_id);
  EXPECT_EQ(files[0].fate, FileFate::Withdrawn);  // every fate is listed
  EXPECT_EQ(files[1].fate, FileFate::Stands);

  // Pages in a mode: live pages leave the withdrawn file out and resume where they stopped;
  // the withdrawn mode answers it alone.
  directory.filters.clear();
  // Rows 0 and 3 belong elsewhere and row 1 is withdrawn, so the three live files are rows 2, 4
  // and 5.
  const RoomFilePage first = list_room_file_page(directory, ScopeKey::cohort("comm-1"), "caller",
                                                 std::nullopt, 3, RoomFileMode::Live);
  ASSERT_EQ(first.files.size(), 3u);
  EXPECT_EQ(first.files[0].file.attestation_id, directory.all[2].attestation_id);
  EXPECT_EQ(first.files[2].file.attestation_id, directory.all[5].attestation_id);
  ASSERT_TRUE(first.next_cursor);
  const RoomFilePage second = list_room_file_page(directory, ScopeKey::cohort("comm-1"), "caller",
                                                  first.next_cursor, 2, RoomFileMode::Live);
  ASSERT_EQ(second.files.size(), 2u);
  // Row 6 belongs elsewhere, so resuming after row 5 gives row 7 first. Skipping or repeating a
  // file between pages would show here.
  EXPECT_EQ(second.files[0].file.attestation_id, directory.all[7].attestation_id);
  // Asking for 600 when one file matches forces the listing to run through all the rows.
  const RoomFilePage withdrawn = list_room_file_page(
      directory, ScopeKey::cohort("comm-1"), "caller", std::nullopt, 600, RoomFileMode::Withdrawn);
  ASSERT_EQ(withdrawn.files.size(), 1u);
  EXPECT_EQ(withdrawn.files[0].file.attestation_id, directory.all[1].attestation_id);
  EXPECT_FALSE(withdrawn.next_cursor);  // read to the end
  // All the rows are in the community cohort, so a self room of the same id has none of them.
  EXPECT_EQ(list_room_file_page(directory, ScopeKey::self("comm-1"), "caller", std::nullopt, 1,
                                RoomFileMode::Live)
                .files.size(),
            0u);
  // Unlike a community room, a self room does narrow the directory query by cohort.
  EXPECT_EQ(directory.filters.back().cohort_scope, "self");

  PagedDirectory refusing;
  refusing.fail = true;
  try {
    (void)list_room_files(refusing, ScopeKey::family("f"), "caller", 5);
    FAIL() << "a refused listing returned files";
  } catch (const FileRowError& e) {
    // The room's text form leads the message, and the trailing "caller" shows that the caller's id
    // was passed through to the directory.
    EXPECT_STREQ(e.what(), "family:f: scope admission refused caller");
  }
}

// A real directory: the authored row stored, then read back as a file with its fate.
TEST(FileRowLookup, StoredRowReadsBackAsAFile) {
  // The same steps must give the same answers on both stores, and the trace names the backend in
  // any failure.
  for (const testing::Backend backend : {testing::Backend::Sqlite, testing::Backend::Memory}) {
    SCOPED_TRACE(testing::backend_name(backend));
    const std::unique_ptr<testing::Store> store = testing::open_store(backend);
    const testing::Node node = testing::make_node(44, *store->directory);
    const records::Attestation row = author_file_row(
        {pointer(), ScopeKey::cohort("comm-1"), "plan.txt", {}, {}}, *node.signer, kNow);
    store->directory->put_attestation_authored(records::SignedAttestation{row});

    const std::optional<RoomFile> found = lookup_file_row(*store->directory, row.attestation_id);
    ASSERT_TRUE(found);
    EXPECT_EQ(found->fate, FileFate::Stands);
    EXPECT_EQ(found->file.filename, "plan.txt");
    // Equality over the whole pointer shows that the content member survives storage unchanged.
    EXPECT_EQ(found->file.content, pointer());
    EXPECT_EQ(found->file.author_key_id, node.key_id);
    // An id that was not stored gives an empty result, not an exception.
    EXPECT_FALSE(lookup_file_row(*store->directory, "file-00000000000000000000000000000000"));
  }
}

}  // namespace
}  // namespace fenra::edge::files
