// The de-admission rule over a directory of rows the node issued, at an instant the test gives:
// the rows it reads, the instant at which a row lapses, the first standing row deciding, and a
// failed read refusing the write.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "fenra/federation/admission/attestation_rules.hpp"
#include "fenra/records/federation_error.hpp"
#include "fenra/testing/null_accessors_directory.hpp"

namespace fenra::federation::admission {
namespace {

using base::json::Object;
using base::json::Value;
using records::Attestation;
using records::FederationError;
using ::testing::ElementsAre;

// Checks when a de-admission row issued by the node refuses a peer's inbound write, with an
// in-memory directory in place of a store. A test fills the directory's rows, hands it to
// check_peer_de_admission with an inbound row, the node's key "self" and a fixed instant, and
// takes a thrown FederationError as the refusal. The directory logs its reads, so a test can also
// tell which query the rule used. Fixed instants keep the expiry boundary exact and independent of
// the machine's clock.
const base::Instant kNow = base::parse_rfc3339("2026-03-01T10:00:00Z");

class OwnRows final : public fenra::testing::NullAccessorsDirectory {
 public:
  std::vector<Attestation> rows;
  bool fail = false;
  mutable std::vector<std::string> reads;

  // Logs the read before the failure switch, so an attempted read shows even when it throws.
  // Matches are copied out in the order they were added.
  std::vector<Attestation> list_attestations_by(std::string_view key_id) const override {
    reads.push_back("by " + std::string(key_id));
    if (fail) throw FederationError::backend("list_attestations_by failed");
    std::vector<Attestation> out;
    for (const Attestation& row : rows)
      if (row.attesting_key_id == key_id) out.push_back(row);
    return out;
  }
  // Empty but logged: a rule that asked for rows about the peer would add a "for" entry and break
  // the exact match on reads.
  std::vector<Attestation> list_attestations_for(std::string_view key_id) const override {
    reads.push_back("for " + std::string(key_id));
    return {};
  }

  // The returned reference points into rows, so a later add may reallocate the vector and leave it
  // dangling.
  Attestation& add(std::string id, std::string by, std::string type, std::string about,
                   Value envelope) {
    Attestation row;
    row.attestation_id = std::move(id);
    row.attesting_key_id = std::move(by);
    row.attestation_type = std::move(type);
    row.attested_key_id = std::move(about);
    row.attestation_envelope = std::move(envelope);
    row.asserted_at = base::parse_rfc3339("2026-02-01T00:00:00Z");
    rows.push_back(std::move(row));
    return rows.back();
  }
  Attestation& de_admit(std::string id, std::string peer) {
    return add(std::move(id), "self", "scores", std::move(peer),
               Value(Object{{"dimension", Value("revocation:peer_admission:v1")}}));
  }
};

Attestation by(std::string key_id) {
  Attestation row;
  row.attestation_id = "inbound";
  row.attesting_key_id = std::move(key_id);
  return row;
}

TEST(PeerDeAdmission, ReadsOnlyTheNodesOwnRowsAndLapsesAtItsExpiry) {
  OwnRows dir;
  dir.de_admit("d", "peer");
  EXPECT_THROW(check_peer_de_admission(dir, by("peer"), "self", kNow), FederationError);
  EXPECT_THAT(dir.reads, ElementsAre("by self"));

  // Rewrites the expiry of the last row added and runs the check again, so both calls share one
  // row and differ only in that instant.
  const auto refused_at = [&](base::Instant expires_at) {
    dir.rows.back().expires_at = expires_at;
    try {
      check_peer_de_admission(dir, by("peer"), "self", kNow);
      return false;
    } catch (const FederationError&) {
      return true;
    }
  };
  // kNow falls on a whole second, so adding one nanosecond needs no carry.
  base::Instant just_after = kNow;
  just_after.nanos += 1;
  EXPECT_TRUE(refused_at(just_after));
  EXPECT_FALSE(refused_at(kNow));  // live only while now is earlier than its expiry
}

TEST(PeerDeAdmission, TheRefusalNamesThePeerAndHowToLiftIt) {
  OwnRows dir;
  dir.de_admit("d", "peer");
  try {
    check_peer_de_admission(dir, by("peer"), "self", kNow);
    FAIL() << "admitted";
  } catch (const FederationError& error) {
    EXPECT_EQ(error.kind_token(), "federation_invalid_argument");
    EXPECT_STREQ(error.what(),
                 "invalid argument: peer peer is de-admitted from this node's corpus "
                 "(revocation:peer_admission:v1) \u2014 inbound writes refused (FenraPersist#543 "
                 "/ AV-77). Lift with a `withdraws` against the de-admission row.");
  }
}

TEST(PeerDeAdmission, AWithdrawsOfTheNodeLiftsItAndTheNodeNeverDeAdmitsItself) {
  OwnRows dir;
  dir.de_admit("d", "peer");
  // The node's own statement about another key still withdraws its row.
  dir.add("w", "self", "withdraws", "elsewhere",
          Value(Object{{"references_attestation_id", Value("d")}}));
  EXPECT_NO_THROW(check_peer_de_admission(dir, by("peer"), "self", kNow));

  dir.de_admit("d-self", "self");
  dir.fail = true;  // nothing is read for the node's own writes
  // A read would throw here, so the pass comes from the author being the node's own key, not from
  // what the rows say.
  EXPECT_NO_THROW(check_peer_de_admission(dir, by("self"), "self", kNow));
}

TEST(PeerDeAdmission, AFailedReadRefusesTheWrite) {
  OwnRows dir;
  dir.fail = true;
  try {
    check_peer_de_admission(dir, by("peer"), "self", kNow);
    FAIL() << "admitted";
  } catch (const FederationError& error) {
    // The storage failure keeps its own kind, which tells it apart from a de-admission, reported
    // as federation_invalid_argument.
    EXPECT_EQ(error.kind_token(), "federation_backend");
    EXPECT_THAT(std::string(error.what()), ::testing::HasSubstr("list_attestations_by failed"));
  }
}

}  // namespace
}  // namespace fenra::federation::admission
