// Signature documents over whole files: a manifest naming the file's SHA-256, the signer, the
// caller's label and the signing time, in its RFC 8785 form, hybrid-signed (Ed25519 over the
// manifest, ML-DSA-65 over the manifest followed by that signature) with the node's derived
// federation key. Verification takes the signer's keys from the directory only.

#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>

#include "fenra/base/encoding.hpp"
#include "fenra/base/instant.hpp"
#include "fenra/base/json/canonical.hpp"
#include "fenra/base/json/reader.hpp"
#include "fenra/base/json/writer.hpp"
#include "fenra/crypto/hash.hpp"
#include "fenra/engine/engine.hpp"
#include "fenra/engine/key_id.hpp"
#include "fenra/engine/runtime.hpp"
#include "fenra/federation/federation_directory.hpp"
#include "fenra/records/hybrid_pair.hpp"
#include "fenra/records/local_signer.hpp"
#include "fenra/server/error.hpp"
#include "fenra/server/node_functions.hpp"

namespace fenra::server::node_functions {

namespace {

namespace json = base::json;

constexpr std::string_view kFormat = "fenra:signed-object:v1";

// A view and not a copy: the text has to outlive the span.
std::span<const std::uint8_t> bytes_of(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// The engine and the delivery runtime, in that order of checking.
std::pair<engine::EngineHandle, engine::Runtime*> preconditions(std::string_view function) {
  // Both callers run these checks before touching the file, so a missing engine is reported ahead
  // of an unreadable path. The handle is returned by value and stays with the caller while the
  // work runs.
  std::optional<engine::EngineHandle> engine = engine::EngineHandle::current();
  if (!engine) throw NodeError(std::string(function) + ": no in-process persist Engine");
  engine::Runtime* runtime = delivery_runtime();
  if (runtime == nullptr) {
    throw NodeError(std::string(function) + ": federation delivery not started");
  }
  return {std::move(*engine), runtime};
}

std::string read_whole(std::string_view function, const std::string& path) {
  // Cleared first so that an older error is not reported for this file; if the stream sets none,
  // the message falls back to EIO.
  errno = 0;
  std::ifstream in(path, std::ios::binary);
  std::string bytes;
  if (in) bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  // A file that cannot be opened has failed without reaching its end, so it is refused here. An
  // empty file opens normally and gives an empty string, which can be signed like any other.
  if (!in && !in.eof()) {
    const int error = errno != 0 ? errno : EIO;
    throw NodeError(std::string(function) + ": read " + path + ": " + std::strerror(error));
  }
  return bytes;
}

// Signing and verifying both go through this function, so the two digests can be compared as plain
// text.
std::string sha256_hex(std::string_view bytes) {
  const auto digest = crypto::sha256(bytes_of(bytes));
  return base::hex_encode(digest);
}

// The result points into the object. A member of another type counts as absent, so a numeric
// sha256 is reported as a missing one.
const std::string* text_member(const json::Value& object, std::string_view key) {
  const json::Value* value = object.find(key);
  return value != nullptr && value->is_string() ? &value->as_string() : nullptr;
}

// Turns a decoding error into an empty result, which lets verification answer false for malformed
// base64 instead of throwing.
std::optional<std::vector<std::uint8_t>> decoded(const std::string& text) {
  try {
    return base::base64_decode(text);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

json::Value sign_object_bytes(const engine::EngineParts& parts, std::string_view bytes,
                              const std::string& label) {
  // The key that signs names the signer: the local signer's own Ed25519 key under its alias.
  if (!parts.local_signer) {
    throw NodeError("sign_object: resolve this node's derived federation key_id",
                    {"the Engine has no local signing identity"});
  }
  // Derived from the same signer that signs below, so the manifest cannot name a different key.
  // Verification looks the signer up in the directory by this id.
  const std::string key_id = engine::derive_key_id(*parts.local_signer);
  // All these members are part of the signed bytes, so changing the label, size or signing time
  // afterwards makes verification fail just as changing the hash does.
  json::Object manifest;
  manifest.push_back("sha256", sha256_hex(bytes));
  manifest.push_back("size", static_cast<std::uint64_t>(bytes.size()));
  manifest.push_back("signer_key_id", key_id);
  manifest.push_back("label", label);
  manifest.push_back("signed_at", base::format_rfc3339(base::Instant::now()));
  json::Value manifest_value(std::move(manifest));
  std::string canonical;
  try {
    // The signature covers the canonical form, not the text the document is later written in.
    // Reordering the manifest's members or changing its spacing therefore does not invalidate it.
    canonical = json::jcs_canonical_bytes(manifest_value);
  } catch (const std::exception& e) {
    throw NodeError(std::string("sign_object: canonicalize manifest: ") + e.what());
  }
  records::HybridSignature signature;
  try {
    signature = parts.local_signer->sign_hybrid(bytes_of(canonical));
  } catch (const std::exception& e) {
    throw NodeError(std::string("sign_object: sign_hybrid: ") + e.what());
  }
  // Kept beside the manifest, since the manifest's bytes must be final before a signature over
  // them can exist.
  json::Object signatures;
  signatures.push_back("ed25519", base::base64_encode(signature.classical.signature));
  signatures.push_back("ml_dsa_65", base::base64_encode(signature.pqc.signature));
  json::Object document;
  document.push_back("format", kFormat);
  document.push_back("manifest", std::move(manifest_value));
  document.push_back("signatures", json::Value(std::move(signatures)));
  return json::Value(std::move(document));
}

// Throws when the check cannot be carried out, such as for a missing member or an unknown signer,
// and returns false when it was carried out and did not match. Callers have to treat the two
// outcomes separately.
bool verify_object_bytes(const engine::EngineParts& parts, std::string_view bytes,
                         const json::Value& document) {
  const json::Value* manifest = document.find("manifest");
  if (manifest == nullptr || !manifest->is_object()) {
    throw NodeError("verify_object: signature document has no manifest");
  }
  const std::string* sha256 = text_member(*manifest, "sha256");
  if (sha256 == nullptr) throw NodeError("verify_object: manifest has no sha256");
  const std::string* signer = text_member(*manifest, "signer_key_id");
  if (signer == nullptr) throw NodeError("verify_object: manifest has no signer_key_id");
  const json::Value* signatures = document.find("signatures");
  const std::string* classical_b64 =
      signatures != nullptr ? text_member(*signatures, "ed25519") : nullptr;
  if (classical_b64 == nullptr) throw NodeError("verify_object: no classical signature");
  // The signatures pointer needs no second null check: a classical signature was found, so the
  // object exists.
  const std::string* pqc_b64 = text_member(*signatures, "ml_dsa_65");
  if (pqc_b64 == nullptr) throw NodeError("verify_object: no pqc signature");

  std::optional<records::KeyRecord> record;
  try {
    const auto& directory = parts.services.directory;
    // Thrown inside the try so that a node without a directory is reported with the same lookup
    // prefix and signer id as a failed lookup.
    if (!directory) throw std::runtime_error("no federation directory on this node");
    record = directory->lookup_public_key(*signer);
  } catch (const std::exception& e) {
    throw NodeError("verify_object: lookup_public_key(" + *signer + "): " + e.what());
  }
  if (!record) throw NodeError("verify_object: signer " + *signer + " is not a registered key");

  std::string canonical;
  try {
    // Canonicalizes the whole received manifest, members unknown to this code included, so an
    // added member changes the bytes and breaks the signatures.
    canonical = json::jcs_canonical_bytes(*manifest);
  } catch (const std::exception& e) {
    throw NodeError(std::string("verify_object: canonicalize manifest: ") + e.what());
  }
  // Past this point every failure is a checked mismatch: the bytes, a signature or the
  // directory's key for the signer does not match.
  if (*sha256 != sha256_hex(bytes)) return false;
  // A directory record without an ML-DSA-65 key gives false, so an Ed25519 signature by itself is
  // never enough.
  if (!record->pubkey_ml_dsa_65_base64) return false;
  const auto classical = decoded(*classical_b64);
  const auto pqc = decoded(*pqc_b64);
  const auto ed_key = decoded(record->pubkey_ed25519_base64);
  const auto pqc_key = decoded(*record->pubkey_ml_dsa_65_base64);
  if (!classical || !pqc || !ed_key || !pqc_key) return false;
  // The argument order is message, then key and signature for Ed25519, then key and signature for
  // ML-DSA-65. Any result other than Verified counts as a mismatch.
  return records::check_hybrid_pair(bytes_of(canonical), *ed_key, *classical, *pqc_key, *pqc) ==
         records::HybridPairCheck::Verified;
}

}  // namespace

// Returns the document as text and leaves storing it to the caller; nothing is written next to the
// file.
std::string sign_object(const std::string& path, const std::string& label) {
  auto [engine, runtime] = preconditions("sign_object");
  const std::string bytes = read_whole("sign_object", path);
  // The file is read on the calling thread beforehand, and block_on waits for the result, so the
  // lambda can borrow the locals by reference.
  const json::Value document =
      runtime->block_on([&] { return sign_object_bytes(engine.parts(), bytes, label); });
  return json::write_compact(document);
}

bool verify_object(const std::string& path, const std::string& signature_json) {
  auto [engine, runtime] = preconditions("verify_object");
  const std::string bytes = read_whole("verify_object", path);
  json::Value document;
  try {
    // Text that is not JSON is an error and not a false result, because there is no document to
    // check.
    document = json::parse(signature_json);
  } catch (const std::exception& e) {
    throw NodeError(std::string("verify_object: bad signature json: ") + e.what());
  }
  return runtime->block_on([&] { return verify_object_bytes(engine.parts(), bytes, document); });
}

}  // namespace fenra::server::node_functions
