// Group supersession on every backend (memory, SQLite and PostgreSQL): a new signed version of a
// family replaces the live row when it is chained to it, the replaced row becomes a numbered
// history entry, and the stale-proof and head-link refusals read the same on each and change
// nothing.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "store/tests/directory_backends_fixture.hpp"
#include "fenra/base/json/reader.hpp"
#include "fenra/codecs/family.hpp"
#include "fenra/codecs/row_hashes.hpp"
#include "fenra/codecs/signed_family.hpp"
#include "fenra/records/group_version.hpp"
#include "fenra/records/signed_family.hpp"

namespace fenra::store::test {
namespace {

namespace json = base::json;
using records::FederationError;
using ::testing::ElementsAre;

// Runs every test once per store in AllBackends against one live family row, fam-s, that SetUp
// stores as version 1. A test takes a candidate from next_version(), alters it to suit the case,
// sends it through supersede() and reads the outcome back from the live row and the version list.
// The candidate is chained to whatever head is live when it is built, so the order of building and
// superseding decides whether it is accepted. The tests cover the accepted links, the history they
// leave, a stale version that succeeds later, and refusals that leave the row and the history as
// they were.
template <typename Store>
class SupersedeOnBackends : public DirectoryOnBackends<Store> {
 protected:
  void SetUp() override {
    DirectoryOnBackends<Store>::SetUp();
    // A skip or fatal failure in the base SetUp returns only from that function, so it has to be
    // checked here before the directory is used.
    if (this->IsSkipped() || this->HasFatalFailure()) return;
    // k-a is the founding member and the authority of later versions; k-b is the member that
    // next_version() adds.
    for (const char* id : {"k-a", "k-b"}) put(this->dir(), admissible(id));
    // The store fills in this row's hash, which becomes the first head that a new version has to
    // name.
    this->dir().put_family_local(family("fam-s", {member("k-a")}));
  }

  // Looks the row up on each call, so the result changes after every accepted supersede. The
  // lookup is dereferenced unchecked and relies on the row stored by SetUp.
  std::string live_hash() const { return this->dir().lookup_family("fam-s")->persist_row_hash; }

  // A signed next version of fam-s: one more member, chained to the live head.
  records::SignedFamily next_version() const {
    records::SignedFamily next;
    next.family = family("fam-s", {member("k-a"), member("k-b")});
    next.family.family_name = "fam-s, widened";
    // The link is fixed at this moment: two candidates built without a supersede between them name
    // the same head, and only one of them can follow it unchanged.
    next.family.prev_head_digest = live_hash();
    next.authority_key_id = "k-a";
    // A fixed text rather than a signature computed over the row: these tests are about links and
    // history, not signatures.
    next.scrub_signature_classical = "c2ln";
    return next;
  }

  std::uint32_t supersede(const records::SignedFamily& next,
                          const std::optional<json::Value>& authorization = std::nullopt) const {
    // The version goes in as JSON, so the store's own decoding of a signed family is part of each
    // test. The result is the number given to the new version.
    return this->dir().supersede_group_row(
        records::Cohort::family, json::parse(codecs::write_signed_family(next)), authorization);
  }

