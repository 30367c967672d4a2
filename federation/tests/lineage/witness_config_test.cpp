/*
 * Checks how a key is led to its witness settings: the key resolves to a charter root and a pin,
 * the pin and the charter labels decide which of the root's attestations count, and the newest one
 * left supplies the numbers. The early tests take these steps one at a time, and the later ones
 * run them together through resolve_witness_config, including the fallback to the accord family.
 * The directory's read log is compared as well as the results, so an additional or reordered store
 * read fails a test even when the answer is right.
 */
#include "fenra/federation/lineage/witness_config.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "federation/tests/lineage/lineage_test_support.hpp"

namespace fenra::federation::lineage {
namespace {

using testing::at;
using testing::attestation;
using testing::LineageDirectory;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Keeps order and repeats, so the ElementsAre checks below also fix the order in which the
// charters are returned.
std::vector<std::string> ids(const std::vector<records::Attestation>& rows) {
  std::vector<std::string> out;
  for (const auto& row : rows) out.push_back(row.attestation_id);
  return out;
}

// A labelled charter with a quorum of 2. The number matters where this row is the older of two,
// because a 2 in the result would show that the older charter had been consulted.
constexpr const char* kCharter = R"({"dimension":"trust:charter:v1","witness_quorum":2})";

// The family lookup comes first and the community lookup follows only when it finds nothing. The
// reads are compared exactly, so a needless lookup fails the case.
TEST(CharterRootTest, EachKindOfKeyResolvesToItsRootWithTheReadsInOrder) {
  struct Case {
    const char* name;
    std::function<void(LineageDirectory&)> hold;
    CharterRoot root;
    std::vector<std::string> reads;
  };
  const std::vector<Case> cases = {
      {"family naming a charter",
       [](LineageDirectory& d) { d.families["k"] = testing::family("k", "d1"); },
       {"k", charter_pin::Pinned{"d1"}},
       {"lookup_family"}},
      {"family naming none",
       [](LineageDirectory& d) { d.families["k"] = testing::family("k", ""); },
       {"k", charter_pin::Unchartered{}},
       {"lookup_family"}},
      {"family that is also a community",
       [](LineageDirectory& d) {
         d.families["k"] = testing::family("k", "d1");
         // Held under both kinds, the key counts as a family, and the expected reads show that the
         // community is not even looked up.
         d.communities["k"] = testing::community("k");
       },
       {"k", charter_pin::Pinned{"d1"}},
       {"lookup_family"}},
      {"community under a chartered accord",
       [](LineageDirectory& d) {
         // A community's root is the accord family, not itself. The third read is the lookup of
         // that family's own row, which supplies the pin.
         d.communities["k"] = testing::community("k");
         d.families[std::string(kAccordFamilyKeyId)] =
             testing::family(std::string(kAccordFamilyKeyId), "accord-digest");
       },
       {std::string(kAccordFamilyKeyId), charter_pin::Pinned{"accord-digest"}},
       {"lookup_family", "lookup_community", "lookup_family"}},
      {"community without the accord family",
       [](LineageDirectory& d) {
         records::Community c = testing::community("k");
         c.charter_digest = "its-own";  // never read
         d.communities["k"] = c;
       },
       {std::string(kAccordFamilyKeyId), charter_pin::Unchartered{}},
       {"lookup_family", "lookup_community", "lookup_family"}},
      {"key naming no group",
       [](LineageDirectory&) {},
       {"k", charter_pin::Unpinned{}},
       {"lookup_family", "lookup_community"}},
  };
  for (const Case& c : cases) {
    // A new directory for each case, so neither rows nor logged reads carry over from the one
    // before.
    LineageDirectory dir;
    c.hold(dir);
    EXPECT_EQ(resolve_charter_root(dir, "k"), c.root) << c.name;
    EXPECT_EQ(dir.reads, c.reads) << c.name;
  }
}

// Three rows survive. "labelled" passes by its dimension, and the two "unlabelled-held" rows pass
// because their id is held. "accepts" and "confers" carry another direction's label, "other-type"
// has the wrong type, and "unlabelled-unheld" counts as unlabelled because v2 is not the known
// label, and is not held.
TEST(RootChartersTest, OnlyCharterRowsTheLabelHoldingAndPinAdmitAreKept) {
  LineageDirectory dir;
  dir.attestations = {
      attestation("labelled", "delegates_to", "root", kCharter, at("2026-03-09T00:00:00Z")),
      attestation("accepts", "delegates_to", "root", R"({"dimension":"trust:accepts:v1"})",
                  at("2026-03-08T00:00:00Z")),
      attestation("confers", "delegates_to", "root", R"({"dimension":"trust:confers:v1"})",
                  at("2026-03-07T00:00:00Z")),
      attestation("other-type", "vouches", "root", kCharter, at("2026-03-06T00:00:00Z")),
      attestation("unlabelled-held", "delegates_to", "root", R"({"dimension":7})",
                  at("2026-03-05T00:00:00Z")),
      attestation("unlabelled-unheld", "delegates_to", "root",
                  R"({"dimension":"trust:charter:v2"})", at("2026-03-04T00:00:00Z")),
      attestation("unlabelled-held", "delegates_to", "root", "{}", at("2026-03-03T00:00:00Z")),
  };
  // "accepts" is held on purpose: holding an id does not admit a row whose label names another
  // direction.
  dir.held_directions = {"unlabelled-held", "accepts"};

  EXPECT_THAT(ids(root_charters(dir, "root", charter_pin::Unpinned{})),
              ElementsAre("labelled", "unlabelled-held", "unlabelled-held"));
  // The held question is asked once, sorted and without repeats; labelled rows are not in it.
  ASSERT_EQ(dir.held_questions.size(), 1u);
  EXPECT_THAT(dir.held_questions[0], ElementsAre("unlabelled-held", "unlabelled-unheld"));

  // The pin is compared with the row hash, which the attestation helper builds as "hash-" plus the
  // id. The comparison is case-sensitive, and Unchartered admits nothing even though matching rows
  // exist.
  EXPECT_THAT(ids(root_charters(dir, "root", charter_pin::Pinned{"hash-labelled"})),
              ElementsAre("labelled"));
  EXPECT_THAT(root_charters(dir, "root", charter_pin::Pinned{"HASH-labelled"}), IsEmpty());
  EXPECT_THAT(root_charters(dir, "root", charter_pin::Unchartered{}), IsEmpty());
}

TEST(RootChartersTest, NoUnlabelledCandidateAsksNothingAndAFailedHeldLookupFailsTheCall) {
  LineageDirectory dir;
  dir.attestations = {attestation("labelled", "delegates_to", "root", kCharter)};
  EXPECT_THAT(ids(root_charters(dir, "root", charter_pin::Unpinned{})), ElementsAre("labelled"));
  EXPECT_EQ(dir.reads, std::vector<std::string>{"list_attestations_for"});

  // A null envelope has no dimension to read, so this row becomes an unlabelled candidate and
  // forces the held lookup that the first half of the test avoided.
  dir.attestations.push_back(attestation("bare", "delegates_to", "root", "null"));
  dir.failing = "trust_direction_held_among";
  try {
    (void)root_charters(dir, "root", charter_pin::Unpinned{});
    FAIL() << "the held lookup's failure was swallowed";
  } catch (const records::FederationError& error) {
    EXPECT_STREQ(error.what(), "backend: the store is gone");
  }
}

TEST(WitnessConfigTest, EachMemberIsReadOnlyFromPlainDecimalDigits) {
  struct Case {
    const char* envelope;
    WitnessConfig config;
  };
  // 2^32 - 1. A larger quorum that still fits 64 bits is capped here, so 4294967296 reads as
  // 4294967295, but 18446744073709551616 (2^64) does not fit and reads as absent. The window is 64
  // bits wide and keeps 2^64 - 1 as it is.
  constexpr std::uint32_t kMaxQuorum = 4294967295u;
  // The spelling decides, not the value: 600.0 and 6e2 are whole numbers yet read as absent. An
  // envelope that is not an object gives an empty config and no error.
  const std::vector<Case> cases = {
      {R"({"attach_window_secs":600,"witness_cadence_secs":3600,"witness_quorum":3})",
       {600, 3600, 3}},
      {R"({"witness_quorum":4294967296})", {std::nullopt, std::nullopt, kMaxQuorum}},
      {R"({"witness_quorum":5000000000})", {std::nullopt, std::nullopt, kMaxQuorum}},
      {R"({"witness_quorum":18446744073709551616})", {}},
      {R"({"attach_window_secs":18446744073709551615})",
       {18446744073709551615ull, std::nullopt, std::nullopt}},
      {R"({"witness_quorum":-1,"attach_window_secs":600.0,"witness_cadence_secs":6e2})", {}},
      {R"({"witness_quorum":"3","attach_window_secs":true,"witness_cadence_secs":null})", {}},
      {R"({"witness_quorum":3.0,"attach_window_secs":3e0})", {}},
      {"{}", {}},
      {"[1,2]", {}},
      {"null", {}},
      {R"("600")", {}},
  };
  for (const Case& c : cases)
    EXPECT_EQ(witness_config_of(base::json::parse(c.envelope)), c.config) << c.envelope;
}

// Two empty outcomes must be kept apart: WitnessConfig{} means a charter governs but sets no
// numbers, while nullopt means no charter was found.
TEST(WitnessConfigTest, TheNewestCharterOfTheRootGovernsAndOnlyAnUngroupedKeyFallsBack) {
  const std::string accord(kAccordFamilyKeyId);
  LineageDirectory dir;
  dir.attestations = {
      attestation("own-new", "delegates_to", "loner", R"({"dimension":"trust:charter:v1"})",
                  at("2026-03-09T00:00:00Z")),
      attestation("own-old", "delegates_to", "loner", kCharter, at("2026-03-01T00:00:00Z")),
      attestation("accord-charter", "delegates_to", accord,
                  R"({"dimension":"trust:charter:v1","witness_quorum":5})"),
      attestation("fam-a", "delegates_to", "fam", R"({"witness_quorum":1})"),
      attestation("fam-b", "delegates_to", "fam",
                  R"({"dimension":"trust:charter:v1","witness_quorum":2})"),
  };
  // "fam-a" has no dimension, so it counts as a charter only because it is held.
  dir.held_directions = {"fam-a"};

  // The newest charter lacks a quorum: no older one is consulted.
  EXPECT_EQ(resolve_witness_config(dir, "loner"), WitnessConfig{});
  // A key naming nothing, with no charter of its own, takes the accord family's.
  EXPECT_EQ(resolve_witness_config(dir, "stranger"),
            (WitnessConfig{std::nullopt, std::nullopt, 5}));
  // An unheld accord family with a charter is a root of its own (Unpinned) and reads it.
  EXPECT_EQ(resolve_witness_config(dir, accord), (WitnessConfig{std::nullopt, std::nullopt, 5}));

  // A family reads only the charter its row pins.
  dir.families["fam"] = testing::family("fam", "hash-fam-a");
  // Pinned to "fam-a", the family reads 1 and not the 2 of "fam-b". The two pins that follow, one
  // matching no row and one empty, give nullopt and not the accord family's 5.
  EXPECT_EQ(resolve_witness_config(dir, "fam"), (WitnessConfig{std::nullopt, std::nullopt, 1}));
  dir.families["fam"] = testing::family("fam", "no-such-row");
  EXPECT_EQ(resolve_witness_config(dir, "fam"), std::nullopt);
  dir.families["fam"] = testing::family("fam", "");
  EXPECT_EQ(resolve_witness_config(dir, "fam"), std::nullopt);

  // A held community answers to the accord family; without it held there is no fallback.
  dir.communities["com"] = testing::community("com");
  // Drops the reads of the earlier calls so that the comparison below covers one resolution only.
  dir.reads.clear();
  EXPECT_EQ(resolve_witness_config(dir, "com"), std::nullopt);
  EXPECT_EQ(dir.reads, (std::vector<std::string>{"lookup_family", "lookup_community",
                                                 "lookup_family", "list_attestations_for"}));
  // Holding the accord family changes its pin from Unchartered to the hash of "accord-charter", so
  // the community now gets that row's quorum of 5.
  dir.families[accord] = testing::family(accord, "hash-accord-charter");
  EXPECT_EQ(resolve_witness_config(dir, "com"), (WitnessConfig{std::nullopt, std::nullopt, 5}));

  // The accord family itself, unheld and without a charter, answers none without a second look.
  LineageDirectory empty;
  EXPECT_EQ(resolve_witness_config(empty, accord), std::nullopt);
  EXPECT_EQ(empty.reads,
            (std::vector<std::string>{"lookup_family", "lookup_community", "list_attestations_for"}));
}

TEST(WitnessConfigTest, AFailureOfTheFallbackReadsIsReturned) {
  LineageDirectory dir;
  dir.failing = "list_attestations_for";
  dir.fail_after = 1;  // the fallback's listing of the accord family
  try {
    (void)resolve_witness_config(dir, "stranger");
    FAIL() << "no error";
  } catch (const records::FederationError& error) {
    EXPECT_STREQ(error.what(), "backend: the store is gone");
  }
  // The first listing, for "stranger", succeeded and was empty; the second threw but was logged
  // first, so both are counted.
  EXPECT_EQ(dir.count("list_attestations_for"), 2);
}

TEST(StorageStableCopyTest, TheCopyIsTheEnvelopeAndARefusalIsPassedOn) {
  const base::json::Value envelope = base::json::parse(R"({"a":1,"b":[true]})");
  EXPECT_EQ(storage_stable_envelope_copy(envelope), envelope);
  // 1e400 is beyond the largest double, about 1.8e308. The expected type is FederationError, so
  // the refusal has to come from the copy and not from parsing the text.
  EXPECT_THROW((void)storage_stable_envelope_copy(base::json::parse(R"({"n":1e400})")),
               records::FederationError);
  const records::FederationError stale = trust_root_head_stale_error("root", "why");
  EXPECT_STREQ(stale.what(), "trust root head stale: attaching root refused \u2014 why");
}

}  // namespace
}  // namespace fenra::federation::lineage
