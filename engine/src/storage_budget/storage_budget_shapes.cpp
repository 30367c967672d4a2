// The pure half of the capacity shapes: structural rules, preimages, verification, supersession
// and admission. Nothing here touches the engine or a store.

#include <optional>
#include <string>
#include <utility>

#include "fenra/base/encoding.hpp"
#include "fenra/base/json/reader.hpp"
#include "fenra/codecs/storage_contention.hpp"
#include "fenra/engine/storage_budget.hpp"
#include "fenra/records/hybrid_pair.hpp"
#include "fenra/verify/error.hpp"
#include "storage_budget/storage_budget_check.hpp"
#include "storage_contention_refusal.hpp"

namespace fenra::engine {

namespace {

using records::CorpusWantPayload;
using records::CorpusWantWire;
using records::StorageBudgetPayload;
using records::StorageBudgetWire;
using verify::SignedShapeError;

// Both tags are 16 bytes but differ, so a signature made over a budget can't verify as one over a
// want, even if the fields after the tag were to match.
constexpr std::string_view kBudgetTag = "FENRA-STG-BUDGET";
// The explicit length keeps the trailing NUL as the 16th byte; a view built from the bare pointer
// would stop after 15 and change every signed want.
constexpr std::string_view kWantTag{"FENRA-WANT-HAVE\0", 16};
constexpr std::uint32_t kFormatVersion = 1;

// Both shape checks throw for these two scopes, so a record naming either is refused whatever else
// it holds.
bool is_suppressed(std::string_view scope) { return scope == "self" || scope == "family"; }

// Byte-wise strictly ascending (std::string compares as unsigned char, a prefix first).
template <typename T, typename Key>
void require_ascending(const std::vector<T>& items, Key&& key, std::string_view field) {
  // Starts at the second item, so empty and one-item lists pass. Equal neighbours fail too:
  // "a","a" and "b","a" throw, while "a","ab" passes.
  for (std::size_t i = 1; i < items.size(); ++i) {
    if (!(std::string_view(key(items[i - 1])) < std::string_view(key(items[i])))) {
      throw SignedShapeError::not_sorted_deduplicated(field);
    }
  }
}

// The key function for lists whose items are their own key; returning a reference avoids copying
// each string.
const std::string& self(const std::string& s) { return s; }

// Builds the exact bytes that get signed. Numbers have a fixed width and strings carry their
// length, so fields can't run together: "ab","c" and "a","bc" give different bytes. Changing a
// width, the byte order or the order of calls invalidates signatures already made.
class Preimage {
 public:
  // The tag goes in without a length, followed by the version as 00 00 00 01, so a preimage opens
  // with a 20-byte header.
  explicit Preimage(std::string_view tag) {
    bytes_.assign(tag.begin(), tag.end());
    u32(kFormatVersion);
  }
  // Most significant byte first, whatever the host's byte order: 0x01020304 is appended as 01 02
  // 03 04.
  void u32(std::uint32_t v) {
    for (int shift = 24; shift >= 0; shift -= 8)
      bytes_.push_back(static_cast<std::uint8_t>(v >> shift));
  }
  void u64(std::uint64_t v) {
    for (int shift = 56; shift >= 0; shift -= 8)
      bytes_.push_back(static_cast<std::uint8_t>(v >> shift));
  }
  void count(std::size_t n) { u32(static_cast<std::uint32_t>(n)); }
  void text(std::string_view s) {
    count(s.size());
    bytes_.insert(bytes_.end(), s.begin(), s.end());
  }
  // Moves the buffer out, so it has to be the last call on the object.
  std::vector<std::uint8_t> take() { return std::move(bytes_); }

