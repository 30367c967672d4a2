// The swarm's rules that need no network: what a row says a blob is, the blobs a row
// references, holder routing by content scope, the checks of a fetched chunk-DAG manifest, the
// pull retry ledger, and the revocation register with its withdrawals.

#include <gtest/gtest.h>

#include <limits>

#include "edge/tests/edge_test_support.hpp"
#include "fenra/base/json/reader.hpp"
#include "fenra/crypto/hash.hpp"
#include "fenra/edge/blob_swarm/dag.hpp"
#include "fenra/edge/blob_swarm/key_wake.hpp"
#include "fenra/edge/blob_swarm/meaning.hpp"
#include "fenra/edge/blob_swarm/provenance.hpp"
#include "fenra/edge/blob_swarm/pull.hpp"
#include "fenra/edge/blob_swarm/revocation.hpp"
#include "fenra/edge/blob_swarm/store_gate.hpp"
#include "fenra/edge/blob_swarm/swarm.hpp"
#include "fenra/federation/blob/manifest.hpp"
#include "fenra/federation/key_grants/admission.hpp"
#include "fenra/federation/rules/content_binding.hpp"
#include "fenra/store/sqlite/blob/sqlite_blob_storage.hpp"

namespace fenra::edge::blob_swarm {
namespace {

using records::Digest32;
namespace json = base::json;

// All 32 bytes take the same value, so different seeds give different digests and the hex form is
// one pair of digits repeated: digest(0xab) reads "abab…ab". Tests can therefore name a blob by a
// small number and still compare full digests.
Digest32 digest(std::uint8_t seed) {
  Digest32 out{};
  out.fill(seed);
  return out;
}

// Builds the smallest row the rules accept as signed. Both scrub fields are filled because
// projection answers "Unsigned" when the scrub key is blank, and the attesting key is fixed to
// "author" so that a withdrawal made with the default issuer comes from the same key as its
// target.
records::Attestation row_of(std::string id, std::string scope, std::string envelope_text,
                            std::string type = "message") {
  records::Attestation row;
  row.attestation_id = std::move(id);
  row.attesting_key_id = "author";
  row.attestation_type = std::move(type);
  row.attestation_envelope = json::parse(envelope_text);
  row.scrub_signature_classical = "sig";
  row.scrub_key_id = "author";
  row.cohort_scope = std::move(scope);
  return row;
}

// `extra` is pasted in as raw text just before the closing brace, so it must begin with its own
// comma, as in `,"stream_id":"stream-a"`. The community member is written even when empty, because
// a pointer that lacks it is not read as a pointer at all.
std::string pointer_json(const Digest32& blob, std::string community, std::string extra = "") {
  return R"({"community_key_id":")" + community + R"(","content_sha256":")" + hex32(blob) + "\"" +
         extra + "}";
}

// The cast to unsigned char is needed because std::toupper is undefined for negative values, which
// a plain char may hold.
std::string upper(std::string text) {
  for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

// Success and failure are both turned into one string, so a single table can pin the scope a row
// projects to and the exact reason another row gives none.
TEST(BlobMeaningRules, ARowProjectsItsScopeOrSaysWhyItCannot) {
  const Digest32 blob = digest(0xab);
  const std::string hex = hex32(blob);
  struct Case {
    std::string name;
    records::Attestation row;
    std::optional<std::string> self_group;
    std::string expected;  // the scope as "public" / "<kind>:<principal>", or the error's debug
  };
  // The member name "attachment" carries no meaning here: other cases put the same pointer under
  // "a" and are read alike, so a pointer is recognised by its shape and not by the key it sits
  // under.
  const auto attach = [&](std::string community) {
    return R"({"attachment":)" + pointer_json(blob, community) + "}";
  };
  // The group comes from the pointer first; "  " counts as no group, so "comm-2" is then taken
  // from the envelope. The envelope's aliases must agree, hence "x" against "y" is ambiguous. The
  // self group passed by the caller helps a self row alone: the family row is given "subject-1"
  // too and still ends without an id. Holding claims and custody acknowledgements are refused
  // although they carry a well-formed pointer, since having bytes says nothing about what they
  // are.
  std::vector<Case> cases{
      {"federation row", row_of("r", "federation", attach("")), {}, "public"},
      {"uppercase pointer",
       row_of("r", "federation",
              R"({"a":{"community_key_id":"","content_sha256":")" + upper(hex) + R"("}})"),
       {},
       "public"},
      {"community by pointer", row_of("r", "community", attach("comm-1")), {}, "cohort:comm-1"},
      {"blank pointer falls back to the target",
       row_of("r", "community",
              R"({"community_key_id":"comm-2","attachment":)" + pointer_json(blob, "  ") + "}"),
       {},
       "cohort:comm-2"},
      {"disagreeing aliases",
       row_of("r", "family",
              R"({"community_id":"x","family_key_id":"y","attachment":)" + pointer_json(blob, "") +
                  "}"),
       {},
       "GroupIdAmbiguous"},
      {"self falls back to the subject", row_of("r", "self", attach("")), "subject-1",
       "self:subject-1"},
      {"family has no fallback", row_of("r", "family", attach("")), "subject-1",
       "GroupWithoutId { scope: \"family\" }"},
      {"evidence reference",
       row_of("r", "federation", R"({"evidence_refs":[")" + hex + R"("]})"),
       {},
       "public"},
      {"species", row_of("r", "species", attach("")), {}, "UnknownScope { scope: \"species\" }"},
      {"not referenced",
       row_of("r", "federation", R"({"evidence_refs":[]})"),
       {},
       "DoesNotReference { sha256_hex: \"" + hex + "\" }"},
      {"holding claim",
       row_of("r", "federation", attach(""), "holds_bytes:sha256:0123abcd"),
       {},
       "PossessionIsNotMeaning"},
      {"custody ack",
       row_of("r", "federation",
              R"({"dimension":"custody:ack:v1","a":)" + pointer_json(blob, "") + "}"),
       {},
       "PossessionIsNotMeaning"},
  };
  // A type whose digits are not lower-case hex is not a holding claim.
  cases.push_back({"uppercase claim type",
                   row_of("r", "federation", attach(""), "holds_bytes:sha256:0123ABCD"),
                   {},
                   "public"});
  // A key of a space and a tab counts as blank. The classical signature is still set on this row,
  // so a signature without a named signer is not enough.
  records::Attestation blank = row_of("r", "federation", attach(""));
  blank.scrub_key_id = " \t";
  cases.push_back({"unsigned", blank, {}, "Unsigned"});
  for (const Case& c : cases) {
    // The caller's self group is passed for each case, including rows whose scope has no use for
    // it, which is how the family case shows that it is ignored there.
    const auto projected = BlobMeaning::project(c.row, blob, c.self_group);
    std::string got;
    if (const auto* meaning = std::get_if<BlobMeaning>(&projected)) {
      // Public content is tested first because it has no principal to print; the remaining kinds
      // are written as kind and principal, such as "cohort:comm-1".
      if (meaning->scope.kind == ChunkScope::Kind::Public) {
        got = "public";
      } else {
        const auto kind = meaning->scope.scope.kind;
        got = std::string(kind == records::CohortScope::Kind::SelfOnly ? "self"
                          : kind == records::CohortScope::Kind::Family ? "family"
                                                                       : "cohort") +
              ":" + meaning->scope.principal;
      }
    } else {
      got = meaning_error_debug(std::get<MeaningError>(projected));
      // The full debug text goes on after the error's name, so it is cut down to the name and this
      // case pins the kind of error without its details.
      if (got.starts_with("GroupIdAmbiguous")) got = "GroupIdAmbiguous";
    }
    EXPECT_EQ(got, c.expected) << c.name;
  }
}

// Pins three properties together: a blob named several times is listed once, the order is that of
// first sight, and malformed references are skipped without spoiling the rest of the row.
TEST(BlobMeaningRules, BlobRefsAreDistinctAndInFirstSeenOrder) {
  const Digest32 a = digest(1), b = digest(2);
  // The text has "z" first, yet the expected list starts with the blob under "b": members are
  // visited in key order, not in the order written. Of the evidence entries, the first repeats
  // `a`, the next has 63 digits, the next 65, then comes the number 7; these add nothing, and only
  // the last one yields a new blob.
  const std::string envelope = R"({"z":)" + pointer_json(a, "") + R"(,"b":)" + pointer_json(b, "") +
                               R"(,"m":)" + pointer_json(a, "") + R"(,"evidence_refs":[")" +
                               hex32(a) + R"(",")" + hex32(digest(3)).substr(1) + R"(",")" +
                               hex32(digest(4)) + R"(0",7,")" + hex32(digest(5)) + R"("]})";
  EXPECT_EQ(blob_refs(row_of("r", "federation", envelope)),
            (std::vector<Digest32>{b, a, digest(5)}));
  // The pointer is valid, but the row's kind marks it as a possession claim, so it contributes no
  // blob to pull.
  EXPECT_TRUE(blob_refs(row_of("r", "federation",
                               R"({"kind":"holds_bytes","a":)" + pointer_json(a, "") + "}"))
                  .empty());
  // An envelope that is an array instead of an object is answered with an empty list, not with an
  // exception.
  EXPECT_TRUE(blob_refs(row_of("r", "federation", "[1]")).empty());
}

