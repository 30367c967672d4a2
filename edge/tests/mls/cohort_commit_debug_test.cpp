// The debug forms a cohort group's logs show for a commit and its claim: the messages by their
// lengths, the claim's fields in their declared order.

#include <gtest/gtest.h>

#include <string>

#include "fenra/edge/mls/cohort_group.hpp"

namespace fenra::edge::mls {
namespace {

TEST(CohortCommitDebug, CommitsPrintLengthsAndTheirClaim) {
  CohortCommit commit;
  commit.epoch = 3;
  commit.commit = std::vector<std::uint8_t>(120, 7);
  commit.claim = {"k\"1", -5};  // a negative instant keeps its sign; the key id is escaped
  const struct {
    const char* name;
    std::optional<std::vector<std::uint8_t>> welcome;
    std::vector<std::string> recipients;
    const char* text;
  } cases[] = {
      {"no welcome", std::nullopt, {},
       R"(CohortCommit { epoch: 3, commit_len: 120, welcome_len: None, )"
       R"(claim: CommitClaim { at_ms: -5, committer_key_id: "k\"1" }, welcome_recipients: [] })"},
      {"a welcome of 512 bytes", std::vector<std::uint8_t>(512, 1), {"fed-b", "fed-c"},
       R"(CohortCommit { epoch: 3, commit_len: 120, welcome_len: Some(512), )"
       R"(claim: CommitClaim { at_ms: -5, committer_key_id: "k\"1" }, )"
       R"(welcome_recipients: ["fed-b", "fed-c"] })"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    commit.welcome = c.welcome;
    commit.welcome_recipients = c.recipients;
    EXPECT_EQ(debug_text(commit), c.text);
  }
  // The alternate form nests the claim one level deeper.
  EXPECT_EQ(debug_text(commit, true),
            "CohortCommit {\n"
            "    epoch: 3,\n"
            "    commit_len: 120,\n"
            "    welcome_len: Some(\n"
            "        512,\n"
            "    ),\n"
            "    claim: CommitClaim {\n"
            "        at_ms: -5,\n"
            "        committer_key_id: \"k\\\"1\",\n"
            "    },\n"
            "    welcome_recipients: [\n"
            "        \"fed-b\",\n"
            "        \"fed-c\",\n"
            "    ],\n"
            "}");
}

}  // namespace
}  // namespace fenra::edge::mls
