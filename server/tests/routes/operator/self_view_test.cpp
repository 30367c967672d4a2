// The self view over a directory of plain containers: an unreadable ledger answers 503 with the
// same body and every axis named, and the owner-delegation listing keeps only the grants the
// owner could name in a self-directed act now.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "routes/admin/gate.hpp"
#include "node/sign_in/session.hpp"
#include "node/sign_in/store.hpp"
#include "server/tests/auth_backends.hpp"
#include "fenra/base/json/reader.hpp"
#include "fenra/base/log.hpp"
#include "fenra/records/hard_case_event.hpp"
#include "fenra/records/key_record.hpp"
#include "routes/operator/operator_routes.hpp"
#include "server/tests/owner_node_fixture.hpp"

namespace fenra::server::routes::operator_acts {
namespace {

using engine::lens::WaRole;

using test::kNode;
using test::kOwner;

// Answers the ledger query with either an exception or an empty list and ignores the filters. An
// empty ledger and an unreadable one are thus the two cases that the view has to keep apart.
class LedgerDirectory : public test::OwnerDirectory {
 public:
  bool ledger_down = false;

  std::vector<records::HardCaseEvent> list_hard_case_events(
      std::optional<std::string_view>, const std::optional<base::Instant>&) const override {
    if (ledger_down) throw records::FederationError::backend("ledger unreadable");
    return {};
  }
};

class SelfView : public ::testing::Test {
 protected:
  // The owner is bound with the infra:serve scope, so the binding is itself a grant that the
  // listing shows. That is why one delegation is listed even when a test adds none.
  SelfView() {
    sqlite_ = store::sqlite::open("sqlite::memory:", true);
    directory_ = std::make_shared<LedgerDirectory>();
    certs_ = test::owner_cert_store(sqlite_, directory_);
    test::bind_owner(*directory_, "infra:serve");
    node_.signer_key_id = kNode;
    node_.directory = directory_;
    node_.certs = certs_;
  }

  // Calls the handler directly with the owner's session, without a router. A wrong status is
  // reported together with the body, and the body is still parsed and returned for the checks that
  // follow.
  base::json::Value view(int expected_status) {
    http::Request request;
    request.method = "GET";
    request.path = request.target = "/v1/admin/self";
    request.headers.emplace_back("authorization", "Bearer " + node::sign_in::mint_session_token("root-1"));
    base::log::Capture quiet;
    const http::Response response = serve_self_view(request, node_);
    EXPECT_EQ(response.status, expected_status) << response.body;
    return base::json::parse(response.body);
  }

  std::shared_ptr<store::sqlite::SqliteBackend> sqlite_;
  std::shared_ptr<LedgerDirectory> directory_;
  std::shared_ptr<node::sign_in::WaCertStore> certs_;
  routes::admin::AdminNode node_;
};

TEST_F(SelfView, AnUnreadableLedgerIsA503NamingEveryAxisNotAnEmptyStanding) {
  // Set after construction, which works because node_ shares this directory object.
  directory_->ledger_down = true;
  const base::json::Value body = view(503);
  const base::json::Value* unreadable = body.find("unreadable_axes");
  // Asserted, because the loop below dereferences the pointer.
  ASSERT_NE(unreadable, nullptr);
  for (const char* axis : {"accepting", "legal_compulsion", "load_shed"}) {
    // Each axis carries the text of the directory's exception with its kind in front: "ledger
    // unreadable" thrown as a backend error reads "backend: ledger unreadable".
    EXPECT_EQ(unreadable->find(axis)->as_string(), "backend: ledger unreadable") << axis;
    EXPECT_EQ(body.find("standings")->find(axis)->find("standing")->as_string(), "unreadable");
  }
  // The rest of the view is still read.
  EXPECT_EQ(body.find("owner_delegations")->as_array().size(), 1u);
}

TEST_F(SelfView, OnlyTheOwnersLiveServeGrantsToThisNodeAreListed) {
  // Three grants that each miss one condition: the first is not from the owner, the second has
  // another scope, and the third goes to another key. None of them may appear in the listing.
  directory_->delegate("third-party", kNode, "infra:serve");
  directory_->delegate(kOwner, kNode, "moderate");
  directory_->delegate(kOwner, "someone-else", "infra:serve");
  // A grant naming the scope among others is listed under that scope.
  records::Attestation& several = directory_->delegate(kOwner, kNode, "x");
  // Edited through the reference that delegate returned, so the directory holds the changed grant.
  // The envelope set here replaces the scope "x" with a list in which infra:serve comes second, so
  // a match on the first scope alone would miss it.
  several.attestation_id = "several";
  several.attestation_envelope = base::json::parse(R"({"scope":["review","infra:serve"]})");
  // This instant decides the place in the listing, where the grant is expected ahead of the owner
  // binding.
  several.asserted_at = base::Instant{1'700'000'050, 0};

  const base::json::Value body = view(200);
  // The two fields report success differently: unreadable_axes is left out when the ledger was
  // read, while owner_delegations_error stays present as null.
  EXPECT_EQ(body.find("unreadable_axes"), nullptr);
  EXPECT_TRUE(body.find("owner_delegations_error")->is_null());
  std::vector<std::string> listed;
  for (const auto& entry : body.find("owner_delegations")->as_array()) {
    // Each entry is flattened into one line of text, so a single comparison covers the ids, the
    // binding mark, the scope and the order.
    listed.push_back(entry.find("delegation_id")->as_string() +
                     " binding=" + (entry.find("owner_binding")->as_bool() ? "yes" : "no") +
                     " scope=" + entry.find("scope")->as_string());
  }
  // Newest first.
  EXPECT_EQ(listed, (std::vector<std::string>{"several binding=no scope=infra:serve",
                                              "owner-binding binding=yes scope=infra:serve"}));
}

}  // namespace
}  // namespace fenra::server::routes::operator_acts
