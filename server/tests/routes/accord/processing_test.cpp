// The accord's counting and acting: the signed text of an invocation, the count of seat
// signatures against this node's own roster, and process_accord_object surfacing drills and
// notices, gossiping new objects and latching a quorum-complete halt.

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <system_error>

#include "routes/accord/accord_state.hpp"
#include "routes/accord/roster.hpp"
#include "server/tests/accord_test_support.hpp"
#include "fenra/base/json/reader.hpp"
#include "fenra/testing/eventually.hpp"
#include "fenra/testing/temp_dir.hpp"

namespace fenra::server::routes::accord {
namespace {

namespace fs = std::filesystem;
namespace json = base::json;
using test::Holder;
using test::RosterDirectory;

using test::a;
using test::b;
using test::c;
// Has the same member id as a() but is built from another number, so it signs with keys this
// node's roster does not hold for seat A1. A count that matched shares by member id without
// checking the key would credit it.
const Holder& stranger() {
  static const Holder h("A1", 9);
  return h;
}

// A fresh directory of this process, removed with what the test wrote into it.
using ScratchDir = test_support::TempDir;

TEST(AccordInvocation, SignedTextFollowsTheKind) {
  // A lifecycle invocation opens its signed text with a header of its own, then puts one field on
  // each line in a fixed order, with no newline after the last. Changing the order, a field name
  // or a separator would make signatures already given over the text fail to verify.
  Invocation life = test::invocation(InvocationKind::lifecycle_active, "r1");
  const std::string seven = invocation_canonical_bytes(life);
  EXPECT_EQ(seven,
            "fenra.accord_lifecycle.v1\ninvocation_kind=lifecycle:active\ninvocation_id=r1\n"
            "nonce=n0nce\nasserted_at=2026-01-01T00:00:00.000Z\nvalid_until=2099-01-01T00:00:00Z\n"
            "payload_sha256=" +
                sha256_hex(""));
  // For a lifecycle kind the halt being resumed is part of what is signed, between the invocation
  // id and the nonce. With no halt id the line is left out altogether, as the full text above
  // shows, not written empty.
  life.resumes_halt_id = "h1";
  EXPECT_NE(invocation_canonical_bytes(life).find("invocation_id=r1\nresumes_halt_id=h1\nnonce="),
            std::string::npos);
  Invocation halt = test::invocation(InvocationKind::constitutional, "h1");
  const std::string plain = invocation_canonical_bytes(halt);
  // On a constitutional halt the same field leaves the signed bytes unchanged, so its value there
  // is not covered by the signatures.
  halt.resumes_halt_id = "x";
  EXPECT_EQ(invocation_canonical_bytes(halt), plain);
  // The header differs from the lifecycle one, which keeps a signature over one kind of text from
  // verifying over the other.
  EXPECT_TRUE(plain.starts_with("fenra.accord_invoke.v2\ninvocation_kind=constitutional\n"));
}

// The third text repeats a field and also lacks the rest, yet the repetition is what gets
// reported, so the duplicate has to be noticed before missing fields are.
TEST(AccordInvocation, ReaderRefusals) {
  struct Case {
    const char* text;
    const char* error;
  } cases[] = {
      {R"({"invocation_kind":"halt","invocation_id":"i","nonce":"n","asserted_at":"a",
           "valid_until":"v","payload_sha256":"p"})",
       "unknown variant `halt`"},
      {R"({"invocation_kind":"drill","invocation_id":"i","asserted_at":"a","valid_until":"v",
           "payload_sha256":"p"})",
       "missing field `nonce`"},
      {R"({"invocation_kind":"drill","invocation_kind":"drill"})",
       "duplicate field `invocation_kind`"},
  };
  for (const Case& c : cases) {
    try {
      (void)read_invocation(parse_strict(c.text));
      ADD_FAILURE() << c.text;
    } catch (const AccordReadError& e) {
      // The message is matched as a substring, so the reader may put context around it without
      // breaking the test.
      EXPECT_NE(std::string(e.what()).find(c.error), std::string::npos) << e.what();
    }
  }
}

