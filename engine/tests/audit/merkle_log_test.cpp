// The Merkle log: leaf, root, audit-path and consistency-proof computations and the canonical
// leaf bytes, checked against an answer sheet written by an independent hashlib generator
// (tools/gen_rfc6962_vectors.py, from RFC 6962), then the store's rows on both backends.

#include "fenra/engine/audit/merkle_log.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

#include "engine/tests/audit/audit_backends.hpp"
#include "engine/tests/audit/audit_entries.hpp"
#include "engine/tests/test_signers.hpp"
#include "fenra/base/json/reader.hpp"
#include "fenra/base/json/writer.hpp"

namespace fenra::engine::audit::test {
namespace {

// Each call opens and parses the file again and returns a fresh value, so tests share no parsed
// state. Callers that keep references into the result must hold it in a local first, as the tests
// below do with `s`.
base::json::Value sheet() {
  std::ifstream in(std::string(FENRA_TEST_DATA_DIR) + "/audit/rfc6962_vectors.json");
  std::stringstream text;
  text << in.rdbuf();
  return base::json::parse(text.str());
}

// The text must decode to no more bytes than Hash holds, since the copy runs for the decoded
// length. A shorter text would leave the remaining bytes zero.
Hash hash_of(const base::json::Value& hex) {
  const auto bytes = base::hex_decode(hex.as_string());
  Hash out{};
  std::copy(bytes.begin(), bytes.end(), out.begin());
  return out;
}

// Entries go back to compact JSON and through read_audit_entry, so the leaves are built by the
// same reader the engine offers and not by a second decoder in the test.
std::vector<AuditLeaf> sheet_leaves(const base::json::Value& s) {
  std::vector<AuditLeaf> leaves;
  for (const auto& e : s.find("entries")->as_array()) {
    AuditLeaf leaf{read_audit_entry(base::json::write_compact(e)), 0};
    // The event id is taken from the entry's sequence number, replacing the 0 set above. The first
    // leaf therefore carries 1 and the second 2, values that later tests spell out.
    leaf.chain_event_id = leaf.entry.sequence_number;
    leaves.push_back(leaf);
  }
  return leaves;
}

// A parsed number keeps its source text, so the integer is converted from that text here.
std::int64_t int_of(const base::json::Value& v) { return std::stoll(v.as_number().text); }

// Checks root, every audit path and every consistency proof of the sheet against `views`
// (size n in, the three views of the first n leaves out).
template <typename Root, typename Path, typename Consistency>
void check_sheet(const base::json::Value& s, Root root, Path path, Consistency consistency) {
  const auto& roots = s.find("roots")->as_array();
  // The index into the roots is the tree size itself, so roots[0] belongs to the empty tree and
  // the array holds one more item than the largest size checked.
  for (std::size_t n = 0; n < roots.size(); ++n) {
    SCOPED_TRACE("root of " + std::to_string(n));
    EXPECT_EQ(root(n), hash_of(roots[n]));
  }
  for (const auto& c : s.find("paths")->as_array()) {
    const auto m = static_cast<std::size_t>(int_of(*c.find("m")));
    const auto n = static_cast<std::size_t>(int_of(*c.find("n")));
    SCOPED_TRACE("path of " + std::to_string(m) + " in " + std::to_string(n));
    // A step is a pair: true when the sibling stands to the right of the running hash, false when
    // it stands to the left. Steps run from the leaf up to the root, so their order matters in the
    // comparison.
    std::vector<std::pair<bool, Hash>> expected;
    for (const auto& step : c.find("path")->as_array()) {
      expected.emplace_back(step.as_array()[0].as_bool(), hash_of(step.as_array()[1]));
    }
    EXPECT_EQ(path(m, n), expected);
  }
  for (const auto& c : s.find("consistency")->as_array()) {
    const auto m = static_cast<std::size_t>(int_of(*c.find("m")));
    const auto n = static_cast<std::size_t>(int_of(*c.find("n")));
    SCOPED_TRACE("consistency " + std::to_string(m) + " to " + std::to_string(n));
    std::vector<Hash> expected;
    for (const auto& h : c.find("proof")->as_array()) expected.push_back(hash_of(h));
    EXPECT_EQ(consistency(m, n), expected);
  }
}

// Works bottom up: canonical bytes, then leaf hashes, then trees over those hashes. A mismatch in
// the bytes also shows in the later stages, so the first failure reported is the one to look at.
TEST(MerkleComputations, MatchTheIndependentGenerator) {
  const auto s = sheet();
  const auto leaves = sheet_leaves(s);
  const auto& canonical = s.find("canonical_bytes")->as_array();
  std::vector<Hash> hashes;
  for (std::size_t i = 0; i < leaves.size(); ++i) {
    // The canonical writer agrees with Python's json.dumps(sort_keys, ensure_ascii) byte for
    // byte, non-ASCII escapes and the nested "signature" member included.
    const std::string bytes = leaf_canonical_bytes(leaves[i]);
    EXPECT_EQ(bytes, canonical[i].as_string());
    // The cast views the string's characters as unsigned bytes without copying them; the view ends
    // with this call, while `bytes` is still alive.
    hashes.push_back(
        merkle_leaf_hash({reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()}));
    EXPECT_EQ(hashes.back(), hash_of(s.find("leaf_hashes")->as_array()[i]));
  }
  // A tree of size n is the prefix first(n) of this one span, so no hashes are copied per size.
  // The vector must not grow from here on, as reallocation would leave the span dangling. The free
  // functions take the leaves first and m second, hence the swapped arguments in the lambdas.
  const std::span<const Hash> all(hashes);
  check_sheet(
      s, [&](std::size_t n) { return tree_hash(all.first(n)); },
      [&](std::size_t m, std::size_t n) { return audit_path(all.first(n), m); },
      [&](std::size_t m, std::size_t n) { return consistency_subproof(all.first(n), m); });
}

TEST(MerkleComputations, TheStoredLeafFormNeedsBothMembersOnce) {
  const AuditLeaf leaf = sheet_leaves(sheet())[0];
  const std::string text = encode_audit_leaf(leaf);
  EXPECT_EQ(text.rfind("{\"entry\":{\"entry_id\":", 0), 0u);
  // 20 is the length of the expected tail. It pins chain_event_id as the last member and 1 as the
  // first sheet leaf's id.
  EXPECT_EQ(text.substr(text.size() - 20), ",\"chain_event_id\":1}");
  EXPECT_EQ(decode_audit_leaf(text), leaf);
  const std::string entry = write_audit_entry(leaf.entry);
  // The positional form reads to the same leaf; other members of the object form are skipped.
  EXPECT_EQ(decode_audit_leaf(" [" + entry + ",1] "), leaf);
  // Member order does not matter in the object form: here the id comes before the entry, and the
  // unknown x is passed over even though its value is nested.
  EXPECT_EQ(decode_audit_leaf("{\"x\":[{}],\"chain_event_id\":1,\"entry\":" + entry + "}"), leaf);
  // Each row breaks the form in one way. 9223372036854775808 is 2^63, one above the largest i64,
  // so it is a whole number that still does not fit. A third array item is reported as trailing
  // characters, while a missing one is reported as a wrong length.
  const struct {
    std::string text;
    const char* message;
  } refusals[] = {
      {"{\"entry\":" + entry + "}", "missing field `chain_event_id`"},
      {"[" + entry + "]", "invalid length 1, expected struct AuditLeaf with 2 elements"},
      {"[]", "invalid length 0, expected struct AuditLeaf with 2 elements"},
      {"[" + entry + ",1,2]", "trailing characters"},
      {"[" + entry + ",1.5]", "invalid type: floating point `1.5`, expected i64"},
      {"[" + entry + ",9223372036854775808]", "invalid value: integer `9223372036854775808`"},
      {"[" + entry + ",1] x", "trailing characters"},
      {"7", "invalid type: integer `7`, expected struct AuditLeaf"},
  };
  for (const auto& r : refusals) {
    try {
      decode_audit_leaf(r.text);
      ADD_FAILURE() << r.text;
    } catch (const base::json::ParseError& e) {
      // The message is searched for anywhere in the text, so whatever the parser puts around it
      // stays free to change.
      EXPECT_NE(std::string(e.what()).find(r.message), std::string::npos) << e.what();
    }
  }
  // These need to fail with base::Error, whatever the message: each required member missing in
  // turn, a repeated chain_event_id, and a repeat inside the nested entry. For the last, substr
  // drops the entry's closing brace so that another tenant_id can be added after its own members.
  for (const std::string& bad : {
           "{\"entry\":" + entry + "}",
           std::string("{\"chain_event_id\":1}"),
           "{\"entry\":" + entry + ",\"chain_event_id\":1,\"chain_event_id\":2}",
           "{\"entry\":" + entry.substr(0, entry.size() - 1) +
               ",\"tenant_id\":\"again\"},\"chain_event_id\":1}",
       }) {
    SCOPED_TRACE(bad);
    EXPECT_THROW(decode_audit_leaf(bad), base::Error);
  }
}

// The byte-filled values stand directly as leaf hashes, so the expected trees can be written out
// with node_hash alone, without the sheet.
TEST(MerkleComputations, SmallTreesByHand) {
  Hash h0{}, h1{}, h2{}, h3{};
  h0.fill(0);
  h1.fill(1);
  h2.fill(2);
  h3.fill(3);
  const std::vector<Hash> four = {h0, h1, h2, h3};
  const std::span<const Hash> all(four);
  const Hash n01 = node_hash(h0, h1);
  EXPECT_EQ(tree_hash(all.first(0)), Hash{});
  EXPECT_EQ(tree_hash(all.first(1)), h0);
  // Three leaves split as two plus one: the pair h0, h1 is joined first, and the lone h2 goes up
  // unhashed to be joined with n01.
  EXPECT_EQ(tree_hash(all.first(3)), node_hash(n01, h2));
  // Leaf 2 has one sibling, the finished pair on its left, hence false. Leaf 0 below needs two
  // steps, h1 and then h2, both on its right.
  EXPECT_EQ(audit_path(all.first(3), 2), (std::vector<std::pair<bool, Hash>>{{false, n01}}));
  EXPECT_EQ(audit_path(all.first(3), 0),
            (std::vector<std::pair<bool, Hash>>{{true, h1}, {true, h2}}));
  // From size 1 to 2 the verifier already holds the old root h0, so h1 is enough. From 2 to 3 the
  // old root is n01, and h2 alone is added.
  EXPECT_EQ(consistency_subproof(all.first(2), 1), std::vector<Hash>{h1});
  EXPECT_EQ(consistency_subproof(all.first(3), 2), std::vector<Hash>{h2});
  // Size 3 is not a power of two, so its root is not a node of the larger tree and h2 has to be
  // given. The old root is node(n01, h2) and the new one node(n01, node(h2, h3)), both built from
  // these three hashes.
  EXPECT_EQ(consistency_subproof(all, 3), (std::vector<Hash>{h2, h3, n01}));
}

TEST(MerkleComputations, TreeHeadSigningBytes) {
  Hash root{};
  root.fill(0xee);
  const auto bytes = sth_signing_bytes("tenant:t", 0x0102, root, base::Instant{-2, 7});
  // The 8 are the characters of the log id. The 56 are a 4-byte length, an 8-byte tree size, the
  // 32-byte root, 8 bytes of seconds and 4 bytes of nanoseconds.
  ASSERT_EQ(bytes.size(), 8u + 56u);
  // Integers are little-endian: the length 8 comes out as 8,0,0,0 and the tree size 0x0102 as 2,1
  // followed by six zeros. That makes 4 + 8 + 8 = 20 bytes, which is why the root starts at index
  // 20.
  const std::vector<std::uint8_t> head = {8,   0,   0, 0, 't', 'e', 'n', 'a', 'n', 't',
                                          ':', 't', 2, 1, 0,   0,   0,   0,   0,   0};
  EXPECT_TRUE(std::equal(head.begin(), head.end(), bytes.begin()));
  EXPECT_EQ(bytes[20], 0xee);
  // Seconds are signed: -2 in eight two's complement bytes is 0xfe followed by seven 0xff. The
  // nanoseconds 7 fill the last four bytes.
  const std::vector<std::uint8_t> tail = {0xfe, 0xff, 0xff, 0xff, 0xff, 0xff,
                                          0xff, 0xff, 7,    0,    0,    0};
  EXPECT_TRUE(std::equal(tail.begin(), tail.end(), bytes.end() - 12));
}

using MerkleStore = AuditBackendTest;

TEST_P(MerkleStore, KeepsLeavesAndViewsThatMatchTheGenerator) {
  const auto s = sheet();
  const auto leaves = sheet_leaves(s);
  const TransparencyStore store(backend().rows(), "tenant-rfc6962");
  // The store's root_hash covers the tree as it stands, so the root is saved after each append;
  // roots[i] is the root of the first i + 1 leaves.
  std::vector<Hash> roots;
  for (std::size_t i = 0; i < leaves.size(); ++i) {
    // append_leaf returns the new leaf's zero-based index, which equals the tree size before the
    // append.
    EXPECT_EQ(store.append_leaf(leaves[i]), i);
    EXPECT_EQ(store.tree_size(), i + 1);
    roots.push_back(store.root_hash());
  }
  EXPECT_EQ(store.get(3), leaves[3]);
  EXPECT_EQ(store.leaf_hash(3), hash_of(s.find("leaf_hashes")->as_array()[3]));
  // An index equal to the size is the first one past the end; both lookups answer it with nullopt
  // and do not throw.
  EXPECT_EQ(store.get(leaves.size()), std::nullopt);
  EXPECT_EQ(store.leaf_hash(leaves.size()), std::nullopt);
  // The stored canonical bytes are the generator's.
  EXPECT_EQ(backend().scalar("SELECT canonical_bytes FROM " + backend().table("merkle_leaves") +
                                 " WHERE leaf_index = 0",
                             "SELECT convert_from(canonical_bytes, 'UTF8') FROM "
                             "fenralens.merkle_leaves WHERE leaf_index = 0"),
            s.find("canonical_bytes")->as_array()[0].as_string());

  const std::size_t full = leaves.size();
  check_sheet(
      s,
      [&](std::size_t n) {
        // No root was saved before the first append, so size 0 is answered here; without this, n -
        // 1 would wrap around.
        if (n == 0) return Hash{};
        return roots[n - 1];
      },
      [&](std::size_t m, std::size_t n) {
        // inclusion_proof takes a leaf index and no size, so it can prove against the full tree
        // alone. Paths in smaller trees are computed from the first n stored leaf hashes instead.
        if (n != full)
          return audit_path(std::span<const Hash>(store.all_leaf_hashes()).first(n), m);
        const MerkleProof proof = store.inclusion_proof(m);
        // The proof folds from its leaf to its root.
        Hash running = proof.leaf_hash;
        for (const auto& [right, sibling] : proof.siblings) {
          // The hash of two children depends on their order, so the flag decides which side the
          // sibling takes. Swapping the arguments would give another root.
          running = right ? node_hash(running, sibling) : node_hash(sibling, running);
        }
        EXPECT_EQ(running, proof.root);
        EXPECT_EQ(proof.root, roots.back());
        return proof.siblings;
      },
      [&](std::size_t m, std::size_t n) { return store.consistency_proof(m, n).proof_hashes; });
}

// Covers the bounds of each view, then the refusal of a repeated chain event. Both stores share
// the same rows and differ in tenant, so the end of the test also shows that their trees are
// separate.
TEST_P(MerkleStore, RangeAndRowRules) {
  const auto leaves = sheet_leaves(sheet());
  const TransparencyStore store(backend().rows(), "t1");
  const TransparencyStore other(backend().rows(), "t2");
  EXPECT_EQ(store.root_hash(), Hash{});
  // Compares the whole message, not a prefix. A call that does not throw is a failure, and an
  // exception of another type escapes and fails the test.
  auto expect_text = [](auto&& fn, const std::string& text) {
    try {
      fn();
      ADD_FAILURE() << text;
    } catch (const TransparencyError& error) {
      EXPECT_EQ(std::string(error.what()), text);
    }
  };
  expect_text([&] { store.inclusion_proof(0); }, "index 0 out of range (tree_size=0)");
  // Equal sizes are no excuse on an empty tree: 1 is still beyond size 0. Once two leaves exist, 2
  // to 2 is valid and yields an empty proof, while from=0 stays refused.
  expect_text([&] { store.consistency_proof(1, 1); },
              "invalid consistency-proof range: from=1 to=1 (tree_size=0)");
  store.append_leaf(leaves[0]);
  store.append_leaf(leaves[1]);
  EXPECT_TRUE(store.consistency_proof(2, 2).proof_hashes.empty());
  expect_text([&] { store.consistency_proof(0, 2); },
              "invalid consistency-proof range: from=0 to=2 (tree_size=2)");
  // 2^63 is one above the largest i64, so it cannot be bound as a row index. This throws, unlike
  // an index that is merely past the end, which gives nullopt.
  expect_text([&] { store.get(std::uint64_t{1} << 63); },
              "transparency storage error: index exceeds i64 range");
  expect_text([&] { store.leaf_hash(std::uint64_t{1} << 63); },
              "transparency storage error: index exceeds i64 range");
  // A chain event the tenant already has is refused and adds no row; another tenant takes it.
  try {
    // This leaf's event id 2 is already in the tenant's rows, so the insert itself fails. The
    // expected prefix names the backend; the database's own words after it are not compared.
    store.append_leaf(leaves[1]);
    ADD_FAILURE();
  } catch (const TransparencyError& error) {
    const std::string prefix = std::string("transparency storage error: ") +
                               (GetParam() == Kind::kSqlite ? "sqlite" : "pg") +
                               " merkle store insert leaf: ";
    EXPECT_EQ(std::string(error.what()).substr(0, prefix.size()), prefix) << error.what();
  }
  EXPECT_EQ(store.tree_size(), 2u);
  // The second tenant's indexes start again at 0, though the leaf keeps event id 2: the position
  // in the tree and the event id are independent.
  EXPECT_EQ(other.append_leaf(leaves[1]), 0u);
  EXPECT_EQ(other.tree_size(), 1u);
  EXPECT_EQ(other.get(0)->chain_event_id, 2);
}

TEST_P(MerkleStore, TreeHeadsKeepTheFirstOfASizeAndTheLargestIsLatest) {
  const auto identity = engine::test::make_identity("sth-signer", 0x31);
  const TransparencyStore store(backend().rows(), "t1");
  EXPECT_EQ(store.latest_sth(), std::nullopt);
  // Builds a head signed over its own id, size, root and time. Changing one of those fields
  // afterwards leaves a signature that no longer covers the head.
  auto head = [&](std::uint64_t size, std::uint8_t fill, base::Instant at) {
    SignedTreeHead h;
    h.log_id = "tenant:t1";
    h.tree_size = size;
    h.root_hash.fill(fill);
    h.timestamp = at;
    h.signature = identity.local->sign_hybrid(sth_signing_bytes(h.log_id, size, h.root_hash, at));
    return h;
  };
  const auto five = head(5, 5, base::Instant{1'700'000'000, 123'456'789});
  store.put_sth(five);
  store.put_sth(head(3, 3, base::Instant{1'800'000'000, 0}));  // later time, smaller tree
  store.put_sth(head(5, 9, base::Instant{1'900'000'000, 0}));  // same size: dropped
  // The puts leave sizes 5 and 3. Choosing by time would return size 3, since 1'800'000'000 is
  // later than 1'700'000'000, so size must decide. Fill 5 in the root, not 9, shows that the
  // second head of size 5 did not replace the first.
  const auto latest = store.latest_sth();
  ASSERT_TRUE(latest);
  SignedTreeHead expected = five;
  expected.timestamp.nanos = 123'456'000;  // kept to the microsecond
  EXPECT_EQ(*latest, expected);
  // The signer's id in the row is the hex of the classical public key, so it can be derived from
  // the signature without a separate name.
  EXPECT_EQ(backend().scalar("SELECT signer_key_id FROM " + backend().table("merkle_sth_log") +
                             " WHERE tree_size = 5"),
            base::hex_encode(five.signature.classical.public_key));

  SignedTreeHead witnessed = head(6, 6, base::Instant{1'700'000'001, 0});
  // A head that carries a co-signature must be refused outright, not stored without it.
  witnessed.witness_signatures.push_back(WitnessSignature{"w1", five.signature, {}});
  try {
    store.put_sth(witnessed);
    ADD_FAILURE();
  } catch (const TransparencyError& error) {
    // The expected text is 63 characters long and stops inside a word, so the rest of the message
    // is left open.
    EXPECT_EQ(std::string(error.what()).substr(0, 63),
              "transparency storage error: merkle_sth_log refuses 1 witness co");
  }
  SignedTreeHead huge = head(1, 1, base::Instant{});
  // The size is raised after signing because the range is what is under test; 2^63 does not fit
  // the signed column.
  huge.tree_size = std::uint64_t{1} << 63;
  try {
    store.put_sth(huge);
    ADD_FAILURE();
  } catch (const TransparencyError& error) {
    EXPECT_STREQ(error.what(), "transparency storage error: tree_size exceeds i64 range");
  }
  // Shows that neither refused head left a row: the witnessed one has size 6 and would otherwise
  // be the latest now.
  EXPECT_EQ(store.latest_sth()->tree_size, 5u);
  EXPECT_EQ(TransparencyStore(backend().rows(), "t2").latest_sth(), std::nullopt);
}

TEST_P(MerkleStore, SqliteReadsTheColumnDefaultTimeAndReportsAnUnreadableOne) {
  if (GetParam() != Kind::kSqlite) GTEST_SKIP() << "the text column is SQLite's";
  const auto identity = engine::test::make_identity("sth-default", 0x33);
  const TransparencyStore store(backend().rows(), "t1");
  SignedTreeHead h;
  h.tree_size = 1;
  // The signature covers one arbitrary byte and not the head's signing bytes; this test needs a
  // row to rewrite, not a head that verifies.
  h.signature = identity.local->sign_hybrid(std::vector<std::uint8_t>{1});
  store.put_sth(h);
  // SQLite's CURRENT_TIMESTAMP writes this form, with a space and no zone. It must be read as UTC,
  // hence the Z in the expected value.
  backend().exec("UPDATE merkle_sth_log SET signed_at = '2026-03-04 05:06:07'");
  EXPECT_EQ(store.latest_sth()->timestamp, base::parse_rfc3339("2026-03-04T05:06:07Z"));
  // Text that is not a time must surface as an error that quotes the raw value, so the bad row can
  // be found, and must not turn into some default instant.
  backend().exec("UPDATE merkle_sth_log SET signed_at = 'yesterday'");
  try {
    store.latest_sth();
    ADD_FAILURE();
  } catch (const TransparencyError& error) {
    const std::string text = error.what();
    EXPECT_EQ(text.rfind("transparency storage error: sqlite merkle store parse signed_at: ", 0),
              0u)
        << text;
    EXPECT_NE(text.find("(raw=yesterday)"), std::string::npos) << text;
  }
}

// Runs each MerkleStore test once per backend, with kind_name supplying the suffix of the test's
// name.
INSTANTIATE_TEST_SUITE_P(Backends, MerkleStore, testing::Values(Kind::kSqlite, Kind::kPostgres),
                         kind_name);

}  // namespace
}  // namespace fenra::engine::audit::test
