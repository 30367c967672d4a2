// The drive's owner check over a real certificate store: who counts as the owner, how a
// delegate and everyone else are refused on each surface, and the node-key refusal.

#include "routes/drive/caller.hpp"

#include <gtest/gtest.h>

#include "node/sign_in/session.hpp"
#include "node/sign_in/store.hpp"
#include "server/tests/auth_backends.hpp"
#include "server/tests/auth_directory_double.hpp"
#include "fenra/base/instant.hpp"
#include "fenra/base/log.hpp"
#include "fenra/store/postgres/area_stores.hpp"
#include "fenra/store/sqlite/area_stores.hpp"

namespace fenra::server::routes::drive {
namespace {

using node::sign_in::test::make_cert;
using engine::lens::WaRole;

// Requests with different authorization headers go through the drive's three caller checks, and
// each answer is compared as a short string. The fixture fills a certificate store on the backend
// under test and hands it to a DriveContext, whose two callbacks read fixture members. A test can
// therefore change this node's key or owner between calls by assigning a member, without
// rebuilding the context. Tokens come from the sign_in mint functions, so the checks meet real
// sessions and grants, and verdict flattens the key or refusal they return.
http::Request with_authorization(std::optional<std::string> value) {
  http::Request request;
  request.method = "POST";
  request.path = request.target = "/v1/files";
  if (value) request.headers.emplace_back("authorization", *value);
  return request;
}

// The "owner " prefix only marks the key alternative. A session check that yields "owner-key"
// reads "owner owner-key", and drive_node_key_id yielding "node-key" reads "owner node-key"
// although that key is the node's.
std::string verdict(const std::variant<std::string, DriveRefusal>& v) {
  if (const auto* key = std::get_if<std::string>(&v)) return "owner " + *key;
  const auto& r = std::get<DriveRefusal>(v);
  return std::to_string(r.status) + " " + r.reason_id;
}

class DriveOwner : public node::sign_in::test::BackendTest {
 protected:
  void SetUp() override {
    BackendTest::SetUp();
    // A skip or failure in the base SetUp returns only from that function, so it has to be checked
    // here before backend_ is used.
    if (IsSkipped() || HasFailure()) return;
    directory_ = std::make_shared<node::sign_in::test::GateDirectory>();
    std::shared_ptr<engine::lens::WaCertStore> certs;
    if (backend_.postgres()) {
      certs = store::postgres::make_wa_cert_store(backend_.postgres());
    } else {
      certs = store::sqlite::make_wa_cert_store(backend_.sqlite());
    }
    auto store = std::make_shared<node::sign_in::WaCertStore>(certs, directory_);
    // root-1 and gone-1 share the root role, so only the active flag separates them; auth-1 stays
    // active, so only its role separates it from root-1.
    store->upsert_wa_cert(make_cert("root-1", "Owner", WaRole::root));
    store->upsert_wa_cert(make_cert("auth-1", "Authority", WaRole::authority));
    store->upsert_wa_cert(make_cert("gone-1", "Gone", WaRole::root));
    store->set_active("gone-1", false);
    context_.cert_store = store;
    // A missing key throws instead of returning an empty string. The exception text matters,
    // because the 503 refusal's detail is expected to carry it.
    context_.node_key_id = [this]() -> std::string {
      if (!node_key_) throw std::runtime_error("resolve this node's derived key id: no signer");
      return *node_key_;
    };
    context_.node_owner = [this](std::string_view node) -> std::optional<std::string> {
      // Keeps the last node id asked about, so a test can see that ownership was looked up for
      // this node's own key.
      asked_owner_of_ = std::string(node);
      return owner_;
    };
  }

  // The directory's delegation and the grant name the same owner key, device key and scope, and
  // the grant acts for root-1 with an admin role. What sets this caller apart from the owner is
  // that it is a delegate.
  std::string delegated_bearer() {
    directory_->delegate("owner-key", "device-key", "chat");
    node::sign_in::DelegatedGrant grant;
    grant.actor = "device-key";
    grant.on_behalf_of = "root-1";
    grant.owner_key_id = "owner-key";
    grant.scope = "chat";
    grant.role = node::sign_in::UserRole::SYSTEM_ADMIN;
    // Ten minutes ahead of the current clock, so the grant does not expire while the test runs.
    grant.expires_at = static_cast<std::uint64_t>(base::Instant::now().seconds) + 600;
    return "Bearer " + node::sign_in::mint_delegated_grant_token(grant);
  }

