// Tree-head claims of published files and the delivery receipts of pulled ones. A receipt is
// signed only against a claim this node has verified and stored itself, so a subscriber never
// acknowledges a root the producer did not sign.

#include "fenra/edge/files/stream_claims.hpp"

#include <charconv>
#include <variant>
#include <exception>
#include <vector>

#include "fenra/base/encoding.hpp"
#include "fenra/base/error.hpp"
#include "fenra/base/json/reader.hpp"
#include "fenra/base/log.hpp"
#include "fenra/engine/audit/merkle_log.hpp"
#include "fenra/engine/emit.hpp"
#include "fenra/engine/envelope_reading.hpp"
#include "fenra/engine/hybrid_signing.hpp"
#include "fenra/engine/stream_receipt_puts.hpp"
#include "fenra/federation/blob/stream_receipts.hpp"
#include "fenra/federation/blob_storage.hpp"
#include "fenra/records/local_signer.hpp"
#include "fenra/records/node_outcomes.hpp"
#include "fenra/records/public_key_lookup.hpp"

namespace fenra::edge::files {

namespace json = base::json;
namespace log = base::log;

namespace {

constexpr std::string_view kReceiptsTarget = "fenra_edge::receipts";
// Shared by the function that builds the dimension and the one that recognises it. Changing it
// would make receipt rows already written go unrecognised.
constexpr std::string_view kReceiptDimensionPrefix = "delivery_receipt:";
// At most this many of a stream's stored receipts are read to find this node's own.
constexpr std::int64_t kOwnReceiptScan = 4096;

// Null stands for both an absent member and one that is not a string. The pointer refers into
// `object` and is good only while that object lives unchanged.
const std::string* text_of(const json::Object& object, std::string_view key) {
  const json::Value* value = object.find(key);
  return value && value->is_string() ? &value->as_string() : nullptr;
}

// Parses the number's own text, so large values are not rounded through a floating type. The whole
// text must be consumed: 12 is read as 12, while 12.0, 1e3, -1 and anything above 2^64-1 give
// nothing.
std::optional<std::uint64_t> u64_of(const json::Object& object, std::string_view key) {
  const json::Value* value = object.find(key);
  if (!value || !value->is_number()) return std::nullopt;
  const std::string& text = value->as_number().text;
  std::uint64_t out = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  if (ec != std::errc{} || end != text.data() + text.size()) return std::nullopt;
  return out;
}

federation::BlobHash root_of_hex(std::string_view text) {
  std::vector<std::uint8_t> bytes;
  try {
    bytes = base::hex_decode(text);
  } catch (const std::exception&) {
    // Emptying the buffer sends undecodable text into the length check below, so bad hex and a
    // wrong length give the same error. A good root is 64 hex digits.
    bytes.clear();
  }
  if (bytes.size() != 32) {
    throw base::Error("root " + std::string(text) + " is not 32 bytes of hex");
  }
  federation::BlobHash out{};
  std::copy(bytes.begin(), bytes.end(), out.begin());
  return out;
}

// `piece` names the member in the error, because the decoder's own message cannot tell which of
// several base64 values was bad.
std::vector<std::uint8_t> base64_piece(std::string_view text, std::string_view piece) {
  try {
    return base::base64_decode(text);
  } catch (const std::exception& error) {
    throw base::Error(std::string(piece) + ": " + error.what());
  }
}

records::HybridSignature hybrid_of(std::vector<std::uint8_t> classical,
                                   std::vector<std::uint8_t> pqc) {
  records::HybridSignature signature;
  signature.classical.signature = std::move(classical);
  signature.pqc.signature = std::move(pqc);
  // Asks for both halves to be present and valid, so a lone classical signature does not pass as a
  // hybrid one.
  signature.mode = records::HybridMode::HybridRequired;
  return signature;
}

// The claim as the head the checked put verifies. Throws base::Error naming the failing piece.
engine::audit::SignedTreeHead head_of(const StreamSthClaim& claim) {
  engine::audit::SignedTreeHead head;
  // The log id is among the bytes the producer signed, so this prefix must stay identical to the
  // one in produce_inline_stream_sth; otherwise no claim would verify.
  head.log_id = "stream:" + claim.stream_id;
  head.tree_size = claim.tree_size;
  head.root_hash = root_of_hex(claim.root_hash);
  try {
    // The instant is also part of the signed bytes. The text must therefore parse back to the very
    // instant the producer signed, not merely to one close to it.
    head.timestamp = base::parse_rfc3339(claim.timestamp);
  } catch (const std::exception& error) {
    throw base::Error("stream_sth.timestamp: " + std::string(error.what()));
  }
  head.signature = hybrid_of(base64_piece(claim.sig_ed25519, "ed25519 signature"),
                             base64_piece(claim.sig_ml_dsa_65, "ml-dsa-65 signature"));
  return head;
}

// A delivery receipt as the receipt row carries it.
json::Value receipt_json(const engine::SignedDeliveryReceipt& receipt) {
  // admit_receipt_row reads these member names and types back on the receiving node, so the two
  // must change together. The root travels as hex and the signatures as base64, while `epoch` and
  // `k` stay numbers.
  json::Object out;
  out.push_back("stream_id", receipt.stream_id);
  out.push_back("subscriber_key_id", receipt.subscriber_key_id);
  out.push_back("epoch", receipt.epoch);
  out.push_back("k", receipt.k);
  out.push_back("chunk_root", base::hex_encode(receipt.chunk_root));
  out.push_back("sig_ed25519", base::base64_encode(receipt.signature.classical.signature));
  out.push_back("sig_ml_dsa_65", base::base64_encode(receipt.signature.pqc.signature));
  return out;
}

// A receipt not emitted as the receipt handling reports it: why no signed tree head could be had
// for it, or what failed once it was had.
records::SthOutcome sth_outcome_of(const ReceiptOutcome& outcome) {
  switch (outcome.kind) {
    case ReceiptOutcome::Kind::NoSth: return records::sth_outcome::NoSth{};
    case ReceiptOutcome::Kind::SthRefused: return records::sth_outcome::SthRefused{outcome.reason};
    // Callers pass only outcomes that were not emitted. Emitted is listed to keep the switch
    // complete and would come out as Failed.
    case ReceiptOutcome::Kind::Emitted:
    case ReceiptOutcome::Kind::Failed: break;
  }
  return records::sth_outcome::Failed{outcome.reason};
}

ReceiptOutcome refused(ReceiptOutcome::Kind kind, std::string reason) {
  ReceiptOutcome out;
  out.kind = kind;
  out.reason = std::move(reason);
  return out;
}

// Verifies and stores the row's claim as this node's copy of the producer's head. Answers the
// claim, or the refusal.
std::variant<StreamSthClaim, ReceiptOutcome> stored_claim(const ReceiptSides& sides,
                                                          const records::Attestation& row,
                                                          const std::string& stream_id) {
  using K = ReceiptOutcome::Kind;
  const json::Value* member = row.attestation_envelope.find("stream_sth");
  // A row without the member is NoSth; from here on, a claim that is present but cannot be used is
  // SthRefused. The two are reported apart.
  if (member == nullptr) return refused(K::NoSth, "the row carries no stream_sth");
  const std::optional<StreamSthClaim> claim = read_stream_sth_claim(*member);
  if (!claim) return refused(K::SthRefused, "stream_sth is not a tree head claim");
  // Without this comparison a valid head of some other stream could be acknowledged as if it
  // covered this file.
  if (claim->stream_id != stream_id) {
    return refused(K::SthRefused, "the row's STH names stream " + claim->stream_id +
                                      " and its pointer " + stream_id);
  }
  try {
    const engine::audit::SignedTreeHead head = head_of(*claim);
    std::optional<records::KeyRecord> producer;
    try {
      producer = sides.heads.directory->lookup_public_key(claim->producer_key_id);
    } catch (const std::exception& error) {
      throw base::Error("lookup " + claim->producer_key_id + ": " + error.what());
    }
    // The key checks run ahead of the put so that the refusal says which key is missing, rather
    // than giving a general verification failure.
    if (!producer) throw base::Error(claim->producer_key_id + " is not in this directory");
    if (!producer->pubkey_ml_dsa_65_base64 || producer->pubkey_ml_dsa_65_base64->empty()) {
      throw base::Error(claim->producer_key_id + " has no ML-DSA-65 key");
    }
    (void)base64_piece(producer->pubkey_ed25519_base64, "ed25519 key");
    // The leaves come from this node's own storage and not from the row, so the claimed head is
    // checked against chunks held here.
    const std::vector<engine::ChunkHash> leaves =
        engine::stream_leaves(*sides.heads.storage, stream_id);
    engine::put_checked_stream_sth(*sides.heads.directory, *sides.heads.receipts, head,
                                   claim->producer_key_id, leaves);
  } catch (const std::exception& error) {
    // Whatever fails in this block, a lookup or a storage read included, is reported as a refused
    // head, with the cause in the reason.
    return refused(K::SthRefused, error.what());
  }
  return *claim;
}

// Signs the receipt, stores it, then emits the row that carries it. A step that throws becomes a
// Failed outcome whose reason starts with that step's name. The claim must already have passed
// stored_claim.
ReceiptOutcome sign_store_emit(const ReceiptSides& sides, const records::Attestation& row,
                               const FileRow& file, const StreamSthClaim& claim,
                               const std::string& subscriber) {
  using K = ReceiptOutcome::Kind;
  engine::SignedDeliveryReceipt receipt;
  receipt.stream_id = claim.stream_id;
  receipt.subscriber_key_id = subscriber;
  // An absent epoch counts as 0. receipt_pulled_file uses the same default when it looks for an
  // earlier receipt, and the two must agree or a repeat would not be recognised.
  receipt.epoch = file.content.epoch.value_or(0);
  // The receipt acknowledges the whole tree: a claim over 5 chunks gives k = 5, together with the
  // root over those 5.
  receipt.k = claim.tree_size;
  receipt.chunk_root = root_of_hex(claim.root_hash);  // checked by the claim's own put
  try {
    // The signature covers the subscriber, stream, epoch, root and k, so these fields must be
    // final before this call; a later change to one would invalidate it.
    receipt.signature = engine::sign_hybrid(
        sides.services, engine::delivery_receipt_signing_bytes(subscriber, receipt.stream_id,
                                                               receipt.epoch, receipt.chunk_root,
                                                               receipt.k));
  } catch (const std::exception& error) {
    return refused(K::Failed, "sign receipt: " + std::string(error.what()));
  }
  try {
    // The node's own receipt goes through the same checked put that admit_receipt_row uses for
    // receipts from others.
    engine::put_checked_delivery_receipt(*sides.heads.directory, *sides.heads.receipts, receipt,
                                         sides.services.clock());
  } catch (const std::exception& error) {
    return refused(K::Failed, "put_delivery_receipt: " + std::string(error.what()));
  }
  const std::string& scope = row.cohort_scope;
  if (scope != "community" && scope != "family" && scope != "self") {
    return refused(K::Failed, "a receipt rides the room's delivered path; " + scope +
                                  " is not a room's scope");
  }
  json::Object envelope;
  // Built from the receipt's own stream id, because admit_receipt_row refuses a row whose
  // dimension and receipt name different streams.
  envelope.push_back("dimension", delivery_receipt_dimension(receipt.stream_id));
  envelope.push_back("receipt", receipt_json(receipt));
  envelope.push_back("file_attestation_id", row.attestation_id);
  for (const std::string_view member : {"community_key_id", "family_key_id"}) {
    // Copies the room's key from the file row, so that the receipt names the same room. A member
    // the file row lacks is left out rather than written as null.
    if (const json::Value* value = row.attestation_envelope.find(member)) {
      envelope.push_back(std::string(member), *value);
    }
  }
  records::EmitAttestationInput input;
  try {
    input.attestation_envelope = engine::parse_envelope_core(json::Value(std::move(envelope)));
  } catch (const std::exception& error) {
    return refused(K::Failed, "receipt envelope: " + std::string(error.what()));
  }
  input.attestation_type = "scores";
  // The receipt takes the file row's scope and so reaches no wider an audience than the file's own
  // scope names.
  input.cohort_scope = scope;
  ReceiptOutcome out;
  try {
    // The row is emitted under this node's identity, and the subscriber was taken from the same
    // services. The two have to match, since a receiver refuses a receipt whose subscriber is not
    // the key that signed the row.
    out.receipt_row = engine::emit_attestation_as_node(sides.services, std::move(input), {});
  } catch (const std::exception& error) {
    return refused(K::Failed, "emit receipt row: " + std::string(error.what()));
  }
  out.k = receipt.k;
  return out;
}

}  // namespace

// An explicit stream id wins; otherwise the content hash names the stream. Decoding and encoding
// again yields the spelling that produce_inline_stream_sth puts in its claim, which the plain
// string comparison in stored_claim relies on.
std::optional<std::string> inline_stream_id(const BlobPointer& pointer) {
  if (pointer.stream_id) return pointer.stream_id;
  try {
    const std::vector<std::uint8_t> digest = base::hex_decode(pointer.content_sha256);
    if (digest.size() == 32) return base::hex_encode(digest);
  } catch (const std::exception&) {
    // Not hexadecimal: the pointer names no stream.
  }
  return std::nullopt;
}

// Writes the members that read_stream_sth_claim requires; a name changed on one side only would
// make each claim unreadable.
json::Value stream_sth_claim_json(const StreamSthClaim& claim) {
  json::Object out;
  out.push_back("stream_id", claim.stream_id);
  out.push_back("tree_size", claim.tree_size);
  out.push_back("root_hash", claim.root_hash);
  out.push_back("timestamp", claim.timestamp);
  out.push_back("producer_key_id", claim.producer_key_id);
  out.push_back("sig_ed25519", claim.sig_ed25519);
  out.push_back("sig_ml_dsa_65", claim.sig_ml_dsa_65);
  return out;
}

// Checks shape only: an object with an unsigned tree size and six string members. One missing or
// mistyped member rejects the whole claim, and unknown members are ignored. Hex, time and
// signatures are examined later, by head_of and the checked put.
std::optional<StreamSthClaim> read_stream_sth_claim(const json::Value& value) {
  if (!value.is_object()) return std::nullopt;
  const json::Object& object = value.as_object();
  StreamSthClaim claim;
  const std::optional<std::uint64_t> size = u64_of(object, "tree_size");
  if (!size) return std::nullopt;
  claim.tree_size = *size;
  // Pairs each member name with the field it fills, so the same presence and type check applies to
  // all six.
  for (auto [key, field] : {std::pair{"stream_id", &claim.stream_id},
                            std::pair{"root_hash", &claim.root_hash},
                            std::pair{"timestamp", &claim.timestamp},
                            std::pair{"producer_key_id", &claim.producer_key_id},
                            std::pair{"sig_ed25519", &claim.sig_ed25519},
                            std::pair{"sig_ml_dsa_65", &claim.sig_ml_dsa_65}}) {
    const std::string* text = text_of(object, key);
    if (text == nullptr) return std::nullopt;
    *field = *text;
  }
  return claim;
}

// Collects the stream's chunk hashes, computes their root, signs it as a tree head, stores the
// head and returns it as a claim for the file row. Once the three sides are present, a failure
// throws base::Error and no claim is returned.
std::optional<StreamSthClaim> produce_inline_stream_sth(const StreamHeadSides& sides,
                                                        const records::LocalSigner& signer,
                                                        std::string_view producer_key_id,
                                                        const BlobPointer& pointer,
                                                        base::Instant now) {
  // A node without these stores makes no claim at all; the caller takes the empty result as leave
  // to publish without one.
  if (sides.storage == nullptr || sides.receipts == nullptr || sides.directory == nullptr) {
    return std::nullopt;
  }
  std::string stream_id;
  std::vector<engine::ChunkHash> chunks;
  if (!pointer.stream_id) {
    std::vector<std::uint8_t> address;
    try {
      address = base::hex_decode(pointer.content_sha256);
    } catch (const std::exception&) {
      address.clear();
    }
    // Also catches text that was not hex, since the handler above left the address empty.
    if (address.size() != 32) {
      throw base::Error("inline file: address " + pointer.content_sha256 +
                        " is not 32 bytes of hex");
    }
    stream_id = base::hex_encode(address);
    engine::ChunkHash leaf{};
    std::copy(address.begin(), address.end(), leaf.begin());
    // Content without a stream id is a tree of one chunk: its hash is both the stream's name and
    // the only leaf, so the tree size is 1.
    chunks.push_back(leaf);
  } else {
    stream_id = *pointer.stream_id;
    try {
      chunks = engine::stream_leaves(*sides.storage, stream_id);
    } catch (const std::exception& error) {
      throw base::Error("stream " + stream_id + ": chunks: " + error.what());
    }
  }
  // A head over no chunks would commit the producer to nothing, so an empty stream is an error and
  // not a tree of size 0.
  if (chunks.empty()) throw base::Error("stream " + stream_id + ": no chunks to commit to");
  if (!signer.pqc_signer()) {
    throw base::Error("stream " + stream_id + ": signer " + signer.key_id() +
                      " has no ML-DSA-65 half \u2014 a stream STH is the full hybrid or nothing "
                      "(VR 5.3.2.4.3)");
  }
  engine::audit::SignedTreeHead head;
  head.log_id = "stream:" + stream_id;
  // The size is the number of leaves and the root is taken over all of them: 3 chunks give size 3
  // and the root of the full tree, not of a prefix.
  head.tree_size = chunks.size();
  try {
    head.root_hash = engine::stream_chunk_tree(chunks, head.tree_size)->root();
  } catch (const std::exception& error) {
    throw base::Error("stream-sth root: " + std::string(error.what()));
  }
  // One instant serves the head, the signed bytes and the claim's text. Reading the clock again
  // for any of them would give a head that does not match its signature.
  head.timestamp = now;
  try {
    head.signature = signer.sign_hybrid(
        engine::audit::sth_signing_bytes(head.log_id, head.tree_size, head.root_hash, now));
  } catch (const std::exception& error) {
    throw base::Error("stream " + stream_id + ": signer " + signer.key_id() + ": " +
                      error.what());
  }
  try {
    // The put checks and stores the head before the claim is built, so a head it rejects never
    // gets into a file row.
    engine::put_checked_stream_sth(*sides.directory, *sides.receipts, head, producer_key_id,
                                   chunks);
  } catch (const std::exception& error) {
    throw base::Error("stream " + stream_id + ": put_stream_sth: " + error.what());
  }
  StreamSthClaim claim;
  claim.stream_id = stream_id;
  claim.tree_size = head.tree_size;
  claim.root_hash = base::hex_encode(head.root_hash);
  // head_of parses this text on the subscriber's side to rebuild the signed bytes.
  claim.timestamp = base::format_rfc3339_offset(now);
  claim.producer_key_id = std::string(producer_key_id);
  claim.sig_ed25519 = base::base64_encode(head.signature.classical.signature);
  claim.sig_ml_dsa_65 = base::base64_encode(head.signature.pqc.signature);
  return claim;
}

std::string_view receipt_outcome_word(ReceiptOutcome::Kind kind) noexcept {
  switch (kind) {
    case ReceiptOutcome::Kind::Emitted: return "emitted";
    case ReceiptOutcome::Kind::NoSth: return "not_emitted_no_sth";
    case ReceiptOutcome::Kind::SthRefused: return "not_emitted_sth_refused";
    case ReceiptOutcome::Kind::Failed: return "not_emitted_failed";
  }
  // Reached only by a value outside the enum; it is worded as a failure so that it never reads as
  // an emitted receipt.
  return "not_emitted_failed";
}

// An empty result means there is nothing to report: a store is absent, the row is not a file row,
// it names no stream, or this node has already receipted it. Otherwise the outcome is logged and
// returned, and failures on the way become a Failed or refused outcome instead of an exception.
std::optional<ReceiptOutcome> receipt_pulled_file(const ReceiptSides& sides,
                                                  const records::Attestation& row) {
  if (!sides.heads.storage || !sides.heads.receipts || !sides.heads.directory) return std::nullopt;
  const std::optional<FileRow> file = parse_file_row(row);
  if (!file) return std::nullopt;
  const std::optional<std::string> stream_id = inline_stream_id(file->content);
  if (!stream_id) return std::nullopt;
  ReceiptOutcome outcome;
  try {
    // Runs before the search for an earlier receipt, so each pull verifies the claim again, and a
    // refused claim is reported even where a receipt is already held.
    std::variant<StreamSthClaim, ReceiptOutcome> claim = stored_claim(sides, row, *stream_id);
    if (auto* refusal = std::get_if<ReceiptOutcome>(&claim)) {
      outcome = std::move(*refusal);
    } else {
      const std::string subscriber = engine::emitting_node_key_id(sides.services);
      std::vector<federation::StoredDeliveryReceipt> held;
      try {
        held = sides.heads.receipts->list_stored_delivery_receipts_for(*stream_id,
                                                                       kOwnReceiptScan);
      } catch (const std::exception& error) {
        throw base::Error("list receipts: " + std::string(error.what()));
      }
      const std::uint64_t epoch = file->content.epoch.value_or(0);
      for (const federation::StoredDeliveryReceipt& stored : held) {
        // Subscriber and epoch decide what counts as a repeat; root and k are not compared. With a
        // receipt held for epoch 0, a file at epoch 1 still gets its own.
        if (stored.receipt.subscriber_key_id == subscriber && stored.receipt.epoch == epoch) {
          return std::nullopt;  // already receipted: nothing signed, emitted or logged
        }
      }
      outcome = sign_store_emit(sides, row, *file, std::get<StreamSthClaim>(claim), subscriber);
    }
  } catch (const std::exception& error) {
    // Takes what the helpers did not already turn into an outcome, such as a failed receipt
    // listing or an unavailable node key id.
    outcome = refused(ReceiptOutcome::Kind::Failed, error.what());
  }
  if (outcome.kind == ReceiptOutcome::Kind::Emitted) {
    log::info(kReceiptsTarget, "delivery receipt emitted (VR 5.3.3.6, FenraEdge#738)",
              {{"stream_id", *stream_id},
               {"file", row.attestation_id},
               {"receipt_row", outcome.receipt_row},
               {"k", std::to_string(outcome.k)}});
  } else {
    log::warn(kReceiptsTarget, "file pulled and NOT receipted (FenraEdge#738)",
              {{"stream_id", *stream_id},
               {"file", row.attestation_id},
               {"outcome", std::string(receipt_outcome_word(outcome.kind))},
               {"reason", outcome.reason},
               {"sth_outcome", records::debug_text(sth_outcome_of(outcome))}});
  }
  return outcome;
}

// For the name abc this gives delivery_receipt:abc:v1.
std::string delivery_receipt_dimension(std::string_view name) {
  return std::string(kReceiptDimensionPrefix) + std::string(name) + ":v1";
}

// Looks at the prefix alone, so a true answer says only how the row is labelled. Whether its
// receipt holds up is decided by admit_receipt_row.
bool is_receipt_row(const records::Attestation& row) {
  const json::Value* dimension = row.attestation_envelope.find("dimension");
  return dimension && dimension->is_string() &&
         dimension->as_string().starts_with(kReceiptDimensionPrefix);
}

// Rebuilds the receipt from a received row and stores it through the checked put. The shape,
// stream and signer checks come first, so a rejected row stores nothing, and an error carries the
// row's id.
void admit_receipt_row(const records::PublicKeyLookup& directory,
                       const federation::StreamReceiptStore& receipts,
                       const records::Attestation& row, base::Instant received_at) {
  try {
    const json::Value* dimension = row.attestation_envelope.find("dimension");
    const json::Value* carried = row.attestation_envelope.find("receipt");
    if (!dimension || !dimension->is_string() || !carried || !carried->is_object()) {
      throw base::Error("not a receipt row");
    }
    const json::Object& object = carried->as_object();
    engine::SignedDeliveryReceipt receipt;
    const std::string* stream_id = text_of(object, "stream_id");
    const std::string* subscriber = text_of(object, "subscriber_key_id");
    const std::string* root = text_of(object, "chunk_root");
    const std::string* ed25519 = text_of(object, "sig_ed25519");
    const std::string* ml_dsa = text_of(object, "sig_ml_dsa_65");
    const std::optional<std::uint64_t> epoch = u64_of(object, "epoch");
    const std::optional<std::uint64_t> k = u64_of(object, "k");
    // All seven members are required. Unlike the file's own epoch, an absent epoch is not read as
    // 0 here, because the sender always writes it.
    if (!stream_id || !subscriber || !root || !ed25519 || !ml_dsa || !epoch || !k) {
      throw base::Error("the receipt lacks a member or one is of the wrong type");
    }
    // The whole string is compared, version suffix included, so a row labelled for one stream
    // cannot bring in a receipt for another.
    if (dimension->as_string() != delivery_receipt_dimension(*stream_id)) {
      throw base::Error("its dimension names another stream than its receipt " + *stream_id);
    }
    // Only the subscriber itself can hand its receipt on: a row carrying another's receipt
    // would let any signer replay receipts it saw.
    if (*subscriber != row.attesting_key_id) {
      throw base::Error("its receipt is " + *subscriber + "'s, the row is signed by " +
                        row.attesting_key_id);
    }
    receipt.stream_id = *stream_id;
    receipt.subscriber_key_id = *subscriber;
    receipt.epoch = *epoch;
    receipt.k = *k;
    receipt.chunk_root = root_of_hex(*root);
    receipt.signature = hybrid_of(base64_piece(*ed25519, "ed25519 signature"),
                                  base64_piece(*ml_dsa, "ml-dsa-65 signature"));
    // Comes last, once the fields are known to agree with the row. `received_at` is this node's
    // time of arrival and is not part of what the subscriber signed.
    engine::put_checked_delivery_receipt(directory, receipts, receipt, received_at);
  } catch (const std::exception& error) {
    throw base::Error("receipt row " + row.attestation_id + ": " + error.what());
  }
}

}  // namespace fenra::edge::files
