// The load-bearing and release verdicts per object class, over a directory whose rows live in
// vectors, and their JSON texts. A read named in `fail` throws, and the verdict ends with it.

#include "fenra/federation/operational/load_bearing.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "fenra/testing/directory_doubles.hpp"

#if FENRA_UNSCRIPTED_DIRECTORY_AVAILABLE

#include <set>
#include <string>
#include <vector>

#include "fenra/base/json/reader.hpp"
#include "fenra/codecs/load_bearing.hpp"
#include "fenra/records/attestation.hpp"
#include "fenra/records/envelope_signed.hpp"
#include "fenra/records/federation_error.hpp"
#include "fenra/records/transport_destination.hpp"

namespace fenra::federation::operational {
namespace {

using records::Attestation;
using records::LoadBearingObject;
using records::LoadBearingVerdict;
using records::ObjectClass;
namespace lb = records::load_bearing;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Drives is_load_bearing and may_release_copy against a directory held in memory and compares what
// comes back, often down to the wording of the reasons. A test fills the public vectors, names an
// object by class and keys, and checks which variant arm the verdict holds. The overridden reads
// filter those vectors by key and return matches in insertion order. Each of them first goes
// through see, which logs its name in reads and may then throw, so a test can check which reads
// ran, in what order, and what a failing one does. The JSON test needs no directory and writes
// verdicts built by hand.
class HeldDirectory : public fenra::testing::UnscriptedDirectory {
 public:
  std::vector<Attestation> rows;
  std::vector<records::TransportDestination> live;
  // Kept apart from live so that a route can be present here and absent there, which is how the
  // transport test makes a retired route.
  std::vector<records::SignedTransportDestination> signed_rows;
  // Entries must equal the literal that a read passes to see, which is its own method name. The
  // key asked for plays no part, so a listed read fails for all keys.
  std::set<std::string> fail;
  // Mutable because the reads are const overrides and still have to log themselves.
  mutable std::vector<std::string> reads;

  std::optional<Attestation> get_attestation(std::string_view id) const override {
    see("get_attestation");
    for (const Attestation& a : rows)
      if (a.attestation_id == id) return a;
    return std::nullopt;
  }
  std::vector<Attestation> list_attestations_by(std::string_view key) const override {
    see("list_attestations_by");
    std::vector<Attestation> out;
    for (const Attestation& a : rows)
      if (a.attesting_key_id == key) out.push_back(a);
    return out;
  }
  std::vector<Attestation> list_attestations_for(std::string_view key) const override {
    see("list_attestations_for");
    std::vector<Attestation> out;
    for (const Attestation& a : rows)
      if (a.attested_key_id == key) out.push_back(a);
    return out;
  }
  std::vector<records::TransportDestination> list_transport_destinations_for(
      std::string_view occurrence) const override {
    see("list_transport_destinations_for");
    std::vector<records::TransportDestination> out;
    for (const auto& d : live)
      if (d.occurrence_key_id == occurrence) out.push_back(d);
    return out;
  }
  std::vector<records::SignedTransportDestination> list_signed_transport_destinations_for(
      std::string_view occurrence) const override {
    see("list_signed_transport_destinations_for");
    std::vector<records::SignedTransportDestination> out;
    for (const auto& d : signed_rows)
      if (d.transport_destination.occurrence_key_id == occurrence) out.push_back(d);
    return out;
  }

  // Returns a reference into rows so that a caller can set further fields, such as
  // subject_key_ids, in the same statement. The next call may reallocate the vector and leave that
  // reference dangling, so it must not be kept across calls.
  Attestation& row(const std::string& id, const std::string& by, const std::string& about,
                   const std::string& envelope) {
    Attestation a;
    a.attestation_id = id;
    a.attesting_key_id = by;
    a.attested_key_id = about;
    a.attestation_envelope = base::json::parse(envelope);
    rows.push_back(std::move(a));
    return rows.back();
  }
  records::TransportDestination destination(const std::string& occurrence, const std::string& kind,
                                            const std::string& where) {
    records::TransportDestination d;
    d.occurrence_key_id = occurrence;
    d.transport_kind = kind;
    d.destination = where;
    return d;
  }

