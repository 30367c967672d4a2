// The owner gate's walk: which step refuses, in which order, with the surface's own entry; and
// the owner's session it admits.

#include "node/owner_gate.hpp"

#include <gtest/gtest.h>

#include "node/sign_in/session.hpp"
#include "node/sign_in/store.hpp"
#include "server/tests/auth_backends.hpp"

namespace fenra::server::node {
namespace {

using node::sign_in::test::make_cert;
using engine::lens::WaRole;

// Every entry has its own error, reason id and text, so a refusal taken from the wrong step is
// noticed. The store_failed text is a prefix to which the cause is appended. The no_store entry
// and the empty-bearer choice stay at their defaults for the tests to vary.
OwnerGateRefusals surface_refusals() {
  OwnerGateRefusals r;
  r.no_bearer = {401, "session_absent", "s.session_absent", "no bearer"};
  r.store_failed = {503, "store_unavailable", "s.store_unavailable", "unreadable: "};
  r.invalid_session = {401, "session_invalid", "s.session_invalid", "no such session"};
  r.not_owner = {403, "not_owner", "s.not_owner", "owner only"};
  return r;
}

// Supplies one certificate that passes the role check and one that does not, in an in-memory store
// opened for each test. A backend that cannot be opened stops the test in SetUp, before the store
// is used.
class OwnerGateWalk : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(backend_.available());
    backend_.store().upsert_wa_cert(make_cert("root-1", "Owner", WaRole::root));
    backend_.store().upsert_wa_cert(make_cert("obs-1", "Viewer", WaRole::observer));
  }
  node::sign_in::test::OpenedBackend backend_{"sqlite_memory"};
};

