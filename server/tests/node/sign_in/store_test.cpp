// The identity certificate store over each backend: reads, whole-record upserts and their
// failures, activation, login stamps, role listings, OAuth holders and bindings, the
// pre-provisioned e-mail lookup, and the store without a backend.

#include <gtest/gtest.h>

#include <algorithm>

#include "node/sign_in/store.hpp"
#include "server/tests/auth_backends.hpp"
#include "fenra/base/json/reader.hpp"
#include "fenra/base/log.hpp"
#include "fenra/store/sqlite/db.hpp"

namespace fenra::server::node::sign_in {
namespace {

using test::make_cert;
using test::OpenedBackend;

// Turns the outcome of a call into one comparable string. A call that throws nothing yields a
// sentinel that matches no expected text, so a missing refusal fails the comparison. An exception
// of another type is not caught here and fails the test by itself.
std::string error_text(const std::function<void()>& fn) {
  try {
    fn();
  } catch (const AuthStoreError& error) {
    return error.what();
  }
  return "<no error>";
}

// Keeps the order of the input, so one comparison checks both which certificates came back and how
// they were sorted.
std::vector<std::string> ids(const std::vector<WaCert>& certs) {
  std::vector<std::string> out;
  for (const auto& cert : certs) out.push_back(cert.wa_id);
  return out;
}

// Each TEST_P on this fixture runs once per backend name. The accessor hands out a const
// reference, so the tests write through the store's const methods as well as read.
class AuthStore : public test::BackendTest {
 protected:
  const WaCertStore& store() const { return backend_.store(); }
};

TEST_P(AuthStore, UpsertKeepsCreatedAndReplacesEveryOtherColumn) {
  WaCert first = make_cert("wa-1", "Ada", WaRole::authority);
  // The password hash and login stamp are set here and left unset in the second record. An upsert
  // that merged values instead of replacing the row would let them survive.
  first.password_hash = "ph";
  first.last_login = base::Instant{1'700'000'100, 0};
  store().upsert_wa_cert(first);

  // Carries a later creation instant on purpose: the row must keep the one from the first insert.
  WaCert second = make_cert("wa-1", "Bea", WaRole::root, base::Instant{1'800'000'000, 0});
  second.active = false;
  store().upsert_wa_cert(second);

  const auto read = store().get_wa_cert("wa-1");
  ASSERT_TRUE(read);
  EXPECT_EQ(read->created, first.created);
  EXPECT_EQ(read->name, "Bea");
  EXPECT_EQ(read->role, WaRole::root);
  EXPECT_FALSE(read->active);
  EXPECT_FALSE(read->password_hash);
  EXPECT_FALSE(read->last_login);
  // An id without a row answers an empty optional; it is not an error.
  EXPECT_FALSE(store().get_wa_cert("wa-2"));
}

TEST_P(AuthStore, FailedWritesLeaveRowsAsTheyWere) {
  store().upsert_wa_cert(make_cert("wa-1", "Ada", WaRole::root));
  store().upsert_wa_cert(make_cert("wa-2", "Bob", WaRole::observer));

  // The changed name would show a partly applied write, since the row must still read "Bob"
  // afterwards.
  WaCert clash = make_cert("wa-2", "Bob2", WaRole::observer);
  // This is the key id that wa-1 already holds, as the read at the end of the test confirms, so
  // the conflict is with another row's value and not with the certificate's own id.
  clash.jwt_kid = "kid-wa-1";
  // Only the prefix is compared; the rest of the message is left free to differ. When the check
  // fails, the streamed lambda runs the upsert a second time just to show the text.
  EXPECT_TRUE(error_text([&] {
                store().upsert_wa_cert(clash);
              }).starts_with("wa_cert: conflict: upsert_wa_cert"))
      << error_text([&] { store().upsert_wa_cert(clash); });

  WaCert orphan = make_cert("wa-3", "Cy", WaRole::observer);
  // No certificate has this id, so the parent reference cannot be satisfied. The " FK: " marker
  // checked below identifies this kind of conflict.
  orphan.parent_wa_id = "nobody";
  const std::string fk = error_text([&] { store().upsert_wa_cert(orphan); });
  EXPECT_TRUE(fk.starts_with("wa_cert: conflict: upsert_wa_cert")) << fk;
  EXPECT_NE(fk.find(" FK: "), std::string::npos) << fk;

  EXPECT_EQ(store().get_wa_cert("wa-2")->name, "Bob");
  EXPECT_EQ(store().get_wa_cert("wa-1")->jwt_kid, "kid-wa-1");
  EXPECT_FALSE(store().get_wa_cert("wa-3"));
}

TEST_P(AuthStore, InvalidArgumentsAreRefusedBeforeTheDatabase) {
  struct Case {
    std::function<void()> call;
    std::string text;
  };
  // The lambdas run only in the loop below. The limits 0 and 10001 sit just outside the accepted
  // range on either side. Whole messages are compared on each backend, so the wording may not
  // depend on the database underneath.
  const Case cases[] = {
      {[&] { store().get_wa_cert(""); }, "wa_cert: invalid argument: wa_id required"},
      {[&] { store().set_active("", true); }, "wa_cert: invalid argument: wa_id required"},
      {[&] { store().update_last_login(""); }, "wa_cert: invalid argument: wa_id required"},
      {[&] { store().upsert_wa_cert(make_cert("w", "", WaRole::root)); },
       "wa_cert: invalid argument: name required"},
      {[&] { store().list_by_role(WaRole::root, 0); },
       "wa_cert: invalid argument: limit must be in [1, 10000], got 0"},
      {[&] { store().list_by_role(WaRole::root, 10001); },
       "wa_cert: invalid argument: limit must be in [1, 10000], got 10001"},
      {[&] { store().get_by_oauth("", "x"); },
       "wa_cert: invalid argument: oauth_provider required"},
      {[&] { store().get_by_oauth("google", ""); },
       "wa_cert: invalid argument: oauth_external_id required"},
  };
  for (const auto& c : cases) EXPECT_EQ(error_text(c.call), c.text);
}

TEST_P(AuthStore, ActivationAndLoginStampsReportWhetherARowMatched) {
  store().upsert_wa_cert(make_cert("wa-1", "Ada", WaRole::root));
  EXPECT_TRUE(store().set_active("wa-1", false));
  EXPECT_FALSE(store().get_wa_cert("wa-1")->active);
  // The role still matches, so only the cleared active flag can keep the certificate out of the
  // listing.
  EXPECT_TRUE(store().list_by_role(WaRole::root, 10).empty());
  EXPECT_TRUE(store().set_active("wa-1", true));
  // An unknown id is reported as false rather than thrown, and the same holds for the login stamp
  // below.
  EXPECT_FALSE(store().set_active("missing", true));

  const base::Instant before = base::Instant::now();
  EXPECT_TRUE(store().update_last_login("wa-1"));
  EXPECT_FALSE(store().update_last_login("missing"));
  const auto stamped = store().get_wa_cert("wa-1")->last_login;
  ASSERT_TRUE(stamped);
  // Both sides are cut to microseconds because a stored stamp may lose its last three digits. With
  // a start of 123456789 ns and a stamp kept as 123456 us, the raw values would compare as
  // 123456000 < 123456789 and fail.
  EXPECT_GE(stamped->unix_nanos() / 1000, before.unix_nanos() / 1000);
}

TEST_P(AuthStore, ListingIsActiveOnlyNewestFirstTiesByWaIdDescending) {
  const base::Instant t0{1'700'000'000, 0};
  const base::Instant t1{1'700'000'500, 0};
  // "a" and "b" share an instant and are inserted in ascending order, so the expected "b" before
  // "a" cannot come from insertion order.
  store().upsert_wa_cert(make_cert("a", "A", WaRole::authority, t0));
  store().upsert_wa_cert(make_cert("b", "B", WaRole::authority, t0));
  store().upsert_wa_cert(make_cert("c", "C", WaRole::authority, t1));
  // Shares the newest instant with "c" and has the higher id, so it would lead the listing if
  // inactive rows were let in.
  WaCert inactive = make_cert("d", "D", WaRole::authority, t1);
  inactive.active = false;
  store().upsert_wa_cert(inactive);
  store().upsert_wa_cert(make_cert("e", "E", WaRole::observer, t1));

  EXPECT_EQ(ids(store().list_by_role(WaRole::authority, 10)),
            (std::vector<std::string>{"c", "b", "a"}));
  // The limit applies after the inactive row is dropped. Were "d" counted first, two slots would
  // hold "d" and "c", and only "c" would be left.
  EXPECT_EQ(ids(store().list_by_role(WaRole::authority, 2)), (std::vector<std::string>{"c", "b"}));
  // The largest accepted limit passes, and a role without certificates gives an empty list.
  EXPECT_TRUE(store().list_by_role(WaRole::root, 10000).empty());
}

TEST_P(AuthStore, OAuthHoldersAmbiguityAndFallback) {
  WaCert a = make_cert("a", "A", WaRole::root);
  a.oauth_provider = "google";
  a.oauth_external_id = "42";
  WaCert b = make_cert("b", "B", WaRole::observer);
  b.oauth_provider = "google";
  b.oauth_external_id = "42";
  // Both writes succeed although they carry the same provider and external id. The store permits
  // the duplicate, and the lookup has to deal with it.
  store().upsert_wa_cert(a);
  store().upsert_wa_cert(b);

  // Opened after the upserts, so the single event counted below belongs to the refused lookup.
  base::log::Capture capture;
  EXPECT_EQ(error_text([&] { store().get_by_oauth("google", "42"); }),
            "2 live certificates claim the same google identity — refusing to choose between "
            "them");
  const auto events = capture.events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].level, base::log::Level::kError);
  EXPECT_EQ(events[0].target, "fenra_server::auth::store");

  // One active and one inactive holder answer the active one.
  store().set_active("b", false);
  EXPECT_EQ(store().get_by_oauth("google", "42")->wa_id, "a");
  // A pair held only by an inactive certificate answers it through the fallback.
  store().set_active("a", false);
  const auto fallback = store().get_by_oauth("google", "42");
  ASSERT_TRUE(fallback);
  EXPECT_FALSE(fallback->active);
  // The provider alone is not enough: another external id finds nothing, even through the
  // fallback.
  EXPECT_FALSE(store().get_by_oauth("google", "43"));
}

TEST_P(AuthStore, BindingWritesOnlyAnUnboundCertificate) {
  WaCert cert = make_cert("a", "A", WaRole::authority);
  // An e-mail link without a provider or external id still counts as unbound, so the first binding
  // succeeds and must leave the link as it was.
  cert.oauth_links = base::json::parse(R"({"email":"x@y"})");
  store().upsert_wa_cert(cert);
  EXPECT_TRUE(store().bind_oauth_identity("a", "github", "7"));
  const auto bound = store().get_wa_cert("a");
  EXPECT_EQ(bound->oauth_provider, "github");
  EXPECT_EQ(bound->oauth_external_id, "7");
  EXPECT_EQ(bound->oauth_links, cert.oauth_links);

  base::log::Capture capture;
  // A bound certificate is refused with false and one warning, not an exception, and keeps its
  // first identity.
  EXPECT_FALSE(store().bind_oauth_identity("a", "google", "8"));
  EXPECT_EQ(store().get_wa_cert("a")->oauth_external_id, "7");
  ASSERT_EQ(capture.lines().size(), 1u);
  EXPECT_EQ(capture.lines()[0],
            "WARN fenra_server::auth::store: refusing to rebind a cert that already carries an "
            "oauth identity wa_id=a");
  // False also means that no such certificate exists, so the result alone does not tell the two
  // cases apart.
  EXPECT_FALSE(store().bind_oauth_identity("nobody", "google", "8"));
}

TEST_P(AuthStore, PreProvisionedEmailMatchesOneUnboundActiveCertificate) {
  WaCert invited = make_cert("a", "A", WaRole::observer);
  invited.oauth_links = base::json::parse(R"({"email":"  Ada@Example.ORG "})");
  store().upsert_wa_cert(invited);
  WaCert bound = make_cert("b", "B", WaRole::observer);
  bound.oauth_links = base::json::parse(R"({"email":"bob@example.org"})");
  // Only the external id is set, without a provider, and that is enough to exclude the certificate
  // from the e-mail lookup.
  bound.oauth_external_id = "99";
  store().upsert_wa_cert(bound);

  // The stored address has blanks and capitals and the argument ends in a newline. They match only
  // because surrounding whitespace and letter case are ignored.
  EXPECT_EQ(store().find_pre_provisioned_by_email("ada@example.org\n")->wa_id, "a");
  EXPECT_FALSE(store().find_pre_provisioned_by_email("bob@example.org"));

  WaCert twin = make_cert("c", "C", WaRole::root);
  twin.oauth_links = base::json::parse(R"({"email":"ada@example.org"})");
  store().upsert_wa_cert(twin);
  base::log::Capture capture;
  // Two candidates yield no match plus one logged event whose first field is their number. This
  // differs from the OAuth lookup, which throws when it finds two live holders.
  EXPECT_FALSE(store().find_pre_provisioned_by_email("ada@example.org"));
  ASSERT_EQ(capture.events().size(), 1u);
  EXPECT_EQ(capture.events()[0].fields.at(0).value, "2");
}

// The backend name becomes the test's suffix. GoogleTest requires such names to be unique and made
// of letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Backends, AuthStore, ::testing::ValuesIn(test::backend_names()),
                         [](const auto& info) { return info.param; });

TEST(AuthStoreSqlite, OlderTimestampFormAndUnknownRoleOnRead) {
  OpenedBackend backend("sqlite_memory");
  backend.store().upsert_wa_cert(make_cert("a", "A", WaRole::root));
  backend.sqlite()->run_writer_task([](store::sqlite::Connection& db) {
    // The text has a space instead of "T" and no zone. It must be read as UTC: midnight of that
    // day is 1740787200, and 9.5 hours add 34200, giving 1740821400.
    db.execute_batch("UPDATE fenralens_wa_cert SET created = '2025-03-01 09:30:00'");
  });
  EXPECT_EQ(backend.store().get_wa_cert("a")->created, (base::Instant{1740821400, 0}));

  backend.sqlite()->run_writer_task([](store::sqlite::Connection& db) {
    db.execute_batch(
        "PRAGMA ignore_check_constraints = ON; "
        "UPDATE fenralens_wa_cert SET role = 'king'");
  });
  EXPECT_EQ(error_text([&] { backend.store().get_wa_cert("a"); }),
            "wa_cert: backend: decode role: unknown vocabulary `king`");
  // A listing that meets a row it cannot decode fails as a whole rather than skipping it.
  backend.store().upsert_wa_cert(make_cert("b", "B", WaRole::root));
  backend.sqlite()->run_writer_task([](store::sqlite::Connection& db) {
    db.execute_batch("UPDATE fenralens_wa_cert SET token_type = 'bogus' WHERE wa_id = 'b'");
  });
  // The row with role 'king' is also still in the table, but the error names token_type: the role
  // filter passes over that row and only "b" gets decoded.
  EXPECT_EQ(error_text([&] { backend.store().list_by_role(WaRole::root, 5); }),
            "wa_cert: backend: decode token_type: unknown vocabulary `bogus`");
}

TEST(AuthStoreNoBackend, EveryOperationRefusesWithTheSameText) {
  // Neither pointer is set. The arguments below are all well formed, so the refusal cannot come
  // from argument checks.
  const WaCertStore store(nullptr, nullptr);
  const std::string expected = AuthStoreError::no_backend().what();
  EXPECT_TRUE(expected.starts_with("this node's engine has no auth-capable backend"));
  const std::function<void()> calls[] = {
      [&] { store.get_wa_cert("a"); },
      [&] { store.upsert_wa_cert(make_cert("a", "A", WaRole::root)); },
      [&] { store.set_active("a", true); },
      [&] { store.update_last_login("a"); },
      [&] { store.list_by_role(WaRole::root, 1); },
      [&] { store.get_by_oauth("g", "1"); },
      [&] { store.find_pre_provisioned_by_email("a@b"); },
      [&] { store.bind_oauth_identity("a", "g", "1"); },
  };
  for (const auto& call : calls) EXPECT_EQ(error_text(call), expected);
}

}  // namespace
}  // namespace fenra::server::node::sign_in
