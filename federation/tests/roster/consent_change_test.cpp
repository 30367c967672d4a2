/*
 * Checks which key a replication grant names and when writing a row makes the owner's data be
 * re-wrapped to that key. put_attestation_with_consent_change takes the pair from a new grant
 * itself, or from the held grant that a withdraws, recants or supersedes row refers to. It then
 * runs the write it was given and calls the re-wrap hook once if the row was newly inserted. The
 * write and the hook are lambdas here, so nothing is stored and the calls can be counted.
 */
#include "fenra/federation/roster/consent_change.hpp"

#include <gtest/gtest.h>

#include <map>

#include "fenra/testing/directory_doubles.hpp"
#include "fenra/base/json/reader.hpp"
#include "fenra/base/log.hpp"

namespace fenra::federation::roster {
namespace {

using records::FederationError;
using Pairs = std::vector<std::pair<std::string, std::string>>;

// Fills what the consent rules are tested on: id, attester, type and envelope. The hashes and the
// attested key stay at their defaults.
records::Attestation row(std::string id, std::string type, std::string envelope,
                         std::string attester = "alice") {
  records::Attestation a;
  a.attestation_id = std::move(id);
  a.attesting_key_id = std::move(attester);
  a.attestation_type = std::move(type);
  a.attestation_envelope = base::json::parse(envelope);
  return a;
}

// Holds the rows that a reference can resolve to. With fail set, a lookup throws even for a row
// that is present.
class HeldRows : public fenra::testing::UnscriptedDirectory {
 public:
  std::map<std::string, records::Attestation> rows;
  bool fail = false;
  std::optional<records::Attestation> get_attestation(std::string_view id) const override {
    if (fail) throw FederationError::backend("get_attestation: down");
    const auto it = rows.find(std::string(id));
    return it == rows.end() ? std::nullopt : std::optional(it->second);
  }
};

// A string for_key_id at the top level is used; if it is absent or not a string, the one in
// payload is. There is no target when the key is the attester itself, the dimension has another
// version, no key is named or the envelope is not an object.
TEST(ConsentChangeTest, TheNamedKeyOfAReplicationGrant) {
  struct Case {
    const char* envelope;
    std::optional<std::string> target;
  };
  const Case cases[] = {
      {R"({"dimension":"consent:replication:v1","for_key_id":"bob"})", "bob"},
      {R"({"dimension":"consent:replication:v1","payload":{"for_key_id":"bob"}})", "bob"},
      {R"({"dimension":"consent:replication:v1","for_key_id":5,"payload":{"for_key_id":"bob"}})",
       "bob"},
      {R"({"dimension":"consent:replication:v1","for_key_id":"alice"})", std::nullopt},
      {R"({"dimension":"consent:replication:v2","for_key_id":"bob"})", std::nullopt},
      {R"({"dimension":"consent:replication:v1","payload":{}})", std::nullopt},
      {R"(["consent:replication:v1"])", std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(consent_replication_target(row("g", "consents", c.envelope)), c.target) << c.envelope;
  }
}

TEST(ConsentChangeTest, ANewRowThatChangesAConsentListRewrapsItsPairOnce) {
  HeldRows dir;
  dir.rows["g1"] =
      row("g1", "consents", R"({"dimension":"consent:replication:v1","for_key_id":"bob"})");
  // The same grant as g1, but made by eve, so a row attested by alice cannot change the consent
  // list behind it.
  dir.rows["g2"] =
      row("g2", "consents", R"({"dimension":"consent:replication:v1","for_key_id":"bob"})", "eve");
  struct Case {
    const char* name;
    records::Attestation offered;
    records::AttestationOutcome written;
    Pairs rewraps;
  };
  // Withdrawing g1 yields alice and bob, taken from the held grant, since the withdraws row names
  // no key itself.
  const Case cases[] = {
      {"a grant", dir.rows["g1"], records::AttestationOutcome::Inserted, {{"alice", "bob"}}},
      {"a grant already held", dir.rows["g1"], records::AttestationOutcome::AlreadyHeld, {}},
      {"withdraws of its own grant",
       row("w", "withdraws", R"({"references_attestation_id":"g1"})"),
       records::AttestationOutcome::Inserted,
       {{"alice", "bob"}}},
      {"recants of someone else's grant",
       row("r", "recants", R"({"references_attestation_id":"g2"})"),
       records::AttestationOutcome::Inserted,
       {}},
      {"supersedes of nothing held",
       row("s", "supersedes", R"({"references_attestation_id":"x"})"),
       records::AttestationOutcome::Inserted,
       {}},
  };
  for (const Case& c : cases) {
    Pairs rewraps;
    int writes = 0;
    // The offer is passed to the write exactly once in every case, whether or not a pair was
    // found.
    const auto outcome = put_attestation_with_consent_change(
        dir, {c.offered}, write_origin::Direct{},
        [&](const records::SignedAttestation&, const AttestationWriteOrigin&) {
          ++writes;
          return c.written;
        },
        [&](std::string_view owner, std::string_view to) { rewraps.emplace_back(owner, to); });
    EXPECT_EQ(outcome, c.written) << c.name;
    EXPECT_EQ(writes, 1) << c.name;
    EXPECT_EQ(rewraps, c.rewraps) << c.name;
  }
}

// The consent lookup must not block a write: if it fails, no pair is known, a log event is left
// and the row is still written.
TEST(ConsentChangeTest, AFailedLookupIsLoggedAndTheWriteGoesOnAndAFailedWriteRunsNoHook) {
  HeldRows dir;
  dir.fail = true;
  base::log::Capture capture;
  int rewraps = 0;
  const RewrapToNewRecipient count = [&](std::string_view, std::string_view) { ++rewraps; };
  EXPECT_EQ(
      put_attestation_with_consent_change(
          dir, {row("w", "withdraws", R"({"references_attestation_id":"g1"})")},
          write_origin::Direct{},
          [](const auto&, const auto&) { return records::AttestationOutcome::Inserted; }, count),
      records::AttestationOutcome::Inserted);
  const auto events = capture.events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].message, "consent list change: lookup failed (#963)");
  // The second field names the referenced row, not the row being written.
  EXPECT_EQ(events[0].fields.at(1), (base::log::EventField{"target", "g1"}));
  EXPECT_EQ(rewraps, 0);

  // Once inserted, this grant would re-wrap for alice and bob, so a count of 0 shows that the
  // exception left before the hook.
  const records::Attestation grant =
      row("g", "consents", R"({"dimension":"consent:replication:v1","for_key_id":"bob"})");
  EXPECT_THROW(put_attestation_with_consent_change(
                   dir, {grant}, write_origin::Direct{},
                   [](const auto&, const auto&) -> records::AttestationOutcome {
                     // The body only throws, so without the explicit return type the lambda would
                     // return void instead of an outcome.
                     throw FederationError::invalid_argument("refused by the gate");
                   },
                   count),
               FederationError);
  EXPECT_EQ(rewraps, 0);
}

}  // namespace
}  // namespace fenra::federation::roster
