// Which of a person's devices handles a session: the claim envelope's reading and liveness, the
// earliest-claim order, and the resolution over a directory whose devices are the person's
// occurrences (rows in vectors; a read named in `fail` throws).

#include "fenra/federation/operational/session_claims.hpp"

#include <gtest/gtest.h>

#include "fenra/testing/directory_doubles.hpp"

#if FENRA_UNSCRIPTED_DIRECTORY_AVAILABLE

#include <algorithm>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "fenra/base/json/reader.hpp"
#include "fenra/codecs/session_claim.hpp"
#include "fenra/records/federation_error.hpp"
#include "fenra/records/identity_occurrence.hpp"
#include "fenra/records/identity_occurrence_revocation.hpp"
#include "fenra/records/key_record.hpp"

namespace fenra::federation::operational {
namespace {

using base::json::Value;
using records::Attestation;
using records::FederationError;
using records::SessionClaim;
using namespace std::chrono_literals;

// Checks session claims from the envelope up to the winning device. First an envelope is read into
// a community, a session and a claim, then its liveness is judged against a fixed now, then the
// earliest claim is picked, with the smaller key winning a tie. The last tests run these rules
// together through resolve_session_claim over a directory in memory. All times are fixed texts
// parsed by at, so no result depends on the clock.
base::Instant at(std::string_view text) { return base::parse_rfc3339(text); }
const base::Instant kNow = at("2026-05-01T10:00:30Z");
// Together with kNow this puts the limit at 09:59:30: a claim made at that instant is already
// stale.
constexpr std::chrono::nanoseconds kTtl = 60s;

// The extra text is spliced in as it stands before the closing brace, so it must be empty or begin
// with a comma.
Value claim_envelope(std::string_view claimed_at, std::string_view community = "c1",
                     std::string_view session = "s1", std::string_view extra = "") {
  return base::json::parse(R"({"dimension":"session:claim:v1","community_id":")" +
                           std::string(community) + R"(","session_id":")" + std::string(session) +
                           R"(","claimed_at":")" + std::string(claimed_at) + "\"" +
                           std::string(extra) + "}");
}

// An incomplete envelope gives nullopt and not an error. The complete one has no dimension and
// still reads, so checking the dimension is left to the caller.
TEST(SessionClaimEnvelope, ReadsOnlyCompleteClaims) {
  struct Case {
    const char* name;
    const char* envelope;
    bool reads;
  };
  const Case cases[] = {
      {"complete", R"({"community_id":"c","session_id":"s","claimed_at":"2026-05-01T10:00:00Z"})",
       true},
      {"not an object", R"(["c","s"])", false},
      {"empty community",
       R"({"community_id":"","session_id":"s","claimed_at":"2026-05-01T10:00:00Z"})", false},
      {"session not a string",
       R"({"community_id":"c","session_id":7,"claimed_at":"2026-05-01T10:00:00Z"})", false},
      {"claimed_at unparsable", R"({"community_id":"c","session_id":"s","claimed_at":"yesterday"})",
       false},
      {"claimed_at missing", R"({"community_id":"c","session_id":"s"})", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::optional<codecs::ParsedSessionClaim> claim =
        codecs::parse_session_claim(base::json::parse(c.envelope), "node");
    EXPECT_EQ(claim.has_value(), c.reads);
    if (claim) {
      // The claimant is the key passed as the second argument, since the envelope itself names
      // none.
      EXPECT_EQ(*claim, (codecs::ParsedSessionClaim{
                            "c", "s", SessionClaim{"node", at("2026-05-01T10:00:00Z")}}));
    }
  }
}

TEST(SessionClaimEnvelope, LivenessByValidUntilOrTimeToLive) {
  struct Case {
    const char* name;
    const char* claimed_at;
    const char* extra;
    bool live;
  };
  // Without valid_until a claim lives while it is less than 60 seconds old, so 09:59:31 is live
  // and 09:59:30 is not. When valid_until is present it decides alone: it keeps a claim of
  // 09:00:00 alive, and an unreadable one ends a claim just one second old.
  const Case cases[] = {
      {"within the ttl", "2026-05-01T09:59:31Z", "", true},
      {"exactly the ttl old", "2026-05-01T09:59:30Z", "", false},
      {"one nanosecond short of the ttl", "2026-05-01T09:59:30.000000001Z", "", true},
      {"claimed in the future", "2026-05-01T11:00:00Z", "", true},
      {"valid_until ahead outlives the ttl", "2026-05-01T09:00:00Z",
       R"(,"valid_until":"2026-05-01T10:00:31Z")", true},
      {"valid_until equal to now", "2026-05-01T10:00:29Z",
       R"(,"valid_until":"2026-05-01T10:00:30Z")", false},
      {"valid_until not a string", "2026-05-01T10:00:29Z", R"(,"valid_until":5)", false},
      {"valid_until unparsable", "2026-05-01T10:00:29Z", R"(,"valid_until":"soon")", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Value envelope = claim_envelope(c.claimed_at, "c1", "s1", c.extra);
    const std::optional<codecs::ParsedSessionClaim> claim =
        codecs::parse_session_claim(envelope, "node");
    // An ASSERT, because the claim is dereferenced on the next line.
    ASSERT_TRUE(claim);
    EXPECT_EQ(codecs::session_claim_is_live(envelope, *claim, kNow, kTtl), c.live);
  }
}

TEST(EarliestSessionClaim, EarliestThenSmallerKeyThenFirstMet) {
  const base::Instant t = at("2026-05-01T10:00:00Z");
  EXPECT_EQ(records::earliest_session_claim({}), std::nullopt);
  // The instant outranks the key: B is half a second earlier and wins although A sorts first.
  const std::vector<SessionClaim> by_instant{{"A", at("2026-05-01T10:00:01Z")},
                                             {"B", at("2026-05-01T10:00:00.5Z")}};
  EXPECT_EQ(records::earliest_session_claim(by_instant)->claimant_key_id, "B");
  // The key a sorts first but claims two seconds later, so it is out. Between the two at the same
  // instant a9 beats b1, although it is listed second.
  const std::vector<SessionClaim> by_key{{"b1", t}, {"a9", t}, {"a", at("2026-05-01T10:00:02Z")}};
  EXPECT_EQ(records::earliest_session_claim(by_key)->claimant_key_id, "a9");
  // A key that is a prefix of another counts as the smaller one.
  const std::vector<SessionClaim> prefix{{"ab", t}, {"a", t}};
  EXPECT_EQ(records::earliest_session_claim(prefix)->claimant_key_id, "a");
}

// The person "u" (a user key) with its devices as occurrences.
class DeviceDirectory : public fenra::testing::UnscriptedDirectory {
 public:
  std::vector<Attestation> rows;
  // The transparent comparator lets find take a string_view without building a string.
  std::map<std::string, records::KeyRecord, std::less<>> keys;
  std::vector<records::IdentityOccurrence> occurrences;
  // An entry is the read's name, a space and the key asked for, such as "list_attestations_for
  // phone". One device's read can thus fail while the same read for another succeeds.
  std::set<std::string> fail;

  std::optional<records::KeyRecord> lookup_public_key(std::string_view key) const override {
    check("lookup_public_key", key);
    const auto it = keys.find(key);
    return it == keys.end() ? std::nullopt : std::optional(it->second);
  }
  std::vector<Attestation> list_attestations_for(std::string_view key) const override {
    check("list_attestations_for", key);
    std::vector<Attestation> out;
    for (const Attestation& a : rows) {
      if (a.attested_key_id == key) out.push_back(a);
    }
    return out;
  }
  std::vector<Attestation> list_attestations_by(std::string_view key) const override {
    check("list_attestations_by", key);
    std::vector<Attestation> out;
    for (const Attestation& a : rows) {
      if (a.attesting_key_id == key) out.push_back(a);
    }
    return out;
  }
  std::vector<records::IdentityOccurrence> list_identity_occurrences_for(
      std::string_view key) const override {
    check("list_identity_occurrences_for", key);
    std::vector<records::IdentityOccurrence> out;
    for (const auto& o : occurrences) {
      if (o.identity_key_id == key) out.push_back(o);
    }
    return out;
  }
  std::vector<records::IdentityOccurrence> list_identity_occurrences_by_occurrence_key(
      std::string_view key) const override {
    check("list_identity_occurrences_by_occurrence_key", key);
    std::vector<records::IdentityOccurrence> out;
    for (const auto& o : occurrences) {
      if (o.occurrence_key_id == key) out.push_back(o);
    }
    return out;
  }
  std::vector<records::IdentityOccurrenceRevocation> list_identity_occurrence_revocations_for(
      std::string_view) const override {
    // No revocations, so no device added here is withdrawn. This read does not consult fail.
    return {};
  }

  // Only the person has a key record. Devices exist as occurrences, and looking up their keys
  // gives nullopt.
  DeviceDirectory() {
    records::KeyRecord user;
    user.key_id = "u";
    user.identity_type = "user";
    keys["u"] = user;
  }
  void device(const std::string& id) {
    records::IdentityOccurrence o;
    o.identity_key_id = "u";
    o.occurrence_key_id = id;
    o.asserted_at = at("2026-01-01T00:00:00Z");
    occurrences.push_back(o);
  }
  // Attester and subject are separate so that a test can make a claim by one key about another.
  // Ids come from the row count and stay unique as long as rows are only added.
  void claim(const std::string& by, const std::string& about, Value envelope) {
    Attestation a;
    a.attestation_id = "att-" + std::to_string(rows.size());
    a.attestation_type = "session_claim";
    a.attesting_key_id = by;
    a.attested_key_id = about;
    a.attestation_envelope = std::move(envelope);
    // The same for all rows, so the order between claims can come only from claimed_at in their
    // envelopes.
    a.asserted_at = at("2026-05-01T10:00:00Z");
    rows.push_back(std::move(a));
  }

 private:
  void check(const char* read, std::string_view arg) const {
    if (fail.contains(std::string(read) + " " + std::string(arg))) {
      throw FederationError::backend(std::string(read) + " failed");
    }
  }
};

std::optional<SessionClaim> resolve(const DeviceDirectory& dir) {
  return resolve_session_claim(dir, "u", "c1", "s1", kNow, kTtl);
}

TEST(ResolveSessionClaim, TheEarliestLiveClaimOfThePersonsDevicesWins) {
  DeviceDirectory dir;
  dir.device("a9");
  dir.device("b1");
  dir.device("phone");
  EXPECT_EQ(resolve(dir), std::nullopt);  // no claims

  // Both claims are made at the same instant and b1 is stored first, so the expected a9 can win
  // only by its smaller key.
  dir.claim("b1", "b1", claim_envelope("2026-05-01T10:00:10Z"));
  dir.claim("a9", "a9", claim_envelope("2026-05-01T10:00:10Z"));
  // Earlier, but not a claim to count: another community, another session, stale, about another
  // key, by another key, another dimension, malformed.
  dir.claim("phone", "phone", claim_envelope("2026-05-01T10:00:01Z", "c2", "s1"));
  dir.claim("phone", "phone", claim_envelope("2026-05-01T10:00:01Z", "c1", "s2"));
  dir.claim("phone", "phone", claim_envelope("2026-05-01T09:00:00Z"));
  // Claims about another key fail in both directions: this one is by phone about b1, and the next
  // is by b1 about phone. A device counts only when it speaks for itself.
  dir.claim("phone", "b1", claim_envelope("2026-05-01T10:00:01Z"));
  dir.claim("b1", "phone", claim_envelope("2026-05-01T10:00:01Z"));
  // Complete in all its fields, so the v2 dimension is the only ground for passing it over.
  dir.claim("phone", "phone",
            base::json::parse(R"({"dimension":"session:claim:v2","community_id":"c1",)"
                              R"("session_id":"s1","claimed_at":"2026-05-01T10:00:01Z"})"));
  dir.claim("phone", "phone",
            base::json::parse(R"({"dimension":"session:claim:v1","community_id":"c1",)"
                              R"("session_id":"s1","claimed_at":"soon"})"));
  // A claim by a key that is not one of the person's devices.
  dir.claim("stranger", "stranger", claim_envelope("2026-05-01T10:00:00Z"));
  // Most of the claims passed over are dated before 10:00:10, so counting just one of them would
  // change this winner.
  EXPECT_EQ(resolve(dir), (SessionClaim{"a9", at("2026-05-01T10:00:10Z")}));

  // Half a second ahead of a9, this claim wins. The phone is therefore a valid device, and its
  // earlier claims were dropped for their own defects.
  dir.claim("phone", "phone", claim_envelope("2026-05-01T10:00:09.5Z"));
  EXPECT_EQ(resolve(dir), (SessionClaim{"phone", at("2026-05-01T10:00:09.5Z")}));
}

// With a9's claim readable, skipping the failed read would name a9 even though phone might hold an
// earlier claim. The error keeps two devices from both taking the session on partial knowledge.
TEST(ResolveSessionClaim, AFailedReadIsAnErrorNotUnclaimed) {
  // One failure hits the list of the person's devices, the other the claims of a single device.
  for (const char* failing : {"list_identity_occurrences_for u", "list_attestations_for phone"}) {
    SCOPED_TRACE(failing);
    DeviceDirectory dir;
    dir.device("a9");
    dir.device("phone");
    dir.claim("a9", "a9", claim_envelope("2026-05-01T10:00:10Z"));
    dir.fail.insert(failing);
    EXPECT_THROW(resolve(dir), FederationError);
  }
}

}  // namespace
}  // namespace fenra::federation::operational

#endif  // FENRA_UNSCRIPTED_DIRECTORY_AVAILABLE
