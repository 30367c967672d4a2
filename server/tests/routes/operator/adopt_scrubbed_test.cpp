// The scrubbed-record adoption route over a directory double: the owner guard before anything is
// read, the request forms, the record handed to the directory's adoption unchanged, and its
// outcome or refusal as the reply.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "routes/admin/gate.hpp"
#include "node/sign_in/session.hpp"
#include "node/sign_in/store.hpp"
#include "server/tests/auth_backends.hpp"
#include "fenra/base/log.hpp"
#include "fenra/codecs/signed_key_record.hpp"
#include "fenra/records/adopt_scrub_outcome.hpp"
#include "fenra/records/key_record.hpp"
#include "routes/operator/federation_admin.hpp"
#include "routes/federation/routes.hpp"
#include "server/tests/owner_node_fixture.hpp"

namespace fenra::server::routes::operator_acts {
namespace {

using engine::lens::WaRole;

using test::kNode;
using test::kOwner;

// Notes every record it is offered before judging it. A test can thus tell a refusal by the route,
// where offered does not grow, from a refusal by the adoption, where offered grows and adopted
// does not.
class AdoptingDirectory : public test::OwnerKeyDirectory {
 public:
  // Both lists are mutable because the adoption they record is a const method of the directory.
  mutable std::vector<records::KeyRecord> offered;
  mutable std::vector<std::string> adopted;  // key ids whose scrubbed record is held

  records::AdoptScrubOutcome adopt_scrub_upgrade(const records::KeyRecord& record) const override {
    // Noted ahead of the check below, so a record that is then refused by the exception still
    // counts as having reached the directory.
    offered.push_back(record);
    if (record.scrub_key_id == record.key_id) {
      throw records::FederationError::invalid_argument(
          "adopt_scrub_upgrade requires a granting-authority record (scrub_key_id != key_id)");
    }
    // Only the key id is compared, so a second record for a held key answers AlreadyAdopted even
    // if another key scrubbed it.
    for (const auto& key : adopted) {
      if (key == record.key_id) return records::AdoptScrubOutcome::AlreadyAdopted;
    }
    adopted.push_back(record.key_id);
    return records::AdoptScrubOutcome::Upgraded;
  }
};

class AdoptScrubbed : public ::testing::Test {
 protected:
  // The router gets shared pointers to the same directory and account store that the fixture
  // keeps. A test can therefore change directory_ after construction and the route sees the change
  // on its next request.
  AdoptScrubbed() {
    sqlite_ = store::sqlite::open("sqlite::memory:", true);
    directory_ = std::make_shared<AdoptingDirectory>();
    // obs-1 is added with the observer role so that one account has a valid session but not the
    // owner's rights.
    certs_ = test::owner_cert_store(sqlite_, directory_, {{"obs-1", "Viewer", WaRole::observer}});
    test::bind_owner(*directory_, "owner");
    FederationAdminState state;
    state.admin.signer_key_id = kNode;
    state.admin.directory = directory_;
    state.admin.certs = certs_;
    router_ = routes::federation::federation_admin_router(std::move(state));
  }

  // Only the scrubbing key varies. Any name other than kNode gives a record that the directory
  // double accepts, while kNode itself makes scrub_key_id equal to key_id, the self-signed case it
  // refuses.
  static std::string record_text(const std::string& scrubber) {
    records::KeyRecord record;
    record.key_id = kNode;
    record.pubkey_ed25519_base64 = "AAAA";
    record.algorithm = "hybrid";
    record.identity_type = "node";
    record.identity_ref = "node";
    record.scrub_key_id = scrubber;
    record.scrub_signature_classical = "sig";
    return codecs::write_signed_key_record(records::SignedKeyRecord{record});
  }

  // Sends the body as root-1 unless told otherwise. Passing std::nullopt leaves the authorization
  // header out altogether, which is how the anonymous cases are made.
  http::Response post(std::string body, std::optional<std::string> who = "root-1") {
    http::Request request;
    request.method = "POST";
    request.path = request.target = "/v1/federation/adopt-scrubbed";
    request.body = std::move(body);
    if (who)
      request.headers.emplace_back("authorization", "Bearer " + node::sign_in::mint_session_token(*who));
    // Must be a named local, so that it lives until the handler has returned.
    base::log::Capture quiet;
    return router_.handle(std::move(request));
  }