// A scope address table of fixed members: `sealed_out` was addressable at epoch 3 only.
class FixedTable final : public ScopeAddressTable {
 public:
  // The answer depends on the key string and the holder alone. "cohort:comm" is the one installed
  // group, and a holder's address starts with the length of its name, so "m1" resolves to a
  // discriminator whose first byte is 2 and a test can tell which holder an address was derived
  // for.
  std::variant<records::ScopeDiscriminator, ScopeRouteRefusal> lookup(
      const ContentScope&, std::string_view key, std::string_view holder) const override {
    ScopeRouteRefusal refusal;
    refusal.kind = ScopeRouteRefusalKind::GroupNotInstalled;
    if (key != "cohort:comm") return refusal;
    // Both epochs are filled in because the refusal's text quotes them: addressable at 3, current
    // at 4.
    if (holder == "sealed-out") {
      refusal.kind = ScopeRouteRefusalKind::HolderSealedOut;
      refusal.addressable_epoch = 3;
      refusal.current_epoch = 4;
      return refusal;
    }
    return records::ScopeDiscriminator{static_cast<std::uint8_t>(holder.size())};
  }
  // Routing prints this entry as "cohort/comm@4(2 members)" when it drops a holder for a group
  // that is not installed, so the numbers here must match the text expected below.
  std::vector<InstalledGroup> installed_groups() const override {
    return {{"cohort", "comm", 4, 2}};
  }
};

// Runs the same routing with and without an address table, then checks that the result, the log
// and the refusal counter tell the same story for each case.
TEST(BlobScopeRouting, HoldersAreRoutedByTheContentsScopeOrDropped) {
  const FixedTable table;
  const ContentScope federation{};
  const ContentScope cohort{ContentScope::Kind::Cohort, "comm", "comm"};
  const ContentScope other{ContentScope::Kind::Cohort, "elsewhere", "elsewhere"};
  const ContentScope public_group{ContentScope::Kind::Public, "grp", ""};
  const ContentScope family{ContentScope::Kind::Family, "fam", ""};
  struct Case {
    std::string name;
    const ScopeAddressTable* table;
    std::optional<ContentScope> scope;
    std::vector<std::string> holders;
    std::size_t routes;
    std::string label;  // of the drops, when any
  };
  // Unknown scope is handled by whether a table exists: without one both holders are routed
  // unscoped, with one both are dropped, since the right address cannot be told. A family scope
  // without a table is refused rather than sent unscoped. In the last case one sealed-out holder
  // is lost and the other two of three are still routed, so a drop concerns that holder and not
  // the whole pull.
  const std::vector<Case> cases{
      {"no meaning, not scope-native", nullptr, std::nullopt, {"a", "b"}, 2, ""},
      {"no meaning, scope-native",
       &table,
       std::nullopt,
       {"a", "b"},
       0,
       "blob_scope_undeterminable"},
      {"federation content", &table, federation, {"a"}, 1, ""},
      {"public with a group", nullptr, public_group, {"a"}, 0, "blob_public_is_not_scoped"},
      {"scoped without a table", nullptr, family, {"a"}, 0, "blob_no_address_table"},
      {"group not installed", &table, other, {"a"}, 0, "blob_group_not_installed"},
      {"one sealed out of three",
       &table,
       cohort,
       {"sealed-out", "m1", "m2"},
       2,
       "blob_holder_sealed_out"},
  };
  for (const Case& c : cases) {
    // Metrics and capture are made anew for each case, so the counts below belong to that case and
    // nothing carries over from the one before.
    EdgeMetrics metrics;
    base::log::Capture capture;
    const auto routed = route_holders(c.table, c.scope, c.holders, "blobhex", metrics);
    // When no holder is left the result is an error text, never an empty map, so a caller cannot
    // mistake "nobody to ask" for a successful routing.
    if (c.routes == 0) {
      ASSERT_TRUE(std::holds_alternative<std::string>(routed)) << c.name;
    } else {
      ASSERT_TRUE(std::holds_alternative<RouteMap>(routed)) << c.name;
      EXPECT_EQ(std::get<RouteMap>(routed).size(), c.routes) << c.name;
    }
    std::size_t drops = 0;
    // Other events may be logged in the same call, so those that do not report a dropped holder
    // are passed over before counting.
    for (const auto& event : capture.events()) {
      if (!event.message.starts_with("blob holder DROPPED")) continue;
      ++drops;
      for (const auto& field : event.fields) {
        if (field.name == "reason") {
          EXPECT_EQ(field.value, c.label) << c.name;
        }
        if (field.name == "installed_groups") {
          // The list of installed groups is filled in for the one refusal it helps to explain, a
          // group that is not installed; under the other reasons the field is present but holds an
          // empty list.
          EXPECT_EQ(*field.value,
                    c.label == "blob_group_not_installed" ? "[\"cohort/comm@4(2 members)\"]" : "[]")
              << c.name;
        }
      }
    }
    // Each dropped holder must leave exactly one event: with three holders and two routes, one
    // event is due.
    EXPECT_EQ(drops, c.holders.size() - c.routes) << c.name;
    if (!c.label.empty()) {
      EXPECT_EQ(metrics.blob_route_refusals.get(c.label), drops) << c.name;
    }
  }
  // A scoped route carries the holder's derived destination; federation routes carry none.
  EdgeMetrics metrics;
  const RouteMap scoped = std::get<RouteMap>(route_holders(&table, cohort, {"m1"}, "x", metrics));
  EXPECT_EQ(scoped.at("m1").destination, records::ScopeDiscriminator{2});
  // An empty holder list for scoped content ends in the same kind of error text as a list whose
  // holders were all dropped.
  EXPECT_EQ(std::get<std::string>(route_holders(nullptr, family, {}, "x", metrics)),
            "no holder could be routed for this scope");
  // Resolving one holder keeps the refusal in its structured form, with the epochs; routing a list
  // reduces it to a reason label and a count. The text for people is made from the structured
  // form.
  const ScopeRouteRefusal sealed =
      std::get<ScopeRouteRefusal>(resolve_holder_route(&table, cohort, "sealed-out"));
  EXPECT_EQ(refusal_text(sealed),
            "blob scope routing: holder 'sealed-out' was SEALED OUT of 'cohort' group 'comm' — "
            "addressable at epoch 3, which the rotation sealed before it re-keyed (current epoch "
            "4); readmission needs a fresh install at the live epoch (FenraEdge#640)");
}

