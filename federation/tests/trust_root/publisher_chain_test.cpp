// The content ratings of trusted publishers over a map directory with real hybrid keys: the hash
// check that reads nothing, the node identity asked even with no publisher, a publisher counted
// only through a publish_rating conferral rooted in this node's trust root, the row filter, the
// answer's order, and read errors passed up unchanged.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "federation/tests/trust_root/trust_root_test_support.hpp"

namespace fenra::federation::trust_root {
namespace {

using crossing::testing::error_of;
using testing::at;
using testing::Signer;
using testing::TrustDirectory;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

// Sixty-four hex digits, the shape the hash check accepts. It uses a letter so that the same hash
// in upper case is a different string, which the case test below depends on.
const std::string kHash(64, 'c');

std::vector<std::string> ids_of(const std::vector<records::Attestation>& rows) {
  std::vector<std::string> ids;
  for (const records::Attestation& row : rows) ids.push_back(row.attestation_id);
  return ids;
}

class PublisherChain : public ::testing::Test {
 protected:
  // "node-key" trusts "root-key" (an accepted edge and a recovery charter), so a conferral by the
  // root reaches the node; "pub-a" and "pub-b" are trusted publishers.
  PublisherChain() : node_("node-key", 1), root_("root-key", 2), pub_a_("pub-a", 3),
                     pub_b_("pub-b", 4) {
    for (const Signer* s : {&node_, &root_, &pub_a_, &pub_b_}) {
      records::KeyRecord record = s->record();
      record.attestation_evidence = testing::tpm_evidence();
      if (s == &pub_a_ || s == &pub_b_) record.identity_type = "trusted_publisher";
      dir_.add_key(record);
    }
    dir_.add_row(testing::row(node_, "edge", "delegates_to", "root-key", testing::accepts()));
    dir_.add_row(testing::row(root_, "charter", "delegates_to", "root-key", testing::charter()));
    dir_.node_key = "node-key";
  }
  // The duty is spliced into the scope array, giving ["infra:publish_rating"] by default. The row
  // id comes from the publisher alone, so two calls for one publisher would produce two rows with
  // the same id.
  void confer(const std::string& publisher, const std::string& duty = "infra:publish_rating") {
    dir_.add_row(testing::row(root_, "grant-" + publisher, "delegates_to", publisher,
                              R"({"dimension":"trust:confers:v1","scope":[")" + duty + R"("]})"));
  }
  // The row is about the fixed key "content", so the hash can be found only through the envelope's
  // evidence_refs. The asserted time is what the newest-first order is judged by.
  void rating(const Signer& by, const std::string& id, const std::string& envelope,
              const std::string& type = "scores", const char* asserted = "2026-03-02T00:00:00Z") {
    dir_.add_row(testing::row(by, id, type, "content", envelope, at(asserted)));
  }
  // refs is inserted as raw JSON, so a caller can pass an array, a bare string or an array of
  // objects. The dimension gets its quotes here, so a case with a numeric dimension has to write
  // its envelope by hand.
  static std::string rated(const std::string& refs,
                           const std::string& dimension = "content_rating:mpa:pg") {
    return R"({"dimension":")" + dimension + R"(","evidence_refs":)" + refs + "}";
  }
  std::vector<std::string> lookup(const std::string& hash = kHash) {
    return ids_of(dir_.lookup_trusted_publisher_chain(hash));
  }

