// A statement signed by a key that was later revoked: which revocations count, when they cover
// the statement, how the author's revocations are loaded and how a refusal is reported.

#include "node/key_standing/key_standing.hpp"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "fenra/testing/directory_doubles.hpp"
#include "fenra/base/json/reader.hpp"
#include "fenra/base/log.hpp"
#include "fenra/records/federation_error.hpp"
#include "fenra/server/error.hpp"

namespace fenra::server::node::key_standing {
namespace {

// Checks how a revocation bears on a statement the key signed earlier, from loading the
// revocations to logging a refusal. statement_key_standing weighs held revocations against the
// signing time and the present, and gives a standing of 0 when the statement stands, 1 when only
// bounded revocations cover it and 2 when an unbounded one does. load_author_revocations runs
// against a directory double that records which keys were asked, and a log capture shows how a
// verdict is written out. The verdict tests use instants parsed from fixed text, so their results
// do not depend on the clock.
base::Instant at(const char* text) { return base::parse_rfc3339(text); }

// Without a bound, revoked_after stays unset, and the revocation then covers every instant the key
// signed at.
records::Revocation revocation(std::string id, std::string fingerprint, const char* effective,
                               std::optional<const char*> bound) {
  records::Revocation out;
  out.revocation_id = std::move(id);
  out.revoked_key_sha256_ed25519_raw = std::move(fingerprint);
  out.effective_at = at(effective);
  if (bound) out.revoked_after = at(*bound);
  return out;
}

TEST(StatementKeyStanding, OnlyRevocationsInEffectForTheKeyCountAndABoundSparesEarlierStatements) {
  // The two instants answer different questions: `now` decides whether a revocation is in effect
  // yet, and `claimed` is held against its bound.
  const base::Instant now = at("2026-06-01T00:00:00Z");
  const base::Instant claimed = at("2026-03-01T12:00:00Z");
  struct Case {
    const char* name;
    std::vector<records::Revocation> held;
    std::uint8_t standing;
    std::vector<std::string> covered_by;
    // Counts revocations of this key that are in effect, including those whose bound spares the
    // statement, so it can be 1 while the standing is 0.
    std::uint64_t considered;
  };
  // The bound itself is still spared: a statement of 12:00:00 stands against a bound of 12:00:00
  // and falls to one of 11:59:59. When both kinds cover it, the unbounded one sets the standing to
  // 2. covered_by comes out sorted, as r2 is held before r1 but listed after it.
  const std::vector<Case> cases = {
      {"nothing held", {}, 0, {}, 0},
      {"bound after the signing: the statement stands",
       {revocation("r1", "fp", "2026-04-01T00:00:00Z", "2026-03-01T12:00:00Z")},
       0,
       {},
       1},
      {"bound before the signing",
       {revocation("r1", "fp", "2026-04-01T00:00:00Z", "2026-03-01T11:59:59Z")},
       1,
       {"r1"},
       1},
      {"no bound covers every instant",
       {revocation("r2", "fp", "2026-04-01T00:00:00Z", std::nullopt),
        revocation("r1", "fp", "2026-04-01T00:00:00Z", "2026-01-01T00:00:00Z")},
       2,
       {"r1", "r2"},
       2},
      {"another key's revocation and a scheduled one are not considered",
       {revocation("r1", "other", "2026-04-01T00:00:00Z", std::nullopt),
        revocation("r2", "fp", "2026-07-01T00:00:00Z", std::nullopt)},
       0,
       {},
       0},
  };
  for (const Case& c : cases) {
    const StandingVerdict verdict = statement_key_standing("node-a", "fp", c.held, claimed, now);
    EXPECT_EQ(verdict.standing, c.standing) << c.name;
    EXPECT_EQ(verdict.covered_by, c.covered_by) << c.name;
    EXPECT_EQ(verdict.considered, c.considered) << c.name;
  }
  // An unknown signing instant is judged as the latest one: any bounded revocation covers it.
  EXPECT_EQ(base::format_rfc3339(latest_instant()), "+262142-12-31T23:59:59.999999999Z");
  EXPECT_EQ(
      statement_key_standing(
          "node-a", "fp", {revocation("r1", "fp", "2026-04-01T00:00:00Z", "2030-01-01T00:00:00Z")},
          latest_instant(), now)
          .standing,
      1);
}

// A scripted failure takes precedence over held revocations, and a key found in neither map has
// none. `asked` is mutable because the lookup that records into it is const.
class RevocationDirectory : public fenra::testing::UnscriptedDirectory {
 public:
  std::map<std::string, std::vector<records::Revocation>> held;
  std::map<std::string, records::FederationError> failures;
  mutable std::vector<std::string> asked;

