// A node's signed tree head over a stream's chunks: the tree's roots worked out by hand from the
// leaf and interior rules and read against an independent RFC 6962 answer sheet, the refusals
// (the signer first, then the tree size), the signed bytes checked with both halves' public
// keys, and the head's wire form read back.

#include "fenra/engine/stream_sth.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "engine/tests/test_signers.hpp"
#include "fenra/base/encoding.hpp"
#include "fenra/base/json/reader.hpp"
#include "fenra/crypto/ed25519.hpp"
#include "fenra/crypto/hash.hpp"
#include "fenra/crypto/mldsa65.hpp"
#include "fenra/engine/audit/tree_head_json.hpp"
#include "fenra/engine/engine_services.hpp"
#include "fenra/engine/key_id.hpp"
#include "fenra/federation/blob_storage.hpp"
#include "fenra/verify/transparency.hpp"

namespace fenra::engine {
namespace {

using federation::BlobError;

// Different fills give different chunks: chunk(2) is 0xc0 followed by thirty-one 0x02 bytes.
ChunkHash chunk(std::uint8_t fill) {
  ChunkHash h{};
  h.fill(fill);
  h[0] = 0xc0;  // never all one byte, so a leaf is not mistaken for a fill pattern
  return h;
}

// The prefix byte keeps leaves and interior nodes in separate hash domains, so an interior node's
// input cannot be passed off as a leaf. tail is taken by value because the prefix is inserted into
// it.
ChunkHash prefixed(std::uint8_t prefix, std::vector<std::uint8_t> tail) {
  tail.insert(tail.begin(), prefix);
  return crypto::sha256(tail);
}
ChunkHash leaf(const ChunkHash& h) { return prefixed(0x00, {h.begin(), h.end()}); }
// Left goes before right, and swapping them gives another hash. The hashed input is 65 bytes: the
// prefix 0x01 and two 32-byte hashes.
ChunkHash node(const ChunkHash& l, const ChunkHash& r) {
  std::vector<std::uint8_t> both(l.begin(), l.end());
  both.insert(both.end(), r.begin(), r.end());
  return prefixed(0x01, both);
}

// This is the root from the code under test, while leaf and node build the expected value
// separately. The result is dereferenced at once, so size must be one that the hashes can cover.
ChunkHash root_of(const std::vector<ChunkHash>& hashes, std::uint64_t size) {
  return stream_chunk_tree(hashes, size)->root();
}

// The expected trees are written out as nested calls, so their shape can be read directly: three
// leaves split 2 + 1 and five split 4 + 1.
TEST(StreamChunkTree, RootsFollowTheLeafAndInteriorRules) {
  const ChunkHash a = chunk(1), b = chunk(2), c = chunk(3), d = chunk(4), e = chunk(5);
  // One leaf is its leaf hash, never the bare chunk hash.
  EXPECT_EQ(root_of({a}, 1), leaf(a));
  // Dropping the 0x00 prefix step for a single chunk would make these two equal.
  EXPECT_NE(root_of({a}, 1), a);
  EXPECT_EQ(root_of({a, b}, 2), node(leaf(a), leaf(b)));
  // The odd third leaf is carried up, not paired with itself.
  EXPECT_EQ(root_of({a, b, c}, 3), node(node(leaf(a), leaf(b)), leaf(c)));
  // Five successive appends against the split rule at 4.
  const ChunkHash five =
      node(node(node(leaf(a), leaf(b)), node(leaf(c), leaf(d))), leaf(e));
  EXPECT_EQ(root_of({a, b, c, d, e}, 5), five);
  // The tree covers only the first tree_size hashes; later ones leave no trace.
  EXPECT_EQ(root_of({a, b, c, d}, 2), root_of({a, b}, 2));
  // The entries are the chunk hashes as given, not their leaf hashes, and they stop at the tree
  // size: c and d are absent.
  EXPECT_EQ(stream_chunk_tree(std::vector<ChunkHash>{a, b, c, d}, 2)->entries(),
            (std::vector<ChunkHash>{a, b}));
  EXPECT_EQ(root_of({}, 0), ChunkHash{});
}

// Every root of the stream logs' answer sheet, which hashlib computed from RFC 6962 alone
// (tools/gen_stream_tree_vectors.py): chunk digests in seq order, sizes 0 to 70.
TEST(StreamChunkTree, RootsAgreeWithTheIndependentSheet) {
  std::ifstream in(std::string(FENRA_TEST_DATA_DIR) +
                   "/../../store/tests/vectors/stream_tree_vectors.json");
  std::stringstream text;
  text << in.rdbuf();
  const base::json::Value sheet = base::json::parse(text.str());
  // The sheet writes hashes as hex text, so 64 digits become the 32 bytes that are compared.
  const auto hash_of = [](const base::json::Value& hex) {
    const std::vector<std::uint8_t> bytes = base::hex_decode(hex.as_string());
    ChunkHash out{};
    EXPECT_EQ(bytes.size(), out.size());
    std::copy(bytes.begin(), bytes.end(), out.begin());
    return out;
  };
  // Leaves keep the order of the sheet's array. The roots depend on position, so sorting or
  // removing duplicates here would break each size that reaches a moved leaf.
  std::vector<ChunkHash> leaves;
  for (const base::json::Value& hex : sheet.find("leaves")->as_array()) {
    leaves.push_back(hash_of(hex));
  }
  // The empty tree has its own field in the sheet and is checked apart from the loop, which runs
  // over the listed sizes.
  EXPECT_EQ(root_of(leaves, 0), hash_of(*sheet.find("empty_root")));
  const auto& sizes = sheet.find("sizes")->as_array();
  // Without this count, a shortened or empty list would let the loop below pass while checking
  // little or nothing.
  ASSERT_EQ(sizes.size(), 70u);
  for (const base::json::Value& size : sizes) {
    // The number is read from its JSON text straight into an integer, with no floating-point step
    // between.
    const std::uint64_t n = std::stoull(size.find("n")->as_number().text);
    EXPECT_EQ(root_of(leaves, n), hash_of(*size.find("root"))) << "size " << n;
  }
}

// Each test gets a node whose two signer slots hold the same identity, plus a fixed clock that
// counts its reads. Tests can replace a single service and leave the rest of the node as it was.
class ProduceStreamSth : public ::testing::Test {
 protected:
  ProduceStreamSth() {
    services_.local_signer = node_.local;
    services_.classical_signer = node_.classical;
    // The lambda captures the fixture and reads now_ when it is called, so a test that changes
    // now_ beforehand would see the new value.
    services_.clock = [this] {
      ++clock_reads_;
      return now_;
    };
  }