TEST(AccordInvocation, SignedObjectForms) {
  const SignedMrgObject object = rebind_accord_invocation_object(
      "duduzavo-dizivo", {a().seat()}, test::invocation(InvocationKind::drill, "d1"), {},
      "2026-01-01T00:00:00+00:00");
  const json::Value value = signed_object_value(object);
  EXPECT_EQ(value.find("signatures"), nullptr);  // absent, not null
  const SignedMrgObject round = read_signed_object(value);
  EXPECT_EQ(round, object);
  // The same object in positional form: schema, kind, key id, creation time, body, signatures. A
  // null in the sixth slot reads as no signatures, which is why the result equals the object whose
  // written form omits that member.
  json::Array array{json::Value(object.schema),
                    json::Value(object.kind),
                    json::Value(object.key_id),
                    json::Value(object.created_at),
                    object.body,
                    json::Value()};
  EXPECT_EQ(read_signed_object(json::Value(array)), object);
  // Once a signatures member is present both halves are required, and an Ed25519 half alone is
  // refused while reading, before any verification.
  try {
    (void)read_signed_object(parse_strict(
        R"({"schema":"s","kind":"k","key_id":"i","created_at":"c","body":{},"signatures":{"ed25519":"x"}})"));
    ADD_FAILURE();
  } catch (const AccordReadError& e) {
    EXPECT_STREQ(e.what(), "missing field `ml_dsa_65`");
  }
}

TEST(AccordStatus, OnlyTheFirstShareOfASeatIsTriedAndBothHalvesCount) {
  const Invocation inv = test::invocation(InvocationKind::constitutional, "h1");
  // B1's first share pairs its own ML-DSA-65 half with A1's Ed25519 signature, so it fails under
  // B1's key.
  ThresholdSignature bad = b().sign(inv);
  bad.ed25519_signature_base64 = a().sign(inv).ed25519_signature_base64;
  // C1's Ed25519 half is valid, but with the ML-DSA-65 half removed the share counts for nothing.
  ThresholdSignature no_pq = c().sign(inv);
  no_pq.mldsa65_signature_base64.reset();
  AccordInvocationBody body;
  body.family_key_id = "duduzavo-dizivo";
  body.invocation = inv;
  body.roster = {a().seat(), b().seat(), c().seat()};
  // Traced in order: B1's bad share uses up its seat, so the good one after it is not tried; A1
  // counts; C1 lacks a half; Z9 has no seat in the roster. That leaves one valid signer, short of
  // the quorum for three seats.
  body.signatures = {bad, b().sign(inv), a().sign(inv), no_pq, Holder("Z9", 7).sign(inv)};
  AccordInvocationStatus status = accord_invocation_status(body);
  EXPECT_EQ(status.valid_signers, std::vector<std::string>{"A1"});
  EXPECT_FALSE(status.quorum_met);
  // These ids list the whole roster in roster order, whoever signed, so they must not be read as
  // signers.
  EXPECT_EQ(status.roster_member_ids, (std::vector<std::string>{"A1", "B1", "C1"}));

  // A seat without its ML-DSA-65 key never counts, however good the Ed25519 half.
  body.roster = {a().seat(false), b().seat()};
  body.signatures = {a().sign(inv), b().sign(inv)};
  EXPECT_EQ(accord_invocation_status(body).valid_signers, std::vector<std::string>{"B1"});

  // One key in two seats fails the count, naming the later seat.
  ThresholdMember copy = a().seat();
  copy.member_id = "A2";
  body.roster = {a().seat(), copy};
  // The count throws and does not just drop the second seat. If it counted both, one key holder
  // could supply two signers toward a quorum.
  try {
    (void)accord_invocation_status(body);
    ADD_FAILURE();
  } catch (const AccordReadError& e) {
    EXPECT_STREQ(e.what(),
                 "founder \"A2\" reuses another founder's public key (one key, multiple seats)");
  }
}

