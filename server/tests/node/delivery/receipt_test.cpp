// The node delivery receipt's parts that need no second node: the canonical roster read from the
// owner's entries and from the canonical records' hints, and the operation's own answers over a
// real store when nothing can be asked (a roster that could not be read, refused entries only, a
// client that could not be built, a store that cannot be read), with discovery's agent cap.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "loops/delivery/canonical_prime.hpp"
#include "node/delivery/canonical_readers.hpp"
#include "node/delivery/delivery_receipt.hpp"
#include "fenra/base/json/value.hpp"
#include "fenra/base/json/writer.hpp"
#include "fenra/engine/engine.hpp"
#include "fenra/engine/key_id.hpp"
#include "fenra/records/local_signer.hpp"
#include "test_signers.hpp"
#include "trace_test_support.hpp"

namespace fenra::server::loops::delivery {
namespace {

namespace json = base::json;
namespace tt = engine::trace::test;

// Checks how configured entries and transport hints become a roster of read URLs, and what the
// delivery receipt says when no canonical can be asked. The roster tests compare whole lists,
// including the refusal texts that end in this string when an entry has no key id. The fixture
// tests put traces into a SQLite store, pass delivery_receipt a roster and a null HTTP client, and
// read the JSON answer: its hint, canonicals, verdict, discovery and agents.
const std::string kNoKeyId =
    ": no key id \u2014 entries are `key_id=url`, because a URL alone says nothing about whose "
    "signature to accept";

TEST(CanonicalRoster, ConfiguredEntriesAreAcceptedOrRefusedOneByOne) {
  struct Case {
    std::vector<std::string> entries;
    std::vector<CanonicalReadUrl> canonicals;
    std::vector<std::string> refused;
  };
  const std::vector<Case> cases = {
      {{" k1 = https://a.example:4243/ ", "k1=http://b.example"},
       {{"k1", "https://a.example:4243", "config"}},
       {"`k1=http://b.example`: a second url for canonical `k1` \u2014 one read per canonical; "
        "the first entry wins"}},
      {{"http://bare.example"}, {}, {"`http://bare.example`" + kNoKeyId}},
      {{"k=ftp://x", "k=HTTP://x"},
       {},
       {"`k=ftp://x`: url must start with http:// or https://",
        "`k=HTTP://x`: url must start with http:// or https://"}},
      {{"=http://x", "k=///"},
       {},
       {"`=http://x`: empty key id or url", "`k=///`: empty key id or url"}},
      // A number reads as its JSON text and has no '='.
      {{"", "  \t", "42"}, {}, {"`42`" + kNoKeyId}},
      {{"", "\u3000"}, {}, {}},
  };
  for (const Case& c : cases) {
    const CanonicalRoster roster = roster_from_entries(c.entries);
    // The first entry labels a failing row, so a row needs at least one entry: front() on an empty
    // vector is undefined.
    EXPECT_EQ(roster.canonicals, c.canonicals) << c.entries.front();
    EXPECT_EQ(roster.refused, c.refused) << c.entries.front();
  }
}

TEST(CanonicalRoster, HintsGiveReadUrlsAndAnHttpHintBeatsADerivedOne) {
  // A derived URL keeps the host and takes port 4243, whether the hint named 4242 or no port. The
  // brackets of an IPv6 host stay, so its inner colons are not taken for a port. For `up` the
  // https hint replaces the URL derived before it, for `first` the later ip hint changes nothing,
  // and the second ip hint of `v4` loses to the first.
  const std::vector<CanonicalHint> hints = {
      {"v4", "ip", " 203.0.113.7:4242 "},
      {"v6", "ip", "[2001:db8::1]:4242"},
      {"bare", "ip", "canon.example"},
      {"mesh", "reticulum", "ab12"},
      {"up", "ip", "198.51.100.1:4242"},
      {"up", "https", "https://up.example/"},
      {"first", "https", "https://first.example"},
      {"first", "ip", "192.0.2.1:4242"},
      {"v4", "ip", "203.0.113.8"},
  };
  const std::vector<CanonicalReadUrl> want = {
      {"v4", "http://203.0.113.7:4243", "derived_from_ip_hint"},
      {"v6", "http://[2001:db8::1]:4243", "derived_from_ip_hint"},
      {"bare", "http://canon.example:4243", "derived_from_ip_hint"},
      {"up", "https://up.example", "http_hint"},
      {"first", "https://first.example", "http_hint"},
  };
  const CanonicalRoster roster = roster_from_hints(hints);
  EXPECT_EQ(roster.canonicals, want);
  // The reticulum hint gives no URL and is no refusal either, so `mesh` is missing from both
  // lists.
  EXPECT_TRUE(roster.refused.empty());
}

// The engine has a store and a signer, and read() passes a null client, so no request goes out
// whatever URLs the roster holds.
class ReceiptWithoutAsking : public ::testing::Test {
 protected:
  ReceiptWithoutAsking() : node_(engine::test::make_identity("node", 0x59)) {
    parts_.backend = fx_.backend;
    parts_.local_signer = node_.local;
    parts_.key_store = node_.classical;
    // hold_agents() stamps this id on its rows, and discovery finds them by it, which the answer
    // reports as mode `signing_key`.
    node_key_id_ = engine::derive_key_id(*node_.local);
  }