  std::vector<records::Revocation> revocations_for(std::string_view key_id) const override {
    // Recorded before the throw, so a key whose lookup fails still shows up among those asked.
    asked.emplace_back(key_id);
    if (auto failure = failures.find(std::string(key_id)); failure != failures.end())
      throw failure->second;
    auto it = held.find(std::string(key_id));
    return it == held.end() ? std::vector<records::Revocation>{} : it->second;
  }
};

TEST(LoadAuthorRevocations, EachKeyOnceAProxyGapReadsAsNoneAndAnyOtherFailureEndsTheLoad) {
  RevocationDirectory directory;
  directory.held["b"] = {revocation("r1", "fp", "2026-04-01T00:00:00Z", std::nullopt)};
  directory.failures.emplace(
      "c", records::FederationError(records::federation_error::Unsupported{"revocations_for"}));
  // `a` has no script and `c` is unsupported, yet both get an entry with an empty list, so a
  // caller can look up each key it asked for.
  const auto loaded = load_author_revocations(directory, {"a", "b", "c"});
  EXPECT_EQ(directory.asked, (std::vector<std::string>{"a", "b", "c"}));
  ASSERT_EQ(loaded.size(), 3u);
  EXPECT_TRUE(loaded.at("a").empty());
  EXPECT_EQ(loaded.at("b").size(), 1u);
  EXPECT_TRUE(loaded.at("c").empty());

  // The record keeps growing across loads, so it is emptied before checking that an empty key set
  // asks nothing.
  directory.asked.clear();
  EXPECT_TRUE(load_author_revocations(directory, {}).empty());
  EXPECT_TRUE(directory.asked.empty());

  // With the gap for `c` removed, the failure of `b` is the only one left. `b` still has its held
  // revocation, but the double throws first.
  directory.failures.erase("c");
  directory.failures.emplace("b", records::FederationError::backend("disk gone"));
  try {
    load_author_revocations(directory, {"a", "b", "c"});
    FAIL() << "a backend failure must end the load";
  } catch (const NodeError& e) {
    // The directory's error arrives wrapped in a NodeError whose text starts with the call and the
    // key, and the cause stays readable after it.
    EXPECT_EQ(e.chain_text().rfind("revocations_for(b): ", 0), 0u) << e.chain_text();
    EXPECT_NE(e.chain_text().find("disk gone"), std::string::npos);
  }
}

TEST(RevokedAfterRefusal, OneWarningNamesTheStatementAndItsStanding) {
  records::Attestation statement;
  statement.attestation_id = "att-1";
  statement.attesting_key_id = "node-a";
  StandingVerdict verdict;
  verdict.standing = 2;
  verdict.covered_by = {"r1", "r2"};
  // One more considered than covering, so the log fields for the two cannot be mixed up unnoticed.
  verdict.considered = 3;
  struct Case {
    const char* envelope;
    const char* signed_at;
  };
  // The second envelope holds a number where a time string belongs. The refusal is still logged,
  // with an empty signing time, because a malformed statement must not silence the warning.
  for (const Case& c : {Case{R"({"asserted_at":"2026-03-01T12:00:00Z"})", "2026-03-01T12:00:00Z"},
                        Case{R"({"asserted_at":17})", ""}}) {
    statement.attestation_envelope = base::json::parse(c.envelope);
    // A new capture for each envelope keeps the first warning out of the second count.
    base::log::Capture capture;
    log_revoked_after_refusal("graph_config", statement, verdict);
    const std::vector<base::log::Event> events = capture.events();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].level, base::log::Level::kWarn);
    EXPECT_EQ(events[0].target, "fenra_server::key_standing");
    std::map<std::string, std::string> fields;
    // A field without a value is read as an empty string, so that the comparisons below need no
    // special case.
    for (const auto& field : events[0].fields) fields[field.name] = field.value.value_or("");
    EXPECT_EQ(fields["read_path"], "graph_config");
    EXPECT_EQ(fields["attestation_id"], "att-1");
    EXPECT_EQ(fields["signed_asserted_at"], c.signed_at);
    EXPECT_EQ(fields["standing"], "suspect_unbounded");
    EXPECT_EQ(fields["covered_by"], "r1,r2");
    EXPECT_EQ(fields["considered"], "3");
  }

  records::Attestation b1, a1, b2;
  b1.attesting_key_id = "b";
  a1.attesting_key_id = "a";
  b2.attesting_key_id = "b";
  // Two statements by `b` give one id, so the result holds each author once.
  EXPECT_EQ(attester_key_ids({b1, a1, b2}), (std::set<std::string>{"a", "b"}));
  EXPECT_TRUE(attester_key_ids({}).empty());
}

}  // namespace
}  // namespace fenra::server::node::key_standing