 private:
  // Logs before it throws, so a failing read still shows up in reads.
  void see(const std::string& read) const {
    reads.push_back(read);
    if (fail.contains(read)) throw records::FederationError::backend(read + " failed");
  }
};

// The third field stays empty because an attestation is found by its id alone. The transport and
// fountain cases fill it with a second key.
LoadBearingObject attestation(std::string id) {
  return {ObjectClass::attestation, std::move(id), {}};
}

TEST(IsLoadBearing, AttestationsByTheirFamilysDeclaredPredicate) {
  HeldDirectory dir;
  // This row has no dimension and the next has one that is a number. Both must end in the same
  // Unknown, so a dimension of the wrong type counts as absent.
  dir.row("plain", "a", "b", R"({"kind":"no dimension"})");
  dir.row("odd", "a", "b", R"({"dimension":7})");
  dir.row("trust", "a", "b", R"({"dimension":"trust:accepts:v1"})");
  dir.row("other-consent", "a", "b", R"({"dimension":"consent:replication:v2"})");
  dir.row("trace", "a", "b", R"({"dimension":"trace:reasoning:v1"})");
  // Two subjects, of whom only p2 authors a row below. The verdict must therefore look at the
  // subjects one by one and find its evidence under the second.
  dir.row("grant", "me", "p1", R"({"dimension":"consent:replication:v1"})").subject_key_ids = {
      "p1", "p2"};
  dir.row("grant-alone", "me", "p3", R"({"dimension":"consent:replication:v1"})")
      .subject_key_ids = {"p3"};
  // This row is about x and belongs to another family, yet it makes the grant load-bearing. What
  // counts is that a consented peer wrote it, not what it says.
  dir.row("by-p2", "p2", "x", R"({"dimension":"trace:reasoning:v1"})");
  // The grant itself, authored by its own subject, is not a dependent of itself.
  dir.row("self-grant", "p4", "p4", R"({"dimension":"consent:replication:v1"})").subject_key_ids = {
      "p4"};

  // An id that no row carries gives No, not Unknown and not an error.
  EXPECT_EQ(is_load_bearing(dir, attestation("not-held")), LoadBearingVerdict(lb::No{}));
  for (const char* id : {"plain", "odd"}) {
    const LoadBearingVerdict verdict = is_load_bearing(dir, attestation(id));
    // The pointer reaches into verdict, so verdict has to be a named local. The ASSERT below
    // leaves the test on null before the pointer is used.
    const auto* unknown = std::get_if<lb::Unknown>(&verdict);
    ASSERT_NE(unknown, nullptr) << id;
    EXPECT_EQ(unknown->family, "<unresolved>");
    EXPECT_EQ(unknown->reason,
              "the envelope carries no `dimension`, so no family \u2014 and therefore no "
              "declared predicate \u2014 can be resolved for it");
  }

  const LoadBearingVerdict trust = is_load_bearing(dir, attestation("trust"));
  const auto& yes = std::get<lb::Yes>(trust);
  ASSERT_EQ(yes.because.size(), 1u);
  EXPECT_EQ(yes.because[0].kind, records::LoadBearingReasonKind::declared_always);
  EXPECT_EQ(yes.because[0].object_id, "trust:*");
  EXPECT_THAT(yes.because[0].detail,
              StartsWith("trust:* is DECLARED always load-bearing (dimension trust:accepts:v1): "
                         "the trust-root plane"));

  // The family resolves here, unlike for the rows without a dimension, but the predicate covers v1
  // only. The v2 row therefore gives Unknown under consent:* and not a guess from the v1 rule.
  EXPECT_EQ(is_load_bearing(dir, attestation("other-consent")),
            LoadBearingVerdict(lb::Unknown{
                "consent:*",
                "the `retained_replication` predicate is defined for consent:replication:v1 "
                "only; dimension consent:replication:v2 binds its subjects differently and has no "
                "evaluable predicate yet"}));
  // Held in a local because std::get returns a reference into the verdict. Binding that reference
  // to a temporary would leave it dangling after this statement.
  const auto trace_held = is_load_bearing(dir, attestation("trace"));
  const auto& trace = std::get<lb::Unknown>(trace_held);
  EXPECT_EQ(trace.family, "trace:*");
  EXPECT_THAT(trace.reason, StartsWith("a trace is retained DATA, not an authorization"));

  // Comparing the whole verdict also pins the number of reasons to one: p1 authored nothing and
  // adds no entry.
  EXPECT_EQ(
      is_load_bearing(dir, attestation("grant")),
      LoadBearingVerdict(lb::Yes{{{records::LoadBearingReasonKind::retained_attestation, "by-p2",
                                   "retained under this grant: a row authored by "
                                   "consented peer p2"}}}));
  // p3 is a consented subject but authored no row, so there is nothing retained under the grant.
  EXPECT_EQ(is_load_bearing(dir, attestation("grant-alone")), LoadBearingVerdict(lb::No{}));
  EXPECT_EQ(is_load_bearing(dir, attestation("self-grant")), LoadBearingVerdict(lb::No{}));
}

// Rows count whether they name the key as attester or as subject, and the list of reasons stops at
// 16. With no such row the answer is Unknown, since a key may be named in ways that these reads
// cannot find.
TEST(IsLoadBearing, KeyRecordsAreNamedByRowsOrUnknownNeverNo) {
  HeldDirectory dir;
  // Twenty rows by k about x, which is more than the cap of 16 from either side.
  for (int i = 0; i < 20; ++i) dir.row("by-" + std::to_string(i), "k", "x", "{}");
  dir.row("about", "x", "k", "{}");
  const auto yes_held = is_load_bearing(dir, {ObjectClass::key_record, "k", {}});
  const auto& yes = std::get<lb::Yes>(yes_held);
  // k is named by 21 rows, 20 as attester and one as subject. The attester rows come first and
  // fill all 16 places, so the loop below finds only the attester wording.
  ASSERT_EQ(yes.because.size(), 16u);
  for (const auto& reason : yes.because) {
    EXPECT_EQ(reason.kind, records::LoadBearingReasonKind::naming_row);
    EXPECT_EQ(reason.detail, "a held attestation names k as its attester");
  }
  const auto subject_held = is_load_bearing(dir, {ObjectClass::key_record, "x", {}});
  const auto& subject = std::get<lb::Yes>(subject_held);
  EXPECT_EQ(subject.because.size(), 16u);  // 20 rows about x and the one by x, cut at 16
  // With the twenty attester rows gone, the one row about k is no longer cut off and its subject
  // wording can be checked.
  dir.rows = {};
  dir.row("about", "x", "k", "{}");
  EXPECT_EQ(
      std::get<lb::Yes>(is_load_bearing(dir, {ObjectClass::key_record, "k", {}})).because,
      (std::vector<records::LoadBearingReason>{{records::LoadBearingReasonKind::naming_row, "about",
                                                "a held attestation names k as its subject"}}));
  EXPECT_EQ(is_load_bearing(dir, {ObjectClass::key_record, "nobody", {}}),
            LoadBearingVerdict(lb::Unknown{
                "federation_key",
                "no held attestation names nobody as attester or subject, but persist has no "
                "index answering \"which rows name it as scrub or co-scrub\" \u2014 so "
                "NOT-load-bearing is unproven, and unproven is treated as load-bearing"}));
}

// The kind in the third field picks the route within an occurrence. A live match answers at once
// with its address, and otherwise the signed rows are searched for a retired one.
TEST(IsLoadBearing, TransportDestinationsLiveThenRetired) {
  HeldDirectory dir;
  // Two live routes share the occurrence, so the single https reason below shows that the match is
  // on kind as well as on occurrence.
  dir.live = {dir.destination("occ", "https", "https://a.example"),
              dir.destination("occ", "reticulum", "abcd")};
  records::SignedTransportDestination retired;
  retired.transport_destination = dir.destination("occ", "websocket", "wss://old.example");
  dir.signed_rows = {retired};
  const LoadBearingObject https{ObjectClass::transport_destination, "occ", "https"};
  EXPECT_EQ(
      is_load_bearing(dir, https),
      LoadBearingVerdict(lb::Yes{{{records::LoadBearingReasonKind::reachability_route, "occ/https",
                                   "a LIVE https route reaches occurrence occ at "
                                   "https://a.example; dropping it drops that "
                                   "reachability"}}}));
  // Drops the reads of the https verdict, so the list compared below belongs to the websocket
  // verdict alone.
  dir.reads.clear();
  EXPECT_EQ(is_load_bearing(dir, {ObjectClass::transport_destination, "occ", "websocket"}),
            LoadBearingVerdict(lb::Yes{
                {{records::LoadBearingReasonKind::gossip_tombstone, "occ/websocket",
                  "a RETIRED websocket route for occurrence occ \u2014 the route plane keeps "
                  "retired rows in the signed read so the tombstone gossips; dropping it would "
                  "let a peer's stale route resurrect"}}}));
  // The order matters: a route is called retired only after the live read has failed to find it.
  EXPECT_EQ(dir.reads, (std::vector<std::string>{"list_transport_destinations_for",
                                                 "list_signed_transport_destinations_for"}));
  // A kind in neither list leaves no route and no tombstone to protect, hence No.
  EXPECT_EQ(is_load_bearing(dir, {ObjectClass::transport_destination, "occ", "lora"}),
            LoadBearingVerdict(lb::No{}));
}

// Both classes answer Unknown with a reason built from the object's keys alone. The empty read log
// at the end covers the two verdicts together.
TEST(IsLoadBearing, FountainAndHardCaseDeferWithoutReading) {
  HeldDirectory dir;
  const auto fountain_held = is_load_bearing(dir, {ObjectClass::fountain_content, "c1", "corpus"});
  const auto& fountain = std::get<lb::Unknown>(fountain_held);
  EXPECT_EQ(fountain.family, "fountain_content");
  EXPECT_THAT(fountain.reason,
              StartsWith("c1/corpus: the eviction plane ALREADY decides fountain retention"));
  EXPECT_THAT(fountain.reason, HasSubstr("the \u00a7Q pin reserve"));
  const auto hard_held = is_load_bearing(dir, {ObjectClass::hard_case_event, "e1", {}});
  const auto& hard = std::get<lb::Unknown>(hard_held);
  EXPECT_EQ(hard.family, "hard_case_event");
  EXPECT_THAT(hard.reason, StartsWith("e1: breach evidence is load-bearing"));
  EXPECT_TRUE(dir.reads.empty());
}

// An object that is not load-bearing still may not be released, because the second half, residence
// elsewhere, is unproven. The answer carries both halves, so a caller can see which one blocks.
TEST(MayReleaseCopy, NeverYesAndReportsBothHalves) {
  HeldDirectory dir;
  const records::MayRelease answer = may_release_copy(dir, attestation("not-held"));
  const auto& no = std::get<records::may_release::No>(answer);
  EXPECT_EQ(no.load_bearing, LoadBearingVerdict(lb::No{}));
  // Pins the nesting: the load-bearing half has no payload and is a bare string, while the
  // anti-entropy half is an object keyed by its arm.
  EXPECT_EQ(codecs::write_may_release(answer),
            R"({"no":{"load_bearing":"no","anti_entropy":{"unverifiable":{"reason":")"
            "persist cannot verify that attestation not-held resides anywhere else: it has no "
            "peer transport, its replication surface is inbound-apply plus outbound-pull (a pull "
            "never learns who kept what), and no table records a peer acknowledging a holding. "
            "Closing this needs an acknowledgment plane written by the layer that talks to "
            "peers; until then residence is unproven, and unproven blocks release\"}}}}");
  // The id in the reason is the object's first key only.
  const auto transport_held =
      may_release_copy(dir, {ObjectClass::transport_destination, "occ", "https"});
  const auto& transport = std::get<records::may_release::No>(transport_held);
  EXPECT_THAT(std::get<records::anti_entropy::Unverifiable>(transport.anti_entropy).reason,
              StartsWith("persist cannot verify that transport_destination occ resides"));
}

// An arm without data is written as a bare string, and an arm with data as an object with the
// arm's name as its one key. The comparison is on text, so the order of members is pinned too.
TEST(LoadBearingJson, EveryArmIsItsShape) {
  EXPECT_EQ(codecs::write_load_bearing_verdict(lb::No{}), R"("no")");
  EXPECT_EQ(codecs::write_load_bearing_verdict(lb::Unknown{"f", "r"}),
            R"({"unknown":{"family":"f","reason":"r"}})");
  EXPECT_EQ(codecs::write_load_bearing_verdict(
                lb::Yes{{{records::LoadBearingReasonKind::gossip_tombstone, "o", "d"}}}),
            R"({"yes":{"because":[{"kind":"gossip_tombstone","object_id":"o","detail":"d"}]}})");
  EXPECT_EQ(codecs::write_may_release(records::may_release::Yes{}), R"("yes")");
  // Built by hand, since the release test above gets a No and an Unverifiable half from
  // may_release_copy and so does not reach these two arms.
  EXPECT_EQ(codecs::write_may_release(records::may_release::No{
                lb::Yes{{{records::LoadBearingReasonKind::naming_row, "a", "b"}}},
                records::anti_entropy::NotSatisfied{"n"}}),
            R"({"no":{"load_bearing":{"yes":{"because":[{"kind":"naming_row","object_id":"a",)"
            R"("detail":"b"}]}},"anti_entropy":{"not_satisfied":{"reason":"n"}}}})");
}

// An error must pass through both calls. Turning it into No would claim that nothing depends on
// the object, when the evidence was merely not read.
TEST(IsLoadBearing, AFailedReadEndsTheVerdict) {
  struct Case {
    const char* read;
    LoadBearingObject object;
  };
  // Each object is chosen so that its verdict really reaches the named read. The grant is looked
  // up first and then its subject's rows are listed, and route o/t has no live row, so the signed
  // read follows.
  const Case cases[] = {
      {"get_attestation", attestation("grant")},
      {"list_attestations_by", attestation("grant")},
      {"list_attestations_for", {ObjectClass::key_record, "k", {}}},
      {"list_signed_transport_destinations_for", {ObjectClass::transport_destination, "o", "t"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.read);
    // A fresh directory for each case, so that the failure set for one cannot reach the next.
    HeldDirectory dir;
    dir.row("grant", "me", "p1", R"({"dimension":"consent:replication:v1"})").subject_key_ids = {
        "p1"};
    // Gives k one reason from the attester read. The case that fails list_attestations_for still
    // throws, so the subject read runs even when a reason has already been found.
    dir.row("k-row", "k", "x", "{}");
    dir.fail = {c.read};
    EXPECT_THROW(is_load_bearing(dir, c.object), records::FederationError);
    EXPECT_THROW(may_release_copy(dir, c.object), records::FederationError);
  }
}

}  // namespace
}  // namespace fenra::federation::operational

#endif  // FENRA_UNSCRIPTED_DIRECTORY_AVAILABLE
