// The audience gate of blob serving: who is handed a blob's bytes, by the blob's scope.

#include <gtest/gtest.h>

#include <map>
#include <set>

#include "fenra/testing/null_accessors_directory.hpp"
#include "fenra/edge/blob_swarm/audience_serve.hpp"
#include "fenra/base/json/value.hpp"
#include "fenra/edge/blob_swarm/meaning.hpp"
#include "fenra/records/community.hpp"
#include "fenra/records/family.hpp"
#include "fenra/records/key_record.hpp"

namespace fenra::edge::blob_swarm {
namespace {

using records::CohortScope;
using records::Digest32;

// Answers every read with bytes, and the scope the test set for the blob's first byte.
class ScopedSource final : public BlobChunkSource {
 public:
  // Keyed by the digest's first byte. A blob with no entry and one mapped to nullopt both come out
  // as an unknown scope.
  std::map<std::uint8_t, std::optional<CohortScope>> scopes;
  // Kept apart from the scopes, so a test can drop a blob's bytes while its scope stays known.
  std::set<std::uint8_t> held;
  ChunkRead read_chunk(const Digest32& blob, const Digest32&, std::string_view) const override {
    if (!held.contains(blob[0])) return {};
    // The refusal field carries Withdrawn even though bytes are returned. A gate that only
    // switched the kind to Refused would leak that reason, and the test's check for PolicyDenied
    // would catch it.
    return {ChunkRead::Kind::Bytes, {1, 2, 3}, BlobChunkRefusal::Withdrawn};
  }
  std::optional<CohortScope> chunk_scope(const Digest32& blob) const override {
    const auto it = scopes.find(blob[0]);
    return it == scopes.end() ? std::nullopt : it->second;
  }
  bool answers_scope() const override { return true; }
};

// Communities and families of listed member nodes, and the rows placing each blob (by its
// hex); every other read answers nothing.
class MembersDirectory final : public fenra::testing::NullAccessorsDirectory {
 public:
  MembersDirectory() : NullAccessorsDirectory(8) {}
  // The transparent comparator lets the string_view ids be looked up without building a string
  // first.
  std::map<std::string, std::vector<std::string>, std::less<>> members;
  std::map<std::string, std::vector<std::string>, std::less<>> family_members;
  // Keys must be spelled as hex32 writes the digest, since the lookup compares the text exactly.
  std::map<std::string, std::vector<records::Attestation>, std::less<>> placing;
  // While set, the membership reads and the placing-row read throw; the other reads go on
  // answering as before.
  bool failing = false;

  std::vector<records::FamilyMember> active_family_members(std::string_view id) const override {
    return listed<records::FamilyMember>(family_members, id);
  }
  std::vector<records::Attestation> attestations_binding_content(std::string_view hex) const override {
    if (failing) throw records::FederationError::backend("directory unreachable");
    const auto it = placing.find(hex);
    return it == placing.end() ? std::vector<records::Attestation>{} : it->second;
  }
  std::vector<records::Attestation> list_attestations_referencing(std::string_view) const override {
    return {};
  }

  std::vector<records::CommunityMember> active_community_members(std::string_view id) const override {
    return listed<records::CommunityMember>(members, id);
  }
  // Any key is answered with a node record, so no refusal in this test can stem from a missing key
  // record.
  std::optional<records::KeyRecord> lookup_public_key(std::string_view key) const override {
    records::KeyRecord record;
    record.key_id = std::string(key);
    record.identity_type = "node";
    return record;
  }
  std::optional<records::Community> lookup_community(std::string_view) const override { return std::nullopt; }
  std::vector<records::Attestation> list_attestations_for(std::string_view) const override { return {}; }
  std::vector<records::IdentityOccurrence> list_identity_occurrences_for(std::string_view) const override {
    return {};
  }
  std::vector<records::IdentityOccurrenceRevocation> list_identity_occurrence_revocations_for(
      std::string_view) const override {
    return {};
  }

