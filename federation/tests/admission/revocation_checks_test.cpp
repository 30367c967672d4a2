// The pure rules of a key revocation's admission: the envelope binding of its typed columns, the
// history bound, the scrub ceiling at its boundary and the closed region set.

#include <gtest/gtest.h>

#include <cctype>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "federation/tests/trust_root/trust_root_test_support.hpp"
#include "fenra/base/encoding.hpp"
#include "fenra/base/json/reader.hpp"
#include "fenra/base/json/value.hpp"
#include "fenra/federation/accord/evidence_admission.hpp"
#include "fenra/federation/admission/revocation_admission.hpp"
#include "fenra/records/federation_error.hpp"
#include "fenra/records/key_registration.hpp"
#include "fenra/records/revocation.hpp"

namespace fenra::federation::admission {
namespace {

namespace json = base::json;
using records::FederationError;
using records::RevocationBoundReason;

// Tests the checks a key revocation passes on admission, plus the digest of a withdrawal payload,
// mostly with pure functions over one in-memory record. A test starts from a revocation whose
// envelope agrees with its typed columns, changes one or two values, and expects either silence or
// a FederationError with a given kind and text. Binding compares written forms, while the history
// bound compares instants, so the same moment spelled differently can fail one and pass the other.
// The authority test alone needs a directory, since it looks at registered keys and the node's
// identity.
base::Instant at(std::string_view text) { return base::parse_rfc3339(text); }

// The baseline that passes the binding check. Its envelope repeats all eight columns, with JSON
// null for the unset revoked_key_id and reason, and instants written with a +00:00 offset. The
// half second appears as .500, the form the check derives from the typed instant. A change to a
// column here needs the same change in the envelope text.
records::Revocation bound_revocation() {
  records::Revocation r;
  r.revocation_id = "rev-1";
  r.revoked_key_sha256_ed25519_raw = std::string(64, 'a');
  r.revoking_key_id = "k";
  r.revoked_at = at("2026-04-30T00:00:00Z");
  r.effective_at = at("2026-04-30T12:00:00.5Z");
  r.scrub_timestamp = at("2026-05-01T00:00:00Z");
  r.revocation_envelope = json::parse(
      R"({"revocation_id":"rev-1","revoked_key_id":null,"revoked_key_sha256_ed25519_raw":")" +
      std::string(64, 'a') +
      R"(","revoking_key_id":"k","reason":null,"revoked_at":"2026-04-30T00:00:00+00:00",)"
      R"("effective_at":"2026-04-30T12:00:00.500+00:00","scrub_timestamp":"2026-05-01T00:00:00+00:00"})");
  return r;
}

// Runs the body and returns a copy of the error it throws. If nothing is thrown, it records a test
// failure and returns a placeholder backend error, so the caller's later expectations still run
// and fail visibly instead of crashing. Exceptions of other types pass through.
template <typename Body>
FederationError refusal(Body body) {
  try {
    body();
  } catch (const FederationError& error) {
    return error;
  }
  ADD_FAILURE() << "no refusal";
  return FederationError::backend("none");
}