// Several manifests below break two rules at once. The expected text then shows which check runs
// first, so moving a check inside the function changes a result here even when the manifest stays
// refused.
TEST(DagManifestChecks, TheChecksRefuseInTheirOrder) {
  // Each chunk is a pair of sequence number and size. The limits are kept tiny, 3 chunks of at
  // most 10 bytes and 64 bytes in memory, so a case can sit exactly on a limit or one past it.
  const auto shape = [](std::vector<std::pair<std::uint64_t, std::uint64_t>> chunks,
                        std::uint64_t total) {
    ManifestShape out;
    out.chunks = std::move(chunks);
    out.total_size = total;
    out.in_memory_cap = 64;
    out.max_chunks = 3;
    out.max_chunk_bytes = 10;
    return out;
  };
  struct Case {
    std::string name;
    ManifestShape shape;
    std::optional<std::uint64_t> declared;
    std::string expected;  // debug form, or "" for accepted
  };
  // The stream is wrong and the declared size is too, 99 against 1; the stream must be the one
  // reported.
  ManifestShape streamed = shape({{0, 1}}, 1);
  streamed.stream_id = "other";
  // An overhead of 10 uses up the whole 10-byte chunk limit, so two chunks have room for 0 bytes
  // of content and a total of 1 is over. The chunk sizes also fail to add up to 1, which shows
  // this check comes before the sum.
  ManifestShape heavy = shape({{0, 0}, {1, 0}}, 1);
  heavy.chunk_overhead = 10;
  // Each chunk is at its limit and the sizes add up to 30, so nothing but the in-memory cap of 29
  // can refuse this manifest.
  ManifestShape roomy = shape({{0, 10}, {1, 10}, {2, 10}}, 30);
  roomy.in_memory_cap = 29;
  const std::vector<Case> cases{
      {"accepted", shape({{0, 4}, {1, 6}}, 10), 10, ""},
      {"no declared size", shape({{0, 4}}, 4), std::nullopt, ""},
      {"other stream, before the size", streamed, 99,
       "ManifestMismatch { detail: \"the manifest names stream other but the pointer names s\" }"},
      {"declared size", shape({{0, 4}}, 4), 5, "TotalSizeMismatch { declared: 5, manifest: 4 }"},
      {"empty", shape({}, 0), std::nullopt,
       "ManifestMismatch { detail: \"a manifest over no chunks is content that opens to nothing\" "
       "}"},
      {"count", shape({{0, 1}, {1, 1}, {2, 1}, {3, 1}}, 4), std::nullopt,
       "OverCap { what: \"chunk_count\", value: 4, cap: 3 }"},
      {"exactly the chunk cap", shape({{0, 10}}, 10), std::nullopt, ""},
      {"one byte over", shape({{0, 11}}, 11), std::nullopt,
       "OverCap { what: \"chunk_size\", value: 11, cap: 10 }"},
      {"no room with the overhead", heavy, std::nullopt,
       "OverCap { what: \"total_size_vs_chunks\", value: 1, cap: 0 }"},
      {"memory", roomy, std::nullopt,
       "OverCap { what: \"total_size_in_memory\", value: 30, cap: 29 }"},
      {"position collides with a seq", shape({{0, 1}, {0, 1}}, 2), std::nullopt,
       "ManifestMismatch { detail: \"chunk seq 0 appears twice in the manifest\" }"},
      {"sum", shape({{0, 1}, {1, 2}}, 4), std::nullopt,
       "ManifestMismatch { detail: \"the chunk sizes sum to 3 but the manifest says total_size 4\" "
       "}"},
  };
  for (const Case& c : cases) {
    // "s" is the stream the pointer names. The accepted shapes set no stream of their own, so a
    // manifest that is silent about its stream passes; one that names a different stream does not.
    const auto refusal = check_dag_manifest("s", c.declared, c.shape);
    EXPECT_EQ(refusal ? dag_refusal_debug(*refusal) : "", c.expected) << c.name;
  }
  // Positions stand in for missing seqs: the second chunk's seq 0 meets the first's position.
  federation::ChunkManifest manifest;
  manifest.chunks = {{digest(1), 1, std::nullopt, std::nullopt}, {digest(2), 1, 0, std::nullopt}};
  manifest.total_size = 2;
  // A shape with this pair of entries is what the check above refuses with "chunk seq 0 appears
  // twice", so a chunk that leaves out its number cannot hide a collision.
  EXPECT_EQ(manifest_shape(manifest).chunks,
            (std::vector<std::pair<std::uint64_t, std::uint64_t>>{{0, 1}, {0, 1}}));
  // This short word is the label under which a refused pull is counted, so changing it also
  // changes the name of the metric.
  EXPECT_EQ(dag_refusal_reason(DagRefusal::chunk_missing("x")), "dag_chunk_missing");
}

// A paged root lists child pages with chunk counts instead of the chunks themselves. Adding up
// those counts lets an oversized DAG be refused from the root alone, before a single page is
// fetched.
TEST(DagManifestChecks, APagedRootIsHeldToThePointerAndTheChunkCapBeforeItsPages) {
  // Only the chunk count differs between children; they share one digest and have zeros elsewhere,
  // which shows that these checks look at neither.
  const auto root = [](std::vector<std::uint64_t> counts, std::uint64_t total) {
    federation::blob::ParsedManifest out;
    out.v = 3;
    out.stream_id = "s";
    out.total_size = total;
    for (std::uint64_t count : counts) out.children.push_back({digest(7), count, 0, 0, 0});
    return out;
  };
  // This is 2^63. Two such counts add up to 2^64, which wraps to 0 in 64 bits and would slip under
  // the cap of 3; the sum must instead stick at the largest value, 18446744073709551615.
  constexpr std::uint64_t kHalf = std::numeric_limits<std::uint64_t>::max() / 2 + 1;
  federation::blob::ParsedManifest streamed = root({1}, 4);
  streamed.stream_id = "other";
  struct Case {
    std::string name;
    federation::blob::ParsedManifest root;
    std::optional<std::uint64_t> declared;
    std::string expected;  // debug form, or "" for accepted
  };
  // Counts of 2 and 1 reach the cap of 3 exactly and pass; 2 and 2 make 4 and are refused. The
  // stream is again compared before the size, shown by a root that has both wrong.
  const std::vector<Case> cases{
      {"accepted at the cap", root({2, 1}, 9), 9, ""},
      {"other stream, before the size", streamed, 5,
       "ManifestMismatch { detail: \"the manifest names stream other but the pointer names s\" }"},
      {"declared size", root({1}, 4), 5, "TotalSizeMismatch { declared: 5, manifest: 4 }"},
      {"children over the cap", root({2, 2}, 9), std::nullopt,
       "OverCap { what: \"chunk_count\", value: 4, cap: 3 }"},
      {"a sum past 64 bits saturates", root({kHalf, kHalf}, 9), std::nullopt,
       "OverCap { what: \"chunk_count\", value: 18446744073709551615, cap: 3 }"},
  };
  for (const Case& c : cases) {
    const auto refusal = check_dag_root("s", c.declared, c.root, 3);
    EXPECT_EQ(refusal ? dag_refusal_debug(*refusal) : "", c.expected) << c.name;
  }
}

TEST(DagManifestChecks, OnlyTheCanonicalTextOfAManifestIsRead) {
  federation::ChunkManifest manifest;
  manifest.chunks = {{digest(1), 3, std::nullopt, std::nullopt}};
  manifest.total_size = 3;
  // The expected input is produced by the encoder itself, so this test follows the canonical form
  // and does not repeat it by hand.
  const std::string canonical = federation::blob::manifest_canonical_json(manifest);
  const auto as_bytes = [](const std::string& text) {
    return std::vector<std::uint8_t>(text.begin(), text.end());
  };
  // Reading must give back an equal manifest, including the members left unset.
  EXPECT_EQ(read_manifest_wire(as_bytes(canonical)), manifest);
  try {
    // One leading space leaves the JSON value unchanged but alters the bytes. It must be refused,
    // since a manifest is addressed by its bytes and two spellings of one value would have two
    // addresses.
    read_manifest_wire(as_bytes(" " + canonical));
    // Without this line the test would pass silently if the padded text were read, because the
    // check on the message sits in the handler.
    ADD_FAILURE() << "a padded manifest was read";
  } catch (const base::Error& e) {
    EXPECT_STREQ(e.what(),
                 "the manifest is not persist's canonical (JCS) encoding — the puller's reading "
                 "of it cannot be trusted");
  }
}

// A PullerShared can only be built on an Edge, so the fixture assembles one over an in-memory
// store with an in-process transport. The members are destroyed in reverse order, which lets the
// edge go before the node and the store it was built from.
class RetryLedger : public ::testing::Test {
 protected:
  void SetUp() override {
    store_ = testing::open_store(testing::Backend::Memory);
    node_ = testing::make_node(41, *store_->directory);
    edge_.emplace(EdgeBuilder()
                      .transport(std::make_shared<testing::InProcessTransport>("t"))
                      .directory(store_->directory)
                      .outbound_queue(store_->queue)
                      .local_signer(node_.signer)
                      .build());
  }
  // Each call returns a separate ledger, so one test can compare several limits without their
  // entries mixing. No blob storage is given, as the tests here work on the bookkeeping alone.
  std::unique_ptr<PullerShared> shared(std::uint32_t max_attempts, std::uint64_t capacity) {
    PullerConfig config;
    config.max_attempts = max_attempts;
    config.retry_capacity = capacity;
    return std::make_unique<PullerShared>(config, *edge_, nullptr, nullptr);
  }
  std::unique_ptr<testing::Store> store_;
  testing::Node node_;
  std::optional<Edge> edge_;
  const records::Attestation row_ = row_of("r", "federation", "{}");
};

