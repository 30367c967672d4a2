// The uniform refusal body, the plain error body, and the request gates: the permission gate's
// bearer extraction and answers, the owner gate's fail-closed answer and the signer check.

#include <gtest/gtest.h>

#include "node/sign_in/gate.hpp"
#include "node/sign_in/refusal.hpp"
#include "node/sign_in/session.hpp"
#include "node/sign_in/store.hpp"
#include "server/tests/auth_backends.hpp"
#include "server/tests/auth_directory_double.hpp"
#include "fenra/base/json/reader.hpp"
#include "fenra/base/log.hpp"

namespace fenra::server::node::sign_in {
namespace {

using test::make_cert;

// Sends each row's extra members through auth_refused_response and compares the whole body text.
// The fixed error and reason_id win over extras of the same name, and the result is ordered by
// name: reason_id, retry_after, a, error in the second row comes out as a, error, reason_id,
// retry_after. Extras that are JSON but not an object add nothing.
TEST(Refusal, BodyIsSortedAndExtrasNeverOverride) {
  struct Case {
    const char* extra;  // JSON, or null for the plain form
    std::string body;
  };
  const Case cases[] = {
      {nullptr, R"({"error":"invalid credentials","reason_id":"auth.login.invalid_credentials"})"},
      {R"({"reason_id":"x","retry_after":5,"a":true,"error":"no"})",
       R"({"a":true,"error":"invalid credentials","reason_id":"auth.login.invalid_credentials","retry_after":5})"},
      {"null", R"({"error":"invalid credentials","reason_id":"auth.login.invalid_credentials"})"},
      {"[1,2]", R"({"error":"invalid credentials","reason_id":"auth.login.invalid_credentials"})"},
  };
  for (const auto& c : cases) {
    // A fresh capture for each row, so the count of one line below belongs to this response alone.
    base::log::Capture capture;
    // A null pointer takes the call without the extras argument, while the text "null" is parsed
    // and passed as a JSON null, so the two rows cover different calls.
    const http::Response response =
        c.extra
            ? auth_refused_response(401, "auth.login.invalid_credentials", "invalid credentials",
                                    base::json::parse(c.extra))
            : auth_refused_response(401, "auth.login.invalid_credentials", "invalid credentials");
    EXPECT_EQ(response.status, 401);
    EXPECT_EQ(response.body, c.body);
    EXPECT_EQ(response.headers.at(0).second, "application/json");
    ASSERT_EQ(capture.lines().size(), 1u);
    EXPECT_EQ(capture.lines()[0],
              "INFO fenra_server::auth::refusal: auth refused: invalid credentials "
              "reason_id=auth.login.invalid_credentials");
  }
  // An empty message still yields an error member, and the status need not be a failure.
  EXPECT_EQ(auth_refused_response(202, "contacts.pending", "").body,
            R"({"error":"","reason_id":"contacts.pending"})");
  EXPECT_EQ(json_error(400, "bad \"x\"").body, R"({"error":"bad \"x\""})");
}

// An empty optional means no bearer was presented; an empty string means the prefix was there with
// nothing after it. PermissionGate relies on that difference for two distinct 401 bodies.
TEST(BearerExtraction, OnlyTheExactPrefixOfVisibleAscii) {
  struct Case {
    std::string header;
    std::optional<std::string> bearer;
  };
  // The prefix is case-sensitive and ends in a space, so a tab in its place does not match. Blanks
  // around the token are trimmed, and a byte above ASCII, such as 0xC3, rejects the whole header.
  const Case cases[] = {
      {"Bearer sess:abc", "sess:abc"},
      {"Bearer   sess:abc \t", "sess:abc"},
      {"Bearer ", ""},
      {"Bearer    ", ""},
      {"bearer sess:abc", std::nullopt},
      {"Bearer\tsess:abc", std::nullopt},
      {"Bearer", std::nullopt},
      {"Basic abc", std::nullopt},
      {"Bearer sess:\xc3\xa9", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(bearer_of(c.header), c.bearer) << c.header;
}

// Without a value the request has no authorization header at all, which is not the same as an
// empty one.
http::Request with_authorization(std::optional<std::string> value) {
  http::Request request;
  request.method = "GET";
  request.path = "/v1/auth/api-keys";
  if (value) request.headers.emplace_back("authorization", *value);
  return request;
}

class PermissionGate : public test::BackendTest {
 protected:
  void SetUp() override {
    BackendTest::SetUp();
    // A skip or failure in the base SetUp only returns from that function, so it has to be checked
    // here before the backend is used.
    if (IsSkipped() || HasFailure()) return;
    backend_.store().upsert_wa_cert(make_cert("root-1", "Owner", WaRole::root));
    backend_.store().upsert_wa_cert(make_cert("obs-1", "Viewer", WaRole::observer));
  }
};

// Follows one request through extraction, session resolution and the permission check; the body
// shows which of them stopped it.
TEST_P(PermissionGate, AnswersPerCaller) {
  struct Case {
    std::optional<std::string> authorization;
    int status;  // 0: passes
    std::string body;
  };
  // The lower-case row carries a valid token and is still "missing", since extraction fails first.
  // "Bearer   " does extract, as an empty bearer, and so fails one step later as an invalid
  // session.
  const Case cases[] = {
      {std::nullopt, 401, R"({"error":"missing bearer session token"})"},
      {"bearer " + mint_session_token("root-1"), 401,
       R"({"error":"missing bearer session token"})"},
      {"Bearer   ", 401, R"({"error":"invalid or expired session"})"},
      {"Bearer " + mint_session_token("obs-1"), 403,
       R"({"error":"requires manage_user_permissions"})"},
      {"Bearer " + mint_session_token("root-1"), 0, ""},
  };
  for (const auto& c : cases) {
    const auto answer =
        require_manage_user_permissions(with_authorization(c.authorization), backend_.store());
    if (c.status == 0) {
      ASSERT_TRUE(std::holds_alternative<AuthenticatedCaller>(answer));
      EXPECT_EQ(std::get<AuthenticatedCaller>(answer).wa_id, "root-1");
      continue;
    }
    ASSERT_TRUE(std::holds_alternative<http::Response>(answer)) << c.body;
    EXPECT_EQ(std::get<http::Response>(answer).status, c.status);
    EXPECT_EQ(std::get<http::Response>(answer).body, c.body);
  }
}

INSTANTIATE_TEST_SUITE_P(Backends, PermissionGate, ::testing::ValuesIn(test::backend_names()),
                         [](const auto& info) { return info.param; });

// The token is freshly minted and valid, so the gate gets as far as the certificate read, and the
// store without a backend fails there. That is answered as 503, not as a refused caller.
TEST(PermissionGateStore, AStoreThatCannotBeReadAnswers503) {
  const WaCertStore broken(nullptr, nullptr);
  const auto answer = require_manage_user_permissions(
      with_authorization("Bearer " + mint_session_token("root-1")), broken);
  const auto& response = std::get<http::Response>(answer);
  EXPECT_EQ(response.status, 503);
  // Takes the text from the error itself, so only the "store: " prefix is fixed here.
  const std::string expected =
      R"({"error":"store: )" + std::string(AuthStoreError::no_backend().what()) + "\"}";
  EXPECT_EQ(response.body, expected);
}

TEST(SignerCheck, IdentityItselfOrAnActiveOccurrence) {
  auto directory = std::make_shared<test::GateDirectory>();
  records::IdentityOccurrence phone;
  phone.identity_key_id = "user";
  phone.occurrence_key_id = "phone";
  phone.asserted_at = base::Instant{1'700'000'000, 0};
  // The laptop copies the phone's identity and assertion time, leaving its revocation 100 seconds
  // later as what separates the two.
  records::IdentityOccurrence laptop = phone;
  laptop.occurrence_key_id = "laptop";
  directory->occurrences = {phone, laptop};
  records::IdentityOccurrenceRevocation revoked;
  revoked.identity_key_id = "user";
  revoked.occurrence_key_id = "laptop";
  revoked.effective_at = base::Instant{1'700'000'100, 0};
  directory->revocations = {revoked};

  EXPECT_TRUE(signer_is_identity_or_occurrence(directory, "user", "user"));
  EXPECT_TRUE(signer_is_identity_or_occurrence(directory, "phone", "user"));
  EXPECT_FALSE(signer_is_identity_or_occurrence(directory, "laptop", "user"));
  EXPECT_FALSE(signer_is_identity_or_occurrence(directory, "stranger", "user"));
  // With the directory down, a signer equal to the identity still passes, because that needs no
  // lookup. The phone, accepted a moment ago, is now refused.
  directory->down = true;
  EXPECT_TRUE(signer_is_identity_or_occurrence(directory, "user", "user"));
  EXPECT_FALSE(signer_is_identity_or_occurrence(directory, "phone", "user"));
}

TEST(OwnerGate, UnreadableOrMissingDirectoryIsUnowned) {
  auto directory = std::make_shared<test::GateDirectory>();
  directory->down = true;
  base::log::Capture capture;
  EXPECT_FALSE(resolve_node_owner(directory, "node-key"));
  EXPECT_FALSE(resolve_node_owner(nullptr, "node-key"));
  // One warning for each of the two calls: a null directory is reported just as an unreadable one
  // is.
  ASSERT_EQ(capture.events().size(), 2u);
  for (const auto& event : capture.events()) EXPECT_EQ(event.level, base::log::Level::kWarn);
}

}  // namespace
}  // namespace fenra::server::node::sign_in