TEST(RevocationChecks, TheBinderWritesWhatTheCheckReadsWithInstantsCutToMilliseconds) {
  records::Revocation r;
  r.revocation_id = "rev-2";
  r.revoked_key_id = "k-sub";
  r.revoked_key_sha256_ed25519_raw = std::string(64, 'b');
  r.revoking_key_id = "k";
  r.reason = "compromised";
  // The binder shortens the typed columns as well as the envelope text: .123456789 becomes .123,
  // and .000999 in the scrub timestamp drops to a whole second. Shortening one side alone would
  // leave the row failing its own binding check.
  r.revoked_at = at("2026-04-30T00:00:00.123456789Z");
  r.effective_at = r.revoked_at;
  r.scrub_timestamp = at("2026-05-01T00:00:00.000999Z");
  r.revocation_envelope = json::parse(R"({"reason":"compromised","delegation_id":"d"})");
  bind_revocation_subject(r);
  EXPECT_NO_THROW(check_revocation_envelope_binding(r));
  EXPECT_EQ(r.revoked_at, at("2026-04-30T00:00:00.123Z"));
  EXPECT_EQ(r.scrub_timestamp, at("2026-05-01T00:00:00Z"));
  // Members already there keep their place; the binding follows them.
  const json::Object& envelope = r.revocation_envelope.as_object();
  // Eight bound columns plus delegation_id make nine. The reason was in the envelope beforehand
  // and is one of the eight, so it is not added twice.
  ASSERT_EQ(envelope.size(), 9u);
  EXPECT_EQ(envelope.members()[0].first, "reason");
  EXPECT_EQ(envelope.members()[1].first, "delegation_id");
  EXPECT_EQ(envelope.find("revoked_at")->as_string(), "2026-04-30T00:00:00.123+00:00");
  EXPECT_EQ(envelope.find("revoked_key_id")->as_string(), "k-sub");

  records::Revocation unbindable = r;
  // A JSON string has no members to write the columns into, so the binder must refuse it rather
  // than replace it.
  unbindable.revocation_envelope = json::Value("a string");
  const FederationError refused = refusal([&] { bind_revocation_subject(unbindable); });
  EXPECT_EQ(std::string(refused.what()),
            "invalid argument: revocation rev-2: revocation_envelope must be a JSON object to "
            "carry the signed subject binding (FenraPersist#659)");
  EXPECT_EQ(unbindable.revoked_at, r.revoked_at);
}

TEST(RevocationChecks, EnvelopeBindingNamesTheFirstUnboundColumn) {
  EXPECT_NO_THROW(check_revocation_envelope_binding(bound_revocation()));

  records::Revocation none = bound_revocation();
  // An object with none of the eight members gets the collective message instead of one about a
  // single missing member. The column it names is revoked_key_id, although revocation_id comes
  // first in the list.
  none.revocation_envelope = json::parse(R"({"unrelated":1})");
  const FederationError unnamed = refusal([&] { check_revocation_envelope_binding(none); });
  EXPECT_EQ(unnamed.kind_token(), "federation_revocation_envelope_unbound");
  EXPECT_NE(std::string(unnamed.what())
                .find("typed column `revoked_key_id` is not bound to the signed "
                      "`revocation_envelope` \xE2\x80\x94 the signed `revocation_envelope` binds "
                      "NONE of [\"revocation_id\", \"revoked_key_id\", "
                      "\"revoked_key_sha256_ed25519_raw\", \"revoking_key_id\", \"reason\", "
                      "\"revoked_at\", \"effective_at\", \"scrub_timestamp\"]"),
            std::string::npos)
      << unnamed.what();

  // A "Z" spelling of the same instant does not bind; a long value is cut to 44 characters.
  records::Revocation zulu = bound_revocation();
  zulu.revocation_envelope.as_object().set("revoked_at", json::Value("2026-04-30T00:00:00Z"));
  EXPECT_NE(std::string(refusal([&] { check_revocation_envelope_binding(zulu); }).what())
                .find("column is \"2026-04-30T00:00:00+00:00\", the signed envelope says "
                      "\"2026-04-30T00:00:00Z\""),
            std::string::npos);
  records::Revocation long_reason = bound_revocation();
  // The length is counted on the quoted JSON text: 60 letters and two quotes give 62 characters.
  // Keeping 44 of them leaves the opening quote and 43 letters, which is why the expected text
  // repeats the letter 43 times.
  long_reason.reason = std::string(60, 'r');
  const std::string text = refusal([&] { check_revocation_envelope_binding(long_reason); }).what();
  EXPECT_NE(text.find("column is \"" + std::string(43, 'r') +
                      "\xE2\x80\xA6\" (62 chars), the "
                      "signed envelope says null"),
            std::string::npos)
      << text;

  // Typed instants finer than a microsecond never bind, even when the envelope repeats them.
  records::Revocation fine = bound_revocation();
  // Column and envelope agree to the nanosecond here, so the refusal can come only from the
  // precision rule and not from a mismatch.
  fine.scrub_timestamp = at("2026-05-01T00:00:00.000000001Z");
  fine.revocation_envelope.as_object().set("scrub_timestamp",
                                           json::Value("2026-05-01T00:00:00.000000001+00:00"));
  const FederationError precise = refusal([&] { check_revocation_envelope_binding(fine); });
  EXPECT_NE(std::string(precise.what()).find("typed column `scrub_timestamp`"), std::string::npos);
  EXPECT_NE(std::string(precise.what()).find("carries sub-microsecond precision"),
            std::string::npos);
}