// The last argument of schedule_retry is the number of tries already made. An entry is kept only
// while that number plus one stays below the maximum, and the wait is 5 seconds doubled once per
// earlier try.
TEST_F(RetryLedger, RetriesDoubleTheirDelayWithinTheirTries) {
  auto ledger = shared(5, 256);
  // Taken before the call, so the measured delay cannot come out shorter than the real one; the
  // upper bound leaves one second for a slow machine.
  const auto before = std::chrono::steady_clock::now();
  EXPECT_TRUE(schedule_retry(*ledger, row_, digest(1), 3));
  // Three tries made become four in the entry, and the delay is 5 s × 2^3 = 40 s.
  EXPECT_EQ(ledger->retries.at(digest(1)).attempts, 4u);
  const auto delay = ledger->retries.at(digest(1)).due - before;
  EXPECT_GE(delay, std::chrono::seconds(40));
  EXPECT_LT(delay, std::chrono::seconds(41));
  // Four tries made would give five, which is not below the maximum of 5, so the retry is refused
  // and no entry is left behind. By the same rule a maximum of 0 or 1 allows no retry at all.
  EXPECT_FALSE(schedule_retry(*ledger, row_, digest(2), 4));
  EXPECT_FALSE(ledger->retries.contains(digest(2)));
  for (std::uint32_t max : {0u, 1u})
    EXPECT_FALSE(schedule_retry(*shared(max, 256), row_, digest(1), 0));
  // The factor stops at 64.
  auto long_ledger = shared(20, 256);
  // Ten earlier tries would double the delay to 5 s × 1024; held at a factor of 64 it is 320 s.
  EXPECT_TRUE(schedule_retry(*long_ledger, row_, digest(1), 10));
  // Here the clock is read after scheduling, so the remaining time can only be at or under 320
  // seconds, which is why the bounds lie on the other side than above.
  const auto capped = long_ledger->retries.at(digest(1)).due - std::chrono::steady_clock::now();
  EXPECT_GT(capped, std::chrono::seconds(319));
  EXPECT_LE(capped, std::chrono::seconds(320));
  // Due entries are taken out; later ones stay.
  EXPECT_TRUE(take_due_retries(*ledger, before).empty());
  // The time is passed in, so the test needs no waiting: the entry falls due between 40 and 41
  // seconds after `before`, and asking for 41 is sure to catch it.
  EXPECT_EQ(take_due_retries(*ledger, before + std::chrono::seconds(41)).size(), 1u);
  EXPECT_TRUE(ledger->retries.empty());
}

// The ledger has three places. Tries of 5, 0 and 5 give waits of 160, 5 and 160 seconds, so the
// second blob is the one to go although it was neither first nor last to arrive.
TEST_F(RetryLedger, AFullLedgerDropsTheRetryDueSoonest) {
  auto ledger = shared(20, 3);
  ASSERT_TRUE(schedule_retry(*ledger, row_, digest(1), 5));
  ASSERT_TRUE(schedule_retry(*ledger, row_, digest(2), 0));  // due soonest
  ASSERT_TRUE(schedule_retry(*ledger, row_, digest(3), 5));
  // A blob already held replaces its entry and drops nothing.
  ASSERT_TRUE(schedule_retry(*ledger, row_, digest(3), 6));
  EXPECT_EQ(ledger->retries.size(), 3u);
  base::log::Capture capture;
  // The new entry is admitted at the cost of the old one, and the call still answers true. The
  // loss shows up only as the single event checked below, which names the evicted blob.
  ASSERT_TRUE(schedule_retry(*ledger, row_, digest(4), 5));
  EXPECT_FALSE(ledger->retries.contains(digest(2)));
  EXPECT_EQ(ledger->retries.size(), 3u);
  ASSERT_EQ(capture.events().size(), 1u);
  EXPECT_EQ(capture.events()[0].fields[0].value, hex32(digest(2)));
  // A ledger of capacity 0 still takes one entry; the next new blob evicts it.
  auto tiny = shared(5, 0);
  EXPECT_TRUE(schedule_retry(*tiny, row_, digest(1), 0));
  EXPECT_TRUE(schedule_retry(*tiny, row_, digest(2), 0));
  EXPECT_EQ(tiny->retries.size(), 1u);
  EXPECT_TRUE(tiny->retries.contains(digest(2)));

  // Key-wait progress: only a falling count is progress.
  auto progress = shared(5, 256);
  // The first count is a baseline with nothing to compare it to, so it is not progress; 7 to 5 is,
  // and 5 to 5 is not.
  EXPECT_FALSE(note_keyless(*progress, digest(1), 7));
  EXPECT_TRUE(note_keyless(*progress, digest(1), 5));
  EXPECT_FALSE(note_keyless(*progress, digest(1), 5));
  // Forgetting removes the baseline. The next count of 1 is therefore a first count again, not a
  // fall from 5.
  forget_keyless(*progress, digest(1));
  EXPECT_FALSE(note_keyless(*progress, digest(1), 1));
  // The refusal of a DAG is counted under its reason word.
  EdgeMetrics metrics;
  // The helper does two things in one step: it counts the refusal under its reason word and wraps
  // it in an outcome that keeps the detail.
  const PullOutcome refused = refuse_dag(metrics, row_, "hex", DagRefusal::chunk_missing("gone"));
  EXPECT_EQ(refused.debug(), "DagRefused(ChunkMissing { detail: \"gone\" })");
  EXPECT_EQ(metrics.blob_pull_refusals.get("dag_chunk_missing"), 1u);
}

// The directory as the register reads it: rows by id, the rows binding a content hash, and no
// recorded withdrawal depth.
class RowsDirectory final : public federation::NotCarriedDirectory {
 public:
  // The wrapped directory answers what the register needs to know about the node itself, such as
  // its key id and walk depth; rows come from the map here, so a test decides exactly which ones
  // exist.
  explicit RowsDirectory(std::shared_ptr<const federation::FederationDirectory> inner)
      : inner_(std::move(inner)) {}
  std::map<std::string, records::Attestation> rows;
  // Hashes in hex for which the listing throws, so that a test can make the lookup fail for one
  // blob and succeed for another in the same withdrawal.
  std::set<std::string> failing_hashes;

  std::optional<records::Attestation> get_attestation(std::string_view id) const override {
    const auto found = rows.find(std::string(id));
    if (found == rows.end()) return std::nullopt;
    return found->second;
  }
  std::vector<records::Attestation> attestations_binding_content(
      std::string_view hash) const override {
    if (failing_hashes.contains(std::string(hash))) throw base::Error("directory unreachable");
    std::vector<records::Attestation> out;
    for (const auto& [id, row] : rows) {
      // A holding claim with evidence is returned whatever hash was asked for. The listing is thus
      // wider than the real references, and the register itself must leave such claims out when it
      // asks whether a blob is still referenced.
      if (federation::rules::envelope_binds_content(row.attestation_envelope, hash) ||
          (row.attestation_type.starts_with("holds_bytes:") &&
           row.attestation_envelope.find("evidence_refs"))) {
        out.push_back(row);
      }
    }
    return out;
  }
  // No row is ever listed as referencing another, so a withdrawal becomes known to the register
  // when a test admits it and in no other way.
  std::vector<records::Attestation> list_attestations_referencing(std::string_view) const override {
    return {};
  }
  std::optional<std::uint32_t> withdraws_admission_depth(std::string_view) const override {
    return std::nullopt;
  }
  const FederationDirectory& as_directory() const override { return *this; }
  std::shared_ptr<const records::AttestationRoots> attestation_roots() const override {
    return inner_->attestation_roots();
  }
  std::optional<std::string> node_key_id() const override { return inner_->node_key_id(); }
  std::uint32_t withdraws_walk_depth() const override { return inner_->withdraws_walk_depth(); }
  records::StandingCache* standing_cache() const override { return inner_->standing_cache(); }
  std::optional<records::PeerQuotaObservation> peer_quota_observation() const override {
    return inner_->peer_quota_observation();
  }

 private:
  std::shared_ptr<const federation::FederationDirectory> inner_;
};

class RecordingEvictor final : public BlobEvictor {
 public:
  // The blob is recorded before the failure is raised, so a refused eviction can still be seen to
  // have been attempted.
  std::variant<EvictOutcome, std::string> evict(const Digest32& blob) override {
    evicted.push_back(blob);
    if (fail) return std::string("retraction not admitted");
    return EvictOutcome{1, true};
  }
  std::vector<Digest32> evicted;
  bool fail = false;
};

