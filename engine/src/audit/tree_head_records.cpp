/*
 * Converts hybrid signatures, witness signatures and signed tree heads between structs and JSON.
 * Writing appends members in a fixed order. Reading runs through read_object, which polices the
 * member names of an object and calls back for each value, so the nested records are read by
 * nested calls on one shared Reader. The callbacks end in a plain else for the last listed member,
 * so a name added to a member list needs its own branch as well. The public decoders call finish
 * once their value is read.
 */
#include "fenra/engine/audit/tree_head_records.hpp"

#include <optional>
#include <set>

#include "fenra/base/json/reader.hpp"
#include "fenra/base/json/writer.hpp"
#include "fenra/engine/audit/merkle_log.hpp"
#include "fenra/engine/audit/tree_head_json.hpp"

namespace fenra::engine::audit {

namespace {

using base::json::Reader;
using records::HybridSignature;

// ---- writing ----

void write_bytes(std::string& out, std::span<const std::uint8_t> bytes) {
  out.push_back('[');
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i) out.push_back(',');
    out += std::to_string(bytes[i]);
  }
  out.push_back(']');
}

// The caller says whether this is the first member. A wrong flag yields a missing or a stray
// comma, as nothing here looks at the text already written.
void write_key(std::string& out, std::string_view key, bool first = false) {
  if (!first) out.push_back(',');
  base::json::write_string(key, out);
  out.push_back(':');
}

// These words must match the ones in kModes, or a written signature could not be read back.
std::string_view mode_word(records::HybridMode mode) {
  switch (mode) {
    case records::HybridMode::ClassicalOnly:
      return "ClassicalOnly";
    case records::HybridMode::HybridRequired:
      return "HybridRequired";
    case records::HybridMode::PqcOnly:
      return "PqcOnly";
  }
  // Reached only if `mode` holds a value outside the three enumerators; the switch has no default.
  return "HybridRequired";
}

// Serves the classical and the post-quantum half, which have the same three members and differ
// only in the algorithm type. The algorithm name has to be one that kClassical or kPqc lists for
// read_tagged to accept it again.
template <typename Tagged>
void write_tagged(std::string& out, const Tagged& half) {
  out.push_back('{');
  write_key(out, "algorithm", true);
  base::json::write_string(crypto::name(half.algorithm), out);
  write_key(out, "signature");
  write_bytes(out, half.signature);
  write_key(out, "public_key");
  write_bytes(out, half.public_key);
  out.push_back('}');
}

// The members go out in this order each time, but read_hybrid accepts them in any order.
void write_hybrid(std::string& out, const HybridSignature& signature) {
  out.push_back('{');
  write_key(out, "crypto_kind", true);
  write_bytes(out, signature.crypto_kind);
  write_key(out, "classical");
  write_tagged(out, signature.classical);
  write_key(out, "pqc");
  write_tagged(out, signature.pqc);
  write_key(out, "mode");
  base::json::write_string(mode_word(signature.mode), out);
  out.push_back('}');
}

// ---- reading ----

// Walks one object: `read(key)` reads the value of each listed member; unknown members are
// skipped; a repeat or an absent listed member fails naming it, unless it is one of `optional`.
template <typename F>
void read_object(Reader& reader, std::string_view expected,
                 std::initializer_list<std::string_view> members, F&& read,
                 std::initializer_list<std::string_view> optional = {}) {
  // Holds the listed names met so far, for this one object; a nested object gets its own set from
  // its own call. The std::less<> comparator allows lookups by string_view.
  std::set<std::string, std::less<>> seen;
  reader.begin_object(expected);
  while (auto key = reader.next_key()) {
    const std::string name(*key);
    bool listed = false;
    for (std::string_view m : members) listed = listed || m == name;
    if (!listed) {
      // The value has to be consumed even though it is not wanted, or the reader would not be at
      // the next key. Repeats of an unlisted member pass, since the name is not recorded.
      reader.skip_value();
      continue;
    }
    if (!seen.insert(name).second) throw reader.error("duplicate field `" + name + "`");
    // The callback must consume exactly one value. It runs at most once per listed name, so
    // callbacks may append to a vector without clearing it first.
    read(std::string_view(name));
  }
  // Goes in the order of `members`, so when several are absent the error names the first one
  // listed there. An optional member that is absent leaves its field as the caller initialised it.
  for (std::string_view m : members) {
    if (seen.contains(m)) continue;
    bool may_be_absent = false;
    for (std::string_view o : optional) may_be_absent = may_be_absent || o == m;
    if (!may_be_absent) throw reader.error("missing field `" + std::string(m) + "`");
  }
}

