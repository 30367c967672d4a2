// Fountain holding claims as a receiving edge handles them: the claim body's read, the bounded
// claim table, and the two admissions (sender, then claimed holder) in front of the table and
// the swarm runtime's holder map.

#include "fenra/edge/holding_claims.hpp"

#include <gtest/gtest.h>

#include <set>

#include "edge/tests/inbound/peer_dispatch_support.hpp"
#include "fenra/base/json/reader.hpp"
#include "fenra/edge/inbound.hpp"

namespace fenra::edge {
namespace {

namespace json = base::json;
namespace log = base::log;
using records::MessageType;

// Admits the claimants of one audience; keeps what it is asked to store.
class AudienceSwarm final : public SwarmRuntime {
 public:
  Timings timings() const override { return {}; }
  // No value admits the claimant; a string refuses it and gives the reason.
  std::optional<std::string> admit_inbound_holding_claim(std::string_view content_id,
                                                         std::string_view claimant) override {
    // Noted before the decision, so refused claimants appear too and the order of the questions
    // can be checked.
    asked.emplace_back(std::string(content_id), std::string(claimant));
    if (audience.contains(std::string(claimant))) return std::nullopt;
    return "holding_scope_peer_not_in_roster";
  }
  void store_holding_claim(const HoldingClaim& claim) override { stored.push_back(claim); }