class Revocations : public ::testing::Test {
 protected:
  // Puts the row into the directory but does not admit it; the caller passes the returned row to
  // admit(). Both are needed, as the register learns of the row from the one and looks for
  // remaining references in the other.
  records::Attestation reference(std::string id, const Digest32& blob) {
    records::Attestation row =
        row_of(id, "federation", R"({"attachment":)" + pointer_json(blob, "") + "}");
    directory_.rows[row.attestation_id] = row;
    return row;
  }
  // The issuer replaces the attesting key only. Unlike a reference, the withdrawal is not placed
  // in the directory, so admitting it is its whole effect.
  records::Attestation withdrawal(std::string id, std::string target,
                                  std::string issuer = "author") {
    records::Attestation row =
        row_of(id, "federation", R"({"references_attestation_id":")" + target + "\"}", "withdraws");
    row.attesting_key_id = issuer;
    return row;
  }
  // Returns the blobs this row revoked and whose bytes were evicted; a plain reference normally
  // returns nothing, unless a withdrawal was waiting for it.
  std::vector<Digest32> admit(const records::Attestation& row) {
    return admit_row_to_register(directory_, register_, &evictor_, row);
  }
  // Must stay ahead of `directory_`, which is initialised from it: members are constructed in the
  // order they are declared.
  std::unique_ptr<testing::Store> store_ = testing::open_store(testing::Backend::Memory);
  RowsDirectory directory_{store_->directory};
  RevocationRegister register_;
  RecordingEvictor evictor_;
  base::log::Capture capture_;
};

// Follows one blob from unknown through live to revoked. Two rows refer to it, so the first
// withdrawal must leave it alone and the second must evict it.
TEST_F(Revocations, ABlobIsRevokedWhenItsLastReferenceIsWithdrawn) {
  const Digest32 blob = digest(7);
  EXPECT_EQ(register_.revocation_status(blob), RevocationStatus::Unknown);
  admit(reference("r1", blob));
  admit(reference("r2", blob));
  // A holding claim among the binding rows is possession, not a reference.
  directory_.rows["claim"] = row_of(
      "claim", "federation", R"({"kind":"holds_bytes","evidence_refs":[")" + hex32(blob) + R"("]})",
      "holds_bytes:sha256:" + hex32(blob).substr(0, 8));
  EXPECT_EQ(register_.revocation_status(blob), RevocationStatus::Live);

  // Row r2 still refers to the blob, so withdrawing r1 neither revokes nor evicts.
  EXPECT_TRUE(admit(withdrawal("w1", "r1")).empty());
  EXPECT_EQ(register_.revocation_status(blob), RevocationStatus::Live);
  // A stranger's withdrawal is no authority: nothing recorded, nothing touched.
  EXPECT_TRUE(admit(withdrawal("w-x", "r2", "stranger")).empty());
  EXPECT_EQ(register_.revocation_status(blob), RevocationStatus::Live);
  // Kept in one local so that begin and end in the count below belong to the same container.
  const auto events = capture_.events();
  const auto inert = std::count_if(events.begin(), events.end(), [](const auto& event) {
    return event.message.find("INERT, no bytes touched") != std::string::npos;
  });
  EXPECT_EQ(inert, 1);

  // No reference is left now. The holding claim is still in the directory and still listed for
  // this hash, yet it does not keep the blob alive.
  EXPECT_EQ(admit(withdrawal("w2", "r2")), std::vector<Digest32>{blob});
  EXPECT_EQ(register_.revocation_status(blob), RevocationStatus::Revoked);
  EXPECT_EQ(evictor_.evicted, std::vector<Digest32>{blob});
  // Withdrawing again revokes nothing new; a withdrawal naming no target does nothing.
  EXPECT_TRUE(admit(withdrawal("w3", "r2")).empty());
  EXPECT_TRUE(admit(row_of("w4", "federation", "{}", "withdraws")).empty());
  EXPECT_TRUE(
      admit(row_of("w5", "federation", R"({"references_attestation_id":"r1"})", "Withdraws"))
          .empty());
  // None of the later withdrawals reached the evictor a second time.
  EXPECT_EQ(evictor_.evicted.size(), 1u);

  // A revoked blob is served no more.
  auto storage = std::shared_ptr<const federation::BlobStorage>();
  // The register is a member of the fixture, so the shared pointer gets a deleter that does
  // nothing; an ordinary one would free memory it does not own.
  auto shared_register = std::shared_ptr<const RevocationRegister>(&register_, [](auto*) {});
  const auto source = blob_storage_chunk_source(storage, shared_register);
  // The storage pointer is null, so an answer of Withdrawn shows that the register is consulted
  // before any bytes are looked up.
  const ChunkRead read = source->read_chunk(blob, blob, "peer");
  EXPECT_EQ(read.kind, ChunkRead::Kind::Refused);
  EXPECT_EQ(read.refusal, BlobChunkRefusal::Withdrawn);
}

// Rows can arrive in any order. A withdrawal whose target is not yet known is held, and it must
// take full effect when the target comes, eviction included.
TEST_F(Revocations, AWithdrawalBeforeItsTargetWaitsForIt) {
  const Digest32 blob = digest(8);
  const records::Attestation early = withdrawal("w1", "r1");
  EXPECT_TRUE(admit(early).empty());
  EXPECT_EQ(register_.pending_count(), 1u);
  // The target lands: the parked withdrawal is applied in full.
  EXPECT_EQ(admit(reference("r1", blob)), std::vector<Digest32>{blob});
  // The place is freed as the withdrawal is applied, so it cannot run twice.
  EXPECT_EQ(register_.pending_count(), 0u);
  EXPECT_EQ(register_.revocation_status(blob), RevocationStatus::Revoked);

  // A failing listing for one of two blobs revokes at most the other; a refused eviction keeps
  // the blob revoked with its bytes.
  const Digest32 kept = digest(9), gone = digest(10);
  records::Attestation both =
      row_of("r2", "federation",
             R"({"a":)" + pointer_json(kept, "") + R"(,"b":)" + pointer_json(gone, "") + "}");
  directory_.rows["r2"] = both;
  admit(both);
  directory_.failing_hashes.insert(hex32(kept));
  evictor_.fail = true;
  // The answer is empty for two separate reasons: the listing for `kept` throws, so it cannot be
  // shown to have lost its last reference, and `gone` is revoked but its eviction was refused.
  // Status and returned list therefore have to be checked apart.
  EXPECT_TRUE(admit(withdrawal("w2", "r2")).empty());
  EXPECT_EQ(register_.revocation_status(gone), RevocationStatus::Revoked);
  EXPECT_EQ(register_.revocation_status(kept), RevocationStatus::Live);
  // The eviction of `gone` was attempted in spite of the failed lookup for the other blob.
  EXPECT_EQ(evictor_.evicted.back(), gone);

  // The parking place is bounded; taking a target's withdrawals frees their places.
  for (int i = 0; i < 256; ++i)
    register_.park_pending_withdrawal("t" + std::to_string(i % 3), early);
  // The loop filled the 256 places with 86 withdrawals for t0 and 85 each for t1 and t2. This one
  // is dropped and counted, even though its target already has others waiting.
  register_.park_pending_withdrawal("t0", early);
  EXPECT_EQ(register_.pending_dropped(), 1u);
  EXPECT_EQ(register_.take_pending_withdrawals("t1").size(), 85u);
  // 256 places less the 85 taken for t1 leave 171.
  EXPECT_EQ(register_.pending_count(), 171u);
}

TEST(RevocationIndex, TheIndexIsBoundedAndKeepsWhatItHolds) {
  RevocationRegister reg;
  for (std::size_t i = 0; i < RevocationRegister::kIndexCap; ++i) {
    Digest32 blob{};
    // The index is spread over two bytes, which tells 65,536 blobs apart. A larger cap would make
    // digests repeat, and the loop would no longer fill the index.
    blob[0] = static_cast<std::uint8_t>(i);
    blob[1] = static_cast<std::uint8_t>(i >> 8);
    ASSERT_TRUE(reg.index_reference(blob, "r"));
  }
  // A full index turns a new blob away instead of dropping one it holds, so what was indexed
  // before keeps its status and the newcomer stays Unknown.
  EXPECT_FALSE(reg.index_reference(digest(0xee), "r"));
  EXPECT_EQ(reg.revocation_status(digest(0xee)), RevocationStatus::Unknown);
  // The all-zero digest is the loop's first blob. It already has a place, so a further reference
  // is accepted although the index is full.
  EXPECT_TRUE(reg.index_reference(Digest32{}, "r2"));
  EXPECT_EQ(reg.index_refused(), 1u);
}

