#pragma once

// Signed MRG objects and their outbox; the key records a subject issues about itself or about
// keys it is handed, and their co-signing.
//
// A signed MRG object is the document form of the verification core's records that are not
// directory rows: a fixed header (schema, kind, key id, creation time), a free JSON body and an
// optional hybrid signature pair. The outbox holds one file per object:
//   {base}/mrg/outbox/{safe kind}/{safe key id}.json
// where {base} is $FENRA_HOME when set and not empty, else "fenra" in $HOME (or $USERPROFILE
// when HOME is unset), else "fenra" in the current directory, and a name is made safe by turning
// every character other than ASCII letters, digits, '-', '.' and '_' into one '_'.
//
// Key records: what is hashed and signed is always the RFC 8785 form of the registration
// envelope, never a stored text of it. Every builder here signs through a FederationSigner and
// throws what the signer and the canonicalizer throw; its own refusals are IntegrityErrors.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fenra/base/json/value.hpp"
#include "fenra/records/key_record.hpp"
#include "fenra/records/mrg_signatures.hpp"

namespace fenra::verify {

class FederationSigner;

inline constexpr std::string_view kSignedMrgObjectSchema = "fenra.mrg.signed-object.v1";
inline constexpr std::string_view kFederationKeyRecordKind = "federation_key_record";

struct SignedMrgObject {
  std::string schema{kSignedMrgObjectSchema};
  std::string kind;
  std::string key_id;
  std::string created_at;  // RFC 3339 text, as given
  base::json::Value body;
  std::optional<records::MrgSignatures> signatures;  // left out of the JSON when absent

  bool operator==(const SignedMrgObject&) const = default;
};

// The unsigned object of kind federation_key_record: the body (a SignedKeyRecord as a value)
// carries the record's own hybrid signatures.
SignedMrgObject new_key_record_object(std::string key_id, std::string created_at,
                                      base::json::Value body);

// The file form: two-space indentation, members in declaration order, `signatures` left out when
// absent, the members of objects inside `body` in byte order of their names, no final newline.
std::string signed_mrg_object_text(const SignedMrgObject& object);
// Reads an object; schema, kind, key_id, created_at and body are required, signatures optional.
// Throws the codec's ValueReadError.
SignedMrgObject read_signed_mrg_object(const base::json::Value& value);

// The outbox root, {base}/mrg/outbox, from the environment at the time of the call.
std::filesystem::path mrg_outbox_root();
// `name` with every character outside [A-Za-z0-9._-] replaced by one '_'.
std::string mrg_safe_name(std::string_view name);
// Creates the missing directories and writes (replacing) the object's file; returns its path.
// IntegrityError "MRG outbox io: {system error}". A failed write may leave a partial file.
std::filesystem::path write_mrg_outbox(const SignedMrgObject& object, std::string_view key_id);

// ---- key records ----

struct TransportHint {
  std::string kind;
  std::string destination;
  bool operator==(const TransportHint&) const = default;
};

// Checks a validity window and returns `valid_until` rewritten as RFC 3339 text (nullopt when
// none was given). IntegrityError "{field} must be an RFC-3339 instant, got {value}" or
// "valid_until ({valid_until}) must be after valid_from ({valid_from}) — a window that closes
// before it opens is not an expiry".
std::optional<std::string> parse_validity_window(std::string_view valid_from,
                                                 const std::optional<std::string>& valid_until);

// The registration envelope: key_id, purpose "federation-peering", algorithm "hybrid",
// identity_type, both base64 keys, valid_from, and valid_until / transport_hints / roles only
// when present or non-empty. Members in byte order of their names.
base::json::Value self_record_envelope(std::string_view key_id, std::string_view identity_type,
                                       std::string_view pubkey_ed25519_base64,
                                       std::string_view pubkey_ml_dsa_65_base64,
                                       std::string_view valid_from,
                                       const std::optional<std::string>& valid_until,
                                       const std::vector<TransportHint>& transport_hints,
                                       const std::vector<std::string>& roles);

// The signer's own key record: identity_ref and scrub_key_id are the signer's key id,
// scrub_timestamp and pqc_completed_at are valid_from.
records::KeyRecord build_federation_self_record(const FederationSigner& signer,
                                                std::string_view identity_type,
                                                std::string_view valid_from,
                                                const std::optional<std::string>& valid_until,
                                                const std::vector<TransportHint>& transport_hints);

// A record for the given key, registered (scrubbed) by `signer`. The roles go into the envelope
// only; the record's own roles stay empty.
records::KeyRecord build_key_record_for_keys(
    const FederationSigner& signer, std::string_view key_id, std::string_view pubkey_ed25519_base64,
    std::string_view pubkey_ml_dsa_65_base64, std::string_view identity_type,
    const std::vector<std::string>& roles, std::string_view valid_from,
    const std::optional<std::string>& valid_until,
    const std::vector<TransportHint>& transport_hints);

// Co-signs `record` by `signer` as one more additional scrub. Refuses a record whose envelope no
// longer hashes to original_content_hash, and an anchor that already scrubbed it.
records::KeyRecord append_scrub(records::KeyRecord record, const FederationSigner& signer);

struct Scrub {
  std::string scrub_key_id;
  std::string scrub_signature_classical;
  std::optional<std::string> scrub_signature_pqc;
  bool operator==(const Scrub&) const = default;
};

// The record's own scrub first, then its additional scrubs in order.
std::vector<Scrub> all_scrubs(const records::KeyRecord& record);

// {key_id, identity_type, pubkey_ed25519_base64, pubkey_ml_dsa_65_base64 (null when absent)}.
base::json::Value public_key_view(const records::KeyRecord& record);
// The same plus valid_until (null when absent).
base::json::Value public_key_view_with_expiry(const records::KeyRecord& record);
// Insert `name` into `object` (replacing a member of that name) and hand the object back.
base::json::Object with_text_field(base::json::Object object, std::string name, std::string text);
base::json::Object with_field(base::json::Object object, std::string name, base::json::Value value);

}  // namespace fenra::verify