  std::shared_ptr<store::sqlite::SqliteBackend> sqlite_;
  std::shared_ptr<AdoptingDirectory> directory_;
  std::shared_ptr<node::sign_in::WaCertStore> certs_;
  http::Router router_;
};

TEST_F(AdoptScrubbed, TheOwnerAdoptsOnceThenHearsItIsAlreadyAdopted) {
  // The unknown field note stands beside the record to show that an extra field does not get the
  // request refused.
  const std::string body = R"({"note":"x","record":)" + record_text("holder-1") + "}";
  http::Response r = post(body);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, R"({"key_id":"node-k","outcome":"upgraded"})");
  // Asserted rather than expected, because the next line reads element 0 and must not run on an
  // empty vector.
  ASSERT_EQ(directory_->offered.size(), 1u);
  EXPECT_EQ(directory_->offered[0].scrub_key_id, "holder-1");
  // The same record given by position in an array instead of by field name. The key id is held
  // since the first request, so the outcome changes to already_adopted.
  r = post("[" + record_text("holder-1") + "]");
  EXPECT_EQ(r.body, R"({"key_id":"node-k","outcome":"already_adopted"})");
}

TEST_F(AdoptScrubbed, RefusalsAnswerBeforeTheAdoptionAndItsOwnRefusalNamesTheKey) {
  // The rows share one fixture, so whatever reaches the directory adds up over the whole table.
  // The first two fail on who is asking, the next four on the form of the body, and the last one
  // gets through to the adoption and is refused there.
  const struct {
    const char* name;
    std::string body;
    std::optional<std::string> who;
    int status;
    std::string error;  // a prefix
  } cases[] = {
      {"anonymous", R"({"record":)" + record_text("h") + "}", std::nullopt, 401,
       "missing bearer session token"},
      {"observer", R"({"record":)" + record_text("h") + "}", "obs-1", 403,
       "federation peering requires the owner (SYSTEM_ADMIN) role"},
      {"bare key record", record_text("h"), "root-1", 400, "bad request: missing field `record`"},
      {"repeated", R"({"record":)" + record_text("h") + R"(,"record":)" + record_text("h") + "}",
       "root-1", 400, "bad request: duplicate field `record`"},
      {"empty array", "[]", "root-1", 400, "bad request: invalid length 0"},
      {"not json", "{", "root-1", 400, "bad request: "},
      {"self-signed", R"({"record":)" + record_text(kNode) + "}", "root-1", 400,
       "adopt-scrubbed rejected for node-k: invalid argument: adopt_scrub_upgrade requires a "
       "granting-authority record"},
  };
  for (const auto& c : cases) {
    const http::Response r = post(c.body, c.who);
    EXPECT_EQ(r.status, c.status) << c.name << " " << r.body;
    const std::string error = base::json::parse(r.body).find("error")->as_string();
    // A prefix is enough, which lets the "not json" row leave the parser's own wording after "bad
    // request: " open.
    EXPECT_TRUE(error.starts_with(c.error)) << c.name << ": " << error;
  }
  EXPECT_EQ(directory_->offered.size(), 1u);  // only the self-signed one reached the directory
  EXPECT_TRUE(directory_->adopted.empty());

  // Unowned: the owner-binding text, before any bearer is read.
  directory_->rows.clear();
  // The body is malformed and there is no bearer, which on an owned node give 400 and 401. Getting
  // 403 instead shows that the owner guard runs ahead of both checks.
  const http::Response r = post("{", std::nullopt);
  EXPECT_EQ(r.status, 403);
  EXPECT_EQ(r.body,
            "{\"error\":\"this node has no responsible party (owner-binding) \u2014 adopt-scrubbed "
            "refused. Claim ownership first via POST /v1/setup/root.\"}");
}

}  // namespace
}  // namespace fenra::server::routes::operator_acts