  std::shared_ptr<node::sign_in::test::GateDirectory> directory_;
  DriveContext context_;
  std::optional<std::string> node_key_ = "node-key";
  std::optional<std::string> owner_ = "owner-key";
  std::string asked_owner_of_;
};

TEST_P(DriveOwner, RefusalsPerCallerAndSurface) {
  base::log::Capture quiet;
  const std::string root = node::sign_in::mint_session_token("root-1");
  // A second session for the same identity as the "owner" case. Revoking it must leave the first
  // token working, which shows that revocation applies to a session and not to the person.
  const std::string revoked = node::sign_in::mint_session_token("root-1");
  node::sign_in::revoke_session(revoked);
  // The last three columns hold the expected answers of owner_session, refuse_delegate_write and
  // refuse_delegate_note_write. They give the same drive refusal for reads and writes except in
  // the delegate row, where a write has its own reason.
  const struct {
    std::string name;
    std::optional<std::string> authorization;
    std::string read, write, note_write;
  } cases[] = {
      {"owner", "Bearer " + root, "owner owner-key", "owner owner-key", "owner owner-key"},
      {"spaces around the token", "Bearer   " + root + "  ", "owner owner-key",
       "owner owner-key", "owner owner-key"},
      {"no header", std::nullopt, "403 drive.owner_session_required",
       "403 drive.owner_session_required", "403 notes.owner_session_required"},
      {"lower-case scheme", "bearer " + root, "403 drive.owner_session_required",
       "403 drive.owner_session_required", "403 notes.owner_session_required"},
      {"scheme alone", "Bearer", "403 drive.owner_session_required",
       "403 drive.owner_session_required", "403 notes.owner_session_required"},
      {"spaces only", "Bearer    ", "403 drive.owner_session_required",
       "403 drive.owner_session_required", "403 notes.owner_session_required"},
      {"unknown token", "Bearer sess:forged", "403 drive.owner_session_required",
       "403 drive.owner_session_required", "403 notes.owner_session_required"},
      {"revoked session", "Bearer " + revoked, "403 drive.owner_session_required",
       "403 drive.owner_session_required", "403 notes.owner_session_required"},
      {"inactive certificate", "Bearer " + node::sign_in::mint_session_token("gone-1"),
       "403 drive.owner_session_required", "403 drive.owner_session_required",
       "403 notes.owner_session_required"},
      {"another role", "Bearer " + node::sign_in::mint_session_token("auth-1"),
       "403 drive.owner_session_required", "403 drive.owner_session_required",
       "403 notes.owner_session_required"},
      {"delegate of the owner", delegated_bearer(), "403 drive.owner_session_required",
       "403 drive.delegate_may_not_author", "403 notes.delegate_may_not_author"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto request = with_authorization(c.authorization);
    EXPECT_EQ(verdict(owner_session(request, context_)), c.read);
    EXPECT_EQ(verdict(refuse_delegate_write(request, context_)), c.write);
    EXPECT_EQ(verdict(refuse_delegate_note_write(request, context_)), c.note_write);
  }
  // Holds only the latest question from the loop; "node-key" is what the node_key_id callback
  // returned.
  EXPECT_EQ(asked_owner_of_, "node-key");
  // The notes list words its read refusal for notes.
  EXPECT_EQ(verdict(owner_session(with_authorization(std::nullopt), context_,
                                  DriveSurface::kNotes)),
            "403 notes.owner_session_required");
  // std::get throws if the write was allowed, so an unexpected key fails the test here and not in
  // the body comparison.
  const auto refusal =
      std::get<DriveRefusal>(refuse_delegate_write(with_authorization(delegated_bearer()),
                                                   context_));
  EXPECT_EQ(refusal.body(),
            R"({"detail":"a delegate may not write, change or withdraw a file: the row is )"
            R"(signed into the graph as the owner's own act, and a delegation that ends cannot )"
            R"(un-sign it","error":"drive.delegate_may_not_author",)"
            R"("reason_id":"drive.delegate_may_not_author"})");
}

TEST_P(DriveOwner, AnUnownedNodeOrNoNodeKeyServesNobody) {
  base::log::Capture quiet;
  const auto request = with_authorization("Bearer " + node::sign_in::mint_session_token("root-1"));
  // The request stays the one the owner would send; from here on only the node's state changes.
  owner_ = std::nullopt;
  EXPECT_EQ(verdict(owner_session(request, context_)), "403 drive.owner_session_required");
  // The owner is restored first, so the missing key is the sole cause of the next refusal.
  owner_ = "owner-key";
  node_key_ = std::nullopt;
  EXPECT_EQ(verdict(owner_session(request, context_)), "403 drive.owner_session_required");
  // The session check answers a missing node key with the ordinary 403, while asking for the key
  // directly tells the cause with a 503.
  const auto no_key = std::get<DriveRefusal>(drive_node_key_id(context_));
  EXPECT_EQ(no_key.status, 503);
  EXPECT_EQ(no_key.reason_id, "drive.no_node_key");
  EXPECT_EQ(no_key.detail, "resolve this node's key: resolve this node's derived key id: no signer");
  EXPECT_EQ(std::get<DriveRefusal>(drive_node_key_id(context_, DriveSurface::kNotes)).reason_id,
            "notes.no_node_key");
  // The callback reads the member on each call, so assigning it is enough to bring the key back.
  node_key_ = "node-key";
  EXPECT_EQ(verdict(drive_node_key_id(context_)), "owner node-key");
}

// The backend name becomes the test name's suffix, so names must be unique and made only of
// characters GoogleTest accepts there.
INSTANTIATE_TEST_SUITE_P(Backends, DriveOwner, ::testing::ValuesIn(node::sign_in::test::backend_names()),
                         [](const auto& info) { return info.param; });

}  // namespace
}  // namespace fenra::server::routes::drive
