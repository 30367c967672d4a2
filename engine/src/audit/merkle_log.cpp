/*
 * Keeps a Merkle log of audit entries per tenant on top of a row store. append_leaf turns an entry
 * into canonical bytes, hashes these and stores the bytes, the hash and a JSON form in one row.
 * get decodes the JSON form again, while root_hash and both proofs load the stored leaf hashes and
 * compute from them on each call. put_sth and latest_sth convert between a tree head and its row,
 * and sth_signing_bytes lays out a head's fields as one byte string.
 */
#include "fenra/engine/audit/merkle_log.hpp"

#include <bit>
#include <limits>
#include <set>

#include "fenra/base/encoding.hpp"
#include "fenra/base/json/reader.hpp"
#include "fenra/base/json/writer.hpp"
#include "fenra/engine/audit/audit_entry.hpp"

namespace fenra::engine::audit {

namespace {

// Row indexes and tree sizes are signed 64-bit in the store. Unsigned values are compared with
// this before the cast, since 2^63 would otherwise turn negative.
constexpr std::uint64_t kI64Max =
    static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());

// Lowest byte first: the value 0x0102 written with 4 bytes gives 02 01 00 00. Bits above the
// requested width are dropped.
void append_le(std::vector<std::uint8_t>& out, std::uint64_t value, int bytes) {
  for (int i = 0; i < bytes; ++i) out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
}

// Copies without a length check, so the caller must have made sure that there are no more than 32
// bytes; a longer input would write past the array.
Hash to_hash(const store::Bytes& bytes) {
  Hash out{};
  std::copy(bytes.begin(), bytes.end(), out.begin());
  return out;
}

Hash checked_leaf_hash(const store::Bytes& bytes) {
  if (bytes.size() != 32) {
    throw TransparencyError::storage("leaf_hash column expected 32 bytes, got " +
                                     std::to_string(bytes.size()));
  }
  return to_hash(bytes);
}

std::span<const std::uint8_t> bytes_of(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

}  // namespace

// The layout is fixed by position, with no field names: length, log_id, tree size, root, seconds,
// nanos. Changing an order or a width gives different bytes for the same head.
std::vector<std::uint8_t> sth_signing_bytes(std::string_view log_id, std::uint64_t tree_size,
                                            const Hash& root_hash, base::Instant time) {
  std::vector<std::uint8_t> out;
  // The 56 covers the fixed-width fields: 4 for the length, 8 for the tree size, 32 for the root,
  // 8 for the seconds and 4 for the nanos. An 8-byte log_id thus gives 64 bytes.
  out.reserve(log_id.size() + 56);
  const std::uint64_t length =
      std::min<std::uint64_t>(log_id.size(), std::numeric_limits<std::uint32_t>::max());
  append_le(out, length, 4);
  out.insert(out.end(), log_id.begin(), log_id.end());
  append_le(out, tree_size, 8);
  out.insert(out.end(), root_hash.begin(), root_hash.end());
  append_le(out, static_cast<std::uint64_t>(time.seconds), 8);
  // The nanos go in at full precision, so a head whose time is shortened later yields other bytes.
  append_le(out, time.nanos, 4);
  return out;
}

// Only the entry is covered, not chain_event_id, so two leaves that differ just in that id have
// the same canonical bytes and the same leaf hash.
std::string leaf_canonical_bytes(const AuditLeaf& leaf) {
  try {
    return entry_hash_bytes(leaf.entry);
  } catch (const std::exception& error) {
    throw TransparencyError::leaf_serialization(std::string("audit canonical: ") + error.what());
  }
}

// This is the form that get reads back. It is separate from the canonical bytes that are hashed,
// and it does carry chain_event_id.
std::string encode_audit_leaf(const AuditLeaf& leaf) {
  return "{\"entry\":" + write_audit_entry(leaf.entry) +
         ",\"chain_event_id\":" + std::to_string(leaf.chain_event_id) + "}";
}

namespace {

// The entry's own text is handed to its reader, which checks it as strictly (a repeated member
// included) as a free-standing entry.
store::AuditEntry read_leaf_entry(base::json::Reader& reader, std::string_view json) {
  reader.peek_value();
  // The offset is taken after the peek and again after the skip, so the two mark out the entry's
  // text within json. The reader must therefore have been built over this same json.
  const std::size_t start = reader.offset();
  reader.skip_value();
  return read_audit_entry(json.substr(start, reader.offset() - start));
}

constexpr std::string_view kLeafStruct = "struct AuditLeaf";

// The positional form: [entry, chain_event_id], both required, nothing after them.
AuditLeaf read_leaf_array(base::json::Reader& reader, std::string_view json) {
  AuditLeaf leaf;
  reader.begin_array(kLeafStruct);
  std::size_t read = 0;
  if (reader.next_element()) {
    leaf.entry = read_leaf_entry(reader, json);
    ++read;
    if (reader.next_element()) {
      leaf.chain_event_id = reader.read_integer<std::int64_t>();
      ++read;
    }
  }
  // Reached with 0 for an empty array and 1 for an array that holds just the entry; the count goes
  // into the message.
  if (read < 2) {
    throw reader.error("invalid length " + std::to_string(read) +
                       ", expected struct AuditLeaf with 2 elements");
  }
  reader.end_array();
  return leaf;
}

}  // namespace

// Accepts an array or an object. In an object the members may come in any order and unknown ones
// are skipped, but entry and chain_event_id must each appear exactly once.
AuditLeaf decode_audit_leaf(std::string_view json) {
  base::json::Reader reader(json);
  if (reader.peek_value() == base::json::Token::Array) {
    AuditLeaf leaf = read_leaf_array(reader, json);
    reader.finish();
    return leaf;
  }
  AuditLeaf leaf;
  bool have_entry = false;
  bool have_id = false;
  reader.begin_object(kLeafStruct);
  while (auto key = reader.next_key()) {
    if (*key == "entry") {
      if (have_entry) throw reader.error("duplicate field `entry`");
      have_entry = true;
      leaf.entry = read_leaf_entry(reader, json);
    } else if (*key == "chain_event_id") {
      if (have_id) throw reader.error("duplicate field `chain_event_id`");
      have_id = true;
      leaf.chain_event_id = reader.read_integer<std::int64_t>();
    } else {
      reader.skip_value();
    }
  }
  if (!have_entry) throw reader.error("missing field `entry`");
  if (!have_id) throw reader.error("missing field `chain_event_id`");
  reader.finish();
  return leaf;
}

std::string merkle_log_id(std::string_view tenant_id) { return "tenant:" + std::string(tenant_id); }

// The hash is taken over the very bytes stored in canonical_bytes, so the row can be checked by
// hashing that column again. The result is the number the row store returns for the new leaf.
std::uint64_t TransparencyStore::append_leaf(const AuditLeaf& leaf) const {
  store::LeafWrite row;
  row.canonical_bytes = leaf_canonical_bytes(leaf);
  const Hash hash = merkle_leaf_hash(bytes_of(row.canonical_bytes));
  row.leaf_hash.assign(hash.begin(), hash.end());
  row.leaf_serialized = encode_audit_leaf(leaf);
  row.chain_event_id = leaf.chain_event_id;
  return static_cast<std::uint64_t>(rows_->append_leaf(tenant_id_, row));
}

// A missing row gives nullopt, while a row that is there but does not decode is reported as a
// storage error, so damage is not mistaken for absence.
std::optional<AuditLeaf> TransparencyStore::get(std::uint64_t index) const {
  if (index > kI64Max) throw TransparencyError::storage("index exceeds i64 range");
  const auto stored = rows_->leaf_serialized(tenant_id_, static_cast<std::int64_t>(index));
  if (!stored) return std::nullopt;
  try {
    return decode_audit_leaf(*stored);
  } catch (const base::Error& error) {
    throw TransparencyError::storage(std::string("deserialize leaf: ") + error.what());
  }
}

std::optional<Hash> TransparencyStore::leaf_hash(std::uint64_t index) const {
  if (index > kI64Max) throw TransparencyError::storage("index exceeds i64 range");
  const auto stored = rows_->leaf_hash(tenant_id_, static_cast<std::int64_t>(index));
  if (!stored) return std::nullopt;
  return checked_leaf_hash(*stored);
}

std::uint64_t TransparencyStore::tree_size() const {
  return static_cast<std::uint64_t>(rows_->leaf_count(tenant_id_));
}

// Gives nullopt when the tenant has no stored head. A row that cannot be decoded raises a storage
// error instead of falling back to an older head.
std::optional<SignedTreeHead> TransparencyStore::latest_sth() const {
  const auto row = rows_->latest_sth(tenant_id_);
  if (!row) return std::nullopt;
  SignedTreeHead head;
  try {
    head.signature = decode_hybrid_signature(std::string_view(
        reinterpret_cast<const char*>(row->signature_blob.data()), row->signature_blob.size()));
  } catch (const base::Error& error) {
    throw TransparencyError::storage(std::string("sth signature deserialize: ") + error.what());
  }
  try {
    head.witness_signatures = decode_witness_signatures(row->witness_signatures);
  } catch (const base::Error& error) {
    // The flag selects only the wording of the error; the decoding is the same for both kinds of
    // row.
    throw TransparencyError::storage(
        row->witnesses_from_json_value
            ? std::string("pg merkle store decode witness vec: ") + error.what()
            : std::string("witness sigs deserialize: ") + error.what());
  }
  // The row is not asked for a log id; it is rebuilt from the tenant, so merkle_log_id must keep
  // giving the same text for a tenant.
  head.log_id = merkle_log_id(tenant_id_);
  // This check has to come before to_hash, which copies whatever length it is given.
  if (row->root_hash.size() != 32) {
    throw TransparencyError::storage("root_hash column expected 32 bytes, got " +
                                     std::to_string(row->root_hash.size()));
  }
  head.tree_size = static_cast<std::uint64_t>(row->tree_size);
  head.root_hash = to_hash(row->root_hash);
  head.timestamp = row->signed_at;
  return head;
}

void TransparencyStore::put_sth(const SignedTreeHead& head) const {
  if (head.tree_size > kI64Max) throw TransparencyError::storage("tree_size exceeds i64 range");
  if (!head.witness_signatures.empty()) {
    throw TransparencyError::storage(
        "merkle_sth_log refuses " + std::to_string(head.witness_signatures.size()) +
        " witness cosignature(s): the audit plane has no trusted-witness roster to verify them "
        "against, and storing an unverified cosignature makes it look like evidence when it is "
        "only a claim (FenraPersist#657)");
  }
  // As an example of the time kept, nanos of 1234567 become 1234 after the division and 1234000 in
  // the row.
  store::SthRow row;
  row.tree_size = static_cast<std::int64_t>(head.tree_size);
  row.root_hash.assign(head.root_hash.begin(), head.root_hash.end());
  // Both backends keep the head's time to the microsecond.
  row.signed_at = base::Instant{head.timestamp.seconds, head.timestamp.nanos / 1000 * 1000};
  const std::string signature = encode_hybrid_signature(head.signature);
  row.signature_blob.assign(signature.begin(), signature.end());
  // The check above has already refused a head with cosignatures, so an empty list is the right
  // text for each head that gets here.
  row.witness_signatures = "[]";
  // The key id is the classical public key in hex; the post-quantum key is found only inside the
  // signature blob.
  row.signer_key_id = base::hex_encode(head.signature.classical.public_key);
  rows_->put_sth(tenant_id_, row);
}

// Reads the whole log, so the cost of a root or a proof grows with the number of leaves. One hash
// of the wrong length fails the entire call. Callers rely on the rows coming in index order.
std::vector<Hash> TransparencyStore::all_leaf_hashes() const {
  std::vector<Hash> out;
  for (const auto& bytes : rows_->all_leaf_hashes(tenant_id_))
    out.push_back(checked_leaf_hash(bytes));
  return out;
}

Hash TransparencyStore::root_hash() const {
  const auto leaves = all_leaf_hashes();
  return tree_hash(leaves);
}

// Leaf hash, path and root all come from one loaded list, so they agree with each other even if
// leaves are appended meanwhile. In an empty log index 0 is already out of range.
MerkleProof TransparencyStore::inclusion_proof(std::uint64_t index) const {
  const auto leaves = all_leaf_hashes();
  if (index >= leaves.size()) throw TransparencyError::index_out_of_range(index, leaves.size());
  MerkleProof proof;
  proof.entry_index = index;
  proof.leaf_hash = leaves[index];
  proof.siblings = audit_path(leaves, static_cast<std::size_t>(index));
  proof.root = tree_hash(leaves);
  return proof;
}

ConsistencyProof TransparencyStore::consistency_proof(std::uint64_t from, std::uint64_t to) const {
  const auto leaves = all_leaf_hashes();
  // With 5 leaves, 3 to 5 is accepted, while 0 to 5, 4 to 3 and 3 to 6 are refused. This also
  // keeps the first(to) call below within the list.
  if (from == 0 || from > to || to > leaves.size()) {
    throw TransparencyError::invalid_range(from, to, leaves.size());
  }
  ConsistencyProof proof;
  proof.old_tree_size = from;
  proof.new_tree_size = to;
  // Equal sizes leave proof_hashes empty. Otherwise only the first `to` leaves take part, so later
  // appends do not change the proof between two given sizes.
  if (from != to) {
    proof.proof_hashes =
        consistency_subproof(std::span<const Hash>(leaves).first(static_cast<std::size_t>(to)),
                             static_cast<std::size_t>(from));
  }
  return proof;
}

}  // namespace fenra::engine::audit
