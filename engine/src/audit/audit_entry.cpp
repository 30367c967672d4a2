/*
 * Converts audit entries to and from JSON and derives the bytes that are hashed and signed.
 * audit_entry_value supplies the one JSON form behind the written text, the hash input and the
 * signing input. An entry is hashed first and signed afterwards, because the signing bytes are
 * built with entry_hash in place while the hash bytes are built with both entry_hash and signature
 * cleared. read_audit_entry checks the shape of an entry but neither its hash nor its signature.
 */
#include "fenra/engine/audit/audit_entry.hpp"

#include <optional>
#include <set>
#include <span>
#include <vector>

#include "fenra/base/encoding.hpp"
#include "fenra/base/instant.hpp"
#include "fenra/base/json/canonical.hpp"
#include "fenra/base/json/reader.hpp"
#include "fenra/base/json/writer.hpp"
#include "fenra/crypto/hash.hpp"
#include "fenra/records/hybrid_verify.hpp"

namespace fenra::engine::audit {

namespace {

// The span borrows the string's storage, so the string must outlive each use of it.
std::span<const std::uint8_t> bytes_of(const std::string& text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

std::string canonical(const AuditEntry& entry) {
  return base::json::canonical_json_unsigned(audit_entry_value(entry));
}

}  // namespace

// Renaming a member or changing how a value is written alters the bytes of entries already hashed
// and signed, which would then stop verifying.
base::json::Value audit_entry_value(const AuditEntry& entry) {
  base::json::Object object;
  object.push_back("entry_id", entry.entry_id);
  object.push_back("sequence_number", entry.sequence_number);
  object.push_back("tenant_id", entry.tenant_id);
  object.push_back("actor_id", entry.actor_id);
  object.push_back("action_type", entry.action_type);
  object.push_back("subject_kind", entry.subject_kind);
  object.push_back("subject_id", entry.subject_id);
  object.push_back("payload", entry.payload);
  object.push_back("prev_hash", base::base64_encode(entry.prev_hash));
  object.push_back("entry_hash", base::base64_encode(entry.entry_hash));
  object.push_back("recorded_at", base::format_rfc3339(entry.recorded_at));
  object.push_back("signature", entry.signature);
  return base::json::Value(std::move(object));
}

std::string write_audit_entry(const AuditEntry& entry) {
  return base::json::write_compact(audit_entry_value(entry));
}

// Members may come in any order. Unknown ones are skipped, a repeated known one is refused, and
// each of the twelve must be present.
AuditEntry read_audit_entry(std::string_view json) {
  base::json::Reader reader(json);
  AuditEntry entry;
  std::set<std::string, std::less<>> seen;
  // Turns a decoding failure into a reader error. The decoded length is not checked here, so a
  // hash of a size other than 32 bytes is read and left for AuditService to refuse.
  auto bytes = [&](std::string_view expected) {
    const std::string text = reader.read_string(expected);
    try {
      return base::base64_decode(text);
    } catch (const base::Error& error) {
      throw reader.error(error.what());
    }
  };
  reader.begin_object("struct AuditEntry");
  while (auto key = reader.next_key()) {
    const std::string name(*key);
    // The final else below takes whatever known name is left as the signature, so a name added
    // here also needs its own branch and a place in the missing-field list.
    static const std::set<std::string, std::less<>> kMembers = {
        "entry_id",   "sequence_number", "tenant_id", "actor_id",   "action_type", "subject_kind",
        "subject_id", "payload",         "prev_hash", "entry_hash", "recorded_at", "signature"};
    if (!kMembers.contains(name)) {
      reader.skip_value();
      continue;
    }
    if (!seen.insert(name).second) throw reader.error("duplicate field `" + name + "`");
    if (name == "entry_id") {
      entry.entry_id = reader.read_string();
    } else if (name == "sequence_number") {
      entry.sequence_number = reader.read_integer<std::int64_t>();
    } else if (name == "tenant_id") {
      entry.tenant_id = reader.read_string();
    } else if (name == "actor_id") {
      entry.actor_id = reader.read_string();
    } else if (name == "action_type") {
      entry.action_type = reader.read_string();
    } else if (name == "subject_kind") {
      entry.subject_kind = reader.read_string();
    } else if (name == "subject_id") {
      entry.subject_id = reader.read_string();
    } else if (name == "payload") {
      entry.payload = reader.read_value();
    } else if (name == "prev_hash") {
      entry.prev_hash = bytes("a base64 string");
    } else if (name == "entry_hash") {
      entry.entry_hash = bytes("a base64 string");
    } else if (name == "recorded_at") {
      const std::string text = reader.read_string("an RFC 3339 timestamp");
      try {
        entry.recorded_at = base::parse_rfc3339(text);
      } catch (const base::Error& error) {
        throw reader.error(error.what());
      }
    } else {
      entry.signature = reader.read_string();
    }
  }
  // When several are missing, the error names the first in this order.
  for (std::string_view name :
       {"entry_id", "sequence_number", "tenant_id", "actor_id", "action_type", "subject_kind",
        "subject_id", "payload", "prev_hash", "entry_hash", "recorded_at", "signature"}) {
    if (!seen.contains(name)) throw reader.error("missing field `" + std::string(name) + "`");
  }
  reader.finish();
  return entry;
}

// The hash cannot cover itself, and the signature is made after it, so both are cleared in a copy.
std::string entry_hash_bytes(const AuditEntry& entry) {
  AuditEntry copy = entry;
  copy.entry_hash.clear();
  copy.signature.clear();
  return canonical(copy);
}

// Keeps entry_hash in place, so the hash has to be final before the entry is signed.
std::string entry_signing_bytes(const AuditEntry& entry) {
  AuditEntry copy = entry;
  copy.signature.clear();
  return canonical(copy);
}

std::array<std::uint8_t, 32> compute_entry_hash(const AuditEntry& entry) {
  return crypto::sha256(bytes_of(entry_hash_bytes(entry)));
}

// Returns quietly when the signature holds and throws AuditError otherwise. The entry's actor_id
// goes to the verifier with the signature, so an empty one is refused beforehand.
void verify_entry_signature(const AuditEntry& entry) {
  if (entry.signature.empty()) throw AuditError::signature("signature missing");
  if (entry.actor_id.empty()) throw AuditError::invalid_argument("actor_id missing");
  const std::string message = entry_signing_bytes(entry);
  try {
    records::verify_hybrid_signature(bytes_of(message), entry.signature, std::nullopt,
                                     entry.actor_id, std::nullopt,
                                     records::HybridPolicy::ed25519_fallback(), std::nullopt);
  } catch (const records::HybridVerifyError& error) {
    throw AuditError::signature(error.what());
  }
}

std::string parse_entry_id_uuid(std::string_view entry_id) {
  try {
    return store::canonical_uuid(entry_id);
  } catch (const base::Error& error) {
    throw AuditError::invalid_argument(std::string("entry_id parse: ") + error.what());
  }
}

}  // namespace fenra::engine::audit