// Without `exact` any length passes, even an empty array; signatures and public keys are read that
// way. With it, the length is checked after the whole array has been read.
std::vector<std::uint8_t> read_bytes(Reader& reader, std::optional<std::size_t> exact = {}) {
  std::vector<std::uint8_t> out;
  reader.begin_array("a byte array");
  while (reader.next_element()) out.push_back(reader.read_integer<std::uint8_t>());
  if (exact && out.size() != *exact) {
    throw reader.error("invalid length " + std::to_string(out.size()) + ", expected " +
                       std::to_string(*exact) + " bytes");
  }
  return out;
}

std::array<std::uint8_t, 32> read_hash(Reader& reader) {
  // Asking for exactly 32 bytes is what makes the copy below fit the array and fill it.
  const auto bytes = read_bytes(reader, 32);
  std::array<std::uint8_t, 32> out{};
  std::copy(bytes.begin(), bytes.end(), out.begin());
  return out;
}

// The comparison is exact, case included: "Ed25519" matches and "ed25519" does not. On failure the
// error lists the accepted words in table order, each in backticks and separated by commas.
template <typename Enum, std::size_t N>
Enum read_word(Reader& reader, const std::array<std::pair<std::string_view, Enum>, N>& words) {
  const std::string word = reader.read_string();
  for (const auto& [name, value] : words) {
    if (name == word) return value;
  }
  std::string expected;
  for (std::size_t i = 0; i < N; ++i) {
    expected += (i ? ", `" : "`") + std::string(words[i].first) + "`";
  }
  throw reader.error("unknown variant `" + word + "`, expected one of " + expected);
}

// This table and the two below hold the accepted spellings. A new algorithm or mode needs an entry
// here, or read_word refuses it, and the array size must grow with it.
constexpr std::array<std::pair<std::string_view, crypto::ClassicalAlgorithm>, 3> kClassical = {{
    {"EcdsaP256", crypto::ClassicalAlgorithm::EcdsaP256},
    {"Ed25519", crypto::ClassicalAlgorithm::Ed25519},
    {"EcdsaP384", crypto::ClassicalAlgorithm::EcdsaP384},
}};
constexpr std::array<std::pair<std::string_view, crypto::PqcAlgorithm>, 5> kPqc = {{
    {"MlDsa44", crypto::PqcAlgorithm::MlDsa44},
    {"MlDsa65", crypto::PqcAlgorithm::MlDsa65},
    {"MlDsa87", crypto::PqcAlgorithm::MlDsa87},
    {"SlhDsaSha2_128s", crypto::PqcAlgorithm::SlhDsaSha2_128s},
    {"SlhDsaSha2_256s", crypto::PqcAlgorithm::SlhDsaSha2_256s},
}};
constexpr std::array<std::pair<std::string_view, records::HybridMode>, 3> kModes = {{
    {"ClassicalOnly", records::HybridMode::ClassicalOnly},
    {"HybridRequired", records::HybridMode::HybridRequired},
    {"PqcOnly", records::HybridMode::PqcOnly},
}};

// The word table passed in decides which algorithms are allowed, so a post-quantum name in the
// classical half is refused as an unknown variant.
template <typename Tagged, typename Words>
Tagged read_tagged(Reader& reader, std::string_view expected, const Words& words) {
  Tagged half;
  read_object(reader, expected, {"algorithm", "signature", "public_key"},
              [&](std::string_view key) {
                if (key == "algorithm") {
                  half.algorithm = read_word(reader, words);
                } else if (key == "signature") {
                  half.signature = read_bytes(reader);
                } else {
                  half.public_key = read_bytes(reader);
                }
              });
  return half;
}

// All four members are required whatever the mode says, so a ClassicalOnly signature must still
// carry a pqc object.
HybridSignature read_hybrid(Reader& reader) {
  HybridSignature signature;
  read_object(reader, "struct HybridSignature", {"crypto_kind", "classical", "pqc", "mode"},
              [&](std::string_view key) {
                if (key == "crypto_kind") {
                  // Exactly 4 bytes are demanded; a different count fails before the copy into
                  // crypto_kind.
                  const auto bytes = read_bytes(reader, 4);
                  std::copy(bytes.begin(), bytes.end(), signature.crypto_kind.begin());
                } else if (key == "classical") {
                  signature.classical = read_tagged<records::TaggedClassicalSignature>(
                      reader, "struct TaggedClassicalSignature", kClassical);
                } else if (key == "pqc") {
                  signature.pqc = read_tagged<records::TaggedPqcSignature>(
                      reader, "struct TaggedPqcSignature", kPqc);
                } else {
                  signature.mode = read_word(reader, kModes);
                }
              });
  return signature;
}