  std::set<std::string> audience;
  std::vector<std::pair<std::string, std::string>> asked;
  std::vector<HoldingClaim> stored;
};

TEST(HoldingClaimRead, ReadsTheClaimAndRefusesWhatIsMalformed) {
  // Surrounding spaces and the unknown field "extra", nested values included, are skipped. The
  // last symbol id and the time are the largest 32-bit and 64-bit unsigned values, and signature
  // fields that are absent read as empty strings.
  const HoldingClaim read = read_holding_claim_text(
      R"( {"peer_id":"A","content_id":"C","extra":[null,{"x":1}],"symbol_ids":[3,9,4294967295],)"
      R"("observed_at_unix_ms":18446744073709551615,"claim_version":0} )");
  EXPECT_EQ(read,
            (HoldingClaim{"A", "C", {3, 9, 4294967295u}, 18446744073709551615ull, 0, "", "", ""}));
  EXPECT_EQ(read_holding_claim_text(
                R"({"peer_id":"A","content_id":"C","symbol_ids":[],"observed_at_unix_ms":1,)"
                R"("claim_version":2,"signature":"s","signature_ml_dsa_65":"m","pqc_key_id":"p"})"),
            (HoldingClaim{"A", "C", {}, 1, 2, "s", "m", "p"}));

  // These 32 characters begin each malformed body, so the columns count on from there. In the -1
  // case "symbol_ids":[ ends at column 46 and the number fills 47 and 48, so the error names its
  // last character, column 48.
  const std::string head = R"({"peer_id":"A","content_id":"C",)";
  const struct {
    std::string body;
    std::string error;
  } cases[] = {
      {head + R"("symbol_ids":[1],"observed_at_unix_ms":1})",
       "missing field `claim_version` at line 1 column 73"},
      {head + R"("symbol_ids":[-1],"observed_at_unix_ms":1,"claim_version":1})",
       "invalid value: integer `-1`, expected u32 at line 1 column 48"},
      {head + R"("symbol_ids":[4294967296],"observed_at_unix_ms":1,"claim_version":1})",
       "invalid value: integer `4294967296`, expected u32 at line 1 column 56"},
      {head + R"("symbol_ids":[1],"observed_at_unix_ms":1,"claim_version":1,"signature":null})",
       "invalid type: null, expected a string at line 1 column 107"},
      {head + R"("peer_id":"B","symbol_ids":[1],"observed_at_unix_ms":1,"claim_version":1})",
       "duplicate field `peer_id` at line 1 column 41"},
      {head + R"("symbol_ids":[1],"observed_at_unix_ms":1,"claim_version":1} x)",
       "trailing characters at line 1 column 93"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    try {
      (void)read_holding_claim_text(c.body);
      ADD_FAILURE() << "read";
    } catch (const json::ParseError& e) {
      EXPECT_EQ(std::string(e.what()), c.error);
    }
  }
}

// Capacity limits new pairs of content and holder, not updates: a full table still refreshes a
// pair it holds, and counts a new one as left out instead of evicting an entry.
TEST(HoldingClaimTableRule, AFullTableRefreshesKnownPairsAndCountsTheNewOnes) {
  HoldingClaimTable table;
  const auto t0 = HoldingClaimTable::Clock::now();
  for (std::size_t i = 0; i < HoldingClaimTable::kCapacity; ++i) {
    table.record({"peer", "c" + std::to_string(i), {1}, 0, 0, "", "", ""}, t0);
  }
  EXPECT_EQ(table.size(), HoldingClaimTable::kCapacity);
  // A later time than the fill, so a refreshed entry can be told from an untouched one.
  const auto t1 = t0 + std::chrono::seconds(1);
  table.record({"peer", "new", {1}, 0, 0, "", "", ""}, t1);
  // The content "c0" is already held, but only for "peer". With another holder it is a new pair,
  // so it is the second one left out.
  table.record({"other", "c0", {1}, 0, 0, "", "", ""}, t1);
  EXPECT_EQ(table.left_out(), 2u);
  // The lookup takes the content first and the holder second, the reverse of the order in the
  // claim.
  EXPECT_FALSE(table.entry("new", "peer"));
  table.record({"peer", "c7", {4, 5}, 0, 0, "", "", ""}, t1);
  // The refresh replaced both parts: the time is now t1, and the count is 2 for the symbols 4 and
  // 5.
  EXPECT_EQ(table.entry("c7", "peer"), (HoldingClaimTable::Entry{t1, 2}));
  EXPECT_EQ(table.size(), HoldingClaimTable::kCapacity);
  EXPECT_EQ(table.left_out(), 2u);
}

class HoldingClaims : public testing::PeerDispatch {
 protected:
  // Hides the inherited deliver, so the call to it has to be qualified. The body is parsed first,
  // so even a claim meant to be refused must be valid JSON.
  void deliver(const std::string& body) {
    PeerDispatch::deliver(MessageType::FountainHoldingClaim, json::parse(body));
  }

  // `symbols` is pasted between the brackets as it stands, so it must be a comma-separated list of
  // numbers or empty.
  static std::string claim(std::string_view holder, std::string_view symbols) {
    return R"({"peer_id":")" + std::string(holder) + R"(","content_id":"C","symbol_ids":[)" +
           std::string(symbols) + R"(],"observed_at_unix_ms":5,"claim_version":1})";
  }
};

TEST_F(HoldingClaims, WithoutASwarmRuntimeTheTableKeepsTheLatestClaim) {
  HoldingClaimTable& table = edge_->holding_claims();
  // The claimed holder "A" is not the sending peer's key; the entry is filed under the holder
  // named in the body.
  deliver(claim("A", "3,9,12"));
  const auto first = table.entry("C", "A");
  ASSERT_TRUE(first);
  EXPECT_EQ(first->symbol_count, 3u);
  deliver(claim("A", "1,2,3,4,5"));
  const auto second = table.entry("C", "A");
  ASSERT_TRUE(second);
  // The later claim replaces the earlier one rather than adding to it: 5 symbols, not 3 + 5.
  EXPECT_EQ(second->symbol_count, 5u);
  // Not strictly greater, because two readings of the clock may be equal.
  EXPECT_GE(second->at, first->at);
  EXPECT_EQ(table.size(), 1u);

  // A body that does not read: one warning, nothing recorded.
  capture_->clear();
  // Lacks claim_version, which is only noticed at the closing brace; that is the column 73 in the
  // warning below.
  deliver(R"({"peer_id":"B","content_id":"C","symbol_ids":[1],"observed_at_unix_ms":5})");
  EXPECT_EQ(table.size(), 1u);
  std::vector<std::string> warned;
  for (const auto& event : capture_->events()) {
    if (event.message == "FountainHoldingClaim body parse failed at dispatch (FenraEdge#184)") {
      warned.push_back(log::render(event));
    }
  }
  EXPECT_EQ(warned, std::vector<std::string>{
                        "WARN fenra_edge::edge: FountainHoldingClaim body parse failed at "
                        "dispatch (FenraEdge#184) error=\"missing field `claim_version` at line 1 "
                        "column 73\" transport=inproc sender_key_id=" +
                        peer_.key_id});
}

// A refused sender stops the claim before the table. A refused holder stops it only before the
// swarm runtime's map, so the table entry remains in that case.
TEST_F(HoldingClaims, SenderAndClaimedHolderMustEachBeInsideTheAudience) {
  const struct {
    const char* name;
    bool sender_inside;
    bool holder_inside;
    bool in_table;
    bool in_holder_map;
  } cases[] = {
      {"sender outside", false, true, false, false},
      {"sender inside, holder outside", true, false, true, false},
      {"both inside", true, true, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Starts each row with a fresh edge and table, so a claim recorded for an earlier row cannot
    // be found here.
    SetUp();
    auto swarm = std::make_shared<AudienceSwarm>();
    if (c.sender_inside) swarm->audience.insert(peer_.key_id);
    if (c.holder_inside) swarm->audience.insert("H");
    edge_->install_swarm_runtime(swarm);
    deliver(claim("H", "7"));
    EXPECT_EQ(edge_->holding_claims().entry("C", "H").has_value(), c.in_table);
    // Fatal on a mismatch, because the next check reads the first stored claim.
    ASSERT_EQ(swarm->stored.size(), c.in_holder_map ? 1u : 0u);
    if (c.in_holder_map) {
      EXPECT_EQ(swarm->stored[0], (HoldingClaim{"H", "C", {7}, 5, 1, "", "", ""}));
    }
    // The sender is asked first, the claimed holder only once the sender passed.
    std::vector<std::pair<std::string, std::string>> asked = {{"C", peer_.key_id}};
    if (c.sender_inside) asked.emplace_back("C", "H");
    EXPECT_EQ(swarm->asked, asked);
  }
}

}  // namespace
}  // namespace fenra::edge
