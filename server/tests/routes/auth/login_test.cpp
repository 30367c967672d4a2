// Password login over each backend: the identifier's three lookups and their order, the
// refusals with their exact bodies, the stored verifier's form, and that neither the password
// nor the token ever reaches the log.

#include <gtest/gtest.h>

#include "routes/auth/login.hpp"
#include "routes/auth/login_throttle.hpp"
#include "node/sign_in/session.hpp"
#include "node/sign_in/store.hpp"
#include "node/sign_in/verify.hpp"
#include "server/tests/auth_backends.hpp"
#include "fenra/base/json/reader.hpp"
#include "fenra/base/json/writer.hpp"
#include "fenra/base/log.hpp"

namespace fenra::server::routes::auth {
namespace {

using node::sign_in::test::make_cert;

// base64(bytes 0..31 || PBKDF2-HMAC-SHA256("correct horse ✓", bytes 0..31, 100000, 32)),
// computed with Python's hashlib.
constexpr std::string_view kPassword = "correct horse \xe2\x9c\x93";
// The decoded form is 64 bytes, the 32-byte salt first and the 32-byte derived key after it. 64
// bytes fill 21 groups of three with one byte left over, so the text is 22 groups of four
// characters, 88 in all, and ends in two padding characters. The malformed verifiers below are cut
// from this string or vary its tail, so changing it means rebuilding them.
constexpr std::string_view kStoredVerifier =
    "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh+ijMYZA5pQYsxPi5ngycq46x3eccSiQWKW6iWEQ1hJaw==";

// peer_address is left unset, so logins made with this request as it stands count against the
// empty address in the throttle. ThrottledLogin fills the field in itself.
http::Request login_request(std::string body) {
  http::Request request;
  request.method = "POST";
  request.path = "/v1/auth/login";
  request.target = request.path;
  request.body = std::move(body);
  return request;
}

// Going through the JSON writer lets a test pass a name or password with quotes or non-ASCII
// characters without escaping it by hand.
std::string body_of(std::string_view username, std::string_view password) {
  base::json::Object o;
  o.push_back("username", base::json::Value(username));
  o.push_back("password", base::json::Value(password));
  return base::json::write_compact(base::json::Value(std::move(o)));
}

// Bodies are compared as whole strings, so the key order (error, then reason_id) and the compact
// writing are part of what the tests pin down.
std::string refusal(std::string_view message, std::string_view reason_id) {
  base::json::Object o;
  o.push_back("error", base::json::Value(message));
  o.push_back("reason_id", base::json::Value(reason_id));
  return base::json::write_compact(base::json::Value(std::move(o)));
}

// A wrong password, an unknown name, an unusable verifier and an ambiguous name are all checked
// against this one string. That keeps the answer from telling a caller which of them happened.
const std::string kInvalid = refusal("invalid credentials", "auth.login.invalid_credentials");

// Verification must work both on a verifier computed elsewhere and on one made by
// password_hash_for, so a change to the iteration count or the layout fails on the fixed constant
// even if hashing and verifying still agree with each other.
TEST(PasswordVerifier, StoredFormAndMalformedVerifiers) {
  EXPECT_TRUE(verify_password(kStoredVerifier, kPassword));
  EXPECT_FALSE(verify_password(kStoredVerifier, "correct horse"));
  const std::string fresh = password_hash_for(kPassword);
  // Salt and key together are 64 bytes, which base64 writes as 88 characters.
  EXPECT_EQ(fresh.size(), 88u);
  EXPECT_NE(fresh, password_hash_for(kPassword));  // a fresh salt each time
  EXPECT_TRUE(verify_password(fresh, kPassword));

  const std::string good(kStoredVerifier);
  // Each entry breaks one property of the form. By length, the fourth has 84 characters and
  // decodes to 63 bytes, one too few, and the fifth has 88 with a single padding character and
  // decodes to 65, one too many. In the sixth, "w" becomes "x", which sets a bit that the final
  // partial group must leave at zero. The verifier must answer false for each of them rather than
  // throw.
  const std::string malformed[] = {
      "",
      "not base64 at all",
      good.substr(0, good.size() - 2),  // padding missing
      "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh+ijMYZA5pQYsxPi5ngycq46x3eccSiQWKW6iWEQ1hJ",
      "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh+ijMYZA5pQYsxPi5ngycq46x3eccSiQWKW6iWEQ1hJawA=",
      good.substr(0, good.size() - 3) + "x==",  // non-canonical trailing bits
      "-" + good.substr(1),                     // URL-safe alphabet
  };
  for (const auto& stored : malformed) EXPECT_FALSE(verify_password(stored, kPassword)) << stored;
}

// GoogleTest builds a new fixture for each test, so the throttle starts with no failures every
// time, and each TEST_P below runs once per backend name.
class PasswordLogin : public node::sign_in::test::BackendTest {
 protected:
  const node::sign_in::WaCertStore& store() const { return backend_.store(); }
  // The certificate is taken by value so that the verifier can be set on the copy. With
  // with_password false its password_hash stays as the caller left it, which gives an account that
  // cannot sign in by password.
  void add(node::sign_in::WaCert cert, bool with_password = true) {
    if (with_password) cert.password_hash = std::string(kStoredVerifier);
    store().upsert_wa_cert(cert);
  }
  // The default is the right password, so a test that names only the identifier is about the
  // lookup and not about the password check.
  http::Response login(std::string_view username, std::string_view password = kPassword) {
    return handle_login(login_request(body_of(username, password)), store(), throttle_);
  }
  // All logins of one test share this throttle, so a test must stay within the free failures (five
  // per account, twenty per address) unless it wants a 429.
  LoginThrottle throttle_;
};

TEST_P(PasswordLogin, ASignedInSessionResolvesAndNoSecretIsLogged) {
  add(make_cert("root-1", "Ada Lovelace", node::sign_in::WaRole::root));
  // Debug lines are switched on so that the search for secrets below covers the most talkative
  // level too.
  base::log::set_level(base::log::Level::kDebug);
  base::log::Capture capture;
  const http::Response response = login("root-1");
  ASSERT_EQ(response.status, 200) << response.body;
  EXPECT_EQ(response.headers.at(0).second, "application/json");
  const auto body = base::json::parse(response.body);
  // The token is needed twice: to authenticate against the same store, and as a string that must
  // not turn up in the log.
  const std::string token = body.find("access_token")->as_string();
  EXPECT_EQ(body.find("role")->as_string(), "SYSTEM_ADMIN");
  EXPECT_EQ(body.find("user_id")->as_string(), "root-1");
  // The number is compared as its written text, so 86400.0 or a quoted value would fail here.
  EXPECT_EQ(body.find("expires_in")->as_number().text, "86400");

  // This closes the loop: the token that login handed out must resolve, through the store alone,
  // to the certificate that signed in.
  const auto caller = node::sign_in::authenticate_bearer(token, store());
  ASSERT_TRUE(caller);
  EXPECT_EQ(caller->wa_id, "root-1");
  // A root session holds the full set of permissions, so the count must equal the constant.
  EXPECT_EQ(caller->permissions.size(), node::sign_in::kPermissionCount);
  EXPECT_TRUE(store().get_wa_cert("root-1")->last_login);

  // Every failing path too: wrong password, unknown name, empty store scan.
  login("root-1", "wrong horse");
  login("nobody", "wrong horse");
  // The lines are taken after the two failed logins, so one scan covers the successful and the
  // failing paths.
  const auto lines = capture.lines();
  bool ok_logged = false;
  for (const auto& line : lines) {
    // Only the ASCII start of the password is searched for. A log line that escaped or cut off the
    // check mark at its end would still be caught.
    EXPECT_EQ(line.find("correct horse"), std::string::npos) << line;
    EXPECT_EQ(line.find("wrong horse"), std::string::npos) << line;
    EXPECT_EQ(line.find(token), std::string::npos) << line;
    // The first 20 characters of the verifier are enough to find it even where a line holds only a
    // shortened copy.
    EXPECT_EQ(line.find(std::string(kStoredVerifier).substr(0, 20)), std::string::npos) << line;
    // The whole line is compared, so the order of the fields is fixed as wa_id, role, matched_on.
    // The lookup test below relies on that order when it reads field 2.
    ok_logged |= line ==
                 "INFO fenra_server::auth::session: login ok wa_id=root-1 "
                 "role=SYSTEM_ADMIN matched_on=wa_id";
  }
  EXPECT_TRUE(ok_logged);
  // The level outlives this test, so it is set to Info for the tests that run after it.
  base::log::set_level(base::log::Level::kInfo);
}

TEST_P(PasswordLogin, IdentifierLookupsInOrder) {
  // This one certificate can be reached by wa_id, by provider pair and by name, so the first three
  // cases differ only in which lookup finds it.
  node::sign_in::WaCert by_pair = make_cert("oauth-1", "Grace", node::sign_in::WaRole::authority);
  by_pair.oauth_provider = "google";
  by_pair.oauth_external_id = "1234";
  add(by_pair);
  add(make_cert("observer-1", "root-2", node::sign_in::WaRole::observer));  // a name equal to another's wa_id
  add(make_cert("root-2", "Owner", node::sign_in::WaRole::root));
  // These two names look like provider pairs with one side empty. They can be found only if the
  // code skips the pair lookup for such an identifier and goes on to the name.
  add(make_cert("colon-1", "google:", node::sign_in::WaRole::observer));
  add(make_cert("colon-2", ":abc", node::sign_in::WaRole::observer));

  struct Case {
    std::string identifier;
    std::string user_id;
    std::string role;
    std::string matched_on;
  };
  // For "google:1234" the wa_id lookup finds nothing, the text splits at the colon into two
  // non-empty halves, and the pair finds oauth-1. For "root-2" the first lookup already succeeds,
  // so observer-1, which carries that text as its name, is never chosen.
  const Case cases[] = {
      {"oauth-1", "oauth-1", "AUTHORITY", "wa_id"},
      {"google:1234", "oauth-1", "AUTHORITY", "oauth_pair"},
      {"Grace", "oauth-1", "AUTHORITY", "name"},
      {"root-2", "root-2", "SYSTEM_ADMIN", "wa_id"},  // the wa_id wins over the name
      {"google:", "colon-1", "OBSERVER", "name"},     // empty external id: no OAuth lookup
      {":abc", "colon-2", "OBSERVER", "name"},        // empty provider: no OAuth lookup
  };
  for (const auto& c : cases) {
    // A new capture for each login makes the last event belong to this case and not to an earlier
    // one.
    base::log::Capture capture;
    const http::Response response = login(c.identifier);
    ASSERT_EQ(response.status, 200) << c.identifier << " " << response.body;
    const auto body = base::json::parse(response.body);
    EXPECT_EQ(body.find("user_id")->as_string(), c.user_id) << c.identifier;
    EXPECT_EQ(body.find("role")->as_string(), c.role) << c.identifier;
    // Field 2 is the third field of the "login ok" event, after wa_id and role.
    EXPECT_EQ(capture.events().back().fields.at(2).value, c.matched_on) << c.identifier;
  }
}

TEST_P(PasswordLogin, RefusalsCarryTheirExactBodies) {
  add(make_cert("active-1", "Ada", node::sign_in::WaRole::authority));
  // The inactive account has both a name and a provider pair, because the lookups treat it
  // differently: the pair finds it, while the name lookup does not.
  node::sign_in::WaCert inactive = make_cert("inactive-1", "Old", node::sign_in::WaRole::authority);
  inactive.active = false;
  inactive.oauth_provider = "github";
  inactive.oauth_external_id = "77";
  add(inactive);
  add(make_cert("oauth-only", "Grace", node::sign_in::WaRole::observer), false);
  node::sign_in::WaCert broken = make_cert("broken-1", "Broken", node::sign_in::WaRole::observer);
  // "AAAA" is valid base64 but decodes to only three bytes, far short of the 64 a verifier needs.
  // The row goes straight to the store because add() would replace the hash with a good one.
  broken.password_hash = "AAAA";
  store().upsert_wa_cert(broken);

  struct Case {
    std::string identifier;
    std::string password;
    int status;
    std::string body;
  };
  // The inactive rows show the order of the checks. With a wrong password the answer is the common
  // 401. Only when the password matches, as for "github:77", does the caller learn with a 403 that
  // the account is inactive.
  const Case cases[] = {
      {"active-1", "wrong", 401, kInvalid},
      {"Ada", "wrong", 401, kInvalid},
      {"ada", std::string(kPassword), 401, kInvalid},  // names match exactly
      {"unknown", std::string(kPassword), 401, kInvalid},
      {"", std::string(kPassword), 401, kInvalid},
      {"broken-1", std::string(kPassword), 401, kInvalid},
      {"inactive-1", "wrong", 401, kInvalid},  // no account fact before the password matches
      {"github:77", std::string(kPassword), 403,
       refusal("account is inactive", "auth.login.account_inactive")},
      {"Old", std::string(kPassword), 401, kInvalid},  // the name lookup sees active rows only
      {"oauth-only", std::string(kPassword), 401, kInvalid},
  };
  // The ten logins share the empty address and stay below its twenty free failures, and active-1
  // fails only twice, by id and by name. So none of these answers is a 429 from the throttle.
  for (const auto& c : cases) {
    const http::Response response = login(c.identifier, c.password);
    EXPECT_EQ(response.status, c.status) << c.identifier;
    EXPECT_EQ(response.body, c.body) << c.identifier;
  }
  // A failed sign-in must leave last_login unset, though active-1 was found both times.
  EXPECT_FALSE(store().get_wa_cert("active-1")->last_login);
}

// The three certificates carry the same name and the same password, so the refusal can come only
// from the ambiguity and not from the password check.
TEST_P(PasswordLogin, AmbiguousNameIsRefusedAsInvalidCredentials) {
  add(make_cert("obs-a", "Ada Lovelace", node::sign_in::WaRole::observer, base::Instant{1'700'000'000, 0}));
  add(make_cert("root-a", "Ada Lovelace", node::sign_in::WaRole::root, base::Instant{1'700'000'000, 0}));
  add(make_cert("obs-b", "Ada Lovelace", node::sign_in::WaRole::observer, base::Instant{1'700'000'900, 0}));
  base::log::Capture capture;
  const http::Response response = login("Ada Lovelace");
  EXPECT_EQ(response.status, 401);
  EXPECT_EQ(response.body, kInvalid);
  // The holders are named to the operator, never to the caller.
  bool logged = false;
  // The expected list puts the root first although obs-b has a later instant, and then the
  // observers with the later instant first: root-a, obs-b, obs-a. The value is tested before it is
  // dereferenced because a field may have none.
  for (const auto& event : capture.events()) {
    for (const auto& field : event.fields) {
      logged = logged || (field.name == "error" &&
                          field.value && field.value->find("(root-a, obs-b, obs-a)") != std::string::npos);
    }
  }
  EXPECT_TRUE(logged);
  // Part of a name is no match, and a holder of the shared name can still sign in by wa_id.
  EXPECT_EQ(login("Ada").body, kInvalid);
  EXPECT_EQ(login("obs-a").status, 200);
}

// The caller gets the usual refusal. Only the log tells the operator that the store has no
// certificates, which points to a node on the wrong database rather than to a mistyped password.
TEST_P(PasswordLogin, EmptyStoreSaysSoInTheLog) {
  base::log::Capture capture;
  EXPECT_EQ(login("anyone").body, kInvalid);
  bool said = false;
  for (const auto& line : capture.lines()) {
    said |= line ==
            "INFO fenra_server::auth::session: login failed: the wa_cert store holds NO "
            "certs at all — this node is not reading the database the account was "
            "created in";
  }
  EXPECT_TRUE(said);
}

// The parameter itself becomes the suffix of the test name, so backend names must be made of
// characters GoogleTest accepts there: letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Backends, PasswordLogin, ::testing::ValuesIn(node::sign_in::test::backend_names()),
                         [](const auto& info) { return info.param; });

TEST(PasswordLoginRequest, BadBodiesAndAStoreFailure) {
  // With both pointers null this store has no backend. A 400 below therefore shows that the body
  // was rejected before the store was asked, since asking it gives the 503.
  const node::sign_in::WaCertStore broken(nullptr, nullptr);
  LoginThrottle throttle;
  struct Case {
    std::string body;
    int status;
    std::string prefix;
  };
  // Only the start of each body is compared, as the text after it carries further detail. The last
  // case also shows that an unknown key such as "extra" is ignored: the request gets as far as the
  // store.
  const Case cases[] = {
      {R"({"username":"a"})", 400, R"({"error":"bad request: missing field `password`)"},
      {"not json", 400, R"({"error":"bad request: )"},
      {R"({"username":1,"password":"x"})", 400, R"({"error":"bad request: )"},
      {R"({"username":"a","password":"x","extra":[1]})", 503,
       R"({"error":"store: this node's engine has no auth-capable backend)"},
  };
  for (const auto& c : cases) {
    const http::Response response = handle_login(login_request(c.body), broken, throttle);
    EXPECT_EQ(response.status, c.status) << c.body;
    EXPECT_TRUE(response.body.starts_with(c.prefix)) << response.body;
  }
  const http::Response unavailable =
      handle_login(login_request(R"({"username":"a","password":"x"})"), broken, throttle);
  EXPECT_NE(unavailable.body.find(R"("reason_id":"auth.login.store_unavailable")"),
            std::string::npos);
  // Neither a bad body nor a store that cannot answer is the caller's failed sign-in.
  EXPECT_EQ(throttle.address_failures(""), 0u);
}

}  // namespace
}  // namespace fenra::server::routes::auth

// ---- failed sign-ins slow the next ones -------------------------------------------------------

namespace fenra::server::routes::auth {
namespace {

using std::chrono::seconds;
using Clock = LoginThrottle::Clock;

// A clock the test moves.
struct DrivenClock {
  // The start lies 1000 hours after the clock's epoch, so looking back from it by an hour still
  // gives a time after the epoch.
  Clock::time_point now = Clock::time_point(std::chrono::hours(1000));
  // The function keeps a pointer to this object and reads the current value of now on each call.
  // The clock must therefore outlive the throttle and must not be moved or copied in its place.
  std::function<Clock::time_point()> source() {
    return [this] { return now; };
  }
};

// One failed check of `account` from `address`; false when the throttle refused the turn.
bool fail_once(LoginThrottle& throttle, const std::string& account, const std::string& address) {
  // take_turn gives either the seconds to wait or a Turn. failed() counts against both the account
  // and the address, and the turn ends on return, which opens the account for the next check
  // unless the count has closed it.
  auto turn = throttle.take_turn(account, address);
  if (std::holds_alternative<seconds>(turn)) return false;
  std::get<LoginThrottle::Turn>(turn).failed();
  return true;
}

// This probes without changing any count: an open account yields a turn that is dropped at once,
// and a closed one yields its wait. An empty result means open.
std::optional<seconds> wait_of(LoginThrottle& throttle, const std::string& account,
                               const std::string& address) {
  auto turn = throttle.take_turn(account, address);
  if (const auto* wait = std::get_if<seconds>(&turn)) return *wait;
  return std::nullopt;  // the turn is dropped unused: nothing counted
}

TEST(LoginThrottle, AnAccountsClosureDoublesFromTheSixthFailureUpToTheCeiling) {
  DrivenClock clock;
  LoginThrottle throttle(clock.source());
  for (int i = 0; i < 5; ++i) {
    ASSERT_TRUE(fail_once(throttle, "acct", "10.0.0.1"));
    EXPECT_EQ(wait_of(throttle, "acct", "10.0.0.1"), std::nullopt) << "free failure " << i + 1;
  }
  // Each further failure, made as soon as the account opens, closes it for twice as long.
  const std::int64_t expected[] = {1, 2, 4, 8, 16, 32, 64, 128, 256, 512, 900, 900};
  // The sixth failure closes the account for 1 s, the seventh for 2 s, and the fifteenth for 512
  // s. The sixteenth would give 1024 s and is held at 900 s, as is the seventeenth.
  for (const std::int64_t closure : expected) {
    // The address changes with the closure so that no single address passes its twenty free
    // failures. Otherwise the wait could come from the address and not from the account.
    ASSERT_TRUE(fail_once(throttle, "acct", "10.0.0." + std::to_string(closure)));
    EXPECT_EQ(wait_of(throttle, "acct", "10.0.0.1"), seconds(closure));
    // One millisecond before the opening the wait is still reported as a whole second. At the
    // exact end of the closure the account is open.
    clock.now += seconds(closure) - std::chrono::milliseconds(1);
    EXPECT_EQ(wait_of(throttle, "acct", "10.0.0.1"), seconds(1)) << "rounded up, never 0";
    clock.now += std::chrono::milliseconds(1);
    EXPECT_EQ(wait_of(throttle, "acct", "10.0.0.1"), std::nullopt);
  }
  // Another account is not slowed by this one's failures.
  EXPECT_EQ(wait_of(throttle, "other", "10.0.0.1"), std::nullopt);
}

TEST(LoginThrottle, ASuccessClearsTheAccountButNotTheAddress) {
  DrivenClock clock;
  LoginThrottle throttle(clock.source());
  for (int i = 0; i < 6; ++i) ASSERT_TRUE(fail_once(throttle, "acct", "10.0.0.1"));
  EXPECT_EQ(wait_of(throttle, "acct", "10.0.0.1"), seconds(1));
  clock.now += seconds(1);
  {
    // The second's wait has passed, so take_turn must give a Turn here; std::get would throw on a
    // wait.
    auto turn = throttle.take_turn("acct", "10.0.0.1");
    std::get<LoginThrottle::Turn>(turn).succeeded();
  }
  EXPECT_EQ(throttle.account_failures("acct"), 0u);
  // The address keeps its six failures, so signing in to one account does not wipe out the
  // failures made against others from the same place.
  EXPECT_EQ(throttle.address_failures("10.0.0.1"), 6u);
  // Counting restarts: five free failures again.
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(fail_once(throttle, "acct", "10.0.0.2"));
  EXPECT_EQ(wait_of(throttle, "acct", "10.0.0.2"), std::nullopt);
}

TEST(LoginThrottle, AnAddressGuessingManyAccountsIsClosedForAll) {
  DrivenClock clock;
  LoginThrottle throttle(clock.source());
  // Each account fails only once, far from its own limit of five, so a closure seen below can come
  // only from the address.
  for (int i = 0; i < 20; ++i) {
    ASSERT_TRUE(fail_once(throttle, "acct-" + std::to_string(i), "10.0.0.9"));
  }
  EXPECT_EQ(throttle.address_wait("10.0.0.9"), std::nullopt);  // twenty free
  ASSERT_TRUE(fail_once(throttle, "acct-20", "10.0.0.9"));
  EXPECT_EQ(throttle.address_wait("10.0.0.9"), seconds(1));
  // An account with no failures is closed too when the try comes from this address, while the next
  // line finds it open from another.
  EXPECT_EQ(wait_of(throttle, "fresh", "10.0.0.9"), seconds(1));
  EXPECT_EQ(wait_of(throttle, "fresh", "10.0.0.8"), std::nullopt);  // another address is open
  ASSERT_TRUE(fail_once(throttle, "fresh", "10.0.0.8"));
  clock.now += seconds(1);
  ASSERT_TRUE(fail_once(throttle, "acct-21", "10.0.0.9"));
  // This is the address's 22nd failure, the second past the free twenty, so the closure doubles
  // from 1 s to 2 s just as for an account.
  EXPECT_EQ(throttle.address_wait("10.0.0.9"), seconds(2));
}

TEST(LoginThrottle, OneCheckPerAccountAtATimeAndAQuietHourForgets) {
  DrivenClock clock;
  LoginThrottle throttle(clock.source());
  {
    // The turn lives until the end of the block. While it is held the account counts as busy,
    // though no failure has been recorded.
    auto first = throttle.take_turn("acct", "10.0.0.1");
    ASSERT_TRUE(std::holds_alternative<LoginThrottle::Turn>(first));
    // A parallel guess waits for the running check's outcome.
    EXPECT_EQ(wait_of(throttle, "acct", "10.0.0.2"), seconds(1));
    EXPECT_EQ(wait_of(throttle, "other", "10.0.0.2"), std::nullopt);
  }  // dropped without an outcome: nothing counted, the account open again
  EXPECT_EQ(throttle.account_failures("acct"), 0u);
  EXPECT_EQ(wait_of(throttle, "acct", "10.0.0.1"), std::nullopt);

  // The closures after failures six, seven and eight are 1, 2 and 4 s. Steps of 10 s outlast the
  // first two, so all eight tries are let through and counted.
  for (int i = 0; i < 8; ++i) {
    clock.now += seconds(10);
    ASSERT_TRUE(fail_once(throttle, "acct", "10.0.0.1"));
  }
  EXPECT_EQ(wait_of(throttle, "acct", "10.0.0.1"), seconds(4));
  // The time runs from the last failure. One second short of kForgetAfter all eight are still
  // counted; at exactly kForgetAfter both the account and the address are back to zero, and the
  // next failure counts as the first.
  clock.now += LoginThrottle::kForgetAfter - seconds(1);
  EXPECT_EQ(throttle.account_failures("acct"), 8u);
  clock.now += seconds(1);
  EXPECT_EQ(throttle.account_failures("acct"), 0u);
  EXPECT_EQ(throttle.address_failures("10.0.0.1"), 0u);
  ASSERT_TRUE(fail_once(throttle, "acct", "10.0.0.1"));
  EXPECT_EQ(throttle.account_failures("acct"), 1u);
}

class ThrottledLogin : public node::sign_in::test::BackendTest {
 protected:
  ThrottledLogin() : throttle_(clock_.source()) {}
  const node::sign_in::WaCertStore& store() const { return backend_.store(); }
  http::Response login(std::string_view username, std::string_view password,
                       std::string address = "192.0.2.7") {
    http::Request request = login_request(body_of(username, password));
    // The peer address is what the throttle counts by, so a test can pass another one to stand for
    // a second client.
    request.peer_address = std::move(address);
    return handle_login(request, store(), throttle_);
  }
  // The name is compared exactly, so the handler must write the header in lower case.
  static std::optional<std::string> retry_after(const http::Response& response) {
    for (const auto& [name, value] : response.headers) {
      if (name == "retry-after") return value;
    }
    return std::nullopt;
  }
  // clock_ must be declared before throttle_. Members are built in this order and destroyed in
  // reverse, so the clock exists for as long as the throttle can call it.
  DrivenClock clock_;
  LoginThrottle throttle_;
};

TEST_P(ThrottledLogin, TwelveWrongPasswordsThenTheRightOneIsRefusedUntilTheDelayPasses) {
  node::sign_in::WaCert cert = make_cert("root-1", "Ada Lovelace", node::sign_in::WaRole::root);
  cert.password_hash = std::string(kStoredVerifier);
  store().upsert_wa_cert(cert);
  base::log::Capture capture;
  std::vector<int> statuses;
  // The clock stands still during the loop. Six tries are checked and fail, the sixth closes the
  // account for 1 s, and the other six are refused without a check.
  for (int i = 0; i < 12; ++i) statuses.push_back(login("root-1", "wrong horse").status);
  EXPECT_EQ(statuses,
            (std::vector<int>{401, 401, 401, 401, 401, 401, 429, 429, 429, 429, 429, 429}));
  // The name reaches the same account, and the right password is not even checked.
  const http::Response refused = login("Ada Lovelace", kPassword);
  EXPECT_EQ(refused.status, 429);
  // The wait is still 1 s after six refused tries, which shows that a refusal is not counted as a
  // failure; otherwise the closure would have grown.
  EXPECT_EQ(retry_after(refused), "1");
  EXPECT_EQ(refused.body,
            refusal("too many failed sign-ins \u2014 try again in 1 s", "auth.login.throttled"));
  // Each password check leaves one of these two events, so counting them shows how often the
  // verifier really ran.
  std::size_t checks = 0;
  for (const auto& event : capture.events()) {
    checks +=
        event.message.starts_with("login failed: password mismatch") || event.message == "login ok";
  }
  EXPECT_EQ(checks, 6u);
  EXPECT_FALSE(store().get_wa_cert("root-1")->last_login);

  clock_.now += seconds(1);
  EXPECT_EQ(login("root-1", kPassword).status, 200);
  // The throttle's key is the resolved wa_id and not the typed text. That is why the name and the
  // id share one count, and a success clears it for both.
  EXPECT_EQ(throttle_.account_failures("wa_id:root-1"), 0u);
}

TEST_P(ThrottledLogin, UnknownNamesAndOneAddressAreSlowedAlike) {
  // Guessing through an unknown identifier is slowed like a known one.
  for (int i = 0; i < 6; ++i) EXPECT_EQ(login("nobody", "guess").status, 401);
  const http::Response unknown = login("nobody", "guess");
  EXPECT_EQ(unknown.status, 429);
  EXPECT_EQ(retry_after(unknown), "1");
  // One address spraying many names is closed for every name once past its twenty free
  // failures (six above, fifteen here).
  for (int i = 0; i < 15; ++i) EXPECT_EQ(login("user-" + std::to_string(i), "x").status, 401);
  // The seventh try for "nobody" was refused and not counted, so the address stands at 6 + 15 = 21
  // failures, one past the free twenty. A name never tried before is therefore refused.
  const http::Response sprayed = login("user-new", "x");
  EXPECT_EQ(sprayed.status, 429);
  // The same name from another address gets as far as the normal 401.
  EXPECT_EQ(login("user-new", "x", "198.51.100.1").status, 401);
}

INSTANTIATE_TEST_SUITE_P(Backends, ThrottledLogin, ::testing::ValuesIn(node::sign_in::test::backend_names()),
                         [](const auto& info) { return info.param; });

}  // namespace
}  // namespace fenra::server::routes::auth