TEST(AccordRoster, SourcesThresholdAndRefusals) {
  // Sets the baked genesis to none, so the first refusal does not depend on any genesis the build
  // may carry.
  ScopedBakedAccordGenesis no_genesis(nullptr);
  auto d = std::make_shared<RosterDirectory>();
  // Flattens both outcomes into one string, status and body for a refusal or the word "roster" for
  // success, so an unexpected roster shows up plainly in the failure text.
  auto refusal = [&] {
    auto r = kill_switch_roster(*d);
    const auto* response = std::get_if<http::Response>(&r);
    return response ? std::to_string(response->status) + " " + response->body : "roster";
  };
  EXPECT_EQ(refusal(),
            "409 {\"error\":\"no HUMANITY_ACCORD family entrenched and no baked genesis \u2014 the "
            "kill-switch roster is undefined\"}");
  // With no family to name a quorum the threshold is a strict majority, n / 2 + 1: four seats need
  // 4 / 2 + 1 = 3. An empty roster gives 0 / 2 + 1 = 1, so zero signatures can never pass as a
  // quorum.
  EXPECT_EQ(accord_quorum_threshold(*d, 0), 1u);
  EXPECT_EQ(accord_quorum_threshold(*d, 4), 3u);

  // The baked genesis resolves against the pinned holders only.
  SignedMrgObject genesis;
  genesis.kind = "accord_family_genesis";
  genesis.key_id = "duduzavo-dizivo";
  // The genesis names its seats by key id alone. Their public keys have to come from the holder
  // records in the directory, which is why the roster can be present yet unresolvable.
  genesis.body = json::parse(
      R"({"family":{"consensus_protocol":"quorum:2/3","members":[{"key_id":"A1"},{"key_id":"B1"},{"key_id":"C1"}]}})");
  ScopedBakedAccordGenesis baked(std::make_shared<const SignedMrgObject>(genesis));
  // C1 has no holder record yet. The whole roster is refused, not shortened to the two seats that
  // do resolve, since a shorter roster would change who can reach the quorum.
  d->holders = {a().key_record(), b().key_record()};
  EXPECT_TRUE(refusal().starts_with(
      "409 {\"error\":\"baked HUMANITY_ACCORD genesis present but its roster is not yet resolvable "
      "from pinned holder keys: family member \\\"C1\\\""))
      << refusal();
  d->holders.push_back(c().key_record());
  EXPECT_EQ(std::get<std::vector<ThresholdMember>>(kill_switch_roster(*d)).size(), 3u);

  // An entrenched family is the only source once it has members.
  d->entrench({&b(), &c()}, "quorum:2/3");
  // The family's two members replace the three of the baked genesis; the two sources are not
  // merged.
  const auto roster = std::get<std::vector<ThresholdMember>>(kill_switch_roster(*d));
  ASSERT_EQ(roster.size(), 2u);
  EXPECT_EQ(roster[0].member_id, "B1");
  // The threshold is the M of the family's quorum:2/3 as written, not scaled to the seat count
  // passed in. Five seats still need 2, where a strict majority would be 5 / 2 + 1 = 3.
  EXPECT_EQ(accord_quorum_threshold(*d, 5), 2u);
  // This protocol has no M to read. The 2 expected for three seats is what a strict majority
  // gives, 3 / 2 + 1.
  d->family->consensus_protocol = "majority";
  EXPECT_EQ(accord_quorum_threshold(*d, 3), 2u);
  // Family and genesis are both still in place, yet an unreadable store answers 503 and does not
  // fall back to the baked roster: while the directory is down the node cannot tell whether an
  // entrenched family overrides it.
  d->down = true;
  EXPECT_TRUE(refusal().starts_with("503 {\"error\":\"store: directory down")) << refusal();
}

// A state over an entrenched family of three, a recording peer client and a latch directory
// whose exits are caught.
struct Node {
  std::shared_ptr<RosterDirectory> directory = std::make_shared<RosterDirectory>();
  AccordState state;
  // Shared with the background sends, which may outlive the node.
  struct Sent {
    std::mutex lock;
    std::vector<std::string> lines;
  };
  // Members are initialised in the order they are declared, so this must stay above sent_lock and
  // sent, which refer into it. The same holds for exit_count before exits and scratch before home.
  std::shared_ptr<Sent> record = std::make_shared<Sent>();
  std::mutex& sent_lock = record->lock;
  std::vector<std::string>& sent = record->lines;
  std::shared_ptr<std::atomic<int>> exit_count = std::make_shared<std::atomic<int>>(0);
  std::atomic<int>& exits = *exit_count;
  ScratchDir scratch;
  fs::path home = scratch.path();

