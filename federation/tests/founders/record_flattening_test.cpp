/*
 * Checks two ways of flattening lists of records: founder key ids drawn from the member lists of
 * community versions, and transport hints drawn from the registration envelopes of key records.
 * Small builders make records with only the fields that matter, and the hint iterator is drained
 * into a vector so that order can be compared. The two hint readers treat a malformed entry
 * differently: the iterator over many records skips that entry and goes on, while the reader of a
 * single record gives up its whole list.
 */
#include "fenra/federation/founders/record_flattening.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fenra/base/json/reader.hpp"

namespace fenra::federation::founders {
namespace {

namespace json = base::json;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Every group gets the same community key id, so the results can differ only through the members
// and the order of the groups.
records::SignedCommunity group(std::vector<records::CommunityMember> members) {
  records::SignedCommunity record;
  record.community.community_key_id = "g";
  record.community.members = std::move(members);
  return record;
}

// The envelope is parsed from JSON text, so a case can pass any JSON value, including null or a
// bare array, and not just an object.
records::KeyRecord server(std::string key_id, const char* envelope) {
  records::KeyRecord record;
  record.key_id = std::move(key_id);
  record.registration_envelope = json::parse(envelope);
  return record;
}

// Takes the iterator by value and relies on next() returning an empty optional at the end;
// otherwise the loop would not finish.
std::vector<std::pair<std::string, TransportHint>> drain(CanonicalTransportHints hints) {
  std::vector<std::pair<std::string, TransportHint>> out;
  while (auto pair = hints.next()) out.push_back(std::move(*pair));
  return out;
}

TEST(FounderKeyIdsOfVersions, FlattensTheFoundersRecordByRecordInMemberOrder) {
  const base::Instant t = base::parse_rfc3339("2026-01-01T00:00:00Z");
  // The second group has no founder: its roles are absent, "Founder", "founder " with a trailing
  // space, and empty. The role must match "founder" exactly. B stays ahead of A because nothing is
  // sorted.
  const std::vector<records::SignedCommunity> groups = {
      group({{"B", t, "founder"}, {"m", t, "member"}, {"A", t, "founder"}}),
      group({{"n", t, std::nullopt}, {"x", t, "Founder"}, {"y", t, "founder "}, {"z", t, ""}}),
      group({{"C", t, "founder"}}),
  };
  EXPECT_THAT(founder_key_ids_of_versions(groups), ElementsAre("B", "A", "C"));
  // The span covers the second group alone, so a group without founders gives an empty list by
  // itself and not just as part of a longer one.
  EXPECT_THAT(founder_key_ids_of_versions(std::span(groups).subspan(1, 1)), IsEmpty());
  EXPECT_THAT(founder_key_ids_of_versions({}), IsEmpty());
  // A founder seated in two versions is listed once per version.
  const std::vector<records::SignedCommunity> versions = {
      group({{"A", t, "founder"}, {"B", t, "founder"}}),
      group({{"B", t, "founder"}, {"C", t, "founder"}}),
  };
  EXPECT_THAT(founder_key_ids_of_versions(versions), ElementsAre("A", "B", "B", "C"));
}

TEST(CanonicalTransportHints, PairsEveryHintWithItsServerInOrder) {
  std::vector<records::KeyRecord> servers;
  // The third entry has its members in another order and one extra member, and it still yields a
  // hint.
  servers.push_back(server("s1", R"({"transport_hints":[{"kind":"ip","destination":"a:1"},)"
                                 R"({"kind":"reticulum","destination":"ab"},)"
                                 R"({"destination":"c:3","kind":"ip","extra":1}]})"));
  servers.push_back(server("s2", R"({"subject":"s2"})"));
  servers.push_back(server("s3", R"({"transport_hints":[]})"));
  // The first entry lacks a destination, 7 is not an object, and the third has a number as its
  // destination. All three are skipped, and the i2p hint after them is still paired with s4.
  servers.push_back(server("s4", R"({"transport_hints":[{"kind":"ip"},7,)"
                                 R"({"kind":"ip","destination":5},{"kind":"i2p","destination":"d"}]})"));
  // A single hint object in place of the list gives no hints, even though the object itself is
  // well formed.
  servers.push_back(server("s5", R"({"transport_hints":{"kind":"ip","destination":"e"}})"));
  servers.push_back(server("s6", "null"));
  const auto pairs = drain(canonical_transport_hints(std::move(servers)));
  using Pair = std::pair<std::string, TransportHint>;
  EXPECT_THAT(pairs, ElementsAre(Pair{"s1", {"ip", "a:1"}}, Pair{"s1", {"reticulum", "ab"}},
                                 Pair{"s1", {"ip", "c:3"}}, Pair{"s4", {"i2p", "d"}}));
}

TEST(CanonicalTransportHints, StepsAcrossRecordsAndStaysSpent) {
  EXPECT_FALSE(canonical_transport_hints({}).next());

  std::vector<records::KeyRecord> servers;
  servers.push_back(server("s1", R"({"transport_hints":[{"kind":"ip","destination":"a"},)"
                                 R"({"kind":"ip","destination":"b"}]})"));
  servers.push_back(server("s2", R"({"transport_hints":[{"kind":"ip","destination":"c"}]})"));
  CanonicalTransportHints hints = canonical_transport_hints(std::move(servers));
  const auto first = hints.next();
  // Stops the test if no pair came back, since the next lines dereference it.
  ASSERT_TRUE(first);
  EXPECT_EQ(first->first, "s1");
  EXPECT_EQ(first->second, (TransportHint{"ip", "a"}));
  // The rest (one hint of s1, all of s2) goes with the iterator; once spent it stays spent.
  EXPECT_EQ(hints.next()->second.destination, "b");
  EXPECT_EQ(hints.next()->first, "s2");
  EXPECT_FALSE(hints.next());
  // Asked again on purpose: a second call after the end must also return empty.
  EXPECT_FALSE(hints.next());
}

// An entry may be an object with kind and destination or an array of exactly two texts in that
// order. In the second case a:1 is well formed, but the entry after it has no destination, so the
// result is empty and not one hint.
TEST(TransportHintsOf, ReadsObjectsAndPairsAndDropsTheWholeListOnOneBadEntry) {
  const struct {
    const char* envelope;
    std::vector<TransportHint> hints;
  } cases[] = {
      {R"({"transport_hints":[{"kind":"ip","destination":"10.0.0.1:4242","x":1},)"
       R"(["reticulum","ab12"]]})",
       {{"ip", "10.0.0.1:4242"}, {"reticulum", "ab12"}}},
      {R"({"transport_hints":[{"kind":"ip","destination":"a:1"},{"kind":"ip"}]})", {}},
      {R"({"transport_hints":[{"kind":"ip","destination":"a:1"},["ip"]]})", {}},
      {R"({"transport_hints":[["ip","a:1","b"]]})", {}},
      {R"({"transport_hints":[["ip",5]]})", {}},
      {R"({"transport_hints":[7]})", {}},
      {R"({"transport_hints":{"kind":"ip","destination":"a:1"}})", {}},
      {R"({"subject":"s"})", {}},
      {R"([{"kind":"ip","destination":"a:1"}])", {}},
      {R"({"transport_hints":[]})", {}},
  };
  for (const auto& c : cases) {
    // The envelope is printed on failure because the cases have no names.
    EXPECT_EQ(transport_hints_of(server("s", c.envelope)), c.hints) << c.envelope;
  }
}

}  // namespace
}  // namespace fenra::federation::founders