// Fills in nothing but the scope, which is what the decision reads here. The arguments are in a
// different order from the members of the scope, so the initialiser swaps principal and cohort.
BlobMeaning meaning_at(ChunkScope::Kind kind, records::CohortScope scope = {},
                       std::string principal = "") {
  BlobMeaning meaning;
  meaning.scope = {kind, std::move(principal), std::move(scope)};
  return meaning;
}

// The refusal's axis gives the step that stopped the row: 1 for the sender, 2 for the audience, 3
// for the operator's consent, and -1 in the table for a row that passes.
TEST(StoreGate, TheDecisionWeighsSenderThenAudienceThenConsent) {
  const BlobMeaning open = meaning_at(ChunkScope::Kind::Public);
  const BlobMeaning mine =
      meaning_at(ChunkScope::Kind::Scoped, records::CohortScope::self_only(), "me");
  const BlobMeaning family =
      meaning_at(ChunkScope::Kind::Scoped, records::CohortScope::family(), "fam");
  const BlobMeaning cohort =
      meaning_at(ChunkScope::Kind::Scoped, records::CohortScope::cohort("c"), "c");
  using S = SenderStanding;
  using A = AudienceStanding;
  struct Case {
    const BlobMeaning* meaning;
    S sender;
    A audience;
    OperatorConsent consent;
    std::string expected;
    int axis;
  };
  // The second of the four answers governs cohort content: with it 0 stores, 1 keeps the bytes
  // local, 2 declines, and a value of 9 is treated like 1.
  const OperatorConsent store_all{{0, 0, 0, 0}};
  // Self and family content ends as LocalOnly even when the operator agrees to everything, so
  // consent cannot widen it. Being this node's own key is approval for self content but not for a
  // cohort, which asks for membership. An undeterminable standing gets its own refusal and is
  // never taken as a yes.
  const std::vector<Case> cases{
      {&open, S::VerifiedOnly, A::InAudience, store_all,
       "SenderNotApprovedForTier { content_kind: \"public\", sender: VerifiedOnly }", 1},
      {&open, S::Allowlisted, A::InAudience, store_all, "Store", -1},
      {&open, S::Undeterminable, A::InAudience, store_all,
       "SenderUndeterminable { content_kind: \"public\" }", 1},
      {&mine, S::OwnNode, A::InAudience, store_all, "LocalOnly", -1},
      {&family, S::MemberOfJoinedGroup, A::InAudience, store_all, "LocalOnly", -1},
      {&family, S::MemberOfJoinedGroup, A::OutOfAudience, store_all,
       "NotInAudience { content_kind: \"family\" }", 2},
      {&family, S::MemberOfJoinedGroup, A::Undeterminable, store_all,
       "AudienceUndeterminable { content_kind: \"family\" }", 2},
      {&cohort, S::MemberOfJoinedGroup, A::InAudience, store_all, "Store", -1},
      {&cohort, S::MemberOfJoinedGroup, A::InAudience, {{0, 1, 0, 0}}, "LocalOnly", -1},
      {&cohort,
       S::MemberOfJoinedGroup,
       A::InAudience,
       {{0, 2, 0, 0}},
       "OperatorDeclined { content_kind: \"cohort\" }",
       3},
      {&cohort, S::MemberOfJoinedGroup, A::InAudience, {{0, 9, 0, 0}}, "LocalOnly", -1},
      {&cohort, S::OwnNode, A::InAudience, store_all,
       "SenderNotApprovedForTier { content_kind: \"cohort\", sender: OwnNode }", 1},
  };
  for (const Case& c : cases) {
    const StoreDecision decision = decide_store(*c.meaning, c.sender, c.audience, c.consent);
    EXPECT_EQ(decision.text(), c.expected);
    // A passing decision has no meaningful axis, so it is mapped to -1 without reading the
    // refusal.
    EXPECT_EQ(decision.passes() ? -1 : decision.refusal.axis(), c.axis) << c.expected;
  }
}

// A policy whose answers are fixed per sender.
class FixedPolicy final : public BlobStorePolicy {
 public:
  std::map<std::string, SenderStanding> tiers;
  // Mutable because the query that counts itself is const in the interface.
  mutable int audience_asked = 0;
  SenderStanding sender_standing(std::string_view key,
                                 const std::optional<ContentScope>&) const override {
    // A key not in the map is merely verified, the standing that the self and public cases refuse.
    const auto found = tiers.find(std::string(key));
    return found == tiers.end() ? SenderStanding::VerifiedOnly : found->second;
  }
  AudienceStanding local_audience(const std::optional<records::CohortScope>&) const override {
    ++audience_asked;
    return AudienceStanding::InAudience;
  }
  OperatorConsent operator_consent() const override { return {}; }
};

TEST(StoreGate, EverySenderMustPassAndTheFirstFailureDecides) {
  FixedPolicy policy;
  policy.tiers = {{"own", SenderStanding::OwnNode}, {"other", SenderStanding::VerifiedOnly}};
  const BlobMeaning mine =
      meaning_at(ChunkScope::Kind::Scoped, records::CohortScope::self_only(), "me");
  // The policy agrees for "own" alone, so adding "other" in the next call is what turns the
  // result: one unapproved sender is enough to refuse.
  EXPECT_EQ(evaluate_store_gate(policy, mine, {"own"}).text(), "LocalOnly");
  EXPECT_EQ(evaluate_store_gate(policy, mine, {"own", "other"}).text(),
            "SenderNotApprovedForTier { content_kind: \"self\", sender: VerifiedOnly }");
  // With nobody named as sender there is nothing to approve, and the gate refuses instead of
  // passing a condition that no sender has failed.
  EXPECT_EQ(evaluate_store_gate(policy, mine, {}).text(),
            "SenderUndeterminable { content_kind: \"self\" }");
  // The audience is asked even when a sender already failed.
  EXPECT_EQ(policy.audience_asked, 3);
}

TEST(StoreGate, TheDirectoryPolicyFailsClosed) {
  auto store = testing::open_store(testing::Backend::Memory);
  const testing::Node node = testing::make_node(43, *store->directory);
  const auto policy = PersistBlobStorePolicy::for_node(node.key_id, store->directory);
  const ContentScope self{ContentScope::Kind::SelfOnly, "me", ""};
  const ContentScope family{ContentScope::Kind::Family, "fam", ""};
  base::log::Capture quiet;
  // Without a scope no group or ownership can be tested, so any key counts as verified and nothing
  // more.
  EXPECT_EQ(policy->sender_standing("anyone", std::nullopt), SenderStanding::VerifiedOnly);
  // The node's key was registered by make_node, so the directory can tie it to the node; the
  // unknown key in the next check has no such record.
  EXPECT_EQ(policy->sender_standing(node.key_id, self), SenderStanding::OwnNode);
  // A key the directory does not know is no principal of its own.
  EXPECT_EQ(policy->sender_standing("unknown-key", self), SenderStanding::Undeterminable);
  // This node belongs to no family: a family sender is not approved, and it is outside the
  // audience.
  EXPECT_EQ(policy->sender_standing(node.key_id, family), SenderStanding::VerifiedOnly);
  EXPECT_EQ(policy->local_audience(records::CohortScope::family()),
            AudienceStanding::OutOfAudience);
  // With no cohort there is no group to belong to, so the node counts as in the audience, in
  // contrast to the family it has not joined.
  EXPECT_EQ(policy->local_audience(std::nullopt), AudienceStanding::InAudience);
  EXPECT_EQ(policy->local_audience(records::CohortScope::self_only()),
            AudienceStanding::InAudience);
  // The node's own policy declines public content on the sender axis (its allowlist is empty).
  EXPECT_EQ(evaluate_store_gate(*policy, meaning_at(ChunkScope::Kind::Public), {"anyone"}).text(),
            "SenderNotApprovedForTier { content_kind: \"public\", sender: VerifiedOnly }");
}

