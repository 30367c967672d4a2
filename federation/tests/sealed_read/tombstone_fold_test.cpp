// The tombstone gate over rows in a vector: which binding the verdict names, which retraction
// retired it, the statements that do not count, the early stop at a standing binding and the
// backend wrap of a directory failure.

#include "fenra/federation/sealed_read/tombstone_fold.hpp"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "fenra/testing/null_accessors_directory.hpp"
#include "fenra/base/encoding.hpp"
#include "fenra/base/json/reader.hpp"
#include "fenra/records/federation_error.hpp"

namespace fenra::federation::sealed_read {
namespace {

using records::Attestation;
using records::FederationError;

// The bytes differ from one another and count up from a0, a1, a2, so a hash written in reverse or
// cut short would not match the expected hex text.
const BlobHash kBlob = [] {
  BlobHash hash{};
  for (std::size_t i = 0; i < hash.size(); ++i) hash[i] = static_cast<std::uint8_t>(0xa0 + i);
  return hash;
}();

// Bindings are answered in the order they are listed; statements are the rows whose envelope
// names the binding. Counts which bindings had their statements read.
class FoldDirectory final : public fenra::testing::NullAccessorsDirectory {
 public:
  FoldDirectory() : NullAccessorsDirectory(5) {}
  std::vector<Attestation> bindings;
  std::vector<Attestation> statements;
  // Admission depths by attestation id. The transparent comparator lets find take a string_view
  // without building a string.
  std::map<std::string, std::uint32_t, std::less<>> depths;
  // Mutable because the reads are const members, yet have to leave a record of the order in which
  // they were called.
  mutable std::vector<std::string> referenced;
  bool fail_referencing = false;