  // One own-signed trace per agent, the later agents newer.
  void hold_agents(int count) {
    fx_.backend->run_writer_task([&](store::sqlite::Connection& connection) {
      for (int i = 0; i < count; ++i) {
        store::sqlite::Statement insert = connection.prepare(
            "INSERT INTO trace_events (trace_id, thought_id, event_type, ts, trace_level, "
            "payload, agent_id_hash, signing_key_id, schema_version) VALUES (?1, 'th', 'A', ?2, "
            "'generic', '{}', ?3, ?4, '2.7.0')");
        char ts[32];
        // The index becomes the minute, padded to two digits so that text order equals time order.
        // This gives valid times for at most 60 agents; the 52 used below end at minute 51.
        std::snprintf(ts, sizeof ts, "2026-03-01T10:%02d:00Z", i);
        insert.bind(1, "t" + std::to_string(i))
            .bind(2, std::string(ts))
            .bind(3, "agent-" + std::to_string(i))
            .bind(4, node_key_id_);
        insert.run();
      }
    });
  }

  json::Value read(const RosterReading& roster, std::optional<std::string> agent = std::nullopt) {
    return delivery_receipt(parts_, roster, agent, nullptr);
  }

  tt::SqliteFixture fx_;
  engine::test::Identity node_;
  engine::EngineParts parts_;
  std::string node_key_id_;
};

TEST_F(ReceiptWithoutAsking, TheHintNamesWhyNothingWasAskedOrCounted) {
  CanonicalRoster refused_only;
  refused_only.refused = {"`x`" + kNoKeyId};
  CanonicalRoster two;
  // Both canonicals share one URL but differ in key id, so they are reported as two.
  two.canonicals = {{"c1", "http://127.0.0.1:9", "config"}, {"c2", "http://127.0.0.1:9", "http_hint"}};
  struct Case {
    RosterReading roster;
    std::string hint_start;
    std::size_t canonicals;
  };
  // A plain string in place of a roster means that reading it failed, and the string is the reason
  // quoted in the hint. An empty roster and one with refusals only both list no canonicals but get
  // different hints.
  const std::vector<Case> cases = {
      {std::string("read config `federation.canonical_read_urls`: boom"),
       "the canonical roster could not be read (read config `federation.canonical_read_urls`: "
       "boom) \u2014 this is a STORE fault",
       0},
      {refused_only, "every `federation.canonical_read_urls` entry was refused", 0},
      {CanonicalRoster{}, "no canonical read URL: the baked record carries no transport hint", 0},
      {two, "no canonical answered with a receipt this node could verify", 2},
  };
  for (const Case& c : cases) {
    const json::Value out = read(c.roster);
    const std::string hint = out.find("hint")->as_string();
    // rfind with position 0 can match only at the start, so this is a prefix test that allows more
    // text after it.
    EXPECT_EQ(hint.rfind(c.hint_start, 0), 0u) << hint;
    EXPECT_EQ(out.find("canonicals")->as_array().size(), c.canonicals);
  }
  const json::Value out = read(two);
  EXPECT_TRUE(out.find("hint")->as_string().ends_with(
      " 2 canonical(s) were unreachable and are not counted."));
  const json::Value& entry = out.find("canonicals")->as_array().front();
  // Sorted keys make the text independent of the order in which members were added, and comparing
  // it whole also rules out extra members.
  EXPECT_EQ(json::write_compact_sorted(entry),
            R"({"error":"http client could not be built","key_id":"c1",)"
            R"("reachable":false,"url":"http://127.0.0.1:9","url_source":"config"})");
  EXPECT_EQ(out.find("verdict")->find("canonicals_unreachable")->as_number().text, "2");
  // The error member is there even when the roster was read, and holds null then.
  EXPECT_TRUE(out.find("canonical_roster")->find("error")->is_null());
  const json::Value failed = read(std::string("boom"));
  EXPECT_EQ(failed.find("canonical_roster")->find("error")->as_string(), "boom");
}

TEST_F(ReceiptWithoutAsking, DiscoveryKeepsTheFiftyNewestAgentsAndSaysSo) {
  hold_agents(52);
  const json::Value out = read(CanonicalRoster{});
  const json::Value& discovery = *out.find("discovery");
  // The two flags are separate: the row scan reached its end with 52 rows, while the agent list
  // was cut to 50.
  EXPECT_EQ(json::write_compact_sorted(discovery),
            R"({"agents_truncated":true,"mode":"signing_key","rows_scanned":52,"truncated":false})");
  const json::Array& agents = out.find("agents")->as_array();
  ASSERT_EQ(agents.size(), 50u);
  EXPECT_EQ(agents.front().find("agent_id_hash")->as_string(), "agent-51");
  // Agents come newest first, 51 down to 2, so the cap drops agent-0 and agent-1.
  EXPECT_EQ(agents.back().find("agent_id_hash")->as_string(), "agent-2");
  // The trace has a single event, so it starts and completes at the same time.
  EXPECT_EQ(json::write_compact_sorted(*agents.front().find("newest_authored")),
            R"({"completed_at":"2026-03-01T10:51:00Z","started_at":"2026-03-01T10:51:00Z",)"
            R"("trace_id":"t51"})");
  EXPECT_TRUE(out.find("verdict")->find("discovery_incomplete")->as_bool());
  // A named agent skips discovery: the cap plays no part.
  const json::Value named = read(CanonicalRoster{}, " agent-0 ");
  // agent-0 is one of the two that the cap dropped above. Its name is trimmed for the agents list,
  // while authored_as repeats it exactly as it was given.
  EXPECT_EQ(named.find("discovery")->find("mode")->as_string(), "explicit");
  EXPECT_FALSE(named.find("verdict")->find("discovery_incomplete")->as_bool());
  EXPECT_EQ(named.find("agents")->as_array().front().find("agent_id_hash")->as_string(), "agent-0");
  EXPECT_EQ(named.find("authored_as")->find("agent_id_hash")->as_string(), " agent-0 ");
}

TEST_F(ReceiptWithoutAsking, AnUnreadableStoreEndsWithTheFailureAnswer) {
  engine::EngineParts no_store;
  // The signer is set and the backend is not, so the failure comes from the store and not from a
  // missing identity.
  no_store.local_signer = node_.local;
  const json::Value out = delivery_receipt(no_store, CanonicalRoster{}, std::nullopt, nullptr);
  // The count shows that this short answer takes the place of the usual one, with its canonicals,
  // discovery and verdict.
  ASSERT_EQ(out.as_object().size(), 3u);
  EXPECT_TRUE(out.find("error")->as_string().starts_with("list local traces: "));
  EXPECT_EQ(out.find("hint")->as_string(),
            "this node's own trace store could not be read \u2014 nothing to receipt against");
}

}  // namespace
}  // namespace fenra::server::loops::delivery