  test::Identity node_ = test::make_identity("node", 31);
  EngineServices services_;
  // These seconds are 2026-01-01T00:00:00Z. The nanoseconds use all nine digits, so any rounding
  // on the way to the wire form would be visible.
  base::Instant now_ = base::Instant{1767225600, 123456789};
  int clock_reads_ = 0;
};

TEST_F(ProduceStreamSth, Refusals) {
  const std::vector<ChunkHash> three = {chunk(1), chunk(2), chunk(3)};
  // The name and seed are those of node_, but the post-quantum half is left out. The derived id
  // therefore stays the same, and the refusal can be blamed on the missing half alone.
  const test::Identity classical_only = test::make_identity("node", 31, false);
  const test::Identity other = test::make_identity("other", 32);
  // The id is taken before the loop starts swapping local_signer, so the expected texts name the
  // node itself.
  const std::string node_id = federation_key_id_of(services_);
  const std::string other_id = derive_key_id(*other.local);
  // If the ids differed, the row without an ML-DSA-65 half could be refused as a foreign identity
  // instead, and would no longer test what its name says.
  ASSERT_EQ(derive_key_id(*classical_only.local), node_id);
  const std::string no_pqc =
      "attestation emission failed: hybrid-only: this engine has no PQC LocalSigner and cannot "
      "announce a federation-tier holds_bytes claim (FenraPersist#851 \u00a720.5 / VR "
      "5.3.2.4.3.1); construct with `with_signer` / `with_hardware_signer_hybrid` / "
      "`from_shared_with_local` to announce";
  struct Case {
    std::string name;
    std::shared_ptr<const records::LocalSigner> signer;
    std::vector<ChunkHash> hashes;
    std::uint64_t tree_size;
    BlobError::Kind kind;
    std::string text;
  };
  // The range in the texts follows the number of hashes. With none it reads 1..=0, which no size
  // can meet, so size 0 is refused for a head although the bare tree accepts it.
  const std::vector<Case> cases = {
      {"size 0 of three", node_.local, three, 0, BlobError::Kind::InvalidArgument,
       "invalid argument: produce_stream_sth: tree_size 0 must be in 1..=3 (the chunks held, in "
       "seq order)"},
      {"size 4 of three", node_.local, three, 4, BlobError::Kind::InvalidArgument,
       "invalid argument: produce_stream_sth: tree_size 4 must be in 1..=3 (the chunks held, in "
       "seq order)"},
      {"no hashes, size 1", node_.local, {}, 1, BlobError::Kind::InvalidArgument,
       "invalid argument: produce_stream_sth: tree_size 1 must be in 1..=0 (the chunks held, in "
       "seq order)"},
      {"no hashes, size 0", node_.local, {}, 0, BlobError::Kind::InvalidArgument,
       "invalid argument: produce_stream_sth: tree_size 0 must be in 1..=0 (the chunks held, in "
       "seq order)"},
      // The signer is looked at before the size.
      {"no LocalSigner, size invalid too", nullptr, three, 0,
       BlobError::Kind::AttestationEmissionFailed, no_pqc},
      // A signer that is there but cannot announce as this node: the attester check's texts.
      {"a LocalSigner without its ML-DSA-65 half", classical_only.local, three, 1,
       BlobError::Kind::AttestationEmissionFailed,
       "attestation emission failed: hybrid-only: this engine's LocalSigner (" + node_id +
           ") has no ML-DSA-65 key, so nothing it announces would be admitted at federation "
           "tier (VR 5.3.2.4.3.1); refused BEFORE any cascade writes, so no blob is stored whose "
           "key cannot follow it (FenraPersist#851 \u00a720.5)"},
      {"another identity's LocalSigner", other.local, three, 1,
       BlobError::Kind::AttestationEmissionFailed,
       "attestation emission failed: hybrid-only: this engine's LocalSigner (" + other_id +
           ") is not its node identity (" + node_id + "); the holder claim is signed as the "
           "LocalSigner's OWN derived id, so announcing through a foreign key would record the "
           "wrong node as holder. An announcing engine signs its claims, its key grants and its "
           "cascades with ONE key (FenraPersist#851 \u00a720.5)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The classical signer stays the node's own, which is how the last row gets a LocalSigner that
    // disagrees with the node identity. Every row sets the signer again, so nothing has to be
    // restored.
    services_.local_signer = c.signer;
    try {
      produce_stream_sth(services_, "abc", c.hashes, c.tree_size);
      // Getting here means a head was produced for input that must be refused, so the row fails
      // even though nothing was thrown.
      ADD_FAILURE() << "minted";
    } catch (const BlobError& e) {
      // The kind is checked besides the text because callers can branch on it: a bad size is
      // InvalidArgument, a signer problem is AttestationEmissionFailed.
      EXPECT_EQ(e.kind(), c.kind);
      EXPECT_EQ(std::string(e.what()), c.text);
    }
  }
}

TEST_F(ProduceStreamSth, SignsTheHeadBytesWithBothHalves) {
  const std::vector<ChunkHash> four = {chunk(1), chunk(2), chunk(3), chunk(4)};
  // Four chunks are held but the head covers two, so the root must come from the requested size
  // and not from the whole list.
  const audit::SignedTreeHead head = produce_stream_sth(services_, "abc", four, 2);
  // One reading has to serve both the signed bytes and the timestamp field. A second reading could
  // differ from the first, and the signature would then not match the head.
  EXPECT_EQ(clock_reads_, 1);
  EXPECT_EQ(head.log_id, "stream:abc");
  EXPECT_EQ(head.tree_size, 2u);
  EXPECT_EQ(head.root_hash, node(leaf(four[0]), leaf(four[1])));
  EXPECT_EQ(head.timestamp, now_);
  EXPECT_TRUE(head.witness_signatures.empty());

  // The message is rebuilt from the head's public fields, as a verifier would do it, so a field
  // that differed from what was signed would fail the checks below.
  const std::vector<std::uint8_t> bytes =
      audit::sth_signing_bytes(head.log_id, 2, head.root_hash, now_);
  ASSERT_EQ(bytes.size(), 66u);  // a ten-byte log id and 56
  // The log id's length leads the message as four bytes, low byte first: "stream:abc" has ten
  // characters, hence 0x0a and three zeros.
  EXPECT_EQ(std::vector<std::uint8_t>(bytes.begin(), bytes.begin() + 4),
            (std::vector<std::uint8_t>{0x0a, 0, 0, 0}));
  const auto& classical = head.signature.classical;
  EXPECT_EQ(classical.public_key, std::vector<std::uint8_t>(node_.local->public_key().begin(),
                                                            node_.local->public_key().end()));
  EXPECT_TRUE(crypto::ed25519_verify(classical.public_key, bytes, classical.signature));
  // The post-quantum half covers the message followed by the Ed25519 signature.
  std::vector<std::uint8_t> pq_message = bytes;
  // The order matters: 66 message bytes, then the 64-byte Ed25519 signature, 130 in all. Swapping
  // in another classical signature would therefore break the post-quantum half too.
  pq_message.insert(pq_message.end(), classical.signature.begin(), classical.signature.end());
  const auto& pqc = head.signature.pqc;
  // The span below has a fixed extent, and building it from a key of another length is undefined
  // behaviour, so this has to stop the test rather than just record a failure.
  ASSERT_EQ(pqc.public_key.size(), crypto::kMlDsa65VerifyingKeyBytes);
  EXPECT_TRUE(crypto::mldsa65_verify(
      std::span<const std::uint8_t, crypto::kMlDsa65VerifyingKeyBytes>(pqc.public_key.data(),
                                                                        pqc.public_key.size()),
      pq_message, pqc.signature));
  // A head over other bytes does not verify: the root is what was signed.
  const std::vector<std::uint8_t> other =
      audit::sth_signing_bytes(head.log_id, 2, root_of(four, 3), now_);
  // Log id, size and time are unchanged and just the root differs, taken over three chunks instead
  // of two, so the rejection is due to the root.
  EXPECT_FALSE(crypto::ed25519_verify(classical.public_key, other, classical.signature));
}

TEST_F(ProduceStreamSth, TheWireFormReadsBackWhole) {
  const audit::SignedTreeHead head =
      produce_stream_sth(services_, "s-1", std::vector<ChunkHash>{chunk(7)}, 1);
  const std::string wire = audit::write_signed_tree_head(head);
  EXPECT_EQ(audit::read_signed_tree_head(wire), head);
  // Members in their fixed order.
  std::vector<std::string> names;
  // The parsed value is kept in a variable because the loop walks members that it owns. Members
  // are visited in the order they appear in the text, which is what makes the order check
  // possible.
  const base::json::Value parsed = base::json::parse(wire);
  for (const auto& member : parsed.as_object()) names.push_back(member.first);
  EXPECT_EQ(names, (std::vector<std::string>{"log_id", "tree_size", "root_hash", "timestamp",
                                             "signature", "witness_signatures"}));
  EXPECT_NE(wire.find("\"timestamp\":\"2026-01-01T00:00:00.123456789Z\""), std::string::npos);

  // A head that breaks a rule is refused whole, naming what failed.
  const auto replaced = [&](const std::string& from, const std::string& to) {
    // Each broken text starts from a fresh copy of the good wire form and changes the first match.
    // A pattern that is absent is reported by name, and replace then throws std::out_of_range, so
    // a stale pattern cannot pass unnoticed.
    std::string text = wire;
    const auto at = text.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    return text.replace(at, from.size(), to);
  };
  // The second row has an empty reason, which is found in any message, so it checks just that a
  // negative size raises ParseError. In the third row the extra element makes 33 bytes of a
  // 32-byte root.
  const std::vector<std::pair<std::string, std::string>> broken = {
      {replaced("\"log_id\"", "\"log\""), "missing field `log_id`"},
      {replaced("\"tree_size\":1", "\"tree_size\":-1"), ""},
      {replaced("\"root_hash\":[", "\"root_hash\":[1,"), "invalid length 33, expected 32 bytes"},
      {replaced("2026-01-01T", "2026-13-01T"), "timestamp: "},
      {replaced("\"witness_signatures\":[]", "\"witness_signatures\":[],\"log_id\":\"x\""),
       "duplicate field `log_id`"},
  };
  for (const auto& [text, reason] : broken) {
    // The full text holds both signatures and keys, so the trace shows just its first 80
    // characters.
    SCOPED_TRACE(text.substr(0, 80));
    try {
      audit::read_signed_tree_head(text);
      ADD_FAILURE() << "read";
    } catch (const base::json::ParseError& e) {
      // The reason is searched for inside the message rather than compared whole, so the parser
      // may add its own context around it.
      EXPECT_NE(std::string(e.what()).find(reason), std::string::npos) << e.what();
    }
  }
}

}  // namespace
}  // namespace fenra::engine
