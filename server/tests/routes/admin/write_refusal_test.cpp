// Refusing and accepting writes, per target, over a directory of plain containers: the
// de-admission rows the node authors, the standings before and after, the rows a second refusal
// does not write and the withdrawals an acceptance writes for every live row.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "routes/admin/gate.hpp"
#include "routes/admin/selection.hpp"
#include "routes/admin/write_refusal.hpp"
#include "server/tests/routes/admin/corpus_fixture.hpp"
#include "node/sign_in/session.hpp"
#include "node/sign_in/store.hpp"
#include "server/tests/auth_backends.hpp"
#include "fenra/base/json/reader.hpp"
#include "fenra/base/json/writer.hpp"
#include "fenra/codecs/envelope_core.hpp"
#include "fenra/records/emit_attestation_input.hpp"
#include "fenra/records/family.hpp"
#include "fenra/records/hard_case_event.hpp"
#include "fenra/records/key_record.hpp"
#include "fenra/records/scores.hpp"

namespace fenra::server::routes::admin {
namespace {

namespace json = base::json;
using engine::lens::WaRole;

using test::kNode;
using test::kOwner;

using Corpus = test::LedgerDirectory;

class WriteRefusal : public ::testing::Test {
 protected:
  WriteRefusal() {
    sqlite_ = store::sqlite::open("sqlite::memory:", true);
    corpus_ = std::make_shared<Corpus>();
    certs_ = test::owner_cert_store(sqlite_, corpus_);
    node_ = test::slash_delegated_node(corpus_, certs_);
    gate_.declared_identity = [] { return std::optional<std::string>(kNode); };
    // Emission as the node: the row lands in the corpus the standings are read from.
    gate_.emit_self = [corpus = corpus_](records::EmitAttestationInput input) {
      records::Attestation row;
      row.attestation_id = "emitted-" + std::to_string(corpus->rows.size());
      row.attestation_type = input.attestation_type;
      row.attesting_key_id = kNode;
      row.attested_key_id = input.attested_key_id.value_or(kNode);
      row.attestation_envelope = codecs::envelope_core_value(input.attestation_envelope);
      row.asserted_at = base::Instant::now();
      corpus->rows.push_back(row);
      return row.attestation_id;
    };
  }

  http::Request commit(const json::Value& selection) const {
    return test::owner_commit(*corpus_, selection);
  }

  std::vector<std::string> outcomes(const http::Response& response) const {
    EXPECT_EQ(response.status, 200) << response.body;
    std::vector<std::string> out;
    const json::Value reply = json::parse(response.body);
    for (const auto& entry : reply.find("results")->as_array()) {
      out.push_back(entry.find("target_key_id")->as_string() + ":" +
                    entry.find("outcome")->as_string() + ":" +
                    entry.find("standing_after")->find("standing")->as_string());
    }
    return out;
  }

  std::size_t rows_of_type(const std::string& type) const {
    std::size_t n = 0;
    for (const auto& row : corpus_->rows)
      n += row.attesting_key_id == kNode && row.attestation_type == type;
    return n;
  }