  explicit Node(const std::string& name) : scratch(name) {
    directory->entrench({&a(), &b(), &c()}, "quorum:2/3");
    state.directory = directory;
    // One URL ends in a slash and the other does not. The halt test expects a single slash between
    // the first one and the path.
    state.peers = {"http://127.0.0.1:1/", "http://127.0.0.1:2"};
    // Captures the shared record by value and not the node, so a send that finishes after the test
    // has ended still writes to live memory.
    state.send = [record = record](const std::string& url, const std::string& body) {
      std::lock_guard lock(record->lock);
      record->lines.push_back(url + " " + body);
      return 200;
    };
    state.halt.latch_dir = home;
    state.halt.node_id = "node-1";
    state.halt.sleep = [](std::chrono::milliseconds) {};
    // Stands in for the real exit, which would end the test run. Only the halt status is counted,
    // so an exit with another status shows up as a missing one.
    state.halt.exit_process = [count = exit_count](int status) {
      if (status == kHaltExitStatus) ++*count;
    };
  }
  // Takes the lock because the sends append to the list from threads of their own.
  std::size_t sends() {
    std::lock_guard lock(sent_lock);
    return sent.size();
  }
  // For objects that should be processed: a refusal is recorded as a test failure and an empty
  // outcome returned, so the test can go on. A test that expects a refusal calls
  // process_accord_object directly.
  AccordOutcome run(const SignedMrgObject& object) {
    auto result = process_accord_object(state, object);
    if (auto* r = std::get_if<http::Response>(&result)) {
      ADD_FAILURE() << r->status << " " << r->body;
      return {};
    }
    return std::get<AccordOutcome>(result);
  }
};

// The carried roster travels inside the object's own body and is not the one the node counts
// against. It stays empty unless a test needs the two to differ.
SignedMrgObject object_of(const Invocation& inv, std::vector<ThresholdSignature> sigs,
                          std::vector<ThresholdMember> carried = {}) {
  return rebind_accord_invocation_object("duduzavo-dizivo", carried, inv, sigs,
                                         "2026-01-01T00:00:00+00:00");
}

// Returns as soon as at least n sends are recorded, so callers still compare the exact count
// themselves.
void wait_for_sends(Node& node, std::size_t n) {
  test_support::eventually([&] { return node.sends() >= n; });
}

// Until every gossip a processed object started has ended: the sends run on threads of their
// own, so once no other thread of this process runs none is in flight.
void wait_for_quiet() { test_support::eventually(test_support::other_threads_sleep); }

TEST(AccordProcessing, DrillsAndNoticesSurfaceOnceAndNeverHalt) {
  Node node("accord-drill");
  const Invocation drill = test::invocation(InvocationKind::drill, "d1");
  AccordOutcome one = node.run(object_of(drill, {a().sign(drill)}));
  EXPECT_TRUE(one.has_valid_signer);
  EXPECT_FALSE(one.quorum_met);
  // Each gossiped object is sent once to each of the two peers, so every new object adds two to
  // the count.
  wait_for_sends(node, 2);
  EXPECT_EQ(node.sends(), 2u);  // new below quorum: gossiped, not surfaced
  EXPECT_TRUE(accord_events(node.state).empty());

  const SignedMrgObject full = object_of(drill, {a().sign(drill), b().sign(drill)});
  // The same quorum-complete drill goes through twice, and the single event checked below shows
  // that the repeat does not surface again.
  EXPECT_TRUE(node.run(full).quorum_met);
  EXPECT_FALSE(node.run(full).halted);
  wait_for_quiet();
  // A drill's seen key carries no quorum, so the quorum-complete copy is no longer new.
  EXPECT_EQ(node.sends(), 2u);
  ASSERT_EQ(accord_events(node.state).size(), 1u);
  EXPECT_EQ(accord_events(node.state)[0].signers, (std::vector<std::string>{"A1", "B1"}));

  Invocation notice = test::invocation(InvocationKind::notify, "n1");
  // The digest is set before signing, while the message itself is added to the body afterwards.
  // Comparing the two is what ties the unsigned text to the signature.
  notice.payload_sha256 = sha256_hex("hello");
  SignedMrgObject announced = object_of(notice, {c().sign(notice)});
  announced.body.as_object().set("message", json::Value("hello"));
  node.run(announced);
  // This notice keeps the digest the helper gave it, which is not that of the message added below.
  // The notice still surfaces, but without its message.
  Invocation forged = test::invocation(InvocationKind::notify, "n2");
  SignedMrgObject mismatched = object_of(forged, {c().sign(forged)});
  mismatched.body.as_object().set("message", json::Value("not the payload"));
  node.run(mismatched);
  // Two sends for the drill and two for each of the two notices: 2 + 2 + 2 = 6.
  wait_for_sends(node, 6);
  const auto events = accord_events(node.state);
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[1].message, std::optional<std::string>("hello"));
  // A notice needs one valid signer and not the family's two, so C1 alone is enough to surface it.
  EXPECT_EQ(events[1].quorum_threshold, 1u);
  EXPECT_EQ(events[2].message, std::nullopt);
  EXPECT_EQ(node.exits.load(), 0);
  EXPECT_FALSE(fs::exists(node.home / "HUMANITY_ACCORD_HALT"));
}