TEST_F(RetryLedger, TheQueueNeverWaitsAndOneBlobIsPulledByOneJob) {
  // The row needs a real reference: a row without one is answered NotABlobRow and would never take
  // a place in the queue.
  const records::Attestation row =
      row_of("r", "federation", R"({"evidence_refs":[")" + hex32(digest(1)) + R"("]})");
  PullQueue queue(256);
  base::log::Capture capture;
  // The same row is queued 256 times, so the queue does not merge duplicates. Keeping two pulls of
  // one blob apart is left to the job itself, through the in-flight set tested below.
  for (int i = 0; i < 256; ++i) ASSERT_EQ(queue.offer_row(row), OfferAnswer::Queued);
  EXPECT_EQ(queue.offer_row(row), OfferAnswer::Dropped);
  EXPECT_EQ(queue.dropped_total(), 1u);
  ASSERT_EQ(capture.events().size(), 1u);
  EXPECT_EQ(capture.events()[0].fields[1].name, "dropped_total");
  EXPECT_EQ(capture.events()[0].fields[1].value, "1");
  // The queue is full at this point, yet the answer is NotABlobRow, so the row is examined before
  // room is sought and the count of drops stays at 1.
  EXPECT_EQ(queue.offer_row(row_of("r2", "federation", "{}")), OfferAnswer::NotABlobRow);
  queue.close();
  EXPECT_EQ(queue.offer_row(row), OfferAnswer::Dropped);
  EXPECT_EQ(queue.dropped_total(), 1u);  // a closed queue is not counted as full

  // A second job for a blob already being pulled ends at once and leaves the first one's entry.
  auto jobs = shared(5, 256);
  // Stands in for a running pull. The second job must leave this entry, because removing it would
  // let a third job start beside the first.
  jobs->in_flight.insert(digest(1));
  EXPECT_EQ(run_pull_job(*jobs, row, digest(1), 0).kind, PullOutcome::Kind::InFlight);
  EXPECT_TRUE(jobs->in_flight.contains(digest(1)));
  // A configuration of 2^61 slots is refused.
  PullerConfig huge;
  huge.queue_capacity = std::uint64_t{1} << 61;
  EXPECT_THROW(huge.check(), EdgeError);
}

// Walks a register of three places through waking, handing out, eviction and forgetting. The steps
// build on each other, so the set of parked entries matters at each line.
TEST(ParkedDagKeys, GrantsWakeWhatWaitsOnThem) {
  ParkedDagKeyRegister reg(3);
  const records::Attestation row = row_of("r", "federation", "{}");
  const Digest32 first = digest(1), later = digest(2), address = digest(9);
  reg.park(first, row, key_wait::Content{{address}});
  reg.park(later, row, key_wait::Content{{address}});
  // Only the later pull is indexed under the shared address.
  reg.wake_for_grant(grant_axis::ContentAddress{upper(hex32(address))}, 1);
  auto woken = reg.take_woken({});
  ASSERT_EQ(woken.size(), 1u);
  EXPECT_EQ(woken[0].first, later);
  EXPECT_TRUE(reg.take_woken({}).empty());  // handed out once; the entry stays parked
  EXPECT_EQ(reg.size(), 2u);

  // A grant that wrote nothing for this node, or names nothing parked, changes nothing.
  reg.park(digest(3), row, key_wait::StreamEpochs{{{"s", 4}}});
  // The axis matches the parked wait exactly, but 0 keys were written for this node, so waking the
  // pull would only make it fail again. The next line has a written key and the wrong epoch.
  reg.wake_for_grant(grant_axis::StreamEpoch{"s", 4}, 0);
  reg.wake_for_grant(grant_axis::StreamEpoch{"s", 5}, 1);
  reg.wake_for_grant(grant_axis::ContentAddress{"not hex"}, 1);
  EXPECT_TRUE(reg.take_woken({}).empty());
  // A woken entry in flight waits for a later tick.
  reg.wake_for_grant(grant_axis::StreamEpoch{"s", 4}, 1);
  // The argument names blobs being pulled now. The entry is held back but keeps its woken mark, so
  // the following call with an empty set hands it out without another grant.
  EXPECT_TRUE(reg.take_woken({digest(3)}).empty());
  EXPECT_EQ(reg.take_woken({}).size(), 1u);

  // Full: re-parking evicts nothing and makes the entry the youngest; a new key evicts the
  // oldest.
  reg.park(first, row, key_wait::CommunityEpoch{});
  base::log::Capture capture;
  reg.park(digest(4), row, key_wait::CommunityEpoch{7});
  EXPECT_EQ(reg.size(), 3u);
  ASSERT_EQ(capture.events().size(), 1u);
  // With `first` made the youngest again, `later` is the oldest of the three and the one evicted.
  EXPECT_EQ(capture.events()[0].fields[0].value, hex32(later));
  // A community grant wakes waits with no epoch and with its own.
  reg.wake_for_grant(grant_axis::CommunityEpoch{7}, 1);
  // These are `first`, which names no epoch, and digest(4), which waits for 7. The entry waiting
  // on a stream is not touched.
  EXPECT_EQ(reg.take_woken({}).size(), 2u);
  reg.forget(first);
  // `first` would have been woken by an epoch of 8, and digest(4) waits for 7, so an empty result
  // proves that the forgotten entry is really gone.
  reg.wake_for_grant(grant_axis::CommunityEpoch{8}, 1);
  EXPECT_TRUE(reg.take_woken({}).empty());
}