  Signer node_, root_, pub_a_, pub_b_;
  TrustDirectory dir_;
};

TEST_F(PublisherChain, AMalformedHashAnswersNothingAndReadsNothing) {
  dir_.node_key.reset();  // not even the missing identity is reported
  // One digit short, one too long, the right length with a non-hex letter, empty, and the right
  // length made of blanks: length and alphabet both have to hold.
  for (const std::string& hash : {std::string(63, 'a'), std::string(65, 'a'),
                                  std::string(63, 'a') + "g", std::string(), std::string(64, ' ')}) {
    SCOPED_TRACE(hash);
    EXPECT_THAT(lookup(hash), IsEmpty());
  }
  // An empty answer alone could also come from a directory without publishers. The zero count
  // shows that the check comes before the publisher listing.
  EXPECT_EQ(dir_.reads, 0);
}

TEST_F(PublisherChain, WithoutANodeIdentityEveryWellFormedHashFails) {
  dir_.node_key.reset();
  const records::FederationError error = error_of([&] { (void)lookup(); });
  EXPECT_EQ(error.kind_token(), "federation_node_identity_unset");
  EXPECT_THAT(error.what(),
              HasSubstr("lookup_trusted_publisher_chain must re-derive authority against this "
                        "node's own trust root"));
  EXPECT_THAT(error.what(),
              HasSubstr("needed for: resolving each publisher's infra:publish_rating conferral "
                        "against this node's own trust root"));
  // The publishers were listed first, and the same holds with none to list.
  EXPECT_EQ(dir_.reads_of["list_keys_by_identity_type"], 1);
  TrustDirectory empty;
  // This directory has no publishers and no node key, and the error is the same. The identity is
  // therefore required outside the work done per publisher, where an empty list would have skipped
  // it.
  EXPECT_EQ(error_of([&] { (void)empty.lookup_trusted_publisher_chain(kHash); }).kind_token(),
            "federation_node_identity_unset");
}

TEST_F(PublisherChain, OnlyAPublisherWithARootedConferralCounts) {
  // Both ratings are stored before any conferral, so the first empty answer is due to the missing
  // conferrals and not to missing rows.
  rating(pub_a_, "a-1", rated(R"([")" + kHash + R"("])"));
  rating(pub_b_, "b-1", rated(R"([")" + kHash + R"("])"));
  EXPECT_THAT(lookup(), IsEmpty());
  EXPECT_EQ(dir_.reads_of["list_attestations_by"], 0);  // no conferral, no listing of its rows

  confer("pub-b", "infra:serve");  // another duty confers nothing here
  confer("pub-a");
  EXPECT_THAT(lookup(), ElementsAre("a-1"));
}

TEST_F(PublisherChain, KeepsOnlyContentRatingsThatNameTheHash) {
  confer("pub-a");
  const std::string refs = R"([")" + kHash + R"("])";
  struct Row {
    const char* id;
    std::string envelope;
    std::string type;
    bool kept;
  };
  // Writing 'C' everywhere is a correct upper-casing because kHash holds nothing but 'c'.
  std::string upper = kHash;
  for (char& c : upper) c = 'C';
  // Every refused row differs from "kept" in one point, so a wrong result names the rule that
  // broke. "bare-prefix" shows that nothing need follow the colon, and "two-refs-once" that a hash
  // named twice in one row still yields one id.
  const std::vector<Row> rows = {
      {"kept", rated(refs), "scores", true},
      {"bare-prefix", rated(refs, "content_rating:"), "scores", true},
      {"two-refs-once", rated(R"(["x",")" + kHash + R"(",")" + kHash + R"("])"), "scores", true},
      {"no-colon", rated(refs, "content_rating"), "scores", false},
      {"other-leaf", rated(refs, "trust:accepts:v1"), "scores", false},
      {"not-scores", rated(refs), "attests", false},
      {"no-refs", R"({"dimension":"content_rating:mpa:pg"})", "scores", false},
      {"empty-refs", rated("[]"), "scores", false},
      {"refs-not-array", rated(R"(")" + kHash + R"(")"), "scores", false},
      {"ref-not-string", rated(R"([{"hash":")" + kHash + R"("}])"), "scores", false},
      {"other-case", rated(R"([")" + upper + R"("])"), "scores", false},
      {"dimension-not-string", R"({"dimension":7,"evidence_refs":[")" + kHash + R"("]})",
       "scores", false},
  };
  for (const Row& row : rows) rating(pub_a_, row.id, row.envelope, row.type);
  std::vector<std::string> expected;
  for (const Row& row : rows) {
    if (row.kept) expected.push_back(row.id);
  }
  std::vector<std::string> found = lookup();
  // The rows share one asserted time, so their relative order is not part of this test. Sorting
  // keeps duplicates, so a row returned twice would still fail the comparison.
  std::sort(found.begin(), found.end());
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(found, expected);

  // An upper-case hash passes the check but matches only references written in upper case.
  EXPECT_THAT(lookup(upper), ElementsAre("other-case"));
}

TEST_F(PublisherChain, PublishersInListingOrderAndTheirRowsNewestFirst) {
  confer("pub-a");
  confer("pub-b");
  const std::string refs = R"([")" + kHash + R"("])";
  // The rows go in mixed so that neither insertion order nor one time order over both publishers
  // gives the expected answer. Newest first overall would put b-new (4 March) ahead of a-old (2
  // March); grouping by publisher puts it after.
  rating(pub_b_, "b-old", rated(refs), "scores", "2026-03-02T00:00:00Z");
  rating(pub_a_, "a-old", rated(refs), "scores", "2026-03-02T00:00:00Z");
  rating(pub_a_, "a-new", rated(refs), "scores", "2026-03-05T00:00:00Z");
  rating(pub_b_, "b-new", rated(refs), "scores", "2026-03-04T00:00:00Z");
  EXPECT_THAT(lookup(), ElementsAre("a-new", "a-old", "b-new", "b-old"));
}

TEST_F(PublisherChain, ReadErrorsEndTheCallUnchanged) {
  confer("pub-a");
  // The conferral and the rating have to be in place for the loop below: without a conferral the
  // publisher's rows are not listed, and a failure of list_attestations_by would go unnoticed.
  rating(pub_a_, "a-1", rated(R"([")" + kHash + R"("])"));
  for (const char* read : {"list_keys_by_identity_type", "list_attestations_by",
                           "list_attestations_for"}) {
    SCOPED_TRACE(read);
    // Each round overwrites the name, so one kind of read fails at a time: the publisher listing,
    // a publisher's own rows, or the rows about a key.
    dir_.failing_read = read;
    const records::FederationError error = error_of([&] { (void)lookup(); });
    EXPECT_EQ(error.kind_token(), "federation_backend");
    EXPECT_THAT(error.what(), HasSubstr("the store is gone"));
  }
}

}  // namespace
}  // namespace fenra::federation::trust_root
