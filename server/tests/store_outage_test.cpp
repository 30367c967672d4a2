// A store that stops answering, as the read API shows it: the owner's check of the drive
// answers the store's error (503), not "sign in", and the owner again once the store is back;
// what escapes a handler is answered 503 when it is a store failure, 500 otherwise.

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <stdexcept>

#include "fenra/base/log.hpp"
#include "fenra/records/federation_error.hpp"
#include "fenra/server/http/listener.hpp"
#include "fenra/server/http/store_unavailable.hpp"
#include "fenra/store/common/store_error.hpp"
#include "fenra/store/lens_service_error.hpp"
#include "fenra/store/sqlite/area_stores.hpp"
#include "node/owner_gate.hpp"
#include "node/sign_in/session.hpp"
#include "node/sign_in/store.hpp"
#include "routes/drive/caller.hpp"
#include "server/tests/auth_backends.hpp"

namespace fenra::server {
namespace {

using node::sign_in::test::make_cert;
using engine::lens::WaRole;
using store::lens::WaCert;

// The certificates of a real store, read through a connection that can be cut: while `down`,
// every read fails as the PostgreSQL pool does when its server has gone.
class CuttableCerts : public store::lens::WaCertStore {
 public:
  // Shares ownership of the real store, so the wrapper can outlive the caller's own pointer to it.
  explicit CuttableCerts(std::shared_ptr<store::lens::WaCertStore> inner)
      : inner_(std::move(inner)) {}
  // Starts false so that a fixture can write its certificates first. It is public because tests
  // flip it in mid-run, and the change takes effect from the next call.
  std::atomic<bool> down{false};

 protected:
  // The check comes before forwarding here and in each override below, so a write made while cut
  // off leaves the real store untouched.
  void write_wa_cert(const WaCert& cert) override {
    check();
    inner_->upsert_wa_cert(cert);
  }
  // Two lookups share this hook. The column "jwt_kid" goes to the key-id lookup and any other
  // column is taken as a lookup by certificate id, so a base class that searched by a third column
  // would need a branch here.
  std::optional<WaCert> find_by(std::string_view, std::string_view column,
                                std::string_view value) override {
    check();
    return column == "jwt_kid" ? inner_->get_by_kid(value) : inner_->get_wa_cert(value);
  }
  bool write_active(std::string_view wa_id, bool active) override {
    check();
    return inner_->set_active(wa_id, active);
  }
  bool write_last_login(std::string_view wa_id, base::Instant at) override {
    check();
    return inner_->update_last_login(wa_id, at);
  }
  std::vector<WaCert> select_by_role(WaRole role, std::int64_t limit) override {
    check();
    return inner_->list_by_role(role, limit);
  }
  std::optional<WaCert> find_by_oauth_pair(std::string_view provider,
                                           std::string_view external_id) override {
    check();
    return inner_->get_by_oauth_pair(provider, external_id);
  }

 private:
  // The Backend kind marks this as an outage, which is answered 503. The area, the kind and this
  // detail are joined into the text the tests compare, so rewording it breaks their expected
  // bodies.
  void check() const {
    if (down) {
      throw store::lens::LensServiceError(
          "wa_cert", store::lens::LensServiceError::Kind::Backend,
          "pool get (after 4 attempts): connection refused");
    }
  }
  std::shared_ptr<store::lens::WaCertStore> inner_;
};

// Without `authorization` no header is added at all, which is how a caller with no session is
// made.
http::Request get(std::string path, std::optional<std::string> authorization = std::nullopt) {
  http::Request request;
  request.method = "GET";
  request.path = request.target = std::move(path);
  if (authorization) request.headers.emplace_back("authorization", *authorization);
  return request;
}

// Stacks the layers a request passes through: an in-memory SQLite store, the cuttable wrapper, the
// sign-in store and the drive's context. Cutting the wrapper therefore fails reads beneath the
// real sign-in code.
class StoreOutage : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fatal failure in SetUp keeps the test body from running, so the tests can rely on an open
    // store.
    ASSERT_TRUE(backend_.available());
    certs_ = std::make_shared<CuttableCerts>(
        std::shared_ptr<store::lens::WaCertStore>(store::sqlite::make_wa_cert_store(backend_.sqlite())));
    auto store = std::make_shared<node::sign_in::WaCertStore>(certs_, nullptr);
    // Must be written while the store is up. The id "root-1" is the one the tests mint their
    // tokens for.
    store->upsert_wa_cert(make_cert("root-1", "Owner", WaRole::root));
    drive_.cert_store = store;
    drive_.node_key_id = [] { return std::string("node-key"); };
    // Ignores its argument and names one fixed owner, so ownership does not depend on the store
    // and the certificate read is what the outage breaks.
    drive_.node_owner = [](std::string_view) { return std::optional<std::string>("owner-key"); };
    // The handler captures `this`, so the router must not be used after the fixture is gone. It
    // mirrors a drive route: a refusal is sent as it is, otherwise the owner's name is returned.
    router_.get("/v1/drive", [this](const http::Request& request) {
      auto owner = routes::drive::owner_session(request, drive_);
      if (auto* refusal = std::get_if<routes::drive::DriveRefusal>(&owner)) {
        return refusal->response();
      }
      return http::Response::json(200, R"({"owner":")" + std::get<std::string>(owner) + "\"}");
    });
  }

  // Declared first and so destroyed last: the certificate stores below are released before the
  // backend they read from.
  node::sign_in::test::OpenedBackend backend_{"sqlite_memory"};
  std::shared_ptr<CuttableCerts> certs_;
  routes::drive::DriveContext drive_;
  http::Router router_;
};