  std::vector<Attestation> attestations_binding_content(std::string_view hash) const override {
    // The check sits inside the double, so each fold in these tests also proves that the blob is
    // looked up by the hex form of its hash.
    EXPECT_EQ(hash, base::hex_encode(kBlob));
    return bindings;
  }
  std::vector<Attestation> list_attestations_referencing(std::string_view id) const override {
    // The failure comes before the id is recorded, so a failed read leaves no entry in referenced.
    if (fail_referencing) throw FederationError::backend("list_attestations_referencing: down");
    referenced.emplace_back(id);
    std::vector<Attestation> out;
    for (const Attestation& row : statements) {
      // A row without the reference, or with one that is not a string, is skipped rather than
      // treated as an error. The match is on the target alone: who made the statement and of what
      // type is left for the fold to judge.
      const base::json::Value* target = row.attestation_envelope.find("references_attestation_id");
      if (target != nullptr && target->is_string() && target->as_string() == id) out.push_back(row);
    }
    return out;
  }
  std::optional<Attestation> get_attestation(std::string_view id) const override {
    // Bindings are searched first. When a statement carries the same id as a binding, as in one
    // case below, the binding is the row returned.
    for (const auto* list : {&bindings, &statements})
      for (const Attestation& row : *list)
        if (row.attestation_id == id) return row;
    return std::nullopt;
  }
  // No key record is ever found, and the two listings below are empty too, so a stranger's
  // statement gains no support from other rows in the directory.
  std::optional<records::KeyRecord> lookup_public_key(std::string_view) const override {
    return std::nullopt;
  }
  std::vector<Attestation> list_attestations_for(std::string_view) const override { return {}; }
  std::vector<Attestation> list_attestations_by(std::string_view) const override { return {}; }
  std::optional<std::uint32_t> withdraws_admission_depth(std::string_view id) const override {
    const auto found = depths.find(id);
    // An id without an entry answers nullopt, which is not the same as a depth of 0.
    return found == depths.end() ? std::nullopt : std::optional(found->second);
  }
};

Attestation row(std::string id, std::string by, std::string type, std::string envelope,
                std::string asserted = "2026-03-01T10:00:00Z") {
  // Every row is about the same attested key, so the cases differ in the attesting key, type,
  // target and time. The fixed default time makes two statements tie unless a case sets the time
  // itself.
  Attestation out;
  out.attestation_id = std::move(id);
  out.attesting_key_id = std::move(by);
  out.attested_key_id = "subject";
  out.attestation_type = std::move(type);
  out.attestation_envelope = base::json::parse(envelope);
  out.asserted_at = base::parse_rfc3339(asserted);
  return out;
}

// A binding of the blob by its producer.
Attestation binding(std::string id, std::string producer = "producer") {
  return row(std::move(id), std::move(producer), "scores", R"({"dimension":"media:v1"})");
}

// A statement of `type` by `by` about `target`.
Attestation about(std::string id, std::string by, std::string type, const std::string& target,
                  std::string asserted = "2026-03-01T10:00:00Z") {
  // The target is placed in the JSON text unescaped, so the ids used here must stay free of
  // quotes.
  return row(std::move(id), std::move(by), std::move(type),
             R"({"references_attestation_id":")" + target + R"("})", std::move(asserted));
}

TEST(TombstoneFold, VerdictsOverBindingsAndStatements) {
  struct Case {
    const char* name;
    std::vector<Attestation> bindings;
    std::vector<Attestation> statements;
    // Holds the binding and the statement that retired it; nullopt means that the blob may be
    // read.
    std::optional<TombstonePair> pair;
  };
  // The kind of statement is weighed before its time: a recants of April beats a withdraws of May.
  // Within one kind the later instant wins, and at the same instant the smaller id, so w-a is
  // named although w-b is listed first. A blob counts as withdrawn when none of its bindings
  // stands: with b1 and b2 both withdrawn the pair is b2 and w2, and with either one standing
  // there is no pair.
  const std::vector<Case> cases = {
      {"no binding rows", {}, {}, std::nullopt},
      {"an unretracted binding", {binding("b1")}, {}, std::nullopt},
      {"withdrawn by its producer",
       {binding("b1")},
       {about("w1", "producer", "withdraws", "b1")},
       TombstonePair{"b1", "w1"}},
      {"recanted by its producer", {binding("b1")}, {about("r1", "producer", "recants", "b1")},
       TombstonePair{"b1", "r1"}},
      {"a recants wins over a later withdraws",
       {binding("b1")},
       {about("w1", "producer", "withdraws", "b1", "2026-05-01T00:00:00Z"),
        about("r1", "producer", "recants", "b1", "2026-04-01T00:00:00Z")},
       TombstonePair{"b1", "r1"}},
      {"of two withdraws the later is named",
       {binding("b1")},
       {about("w-early", "producer", "withdraws", "b1", "2026-04-01T00:00:00Z"),
        about("w-late", "producer", "withdraws", "b1", "2026-05-01T00:00:00Z")},
       TombstonePair{"b1", "w-late"}},
      {"at equal instants the smaller id is named",
       {binding("b1")},
       {about("w-b", "producer", "withdraws", "b1"), about("w-a", "producer", "withdraws", "b1")},
       TombstonePair{"b1", "w-a"}},
      {"a stranger's withdraws is not admitted",
       {binding("b1")},
       {about("w1", "stranger", "withdraws", "b1")},
       std::nullopt},
      {"a stranger's recants is not admitted either",
       {binding("b1")},
       {about("r1", "stranger", "recants", "b1")},
       std::nullopt},
      {"a supersedes alone retracts nothing",
       {binding("b1")},
       {about("s1", "producer", "supersedes", "b1")},
       std::nullopt},
      {"a statement carrying the binding's own id is ignored",
       {binding("b1")},
       {about("b1", "producer", "withdraws", "b1")},
       std::nullopt},
      {"every binding withdrawn: the last one is named",
       {binding("b1"), binding("b2")},
       {about("w1", "producer", "withdraws", "b1"), about("w2", "producer", "withdraws", "b2")},
       TombstonePair{"b2", "w2"}},
      {"the first binding stands",
       {binding("b1"), binding("b2")},
       {about("w2", "producer", "withdraws", "b2")},
       std::nullopt},
      {"a later binding stands",
       {binding("b1"), binding("b2")},
       {about("w1", "producer", "withdraws", "b1")},
       std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh directory for each case, so that neither rows nor recorded reads carry over.
    FoldDirectory directory;
    directory.bindings = c.bindings;
    directory.statements = c.statements;
    EXPECT_EQ(blob_tombstone_pair(directory, kBlob), c.pair);
    // The same rows now go through the throwing gate, which has to agree with the pair: it throws
    // where there is one and returns quietly where there is none.
    if (c.pair) {
      try {
        fold_blob_tombstones(directory, kBlob);
        // Reached when the gate returns without throwing. It marks the test as failed, since a try
        // block that simply ends would otherwise pass unnoticed.
        ADD_FAILURE() << "a withdrawn blob passed the gate";
      } catch (const BlobError& error) {
        EXPECT_EQ(error.kind(), BlobError::Kind::Withdrawn);
        // The full text is compared because it must name both ids of the pair, the binding and the
        // statement that retired it.
        EXPECT_EQ(std::string(error.what()),
                  "blob " + base::hex_encode(kBlob) + " is withdrawn: its binding row " +
                      c.pair->binding_attestation_id + " was retired by " + c.pair->retired_by +
                      " (VR 2.3 at the bytes plane)");
      }
    } else {
      EXPECT_NO_THROW(fold_blob_tombstones(directory, kBlob));
    }
  }
}

TEST(TombstoneFold, StopsAtTheFirstStandingBinding) {
  FoldDirectory directory;
  directory.bindings = {binding("b1"), binding("b2")};
  // The withdrawal of b2 does not change the verdict. It gives the fold something to find if it
  // went on past b1, and the list of recorded reads shows that it did not.
  directory.statements = {about("w2", "producer", "withdraws", "b2")};
  EXPECT_EQ(blob_tombstone_pair(directory, kBlob), std::nullopt);
  // The fold runs once on this directory, so a single entry means one read for b1 and none for b2.
  EXPECT_EQ(directory.referenced, std::vector<std::string>{"b1"});
}

TEST(TombstoneFold, DirectoryFailureRefusesTheRead) {
  FoldDirectory directory;
  // At least one binding is needed, because statements are looked up per binding and the failing
  // read would not be reached without one.
  directory.bindings = {binding("b1")};
  directory.fail_referencing = true;
  // The same failure is seen at two levels. The pair lookup lets the directory's error through
  // unchanged, while the gate turns it into a BlobError of kind Backend. Either way a failed read
  // is not taken for an absent tombstone.
  EXPECT_THROW((void)blob_tombstone_pair(directory, kBlob), FederationError);
  try {
    fold_blob_tombstones(directory, kBlob);
    ADD_FAILURE() << "a failed fold passed the gate";
  } catch (const BlobError& error) {
    EXPECT_EQ(error.kind(), BlobError::Kind::Backend);
    // The prefix alone is fixed, as the rest is the directory's own error text. That text is
    // printed if the check fails.
    EXPECT_TRUE(std::string(error.what()).starts_with("backend: tombstone fold: "))
        << error.what();
  }
}

}  // namespace
}  // namespace fenra::federation::sealed_read