 private:
  // Shared by communities and families, whose member types are both built from a key, a time and
  // an empty optional. An unknown group yields an empty list while a failing directory throws,
  // which keeps "no members" distinct from "could not be read".
  template <typename Member>
  std::vector<Member> listed(const std::map<std::string, std::vector<std::string>, std::less<>>& groups,
                             std::string_view id) const {
    if (failing) throw records::FederationError::backend("directory unreachable");
    std::vector<Member> out;
    if (const auto it = groups.find(id); it != groups.end()) {
      for (const auto& key : it->second) out.push_back({key, base::Instant::now(), std::nullopt});
    }
    return out;
  }
};

// The remaining bytes are zero, so blobs differ only in the byte that ScopedSource looks at. Blob
// 7's hex is 07 followed by zeros.
Digest32 blob_numbered(std::uint8_t n) {
  Digest32 d{};
  d[0] = n;
  return d;
}

// A row of `scope` by a person placing blob `n`, its envelope targeting `family` when given.
records::Attestation placing_row(std::uint8_t n, std::string scope,
                                 std::optional<std::string> family) {
  records::Attestation row;
  // Built before scope is moved into the row below; after the move the string's content could not
  // be relied on.
  row.attestation_id = "row-" + std::to_string(n) + "-" + scope;
  row.attesting_key_id = "person";
  row.cohort_scope = std::move(scope);
  base::json::Object envelope;
  // Without a family the key is left out of the envelope altogether, not stored as null.
  if (family) envelope.push_back("family_key_id", *family);
  row.attestation_envelope = base::json::Value(std::move(envelope));
  return row;
}

// Runs a table of blob and requester pairs through one gate, then changes the doubles behind that
// same gate to see that it follows them.
TEST(BlobServeAudience, APeerIsServedOnlyTheBlobsOfAudiencesItStandsIn) {
  auto inner = std::make_shared<ScopedSource>();
  auto directory = std::make_shared<MembersDirectory>();
  directory->members["room"] = {"node-a", "node-b"};
  inner->scopes = {{1, CohortScope::cohort("room")},
                   {2, CohortScope::public_scope()},
                   {3, CohortScope::self_only()},
                   {4, CohortScope::family()},
                   {5, std::nullopt},
                   {6, CohortScope::cohort("")},
                   {7, CohortScope::family()},
                   {8, CohortScope::family()},
                   {9, CohortScope::family()}};
  // All nine are held at first, so a refusal in the table comes from the gate and not from absent
  // bytes.
  inner->held = {1, 2, 3, 4, 5, 6, 7, 8, 9};
  directory->family_members["kin"] = {"node-a", "node-b"};
  directory->family_members["strangers"] = {"node-c"};
  // 7 is placed in the family "kin"; 8 by a family row that names no family and by a self row;
  // 9 in "strangers" and in "kin" by two rows.
  directory->placing[hex32(blob_numbered(7))] = {placing_row(7, "family", "kin")};
  // The self row does name "kin", which node-a belongs to, yet node-a must be refused: a family
  // named in the envelope counts only when the row's own scope is family.
  directory->placing[hex32(blob_numbered(8))] = {placing_row(8, "family", std::nullopt),
                                                 placing_row(8, "self", "kin")};
  // "strangers" comes first and lacks node-a, so serving node-a requires looking past the first
  // row, while node-c gets in through that first row.
  directory->placing[hex32(blob_numbered(9))] = {placing_row(9, "family", "strangers"),
                                                 placing_row(9, "family", "kin")};
  const auto gated = audience_gated_chunk_source(inner, directory);

  struct Case {
    const char* name;
    std::uint8_t blob;
    const char* requester;
    ChunkRead::Kind want;
  };
  const Case cases[] = {
      {"a member's node of the room", 1, "node-b", ChunkRead::Kind::Bytes},
      {"a node outside the room", 1, "node-c", ChunkRead::Kind::Refused},
      {"anyone, for a public blob", 2, "node-c", ChunkRead::Kind::Bytes},
      {"self content that no row places for the requester's owner", 3, "node-a",
       ChunkRead::Kind::Refused},
      {"family content that no row places", 4, "node-a", ChunkRead::Kind::Refused},
      {"a member's node of the family a row places the blob in", 7, "node-b",
       ChunkRead::Kind::Bytes},
      {"a node outside that family", 7, "node-c", ChunkRead::Kind::Refused},
      {"a family row naming no family, or a row of another scope, admits nobody", 8, "node-a",
       ChunkRead::Kind::Refused},
      {"a member of any one of the families the rows place it in", 9, "node-a",
       ChunkRead::Kind::Bytes},
      {"... and of the other", 9, "node-c", ChunkRead::Kind::Bytes},
      {"an unknown audience admits nobody", 5, "node-a", ChunkRead::Kind::Refused},
      {"a community without a name admits nobody", 6, "node-a", ChunkRead::Kind::Refused},
  };
  for (const Case& c : cases) {
    // The blob's digest doubles as the chunk's digest, which ScopedSource ignores.
    const ChunkRead read = gated->read_chunk(blob_numbered(c.blob), blob_numbered(c.blob), c.requester);
    EXPECT_EQ(read.kind, c.want) << c.name;
    if (read.kind == ChunkRead::Kind::Refused) {
      // Checks that a refusal gives the gate's own reason and carries none of the three bytes the
      // wrapped source returned.
      EXPECT_EQ(read.refusal, BlobChunkRefusal::PolicyDenied) << c.name;
      EXPECT_TRUE(read.bytes.empty()) << c.name;
    }
  }
  // A blob this node does not hold stays "not held", whatever its audience.
  inner->held.erase(5);
  // The same request was Refused in the table while the bytes were held. With them gone the answer
  // must change to NotHeld, so absence takes precedence over the unknown audience.
  EXPECT_EQ(gated->read_chunk(blob_numbered(5), blob_numbered(5), "node-a").kind,
            ChunkRead::Kind::NotHeld);
  // The scope is the wrapped source's.
  EXPECT_EQ(gated->chunk_scope(blob_numbered(1)), CohortScope::cohort("room"));
  // A membership that cannot be read fails closed.
  directory->failing = true;
  // The table served this very request with bytes. Refusing it now shows that the earlier
  // membership answer is not reused once the directory fails, and that the exception does not
  // escape the gate.
  EXPECT_EQ(gated->read_chunk(blob_numbered(1), blob_numbered(1), "node-b").kind,
            ChunkRead::Kind::Refused);
  // The family path reads the placing rows as well as the members, and both reads throw now; blob
  // 7 was served to node-b before.
  EXPECT_EQ(gated->read_chunk(blob_numbered(7), blob_numbered(7), "node-b").kind,
            ChunkRead::Kind::Refused);
}

}  // namespace
}  // namespace fenra::edge::blob_swarm