TEST(AccordProcessing, OnlyThisNodesRosterCounts) {
  Node node("accord-roster");
  const Invocation halt = test::invocation(InvocationKind::constitutional, "h1");
  // Signed by a key that holds seat A1 only in the object's own roster.
  const AccordOutcome outcome =
      node.run(object_of(halt, {stranger().sign(halt), b().sign(halt)}, {stranger().seat()}));
  // Two shares arrive, which would make the quorum of two if the carried roster were believed.
  // Against the family's roster the A1 share fails under the real A1 key, so B1 stands alone and
  // nothing halts.
  EXPECT_EQ(outcome.valid_signers, std::vector<std::string>{"B1"});
  EXPECT_FALSE(outcome.halted);

  const AccordOutcome none = node.run(object_of(halt, {stranger().sign(halt)}));
  EXPECT_FALSE(none.has_valid_signer);
  // There is no count to wait for when the expected result is that nothing more is sent, so the
  // test waits for the send threads to end before it compares.
  wait_for_quiet();
  EXPECT_EQ(node.sends(), 2u);  // only the first (new, one valid signer) was gossiped
}

TEST(AccordProcessing, QuorumHaltReplicatesThenLatchesAndExits) {
  Node node("accord-halt");
  const Invocation halt = test::invocation(InvocationKind::constitutional, "h1");
  // Below quorum first: new, gossiped, no halt.
  EXPECT_FALSE(node.run(object_of(halt, {a().sign(halt)})).halted);
  // Lets the first gossip land before the second object is processed, so that entries 2 and 3
  // below belong to the quorum-complete copy.
  wait_for_sends(node, 2);
  const SignedMrgObject full = object_of(halt, {a().sign(halt), c().sign(halt)});
  // Unlike a drill, a halt already seen below quorum counts as new again once its quorum is
  // complete, so the peers also get the copy that carries enough signatures: 2 + 2 = 4 sends.
  const AccordOutcome outcome = node.run(full);
  EXPECT_TRUE(outcome.halted);
  EXPECT_TRUE(outcome.quorum_met);
  EXPECT_EQ(node.sends(), 4u);  // awaited before the latch
  {
    // The two sends may land in either order, so the first peer's URL is accepted in either slot.
    std::lock_guard lock(node.sent_lock);
    EXPECT_TRUE(node.sent[2].starts_with("http://127.0.0.1:1/v1/accord/message {\"schema\":") ||
                node.sent[3].starts_with("http://127.0.0.1:1/v1/accord/message {\"schema\":"));
    // The object is gossiped without outer signatures. The search includes the opening brace, so
    // an array of the same name inside the body would not match.
    EXPECT_EQ(node.sent[3].find("\"signatures\":{"), std::string::npos);
  }
  std::ifstream in(node.home / "HUMANITY_ACCORD_HALT");
  std::stringstream text;
  text << in.rdbuf();
  const HaltRecord latch = read_halt_record(text.str());
  EXPECT_EQ(latch.invocation_id, "h1");
  EXPECT_EQ(latch.valid_signers, (std::vector<std::string>{"A1", "C1"}));
  EXPECT_EQ(latch.quorum_threshold, 2u);
  // These fields are optional and are dereferenced below, so the test has to stop here if one is
  // missing.
  ASSERT_TRUE(latch.latch_id && latch.release_payload_sha256 && latch.release_binding);
  EXPECT_EQ(latch.latch_id->size(), 64u);
  // Rebuilds the release payload by hand as compact JSON with its keys in alphabetical order.
  // Latch id and node id are both part of it, so the digest for one latch does not fit another
  // latch or another node.
  EXPECT_EQ(*latch.release_payload_sha256,
            sha256_hex(R"({"halt_invocation_id":"h1","halt_payload_sha256":")" + sha256_hex("") +
                       R"(","latch_id":")" + *latch.latch_id +
                       R"(","node_id":"node-1","purpose":"fenra.accord.halt_release.v1"})"));
  // The exit may come after the outcome has been returned, so it is polled for and not read at
  // once.
  test_support::eventually([&] { return node.exits.load() > 0; });
  EXPECT_EQ(node.exits.load(), 1);

  // The same halt again latches again (a new latch id) without gossiping.
  EXPECT_TRUE(node.run(full).halted);
  EXPECT_EQ(node.sends(), 4u);
  std::ifstream again(node.home / "HUMANITY_ACCORD_HALT");
  std::stringstream text2;
  text2 << again.rdbuf();
  // The file has been replaced under a fresh latch id. Since that id is part of the release
  // payload, a release prepared for the first latch no longer matches.
  EXPECT_NE(read_halt_record(text2.str()).latch_id, latch.latch_id);
}