 private:
  std::vector<std::uint8_t> bytes_;
};

// Turns a refusal value into the exception that carries it: token() becomes the code and text()
// the message.
StorageContentionError error_of(const StorageContentionRefusal& refusal) {
  return StorageContentionError(std::string(refusal.token()), refusal.text());
}

// Standard padded base64, or the malformed-base64 refusal naming the input.
std::vector<std::uint8_t> decode_named(std::string_view text, std::string_view name) {
  try {
    // The refusal carries the input's name and not its text, so the message doesn't echo the key
    // or signature.
    return base::base64_decode(text);
  } catch (const base::Error&) {
    throw error_of(StorageContentionRefusal::malformed_base64(std::string(name)));
  }
}

// The four decodings in their order, then the rules, then both halves over the preimage.
template <typename Wire, typename Check, typename Image>
std::optional<StorageContentionRefusal> check_signed(const Wire& wire, std::string_view ed_key,
                                                     std::string_view pq_key, Check&& check,
                                                     Image&& image) {
  // The order decides which input is named when several are malformed: with a bad ML-DSA key and a
  // bad Ed25519 signature, the error names ml_dsa_65_pubkey. These failures throw, while the later
  // ones are returned.
  const std::vector<std::uint8_t> ed_pub = decode_named(ed_key, "ed25519_pubkey");
  const std::vector<std::uint8_t> pq_pub = decode_named(pq_key, "ml_dsa_65_pubkey");
  const std::vector<std::uint8_t> ed_sig =
      decode_named(wire.signature_ed25519_base64, "sig_ed25519");
  const std::vector<std::uint8_t> pq_sig =
      decode_named(wire.signature_ml_dsa_65_base64, "sig_ml_dsa_65");
  const auto payload = payload_of(wire);
  // The rules run before the signatures, so a record that fails both is reported as invalid, and a
  // preimage is built only from a payload that passed.
  try {
    check(payload);
  } catch (const SignedShapeError& e) {
    return StorageContentionRefusal::invalid(e.what());
  }
  // The post-quantum half is mandatory: it signs the preimage bound to the classical signature.
  const std::vector<std::uint8_t> message = image(payload);
  if (records::check_hybrid_pair(message, ed_pub, ed_sig, pq_pub, pq_sig) !=
      records::HybridPairCheck::Verified) {
    // Any result other than Verified ends here, so the refusal doesn't tell which half failed.
    return StorageContentionRefusal::signature_failed();
  }
  return std::nullopt;
}

template <typename Read>
auto read_or_refuse(Read&& read) {
  try {
    return read();
  } catch (const base::json::ParseError& e) {
    throw error_of(StorageContentionRefusal::malformed_json(e.what()));
  }
}

}  // namespace

StorageContentionError::StorageContentionError(std::string token, std::string text)
    : store::StoreError(store::StoreError::storage_contention(std::move(token), std::move(text))) {}

// Throws at the first fault: scopes are examined in list order, suppression before reserve, and
// the sort checks come last. Empty lists pass.
void check_storage_budget_shape(const StorageBudgetPayload& payload) {
  for (const records::ScopeBudgetWire& scope : payload.scopes) {
    if (is_suppressed(scope.cohort_scope)) {
      throw SignedShapeError::suppressed_cohort_scope(scope.cohort_scope);
    }
    // A reserve equal to the budget is allowed: 100 of 100 passes, 101 of 100 throws.
    if (scope.pin_reserve_bytes > scope.budget_bytes) {
      throw SignedShapeError::pin_reserve_exceeds_budget(scope.pin_reserve_bytes,
                                                         scope.budget_bytes, scope.cohort_scope);
    }
  }
  // Strict order also rules out a scope listed twice, so a scope has a single budget, and a given
  // set of scopes has one order and one preimage.
  require_ascending(
      payload.scopes,
      [](const records::ScopeBudgetWire& s) -> const std::string& { return s.cohort_scope; },
      "scopes[].cohort_scope");
  require_ascending(payload.pinned_class, self, "pinned_class");
}

void check_corpus_want_shape(const CorpusWantPayload& payload) {
  if (is_suppressed(payload.cohort_scope)) {
    throw SignedShapeError::suppressed_cohort_scope(payload.cohort_scope);
  }
  require_ascending(payload.want, self, "want");
}

// Each list is preceded by its count, which marks where scopes end and pinned entries begin. With
// one-letter ids and both lists empty the result is 46 bytes: 20 of header, 5 for each id, 8 for
// the revision and 4 for each count.
std::vector<std::uint8_t> storage_budget_preimage(const StorageBudgetPayload& payload) {
  Preimage out(kBudgetTag);
  out.text(payload.node_id);
  out.text(payload.epoch_id);
  out.u64(payload.revision);
  out.count(payload.scopes.size());
  for (const records::ScopeBudgetWire& scope : payload.scopes) {
    out.text(scope.cohort_scope);
    out.u64(scope.budget_bytes);
    out.u64(scope.pin_reserve_bytes);
  }
  out.count(payload.pinned_class.size());
  for (const std::string& pinned : payload.pinned_class) out.text(pinned);
  return out.take();
}

// Follows the same layout rules as the budget preimage, with the single scope written as a plain
// string and the counted list last.
std::vector<std::uint8_t> corpus_want_signing_bytes(const CorpusWantPayload& payload) {
  Preimage out(kWantTag);
  out.text(payload.node_id);
  out.text(payload.epoch_id);
  out.text(payload.cohort_scope);
  out.u64(payload.size_cap_bytes);
  out.u64(payload.remaining_budget_bytes);
  out.count(payload.want.size());
  for (const std::string& id : payload.want) out.text(id);
  return out.take();
}

// Works on a payload without signatures. Broken rules are thrown here as StorageContentionError,
// where check_signed would return them as a value.
StorageBudgetPayload read_checked_storage_budget_payload(std::string_view payload_json) {
  StorageBudgetPayload payload =
      read_or_refuse([&] { return codecs::read_storage_budget_payload_text(payload_json); });
  try {
    check_storage_budget_shape(payload);
  } catch (const SignedShapeError& e) {
    throw error_of(StorageContentionRefusal::invalid(e.what()));
  }
  return payload;
}

CorpusWantPayload read_checked_corpus_want_payload(std::string_view payload_json) {
  CorpusWantPayload payload =
      read_or_refuse([&] { return codecs::read_corpus_want_payload_text(payload_json); });
  try {
    check_corpus_want_shape(payload);
  } catch (const SignedShapeError& e) {
    throw error_of(StorageContentionRefusal::invalid(e.what()));
  }
  return payload;
}

// Copies everything but the two signatures, which can't be part of what they sign. The braces fill
// members by position, and a swap of node_id and epoch_id would still compile.
StorageBudgetPayload payload_of(const StorageBudgetWire& wire) {
  return {wire.node_id, wire.epoch_id, wire.revision, wire.scopes, wire.pinned_class};
}

// Also filled by position; the two byte sizes are neighbours, so a swap between them would go
// unnoticed by the compiler.
CorpusWantPayload payload_of(const CorpusWantWire& wire) {
  return {wire.node_id,
          wire.epoch_id,
          wire.cohort_scope,
          wire.size_cap_bytes,
          wire.remaining_budget_bytes,
          wire.want};
}

namespace storage_budget {

// Parses only: neither the rules nor the signatures are checked here.
StorageBudgetWire read_budget_wire(std::string_view wire_json) {
  return read_or_refuse([&] { return codecs::read_storage_budget_wire_text(wire_json); });
}

std::optional<StorageContentionRefusal> check_storage_budget(std::string_view wire_json,
                                                             std::string_view ed_key,
                                                             std::string_view pq_key,
                                                             StorageBudgetWire& parsed) {
  // Filled before the checks run, so it also holds the record when a refusal is returned; look at
  // the result before using it.
  parsed = read_budget_wire(wire_json);
  return check_signed(
      parsed, ed_key, pq_key, [](const StorageBudgetPayload& p) { check_storage_budget_shape(p); },
      [](const StorageBudgetPayload& p) { return storage_budget_preimage(p); });
}

}  // namespace storage_budget

// No refusal means true. Malformed JSON or base64 still throws, so false stands for a broken rule
// or a failed signature.
bool verify_storage_budget_v1(std::string_view wire_json, std::string_view ed25519_pubkey_base64,
                              std::string_view ml_dsa_65_pubkey_base64) {
  StorageBudgetWire parsed;
  return !storage_budget::check_storage_budget(wire_json, ed25519_pubkey_base64,
                                               ml_dsa_65_pubkey_base64, parsed);
}

bool verify_corpus_want_v1(std::string_view wire_json, std::string_view ed25519_pubkey_base64,
                           std::string_view ml_dsa_65_pubkey_base64) {
  const CorpusWantWire wire =
      read_or_refuse([&] { return codecs::read_corpus_want_wire_text(wire_json); });
  return !check_signed(
      wire, ed25519_pubkey_base64, ml_dsa_65_pubkey_base64,
      [](const CorpusWantPayload& p) { check_corpus_want_shape(p); },
      [](const CorpusWantPayload& p) { return corpus_want_signing_bytes(p); });
}

// Compares parsed fields without verifying either record. The revision must be strictly higher: 8
// supersedes 7, 7 does not supersede 7, and a different node never supersedes.
bool storage_budget_supersedes(std::string_view candidate_json, std::string_view existing_json) {
  const StorageBudgetWire candidate = storage_budget::read_budget_wire(candidate_json);
  const StorageBudgetWire existing = storage_budget::read_budget_wire(existing_json);
  return candidate.node_id == existing.node_id && candidate.revision > existing.revision;
}

bool corpus_want_admits(std::string_view wire_json, std::string_view content_id,
                        std::uint64_t object_bytes) {
  const CorpusWantWire wire =
      read_or_refuse([&] { return codecs::read_corpus_want_wire_text(wire_json); });
  // The cap is inclusive: an object of exactly size_cap_bytes goes on to the list check.
  if (object_bytes > wire.size_cap_bytes) return false;
  // A linear scan finds the id in any order, which matters because this path doesn't run the sort
  // check.
  for (const std::string& id : wire.want) {
    if (id == content_id) return true;
  }
  return false;
}

}  // namespace fenra::engine
