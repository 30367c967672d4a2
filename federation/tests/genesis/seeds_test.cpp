#include "fenra/federation/genesis/seeds.hpp"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "federation/tests/genesis/seed_documents.hpp"
#include "fenra/base/json/writer.hpp"
#include "fenra/codecs/row_hashes.hpp"
#include "fenra/codecs/signed_family.hpp"
#include "fenra/federation/accord/bootstrap_anchor.hpp"
#include "fenra/records/federation_error.hpp"
#include "fenra/records/storage_stable_envelope.hpp"

namespace fenra::federation::genesis {
namespace {

using test::SeedDocuments;

// Returns the refusal text, or the word "parsed" when the bytes are accepted, so one table can
// hold both outcomes. Another exception type is not caught here and fails the calling test.
std::string refusal_of(std::string_view bytes) {
  try {
    parse_genesis_bundle(bytes);
  } catch (const records::FederationError& e) {
    EXPECT_EQ(e.kind_token(), "federation_genesis_bundle_invalid");
    return e.what();
  }
  return "parsed";
}

// Built on the first call, so the keys and signatures are made once, and shared by const
// reference. A test that needs a variant copies what it changes.
const SeedDocuments& documents() {
  static const SeedDocuments docs;
  return docs;
}

// The bundle text with `elements` appended to its attestations.
std::string with_elements(const std::vector<base::json::Value>& elements) {
  // Works on freshly parsed text, so the shared documents stay unchanged. The bundle already has
  // three rows at indexes 0 to 2, so the first appended element becomes attestations[3].
  base::json::Value bundle = base::json::parse(documents().canonical_seed_json());
  base::json::Array& list = bundle.as_object().find("attestations")->as_array();
  for (const base::json::Value& element : elements) list.push_back(element);
  return base::json::write_compact(bundle);
}

// With no documents in force the lookup converts to false and carries a fault, while the other
// readers report the same state as null pointers, empty lists and a family without members.
TEST(CompiledGenesisSeeds, BuildWithoutDocumentsIsAbsentAndSeatsNoOne) {
  // A pre-genesis node: the build's own documents stood out.
  const accord::ScopedAccordSeed pre_genesis{std::vector<std::string>{}};
  const SeedLookup lookup = compiled_genesis_seeds();
  ASSERT_FALSE(lookup);
  ASSERT_TRUE(lookup.fault);
  EXPECT_EQ(lookup.fault->fault_class(), GenesisSeedFault::Class::Absent);
  EXPECT_EQ(lookup.fault->leg(), GenesisLeg::Anchor);
  EXPECT_EQ(accord_holder_seed(), nullptr);
  EXPECT_EQ(canonical_seed(), nullptr);
  EXPECT_TRUE(accord::accord_holder_bootstrap_anchor().empty());
  EXPECT_TRUE(accord_genesis_members().empty());
  const records::Family family = expected_accord_family();
  EXPECT_TRUE(family.members.empty());
  EXPECT_EQ(family.charter_digest, "");
}

TEST(CompiledGenesisSeeds, StoodInDocumentsAreTheSeedsInForceAndRestoreAfter) {
  // A pre-genesis node: the build's own documents stood out.
  const accord::ScopedAccordSeed pre_genesis{std::vector<std::string>{}};
  const SeedDocuments& docs = documents();
  {
    const accord::ScopedAccordSeed seed(docs.accord_holder_seed_json(),
                                        docs.canonical_seed_json());
    const auto holders = accord_holder_seed();
    const auto bundle = canonical_seed();
    ASSERT_TRUE(holders && bundle);
    EXPECT_EQ(accord::accord_holder_bootstrap_anchor(),
              (std::vector<std::string>{"A1", "B1", "C1"}));
    EXPECT_EQ(bundle->family_key_id, "duduzavo-dizivo");
    EXPECT_EQ(bundle->attestations.size(), 3u);
    // The two documents name the same holders, though the seed spells its record instants
    // "+00:00" and the bundle "Z".
    const std::string seed_text = docs.accord_holder_seed_json();
    EXPECT_NE(seed_text.find(R"("valid_from":"2026-04-01T00:00:00.000000000+00:00")"),
              std::string::npos)
        << seed_text.substr(0, 400);
    // The search text runs on into valid_until to reach the record's own valid_from. The signed
    // envelope inside the bundle also spells its instant with the offset, so searching for the
    // instant alone would match there.
    EXPECT_EQ(docs.canonical_seed_json().find("00:00:00.000000000+00:00\",\"valid_until"),
              std::string::npos);
    ASSERT_EQ(holders->size(), bundle->holders.size());
    for (std::size_t i = 0; i < holders->size(); ++i) {
      EXPECT_EQ((*holders)[i], bundle->holders[i]) << i;
    }
    EXPECT_EQ(accord_genesis_members().size(), 3u);
    // Concurrent readers share the one parsed value.
    std::vector<const GenesisSeeds*> seen(4);
    // `seen` has its full size before the threads start, so the references to its slots stay valid
    // and each thread writes a different element without a lock.
    std::vector<std::thread> threads;
    for (auto& slot : seen) {
      threads.emplace_back([&slot] { slot = compiled_genesis_seeds().seeds.get(); });
    }
    for (std::thread& t : threads) t.join();
    for (const GenesisSeeds* one : seen) EXPECT_EQ(one, seen.front());
  }
  EXPECT_FALSE(compiled_genesis_seeds());
  EXPECT_TRUE(accord::accord_holder_bootstrap_anchor().empty());
}

TEST(CompiledGenesisSeeds, MalformedStandInThrowsAndChangesNothing) {
  // A pre-genesis node: the build's own documents stood out.
  const accord::ScopedAccordSeed pre_genesis{std::vector<std::string>{}};
  const SeedDocuments& docs = documents();
  EXPECT_THROW(accord::ScopedAccordSeed(docs.accord_holder_seed_json() + " x",
                                        docs.canonical_seed_json()),
               std::exception);
  EXPECT_THROW(accord::ScopedAccordSeed(docs.accord_holder_seed_json(), "[]"),
               records::FederationError);
  EXPECT_FALSE(compiled_genesis_seeds());
}

TEST(AccordHolderSeedDocument, OnlyWhitespaceMayFollowTheArray) {
  const std::string seed = documents().accord_holder_seed_json();
  EXPECT_EQ(parse_accord_holder_seed(seed + " \t\r\n").size(), 3u);
  // The form feed is the subtle one: C's isspace accepts it, but JSON whitespace is just space,
  // tab, carriage return and line feed.
  for (const char* tail : {" x", ",", "[]", "\f"}) {
    EXPECT_THROW(parse_accord_holder_seed(seed + tail), std::exception) << tail;
  }
}

TEST(GenesisBundleReader, RefusesEachMalformedShapeWithItsText) {
  const SeedDocuments& docs = documents();
  const std::string bundle = docs.canonical_seed_json();
  records::SignedFamily family;
  // This test stands no seed in, so the family comes from the build's own state. The cases turn on
  // the element's shape, not on its members.
  family.family = expected_accord_family();
  const base::json::Value family_element = codecs::signed_family_value(family);
  const base::json::Value row_element = base::json::parse(bundle)
                                            .as_object()
                                            .find("attestations")
                                            ->as_array()
                                            .front();
  base::json::Value both = family_element;
  both.as_object().push_back("community", base::json::Value(base::json::Object{}));
  base::json::Array bare;
  for (int i = 0; i < 3; ++i) bare.push_back(base::json::Value(base::json::Object{}));

  struct Case {
    std::string name;
    std::string bytes;
    std::string expected;  // the whole text, or a prefix when `prefix`
    bool prefix = false;
  };
  // Indexes in the expected texts count the three baked rows first: in the row-after-roster case
  // the family lands at 3 and the refused row at 4, while the two-kind element is refused at 3.
  // The holder seed is itself an array of three, so it meets the same refusal as the bare array.
  const std::vector<Case> cases = {
      {"trailing whitespace", bundle + " \n\t\r", "parsed"},
      {"trailing byte", bundle + " ;", "genesis bundle refused: bundle parse: ", true},
      {"row after a roster record", with_elements({family_element, row_element}),
       "genesis bundle refused: bundle parse: bundle attestations[4]: a delegation row follows "
       "a roster record; the roster records (family, community) come after every row",
       true},
      {"element of two kinds", with_elements({both}),
       "genesis bundle refused: bundle parse: bundle attestations[3]: an element is exactly "
       "one of a delegation row (`attestation`), a family record (`family`) or a community "
       "record (`community`)",
       true},
      {"bare array", base::json::write_compact(base::json::Value(bare)),
       "genesis bundle refused: expected a genesis bundle object, got a bare JSON array of 3 "
       "element(s) — the `[{record}]` seed shape was DELETED in v23.0.0",
       true},
      {"key record list", docs.accord_holder_seed_json(),
       "genesis bundle refused: expected a genesis bundle object, got a bare JSON array of 3 "
       "element(s)",
       true},
      {"truncated object", bundle.substr(0, bundle.size() / 2),
       "genesis bundle refused: bundle parse: EOF while parsing", true},
  };
  for (const Case& c : cases) {
    const std::string got = refusal_of(c.bytes);
    // substr accepts a count beyond the end, so a message shorter than the prefix compares unequal
    // instead of throwing.
    if (c.prefix) {
      EXPECT_EQ(got.substr(0, c.expected.size()), c.expected) << c.name << ": " << got;
    } else {
      EXPECT_EQ(got, c.expected) << c.name;
    }
  }
  // A family record after the rows is a roster record of the bundle.
  const records::GenesisBundle read = parse_genesis_bundle(with_elements({family_element}));
  // The list holds four elements, and the reader splits them by kind into three rows and one
  // roster record.
  EXPECT_EQ(read.attestations.size(), 3u);
  EXPECT_EQ(read.roster_records.size(), 1u);
}

TEST(ExpectedAccordFamily, FoundersInSeedOrderAndTheBakedCharter) {
  const SeedDocuments& docs = documents();
  const accord::ScopedAccordSeed seed(docs.accord_holder_seed_json(), docs.canonical_seed_json());
  const records::Family family = expected_accord_family();
  EXPECT_EQ(family.family_key_id, "duduzavo-dizivo");
  EXPECT_EQ(family.family_name, "HUMANITY_ACCORD");
  EXPECT_EQ(family.consensus_protocol, "quorum:2/3");
  EXPECT_TRUE(family.consensus_protocol_entrenched);
  EXPECT_FALSE(family.dissolved_at);
  EXPECT_EQ(family.prev_head_digest, "");
  EXPECT_EQ(family.persist_row_hash, "");
  // This instant occurs in none of the stood-in documents, whose own instants are earlier, so the
  // founding time does not come from them.
  const base::Instant founded = base::parse_rfc3339("2026-05-01T00:00:00Z");
  EXPECT_EQ(family.founded_at, founded);
  ASSERT_EQ(family.members.size(), 3u);
  const char* order[] = {"A1", "B1", "C1"};
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(family.members[i].key_id, order[i]);
    EXPECT_EQ(family.members[i].role, "founder");
    EXPECT_EQ(family.members[i].joined_at, founded);
  }
  // The charter digest is the charter row's hash in stored form.
  records::Attestation charter = docs.bundle.attestations.front().attestation;
  // Both steps change a copy and must precede the hashing: the envelope takes its stored form, and
  // the row's own hash field is emptied.
  records::ensure_storage_stable_envelope(charter.attestation_envelope);
  charter.persist_row_hash.clear();
  EXPECT_EQ(family.charter_digest, codecs::attestation_row_hash(charter));

