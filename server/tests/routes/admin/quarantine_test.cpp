// The quarantine request's own reader, and the per-key rows of the act when a key cannot be
// marked: a failing signer fails each key in its own row and writes nothing, and a release
// reads each key's fold first, so a key that is not withheld is skipped before any signing.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "routes/admin/gate.hpp"
#include "routes/admin/quarantine.hpp"
#include "server/tests/routes/admin/corpus_fixture.hpp"
#include "fenra/base/json/reader.hpp"
#include "fenra/base/log.hpp"
#include "fenra/records/attestation.hpp"
#include "fenra/records/emit_attestation_input.hpp"

namespace fenra::server::routes::admin {
namespace {

namespace json = base::json;

using test::kNode;
using test::kOwner;

// The first row shows two limits of this reader: a reason of the wrong type is let through, and
// the padding around the community id is kept. The act trims it later, answering c1 for the same
// padded value. A repeated member is refused even when both values are equal.
TEST(QuarantineRequest, CommunityIdIsReadOnceAsAStringBeforeTheCommitMembers) {
  const struct {
    const char* body;
    const char* community_or_error;  // the community read, or a fragment of the error
    bool ok;
  } cases[] = {
      {R"({"reason": 5, "community_id": " c1 "})", " c1 ", true},
      {" \t\r\n{\"community_id\":\"\"}\n", "", true},
      {"{}", "missing field `community_id`", false},
      {R"({"selection": 1})", "missing field `community_id`", false},
      {R"({"community_id": "a", "community_id": "a"})", "duplicate field `community_id`", false},
      {R"({"community_id": 7})", "invalid type: integer `7`, expected a string", false},
      {R"({"community_id": null})", "invalid type: null, expected a string", false},
      {R"(["c1"])", "expected struct QuarantineRequest", false},
      {R"({"community_id": "c1"} {})", "trailing characters", false},
      {R"({"community_id": "c1")", "EOF", false},
  };
  for (const auto& c : cases) {
    if (c.ok) {
      EXPECT_EQ(read_quarantine_request_head(c.body).community_id, c.community_or_error) << c.body;
      continue;
    }
    // Errors come as exceptions, so reaching the line after the call is itself the failure. Only a
    // fragment of the message is matched, which leaves its position details free to change.
    try {
      (void)read_quarantine_request_head(c.body);
      ADD_FAILURE() << "read " << c.body;
    } catch (const std::exception& error) {
      EXPECT_NE(std::string(error.what()).find(c.community_or_error), std::string::npos)
          << c.body << " -> " << error.what();
    }
  }
}

using Corpus = test::LedgerDirectory;

class QuarantineAct : public ::testing::Test {
 protected:
  QuarantineAct() {
    sqlite_ = store::sqlite::open("sqlite::memory:", true);
    corpus_ = std::make_shared<Corpus>();
    certs_ = test::owner_cert_store(sqlite_, corpus_);
    node_ = test::slash_delegated_node(corpus_, certs_);
    // The signer notes the key before it throws, so assembled_ lists the keys that got as far as
    // signing even though none succeeds. The lambda captures this, so signing_ must not be copied
    // anywhere that outlives the fixture.
    signing_.assemble_self = [this](records::EmitAttestationInput input) -> records::Attestation {
      assembled_.push_back(input.attested_key_id.value_or(""));
      throw std::runtime_error("signer unavailable");
    };
  }

  // The default selection reaches two keys, k-a and k-b. The community id is padded on purpose, so
  // the reply can show that it was trimmed.
  http::Request request(
      std::string_view selection = R"({"attestation_type":"holds_bytes"})") const {
    return test::owner_commit(*corpus_, json::parse(selection),
                              json::Object{{"community_id", json::Value(" c1 ")}});
  }

  // Even when every key fails the status must be 200, since failures are told row by row. Each row
  // becomes its key and outcome, followed by whichever of error, reason and state it has, in that
  // order.
  std::vector<std::string> rows_of(const http::Response& response) const {
    EXPECT_EQ(response.status, 200) << response.body;
    std::vector<std::string> out;
    const json::Value reply = json::parse(response.body);
    for (const auto& row : reply.find("results")->as_array()) {
      std::string line =
          row.find("target_key_id")->as_string() + " " + row.find("outcome")->as_string();
      for (const char* member : {"error", "reason", "state"}) {
        if (const json::Value* v = row.find(member)) line += " " + v->as_string();
      }
      out.push_back(line);
    }
    return out;
  }

