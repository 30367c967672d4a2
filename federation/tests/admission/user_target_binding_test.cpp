// Steward bindings over user-role keys, against a directory of key records and attestations in
// vectors: which delegations pass untouched, the minor and unknown-age branches, and every
// reason of the adult-incapacity branch in its order, at an instant the test fixes.

#include "fenra/federation/admission/user_target_binding.hpp"

#include <gtest/gtest.h>

#include "fenra/testing/directory_doubles.hpp"
#include "federation/tests/support/rows_directory.hpp"

#if FENRA_UNSCRIPTED_DIRECTORY_AVAILABLE

#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "fenra/base/json/reader.hpp"
#include "fenra/records/federation_error.hpp"

namespace fenra::federation::admission {
namespace {

using base::json::Value;
using records::Attestation;
using records::FederationError;
namespace fe = records::federation_error;

// Rows are laid in an in-memory directory, one delegation is handed to
// `check_user_target_steward_binding`, and the outcome is compared as a short reason string.
// `verdict` does that conversion for both table styles: the first test builds its delegations
// directly, while the `AdultIncapacity` fixture starts from a binding that passes and changes
// single envelope members. The delegation under test is never stored in the directory; the rule
// gets it as an argument, together with this fixed instant. The last two tests go round `verdict`,
// because they look at the error kind and the message itself.
const base::Instant kNow = base::parse_rfc3339("2026-06-01T12:00:00Z");

// Steps in fixed days of 86,400 seconds, so `days(-5)` is 2026-05-27T12:00:00Z. The cast widens
// `n` before the multiplication, which keeps large offsets from overflowing an `int`.
base::Instant days(int n) {
  base::Instant at = kNow;
  at.seconds += static_cast<std::int64_t>(n) * 86'400;
  return at;
}

class KeysAndRows : public testing::RowsDirectory {
 public:
  // The returned reference lets a case set further fields in the same statement, as the expiry
  // cases do with `expires_at`.
  Attestation& about(const std::string& subject, const std::string& by, const std::string& type,
                     Value envelope = base::json::Object{}) {
    return attest(by, subject, type, std::move(envelope), days(-5));
  }
  // An age witness by another key.
  void aged(const std::string& id, const std::string& band) {
    // The band ends up inside the type string: `aged("child", "13_15")` lays
    // `age_assurance:provider:13_15:v1`. No test gives `age-witness` a key record, and the bands
    // count all the same.
    about(id, "age-witness", "age_assurance:provider:" + band + ":v1");
  }
};

// Builds the row without adding it to a directory. `envelope_json` has to be valid JSON because it
// is parsed at once.
Attestation binding(const std::string& granter, const std::string& target,
                    const std::string& envelope_json) {
  Attestation row;
  row.attestation_id = "binding";
  row.attestation_type = "delegates_to";
  row.attesting_key_id = granter;
  row.attested_key_id = target;
  row.attestation_envelope = base::json::parse(envelope_json);
  return row;
}

// The reason the rule refuses with, "" when it passes.
std::string verdict(const FederationDirectory& dir, const Attestation& row) {
  try {
    check_user_target_steward_binding(dir, row, kNow);
  } catch (const FederationError& error) {
    // `get` gives a null pointer when the error carries other fields. The "other: " prefix then
    // makes an unexpected error show up as a mismatch with its message, rather than pass for one
    // of the rule's reasons.
    const auto* forbidden = error.get<fe::UserTargetStewardBindingForbidden>();
    if (forbidden == nullptr) return std::string("other: ") + error.what();
    // Checked on each refusal in passing: the error has to name the target of the delegation, not
    // its granter.
    EXPECT_EQ(forbidden->target_key_id, row.attested_key_id);
    return forbidden->reason;
  }
  return "";
}

// The purpose member is what turns a delegation to an unaged user into a binding: with this
// envelope the case is refused, with a bare scope it passes.
constexpr const char* kOwner = R"({"delegation_purpose":"owner_binding"})";

TEST(UserTargetStewardBinding, WhoMayBeBoundOutsideTheAdultBranch) {
  // `unaged` has a key record but no age row, which is how an unknown age is expressed.
  // `node-user` holds two roles in one comma-separated string.
  KeysAndRows dir;
  dir.key("adult", "user");
  dir.aged("adult", "adult");
  dir.key("adult-2", "user");
  dir.aged("adult-2", "adult");
  dir.key("unaged", "user");
  dir.key("child", "user");
  dir.aged("child", "13_15");
  dir.key("teen", "user");
  dir.aged("teen", "16_17");
  dir.key("node-user", "user, node");
  dir.key("agent", "agent");
  dir.key("node", "node");
  // The target's age picks the branch. For a proven minor even a bare scope counts as
  // guardianship, so the granter is judged; for an adult or unaged user the envelope must first
  // mark the row as a binding. The `node-user` target is the exception, refused with a bare scope
  // too.
  const struct {
    const char* name;
    Attestation row;
    std::string reason;
  } cases[] = {
      {"a target without a record", binding("adult", "nobody", kOwner), ""},
      {"an agent target", binding("adult", "agent", kOwner), ""},
      {"a node target", binding("adult", "node", kOwner), ""},
      {"another row type",
       [] {
         // Everything that would make this a binding over an adult is kept and only the type
         // differs, so the pass can come from nothing but the type.
         Attestation row = binding("adult", "adult-2", kOwner);
         row.attestation_type = "scores";
         return row;
       }(),
       ""},
      {"a plain delegation between adults", binding("adult", "adult-2", R"({"scope":"finance"})"),
       ""},
      {"a plain delegation to an unaged user", binding("adult", "unaged", R"({"scope":"x"})"), ""},
      {"an owner binding over an unaged user", binding("adult", "unaged", kOwner),
       "target_age_unverified"},
      {"a legitimacy source makes a binding",
       binding("adult", "unaged", R"({"binding_legitimacy_source":"prior_will_proxy"})"),
       "target_age_unverified"},
      {"an owner dimension makes a binding",
       binding("adult", "adult-2", R"({"dimension":"ownership:responsible_party:node:v1"})"),
       "target_is_self_sovereign"},
      {"a minor under an adult", binding("adult", "child", kOwner), ""},
      {"a plain delegation to a minor is a guardianship too",
       binding("adult", "child", R"({"scope":"x"})"), ""},
      {"a minor under an unregistered granter", binding("ghost", "child", kOwner),
       "granter_unresolved"},
      {"a minor under a minor", binding("teen", "child", kOwner), "granter_not_adult_user"},
      {"a minor under an unaged user", binding("unaged", "child", kOwner),
       "granter_not_adult_user"},
      {"a minor under an agent", binding("agent", "child", kOwner), "granter_not_adult_user"},
      {"a user that is also a node never self-anchors",
       binding("adult", "node-user", R"({"scope":"x"})"), "target_age_unverified"},
  };
  for (const auto& c : cases) EXPECT_EQ(verdict(dir, c.row), c.reason) << c.name;
}

// An adult ward with findings in finance (excluded) and health (pending only), found by the
// panel; the binding under test varies one member of a binding that passes.
class AdultIncapacity : public ::testing::Test {
 protected:
  // Finance has a finding and a `reversible_excluded` companion, so it can be bound. Health has a
  // finding but only a `reversible_pending` companion. The guardian attests nothing about the
  // ward, which keeps it free of conflict, and the panel is made a proven adult so that it can
  // later be refused for its findings alone.
  void SetUp() override {
    dir_.key("ward", "user");
    dir_.aged("ward", "adult");
    dir_.key("guardian", "user");
    dir_.aged("guardian", "adult");
    dir_.key("panel", "user");
    dir_.aged("panel", "adult");
    dir_.about("ward", "panel", "capacity_assurance:panel:finance:incapacitated:v1");
    dir_.about("ward", "panel", "capacity_assurance:reversible_excluded:finance:v1");
    dir_.about("ward", "panel", "capacity_assurance:provider:health:incapacitated:v1");
    dir_.about("ward", "panel", "capacity_assurance:reversible_pending:health:v1");
    // Voting gets the same pair of rows as finance, so its refusal can't be put down to a missing
    // finding or companion.
    dir_.about("ward", "panel", "capacity_assurance:panel:voting:incapacitated:v1");
    dir_.about("ward", "panel", "capacity_assurance:reversible_excluded:voting:v1");
  }