  // A bundle whose only charter-like row declares another trust dimension names no charter.
  records::GenesisBundle no_charter = docs.bundle;
  // The baked charter row has no dimension member, so this adds one and leaves the rest of the row
  // as it was.
  no_charter.attestations.front().attestation.attestation_envelope.as_object().set(
      "dimension", base::json::Value("trust:confers:v1"));
  EXPECT_EQ(baked_charter_digest(no_charter), "");
  // The grant row that remains is also of type delegates_to, so that type alone does not make a
  // row the charter.
  no_charter.attestations.erase(no_charter.attestations.begin());
  EXPECT_EQ(baked_charter_digest(no_charter), "");
}

TEST(GenesisSeedFault, DisplaysClassLegAndDetail) {
  const GenesisSeedFault divergent =
      GenesisSeedFault::divergent(GenesisLeg::Anchor, "accord holder A1 present");
  EXPECT_EQ(divergent.display(), "divergent(anchor): accord holder A1 present");
  EXPECT_FALSE(divergent.reason());
  // The nested braces fill the cause's kind and refusal text, then held_root_in_force. The
  // displayed text shows none of this; it is reached through reason().
  const GenesisSeedFault refused = GenesisSeedFault::absent(
      GenesisLeg::Delegation, "d",
      BakeNotAdopted{{NotAdoptedCause::Kind::Refused, "federation_backend"}, true});
  EXPECT_EQ(refused.display(), "absent(delegation): d");
  ASSERT_TRUE(refused.reason());
  const auto* why = std::get_if<BakeNotAdopted>(&*refused.reason());
  ASSERT_NE(why, nullptr);
  EXPECT_EQ(why->why.refusal, "federation_backend");
  EXPECT_TRUE(why->held_root_in_force);
  EXPECT_EQ(GenesisSeedFault::unreadable(GenesisLeg::Community, "x").display(),
            "unreadable(community): x");
}

}  // namespace
}  // namespace fenra::federation::genesis