// Each envelope fault is named by the first failing column in column order, with the whole
// refusal text as the error kind displays it (the revocation id quoted).
TEST(RevocationChecks, EnvelopeFaultsNameTheirColumnInColumnOrder) {
  // The order in this list is also the order in which columns are tested, so it decides which
  // column is named when several are wrong.
  const std::string names =
      "[\"revocation_id\", \"revoked_key_id\", \"revoked_key_sha256_ed25519_raw\", "
      "\"revoking_key_id\", \"reason\", \"revoked_at\", \"effective_at\", \"scrub_timestamp\"]";
  const std::string none =
      "the signed `revocation_envelope` binds NONE of " + names +
      ". ALL of them are REQUIRED (`reason` as JSON null when the column is unset), and no "
      "subset is tolerated \u2014 an unbound revocation de-admits whichever key it is pasted onto";
  const auto missing = [](const std::string& column) {
    return "signed envelope carries no `" + column +
           "`. REQUIRED, not check-if-present \u2014 an optional check is skippable by omission, "
           "which is the whole attack";
  };
  // The returned closure keeps just the pointer to the name, which is sound because the callers
  // pass string literals.
  const auto erase = [](const char* name) {
    return [name](records::Revocation& r) { r.revocation_envelope.as_object().erase(name); };
  };
  struct Case {
    const char* name;
    // Applied to a fresh baseline in each case, so a case describes nothing but its departure from
    // a valid record.
    std::function<void(records::Revocation&)> change;
    std::string column;
    std::string detail;
  };
  const std::vector<Case> cases = {
      {"an empty object", [](auto& r) { r.revocation_envelope = json::Object{}; },
       "revoked_key_id", none},
      {"a string", [](auto& r) { r.revocation_envelope = json::Value("rev-1"); }, "revoked_key_id",
       none},
      {"seven of eight", erase("revoking_key_id"), "revoking_key_id", missing("revoking_key_id")},
      {"an unset reason left out", erase("reason"), "reason", missing("reason")},
      {"another id and no reason",
       [](auto& r) {
         // Two faults at once: the changed revocation_id precedes the missing reason in column
         // order, so the mismatch is reported and the omission is not.
         r.revocation_envelope.as_object().set("revocation_id", json::Value("rev-2"));
         r.revocation_envelope.as_object().erase("reason");
       },
       "revocation_id", "column is \"rev-1\", the signed envelope says \"rev-2\""},
      {"a set reason signed as null", [](auto& r) { r.reason = "compromised"; }, "reason",
       "column is \"compromised\", the signed envelope says null"},
      {"a long string",
       [](auto& r) {
         // The 200 letters and two quotes make the 202 characters in the message. The column value
         // "k" is short and appears whole, so shortening applies to each side separately.
         r.revocation_envelope.as_object().set("revoking_key_id", json::Value(std::string(200, 'k')));
       },
       "revoking_key_id",
       "column is \"k\", the signed envelope says \"" + std::string(43, 'k') +
           "\u2026\" (202 chars)"},
      {"a half second written with three digits only as the column form",
       [](auto& r) {
         // .5 and .500 are the same instant, but the signed text must equal the column's written
         // form, so the shorter spelling is refused.
         r.revocation_envelope.as_object().set("effective_at",
                                               json::Value("2026-04-30T12:00:00.5+00:00"));
       },
       "effective_at",
       "column is \"2026-04-30T12:00:00.500+00:00\", the signed envelope says "
       "\"2026-04-30T12:00:00.5+00:00\""},
      {"nanoseconds below the microsecond",
       [](auto& r) {
         // Both sides carry the same nine digits, so they match as text. The precision message
         // takes the place of the mismatch message.
         r.effective_at = at("2026-04-30T12:00:00.500000123Z");
         r.revocation_envelope.as_object().set(
             "effective_at", json::Value("2026-04-30T12:00:00.500000123+00:00"));
       },
       "effective_at",
       "signed instant 2026-04-30T12:00:00.500000123+00:00 carries sub-microsecond precision, "
       "which postgres TIMESTAMPTZ cannot store \u2014 the row would fail its own binding after "
       "a round-trip, and `effective_at` orders the standing fold, so the same sequence would be "
       "a strict order on sqlite/memory and a TIE on postgres. Truncate to microseconds at the "
       "producer"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    records::Revocation r = bound_revocation();
    c.change(r);
    const FederationError error = refusal([&] { check_revocation_envelope_binding(r); });
    EXPECT_EQ(error.kind_token(), "federation_revocation_envelope_unbound");
    // Comparing the entire text fixes the wording around the column and the detail too, so a
    // change to the message must be made here for all cases at once.
    EXPECT_EQ(std::string(error.what()),
              "revocation \"rev-1\": typed column `" + c.column +
                  "` is not bound to the signed `revocation_envelope` \u2014 " + c.detail +
                  ". The scrub signature covers that envelope only, so an unbound column is "
                  "authored by whoever relayed the row, not by whoever signed it \u2014 and "
                  "`revoked_key_id` unbound means one signed revocation de-admits ANY key it is "
                  "pasted onto (FenraPersist#659)");
  }

  // A set reason binds once the envelope signs it; an instant cut to the microsecond binds.
  records::Revocation reasoned = bound_revocation();
  // The column and the signed member are set together. Setting the column alone is the refused
  // case "a set reason signed as null" in the table above.
  reasoned.reason = "compromised";
  reasoned.revocation_envelope.as_object().set("reason", json::Value("compromised"));
  EXPECT_NO_THROW(check_revocation_envelope_binding(reasoned));
  records::Revocation micro = bound_revocation();
  // One microsecond past the half second is the finest step the check accepts, and its written
  // form takes six digits where the baseline's takes three.
  micro.effective_at = at("2026-04-30T12:00:00.500001Z");
  micro.revocation_envelope.as_object().set("effective_at",
                                            json::Value("2026-04-30T12:00:00.500001+00:00"));
  EXPECT_NO_THROW(check_revocation_envelope_binding(micro));
}

// Digests of the canonical payload texts, computed apart with SHA-256 over the RFC 8785 form.
TEST(WithdrawalPayload, DigestsTheCanonicalObjectWithTheSuccessorOnlyWhenGiven) {
  using accord::canonical_withdrawal_payload;
  // The three calls separate an absent successor from an empty one: for the same action and key,
  // nullopt and "" give different digests. Treating the empty string as absent would change the
  // payload that is hashed.
  EXPECT_EQ(canonical_withdrawal_payload("withdraw_canonical", "k1", std::nullopt),
            "b4a8e80eef7eb992f40d2182d9c2d870475a7e4d150995c555278845e4439482");
  EXPECT_EQ(canonical_withdrawal_payload("withdraw_canonical", "k1", ""),
            "94a4e77d227afe9557041ce5b9ee4ae3f7048e7a2375df7e2aabb0f0cfed1141");
  EXPECT_EQ(canonical_withdrawal_payload("withdraw_role:steward", "k1", "k2"),
            "e7db612c960f6c23c57cbaf42062185fd5b5bc2ab1faea1ec0d3f8cae709c679");
}

TEST(RevocationChecks, HistoryBoundCodes) {
  struct Case {
    const char* name;
    std::optional<std::string> typed;
    // An absent optional leaves the member out of the envelope, while an optional holding a JSON
    // null writes it as null. With no typed bound, both count as no bound.
    std::optional<json::Value> signed_member;
    std::optional<RevocationBoundReason> refused;
  };
  // Agreement is judged on instants: 02:00 at offset +02:00 equals 00:00 UTC and passes. The limit
  // is inclusive, so a bound equal to effective_at at 12:00:00.5 is accepted and one a microsecond
  // later is refused. The sub-microsecond row agrees on both sides and lies well before
  // effective_at, which leaves precision as its one fault.
  const std::vector<Case> cases = {
      {"both absent", std::nullopt, std::nullopt, std::nullopt},
      {"both absent, envelope null", std::nullopt, json::Value(nullptr), std::nullopt},
      {"agreeing in two notations", "2026-04-01T00:00:00Z",
       json::Value("2026-04-01T02:00:00+02:00"), std::nullopt},
      {"at effective_at", "2026-04-30T12:00:00.5Z", json::Value("2026-04-30T12:00:00.5Z"),
       std::nullopt},
      {"typed only", "2026-04-01T00:00:00Z", std::nullopt,
       RevocationBoundReason::EnvelopeBoundAbsent},
      {"envelope only", std::nullopt, json::Value("2026-04-01T00:00:00Z"),
       RevocationBoundReason::TypedBoundAbsent},
      {"diverging", "2026-04-01T00:00:00Z", json::Value("2026-04-01T00:00:01Z"),
       RevocationBoundReason::TypedBoundDiverges},
      {"not a text", "2026-04-01T00:00:00Z", json::Value(json::Number{"5"}),
       RevocationBoundReason::BoundNotRfc3339},
      {"not an instant", "2026-04-01T00:00:00Z", json::Value("yesterday"),
       RevocationBoundReason::BoundNotRfc3339},
      {"after effective_at", "2026-04-30T12:00:00.500001Z",
       json::Value("2026-04-30T12:00:00.500001Z"), RevocationBoundReason::BoundAfterEffective},
      {"below a microsecond", "2026-04-01T00:00:00.000000001Z",
       json::Value("2026-04-01T00:00:00.000000001Z"), RevocationBoundReason::BoundSubMicrosecond},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    records::Revocation r = bound_revocation();
    // Typed and signed values are set independently, which is what lets a case have one without
    // the other or make them differ. The baseline carries neither.
    if (c.typed) r.revoked_after = at(*c.typed);
    if (c.signed_member) r.revocation_envelope.as_object().set("revoked_after", *c.signed_member);
    if (!c.refused) {
      EXPECT_NO_THROW(check_revocation_bound(r));
      continue;
    }
    const FederationError error = refusal([&] { check_revocation_bound(r); });
    EXPECT_EQ(error.kind_token(), "federation_revocation_bound_invalid");
    // The refusals share one kind token, so the reason in the payload is what distinguishes them.
    // std::get throws if the payload holds another alternative, which ends the test at that point.
    EXPECT_EQ(std::get<records::federation_error::RevocationBoundInvalid>(error.payload()).reason,
              *c.refused);
  }
}

TEST(RevocationChecks, ScrubCeilingAndRegion) {
  records::Revocation r = bound_revocation();
  const base::Instant now = at("2026-05-01T00:00:00Z");
  // Five minutes past now is exactly the 300 seconds of tolerance and is still accepted; one
  // nanosecond more is refused. The message reports that excess as 300s ahead, because the lead is
  // shown in whole seconds.
  r.scrub_timestamp = at("2026-05-01T00:05:00Z");
  EXPECT_NO_THROW(check_revocation_scrub_ceiling(r, now, kRevocationScrubToleranceSeconds));
  r.scrub_timestamp = at("2026-05-01T00:05:00.000000001Z");
  const FederationError skew =
      refusal([&] { check_revocation_scrub_ceiling(r, now, kRevocationScrubToleranceSeconds); });
  EXPECT_EQ(skew.kind_token(), "federation_revocation_scrub_skew");
  EXPECT_NE(std::string(skew.what()).find(" is 300s ahead of this node's clock, beyond the 300s"),
            std::string::npos)
      << skew.what();

  for (const char* region : {"us", "eu", "apac"}) EXPECT_NO_THROW(check_observed_region(region));
  // Regions are matched exactly, with no case folding or trimming: "US" and "eu " with a trailing
  // space are refused just as an unknown or empty name is.
  for (const char* region : {"US", "", "emea", "eu "}) {
    EXPECT_EQ(refusal([&] { check_observed_region(region); }).kind_token(),
              "federation_region_rejected");
  }

  // Without an earlier instant there is nothing to roll back from. Otherwise the third argument
  // must be strictly later than the second: a microsecond later passes, and an equal instant is
  // refused.
  EXPECT_NO_THROW(check_revocation_rollback("s", std::nullopt, now));
  EXPECT_NO_THROW(check_revocation_rollback("s", at("2026-04-30T23:59:59.999999Z"), now));
  EXPECT_EQ(refusal([&] { check_revocation_rollback("s", now, now); }).kind_token(),
            "federation_revocation_rollback");
}

TEST(RevocationAuthority, AKeyRevokesItselfByExactDigestAndAnyOtherNeedsSlash) {
  trust_root::testing::TrustDirectory dir;
  const trust_root::testing::Signer own("own-key", 7);
  dir.add_key(own.record());
  // Hex of the SHA-256 over the registered Ed25519 public key. Self-revocation is recognised by
  // comparing this text with the record's digest column, not by comparing key ids.
  const std::string digest =
      base::hex_encode(records::ed25519_pubkey_sha256(own.record().pubkey_ed25519_base64));
  records::Revocation r = bound_revocation();
  r.revoking_key_id = "own-key";
  r.revoked_key_sha256_ed25519_raw = digest;
  // Self-revocation needs no trust root: this directory has no node identity.
  EXPECT_NO_THROW(check_revocation_authority(dir, r));

  std::string upper = digest;
  // The cast to unsigned char keeps toupper within its defined input range. Digits stay as they
  // are, and the letters alone make the text differ.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  struct Case {
    const char* name;
    std::string revoker, revoked;
    std::optional<std::string> node;
    std::string kind;
    std::string text;
  };
  // The first case leaves the node identity unset, so a digest that fails the exact match falls
  // through to the slash lookup and stops at the missing identity. The second sets the identity,
  // so the lookup runs and finds that "stranger" has no standing over the digest.
  const std::vector<Case> cases = {
      {"an upper-case digest is another key", "own-key", upper, std::nullopt,
       "federation_node_identity_unset",
       "check_revocation_authority must re-derive authority against this node's own trust root, "
       "but this directory has no node identity — call set_node_key_id() (needed for: "
       "resolving the revoker's slash conferral against this node's own trust root)"},
      {"an unregistered revoker without slash", "stranger", digest, "own-key",
       "federation_delegated_scope_unauthorized",
       "moderation emission by signer \"stranger\" over target \"" + digest +
           "\" is not admitted: signer is neither a \"slash\" duty-holder as-self nor reached by "
           "an steward-bound duty-holder via a live \"slash\"-scoped delegates_to chain (MRG "
           "§11.10)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The directory and the record are shared between cases, so node key, revoker and digest are
    // all assigned on each pass. Skipping one would carry the previous case's value over.
    dir.node_key = c.node;
    r.revoking_key_id = c.revoker;
    r.revoked_key_sha256_ed25519_raw = c.revoked;
    const FederationError error = refusal([&] { check_revocation_authority(dir, r); });
    EXPECT_EQ(error.kind_token(), c.kind);
    EXPECT_EQ(std::string(error.what()), c.text);
  }
}

}  // namespace
}  // namespace fenra::federation::admission