  // `extra` is spliced in before the closing brace, so it must be empty or begin with a comma. The
  // `valid_until` lies 29.5 days after `kNow`, well inside the ninety-day limit.
  std::string members(const std::string& extra) const {
    return "{\"delegation_purpose\":\"owner_binding\","
           "\"binding_legitimacy_source\":\"wa_due_process_quorum\","
           "\"valid_until\":\"2026-07-01T00:00:00Z\"" +
           extra + "}";
  }
  // The reason for `json`, merged over the passing binding (later members win).
  std::string reason(const std::string& json, const std::string& granter = "guardian") {
    base::json::Value envelope = base::json::parse(members(R"(,"scope":["finance"])"));
    const base::json::Value changes = base::json::parse(json);
    // The merge works on top-level members only: a new `scope` array replaces the old one whole,
    // with no mixing of elements.
    for (const auto& [name, value] : changes.as_object()) {
      // A null in `changes` removes the member, which is how the "no scope" and "no valid_until"
      // cases are written. An envelope that really holds a null therefore can't be built through
      // this helper.
      if (value.is_null()) {
        envelope.as_object().erase(name);
      } else {
        envelope.as_object().set(name, value);
      }
    }
    // The "{}" only satisfies the parser; the merged envelope replaces it on the next line.
    Attestation row = binding(granter, "ward", "{}");
    row.attestation_envelope = std::move(envelope);
    return verdict(dir_, row);
  }