  // Keeps the order in which the store lists the chain, which the tests expect to be oldest first
  // with the live version last.
  std::vector<std::uint32_t> versions() const {
    std::vector<std::uint32_t> numbers;
    for (const records::GroupVersion& v :
         this->dir().list_group_versions(records::Cohort::family, "fam-s")) {
      numbers.push_back(v.version);
    }
    return numbers;
  }
};
using SupersedeTypes = AllBackends;
TYPED_TEST_SUITE(SupersedeOnBackends, SupersedeTypes);

TYPED_TEST(SupersedeOnBackends, EachSupersedeKeepsThePriorRowAsHistory) {
  // Copied before the supersede, because afterwards the lookup gives the new row; the copy is what
  // the history snapshot must equal.
  const records::Family first = *this->dir().lookup_family("fam-s");
  const json::Value authorization = json::parse(R"({"change_envelope":{"op":"add"}})");
  records::SignedFamily second = this->next_version();
  // The row from SetUp counts as version 1, so the first supersede returns 2.
  EXPECT_EQ(this->supersede(second, authorization), 2u);

  // The live row is the new version under the hash the store computed.
  second.family.persist_row_hash = codecs::family_row_hash(second.family);
  // Compares the whole optional, so a missing row fails the expectation instead of being
  // dereferenced.
  EXPECT_EQ(this->dir().lookup_family("fam-s"), second.family);

  const std::vector<records::GroupVersion> chain =
      this->dir().list_group_versions(records::Cohort::family, "fam-s");
  ASSERT_EQ(chain.size(), 2u);
  EXPECT_EQ(chain[0].version, 1u);
  EXPECT_FALSE(chain[0].is_current);
  // The authorization is kept with the row it replaced, not with the version it let in: entry 1
  // carries it and the live entry 2 has none.
  EXPECT_EQ(chain[0].authorization, authorization);
  EXPECT_TRUE(chain[0].superseded_at.has_value());
  EXPECT_EQ(codecs::read_family(chain[0].snapshot), first);
  EXPECT_EQ(chain[1].version, 2u);
  EXPECT_TRUE(chain[1].is_current);
  EXPECT_EQ(chain[1].authorization, std::nullopt);
  EXPECT_EQ(chain[1].superseded_at, std::nullopt);
  EXPECT_EQ(codecs::read_family(chain[1].snapshot), second.family);

  // The next one must name the new head, and is judged against it.
  records::SignedFamily third = this->next_version();
  // Built from the same template as the second version, this one needs another name for the lookup
  // below to tell them apart.
  third.family.family_name = "fam-s, renamed";
  EXPECT_EQ(this->supersede(third), 3u);
  EXPECT_THAT(this->versions(), ElementsAre(1u, 2u, 3u));
  EXPECT_EQ(this->dir().lookup_family("fam-s")->family_name, "fam-s, renamed");
  // The version chain of a family is its own: the community of the same key has none.
  EXPECT_TRUE(this->dir().list_group_versions(records::Cohort::community, "fam-s").empty());
}

// The cases run in order on one store, each superseding the version that the case before it left
// live. Adding or moving a case therefore changes the head and the number that later cases see.
TYPED_TEST(SupersedeOnBackends, AcceptedLinksToTheLiveHead) {
  struct Case {
    const char* name;
    // A plain function pointer, so the lambdas cannot capture; the current head reaches them as an
    // argument.
    void (*shape)(records::SignedFamily&, const std::string& held);
    const char* authorization;  // JSON text, or none
  };
  const Case cases[] = {
      {"names the head", [](records::SignedFamily&, const std::string&) {}, nullptr},
      {"proof on the head",
       [](records::SignedFamily& next, const std::string& held) {
         // The proof names the live head, and prev_head_digest still names it too, so both links
         // agree.
         next.supersede_proof = records::GroupSupersedeProof{held, json::parse("{}"), {}};
       },
       nullptr},
      {"accord birth over the head",
       [](records::SignedFamily& next, const std::string&) { next.family.prev_head_digest = ""; },
       R"({"accord_birth_replaces_unrooted":"HELD"})"},
      {"accord rebirth over the head",
       [](records::SignedFamily& next, const std::string&) { next.family.prev_head_digest = ""; },
       R"({"accord_rebirth_replaces_stalled":"HELD"})"},
      {"rebirth when the birth names another head",
       [](records::SignedFamily& next, const std::string&) { next.family.prev_head_digest = ""; },
       R"({"accord_birth_replaces_unrooted":"ff","accord_rebirth_replaces_stalled":"HELD"})"},
  };
  // The number of the version from SetUp. The first case must return 2 and the fifth 6.
  std::uint32_t expected = 1;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Read again in every round, before the supersede, since the previous case has moved the head.
    const std::string held = this->live_hash();
    records::SignedFamily next = this->next_version();
    next.family.family_name = std::string("fam-s: ") + c.name;
    c.shape(next, held);
    std::optional<json::Value> authorization;
    if (c.authorization != nullptr) {
      std::string text = c.authorization;
      // Puts the real head in place of the first HELD; replace() would throw if the text had none.
      // In the last case "ff" stays as the birth's head and only the rebirth names the live one,
      // which must be enough.
      text.replace(text.find("HELD"), 4, held);
      authorization = json::parse(text);
    }
    // The increment happens once per case, in the comparison itself, so a refused case also throws
    // before the count could drift.
    EXPECT_EQ(this->supersede(next, authorization), ++expected);
    EXPECT_EQ(this->dir().lookup_family("fam-s")->family_name, next.family.family_name);
  }
}

// A version built on a head this node has not seen yet is refused as stale (retryable); once the
// intermediate version has arrived, the same call succeeds.
TYPED_TEST(SupersedeOnBackends, StaleProofSucceedsOnceTheIntermediateArrives) {
  const records::SignedFamily intermediate = this->next_version();
  records::Family intermediate_row = intermediate.family;
  // Computes the hash the store will give the intermediate row before the store has seen it. This
  // works because the store uses the same codec hash, as the first test checks.
  const std::string intermediate_hash = codecs::family_row_hash(intermediate_row);
  records::SignedFamily later = this->next_version();
  later.family.family_name = "fam-s, later";
  // next_version() linked this candidate to version 1; it is moved here to follow the intermediate
  // version instead.
  later.family.prev_head_digest = intermediate_hash;
  later.supersede_proof =
      records::GroupSupersedeProof{intermediate_hash, json::parse(R"({"op":"rename"})"), {}};

  // Both the proof and prev_head_digest miss the live head here, and the refusal expected is the
  // proof's, which tells the caller that a retry may help.
  const FederationError stale = refusal_of([&] { this->supersede(later); });
  EXPECT_EQ(stale.kind(), FederationError::Kind::Conflict);
  EXPECT_THAT(stale.what(), ::testing::HasSubstr("stale supersede_proof — it replaces "
                                                 "persist_row_hash " +
                                                 intermediate_hash));
  EXPECT_THAT(this->versions(), ElementsAre(1u));

  EXPECT_EQ(this->supersede(intermediate), 2u);
  // The very same object that was refused above, now accepted because its two links name the live
  // head.
  EXPECT_EQ(this->supersede(later), 3u);
  EXPECT_THAT(this->versions(), ElementsAre(1u, 2u, 3u));
  EXPECT_EQ(this->dir().lookup_family("fam-s")->family_name, "fam-s, later");
}

TYPED_TEST(SupersedeOnBackends, RefusalsChangeNothing) {
  // Taken once for all cases: it stays the live head throughout, as no case may change the row,
  // and it is spliced into the expected messages.
  const std::string held = this->live_hash();
  struct Case {
    const char* name;
    records::Cohort cohort;
    // Receives a fresh valid candidate by value and returns the JSON to submit, so each case
    // spoils just one thing or replaces the row altogether.
    std::function<json::Value(records::SignedFamily)> row;
    std::optional<json::Value> authorization;
    FederationError::Kind kind;
    // Matched as a prefix, so the decode cases can stop at "decode: " and leave the decoder's own
    // wording open.
    std::string text;
  };
  const auto signed_row = [](const records::SignedFamily& next) {
    return json::parse(codecs::write_signed_family(next));
  };
  const std::vector<Case> cases = {
      {"self cohort", records::Cohort::self, signed_row, std::nullopt,
       FederationError::Kind::InvalidArgument,
       "invalid argument: supersede: the `self` cohort is not versioned"},
      {"unknown family", records::Cohort::family,
       [&](records::SignedFamily next) {
         next.family.family_key_id = "fam-none";
         return signed_row(next);
       },
       std::nullopt, FederationError::Kind::InvalidArgument,
       "invalid argument: supersede: unknown family group \"fam-none\" (nothing to supersede)"},
      {"not a signed community", records::Cohort::community,
       [](records::SignedFamily) {
         // No community com-none is stored either, yet the refusal expected is the decoding one:
         // the row has to decode before its group is looked up.
         return json::parse(R"({"community":{"community_key_id":"com-none"}})");
       },
       std::nullopt, FederationError::Kind::InvalidArgument,
       "invalid argument: supersede community snapshot decode: "},
      {"not a signed family", records::Cohort::family,
       [](records::SignedFamily) { return json::parse(R"({"family":7})"); }, std::nullopt,
       FederationError::Kind::InvalidArgument,
       "invalid argument: supersede family snapshot decode: "},
      {"stale proof, right head", records::Cohort::family,
       [&](records::SignedFamily next) {
         // prev_head_digest still names the live head, so the proof alone causes this refusal.
         next.supersede_proof = records::GroupSupersedeProof{"0badc0de", json::parse("{}"), {}};
         return signed_row(next);
       },
       std::nullopt, FederationError::Kind::Conflict,
       "conflicts with existing row: family fam-s: stale supersede_proof — it replaces "
       "persist_row_hash 0badc0de, but this node holds " +
           held +
           "; retryable: the intermediate version may not have arrived yet (FENRAPersist#910)"},
      {"names an older head", records::Cohort::family,
       [&](records::SignedFamily next) {
         next.family.prev_head_digest = "0ldhead";
         return signed_row(next);
       },
       std::nullopt, FederationError::Kind::Conflict,
       "conflicts with existing row: family fam-s: lineage_prev_head_mismatch — the version "
       "names prev_head_digest \"0ldhead\", but this node holds head " +
           held + "; a version must name the head it succeeds (VR 3.2 T6)"},
      {"starts afresh without an accord", records::Cohort::family,
       [&](records::SignedFamily next) {
         // An empty digest claims no predecessor. Without an authorization naming the live head it
         // is refused like any wrong link.
         next.family.prev_head_digest = "";
         return signed_row(next);
       },
       std::nullopt, FederationError::Kind::Conflict,
       "conflicts with existing row: family fam-s: lineage_prev_head_mismatch — the version "
       "names prev_head_digest \"\", but this node holds head " +
           held + "; a version must name the head it succeeds (VR 3.2 T6)"},
      {"accord birth over another head", records::Cohort::family,
       [&](records::SignedFamily next) {
         // The same empty digest with an accord, but the accord names "ff" and not the live head,
         // so it excuses nothing.
         next.family.prev_head_digest = "";
         return signed_row(next);
       },
       json::parse(R"({"accord_birth_replaces_unrooted":"ff"})"), FederationError::Kind::Conflict,
       "conflicts with existing row: family fam-s: lineage_prev_head_mismatch — the version "
       "names prev_head_digest \"\", but this node holds head " +
           held + "; a version must name the head it succeeds (VR 3.2 T6)"},
      {"accord birth over the head, yet naming another", records::Cohort::family,
       [&](records::SignedFamily next) {
         // Here the accord does name the live head. It excuses only an empty digest, so a version
         // that names some other head is still refused.
         next.family.prev_head_digest = "0ldhead";
         return signed_row(next);
       },
       json::parse(R"({"accord_birth_replaces_unrooted":")" + held + R"("})"),
       FederationError::Kind::Conflict,
       "conflicts with existing row: family fam-s: lineage_prev_head_mismatch — the version "
       "names prev_head_digest \"0ldhead\", but this node holds head " +
           held + "; a version must name the head it succeeds (VR 3.2 T6)"},
  };
  const records::Family before = *this->dir().lookup_family("fam-s");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Built outside refusal_of, so that an error while preparing the row cannot pass for the
    // store's refusal.
    const json::Value row = c.row(this->next_version());
    const FederationError error =
        refusal_of([&] { this->dir().supersede_group_row(c.cohort, row, c.authorization); });
    EXPECT_EQ(error.kind(), c.kind) << error.what();
    EXPECT_THAT(error.what(), ::testing::StartsWith(c.text));
    // Compares the full row, its hash included, and then the version numbers: a refusal may
    // neither touch the live row nor leave a history entry behind.
    EXPECT_EQ(this->dir().lookup_family("fam-s"), before);
    EXPECT_THAT(this->versions(), ElementsAre(1u));
  }
}

}  // namespace
}  // namespace fenra::store::test
