// The audience gate of blob serving: who is handed a blob's bytes, by the blob's scope.

#include <gtest/gtest.h>

#include <map>
#include <set>

#include "federation/tests/support/null_accessors_directory.hpp"
#include "fenra/edge/blob_swarm/audience_serve.hpp"
#include "fenra/records/community.hpp"
#include "fenra/records/key_record.hpp"

namespace fenra::edge::blob_swarm {
namespace {

using records::CohortScope;
using records::Digest32;

// Answers every read with bytes, and the scope the test set for the blob's first byte.
class ScopedSource final : public BlobChunkSource {
 public:
  // Keyed by the first byte of the blob's digest. A missing key and a stored nullopt both leave
  // chunk_scope as no scope, so a caller cannot tell the two apart.
  std::map<std::uint8_t, std::optional<CohortScope>> scopes;
  std::set<std::uint8_t> held;
  ChunkRead read_chunk(const Digest32& blob, const Digest32&, std::string_view) const override {
    // Only the blob decides here. The chunk digest and the requester are ignored, so a refusal
    // seen through the gate cannot have come from this source.
    if (!held.contains(blob[0])) return {};
    // The refusal field is filler beside Kind::Bytes. It is Withdrawn and not the PolicyDenied the
    // test expects, so a gate that merely passed this field on would be noticed.
    return {ChunkRead::Kind::Bytes, {1, 2, 3}, BlobChunkRefusal::Withdrawn};
  }
  std::optional<CohortScope> chunk_scope(const Digest32& blob) const override {
    const auto it = scopes.find(blob[0]);
    return it == scopes.end() ? std::nullopt : it->second;
  }
  bool answers_scope() const override { return true; }
};

// A community of listed member nodes; every other read answers nothing.
class MembersDirectory final : public federation::testing::NullAccessorsDirectory {
 public:
  MembersDirectory() : NullAccessorsDirectory(8) {}
  std::map<std::string, std::vector<std::string>, std::less<>> members;
  // Read on each call, so a test can make the directory fail after the gate has been built over
  // it.
  bool failing = false;

  std::vector<records::CommunityMember> active_community_members(std::string_view id) const override {
    if (failing) throw records::FederationError::backend("directory unreachable");
    std::vector<records::CommunityMember> out;
    // An id with no entry gives an empty list, not an error; only `failing` stands for a
    // membership that cannot be read.
    if (const auto it = members.find(id); it != members.end()) {
      for (const auto& key : it->second) out.push_back({key, base::Instant::now(), std::nullopt});
    }
    return out;
  }
  // Every key resolves to a node record, so node-b and node-c differ in the membership list alone.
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
};

// The other bytes stay zero; ScopedSource looks at the first alone, so blob_numbered(3) finds
// scopes[3] and the 3 in `held`.
Digest32 blob_numbered(std::uint8_t n) {
  Digest32 d{};
  d[0] = n;
  return d;
}

TEST(BlobServeAudience, APeerIsServedOnlyTheBlobsOfAudiencesItStandsIn) {
  auto inner = std::make_shared<ScopedSource>();
  auto directory = std::make_shared<MembersDirectory>();
  directory->members["room"] = {"node-a", "node-b"};
  inner->scopes = {{1, CohortScope::cohort("room")},
                   {2, CohortScope::public_scope()},
                   {3, CohortScope::self_only()},
                   {4, CohortScope::family()},
                   {5, std::nullopt},
                   {6, CohortScope::cohort("")}};
  // All six are held, so each refusal in the table below is about the audience and not about
  // missing bytes.
  inner->held = {1, 2, 3, 4, 5, 6};
  // The gate shares both objects with the test, which is why the later edits to `held` and
  // `failing` show through it.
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
      {"family content is never served", 4, "node-a", ChunkRead::Kind::Refused},
      {"an unknown audience admits nobody", 5, "node-a", ChunkRead::Kind::Refused},
      {"a community without a name admits nobody", 6, "node-a", ChunkRead::Kind::Refused},
  };
  for (const Case& c : cases) {
    // The blob's digest doubles as the chunk's, since the source never looks at the latter.
    const ChunkRead read = gated->read_chunk(blob_numbered(c.blob), blob_numbered(c.blob), c.requester);
    EXPECT_EQ(read.kind, c.want) << c.name;
    if (read.kind == ChunkRead::Kind::Refused) {
      EXPECT_EQ(read.refusal, BlobChunkRefusal::PolicyDenied) << c.name;
      EXPECT_TRUE(read.bytes.empty()) << c.name;
    }
  }
  // A blob this node does not hold stays "not held", whatever its audience.
  inner->held.erase(5);
  // Blob 5 was refused in the table while it was held, so this result shows that "not held" takes
  // precedence over the audience's refusal.
  EXPECT_EQ(gated->read_chunk(blob_numbered(5), blob_numbered(5), "node-a").kind,
            ChunkRead::Kind::NotHeld);
  // The scope is the wrapped source's.
  EXPECT_EQ(gated->chunk_scope(blob_numbered(1)), CohortScope::cohort("room"));
  // A membership that cannot be read fails closed.
  directory->failing = true;
  // The table served this same blob to node-b. Only the directory has changed since, and its
  // exception must come out as a refusal instead of escaping read_chunk.
  EXPECT_EQ(gated->read_chunk(blob_numbered(1), blob_numbered(1), "node-b").kind,
            ChunkRead::Kind::Refused);
}

}  // namespace
}  // namespace fenra::edge::blob_swarm
