// Room consensus over real hybrid signatures: who is eligible under each protocol and for each
// operation, the required count, and which signatures count as valid.

#include <gtest/gtest.h>

#include <map>

#include "server/tests/accord_test_support.hpp"
#include "routes/communities/consensus.hpp"
#include "fenra/base/json/canonical.hpp"
#include "fenra/base/json/reader.hpp"

namespace fenra::server::routes::communities {
namespace {

using routes::accord::test::Holder;
using Kind = ChangeOp::Kind;

// Runs `evaluate_room_consensus` against an in-memory key directory and signatures made with test
// keys. A room's protocol, its members' roles and the requested operation decide who may sign and
// how many must; signatures over the shared envelope are then checked against the directory's keys
// and counted. `Fixture` supplies the holders, their registered keys and the envelope, so a test
// varies only the room, the operation and the signatures. Setting `down` makes each key lookup
// throw, even for a known key, while a key that is simply missing yields no value.
class KeyDirectory : public fenra::testing::UnscriptedDirectory {
 public:
  std::map<std::string, records::KeyRecord> keys;
  bool down = false;
  std::optional<records::KeyRecord> lookup_public_key(std::string_view key_id) const override {
    if (down) throw std::runtime_error("directory down");
    auto found = keys.find(std::string(key_id));
    if (found == keys.end()) return std::nullopt;
    return found->second;
  }
};

records::Community room_of(
    std::string protocol, std::vector<std::pair<std::string, std::optional<std::string>>> members) {
  records::Community room;
  room.community_key_id = "chat:room:v1:test";
  room.consensus_protocol = std::move(protocol);
  // The middle member is left empty; these tests set only the key and the role.
  for (auto& [key, role] : members) room.members.push_back({key, {}, role});
  return room;
}

struct Fixture {
  Holder a{"a", 1}, b{"b", 2}, c{"c", 3}, d{"d", 4};
  KeyDirectory directory;
  base::json::Value envelope = base::json::parse(R"({"action":"add","room":"x"})");
  Fixture() {
    // All four holders are registered, including `d`, which is not in every room. Its signature is
    // then genuine, and only membership can rule it out.
    for (const Holder* h : {&a, &b, &c, &d}) directory.keys[h->id()] = h->key_record();
  }
  // Signs the canonical text of the envelope as it stands at this moment. The member order of the
  // source JSON makes no difference, but changing the envelope afterwards would leave the
  // signature covering the old text.
  records::ThresholdSignature sign(const Holder& h) const {
    return h.sign_text(base::json::jcs_canonicalize(envelope));
  }
};

TEST(RoomConsensus, EligibleSignersAndRequiredCountPerProtocolAndOperation) {
  Fixture f;
  // Names `c` and a stranger, whatever room is asked for. The stranger is a member of none of the
  // rooms below and so must not show up among the eligible signers.
  const auto moderators = [](std::string_view) {
    return std::vector<std::string>{"c", "outsider"};
  };
  const std::optional<std::string> founder = "founder";
  const std::optional<std::string> none;
  // A majority is half rounded down plus one: 2 of 3, 3 of 4. A quorum takes M as it is, so
  // `quorum:2/3` still asks for 2 in a room of four. Removal under `unanimous` leaves out its
  // target, giving 2 for three members; with a lone member nobody is left, yet the count stays at
  // 1, so an empty set of signatures does not reach it. Under `founder_only` a moderator joins the
  // founder for adding or removing a plain member, but not for a dissolve or where a founder role
  // is involved.
  const struct {
    const char* protocol;
    std::vector<std::pair<std::string, std::optional<std::string>>> members;
    ChangeOp op;
    std::uint64_t required;
    std::vector<std::string> eligible;
  } cases[] = {
      {"majority",
       {{"a", founder}, {"b", none}, {"c", none}},
       {Kind::kRemove, "c", {}},
       2,
       {"a", "b", "c"}},
      {"majority",
       {{"a", founder}, {"b", none}, {"c", none}, {"d", none}},
       {Kind::kDissolve, "", {}},
       3,
       {"a", "b", "c", "d"}},
      {"quorum:2/3",
       {{"a", founder}, {"b", none}, {"c", none}, {"d", none}},
       {Kind::kDissolve, "", {}},
       2,
       {"a", "b", "c", "d"}},
      {"unanimous",
       {{"a", founder}, {"b", none}, {"c", none}},
       {Kind::kRemove, "b", {}},
       2,
       {"a", "c"}},
      {"unanimous",
       {{"a", founder}, {"b", none}, {"c", none}},
       {Kind::kRole, "b", "x"},
       3,
       {"a", "b", "c"}},
      {"unanimous", {{"a", founder}}, {Kind::kRemove, "a", {}}, 1, {}},
      {"founder_only",
       {{"a", founder}, {"b", none}, {"c", none}},
       {Kind::kDissolve, "", {}},
       1,
       {"a"}},
      {"founder_only",
       {{"a", founder}, {"b", none}, {"c", none}},
       {Kind::kAdd, "d", founder},
       1,
       {"a"}},
      {"founder_only",
       {{"a", founder}, {"b", none}, {"c", none}},
       {Kind::kAdd, "d", {}},
       1,
       {"a", "c"}},
      {"founder_only",
       {{"a", founder}, {"b", none}, {"c", none}},
       {Kind::kRemove, "b", {}},
       1,
       {"a", "c"}},
      {"founder_only",
       {{"a", founder}, {"b", founder}, {"c", none}},
       {Kind::kRemove, "b", {}},
       1,
       {"a", "b"}},
  };
  for (const auto& c : cases) {
    // No signatures are passed, so `valid` has to be 0, and the other results come from the room,
    // the operation and the moderators alone.
    auto result = evaluate_room_consensus(f.directory, moderators, room_of(c.protocol, c.members),
                                          c.op, f.envelope, {});
    ASSERT_TRUE(std::holds_alternative<RoomConsensus>(result)) << c.protocol;
    const auto& consensus = std::get<RoomConsensus>(result);
    EXPECT_EQ(consensus.required, c.required) << c.protocol;
    // The vectors are compared in order, so the signers must come out in the order of the roster.
    EXPECT_EQ(consensus.eligible_signers, c.eligible) << c.protocol;
    EXPECT_EQ(consensus.valid, 0u);
    EXPECT_EQ(consensus.consensus_protocol, c.protocol);
  }
}

TEST(RoomConsensus, OnlyEligibleHybridSignaturesCountOnceEach) {
  Fixture f;
  f.directory.keys.erase("c");  // eligible, but nothing to verify against
  // Three members are eligible and two must sign. Losing the key for `c` shrinks neither number.
  const auto room = room_of("majority", {{"a", "founder"}, {"b", {}}, {"c", {}}});
  auto classical_only = f.sign(f.b);
  // Without its ML-DSA-65 half the signature is no longer hybrid, though `b` is eligible and its
  // key is on file.
  classical_only.mldsa65_signature_base64.reset();
  // Of the five, only the first one by `a` counts: the second repeats the signer, `c` has no key,
  // `d` is not a member and `b` brings only one half.
  const std::vector<records::ThresholdSignature> signatures = {
      f.sign(f.a), f.sign(f.a), f.sign(f.c), f.sign(f.d), classical_only};
  auto result = evaluate_room_consensus(f.directory, {}, room, {Kind::kDissolve, "", {}},
                                        f.envelope, signatures);
  ASSERT_TRUE(std::holds_alternative<RoomConsensus>(result));
  const auto& consensus = std::get<RoomConsensus>(result);
  EXPECT_EQ(consensus.valid, 1u);
  EXPECT_EQ(consensus.required, 2u);
  EXPECT_EQ(consensus.eligible_signers, (std::vector<std::string>{"a", "b", "c"}));
  // Two whole signatures from different members both count, and they need not follow the roster's
  // order.
  auto both = evaluate_room_consensus(f.directory, {}, room, {Kind::kDissolve, "", {}}, f.envelope,
                                      {f.sign(f.b), f.sign(f.a)});
  EXPECT_EQ(std::get<RoomConsensus>(both).valid, 2u);
}

TEST(RoomConsensus, RefusesAnUnknownProtocolBeforeReadingAndReportsStoreFailures) {
  Fixture f;
  // With the directory down, a 403 below shows that the protocol was judged before a key was
  // looked up; otherwise the failure would surface as a 503.
  f.directory.down = true;
  // `quorum:2/4` fails because half is not a strict majority: 2 times 2 is not more than 4. The
  // other two miss the exact spelling by a capital and a space.
  for (const char* protocol : {"Majority", " majority", "quorum:2/4"}) {
    auto result = evaluate_room_consensus(f.directory, {}, room_of(protocol, {{"a", "founder"}}),
                                          {Kind::kDissolve, "", {}}, f.envelope, {});
    ASSERT_TRUE(std::holds_alternative<http::Response>(result)) << protocol;
    EXPECT_EQ(std::get<http::Response>(result).status, 403);
    EXPECT_NE(std::get<http::Response>(result).body.find("community.not_authorized"),
              std::string::npos);
  }
  // A valid protocol gets as far as the lookup, although no signatures were sent. The 503 names
  // the call, the key and the cause.
  auto down = evaluate_room_consensus(f.directory, {}, room_of("majority", {{"a", "founder"}}),
                                      {Kind::kDissolve, "", {}}, f.envelope, {});
  ASSERT_TRUE(std::holds_alternative<http::Response>(down));
  EXPECT_EQ(std::get<http::Response>(down).status, 503);
  EXPECT_NE(std::get<http::Response>(down).body.find("lookup_public_key(a): directory down"),
            std::string::npos);
  const auto failing = [](std::string_view) -> std::vector<std::string> {
    throw std::runtime_error("no duty index");
  };
  // The directory works again, so the next 503 can only come from the moderator lookup, which
  // matters when a plain member is removed under `founder_only`.
  f.directory.down = false;
  auto moderators = evaluate_room_consensus(f.directory, failing,
                                            room_of("founder_only", {{"a", "founder"}, {"b", {}}}),
                                            {Kind::kRemove, "b", {}}, f.envelope, {});
  ASSERT_TRUE(std::holds_alternative<http::Response>(moderators));
  EXPECT_EQ(std::get<http::Response>(moderators).status, 503);
}

// A founder alone in the room is not caught by this check. Of two founders neither is the last,
// and `Founder` with a capital does not count as the founder role.
TEST(RoomConsensus, LastFounderIsTheOnlyFounderOfARoomWithOthers) {
  const auto member = [](const char* key, std::optional<std::string> role) {
    return records::CommunityMember{key, {}, std::move(role)};
  };
  EXPECT_FALSE(is_last_founder({member("a", "founder")}, "a"));
  EXPECT_TRUE(is_last_founder({member("a", "founder"), member("b", {})}, "a"));
  EXPECT_FALSE(is_last_founder({member("a", "founder"), member("b", "founder")}, "a"));
  EXPECT_FALSE(is_last_founder({member("a", "Founder"), member("b", {})}, "a"));
}

}  // namespace
}  // namespace fenra::server::routes::communities
