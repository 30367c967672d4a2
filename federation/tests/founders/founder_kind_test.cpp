// What kind of key a founder is at an instant, over a scripted directory: node bearing decides
// first and alone, then the accord seat, then the "user" token; the node-bearing boundary comes
// back whatever decided the kind; the accord's roster is read at the instant, and only the
// capsule proxy's unsupported answer reads as no seat. Then the trust-root founders check that
// rests on the kind: its three refusals, their texts, and the first failing founder.

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "fenra/federation/founders/founder_kind.hpp"
#include "fenra/federation/founders/trust_root_founders.hpp"
#include "fenra/federation/founders/trust_root_refusal.hpp"
#include "fenra/records/federation_error.hpp"
#include "fenra/records/membership.hpp"
#include "fenra/records/roster_signers.hpp"
#include "fenra/testing/directory_doubles.hpp"

namespace fenra::federation::founders {
namespace {

using records::FederationError;

base::Instant at(std::string_view text) { return base::parse_rfc3339(text); }

// Answers from the maps and optionals a test fills in, and keeps a trace of what was asked. An
// unset accord means that no accord family is held, which differs from a held family with no
// seats.
class FounderDirectory : public fenra::testing::UnscriptedDirectory {
 public:
  // An unknown key is an absent record, not an error; the founders check turns that into its own
  // refusal.
  std::optional<records::KeyRecord> lookup_public_key(std::string_view key_id) const override {
    ++key_reads;
    const auto it = keys.find(std::string(key_id));
    return it == keys.end() ? std::nullopt : std::optional(it->second);
  }
  // A set history_error is thrown for any key, before the map is looked at, so it also hits keys
  // that have no history.
  std::vector<records::IdentityOccurrenceHistoryRow> list_identity_occurrence_history_by_occurrence(
      std::string_view key_id) const override {
    if (history_error) throw *history_error;
    const auto it = history.find(std::string(key_id));
    return it == history.end() ? std::vector<records::IdentityOccurrenceHistoryRow>{} : it->second;
  }
  // With no revocations, an occurrence in these tests begins and ends only by the window in its
  // history row.
  std::vector<records::IdentityOccurrenceRevocation> list_identity_occurrence_revocations_for(
      std::string_view) const override {
    return {};
  }
  std::optional<records::Family> lookup_family(std::string_view family_key_id) const override {
    reads.push_back("lookup_family");
    if (family_key_id != kAccordFamilyKeyId) return std::nullopt;
    return accord;
  }
  // This read and the two below throw the same roster_error, so a test need not know which of them
  // the roster code calls first. Without an error all three are empty, and the seats come from the
  // members of the accord row alone.
  records::RosterSigners family_roster_signers(std::string_view) const override {
    reads.push_back("roster");
    if (roster_error) throw *roster_error;
    return {};
  }
  std::vector<records::FamilyMembershipWidening> list_family_membership_widenings_for(
      std::string_view) const override {
    if (roster_error) throw *roster_error;
    return {};
  }
  std::vector<records::FamilyMembershipRevocation> list_family_membership_revocations_for(
      std::string_view) const override {
    if (roster_error) throw *roster_error;
    return {};
  }