TEST_F(StoreOutage, TheOwnersDriveAnswersTheStoresErrorAndTheOwnerAgainOnceItIsBack) {
  base::log::Capture quiet;
  // The same token serves before, during and after the outage, so a changed answer cannot come
  // from the session.
  const std::string owner = "Bearer " + node::sign_in::mint_session_token("root-1");
  // Goes through `http::answer` rather than the router alone, because that is where an exception
  // leaving a handler becomes a response.
  EXPECT_EQ(http::answer(router_, get("/v1/drive", owner)).status, 200);

  certs_->down = true;
  const http::Response out = http::answer(router_, get("/v1/drive", owner));
  // A 403 here would tell a signed-in owner to sign in again, although the session is good and
  // only the store is down.
  EXPECT_EQ(out.status, 503);
  EXPECT_EQ(out.body,
            R"({"error":"store: wa_cert: backend: pool get (after 4 attempts): connection refused"})");
  // A caller who brings no session is still told to sign in: no store is read for them.
  EXPECT_EQ(http::answer(router_, get("/v1/drive")).status, 403);

  // Nothing is rebuilt or signed in again: the next request succeeds as soon as reads do, so the
  // failure was not remembered.
  certs_->down = false;
  const http::Response back = http::answer(router_, get("/v1/drive", owner));
  EXPECT_EQ(back.status, 200);
  EXPECT_EQ(back.body, R"({"owner":"owner-key"})");
}

// A surface that words its own store refusal keeps it; one that words none (no status) leaves
// the failure to the common answer.
TEST_F(StoreOutage, TheOwnerGateRaisesAStoreFailureOnlyForASurfaceWithoutItsOwnRefusal) {
  base::log::Capture quiet;
  // Cut before the token is minted: minting takes only the id and does not read this store.
  certs_->down = true;
  const std::string owner = "Bearer " + node::sign_in::mint_session_token("root-1");
  const node::OwnerGateRefusals plain = node::plain_owner_refusals("owner only");
  const node::OwnerGateOutcome refused = node::owner_gate(owner, drive_.cert_store.get(), plain);
  ASSERT_TRUE(std::holds_alternative<node::OwnerGateRefused>(refused));
  // The step tells a store that could not be read apart from a caller who is not the owner.
  EXPECT_EQ(std::get<node::OwnerGateRefused>(refused).step, node::OwnerGateStep::kStoreFailed);
  EXPECT_EQ(std::get<node::OwnerGateRefused>(refused).status, 503);

  // Default refusals with a text but no status. The missing status is what makes the gate throw,
  // and the text alone does not count as a refusal of its own.
  node::OwnerGateRefusals silent;
  silent.store_failed.text = "not shown: ";
  try {
    node::owner_gate(owner, drive_.cert_store.get(), silent);
    ADD_FAILURE() << "the gate answered a refusal for a store it could not read";
  } catch (const http::StoreUnavailable& e) {
    // The exception carries neither the surface's text nor the "store: " prefix; `http::answer`
    // adds that prefix when it builds the body.
    EXPECT_STREQ(e.what(), "wa_cert: backend: pool get (after 4 attempts): connection refused");
  }
}

// The kind of failure decides, not its type: StoreError and FederationError each appear twice,
// once as a backend failure answered 503 and once as a refusal answered 500. A 500 body is
// generic, so texts such as "bug" stay out of the response.
TEST(EscapedFailure, AStoreFailureIs503WithTheStoresTextAndAnythingElse500) {
  base::log::Capture quiet;
  // A null `body` means that only the status is compared.
  const struct {
    const char* what;
    std::function<void()> raise;
    int status;
    const char* body;
  } cases[] = {
      {"raised as unavailable", [] { throw http::StoreUnavailable("wa_cert: backend: gone"); },
       503, R"({"error":"store: wa_cert: backend: gone"})"},
      {"relational backend", [] { throw store::StoreError::backend("pool: \"refused\""); }, 503,
       R"({"error":"store: backend: pool: \"refused\""})"},
      {"directory backend",
       [] { throw records::FederationError(records::federation_error::Backend{"pool: down"}); },
       503, R"({"error":"store: backend: pool: down"})"},
      {"lens service backend",
       [] {
         throw store::lens::LensServiceError(
             "tickets", store::lens::LensServiceError::Kind::Backend, "pool: down");
       },
       503, nullptr},
      {"a store refusal that is not an outage",
       [] { throw store::StoreError(store::StoreError::Kind::kNotImplemented, "x"); }, 500,
       R"({"error":"internal error"})"},
      {"a directory refusal",
       [] {
         throw records::FederationError(records::federation_error::Unsupported{"m"});
       },
       500, R"({"error":"internal error"})"},
      {"anything else", [] { throw std::runtime_error("bug"); }, 500,
       R"({"error":"internal error"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    http::Router router;
    // Captures the case by reference, which holds because the router lives for one turn of the
    // loop. The 200 is reached only if `raise` fails to throw, and the status check then reports
    // it.
    router.get("/x", [&c](const http::Request&) -> http::Response {
      c.raise();
      return http::Response::json(200, "{}");
    });
    const http::Response out = http::answer(router, get("/x"));
    EXPECT_EQ(out.status, c.status);
    if (c.body != nullptr) EXPECT_EQ(out.body, c.body);
  }
}

}  // namespace
}  // namespace fenra::server