// Here the grant arrives as an admitted key set. Each kind of set must be translated to the axis
// its waiting pulls are parked under.
TEST(ParkedDagKeys, AnAdmittedSetWakesByItsAxis) {
  namespace kg = federation::key_grants;
  const records::Attestation row = row_of("r", "federation", "{}");
  const Digest32 address = digest(9);
  struct Case {
    const char* name;
    kg::KeyGrantAxis axis;
    std::vector<Digest32> woken;  // of the three parked below
  };
  // Fields such as "room", "minter" and "owner" have no counterpart in the parked waits, so
  // matching rests on epoch, address, or stream with epoch. The order of each expected list
  // counts, since whole vectors are compared.
  const std::vector<Case> cases = {
      {"an epoch set wakes the community waits of its epoch and of none",
       kg::key_grant_axis::Epoch{"room", "minter", 7}, {digest(3), digest(4)}},
      {"a content set wakes the pull waiting on its address, given in either case",
       kg::key_grant_axis::Content{upper(hex32(address)), "self", "owner"}, {digest(1)}},
      {"a stream set wakes the pull waiting on its stream epoch",
       kg::key_grant_axis::Stream{"s", 2, "family", "owner"}, {digest(2)}},
      {"a stream set of another epoch wakes nothing", kg::key_grant_axis::Stream{"s", 3, "", ""},
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Made afresh for each case, so an entry woken by one case cannot appear in the next.
    ParkedDagKeyRegister reg;
    reg.park(digest(1), row, key_wait::Content{{address}});
    reg.park(digest(2), row, key_wait::StreamEpochs{{{"s", 2}}});
    reg.park(digest(3), row, key_wait::CommunityEpoch{7});
    reg.park(digest(4), row, key_wait::CommunityEpoch{});
    kg::KeyGrantAdmission admission;
    admission.axis = c.axis;
    // Must be above zero: a set that wrote no key for this node wakes nothing, and the cases would
    // then all come out empty.
    admission.wraps_written = 2;
    wake_for_admitted_set(reg, admission);
    std::vector<Digest32> woken;
    for (const auto& [dag, parked] : reg.take_woken({})) woken.push_back(dag);
    EXPECT_EQ(woken, c.woken);
  }
}

// A reader asks for a chunk under a root, and the store does not hold that root. Membership is
// worked out from the rows: a row places the root and names a stream, and the stream's list says
// which chunks belong.
TEST_F(Revocations, ADagsChunksAreServedByTheStreamsItsRowsName) {
  std::shared_ptr<store::sqlite::SqliteBackend> backend;
  {
    // Captures what opening the database logs; the inner block ends the capture while the backend,
    // declared outside it, lives on.
    base::log::Capture quiet;
    backend = store::sqlite::open("sqlite::memory:", true);
  }
  auto storage = std::make_shared<store::sqlite::SqliteBlobStorage>(backend);
  federation::StreamAppend run;
  run.stream_id = "stream-a";
  run.cohort_scope = "federation";
  run.writer_key_id = "writer-a";
  std::vector<Digest32> shas;
  for (std::uint64_t seq = 0; seq < 2; ++seq) {
    // The two chunks are the texts "c0" and "c1", so the bytes returned below also show which of
    // them was served.
    const std::vector<std::uint8_t> body{'c', static_cast<std::uint8_t>('0' + seq)};
    shas.push_back(crypto::sha256(body));
    run.chunks.push_back({seq, federation::blob_body::Inline{body}, body.size()});
  }
  storage->put_blob_chunk(run);
  // The DAG's root is not stored here; a row places it and names its stream.
  const Digest32 root = digest(0x51);
  const std::string pointer = pointer_json(root, "", R"(,"stream_id":"stream-a")");
  directory_.rows["r1"] = row_of("r1", "federation", R"({"body":)" + pointer + "}");
  // No revocation register is given, so refusals in this test come from membership alone. The
  // directory is a fixture member and again gets a deleter that does nothing.
  const auto source = blob_storage_chunk_source(
      storage, nullptr,
      std::shared_ptr<const federation::FederationDirectory>(&directory_, [](auto*) {}));
  const ChunkRead first = source->read_chunk(root, shas[1], "peer");
  ASSERT_EQ(first.kind, ChunkRead::Kind::Bytes);
  EXPECT_EQ(first.bytes, (std::vector<std::uint8_t>{'c', '1'}));
  EXPECT_EQ(source->read_chunk(root, digest(0x52), "peer").refusal,
            BlobChunkRefusal::ChunkNotInNamedDag);
  // The blob's scope is the scope of the row placing it.
  EXPECT_EQ(source->chunk_scope(root), records::CohortScope::public_scope());
  // No row places this blob, so its scope is unknown, which is kept distinct from public.
  EXPECT_EQ(source->chunk_scope(digest(0x53)), std::nullopt);

  // Once the rows placing the blob change, the cached chunk set is not used: the new row names
  // another stream, which lists nothing.
  directory_.rows.clear();
  directory_.rows["r2"] = row_of("r2", "family",
                                 R"({"family_key_id":"f","body":)" +
                                     pointer_json(root, "", R"(,"stream_id":"stream-b")") + "}");
  // The chunk is still in the store and was served a moment ago. It is refused because no current
  // row ties it to this root any longer.
  EXPECT_EQ(source->read_chunk(root, shas[1], "peer").refusal,
            BlobChunkRefusal::ChunkNotInNamedDag);
  EXPECT_EQ(source->chunk_scope(root), records::CohortScope::family());
}

TEST(BlobProvenance, TheRowTheBytesFlowedFromSaysWhoseAndUnderWhichKey) {
  const Digest32 blob = digest(0x61);
  const std::string hex = hex32(blob);
  // Takes the remaining members as raw text, because the cases differ in which members are
  // present, empty or malformed.
  const auto ptr = [&](std::string fields) {
    return R"({"content_sha256":")" + hex + R"(",)" + fields + "}";
  };
  struct Case {
    std::string name;
    std::string scope;
    std::string envelope;
    std::optional<std::uint64_t> epoch;
    std::string expected;  // "tier/community/epoch", or the refusal's text
  };
  // A pointer decides tier, community and epoch; evidence alone takes them from the row's scope,
  // so self gives InvisibleEncrypted and community gives CommunityDek. The caller's epoch wins in
  // both: 9 replaces 3. Pointers at one digest must agree, even nested in a list, and a malformed
  // pointer refuses the row even when it names another blob. An empty community is valid where
  // none is needed, while a missing one means there is no pointer.
  const std::vector<Case> cases{
      {"pointer wins over evidence", "community",
       R"({"community_key_id":"c","a":)" +
           ptr(R"("community_key_id":"c","tier":"community_dek","epoch":3)") +
           R"(,"evidence_refs":[")" + hex + R"("]})",
       std::nullopt, "CommunityDek/c/Some(3)"},
      {"caller's epoch replaces the pointer's", "community",
       R"({"community_key_id":"c","a":)" +
           ptr(R"("community_key_id":"c","tier":"community_dek","epoch":3)") + "}",
       9, "CommunityDek/c/Some(9)"},
      {"blank community", "community",
       R"({"community_key_id":"c","a":)" +
           ptr(R"("community_key_id":"  ","tier":"community_dek")") + "}",
       std::nullopt,
       "community_key_id: the pointer at " + hex +
           " is `community_dek` and names no community — an epoch belongs to a community's key "
           "plane (RUZ/EPOCH_MINTER.md)"},
      {"disagreeing pointers", "family",
       R"({"a":)" + ptr(R"("community_key_id":"","tier":"invisible_encrypted","epoch":3)") +
           R"(,"b":[)" + ptr(R"("community_key_id":"","tier":"invisible_encrypted")") + "]}",
       std::nullopt,
       "pointer at " + hex + ": content_sha256: two pointers at " + hex +
           " disagree on the key plane (InvisibleEncrypted/\"\"/Some(3) vs "
           "InvisibleEncrypted/\"\"/None); a blob is under one key"},
      {"identical pointers", "family",
       R"({"a":)" + ptr(R"("community_key_id":"","tier":"invisible_encrypted")") + R"(,"b":)" +
           ptr(R"("community_key_id":"","tier":"invisible_encrypted")") + "}",
       std::nullopt, "InvisibleEncrypted//None"},
      {"uppercase digest", "federation",
       R"({"a":{"content_sha256":")" + upper(hex) + R"(","community_key_id":""}})", std::nullopt,
       "Plaintext//None"},
      {"a malformed pointer for another blob", "federation",
       R"({"a":{"content_sha256":")" + hex32(digest(1)) +
           R"(","community_key_id":"","epoch":-1},"evidence_refs":[")" + hex + R"("]})",
       std::nullopt, "pointer at " + hex + ": epoch: a pointer's epoch is a non-negative integer"},
      {"federation at community_dek", "federation",
       R"({"a":)" + ptr(R"("community_key_id":"c","tier":"community_dek")") + "}", std::nullopt,
       "storage floor: a \"federation\" row cannot be recorded at tier CommunityDek "
       "(BLOB_ENCRYPTION_AT_REST.md §11.1)"},
      {"family at plaintext", "family", R"({"a":)" + ptr(R"("community_key_id":"")") + "}",
       std::nullopt,
       "storage floor: a \"family\" row cannot be recorded at tier Plaintext "
       "(BLOB_ENCRYPTION_AT_REST.md §11.1)"},
      {"pointer chooses another cohort", "community",
       R"({"community_key_id":"c","a":)" + ptr(R"("community_key_id":"d","tier":"community_dek")") +
           "}",
       std::nullopt,
       "community_key_id: the row is signed for cohort \"c\" but its pointer at " + hex +
           " names Some(\"d\") — the pointer does not choose the audience (RUZ/EPOCH_MINTER.md)"},
      {"evidence at self", "self", R"({"evidence_refs":[")" + hex + R"("]})", 4,
       "InvisibleEncrypted//Some(4)"},
      {"evidence at community", "community",
       R"({"community_id":"c","evidence_refs":[")" + hex + R"("]})", std::nullopt,
       "CommunityDek/c/None"},
      {"a pointer without community is no pointer", "federation",
       R"({"a":{"content_sha256":")" + hex + R"("}})", std::nullopt,
       "evidence_refs / content_sha256: attestation r does not reference " + hex +
           " — provenance comes from the row the bytes flowed from (BLOB_REPLICATION.md §5), and "
           "this row is not it"},
      {"custody rows never", "federation",
       R"({"dimension":"custody:ack:v1","evidence_refs":[")" + hex + R"("]})", std::nullopt,
       "evidence_refs / content_sha256: attestation r does not reference " + hex +
           " — provenance comes from the row the bytes flowed from (BLOB_REPLICATION.md §5), and "
           "this row is not it"},
  };
  for (const Case& c : cases) {
    const auto got = provenance_from_row(row_of("r", c.scope, c.envelope), blob, c.epoch, "minter");
    std::string text;
    if (const auto* provenance = std::get_if<federation::blob::AdoptProvenance>(&got)) {
      // An absent community prints as nothing between the slashes, as in "Plaintext//None", and an
      // absent epoch as None, so it cannot be confused with epoch 0.
      text = std::string(federation::crypto_tier_name(provenance->tier)) + "/" +
             provenance->community_key_id.value_or("") + "/" +
             (provenance->epoch ? "Some(" + std::to_string(*provenance->epoch) + ")" : "None");
      // Author and scope are copied from the row, while the minter is the one the caller passed
      // in; neither is taken from the pointer.
      EXPECT_EQ(provenance->author_key_id, "author") << c.name;
      EXPECT_EQ(provenance->cohort_scope, c.scope) << c.name;
      EXPECT_EQ(provenance->minter_key_id, "minter") << c.name;
    } else {
      text = std::get<std::string>(got);
    }
    EXPECT_EQ(text, c.expected) << c.name;
  }
}

}  // namespace
}  // namespace fenra::edge::blob_swarm