  // GoogleTest builds a new fixture object for each test, so rows, keys or failures changed in one
  // test don't reach the next.
  KeysAndRows dir_;
};

TEST_F(AdultIncapacity, EachReasonInItsOrder) {
  // Each row changes the passing binding just enough to reach one reason. A member of the wrong
  // JSON type counts as missing: `valid_until` as the number 20260701 gives `missing_valid_until`,
  // whereas the string with month 13 gives `valid_until_unparseable`. The cadence is an upper
  // bound that includes its end: `kNow` plus ninety days is 2026-08-30T12:00:00Z, which passes,
  // and one second more is refused. It sets no lower bound, so a date already past is accepted
  // here.
  const struct {
    const char* name;
    std::string changes;
    std::string reason;
  } cases[] = {
      {"the passing binding", "{}", ""},
      {"a scope given as one string", R"({"scope":"finance"})", ""},
      {"no scope", R"({"scope":null})", "scope_missing"},
      {"an empty scope array", R"({"scope":[]})", "scope_missing"},
      {"a scope that is a number", R"({"scope":7})", "scope_missing"},
      {"a protected domain even with a finding", R"({"scope":["voting"]})",
       "scope_touches_protected_domain"},
      {"a domain nobody found", R"({"scope":["travel"]})", "scope_exceeds_attested_domains"},
      {"a pending-only domain off the acute path", R"({"scope":["health"]})",
       "capacity_reversible_not_excluded"},
      {"a pending-only domain on the acute path",
       R"({"scope":["health"],"binding_tier":"T1_emergency_necessity",)"
       R"("binding_legitimacy_source":"emergency_necessity_expedited"})",
       ""},
      {"the acute tier needs the expedited source",
       R"({"scope":["health"],"binding_tier":"T1_emergency_necessity",)"
       R"("binding_legitimacy_source":"prior_will_proxy"})",
       "capacity_reversible_not_excluded"},
      {"a petitioner who found another domain", R"({"petitioner_key_id":"panel"})",
       "attester_conflicted"},
      {"a petitioner who found nothing", R"({"petitioner_key_id":"guardian"})", ""},
      {"no legitimacy source", R"({"binding_legitimacy_source":null})",
       "missing_legitimacy_source"},
      {"a legitimacy source outside the set", R"({"binding_legitimacy_source":"Prior_will_proxy"})",
       "missing_legitimacy_source"},
      {"a legitimacy source that is no string", R"({"binding_legitimacy_source":1})",
       "missing_legitimacy_source"},
      {"no valid_until", R"({"valid_until":null})", "missing_valid_until"},
      {"a valid_until that is a number", R"({"valid_until":20260701})", "missing_valid_until"},
      {"month 13", R"({"valid_until":"2026-13-01T00:00:00Z"})", "valid_until_unparseable"},
      {"exactly ninety days on", R"({"valid_until":"2026-08-30T12:00:00Z"})", ""},
      {"the same instant at another offset", R"({"valid_until":"2026-08-30T14:00:00+02:00"})", ""},
      {"one second past the cadence", R"({"valid_until":"2026-08-30T12:00:01Z"})",
       "valid_until_exceeds_review_cadence"},
      {"already lapsed", R"({"valid_until":"2026-01-01T00:00:00Z"})", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(reason(c.changes), c.reason) << c.name;
}

TEST_F(AdultIncapacity, TheGranterMustBeAnUnconflictedAdultUser) {
  // Only these two get key records; `ghost` stays unknown to the directory.
  dir_.key("agent", "agent");
  dir_.key("unaged", "user");
  EXPECT_EQ(reason("{}", "ghost"), "granter_not_adult_user");  // not "granter_unresolved"
  EXPECT_EQ(reason("{}", "agent"), "granter_not_adult_user");
  EXPECT_EQ(reason("{}", "unaged"), "granter_not_adult_user");
  // The panel is a proven adult user and so passes the test the other three fail. It is refused
  // because the findings about the ward are its own.
  EXPECT_EQ(reason("{}", "panel"), "attester_conflicted");
}

TEST_F(AdultIncapacity, OnlyLiveIncapacitatedFindingsCount) {
  KeysAndRows& dir = dir_;
  // Only the findings change: clear them and lay the case's own.
  const struct {
    const char* name;
    // Runs inside the loop below, after the previous case's rows are cleared, and not while the
    // table is being built.
    std::function<void()> lay;
    std::string reason;
  } cases[] = {
      {"no finding at all", [] {}, "target_is_self_sovereign"},
      {"an expired finding",
       [&] {
         // An expiry equal to `now` already counts as expired. With its only finding gone the ward
         // is an ordinary adult again, hence the self-sovereign reason rather than one about
         // scope.
         dir.about("ward", "panel", "capacity_assurance:panel:finance:incapacitated:v1")
             .expires_at = kNow;
       },
       "target_is_self_sovereign"},
      {"a capacitated finding",
       [&] { dir.about("ward", "panel", "capacity_assurance:panel:finance:capacitated:v1"); },
       "target_is_self_sovereign"},
      {"a scores row carrying the finding",
       [&] {
         // Here the finding is named by the envelope's `dimension`, not by the row type. Its
         // companion is laid in the usual form, which shows that the two forms combine.
         dir.about("ward", "panel", "scores",
                   base::json::parse(
                       R"({"dimension":"capacity_assurance:panel:finance:incapacitated:v1"})"));
         dir.about("ward", "panel", "capacity_assurance:reversible_excluded:finance:v1");
       },
       ""},
      {"a scores row whose dimension is no string",
       [&] { dir.about("ward", "panel", "scores", base::json::parse(R"({"dimension":5})")); },
       "target_is_self_sovereign"},
      {"a capacitated row does not cancel an incapacitated one",
       [&] {
         // One live incapacitated row is enough, even with an opposite finding by the same panel
         // for the same domain.
         dir.about("ward", "panel", "capacity_assurance:panel:finance:incapacitated:v1");
         dir.about("ward", "panel", "capacity_assurance:panel:finance:capacitated:v1");
         dir.about("ward", "panel", "capacity_assurance:reversible_excluded:finance:v1");
       },
       ""},
      {"an expired exclusion companion",
       [&] {
         // The finding itself stays live while its companion ended a day before `kNow`. Finance is
         // thus still an attested domain, and the refusal is about reversibility, not scope.
         dir.about("ward", "panel", "capacity_assurance:panel:finance:incapacitated:v1");
         dir.about("ward", "panel", "capacity_assurance:reversible_excluded:finance:v1")
             .expires_at = days(-1);
       },
       "capacity_reversible_not_excluded"},
  };
  for (const auto& c : cases) {
    // The prefix takes out findings and companions alike. The age rows have to stay: without them
    // the ward and the guardian would be of unknown age, and the cases would be refused for that
    // instead.
    std::erase_if(dir.rows, [](const Attestation& row) {
      return row.attestation_type.starts_with("capacity") || row.attestation_type == "scores";
    });
    c.lay();
    EXPECT_EQ(reason("{}"), c.reason) << c.name;
  }
}

TEST_F(AdultIncapacity, DirectoryFailuresPassUnchanged) {
  // Each entry names one read and the key it is made for. The two guardian reads are reached
  // although `kOwner` carries no scope, so the granter is looked up before a missing scope is
  // refused.
  for (const std::string read : {"lookup_public_key ward", "list_attestations_for ward",
                                 "lookup_public_key guardian", "list_attestations_for guardian"}) {
    // Assigned, not appended, so just one read fails in each round.
    dir_.fail = {read};
    // The lambda is called on the spot and turns the thrown error into a value, so the check below
    // can stand outside the `catch`.
    const FederationError error = [&] {
      try {
        check_user_target_steward_binding(dir_, binding("guardian", "ward", kOwner), kNow);
      } catch (const FederationError& e) {
        return e;
      }
      return FederationError::invalid_argument("passed");
    }();
    EXPECT_EQ(error.kind_token(), "federation_backend") << read << ": " << error.what();
  }
}

TEST(UserTargetStewardBinding, TheRefusalText) {
  KeysAndRows dir;
  // The granter `a` gets no key record, yet the reason is the target's age: for an unaged target
  // the granter's standing doesn't come into it.
  dir.key("unaged", "user");
  try {
    check_user_target_steward_binding(dir, binding("a", "unaged", kOwner), kNow);
    // `FAIL` records a fatal failure and returns from the test.
    FAIL() << "admitted";
  } catch (const FederationError& error) {
    EXPECT_EQ(error.kind_token(), "federation_user_target_steward_binding_forbidden");
    // The target key and the reason code are filled in; the explanation after them speaks of minor
    // guardianship even though the reason here is an unverified age.
    EXPECT_STREQ(error.what(),
                 "delegates_to to user-role target \"unaged\" refused (target_age_unverified): a "
                 "user-target steward-binding is admissible only as minor-guardianship \u2014 the "
                 "target MUST be a proven minor and the granter a proven adult user (VR 3.2 / VR "
                 "1.15.6 \u2014 an adult is un-stewardable; presumption of sovereignty for an "
                 "unverified age)");
  }
}

}  // namespace
}  // namespace fenra::federation::admission

#endif  // FENRA_UNSCRIPTED_DIRECTORY_AVAILABLE