// Reads one element of a witness list, consistency proof included. All its members are required,
// but consistency_path may be an empty array.
WitnessSignature read_witness(Reader& reader) {
  WitnessSignature witness;
  read_object(reader, "struct WitnessSignature", {"witness_id", "signature", "consistency_proof"},
              [&](std::string_view key) {
                if (key == "witness_id") {
                  witness.witness_id = reader.read_string();
                } else if (key == "signature") {
                  witness.signature = read_hybrid(reader);
                } else {
                  // A reference, so the nested callback fills the witness directly.
                  auto& proof = witness.consistency_proof;
                  read_object(reader, "struct WitnessConsistencyProof",
                              {"prior_tree_size", "prior_root_hash", "consistency_path"},
                              [&](std::string_view member) {
                                if (member == "prior_tree_size") {
                                  proof.prior_tree_size = reader.read_integer<std::uint64_t>();
                                } else if (member == "prior_root_hash") {
                                  proof.prior_root_hash = read_hash(reader);
                                } else {
                                  reader.begin_array("a list of hashes");
                                  while (reader.next_element()) {
                                    proof.consistency_path.push_back(read_hash(reader));
                                  }
                                }
                              });
                }
              });
  return witness;
}

}  // namespace

namespace {

// The `optional` list is the only difference between the two public readers below; all other
// members of a head are required in both.
SignedTreeHead read_head(std::string_view json,
                         std::initializer_list<std::string_view> optional) {
  Reader reader(json);
  SignedTreeHead head;
  read_object(reader, "struct SignedTreeHead",
              {"log_id", "tree_size", "root_hash", "timestamp", "signature", "witness_signatures"},
              [&](std::string_view key) {
                if (key == "log_id") {
                  head.log_id = reader.read_string();
                } else if (key == "tree_size") {
                  head.tree_size = reader.read_integer<std::uint64_t>();
                } else if (key == "root_hash") {
                  head.root_hash = read_hash(reader);
                } else if (key == "timestamp") {
                  const std::string text = reader.read_string();
                  try {
                    head.timestamp = base::parse_rfc3339_strict(text);
                  } catch (const base::Error& e) {
                    // The time parser throws base::Error. It is rethrown through the reader so
                    // that a bad timestamp is reported like the other errors in the document, with
                    // the member named.
                    throw reader.error(std::string("timestamp: ") + e.what());
                  }
                } else if (key == "signature") {
                  head.signature = read_hybrid(reader);
                } else {
                  reader.begin_array("a sequence of WitnessSignature");
                  while (reader.next_element()) head.witness_signatures.push_back(read_witness(reader));
                }
              },
              optional);
  reader.finish();
  return head;
}

}  // namespace

// Strict form: a head without witness_signatures is refused, even though an empty array is
// accepted.
SignedTreeHead read_signed_tree_head(std::string_view json) { return read_head(json, {}); }

// Here witness_signatures may be left out, which gives the same result as an empty array. If
// present, it is checked as strictly as in the other reader.
SignedTreeHead read_stream_tree_head(std::string_view json) {
  return read_head(json, {"witness_signatures"});
}

std::string encode_hybrid_signature(const HybridSignature& signature) {
  std::string out;
  write_hybrid(out, signature);
  return out;
}

// Counterpart of encode_hybrid_signature, for text that holds just the signature. read_hybrid
// itself does not call finish, because it also reads signatures nested in heads and witnesses.
HybridSignature decode_hybrid_signature(std::string_view json) {
  Reader reader(json);
  HybridSignature signature = read_hybrid(reader);
  reader.finish();
  return signature;
}

// An empty vector gives "[]", which decode_witness_signatures turns back into an empty vector.
std::string encode_witness_signatures(const std::vector<WitnessSignature>& witnesses) {
  std::string out = "[";
  for (std::size_t i = 0; i < witnesses.size(); ++i) {
    const auto& w = witnesses[i];
    if (i) out.push_back(',');
    out.push_back('{');
    write_key(out, "witness_id", true);
    base::json::write_string(w.witness_id, out);
    write_key(out, "signature");
    write_hybrid(out, w.signature);
    write_key(out, "consistency_proof");
    out.push_back('{');
    write_key(out, "prior_tree_size", true);
    out += std::to_string(w.consistency_proof.prior_tree_size);
    write_key(out, "prior_root_hash");
    write_bytes(out, w.consistency_proof.prior_root_hash);
    write_key(out, "consistency_path");
    out.push_back('[');
    for (std::size_t j = 0; j < w.consistency_proof.consistency_path.size(); ++j) {
      if (j) out.push_back(',');
      write_bytes(out, w.consistency_proof.consistency_path[j]);
    }
    // Closes the path array, the consistency_proof object and the witness object, in that order.
    out += "]}}";
  }
  out.push_back(']');
  return out;
}

// One bad witness fails the whole list; no partial result is returned. The order of the array is
// kept.
std::vector<WitnessSignature> decode_witness_signatures(std::string_view json) {
  Reader reader(json);
  std::vector<WitnessSignature> out;
  reader.begin_array("a sequence of WitnessSignature");
  while (reader.next_element()) out.push_back(read_witness(reader));
  reader.finish();
  return out;
}

}  // namespace fenra::engine::audit