  std::shared_ptr<store::sqlite::SqliteBackend> sqlite_;
  std::shared_ptr<Corpus> corpus_;
  std::shared_ptr<node::sign_in::WaCertStore> certs_;
  AdminNode node_;
  QuarantineNode signing_;
  std::vector<std::string> assembled_;
};

TEST_F(QuarantineAct, AFailingSignerFailsEachKeyInItsOwnRowAndWritesNothing) {
  // Counted after the fixture has seeded the corpus, so an equal size afterwards means the act
  // added no rows.
  const std::size_t held = corpus_->rows.size();
  const http::Response withheld = quarantine_act(request(), node_, signing_, false);
  EXPECT_EQ(rows_of(withheld),
            (std::vector<std::string>{"k-a error assemble quarantine marker: signer unavailable",
                                      "k-b error assemble quarantine marker: signer unavailable"}));
  const json::Value reply = json::parse(withheld.body);
  EXPECT_EQ(reply.find("community_id")->as_string(), "c1");
  EXPECT_EQ(reply.find("reversal"), nullptr);
  // k-b was still tried after k-a had failed, so one key's failure does not stop the loop.
  EXPECT_EQ(assembled_, (std::vector<std::string>{"k-a", "k-b"}));
  EXPECT_EQ(corpus_->rows.size(), held);
  EXPECT_TRUE(corpus_->ledger.empty());
}

TEST_F(QuarantineAct, AReleaseSignsOnlyForKeysTheFoldHoldsWithheld) {
  // k-a stands withheld under a marker filed by another node; k-b was never quarantined.
  records::Attestation& marker = corpus_->evidence("w-1", "elsewhere");
  // The edits go through a reference into the corpus's own record, so they must be finished before
  // the act reads it.
  marker.attestation_type = "scores";
  marker.attested_key_id = "k-a";
  // The envelope names the same key as the attested one, and its community is the trimmed c1. This
  // is the marker the fold must find for k-a to count as withheld.
  marker.attestation_envelope =
      json::parse(R"({"dimension":"quarantine:withheld:v1","quarantines_key_id":"k-a",
                      "community_id":"c1","delegation_id":"d","grounds":"g"})");
  const http::Response released = quarantine_act(request(), node_, signing_, true);
  EXPECT_EQ(rows_of(released),
            (std::vector<std::string>{"k-a error assemble quarantine marker: signer unavailable",
                                      "k-b skipped not_withheld not_quarantined"}));
  // The signer still fails here, so k-a ends in an error row too. What sets k-b apart is that it
  // never reached the signer.
  EXPECT_EQ(assembled_, (std::vector<std::string>{"k-a"}));
  const json::Value reply = json::parse(released.body);
  EXPECT_EQ(reply.find("op")->as_string(), "quarantine_release");
  // The reversal member belongs to a release alone; the quarantine test above expects it to be
  // missing.
  EXPECT_EQ(reply.find("reversal")->find("reach")->as_string(), "substrate");
  EXPECT_TRUE(corpus_->ledger.empty());
}

TEST_F(QuarantineAct, ASelectionWithNoTargetsAnswersEmptyAndStillLogsTheActOnce) {
  for (const bool release : {false, true}) {
    // A new capture for each pass, opened before the act runs, keeps the two directions' log lines
    // apart.
    base::log::Capture capture;
    const http::Response response =
        quarantine_act(request(R"({"attestation_type":"none"})"), node_, signing_, release);
    EXPECT_EQ(rows_of(response), std::vector<std::string>{});
    const std::vector<std::string> lines = capture.lines();
    // Stops the test here if the count is wrong, because the checks below index the first line.
    ASSERT_EQ(lines.size(), 1u);
    // The line is cut before the selection hash, which is derived from the request, so the fixed
    // part can be compared exactly. The target count after the hash is checked separately by its
    // ending.
    EXPECT_EQ(lines[0].substr(0, lines[0].find(" selection_hash=")),
              std::string("WARN fenra_server::admin_ops: graded admin op committed op=") +
                  (release ? "quarantine_release" : "quarantine") +
                  " tier=2 delegation_id=del-slash reason=abuse");
    EXPECT_TRUE(lines[0].ends_with(" targets=0")) << lines[0];
  }
  // With no targets the signer is not called in either direction, though the act is still logged.
  EXPECT_TRUE(assembled_.empty());
}

}  // namespace
}  // namespace fenra::server::routes::admin
