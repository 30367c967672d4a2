// The offline release of a halt latch: every check of a release token in its order, the journal
// it leaves (one line per distinct refusal, the honored line, the latest 256 read back), and the
// boot gate that keeps a latched node down.

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "routes/accord/halt.hpp"
#include "routes/accord/roster.hpp"
#include "server/tests/accord_test_support.hpp"
#include "fenra/base/json/writer.hpp"
#include "fenra/federation/membership/quorum_signatures.hpp"
#include "fenra/server/error.hpp"

namespace fenra::server::routes::accord {
namespace {

namespace fs = std::filesystem;
namespace json = base::json;
using test::Holder;

using test::a;
using test::b;
using test::c;

// The latch file comes from the same serializer the node uses, but the token file holds just `{}`.
// The tests hand the parsed token to `verify_release_token` directly, so the file on disk serves
// to show whether a release deletes it and a refusal keeps it. The process id in the folder name
// keeps test processes running at the same time apart.
struct Fixture {
  fs::path home;
  HaltRecord latch;
  BakedAccordRoster roster;

  explicit Fixture(const std::string& name)
      : home(fs::temp_directory_path() / (name + "-" + std::to_string(::getpid()))) {
    fs::remove_all(home);
    fs::create_directories(home);
    latch.invocation_kind = "constitutional";
    latch.invocation_id = "halt-1";
    latch.valid_signers = {"A1", "B1"};
    latch.quorum_threshold = 2;
    latch.latched_at = "2026-06-01T00:00:00+00:00";
    latch.node_id = "node-1";
    latch.halt_payload_sha256 = sha256_hex("");
    latch.latch_id = std::string(64, 'a');
    std::ofstream(home / kHaltLatchName) << halt_record_file_text(latch);
    std::ofstream(home / kReleaseTokenName) << "{}";
    roster.members = {a().seat(), b().seat(), c().seat()};
    roster.quorum_m = 2;
  }
  ~Fixture() { fs::remove_all(home); }