TEST(AccordProcessing, DuplicateKeysInTheRosterRefuseEveryObject) {
  Node node("accord-dup");
  // Puts A1's keys into the family a second time under the id A2.
  records::KeyRecord twin = a().key_record();
  twin.key_id = "A2";
  node.directory->family_keys.push_back(twin);
  const Invocation halt = test::invocation(InvocationKind::constitutional, "h1");
  // Two valid signatures would meet the quorum, but a roster with a shared key cannot be counted
  // at all. The answer is an error and no latch file, not a halt.
  auto result =
      process_accord_object(node.state, object_of(halt, {a().sign(halt), b().sign(halt)}));
  ASSERT_TRUE(std::holds_alternative<http::Response>(result));
  EXPECT_EQ(std::get<http::Response>(result).status, 500);
  EXPECT_EQ(std::get<http::Response>(result).body,
            "{\"error\":\"status: founder \\\"A2\\\" reuses another founder's public key (one key, "
            "multiple seats)\"}");
  EXPECT_FALSE(fs::exists(node.home / "HUMANITY_ACCORD_HALT"));
}

TEST(HaltLatch, RetriesEightTimesThenAbortsOrWritesOnceWritable) {
  std::vector<std::int64_t> waits;
  int aborts = 0;
  int exits = 0;
  const ScratchDir retry("latch-retry");
  // The parent exists but this directory is not created, so each attempt to write the latch fails.
  const fs::path dir = retry.path() / "missing";
  HaltSettings settings;
  settings.latch_dir = dir;
  settings.node_id = "n";
  settings.sleep = [&](std::chrono::milliseconds d) {
    waits.push_back(d.count());
    if (waits.size() == 3 && dir.filename() == "later") fs::create_directories(dir);
  };
  settings.abort_process = [&] { ++aborts; };
  settings.exit_process = [&](int) { ++exits; };
  latch_halt(settings, InvocationKind::constitutional, "h", {"A1", "B1"}, 2, "t", "p");
  // The wait doubles from 100 and is capped at 2000, so the 3200 due after 1600 becomes 2000.
  // Eight failed attempts give eight waits, and the closing 250 comes before the abort.
  EXPECT_EQ(waits, (std::vector<std::int64_t>{100, 200, 400, 800, 1600, 2000, 2000, 2000, 250}));
  // A halt that could not be latched ends in the abort alone; the ordinary halt exit is not called
  // as well.
  EXPECT_EQ(aborts, 1);
  EXPECT_EQ(exits, 0);

  // A directory that appears after the third failure: written on the fourth attempt.
  waits.clear();
  const ScratchDir later_home("latch-later");
  const fs::path later = later_home.path() / "later";
  settings.latch_dir = later;
  // The hook runs between attempts, so creating the directory during the third wait lets the next
  // write succeed, and no wait follows the 400.
  settings.sleep = [&](std::chrono::milliseconds d) {
    waits.push_back(d.count());
    if (waits.size() == 3) fs::create_directories(later);
  };
  // With the exit switched off, this half is about the waits and the written file.
  settings.exit_on_halt = false;
  latch_halt(settings, InvocationKind::constitutional, "h", {"A1", "B1"}, 2, "t", "p");
  EXPECT_EQ(waits, (std::vector<std::int64_t>{100, 200, 400}));
  EXPECT_TRUE(fs::exists(later / "HUMANITY_ACCORD_HALT"));
}

}  // namespace
}  // namespace fenra::server::routes::accord