  std::shared_ptr<store::sqlite::SqliteBackend> sqlite_;
  std::shared_ptr<Corpus> corpus_;
  std::shared_ptr<node::sign_in::WaCertStore> certs_;
  AdminNode node_;
  WriteGateNode gate_;
};

const json::Value kSpam = json::parse(R"({"attestation_type":"holds_bytes"})");

TEST_F(WriteRefusal, RefusalWritesOneRowPerKeyOnceAndAcceptanceWithdrawsEveryLiveRow) {
  EXPECT_EQ(outcomes(refuse_writes(commit(kSpam), node_, gate_)),
            (std::vector<std::string>{"k-a:refused:refused", "k-b:refused:refused"}));
  EXPECT_EQ(rows_of_type("scores"), 2u);
  const auto& row = corpus_->rows.back();
  EXPECT_EQ(
      json::write_compact_sorted(row.attestation_envelope),
      R"({"confidence":1.0,"delegation_id":"del-slash","dimension":"revocation:peer_admission:v1","reason":"abuse","score":-1.0})");
  ASSERT_EQ(corpus_->ledger.size(), 2u);
  EXPECT_EQ(corpus_->ledger[0].kind, "admin_action:refuse_writes");
  EXPECT_EQ(corpus_->ledger[0].detail.find("standing_after")->as_string(), "refused");

  EXPECT_EQ(
      outcomes(refuse_writes(commit(kSpam), node_, gate_)),
      (std::vector<std::string>{"k-a:already_refused:refused", "k-b:already_refused:refused"}));
  EXPECT_EQ(rows_of_type("scores"), 2u);

  // A second live row for one key: one acceptance lifts both.
  corpus_->rows.push_back(corpus_->rows.back());
  corpus_->rows.back().attestation_id = "second-row";
  const http::Response accepted = accept_writes(commit(kSpam), node_, gate_);
  EXPECT_EQ(outcomes(accepted),
            (std::vector<std::string>{"k-a:accepted:admitted", "k-b:accepted:admitted"}));
  const auto results = json::parse(accepted.body).find("results")->as_array();
  EXPECT_EQ(results[1].find("withdrew")->as_array().size(), 2u);
  EXPECT_EQ(rows_of_type("withdraws"), 3u);
  EXPECT_EQ(outcomes(accept_writes(commit(kSpam), node_, gate_)),
            (std::vector<std::string>{"k-a:not_refused:admitted", "k-b:not_refused:admitted"}));
  EXPECT_EQ(rows_of_type("withdraws"), 3u);
}

TEST_F(WriteRefusal, AWithdrawalByAnotherKeyOrAnExpiredRowDecidesNothing) {
  (void)refuse_writes(commit(kSpam), node_, gate_);
  records::Attestation foreign;
  foreign.attestation_id = "foreign-withdraw";
  foreign.attestation_type = "withdraws";
  foreign.attesting_key_id = "k-a";
  foreign.attested_key_id = "k-a";
  for (const auto& row : corpus_->rows) {
    if (row.attesting_key_id == kNode && row.attested_key_id == "k-a") {
      foreign.attestation_envelope =
          json::Object{{"references_attestation_id", json::Value(row.attestation_id)}};
    }
  }
  corpus_->rows.push_back(foreign);
  for (auto& row : corpus_->rows) {
    if (row.attesting_key_id == kNode && row.attested_key_id == "k-b") {
      row.expires_at = base::Instant{1'700'000'000, 0};
    }
  }
  EXPECT_EQ(outcomes(refuse_writes(commit(kSpam), node_, gate_)),
            (std::vector<std::string>{"k-a:already_refused:refused", "k-b:refused:refused"}));
}

TEST_F(WriteRefusal, AGateThatWouldNotEnforceRefusesBeforeTheBody) {
  const struct {
    std::optional<std::string> declared;
    const char* refusal;
  } cases[] = {
      {std::nullopt, "deadmission_gate_dormant"},
      {"someone-else", "deadmission_gate_foreign_identity"},
  };
  for (const auto& c : cases) {
    gate_.declared_identity = [declared = c.declared] { return declared; };
    // A body that does not parse and a valid commit alike: the gate answers first.
    http::Request unparsable = commit(kSpam);
    unparsable.body = "not json";
    for (const http::Request& request : {unparsable, commit(kSpam)}) {
      const http::Response refused = refuse_writes(request, node_, gate_);
      EXPECT_EQ(refused.status, 503) << c.refusal;
      const json::Value reply = json::parse(refused.body);
      EXPECT_EQ(reply.find("refusal")->as_string(), c.refusal);
      EXPECT_EQ(reply.find("message")->find("id")->as_string(),
                std::string("admin.refusal.") + c.refusal);
    }
  }
  EXPECT_EQ(rows_of_type("scores"), 0u);
  EXPECT_TRUE(corpus_->ledger.empty());
}

}  // namespace
}  // namespace fenra::server::routes::admin
