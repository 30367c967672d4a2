// The invocation routes' own rules: a minted invocation's nonce and window, the pending table's
// capacity and pruning, the status answer of an object that does not tally, and the halt status
// of a home with no, or an unreadable, latch.

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <set>

#include "routes/accord/family_routes.hpp"
#include "routes/accord/invocation_routes.hpp"
#include "routes/accord/verify_route.hpp"
#include "server/tests/accord_test_support.hpp"
#include "server/tests/accord_token_support.hpp"
#include "fenra/base/instant.hpp"
#include "fenra/base/json/reader.hpp"
#include "fenra/records/group_version.hpp"
#include "fenra/records/roster_change.hpp"
#include "fenra/base/json/writer.hpp"

namespace fenra::server::routes::accord {
namespace {

namespace fs = std::filesystem;
namespace json = base::json;
using test::Holder;
using test::RosterDirectory;

using test::a;
using test::b;
using test::c;

// Calls the accord handlers directly, with no server between, on an `AccordState` whose directory
// and outgoing send are replaced by in-process ones. Minting and pruning are checked alone first;
// then invocations are opened against a table of pending objects keyed by kind and id, where a
// refusal must leave no entry. The status, verify and family reads are compared with exact JSON
// text, so member order is part of what is tested. The hardware-signing cases go through three
// routes with one table of callers to fix the order of the access checks.
json::Value body_of(const http::Response& response) { return json::parse(response.body); }

// Builds what the pending table stores: the invocation bound to the seats of three holders, with
// whatever signatures it has so far. The creation time is fixed, so equal arguments describe equal
// objects.
SignedMrgObject pending_object(const Invocation& inv, std::vector<ThresholdSignature> sigs = {}) {
  return rebind_accord_invocation_object("duduzavo-dizivo", {a().seat(), b().seat(), c().seat()},
                                         inv, sigs, "2026-01-01T00:00:00+00:00");
}

// Turns RFC 3339 text into the clock type the pruning takes as its "now". The sum is made in
// nanoseconds and then cast, which cuts off digits finer than the system clock's own tick.
std::chrono::system_clock::time_point at(std::string_view text) {
  const base::Instant instant = base::parse_rfc3339(text);
  return std::chrono::system_clock::time_point(std::chrono::duration_cast<
                                               std::chrono::system_clock::duration>(
      std::chrono::seconds(instant.seconds) + std::chrono::nanoseconds(instant.nanos)));
}

// Repeats the minting because a single nonce proves little: eight must differ, and none may show a
// character outside the URL-safe alphabet.
TEST(AccordMint, NonceWindowAndDigest) {
  std::set<std::string> nonces;
  for (int i = 0; i < 8; ++i) {
    const Invocation inv = mint_invocation(InvocationKind::drill, "  d-1 ", "");
    EXPECT_EQ(inv.invocation_id, "  d-1 ");  // the callers trim
    // Unpadded base64 of 32 bytes is 43 characters: 256 bits at 6 per character is 42.7, rounded
    // up.
    EXPECT_EQ(inv.nonce.size(), 43u);
    EXPECT_EQ(inv.nonce.find_first_of("=+/"), std::string::npos);
    nonces.insert(inv.nonce);
    // Date, `T`, time, point, three digits and `Z` add up to 10 + 1 + 8 + 1 + 3 + 1 = 24, which
    // puts the point at index 19. The length is asserted fatally because that index is read next.
    ASSERT_EQ(inv.asserted_at.size(), 24u) << inv.asserted_at;
    EXPECT_EQ(inv.asserted_at[19], '.');
    EXPECT_TRUE(inv.asserted_at.ends_with('Z') && inv.valid_until.ends_with('Z'));
    ASSERT_EQ(inv.valid_until.size(), 24u);
    const base::Instant from = base::parse_rfc3339(inv.asserted_at);
    const base::Instant until = base::parse_rfc3339(inv.valid_until);
    // The window is one hour to the nanosecond, so both ends have to come from one clock reading;
    // two readings could differ in the fraction.
    EXPECT_EQ(until.seconds - from.seconds, 3600);
    EXPECT_EQ(until.nanos, from.nanos);
    EXPECT_EQ(inv.payload_sha256,
              "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    EXPECT_FALSE(inv.resumes_halt_id.has_value());
  }
  EXPECT_EQ(nonces.size(), 8u);
  // The digest covers the payload text exactly as passed, for another invocation kind as well.
  EXPECT_EQ(mint_invocation(InvocationKind::notify, "n", "hello").payload_sha256,
            sha256_hex("hello"));
}

TEST(AccordPending, PruningKeepsOnlyWhatIsStillValid) {
  AccordState state;
  // An entry stays only while its end lies strictly after now. Ends are compared as instants and
  // not as text: 01:00 at offset +01:00 is 00:00 UTC, equal to now, and is dropped, although its
  // text differs.
  const struct {
    const char* valid_until;
    bool kept;
  } cases[] = {
      {"2030-01-01T00:00:00Z", false},        // equal to now
      {"2030-01-01 01:00:00+01:00", false},   // the same instant, another offset
      {"2030-01-01T00:00:00.001Z", true},     // a millisecond later
      {"2029-12-31T23:59:59.999Z", false},
      {"2030-01-01t00:00:05Z", true},
      {"not a time", false},
  };
  int n = 0;
  for (const auto& c : cases) {
    // The counter makes the ids follow the rows, d-0 to d-5, so the expected survivors d-2 and d-4
    // are the third and fifth rows.
    const Invocation inv =
        test::invocation(InvocationKind::drill, "d-" + std::to_string(n++), c.valid_until);
    state.pending.emplace(std::pair{std::string("drill"), inv.invocation_id},
                          pending_object(inv));
  }
  SignedMrgObject unreadable = pending_object(test::invocation(InvocationKind::drill, "x"));
  // With another kind the object can no longer be read as an invocation, so its end is unknown.
  // Such an entry is dropped, and must not make the pruning throw or stop early.
  unreadable.kind = "accord_family_genesis";
  state.pending.emplace(std::pair{std::string("drill"), std::string("x")}, unreadable);

  // Now is passed in, which keeps the boundary rows exact and independent of the host's clock.
  prune_pending_invocations(state, at("2030-01-01T00:00:00Z"));
  std::set<std::string> left;
  for (const auto& [key, object] : state.pending) left.insert(key.second);
  EXPECT_EQ(left, (std::set<std::string>{"d-2", "d-4"}));
}

// A node with three seated holders of whom two make a quorum. The directory is held twice, here by
// its own type and in `state`, so a test can change the seats or take it down after the state is
// built. The send function reports success without using the network.
struct Node {
  std::shared_ptr<RosterDirectory> directory = std::make_shared<RosterDirectory>();
  AccordState state;
  Node() {
    directory->entrench({&a(), &b(), &c()}, "quorum:2/3");
    state.directory = directory;
    state.send = [](const std::string&, const std::string&) { return 200; };
  }
};

TEST(AccordPending, AFullTableRefusesOnlyNewKeys) {
  Node node;
  const Invocation held = test::invocation(InvocationKind::drill, "held");
  node.state.pending.emplace(std::pair{std::string("drill"), std::string("held")},
                             pending_object(held));
  // One object serves for all the filler entries, since the table counts keys and the keys are
  // what differ.
  const SignedMrgObject filler = pending_object(test::invocation(InvocationKind::drill, "f"));
  // Starts at 1 because the held entry already takes one place, which fills the table to exactly
  // `kPendingCapacity`.
  for (std::size_t i = 1; i < kPendingCapacity; ++i) {
    node.state.pending.emplace(std::pair{std::string("drill"), "f-" + std::to_string(i)}, filler);
  }
  ASSERT_EQ(node.state.pending.size(), kPendingCapacity);

  const Invocation fresh = test::invocation(InvocationKind::drill, "fresh");
  InvocationSigning signing;
  // The signature is genuine, so the 503 can come only from the full table and not from the tally.
  signing.signature = a().sign(fresh);
  const http::Response refused = open_invocation(node.state, fresh, signing);
  EXPECT_EQ(refused.status, 503);
  EXPECT_EQ(body_of(refused).find("error")->as_string(),
            "too many pending invocations \u2014 retry later");
  EXPECT_EQ(node.state.pending.count({"drill", "fresh"}), 0u);

  // A key already held is replaced, full table or not.
  signing.signature = a().sign(held);
  // Capacity limits new keys, not writes: this one goes to an existing key, so the size stays the
  // same. The entry was placed without signatures and now holds one, which shows it was really
  // replaced.
  const http::Response replaced = open_invocation(node.state, held, signing);
  ASSERT_EQ(replaced.status, 200) << replaced.body;
  EXPECT_EQ(body_of(replaced).find("valid_signers")->as_array().size(), 1u);
  EXPECT_EQ(node.state.pending.size(), kPendingCapacity);
  const auto& stored = node.state.pending.at({"drill", "held"});
  EXPECT_EQ(parse_accord_invocation_object(stored).signatures.size(), 1u);
}

// Two ways for an open to fail before storing: a signature that does not count gives 401, and a
// directory that cannot be read gives 503 even for a genuine signature. The table must be empty
// after both.
TEST(AccordPending, AnOpenThatDoesNotCountKeepsNothing) {
  Node node;
  const Invocation inv = test::invocation(InvocationKind::constitutional, "h");
  InvocationSigning signing;
  // The signer is seated and the kind matches; the signature fails because it covers another
  // invocation id.
  signing.signature = a().sign(test::invocation(InvocationKind::constitutional, "other"));
  const http::Response refused = open_invocation(node.state, inv, signing);
  EXPECT_EQ(refused.status, 401);
  EXPECT_TRUE(node.state.pending.empty());
  node.directory->down = true;
  signing.signature = a().sign(inv);
  EXPECT_EQ(open_invocation(node.state, inv, signing).status, 503);
  EXPECT_TRUE(node.state.pending.empty());
}

TEST(AccordPending, StatusOfAnObjectThatDoesNotTally) {
  const Invocation inv = test::invocation(InvocationKind::drill, "d");
  ThresholdMember twin = b().seat();
  // Two seats now share one Ed25519 key, so one signature would fit both of them. The tally
  // refuses such a roster, and the status still answers 200, with threshold 0 and no signers, so a
  // bad stored object does not turn the read into an error.
  twin.ed25519_public_key_base64 = a().seat().ed25519_public_key_base64;
  const SignedMrgObject shared_key = rebind_accord_invocation_object(
      "duduzavo-dizivo", {a().seat(), twin}, inv, {a().sign(inv)}, "2026-01-01T00:00:00+00:00");
  const http::Response answer = invocation_status_response(shared_key);
  ASSERT_EQ(answer.status, 200);
  EXPECT_TRUE(answer.body.ends_with(
      R"("quorum_met":false,"quorum_threshold":0,"valid_signers":[]})"))
      << answer.body;
  EXPECT_TRUE(answer.body.starts_with("{\"invocation\":{\"body\":"));
}

TEST(AccordHaltStatus, NoHomeNoLatchAndAnUnreadableLatch) {
  AccordState state;
  // With no latch folder configured the answer has two members only; the path and the releases
  // appear once a home is set.
  EXPECT_EQ(get_accord_halt_status(state).body, R"({"halted":false,"record":null})");

  const fs::path home = fs::temp_directory_path() / ("halt-status-" + std::to_string(::getpid()));
  fs::remove_all(home);
  fs::create_directories(home);
  state.halt.latch_dir = home;
  json::Value shown = body_of(get_accord_halt_status(state));
  EXPECT_FALSE(shown.find("halted")->as_bool());
  EXPECT_TRUE(shown.find("record")->is_null());
  EXPECT_TRUE(shown.find("releases")->as_array().empty());
  EXPECT_EQ(shown.find("latch_path")->as_string(), (home / "HUMANITY_ACCORD_HALT").string());

  // A latch that exists but cannot be read counts as a halt, with a null record. Reading it as
  // "not halted" would lift a halt through mere file damage.
  fs::create_directory(home / "HUMANITY_ACCORD_HALT");  // a directory where the latch goes
  shown = body_of(get_accord_halt_status(state));
  EXPECT_TRUE(shown.find("halted")->as_bool());
  EXPECT_TRUE(shown.find("record")->is_null());

  // The directory has to go first, or the stream below could not create a file of the same name.
  fs::remove(home / "HUMANITY_ACCORD_HALT");
  HaltRecord record;
  record.invocation_kind = "constitutional";
  record.invocation_id = "h-1";
  record.valid_signers = {"A1", "B1"};
  record.quorum_threshold = 2;
  record.latched_at = "2026-01-01T00:00:00+00:00";
  // The temporary stream closes at the end of the statement, so the whole record is on disk before
  // the status is read.
  std::ofstream(home / "HUMANITY_ACCORD_HALT") << halt_record_file_text(record);
  const std::string text = get_accord_halt_status(state).body;
  // The record's members in name order.
  EXPECT_NE(text.find(R"("record":{"invocation_id":"h-1","invocation_kind":"constitutional",)"
                      R"("latched_at":"2026-01-01T00:00:00+00:00","quorum_threshold":2,)"
                      R"("valid_signers":["A1","B1"]})"),
            std::string::npos)
      << text;
  fs::remove_all(home);
}

// Ed25519 and ML-DSA-65 keys are compared within their own kind, so equal text across the two
// kinds is no repeat. The error names the later of the two seats: B1 and C1 here, not A1, which
// held the key first.
TEST(AccordVerify, EveryKeyHoldsOneSeat) {
  ThresholdMember ed_twin = b().seat();
  ed_twin.ed25519_public_key_base64 = a().seat().ed25519_public_key_base64;
  ThresholdMember pq_twin = c().seat();
  pq_twin.mldsa65_public_key_base64 = a().seat().mldsa65_public_key_base64;
  ThresholdMember cross = b().seat();  // a's Ed25519 text as its ML-DSA-65 key: no repeat
  cross.mldsa65_public_key_base64 = a().seat().ed25519_public_key_base64;
  const struct {
    std::vector<ThresholdMember> seats;
    std::optional<std::string> error;
  } cases[] = {
      {{a().seat(), b().seat(), c().seat()}, std::nullopt},
      {{a().seat(false), b().seat(false)}, std::nullopt},
      {{a().seat(), cross}, std::nullopt},
      {{a().seat(), ed_twin},
       "kill-switch roster has a DUPLICATE Ed25519 key (member B1) \u2014 one key cannot hold "
       "two seats"},
      {{a().seat(), b().seat(), pq_twin}, "kill-switch roster has a DUPLICATE ML-DSA-65 key (member C1)"},
  };
  for (const auto& c : cases) EXPECT_EQ(check_roster_distinct_keys(c.seats), c.error);
}

TEST(AccordVerify, AThresholdAboveTheSeatsIsNeverMet) {
  Node node;
  // Replaces the three seats set up by `Node` with two and asks for three signatures. Both seats
  // sign, so the threshold itself is what cannot be reached. The route reports this as a negative
  // result with status 200 and not as a request error.
  node.directory->entrench({&a(), &b()}, "quorum:3/2");
  const Invocation inv = test::invocation(InvocationKind::drill, "d");
  json::Object body;
  body.push_back("invocation", invocation_value(inv));
  body.push_back("signatures", json::Value(json::Array{threshold_signature_value(a().sign(inv)),
                                                       threshold_signature_value(b().sign(inv))}));
  body.push_back("now", json::Value("2026-01-01T00:00:00Z"));
  http::Request request;
  request.body = json::write_compact(json::Value(std::move(body)));
  const http::Response answer = post_verify_invocation(node.state, request);
  EXPECT_EQ(answer.status, 200);
  EXPECT_EQ(answer.body,
            R"({"detail":"threshold 3 exceeds the trusted-member-set size 2",)"
            R"("reason":"quorum_not_met","roster_size":2,"threshold":3,"verified":false})");
}

// Hardware signing opens a module and the USB key a request names: only from this host, only
// for the owner's session, only through a module the setting allows; each check answers before
// the USB folder (missing here) is looked at.
TEST(AccordHardwareSigning, OnlyTheOwnerOnThisHostHasTheNodeSignThroughAnAllowedModule) {
  Node node;
  // Counts the calls to the gate, so that the last part can show a path that does not consult it.
  int gate_calls = 0;
  node.state.token = test::owner_token_access({"/usr/lib/allowed.so"});
  // An empty result lets the caller pass. A missing header arrives as an empty optional, which
  // compares unequal to the expected text, so it is refused like a wrong one.
  node.state.token.owner_gate = [&](std::optional<std::string_view> authorization) {
    ++gate_calls;
    return authorization == "Bearer owner"
               ? std::nullopt
               : std::optional<TokenRefusal>(TokenRefusal{401, "invalid or expired session", {}});
  };
  // Both texts are member lists without braces, because the loop puts the members of the route in
  // front of them and then closes the object.
  const std::string holder = R"("key_id":"holder-a","mldsa_usb_path":"/nonexistent-usb")";
  const std::string foreign = holder + R"(,"pkcs11":{"module_path":"/tmp/other.so"})";
  // The three routes share the hardware path but need different members first; a route missing one
  // of its checks would show up as a failed row.
  const struct {
    http::Response (*route)(AccordState&, const http::Request&);
    std::string before;  // the members ahead of the holder's
  } routes[] = {
      {post_accord_drill, R"("invocation_id":"d1",)"},
      {post_accord_halt, ""},
      {post_accord_announce, R"("message":"m",)"},
  };
  // The rows fail one check further on at a time: host, session, module, folder. The first row
  // carries the owner's session, so the 403 is due to the peer alone; the third passes the gate
  // and is stopped by its module path.
  const struct {
    const char* peer;
    const char* authorization;
    const std::string* members;
    int status;
    std::string error;
  } cases[] = {
      {"192.0.2.7", "Bearer owner", &holder, 403, "hardware signing is localhost-only: "},
      {"127.0.0.1", nullptr, &holder, 401, "invalid or expired session"},
      {"127.0.0.1", "Bearer owner", &foreign, 403,
       R"(PKCS#11 module "/tmp/other.so" is not allowed on this node: the setting )"
       R"(accord.pkcs11_modules allows ["/usr/lib/allowed.so"])"},
      // Past every check the USB folder is looked at, and missing.
      {"127.0.0.1", "Bearer owner", &holder, 400,
       "the ML-DSA USB path is not a directory: /nonexistent-usb"},
  };
  for (const auto& r : routes) {
    for (const auto& c : cases) {
      http::Request request;
      request.body = "{" + r.before + *c.members + "}";
      request.peer_address = c.peer;
      // A null entry leaves the header out altogether, which differs from sending an empty one.
      if (c.authorization) request.headers.emplace_back("authorization", c.authorization);
      const http::Response answer = r.route(node.state, request);
      EXPECT_EQ(answer.status, c.status) << request.body << " -> " << answer.body;
      EXPECT_TRUE(body_of(answer).find("error")->as_string().starts_with(c.error)) << answer.body;
    }
  }
  // A carried signature asks for no session: the gate is never consulted for it.
  gate_calls = 0;
  const Invocation drill = test::invocation(InvocationKind::drill, "carried");
  InvocationSigning carried;
  carried.signature = a().sign(drill);
  EXPECT_EQ(open_invocation(node.state, drill, carried).status, 200);
  EXPECT_EQ(gate_calls, 0);
}

// The family reads over a directory that holds a family, its roster and two versions.
class FamilyDirectory : public RosterDirectory {
 public:
  // Public and filled in by the test after the state already holds the directory. The overrides
  // below ignore the cohort and the key they are asked for and return these lists as they are.
  std::vector<records::RosterMember> roster;
  std::vector<records::GroupVersion> versions;
  std::vector<records::RosterMember> active_members(records::RosteredCohort,
                                                    std::string_view) const override {
    // The text thrown here comes back to the caller after "store: ", as the last expectations
    // show.
    if (down) throw std::runtime_error("directory down");
    return roster;
  }
  std::vector<records::GroupVersion> group_history(records::RosteredCohort,
                                                   std::string_view) const override {
    if (down) throw std::runtime_error("directory down");
    return versions;
  }
};

TEST(AccordFamily, ViewAndHistoryKeepTheDirectorysOrder) {
  auto directory = std::make_shared<FamilyDirectory>();
  AccordState state;
  state.directory = directory;
  // Without a family the view is a 404, but the history answers with an empty list.
  EXPECT_EQ(accord_family_view(state).status, 404);
  EXPECT_EQ(accord_family_view(state).body, R"({"error":"no HUMANITY_ACCORD family yet"})");
  EXPECT_EQ(accord_family_history(state).body, R"({"versions":[]})");

  directory->entrench({&a(), &b()}, "quorum:2/3");
  directory->family->consensus_protocol_entrenched = true;
  directory->family->founded_at = base::parse_rfc3339("2026-01-01T00:00:00Z");
  // B1 comes first although it joined later, so a view that sorted by name or date would fail. It
  // also has no role, and the member must then be left out rather than written as null. A fraction
  // of .12 is printed as three digits, .120, while whole seconds get no fraction.
  directory->roster = {{"B1", base::parse_rfc3339("2026-12-17T03:55:00.12Z"), std::nullopt},
                       {"A1", base::parse_rfc3339("2026-01-01T00:00:00Z"), "founder"}};
  EXPECT_EQ(accord_family_view(state).body,
            R"({"consensus_protocol":"quorum:2/3","entrenched":true,)"
            R"("family_key_id":"duduzavo-dizivo","family_name":"HUMANITY_ACCORD",)"
            R"("founded_at":"2026-01-01T00:00:00Z","members":[)"
            R"({"joined_at":"2026-12-17T03:55:00.120Z","key_id":"B1"},)"
            R"({"joined_at":"2026-01-01T00:00:00Z","key_id":"A1","role":"founder"}]})");

  // The old version carries an authorization and an end, the live one neither; unset members are
  // missing from its JSON.
  records::GroupVersion old;
  old.group_key_id = "duduzavo-dizivo";
  old.version = 1;
  old.snapshot = json::parse(R"({"v":1})");
  old.authorization = json::parse(R"({"by":"quorum"})");
  old.superseded_at = base::parse_rfc3339("2026-02-01T00:00:00Z");
  records::GroupVersion live;
  live.group_key_id = "duduzavo-dizivo";
  live.version = 2;
  live.snapshot = json::parse(R"({"v":2})");
  live.is_current = true;
  directory->versions = {old, live};
  EXPECT_EQ(accord_family_history(state).body,
            R"({"versions":[{"authorization":{"by":"quorum"},"cohort":"family",)"
            R"("group_key_id":"duduzavo-dizivo","is_current":false,"snapshot":{"v":1},)"
            R"("superseded_at":"2026-02-01T00:00:00Z","version":1},)"
            R"({"cohort":"family","group_key_id":"duduzavo-dizivo","is_current":true,)"
            R"("snapshot":{"v":2},"version":2}]})");

  // A failing directory must give 503 in both reads, distinct from the 404 and the empty list of a
  // home that simply has no family.
  directory->down = true;
  EXPECT_EQ(accord_family_view(state).body, R"({"error":"store: directory down"})");
  EXPECT_EQ(accord_family_view(state).status, 503);
  EXPECT_EQ(accord_family_history(state).status, 503);
}

}  // namespace
}  // namespace fenra::server::routes::accord
