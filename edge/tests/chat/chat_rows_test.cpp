/*
 * Checks chat rows from both ends: authoring functions turn key packages, welcomes and commits
 * into signed attestations, and reader functions pick the right one back out of a directory.
 * Authored rows are verified by rebuilding their hash, id and signature from the envelope. Reader
 * tests put such rows, some altered afterwards, into an in-memory directory keyed by author, then
 * check which row wins by time, room, addressee and validity. The last tests cover parsing a
 * start-chat request, the grant and roster checks, and signing a room record.
 */
#include "fenra/edge/chat/chat_rows.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include "edge/tests/edge_test_support.hpp"
#include "fenra/base/encoding.hpp"
#include "fenra/base/json/canonical.hpp"
#include "fenra/crypto/hash.hpp"
#include "fenra/codecs/community.hpp"
#include "fenra/records/hybrid_verify.hpp"
#include "fenra/records/signing_value.hpp"
#include "fenra/testing/directory_doubles.hpp"

namespace fenra::edge::chat {
namespace {

namespace json = base::json;
using files::ScopeKey;
using testing::bytes_of;

// Carries microseconds on purpose: a row keeps only milliseconds, so .678901 must come out as
// .678.
const base::Instant kNow = base::parse_rfc3339("2026-01-02T03:04:05.678901Z");
// Not a real MLS message; authoring and reading carry these bytes as opaque base64. They differ
// from older_bytes(), so a result shows which row was chosen.
const std::vector<std::uint8_t> kPackage = {1, 2, 3, 4, 5};
std::vector<std::uint8_t> older_bytes() { return {9, 9}; }

// A directory whose rows by author are a scripted map.
class AuthoredDirectory : public fenra::testing::UnscriptedDirectory {
 public:
  // Keyed by author key id. Tests keep adding to it between reader calls, and the next call sees
  // the change.
  std::map<std::string, std::vector<records::Attestation>> by;
  std::vector<records::Attestation> list_attestations_by(std::string_view key) const override {
    // This key fails whatever the map holds, which lets a test tell a failed listing from an
    // author with no rows.
    if (key == "broken") throw std::runtime_error("disk gone");
    const auto it = by.find(std::string(key));
    return it == by.end() ? std::vector<records::Attestation>{} : it->second;
  }
};

// Pads to two digits, so 9 gives 03:04:09Z; s must stay within 0 to 59 for the text to be a valid
// time. Tests use it to fix which row is newer.
base::Instant at_second(int s) {
  return base::parse_rfc3339("2026-01-02T03:04:" + std::string(s < 10 ? "0" : "") +
                             std::to_string(s) + "Z");
}

TEST(ChatRowAuthoring, KeyPackageRowIsSignedAndIdentified) {
  const engine::test::Identity alice = engine::test::make_identity("alice", 31);
  const records::Attestation row =
      author_key_package_row(*alice.local, ScopeKey::cohort("room-1"), kPackage, kNow);
  const json::Object& env = row.attestation_envelope.as_object();
  EXPECT_EQ(env.find("dimension")->as_string(), "chat:key_package:v1");
  EXPECT_EQ(env.find("community_key_id")->as_string(), "room-1");
  EXPECT_EQ(env.find("mls_bytes")->as_string(), base::base64_encode(kPackage));
  // Compared as canonical JSON text, so the check covers the number as it is hashed and signed.
  EXPECT_EQ(json::jcs_canonical_bytes(*env.find("score")), "1");
  EXPECT_EQ(row.tier, "local");
  EXPECT_EQ(row.cohort_scope, "self");
  EXPECT_EQ(row.attestation_type, "scores");
  EXPECT_EQ(row.subject_key_ids, std::vector<std::string>{"alice"});
  EXPECT_EQ(base::format_rfc3339(row.asserted_at), "2026-01-02T03:04:05.678Z");

  // The content hash and both signatures are taken over this canonical text, so any change to the
  // envelope after authoring makes them stop matching.
  const std::string payload = json::jcs_canonical_bytes(row.attestation_envelope);
  EXPECT_EQ(row.original_content_hash, base::hex_encode(crypto::sha256(bytes_of(payload))));
  // The id covers the envelope before its row binding; the signature covers it bound.
  ASSERT_TRUE(env.contains("row"));
  EXPECT_EQ(env.find("asserted_at")->as_string(), "2026-01-02T03:04:05.678Z");
  EXPECT_EQ(env.find("row")->as_object().find("attestation_id")->as_string(), row.attestation_id);
  // The id sits inside the row member, so it cannot be computed over an envelope that already
  // holds it. Removing asserted_at and row restores the form the id was derived from.
  json::Object unbound = env;
  unbound.erase("asserted_at");
  unbound.erase("row");
  // Dimension, room, author and millisecond timestamp are joined with no separators, followed by
  // the canonical unbound envelope. Changing the order or the time precision would change the ids.
  const std::string identity = "chat:key_package:v1room-1alice2026-01-02T03:04:05.678Z" +
                               json::jcs_canonical_bytes(json::Value(unbound));
  // Keeps the first 32 hex digits, which is 16 bytes of the SHA-256, after the chat- prefix.
  EXPECT_EQ(row.attestation_id,
            "chat-" + base::hex_encode(crypto::sha256(bytes_of(identity))).substr(0, 32));
  // Checks the classical and the post-quantum signature together over the bound payload, using the
  // signer's own public keys.
  EXPECT_EQ(records::verify_hybrid_signature(
                bytes_of(payload), row.scrub_signature_classical, *row.scrub_signature_pqc,
                base::base64_encode(alice.local->public_key()),
                *alice.local->local_pqc_public_key_b64(), records::HybridPolicy::strict(),
                std::nullopt)
                .kind,
            records::VerifyOutcome::Kind::HybridVerified);

  // Same millisecond, same id; a family scope names its room under family_key_id.
  EXPECT_EQ(author_key_package_row(*alice.local, ScopeKey::cohort("room-1"), kPackage,
                                   base::parse_rfc3339("2026-01-02T03:04:05.6785Z"))
                .attestation_id,
            row.attestation_id);
  const records::Attestation family =
      author_key_package_row(*alice.local, ScopeKey::family("fam"), kPackage, kNow);
  EXPECT_FALSE(family.attestation_envelope.as_object().contains("community_key_id"));
  EXPECT_EQ(family.attestation_envelope.as_object().find("family_key_id")->as_string(), "fam");
}

// The same blob pointer sits under body and preview, so its hash is met twice but must be listed
// once. The plain string under note adds no reference.
TEST(ChatRowAuthoring, FurtherPointerKeysAddEvidenceOnce) {
  const engine::test::Identity alice = engine::test::make_identity("alice", 31);
  files::BlobPointer pointer;
  pointer.community_key_id = "room-1";
  pointer.tier = "plaintext";
  pointer.content_sha256 = std::string(64, 'b');
  const json::Value as_json = files::blob_pointer_json(pointer);
  const records::Attestation row =
      author_chat_row(*alice.local, "chat:message:v1", {}, "room-1",
                      {{"body", as_json}, {"preview", as_json}, {"note", json::Value("x")}}, kNow);
  const json::Array& refs = row.attestation_envelope.as_object().find("evidence_refs")->as_array();
  ASSERT_EQ(refs.size(), 1u);
  EXPECT_EQ(refs[0].as_string(), pointer.content_sha256);
}

// A commit row takes its time from the claim instead of a clock argument, so the row and the claim
// cannot disagree about when the commit was made.
TEST(ChatRowAuthoring, CommitCarriesTheClaimAndOnlyItsCommitter) {
  const engine::test::Identity alice = engine::test::make_identity("alice", 31);
  struct Case {
    std::int64_t at_ms;
    const char* written;
  };
  // The first case is an ordinary time. The second, -1, must land one millisecond before 1970 and
  // not be cut to zero. The third is too large to be dated and falls back to the epoch instead of
  // wrapping round.
  for (const Case& c : std::vector<Case>{{1'767'323'045'678, "2026-01-02T03:04:05.678Z"},
                                         {-1, "1969-12-31T23:59:59.999Z"},
                                         {std::numeric_limits<std::int64_t>::max(),
                                          "1970-01-01T00:00:00Z"}}) {
    const records::Attestation row = author_commit_row(*alice.local, ScopeKey::cohort("r"),
                                                       "alice", kPackage, 4, {"alice", c.at_ms});
    EXPECT_EQ(base::format_rfc3339(row.asserted_at), c.written) << c.at_ms;
  }
  // The author argument and the claim's committer must be the same key. Here alice is asked to
  // carry mallory's claim, and the call must throw before any row is returned.
  try {
    (void)author_commit_row(*alice.local, ScopeKey::cohort("r"), "alice", kPackage, 4,
                            {"mallory", 1});
    FAIL() << "a mislabelled claim was carried";
  } catch (const ChatRowError& e) {
    EXPECT_STREQ(e.what(),
                 "commit claimed by mallory cannot be carried by alice: the row's author IS the "
                 "claim's committer, and a mislabelled claim would fork the contest "
                 "(FenraEdge#604)");
  }
  // The false argument yields an identity without the post-quantum key. Authoring needs both
  // signatures, so it must refuse rather than produce a row with only the classical one.
  const engine::test::Identity classical = engine::test::make_identity("bob", 41, false);
  try {
    (void)author_key_package_row(*classical.local, ScopeKey::cohort("r"), kPackage, kNow);
    FAIL() << "a classical-only signer authored a chat row";
  } catch (const std::exception& e) {
    // rfind with position 0 matches only at the start of the text, so this pins the beginning of
    // the message and leaves its ending free.
    EXPECT_EQ(std::string(e.what()).rfind("chat:key_package:v1: signer bob has no ML-DSA-65", 0),
              0u)
        << e.what();
  }
}

// Edits the envelope after authoring, while the id, hash and signatures stay those of the unedited
// row. It suits tests of how readers interpret members, not tests of signatures. The row is taken
// by value, so the caller's copy is unchanged.
records::Attestation with_member(records::Attestation row, const std::string& key,
                                 json::Value value) {
  row.attestation_envelope.as_object().set(key, std::move(value));
  return row;
}

TEST(ChatRowReading, ReadersPassOverMalformedAndForeignRows) {
  const engine::test::Identity alice = engine::test::make_identity("alice", 31);
  const ScopeKey room = ScopeKey::cohort("room-1");
  const std::vector<std::uint8_t> older = {9, 9};
  AuthoredDirectory directory;
  auto& rows = directory.by["alice"];
  rows.push_back(author_key_package_row(*alice.local, room, older, at_second(1)));
  // Newer, but its bytes are not base64: passed over for the older valid one.
  rows.push_back(with_member(author_key_package_row(*alice.local, room, kPackage, at_second(2)),
                             "mls_bytes", json::Value("not base64!")));
  // Another room's package.
  rows.push_back(author_key_package_row(*alice.local, ScopeKey::cohort("room-2"), kPackage,
                                        at_second(3)));
  // Going back from the newest, second 3 belongs to room-2 and second 2 does not decode, so the
  // row from second 1 is returned. One bad row must not hide a good older one.
  EXPECT_EQ(newest_key_package(directory, "alice", "room-1"), older);
  EXPECT_FALSE(newest_key_package(directory, "alice", "room-9"));

  // Welcome epochs: the largest u64 reads; out of range, negative, fractional and text do not.
  const records::Attestation older_welcome =
      author_welcome_row(*alice.local, room, older, 3, "bob", at_second(4));
  // An empty read means the epoch must be refused and the reader must fall back to the older
  // welcome.
  struct Case {
    json::Value epoch;
    std::optional<std::uint64_t> read;
  };
  // The first two values are 2^64-1, the largest that fits, and 2^64, the first that does not. The
  // last is a valid number in a JSON string, which is still refused.
  const std::vector<Case> cases = {
      {json::Value(json::Number{"18446744073709551615"}), 18446744073709551615ull},
      {json::Value(json::Number{"18446744073709551616"}), std::nullopt},
      {json::Value(json::Number{"-1"}), std::nullopt},
      {json::Value(json::Number{"1.5"}), std::nullopt},
      {json::Value("7"), std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(json::jcs_canonical_bytes(c.epoch));
    AuthoredDirectory welcomes;
    // The fallback has epoch 3 at second 4, and the candidate at second 5 has its epoch replaced
    // by the case's value. A refused candidate must give epoch 3 with the older bytes, not epoch 0
    // or an empty result.
    welcomes.by["alice"] = {
        older_welcome,
        with_member(author_welcome_row(*alice.local, room, kPackage, 1, "bob", at_second(5)),
                    "mls_epoch", c.epoch)};
    const std::optional<ChatWelcome> got = newest_welcome(welcomes, "alice", "room-1");
    ASSERT_TRUE(got);
    EXPECT_EQ(got->epoch, c.read ? *c.read : 3u);
    EXPECT_EQ(got->welcome, c.read ? kPackage : older);
  }

  // welcome_for: the newest addressed to another member is passed over; an unaddressed one
  // counts only in the pair room of the two.
  AuthoredDirectory addressed;
  // Both members must reach the same room id without agreeing who comes first, so the two key ids
  // are sorted and joined by a newline before hashing.
  const std::string pair = pair_room_id("bob", "alice");
  EXPECT_EQ(pair, pair_room_id("alice", "bob"));
  EXPECT_EQ(pair, "chat:pair:v1:" + base::hex_encode(crypto::sha256(bytes_of("alice\nbob"))));
  // Carol's welcome is the newer one, so a reader that looked only at time would give bob a
  // welcome meant for her.
  addressed.by["alice"] = {
      author_welcome_row(*alice.local, room, older, 2, "bob", at_second(1)),
      author_welcome_row(*alice.local, room, kPackage, 5, "carol", at_second(2)),
  };
  EXPECT_EQ(welcome_for(addressed, "alice", "bob", "room-1"), (ChatWelcome{older, 2}));
  // Authoring takes an addressee, so an unaddressed welcome is made by writing one for x and then
  // erasing that member.
  records::Attestation unaddressed =
      author_welcome_row(*alice.local, ScopeKey::cohort(pair), kPackage, 6, "x", at_second(3));
  unaddressed.attestation_envelope.as_object().erase("mls_for_key_id");
  records::Attestation unaddressed_elsewhere = unaddressed;
  // The same unaddressed welcome moved to an ordinary room. In the pair room only two members
  // exist, so the addressee is implied; here it could be meant for anybody and must not count.
  unaddressed_elsewhere.attestation_envelope.as_object().set("community_key_id",
                                                             json::Value("room-1"));
  addressed.by["alice"].push_back(unaddressed);
  addressed.by["alice"].push_back(unaddressed_elsewhere);
  EXPECT_EQ(welcome_for(addressed, "alice", "bob", pair), (ChatWelcome{kPackage, 6}));
  // The unaddressed copy from second 3 is the newest row in room-1, yet bob still gets epoch 2
  // from second 1.
  EXPECT_EQ(welcome_for(addressed, "alice", "bob", "room-1"), (ChatWelcome{older, 2}));
}

TEST(ChatRowReading, LiveRowsDropReferencedSortAndCarryClaims) {
  const engine::test::Identity alice = engine::test::make_identity("alice", 31);
  const engine::test::Identity bob = engine::test::make_identity("bob", 51);
  const ScopeKey room = ScopeKey::cohort("room-1");
  // Commit rows are dated by their claims, so c1 at 2000 ms sorts after c2 at 1000 ms although it
  // has the lower epoch.
  const records::Attestation c1 =
      author_commit_row(*alice.local, room, "alice", older_bytes(), 1, {"alice", 2000});
  const records::Attestation c2 =
      author_commit_row(*alice.local, room, "alice", kPackage, 2, {"alice", 1000});
  const records::Attestation retired =
      author_commit_row(*alice.local, room, "alice", kPackage, 3, {"alice", 3000});
  // Bob's row names alice's commit by id, which removes that commit from the live list. The
  // dimension is one made up of ordinary parts; the reference member is what matters here.
  records::Attestation retiring = author_chat_row(
      *bob.local, "chat:retire:v1", {}, "room-1",
      {{"references_attestation_id", json::Value(retired.attestation_id)}}, at_second(9));
  AuthoredDirectory directory;
  // c2 is listed twice and out of time order, so the result shows both that repeats collapse by id
  // and that rows are sorted.
  directory.by["alice"] = {c1, c2, retired, c2};
  directory.by["bob"] = {retiring};

  const std::vector<records::Attestation> live =
      list_live_chat_rows(directory, {"alice", "bob"}, "room-1");
  std::vector<std::string> ids;
  for (const auto& row : live) ids.push_back(row.attestation_id);
  // The referenced commit is gone, but the row that refers to it stays live and comes last because
  // it is dated 2026.
  EXPECT_EQ(ids, (std::vector<std::string>{c2.attestation_id, c1.attestation_id,
                                           retiring.attestation_id}));
  // Bob's reference counts only when his rows are collected too.
  EXPECT_EQ(list_commit_claims(directory, "alice", "room-1").size(), 3u);
  // Placing the reference in alice's listing makes it part of what is collected for her. The count
  // drops from three to two, and the referring row itself adds no claim because it is not a
  // commit.
  directory.by["alice"].push_back(retiring);
  EXPECT_EQ(list_commit_claims(directory, "alice", "room-1"),
            (std::vector<CarriedCommit>{{kPackage, {"alice", 1000}},
                                        {older_bytes(), {"alice", 2000}}}));
  // Alice's rows list without trouble before the second author fails. The whole call must still
  // throw, naming the author, since a partial list could lack a reference and show a removed row
  // as live.
  try {
    (void)list_live_chat_rows(directory, {"alice", "broken"}, "room-1");
    FAIL() << "a failed author listing was passed over";
  } catch (const ChatRowError& e) {
    EXPECT_STREQ(e.what(), "list_attestations_by(broken): disk gone");
  }
}

TEST(StartChat, RequestBodyAndChecks) {
  struct Case {
    // key_or_error holds the expected key id when ok is true and the exact error text otherwise.
    const char* body;
    const char* key_or_error;
    bool ok;
  };
  // The body may be an object or a one-element array. Unknown members such as note are ignored, so
  // an object with only other fails for the missing key, while a repeated key_id is refused
  // instead of letting one value win.
  for (const Case& c : std::vector<Case>{
           {R"({"key_id":"peer-1","note":"hi"})", "peer-1", true},
           {R"(["peer-2"])", "peer-2", true},
           {R"({"key_id":"a","key_id":"b"})", "duplicate field `key_id`", false},
           {R"({"other":1})", "missing field `key_id`", false},
           {R"(["a","b"])", "trailing characters", false},
           {R"([])", "missing field `key_id`", false},
       }) {
    SCOPED_TRACE(c.body);
    if (c.ok) {
      EXPECT_EQ(read_start_chat_request(c.body), c.key_or_error);
    } else {
      try {
        (void)read_start_chat_request(c.body);
        ADD_FAILURE() << "accepted";
      } catch (const ChatRowError& e) {
        EXPECT_STREQ(e.what(), c.key_or_error);
      }
    }
  }
  // Only the exact grant chat: counts; neither the bare word nor a longer, narrower grant such as
  // chat:x covers chat.
  EXPECT_TRUE(grants_cover_chat({"trust:", "chat:"}));
  EXPECT_FALSE(grants_cover_chat({"chat"}));
  EXPECT_FALSE(grants_cover_chat({"chat:x"}));
  // Membership is compared as a set, so a different order is no outsider.
  EXPECT_FALSE(roster_has_outsider({"a", "b"}, {"b", "a"}));
  EXPECT_TRUE(roster_has_outsider({"a", "c"}, {"a", "b"}));
  // Key ids keep the roster's order, z before a, and the role plays no part.
  EXPECT_EQ(roster_key_ids({{"z", {}, std::nullopt}, {"a", {}, "founder"}}),
            (std::vector<std::string>{"z", "a"}));
}

TEST(StartChat, RoomRecordIsSignedByItsAuthority) {
  const engine::test::Identity alice = engine::test::make_identity("alice", 31);
  records::Community room;
  room.community_key_id = pair_room_id("alice", "bob");
  // Filled in to prove that this field stays in the returned record but is left out of what gets
  // signed.
  room.persist_row_hash = "ignored-by-the-signature";
  const records::SignedCommunity signed_room = sign_room_community(*alice.local, room);
  EXPECT_EQ(signed_room.authority_key_id, "alice");
  EXPECT_EQ(signed_room.community, room);
  // The signed bytes have this field empty. Without clearing it, the preimage below would contain
  // the text set above and verification would fail.
  room.persist_row_hash.clear();
  const std::string preimage = records::signing_preimage(codecs::community_value(room));
  EXPECT_EQ(records::verify_hybrid_signature(
                bytes_of(preimage), signed_room.scrub_signature_classical,
                *signed_room.scrub_signature_pqc, base::base64_encode(alice.local->public_key()),
                *alice.local->local_pqc_public_key_b64(), records::HybridPolicy::strict(),
                std::nullopt)
                .kind,
            records::VerifyOutcome::Kind::HybridVerified);
}

}  // namespace
}  // namespace fenra::edge::chat