TEST_F(OwnerGateWalk, RefusesAtTheFirstFailingStepWithTheSurfacesEntry) {
  const std::string owner = node::sign_in::mint_session_token("root-1");
  const std::string viewer = node::sign_in::mint_session_token("obs-1");
  // A store object without a backend throws on lookup, which exercises the store_failed step. A
  // null store pointer is a different case and leads to no_store or invalid_session.
  const node::sign_in::WaCertStore broken(nullptr, nullptr);
  // The expected text is the surface's prefix followed by the store's own message, the one refusal
  // text here that is composed rather than copied from an entry.
  const std::string unreadable =
      "unreadable: " + std::string(node::sign_in::AuthStoreError::no_backend().what());

  // The no_store entry is optional. A surface without one answers a null store as an invalid
  // session, as the "no store, no entry" row shows.
  OwnerGateRefusals with_no_store = surface_refusals();
  with_no_store.no_store = OwnerRefusal{503, "no_store", "s.no_store", "no store here"};
  // Copied from the set with a no_store entry, so the same refusals serve both the empty-bearer
  // row and the row where the store is missing too.
  OwnerGateRefusals empty_unknown = with_no_store;
  empty_unknown.empty_bearer = EmptyBearer::kUnknownSession;
  OwnerGateRefusals empty_missing = surface_refusals();
  empty_missing.empty_bearer = EmptyBearer::kMissing;

  // The store and refusals are held as pointers, so what they point at must outlive the loop. A
  // null store is itself one of the cases.
  struct Case {
    const char* what;
    std::optional<std::string> authorization;
    const node::sign_in::WaCertStore* store;
    const OwnerGateRefusals* refusals;
    OwnerGateStep step;
    std::string text;
  };
  const OwnerGateRefusals plain = surface_refusals();
  const node::sign_in::WaCertStore* store = &backend_.store();
  // Each row fails at one step. "Bearer  " holds nothing but blanks after the scheme, so its token
  // is empty. By default, or with kUnknownSession, that is an invalid session; with kMissing it
  // counts as no bearer at all.
  const Case cases[] = {
      {"no header", std::nullopt, store, &plain, OwnerGateStep::kNoBearer, "no bearer"},
      {"not a bearer", "Basic " + owner, store, &plain, OwnerGateStep::kNoBearer, "no bearer"},
      {"empty, looked up", "Bearer  ", store, &plain, OwnerGateStep::kInvalidSession,
       "no such session"},
      {"empty, unknown", "Bearer  ", store, &empty_unknown, OwnerGateStep::kInvalidSession,
       "no such session"},
      {"empty, missing", "Bearer  ", store, &empty_missing, OwnerGateStep::kNoBearer,
       "no bearer"},
      {"no store, no entry", "Bearer " + owner, nullptr, &plain, OwnerGateStep::kInvalidSession,
       "no such session"},
      {"no store", "Bearer " + owner, nullptr, &with_no_store, OwnerGateStep::kNoStore,
       "no store here"},
      // The store's absence is answered before an empty bearer is judged.
      {"no store, empty", "Bearer ", nullptr, &empty_unknown, OwnerGateStep::kNoStore,
       "no store here"},
      {"store unreadable", "Bearer " + owner, &broken, &plain, OwnerGateStep::kStoreFailed,
       unreadable},
      {"unknown session", "Bearer sess:forged", store, &plain, OwnerGateStep::kInvalidSession,
       "no such session"},
      {"not the owner role", "Bearer " + viewer, store, &plain, OwnerGateStep::kNotOwner,
       "owner only"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const OwnerGateOutcome outcome = owner_gate(c.authorization, c.store, *c.refusals);
    const auto* refused = std::get_if<OwnerGateRefused>(&outcome);
    // An admitted caller leaves this pointer null. The assertion then ends the whole test, so
    // later rows are not run.
    ASSERT_NE(refused, nullptr);
    EXPECT_EQ(refused->step, c.step);
    EXPECT_EQ(refused->text, c.text);
    // The entry is chosen by the expected step, not the returned one, so a wrong step cannot vouch
    // for itself. Dereferencing no_store is valid because both rows that expect kNoStore use
    // refusals in which it was set.
    const OwnerRefusal& entry = c.step == OwnerGateStep::kNoBearer ? c.refusals->no_bearer
                                : c.step == OwnerGateStep::kNoStore ? *c.refusals->no_store
                                : c.step == OwnerGateStep::kStoreFailed
                                    ? c.refusals->store_failed
                                : c.step == OwnerGateStep::kInvalidSession
                                    ? c.refusals->invalid_session
                                    : c.refusals->not_owner;
    EXPECT_EQ(refused->status, entry.status);
    EXPECT_EQ(refused->error, entry.error);
    EXPECT_EQ(refused->reason_id, entry.reason_id);
  }
}

TEST_F(OwnerGateWalk, AdmitsTheOwnersSessionWithItsTrimmedBearer) {
  const std::string owner = node::sign_in::mint_session_token("root-1");
  const OwnerGateRefusals refusals = surface_refusals();
  // The second header puts a tab before the token and blanks after it. The session must still
  // report the bare token, which the bearer form below can take as it is.
  for (const std::string& header : {"Bearer " + owner, "Bearer \t" + owner + "  "}) {
    const OwnerGateOutcome outcome = owner_gate(header, &backend_.store(), refusals);
    const auto* session = std::get_if<OwnerSession>(&outcome);
    ASSERT_NE(session, nullptr) << header;
    EXPECT_EQ(session->caller.wa_id, "root-1");
    EXPECT_EQ(session->bearer, owner);
  }
  // The bearer form looks the session up again: ended, it refuses.
  EXPECT_TRUE(std::holds_alternative<OwnerSession>(
      owner_gate_of_bearer(owner, &backend_.store(), refusals)));
  // The token's text does not change, so the refusal that follows can only come from a fresh look
  // at the session, not from the earlier admission.
  node::sign_in::revoke_session(owner);
  const OwnerGateOutcome ended = owner_gate_of_bearer(owner, &backend_.store(), refusals);
  ASSERT_TRUE(std::holds_alternative<OwnerGateRefused>(ended));
  EXPECT_EQ(std::get<OwnerGateRefused>(ended).step, OwnerGateStep::kInvalidSession);
}

TEST(OwnerGatePlain, AnswersTheErrorBodyWithTheRoutesForbiddenText) {
  // With a null store the walk ends in the plain set's invalid-session entry, so the owner text
  // passed in does not appear in the response.
  const OwnerGateOutcome outcome =
      owner_gate(std::optional<std::string_view>("Bearer sess:x"), nullptr,
                 plain_owner_refusals("this surface requires the owner (SYSTEM_ADMIN) role"));
  const http::Response response = plain_refusal(std::get<OwnerGateRefused>(outcome));
  EXPECT_EQ(response.status, 401);
  // The body carries just the text under "error"; neither the step nor the reason id is sent.
  EXPECT_EQ(response.body, R"({"error":"invalid or expired session"})");
  const OwnerGateRefusals plain = plain_owner_refusals("forbidden here");
  EXPECT_EQ(plain.not_owner.status, 403);
  EXPECT_EQ(plain.not_owner.text, "forbidden here");
  // A prefix again: the store's own message is meant to follow it, as in the walk above.
  EXPECT_EQ(plain.store_failed.text, "store: ");
}

}  // namespace
}  // namespace fenra::server::node