  // Builds the invocation that this latch accepts: it resumes the latch's own id, and its payload
  // digest is computed from the latch itself. Tests that need a refusal copy this one and change a
  // single field.
  Invocation release() const {
    Invocation inv = test::invocation(InvocationKind::lifecycle_active, "release-1");
    inv.resumes_halt_id = latch.invocation_id;
    inv.payload_sha256 = release_binding_digest(release_binding_of_latch(latch));
    return inv;
  }
  // The holders sign the invocation exactly as passed in, after any change a test has made to it.
  // A refusal of an altered invocation therefore comes from the check under test and not from a
  // signature that no longer matches.
  ReleaseToken token(const Invocation& inv, const std::vector<const Holder*>& signers) const {
    ReleaseToken t;
    t.invocation = inv;
    for (const Holder* h : signers) t.signatures.push_back(h->sign(inv));
    return t;
  }
  // Returns the whole error chain as text, or `<released>` when nothing was thrown, which matches
  // no expected message and so fails the comparison. The clock is fixed at 2026-06-02, one day
  // after the fixture latch, so expiry results don't depend on the day the test runs.
  std::string refusal(const ReleaseToken& token, const HaltRecord& against) {
    try {
      (void)verify_release_token(home, against, token, roster, "2026-06-02T00:00:00.000Z");
    } catch (const NodeError& e) {
      return e.chain_text();
    }
    return "<released>";
  }
};

TEST(HaltRecordDebug, ALatchedRecordPrintsItsTenFieldsAndAReleasedOneItsBinding) {
  HaltRecord latched;
  latched.invocation_kind = "halt";
  latched.invocation_id = "inv-1";
  latched.valid_signers = {"k1", "k2"};
  latched.quorum_threshold = 2;
  latched.latched_at = "2026-05-01T12:00:00Z";
  latched.node_id = "node-a";
  latched.halt_payload_sha256 = "ab";
  latched.latch_id = "l-1";
  EXPECT_EQ(debug_text(latched),
            "HaltRecord { invocation_kind: \"halt\", invocation_id: \"inv-1\", valid_signers: "
            "[\"k1\", \"k2\"], quorum_threshold: 2, latched_at: \"2026-05-01T12:00:00Z\", "
            "node_id: Some(\"node-a\"), halt_payload_sha256: Some(\"ab\"), latch_id: "
            "Some(\"l-1\"), release_payload_sha256: None, release_binding: None }");

  // A copy, so the second text differs from the first just in the fields touched here: an empty
  // optional prints as None, an empty signer list as [].
  HaltRecord released = latched;
  released.node_id.reset();
  released.valid_signers.clear();
  released.release_payload_sha256 = "cd";
  // The binding is free JSON, and the debug text shows it with its value types, String("l-1") and
  // Number(2), instead of as plain JSON.
  released.release_binding = json::Value(json::Object{{"latch_id", "l-1"}, {"n", json::Value(2)}});
  EXPECT_EQ(debug_text(released),
            "HaltRecord { invocation_kind: \"halt\", invocation_id: \"inv-1\", valid_signers: [], "
            "quorum_threshold: 2, latched_at: \"2026-05-01T12:00:00Z\", node_id: None, "
            "halt_payload_sha256: Some(\"ab\"), latch_id: Some(\"l-1\"), release_payload_sha256: "
            "Some(\"cd\"), release_binding: Some(Object {\"latch_id\": String(\"l-1\"), \"n\": "
            "Number(2)}) }");
  // The pretty form indents by four spaces for each level and ends nested entries with a comma. A
  // fragment inside the binding is enough, since it lies three levels deep.
  const std::string pretty = debug_text(released, true);
  EXPECT_NE(pretty.find("    release_binding: Some(\n"
                        "        Object {\n"
                        "            \"latch_id\": String(\n"
                        "                \"l-1\",\n"
                        "            ),\n"),
            std::string::npos)
      << pretty;
}

TEST(AccordRelease, EveryCheckRefusesInItsOrderAndLeavesTheLatch) {
  Fixture f("release-refusals");
  const Invocation good = f.release();
  // These two latches lack a field that the release has to be bound to, so even a fully signed,
  // correct token is refused.
  HaltRecord unbound = f.latch;
  unbound.node_id.reset();
  HaltRecord no_digest = f.latch;
  no_digest.halt_payload_sha256.reset();
  Invocation halt_kind = good;
  halt_kind.invocation_kind = InvocationKind::constitutional;
  Invocation no_resume = good;
  no_resume.resumes_halt_id.reset();
  // Halt ids are compared with case: HALT-1 does not resume halt-1.
  Invocation other_case = good;
  other_case.resumes_halt_id = "HALT-1";
  Invocation upper = good;
  // The same digest in upper-case hex is refused too, because the digests are compared as text.
  for (char& ch : upper.payload_sha256) ch = static_cast<char>(std::toupper(ch));
  Invocation unreadable = good;
  // An expiry that cannot be parsed is a refusal; it is not treated as a token without expiry.
  unreadable.valid_until = "soon";
  HaltRecord late = f.latch;
  // Expiry is judged against the later of the node's clock and the latch time. The token ends on
  // 06-15, which is still ahead of the 06-02 clock, but the latch is dated 07-01, so the token
  // counts as expired. A clock running behind the latch cannot keep an old token alive.
  late.latched_at = "2026-07-01T00:00:00+00:00";
  Invocation between = good;
  between.valid_until = "2026-06-15T00:00:00Z";
  late.release_binding.reset();

  // One row per refusal. The first eight are signed by two of the three holders, enough for the
  // quorum, so what stops them is the defect in the token or latch. The last two are the good
  // invocation with one signature and with none. `starts` is a prefix because some messages go on
  // with more detail.
  struct Case {
    ReleaseToken token;
    HaltRecord latch;
    std::string starts;
  } cases[] = {
      {f.token(good, {&a(), &b()}), unbound, "this halt latch carries no node_id: it was written"},
      {f.token(good, {&a(), &b()}), no_digest, "this halt latch carries no halt_payload_sha256:"},
      {f.token(halt_kind, {&a(), &b()}), f.latch,
       "a release token must be an accord:lifecycle:active invocation, got Constitutional \u2014"},
      {f.token(no_resume, {&a(), &b()}), f.latch, "the release token carries no resumes_halt_id"},
      {f.token(other_case, {&a(), &b()}), f.latch,
       "the release token resumes halt HALT-1 but this node is latched on halt halt-1"},
      {f.token(upper, {&a(), &b()}), f.latch,
       "the release token is not bound to THIS halt latch.\n  latch demands payload_sha256 = " +
           good.payload_sha256 + "\n  token carries     payload_sha256 = " + upper.payload_sha256 +
           "\n  latch binding = {\"halt_invocation_id\":\"halt-1\","},
      {f.token(unreadable, {&a(), &b()}), f.latch,
       "release token valid_until soon is not a canonical RFC-3339 instant: parse RFC-3339 "
       "instant soon: "},
      {f.token(between, {&a(), &b()}), late,
       "the release token expired at 2026-06-15T00:00:00Z (judged against "
       "2026-07-01T00:00:00+00:00, the later of this node's clock 2026-06-02T00:00:00.000Z and "
       "the latch's own latched_at 2026-07-01T00:00:00+00:00)"},
      {f.token(good, {&a()}), f.latch,
       "release quorum NOT met (2 of 3 seats required, authority = "
       "baked-duduzavo-dizivo-genesis): insufficient distinct valid signatures: 1 < threshold 2"},
      {f.token(good, {}), f.latch, "release quorum NOT met (2 of 3 seats required"},
  };
  // Inside this loop `c` is the case and hides the holder function `c()` imported above.
  for (const Case& c : cases) {
    const std::string text = f.refusal(c.token, c.latch);
    EXPECT_TRUE(text.starts_with(c.starts)) << text;
    // Checked after every row, because all rows share one home folder and a release by an early
    // row would go unnoticed at the end.
    EXPECT_TRUE(fs::exists(f.home / kHaltLatchName));
    EXPECT_TRUE(fs::exists(f.home / kReleaseTokenName));
  }
  std::vector<json::Value> journal = read_release_journal(f.home);
  // Ten different refusals leave ten lines, including the first two rows, which carry the same
  // token. This has to be an ASSERT: `front()` on an empty vector is undefined.
  ASSERT_EQ(journal.size(), std::size(cases));
  const json::Value& first = journal.front();
  // `rfind` with position 0 can match at the very start only, so this is a prefix test that also
  // pins the order of the members.
  EXPECT_EQ(json::write_compact(first).rfind("{\"attempted_at\":\"2026-06-02T00:00:00.000Z\","
                                             "\"event\":\"accord_halt_release\","
                                             "\"halt_invocation_id\":\"halt-1\",",
                                             0),
            0u);
  EXPECT_EQ(first.find("outcome")->as_string(), "refused");
  // The same refusal again adds nothing; another reason for the same token adds one line.
  f.refusal(cases[std::size(cases) - 1].token, f.latch);
  EXPECT_EQ(read_release_journal(f.home).size(), std::size(cases));
  // This refusal already stands ninth in the journal, but the tenth was written after it, so it is
  // written again and the count goes from 10 to 11. Being somewhere in the journal is not enough
  // to suppress a repeat.
  f.refusal(cases[std::size(cases) - 2].token, f.latch);
  EXPECT_EQ(read_release_journal(f.home).size(), std::size(cases) + 1);
}

TEST(AccordRelease, AQuorumReleaseClearsTheLatchAndJournalsTheVerdict) {
  Fixture f("release-honored");
  // The signers are C and A, while the latch was set by A1 and B1: any two seats of the roster can
  // release it, not just those who halted the node.
  const ReleaseVerdict verdict = verify_release_token(
      f.home, f.latch, f.token(f.release(), {&c(), &a()}), f.roster, "2026-06-02T00:00:00.000Z");
  EXPECT_EQ(verdict.valid_signers, 2u);
  EXPECT_EQ(verdict.roster_size, 3u);
  EXPECT_EQ(verdict.latch_id, std::string(64, 'a'));
  // An honored release removes both files, the latch and the token.
  EXPECT_FALSE(fs::exists(f.home / kHaltLatchName));
  EXPECT_FALSE(fs::exists(f.home / kReleaseTokenName));
  const std::vector<json::Value> journal = read_release_journal(f.home);
  ASSERT_EQ(journal.size(), 1u);
  const std::string line = json::write_compact(journal[0]);
  // Unlike a refusal, the honored line does not start with `attempted_at`. It carries the halt
  // record, the token and the verdict in full, so the details outlive the two deleted files.
  EXPECT_TRUE(
      line.starts_with("{\"event\":\"accord_halt_release\",\"halt_record\":{\"halt_payload_"))
      << line;
  EXPECT_NE(line.find("\"outcome\":\"honored\",\"release_token\":{\"invocation\":{\"asserted_at\""),
            std::string::npos);
  EXPECT_NE(line.find("\"verdict\":{\"authority_source\":\"baked-duduzavo-dizivo-genesis\","),
            std::string::npos);
}

TEST(AccordRelease, JournalKeepsTheNewest256ReadableLines) {
  Fixture f("release-journal");
  {
    // The inner block closes the stream, which flushes the lines before they are read back.
    std::ofstream out(f.home / kReleaseJournalName);
    for (int i = 1; i <= 300; ++i) {
      out << "{\"n\":" << i << "}\n";
      if (i == 100) out << "not json\n   \n";
    }
  }
  const std::vector<json::Value> lines = read_release_journal(f.home);
  // The two unreadable lines do not use up places. The newest 256 of 300 readable lines are 45 to
  // 300; had the bad lines been counted, the window would have begun at 47 and returned 254.
  ASSERT_EQ(lines.size(), 256u);
  EXPECT_EQ(json::write_compact(lines.front()), "{\"n\":45}");
  EXPECT_EQ(json::write_compact(lines.back()), "{\"n\":300}");
}

TEST(AccordRelease, BootGateWithoutABakedGenesisStaysDown) {
  Fixture f("release-unbaked");
  // Makes the build appear to carry no genesis while this object is in scope, whatever was really
  // built in.
  ScopedBakedAccordGenesis none(nullptr);
  // Replaces the fixture's `{}` with a token of the proper shape but without signatures. The
  // message is about the missing genesis, not about the signatures.
  std::ofstream(f.home / kReleaseTokenName) << json::write_compact(json::Value(json::Object{
      {"invocation", invocation_value(f.release())}, {"signatures", json::Value(json::Array{})}}));
  try {
    check_halt_latch_at_boot(f.home);
    // Reached only if the gate returns, which would mean that a latched node was allowed to boot.
    ADD_FAILURE();
  } catch (const NodeError& e) {
    EXPECT_NE(std::string(e.what()).find(
                  "REFUSED:\n\n  the HUMANITY_ACCORD genesis is NOT baked into this build \u2014 "
                  "there is no offline authority to verify a release token against "
                  "(fail-closed). Use `accord reactivate`.\n"),
              std::string::npos);
  }
  EXPECT_TRUE(fs::exists(f.home / kHaltLatchName));
}

}  // namespace
}  // namespace fenra::server::routes::accord

namespace fenra::server::routes::accord {
namespace {

// The genesis this build carries resolves, offline, against the holder seed it carries: the
// authority a latched node is released by.
TEST(AccordRelease, TheBuiltInGenesisResolvesAgainstTheBuiltInSeats) {
  const auto genesis = baked_accord_genesis();
  if (!genesis) GTEST_SKIP() << "a build without an accord genesis";
  const base::json::Value family = baked_genesis_family(*genesis);
  // Resolving needs nothing but data carried in the build: the family names the seats and the seed
  // supplies the holders. The result has the same shape as the fixture roster, two signatures out
  // of three seats.
  const auto seats = fenra::federation::membership::resolve_pinned_roster(family, baked_holder_seats());
  EXPECT_EQ(seats.size(), 3u);
  EXPECT_EQ(genesis_quorum_m(family), 2u);
  EXPECT_EQ(genesis->key_id, "duduzavo-dizivo");
}

}  // namespace
}  // namespace fenra::server::routes::accord