  std::map<std::string, records::KeyRecord> keys;
  std::map<std::string, std::vector<records::IdentityOccurrenceHistoryRow>> history;
  std::optional<records::Family> accord;
  std::optional<FederationError> roster_error;
  std::optional<FederationError> history_error;
  // Mutable since const overrides fill it. It logs lookup_family and the roster signers read only:
  // key lookups have their own counter and the history read leaves no trace, so an empty log means
  // that the accord was not consulted, not that nothing was read.
  mutable std::vector<std::string> reads;
  mutable int key_reads = 0;
};

// The identity type is kept exactly as given, spaces and case included, because the tests depend
// on how it is split and on how a refusal quotes it.
records::KeyRecord key(std::string id, std::string identity_type) {
  records::KeyRecord record;
  record.key_id = std::move(id);
  record.identity_type = std::move(identity_type);
  return record;
}

// Family and seats all carry 2026-01-01, ahead of the 2026-06-01 the tests ask about, so each
// listed seat is current at that instant.
records::Family accord_of(std::vector<std::string> seats) {
  records::Family family;
  family.family_key_id = std::string(kAccordFamilyKeyId);
  family.consensus_protocol = "majority";
  family.founded_at = at("2026-01-01T00:00:00Z");
  for (std::string& seat : seats)
    family.members.push_back({std::move(seat), at("2026-01-01T00:00:00Z"), std::nullopt});
  return family;
}

TEST(FounderKind, NodeBearingThenSeatThenTheUserToken) {
  const base::Instant t = at("2026-06-01T00:00:00Z");
  const base::Instant window_end = at("2026-07-01T00:00:00Z");
  struct Case {
    const char* name;
    records::KeyRecord record;
    bool accord_held;
    FounderKind kind;
    bool accord_read;
  };
  // The first two rows stop at node bearing, so the accord is not read, although the first key is
  // also a seat and names user. The user token is one trimmed entry of a comma-separated list: "
  // \tuser , agent" has it, while "users, superuser" and "User" do not. A key that passes none of
  // the three steps is NodeBearing too; there accord_read is true, and that tells this fallback
  // from a real node key.
  const Case cases[] = {
      {"node key that is a seat and names user", key("seat", "node, user"), true,
       FounderKind::NodeBearing, false},
      {"occurrence of a node inside its window", key("bearer", "user"), true,
       FounderKind::NodeBearing, false},
      {"seat naming no user", key("seat", "agent"), true, FounderKind::AccordSeat, true},
      {"seat with an empty identity type", key("seat", ""), true, FounderKind::AccordSeat, true},
      {"user token with white space, then another", key("human", " \tuser , agent"), true,
       FounderKind::HumanKey, true},
      {"user token after a no-break space", key("human", "agent,\u00a0user"), true,
       FounderKind::HumanKey, true},
      {"a token only containing user", key("human", "users, superuser"), true,
       FounderKind::NodeBearing, true},
      {"user in another case", key("human", "User"), true, FounderKind::NodeBearing, true},
      {"empty identity type", key("human", ""), true, FounderKind::NodeBearing, true},
      {"no accord family: a seat reads by its identity type", key("seat", "user"), false,
       FounderKind::HumanKey, true},
      {"no accord family, no user", key("seat", "agent"), false, FounderKind::NodeBearing, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new directory for each row, since reads left over from one row would spoil the check of
    // the next.
    FounderDirectory directory;
    // The bearer's own type is just "user". What makes it node-bearing is its history row, which
    // ties it to this identity, whose record says "node".
    directory.keys.emplace("node-identity", key("node-identity", "node"));
    directory.keys.emplace(c.record.key_id, c.record);
    // The window runs from 2026-05-01 to 2026-07-01 and so contains t, 2026-06-01; the next change
    // is its end, which is the boundary expected below.
    directory.history["bearer"] = {{"node-identity", "bearer", at("2026-05-01T00:00:00Z"),
                                    window_end, "bearer"}};
    if (c.accord_held) directory.accord = accord_of({"seat", "other-seat"});
    const FounderClassification classified = classify_founder_key(directory, c.record, t);
    EXPECT_EQ(classified.kind, c.kind);
    EXPECT_EQ(!directory.reads.empty(), c.accord_read);
    // The boundary is node_bearing_at's, whichever step decided.
    EXPECT_EQ(classified.node_bearing_boundary,
              c.record.key_id == "bearer" ? std::optional(window_end) : std::nullopt);
  }

  // Outside its window the occurrence is a human key, and the boundary is the window's start.
  FounderDirectory directory;
  directory.keys.emplace("node-identity", key("node-identity", "node"));
  const records::KeyRecord bearer = key("bearer", "user");
  directory.keys.emplace("bearer", bearer);
  // The window opens two months after t and has no end, so its start is the only change ahead. No
  // accord is held here, which leaves the user token to decide.
  directory.history["bearer"] = {
      {"node-identity", "bearer", at("2026-08-01T00:00:00Z"), std::nullopt, "bearer"}};
  EXPECT_EQ(classify_founder_key(directory, bearer, t),
            (FounderClassification{FounderKind::HumanKey, at("2026-08-01T00:00:00Z")}));
}

TEST(FounderKind, TheAccordRosterReadFailsOnlyItsOwnWay) {
  const base::Instant t = at("2026-06-01T00:00:00Z");
  // A seat that also names user: the resulting kind shows whether the roster was believed, as
  // AccordSeat, or passed over, as HumanKey.
  const records::KeyRecord seat = key("seat", "user");
  FounderDirectory directory;
  directory.keys.emplace("seat", seat);
  directory.accord = accord_of({"seat"});

  directory.roster_error = FederationError(records::federation_error::Unsupported{"roster"});
  EXPECT_FALSE(is_accord_seat_at(directory, "seat", t));
  EXPECT_EQ(classify_founder_key(directory, seat, t).kind, FounderKind::HumanKey);

  // Any answer but unsupported must get out. If it were read as no seat, a store failure would
  // silently turn this seat into a human key.
  directory.roster_error = FederationError::backend("roster gone");
  EXPECT_THROW(classify_founder_key(directory, seat, t), FederationError);
  EXPECT_THROW(is_accord_seat_at(directory, "seat", t), FederationError);

  // A failure reading node bearing ends the classification before the accord is read.
  directory.roster_error.reset();
  directory.history_error = FederationError::backend("history gone");
  // The calls above have already logged accord reads, so without this the check for an empty log
  // would fail.
  directory.reads.clear();
  EXPECT_THROW(classify_founder_key(directory, seat, t), FederationError);
  EXPECT_TRUE(directory.reads.empty());

  directory.history_error.reset();
  // The same data that gave false under the unsupported error now gives true, so the error alone
  // made the difference.
  EXPECT_TRUE(is_accord_seat_at(directory, "seat", t));
  // Key ids are compared exactly, so a trailing space makes another key.
  EXPECT_FALSE(is_accord_seat_at(directory, "seat ", t));
  // The family is still held but has no seats, which is a plain no and not an error.
  directory.accord = accord_of({});
  EXPECT_FALSE(is_accord_seat_at(directory, "seat", t));
}

// The community id "tr" turns up again in the refusal texts below.
records::SignedCommunity version_of(std::vector<records::CommunityMember> members) {
  records::SignedCommunity version;
  version.community.community_key_id = "tr";
  version.community.members = std::move(members);
  return version;
}

records::CommunityMember member(std::string key_id, std::optional<std::string> role) {
  return {std::move(key_id), at("2026-01-01T00:00:00Z"), std::move(role)};
}

// Joins kind token and message, so one comparison covers both. The anchors stay alive for the
// whole call, as the span only points into them. Only FederationError is caught; any other
// exception fails the test.
std::string refusal_of(const FederationDirectory& directory,
                       const records::SignedCommunity& version) {
  const std::vector<std::string> anchors{"anchor"};
  try {
    check_trust_root_founders(directory, version, at("2026-06-01T00:00:00Z"),
                              std::span<const std::string>(anchors));
  } catch (const FederationError& error) {
    return std::string(error.kind_token()) + " | " + error.what();
  }
  return "passed";
}

TEST(TrustRootFounders, EachFounderIsCheckedInMemberOrderAndTheFirstFailureAnswers) {
  FounderDirectory directory;
  directory.accord = accord_of({"seat"});
  directory.keys.emplace("seat", key("seat", "agent"));  // a seat claims no steward role
  // Names user as well, but node bearing decides first. The odd space before the comma is there to
  // show that the refusal quotes the stored text and not a tidied one.
  directory.keys.emplace("node", key("node", "node , user"));
  // Passes as a human key through its user token, so that its steward claim is what gets refused.
  // Its scrub key, "steward-scrub", is not the one anchor that refusal_of supplies.
  records::KeyRecord steward = key("steward", "user, steward");
  steward.scrub_key_id = "steward-scrub";
  directory.keys.emplace("steward", steward);
  // Common ending of the first two refusals; the steward refusal has a different kind and its own
  // wording.
  const std::string citation = " (VR 3.2 trust-root grade; FENRAPersist#926)";

  // No member whose role is exactly "founder": nothing is read.
  EXPECT_EQ(refusal_of(directory, version_of({member("node", "Founder"),
                                              member("ghost", "founder "),
                                              member("steward", std::nullopt)})),
            "passed");
  // Had "Founder" or "founder " counted as the role, the node or the ghost would have been
  // refused; the zero shows that not even a key record was fetched.
  EXPECT_EQ(directory.key_reads, 0);

  // Its type is only "agent", so the accord seat is what lets this founder through.
  EXPECT_EQ(refusal_of(directory, version_of({member("seat", "founder")})), "passed");

  struct Case {
    const char* name;
    std::vector<records::CommunityMember> members;
    std::string refusal;
  };
  // The first two rows hold the ghost and the node in opposite order, and each time the earlier
  // one answers: position among the members decides, not the sort of failure. In the first and
  // third rows a valid seat comes first, so the check has to go on past a founder that passes.
  const Case cases[] = {
      {"no key record",
       {member("seat", "founder"), member("ghost", "founder"), member("node", "founder")},
       "federation_community_consensus_protocol_violation | "
       "hard_case:community_consensus_protocol_violation:tr (founder_not_conferred): founder "
       "ghost has no key record on this node" +
           citation},
      {"node-bearing, its identity type as stored",
       {member("node", "founder"), member("ghost", "founder")},
       "federation_community_consensus_protocol_violation | "
       "hard_case:community_consensus_protocol_violation:tr (node_bearing_founder): founder node "
       "is not a human key (identity_type node , user, and not a current seat of the accord "
       "family): a node-bearing key MUST NOT be a founder of an infrastructure community "
       "(FENRAPersist#925)" +
           citation},
      {"a human key claiming a steward role the accord did not confer",
       {member("seat", "founder"), member("steward", "founder")},
       "role_not_accord_conferred | federation_keys row \"steward\" claims the accord-conferred "
       "role \"steward\" but is not accord-conferred (scrub_key_id=\"steward-scrub\", reason: a "
       "founder of trust-root community tr must be an accord-conferred steward key (VR 3.2 T2)); "
       "accord-conferred roles are conferred by the accord family m-of-n co-scrub, never "
       "self-claimed \u2014 on either role surface (identity_type set or roles vector)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(refusal_of(directory, version_of(c.members)), c.refusal);
  }

  // A store failure is no refusal: it passes up unchanged.
  directory.history_error = FederationError::backend("history gone");
  // The same version passed above, so the history failure alone changes the answer, and it keeps
  // its own kind instead of becoming one of the three refusals.
  EXPECT_EQ(refusal_of(directory, version_of({member("seat", "founder")})),
            "federation_backend | backend: history gone");
}

}  // namespace
}  // namespace fenra::federation::founders
