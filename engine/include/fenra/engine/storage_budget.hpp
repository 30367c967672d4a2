#pragma once

// The signed capacity shapes of a node (records/storage_contention.hpp): their structural rules,
// their signed preimages, verification against an owner's public keys, the supersession and
// admission checks, and the install of a storage budget as the node's durable pin state, which
// the eviction sweep reads. Everything but the install is pure and safe from any thread.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "fenra/base/instant.hpp"
#include "fenra/records/storage_contention.hpp"
#include "fenra/store/common/store_error.hpp"

namespace fenra::engine {

class EngineHandle;
struct EngineParts;

// A storage-contention refusal: a StoreError of kind kStorageContention whose detail is the
// refusal's text ("storage-contention: malformed JSON (...)", ...) and whose token() is its kind
// token ("storage_contention_malformed_json", ...).
class StorageContentionError : public store::StoreError {
 public:
  StorageContentionError(std::string token, std::string text);
  const std::string& token() const noexcept { return code(); }
};

// The structural rules of the shapes, first broken rule reported, as verify::SignedShapeError.
// Budget: each scope in list order neither "self" nor "family" and its reserve within its
// budget, then the scopes strictly ascending by cohort_scope, then pinned_class strictly
// ascending. Want: cohort_scope neither "self" nor "family", then want strictly ascending.
// Ascending is byte-wise, a prefix before its extensions.
void check_storage_budget_shape(const records::StorageBudgetPayload& payload);
void check_corpus_want_shape(const records::CorpusWantPayload& payload);

// The bytes both signature halves are made over: a 16-byte domain tag, format version 1, then
// the payload members (every length and count a big-endian u32 before its bytes or elements,
// every 64-bit number big-endian). The Ed25519 half signs these bytes, the ML-DSA-65 half these
// bytes followed by the Ed25519 signature.
std::vector<std::uint8_t> storage_budget_preimage(const records::StorageBudgetPayload& payload);
std::vector<std::uint8_t> corpus_want_signing_bytes(const records::CorpusWantPayload& payload);

// A payload as a build door takes it: read, then checked by the structural rules, each refusal
// a StorageContentionError (malformed JSON with the reader's text, or the rule's "invalid").
records::StorageBudgetPayload read_checked_storage_budget_payload(std::string_view payload_json);
records::CorpusWantPayload read_checked_corpus_want_payload(std::string_view payload_json);

records::StorageBudgetPayload payload_of(const records::StorageBudgetWire& wire);
records::CorpusWantPayload payload_of(const records::CorpusWantWire& wire);

// Whether the wire reads, passes its structural rules and carries both signature halves made
// by the owner whose standard base64 public keys are given. A text that does not read, or a key
// or signature that is not standard padded base64 (checked in the order Ed25519 key, ML-DSA-65
// key, Ed25519 signature, ML-DSA-65 signature), throws StorageContentionError; a wire that reads
// but breaks a rule or does not verify answers false.
bool verify_storage_budget_v1(std::string_view wire_json, std::string_view ed25519_pubkey_base64,
                              std::string_view ml_dsa_65_pubkey_base64);
bool verify_corpus_want_v1(std::string_view wire_json, std::string_view ed25519_pubkey_base64,
                           std::string_view ml_dsa_65_pubkey_base64);

// Both read as StorageBudgetWire (a refusal throws StorageContentionError malformed JSON), no
// signature or rule examined: the same node_id and a strictly higher candidate revision.
bool storage_budget_supersedes(std::string_view candidate_json, std::string_view existing_json);
// Read as CorpusWantWire, nothing verified: content_id listed and object_bytes within the cap.
bool corpus_want_admits(std::string_view wire_json, std::string_view content_id,
                        std::uint64_t object_bytes);

// Verifies the budget as verify_storage_budget_v1 does, every failure a StorageContentionError,
// then stores it (its text unchanged, `now` as installed_at) unless a budget of an equal or
// higher revision is installed for its node, which is the anti-rollback refusal; the decision is
// the database's conditional upsert, so racing installs cannot both win. Answers the accepted
// revision. Store failures are StoreError backend: "storage budget revision exceeds i64",
// "serialize budget scopes: ...", "put_installed_storage_budget: ...", and the read after a
// refused upsert as get_installed_storage_budget reports it.
std::uint64_t install_storage_budget_v1(const EngineParts& parts, std::string_view wire_json,
                                        std::string_view ed25519_pubkey_base64,
                                        std::string_view ml_dsa_65_pubkey_base64,
                                        base::Instant now);
// The same on the engine's runtime, at the current time; the usable check first.
std::uint64_t install_storage_budget_v1(const EngineHandle& engine, std::string_view wire_json,
                                        std::string_view ed25519_pubkey_base64,
                                        std::string_view ml_dsa_65_pubkey_base64);

}  // namespace fenra::engine
