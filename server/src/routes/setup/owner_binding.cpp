/*
 * Builds, signs, checks and stores the statement by which a person takes responsibility for a
 * node, limited to infra scopes. Signing builds the envelope, stamps it and signs its canonical
 * bytes together with a registration of the person's key; the result can travel as JSON and is
 * read back on the receiving side. Storing repeats the checks on the received envelope, verifies
 * the signature, registers the person's key if needed and only then writes the attestation.
 * Promotion finds the stored binding, signs its scopes again for the federation audience and sends
 * the result through the same storing path. Nothing here takes a lock, and refusals leave as
 * OwnerBindingError, whose kind selects the HTTP status.
 */
#include "routes/setup/owner_binding.hpp"

#include <algorithm>
#include <set>
#include <stdexcept>

#include "fenra/base/encoding.hpp"
#include "fenra/base/instant.hpp"
#include "fenra/base/json/canonical.hpp"
#include "fenra/base/json/writer.hpp"
#include "fenra/base/log.hpp"
#include "fenra/codecs/envelope_core.hpp"
#include "fenra/crypto/hash.hpp"
#include "fenra/engine/attestation_assembly.hpp"
#include "fenra/engine/emit.hpp"
#include "fenra/engine/engine_services.hpp"
#include "fenra/engine/key_id.hpp"
#include "fenra/federation/admission/principal.hpp"
#include "fenra/records/attestation.hpp"
#include "fenra/records/local_signer.hpp"
#include "fenra/federation/federation_directory.hpp"
#include "routes/self/identity/key_gate.hpp"
#include "fenra/records/hybrid_signature.hpp"
#include "fenra/records/hybrid_verify.hpp"
#include "fenra/records/key_record.hpp"
#include "fenra/records/signed_key_record.hpp"

namespace fenra::server::routes::setup {

namespace {

namespace json = base::json;
constexpr std::string_view kTarget = "fenra_server::auth::ownership";

// Strips the six ASCII whitespace characters from both ends without consulting the locale. The
// casts to unsigned char keep bytes of 0x80 and above from turning negative.
std::string trim(std::string_view text) {
  const auto space = [](unsigned char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
  };
  while (!text.empty() && space(static_cast<unsigned char>(text.front()))) text.remove_prefix(1);
  while (!text.empty() && space(static_cast<unsigned char>(text.back()))) text.remove_suffix(1);
  return std::string(text);
}

// Reads a required string member. A missing member and one of the wrong type raise different
// texts, and an explicit null counts as the wrong type here, unlike in optional_member.
std::string text_member(const json::Value& object, std::string_view name) {
  const json::Value* v = object.find(name);
  if (v == nullptr) throw std::runtime_error("missing field `" + std::string(name) + "`");
  if (!v->is_string()) {
    throw std::runtime_error("invalid type: " + json::write_compact(*v) + ", expected a string");
  }
  return v->as_string();
}

// Treats an absent member and an explicit null alike, as nullopt, while any other non-string value
// is still an error.
std::optional<std::string> optional_member(const json::Value& object, std::string_view name) {
  const json::Value* v = object.find(name);
  if (v == nullptr || v->is_null()) return std::nullopt;
  if (!v->is_string()) {
    throw std::runtime_error("invalid type: " + json::write_compact(*v) + ", expected a string");
  }
  return v->as_string();
}

std::vector<std::uint8_t> bytes_of(std::string_view text) { return {text.begin(), text.end()}; }

std::string quoted(std::string_view text) {
  std::string out;
  json::write_string(text, out);
  return out;
}

// The person's registration envelope with its subject bound in: identity type, key id and both
// public keys, as every registration this node checks names its own row.
json::Value registration_envelope(const std::string& key_id, const std::string& ed25519_b64,
                                  const std::string& ml_dsa_65_b64) {
  // sign_owner_binding signs this object and persist_owner_binding rebuilds it from the binding's
  // fields, so both sides must produce the same members and values. Adding or renaming one here
  // invalidates registration signatures already made. The order of the members does not matter,
  // since JCS sorts them before signing.
  json::Object object;
  object.set("key_id", json::Value(key_id));
  object.set("identity_type", json::Value("user"));
  object.set("pubkey_ed25519_base64", json::Value(ed25519_b64));
  object.set("pubkey_ml_dsa_65_base64", json::Value(ml_dsa_65_b64));
  return json::Value(std::move(object));
}

// Turns the four base64 texts into raw bytes for the attestation writer. persist_owner_binding
// calls it only after the same texts have passed signature verification.
records::HybridSignature hybrid_of(const SignedOwnerBinding& binding) {
  records::HybridSignature signature;
  signature.classical.signature = base::base64_decode(binding.ed25519_sig_b64);
  signature.classical.public_key = base::base64_decode(binding.ed25519_pubkey_b64);
  signature.pqc.signature = base::base64_decode(binding.ml_dsa_65_sig_b64);
  signature.pqc.public_key = base::base64_decode(binding.ml_dsa_65_pubkey_b64);
  return signature;
}

// Cuts the current time down to whole microseconds by dropping the remainder: nanos of 123456789
// become 123456000.
base::Instant now_micros() {
  base::Instant now = base::Instant::now();
  now.nanos -= now.nanos % 1000;
  return now;
}

// Describes the attestation row for a binding. Signing and storing both go through here, so the
// two sides agree on the type and on the node being both the attested key and the sole subject. It
// throws when the envelope cannot be read as an envelope core, and each caller turns that into its
// own error kind.
records::EmitAttestationInput binding_input(const json::Value& envelope,
                                            const std::string& node_key_id,
                                            const std::string& cohort_scope) {
  records::EmitAttestationInput input;
  input.attestation_type = "delegates_to";
  input.attestation_envelope = codecs::read_envelope_core(envelope);
  input.cohort_scope = cohort_scope;
  input.attested_key_id = node_key_id;
  input.subject_key_ids = {node_key_id};
  return input;
}

}  // namespace

// Raised from two places: when an envelope is built and when a received one is checked, so a
// binding made elsewhere meets the same scope rule.
OwnerBindingError OwnerBindingError::infra_scopes_only() {
  return {Kind::InfraScopesOnly,
          "refused to emit owner-binding: a node delegation MUST carry only infra:* scopes (no "
          "agency:* / no legacy agency kinds) \u2014 VR 1.13.5"};
}
OwnerBindingError OwnerBindingError::canonicalize(std::string_view detail) {
  return {Kind::Canonicalize, "canonicalize owner-binding: " + std::string(detail)};
}
OwnerBindingError OwnerBindingError::hybrid_sign(std::string_view detail) {
  return {Kind::HybridSign, "hybrid-sign owner-binding: " + std::string(detail)};
}
OwnerBindingError OwnerBindingError::persist(std::string_view detail) {
  return {Kind::Persist, "persist owner-binding: " + std::string(detail)};
}
OwnerBindingError OwnerBindingError::validation(std::string_view detail) {
  return {Kind::Validation, "owner-binding validation: " + std::string(detail)};
}
OwnerBindingError OwnerBindingError::signature_verify(std::string_view detail) {
  return {Kind::SignatureVerify, "owner-binding signature verify: " + std::string(detail)};
}

// Refusals that stem from the content of the binding map to 400, a signature that does not verify
// to 401, and signing or storage failures to 500. The switch has no default, so a compiler that
// warns about unhandled enumerators can point out a new kind; the return after it only serves
// values outside the enumeration.
int OwnerBindingError::http_status() const noexcept {
  switch (kind_) {
    case Kind::InfraScopesOnly:
    case Kind::Canonicalize:
    case Kind::Validation:
      return 400;
    case Kind::HybridSign:
    case Kind::Persist:
      return 500;
    case Kind::SignatureVerify:
      return 401;
  }
  return 400;
}

// Parses the wire form and throws std::runtime_error, not OwnerBindingError, so callers must catch
// that separately. It checks presence and string type only; keys, signatures and the envelope's
// content are examined in persist_owner_binding. Unknown members are ignored.
SignedOwnerBinding read_signed_owner_binding(const json::Value& value) {
  if (!value.is_object()) {
    throw std::runtime_error("invalid type: " + json::write_compact(value) +
                             ", expected struct SignedOwnerBinding");
  }
  SignedOwnerBinding out;
  const json::Value* envelope = value.find("envelope");
  if (envelope == nullptr) throw std::runtime_error("missing field `envelope`");
  // Copied as received, whatever its JSON type, because the signature is checked against the
  // canonical form of exactly this value.
  out.envelope = *envelope;
  out.attesting_key_id = text_member(value, "attesting_key_id");
  out.ed25519_pubkey_b64 = text_member(value, "ed25519_pubkey_b64");
  out.ml_dsa_65_pubkey_b64 = text_member(value, "ml_dsa_65_pubkey_b64");
  out.ed25519_sig_b64 = text_member(value, "ed25519_sig_b64");
  out.ml_dsa_65_sig_b64 = text_member(value, "ml_dsa_65_sig_b64");
  // The two registration signatures are read independently, so one may be present without the
  // other; persist_owner_binding uses them only as a pair.
  out.reg_envelope_ed25519_sig_b64 = optional_member(value, "reg_envelope_ed25519_sig_b64");
  out.reg_envelope_ml_dsa_65_sig_b64 = optional_member(value, "reg_envelope_ml_dsa_65_sig_b64");
  return out;
}

// The counterpart of read_signed_owner_binding, and the member names must stay in step with it.
// Absent registration signatures are left out rather than written as null.
json::Value signed_owner_binding_value(const SignedOwnerBinding& binding) {
  json::Object out;
  out.push_back("envelope", binding.envelope);
  out.push_back("attesting_key_id", json::Value(binding.attesting_key_id));
  out.push_back("ed25519_pubkey_b64", json::Value(binding.ed25519_pubkey_b64));
  out.push_back("ml_dsa_65_pubkey_b64", json::Value(binding.ml_dsa_65_pubkey_b64));
  out.push_back("ed25519_sig_b64", json::Value(binding.ed25519_sig_b64));
  out.push_back("ml_dsa_65_sig_b64", json::Value(binding.ml_dsa_65_sig_b64));
  if (binding.reg_envelope_ed25519_sig_b64) {
    out.push_back("reg_envelope_ed25519_sig_b64",
                  json::Value(*binding.reg_envelope_ed25519_sig_b64));
  }
  if (binding.reg_envelope_ml_dsa_65_sig_b64) {
    out.push_back("reg_envelope_ml_dsa_65_sig_b64",
                  json::Value(*binding.reg_envelope_ml_dsa_65_sig_b64));
  }
  return json::Value(std::move(out));
}

// Accepts both shapes of `scope`: "infra:serve" gives a list of one, and an array gives its string
// items in order. A missing scope, or one of another type, gives an empty list, which
// all_infra_scopes refuses.
std::vector<std::string> envelope_scopes(const json::Value& envelope) {
  std::vector<std::string> out;
  const json::Value* scope = envelope.is_object() ? envelope.find("scope") : nullptr;
  if (scope == nullptr) return out;
  if (scope->is_string()) return {scope->as_string()};
  if (scope->is_array()) {
    for (const json::Value& item : scope->as_array()) {
      if (item.is_string()) out.push_back(item.as_string());
    }
  }
  return out;
}

// True only when there is at least one scope and each, once trimmed, starts with "infra:" in lower
// case. For example {" infra:serve"} passes, while {"infra:serve", "agency:x"} fails and so does
// {"infra:serve", ""}, because the blank entry lacks the prefix.
bool all_infra_scopes(const std::vector<std::string>& scopes) {
  std::set<std::string> trimmed;
  for (const std::string& scope : scopes) trimmed.insert(trim(scope));
  // all_of is true for an empty range, so without this test a binding that grants nothing would
  // pass as infra-only.
  if (trimmed.empty()) return false;
  return std::all_of(trimmed.begin(), trimmed.end(),
                     [](const std::string& s) { return s.size() >= 6 && s.starts_with("infra:"); });
}

json::Value owner_binding_envelope(const std::string& user_key_id, const std::string& node_key_id,
                                   std::vector<std::string> scopes) {
  if (!all_infra_scopes(scopes)) throw OwnerBindingError::infra_scopes_only();
  // Sorting comes first because std::unique removes only neighbouring duplicates. {"infra:serve",
  // "infra:network_presence", "infra:serve"} ends as {"infra:network_presence", "infra:serve"}, so
  // the same set of scopes gives the same signed array whatever order the caller used.
  std::sort(scopes.begin(), scopes.end());
  scopes.erase(std::unique(scopes.begin(), scopes.end()), scopes.end());
  json::Array scope;
  for (std::string& s : scopes) scope.push_back(json::Value(std::move(s)));
  json::Object out;
  // persist_owner_binding looks up node_key_id, delegation_purpose, scope and attesting_key_id by
  // these names, and find_owner_binding reads delegation_purpose again from the stored row. A
  // change to a name or to the purpose text has to be made in all of them.
  out.push_back("kind", json::Value("delegates_to"));
  out.push_back("dimension", json::Value("ownership:responsible_party:node:v1"));
  out.push_back("attesting_key_id", json::Value(user_key_id));
  out.push_back("node_key_id", json::Value(node_key_id));
  out.push_back("delegation_purpose", json::Value("responsible_for"));
  out.push_back("scope", json::Value(std::move(scope)));
  return json::Value(std::move(out));
}

// Makes two signatures with the person's signer: one over the stamped binding, one over the
// registration of the person's own key, so that a node which does not know that key can register
// it from the binding alone. It writes nothing to a directory.
SignedOwnerBinding sign_owner_binding(const HybridSigner& user_signer,
                                      const std::string& user_key_id,
                                      const std::string& node_key_id,
                                      std::vector<std::string> scopes,
                                      const std::string& cohort_scope) {
  // Stands before the try block, so a refusal of the scopes leaves as InfraScopesOnly and not as
  // Canonicalize.
  const json::Value envelope = owner_binding_envelope(user_key_id, node_key_id, std::move(scopes));
  records::EmitAttestationInput input;
  std::string canonical;
  try {
    input = binding_input(envelope, node_key_id, cohort_scope);
    canonical = engine::stamp_and_canonicalize_now(input, user_key_id);
  } catch (const std::exception& e) {
    throw OwnerBindingError::canonicalize(e.what());
  }
  SignedOwnerBinding out;
  try {
    // The pair is the classical signature first and the post-quantum one second, the order in
    // which hybrid_signer_of returns them.
    const auto [ed, pq] = user_signer.sign(canonical);
    out.ed25519_sig_b64 = ed;
    out.ml_dsa_65_sig_b64 = pq;
    const std::string registration = json::jcs_canonical_bytes(registration_envelope(
        user_key_id, user_signer.ed25519_pubkey_b64, user_signer.ml_dsa_65_pubkey_b64));
    const auto [reg_ed, reg_pq] = user_signer.sign(registration);
    out.reg_envelope_ed25519_sig_b64 = reg_ed;
    out.reg_envelope_ml_dsa_65_sig_b64 = reg_pq;
  } catch (const std::exception& e) {
    throw OwnerBindingError::hybrid_sign(e.what());
  }
  // Taken from the stamped input, not from the local `envelope`: the signature covers the stamped
  // form, and the receiver canonicalizes this value again to verify it. Returning the unstamped
  // one would make verification fail.
  out.envelope = codecs::envelope_core_value(input.attestation_envelope);
  out.attesting_key_id = user_key_id;
  out.ed25519_pubkey_b64 = user_signer.ed25519_pubkey_b64;
  out.ml_dsa_65_pubkey_b64 = user_signer.ml_dsa_65_pubkey_b64;
  return out;
}

// Steps run from cheap to lasting: envelope checks, signature, key registration, comparison of the
// signed row with the local one, then the write. The key may therefore already be registered when
// a later step refuses the binding, and this function does not take that registration back.
// `cohort_scope` is the caller's expectation and must equal what was signed.
PersistedOwnerBinding persist_owner_binding(const engine::EngineServices& services,
                                            const std::string& node_key_id,
                                            const std::string& cohort_scope,
                                            const SignedOwnerBinding& binding) {
  const json::Value& envelope = binding.envelope;
  // 1-4: checks of the envelope alone, before any read or write.
  const json::Value* node = envelope.is_object() ? envelope.find("node_key_id") : nullptr;
  // A binding signed for another node stops here, which prevents a valid binding from being
  // replayed against this one. Passing this test also proves the envelope is an object, so the
  // lookups below need no further test for that.
  if (node == nullptr || !node->is_string() || node->as_string() != node_key_id) {
    throw OwnerBindingError::validation(
        "owner-binding does not attest THIS node (node_key_id mismatch)");
  }
  const json::Value* purpose = envelope.find("delegation_purpose");
  if (purpose == nullptr || !purpose->is_string() || purpose->as_string() != "responsible_for") {
    throw OwnerBindingError::validation(
        "owner-binding delegation_purpose must be \"responsible_for\"");
  }
  if (!all_infra_scopes(envelope_scopes(envelope))) throw OwnerBindingError::infra_scopes_only();
  const json::Value* attester = envelope.find("attesting_key_id");
  // The signed envelope and the unsigned field beside it must name the same person. Later steps
  // use binding.attesting_key_id, and this equality is what ties that field to the signed content.
  if (attester == nullptr || !attester->is_string() || attester->as_string().empty() ||
      attester->as_string() != binding.attesting_key_id) {
    throw OwnerBindingError::validation(
        "owner-binding envelope attesting_key_id is empty or does not match the claiming user "
        "(binding.attesting_key_id)");
  }
  // 5: the person's own signature over the envelope as signed, with the keys it carries.
  std::string canonical;
  try {
    // Canonicalizes the envelope as it arrived, including members this function does not read, so
    // a change to any of them after signing breaks verification. The same bytes are handed to the
    // attestation writer at the end.
    canonical = json::jcs_canonical_bytes(envelope);
  } catch (const std::exception& e) {
    throw OwnerBindingError::canonicalize(e.what());
  }
  try {
    (void)records::verify_hybrid_signature(bytes_of(canonical), binding.ed25519_sig_b64,
                                           binding.ml_dsa_65_sig_b64, binding.ed25519_pubkey_b64,
                                           binding.ml_dsa_65_pubkey_b64,
                                           records::HybridPolicy::strict(), std::nullopt);
  } catch (const std::exception& e) {
    throw OwnerBindingError::signature_verify(e.what());
  }
  const std::string& person = binding.attesting_key_id;
  if (!services.directory)
    throw OwnerBindingError::persist("this node has no federation directory");
  const fenra::federation::FederationDirectory& directory = *services.directory;
  // 6-7: register the person's user key when the node does not know it as one.
  std::optional<records::KeyRecord> known;
  try {
    known = directory.lookup_public_key(person);
  } catch (const std::exception& e) {
    throw OwnerBindingError::persist(e.what());
  }
  bool is_user = false;
  // identity_type may hold several types separated by commas. "node, user" is split into "node"
  // and " user", and trimming makes the second match; comparing whole pieces keeps a type such as
  // "superuser" from counting as "user". At the last piece `comma` is npos, so substr takes the
  // rest and the loop ends.
  if (known) {
    std::string_view types = known->identity_type;
    while (!types.empty()) {
      const std::size_t comma = types.find(',');
      if (trim(types.substr(0, comma)) == "user") is_user = true;
      if (comma == std::string_view::npos) break;
      types.remove_prefix(comma + 1);
    }
  }
  // Entered for an unknown key and also for a known one whose types do not include "user".
  if (!is_user) {
    const json::Value reg =
        registration_envelope(person, binding.ed25519_pubkey_b64, binding.ml_dsa_65_pubkey_b64);
    std::string reg_bytes;
    try {
      reg_bytes = json::jcs_canonical_bytes(reg);
    } catch (const std::exception& e) {
      throw OwnerBindingError::canonicalize(e.what());
    }
    // Both halves are required; with only one present the registration counts as not signed by the
    // person.
    const bool own_reg =
        binding.reg_envelope_ed25519_sig_b64 && binding.reg_envelope_ml_dsa_65_sig_b64;
    // One instant serves all three time fields, so they cannot differ within the record.
    const base::Instant now = now_micros();
    records::KeyRecord record;
    record.key_id = person;
    record.pubkey_ed25519_base64 = binding.ed25519_pubkey_b64;
    record.pubkey_ml_dsa_65_base64 = binding.ml_dsa_65_pubkey_b64;
    record.algorithm = "hybrid";
    record.identity_type = "user";
    record.registration_envelope = reg;
    // Hash of the canonical registration envelope, not of the binding. With own_reg these are the
    // bytes the person signed in sign_owner_binding.
    record.original_content_hash = base::hex_encode(crypto::sha256(bytes_of(reg_bytes)));
    record.scrub_signature_classical =
        own_reg ? *binding.reg_envelope_ed25519_sig_b64 : binding.ed25519_sig_b64;
    record.scrub_signature_pqc =
        own_reg ? *binding.reg_envelope_ml_dsa_65_sig_b64 : binding.ml_dsa_65_sig_b64;
    // The record names the person's own key as its signer, matching the signatures set just above,
    // which come from the person in either case.
    record.scrub_key_id = person;
    record.valid_from = now;
    record.scrub_timestamp = now;
    record.pqc_completed_at = now;
    try {
      if (own_reg) {
        // The person signed their own key's registration: the gate, the strict verification
        // of that registration, then the write.
        routes::self::identity::register_federation_key_gated(records::SignedKeyRecord{std::move(record)},
                                                directory);
      } else {
        // The envelope's signatures stand in for a registration the person did not sign, so
        // there is no registration to verify; any hardware claim is still proven first.
        routes::self::identity::check_hardware_class_claim(record, base::Instant::now());
        directory.put_public_key(records::SignedKeyRecord{std::move(record)});
      }
    } catch (const std::exception& e) {
      // A refusal by the gate or the verification and a failed write both surface as Persist,
      // hence status 500.
      throw OwnerBindingError::persist(e.what());
    }
  }
  // 8-10: the row as this node would apply it must be the row the person signed.
  records::EmitAttestationInput input;
  try {
    // Builds the row from this node's id and the caller's scope, while the envelope core brings
    // along the row that was signed. The comparisons below hold one against the other.
    input = binding_input(envelope, node_key_id, cohort_scope);
  } catch (const std::exception& e) {
    throw OwnerBindingError::validation(e.what());
  }
  if (!input.attestation_envelope.row) {
    throw OwnerBindingError::validation(
        "emit_attestation: the envelope carries no `row` mirror \u2014 the signed envelope must "
        "name the row it stands for");
  }
  // Refers into `input`, which must stay alive and unchanged until the comparisons are done.
  const records::RowMirror& row = *input.attestation_envelope.row;
  // Only builds the error; the caller throws it. The signed value goes first and the local one
  // second, and swapping them would reverse the meaning of the message.
  auto mismatch = [](std::string_view field, const std::string& signed_value,
                     const std::string& applied) {
    return OwnerBindingError::validation(
        "owner-binding `" + std::string(field) + "` is " + routes::setup::quoted(signed_value) +
        " in the envelope the owner SIGNED, but this node is applying it as " + routes::setup::quoted(applied) +
        ". Refused rather than reconciled: the signed value is the owner's statement and the "
        "local value is this node's, and silently preferring either one is how a claim gets "
        "applied to something its owner never agreed to (FENRAPersist#643)");
  };
  if (row.attesting_key_id != person)
    throw mismatch("attesting_key_id", row.attesting_key_id, person);
  if (row.attested_key_id != node_key_id) {
    throw mismatch("attested_key_id", row.attested_key_id, node_key_id);
  }
  // If the owner signed for one audience and the caller passes "federation", the claim stops here,
  // so a binding cannot be published more widely than its owner stated.
  if (row.cohort_scope != cohort_scope)
    throw mismatch("cohort_scope", row.cohort_scope, cohort_scope);
  if (row.attestation_type != "delegates_to") {
    throw mismatch("attestation_type", row.attestation_type, "delegates_to");
  }
  // Other subjects may be listed too; the node merely has to be among them.
  if (std::find(row.subject_key_ids.begin(), row.subject_key_ids.end(), node_key_id) ==
      row.subject_key_ids.end()) {
    json::Array listed;
    for (const std::string& s : row.subject_key_ids) listed.push_back(json::Value(s));
    throw OwnerBindingError::validation(
        "owner-binding `subject_key_ids` " + json::write_compact(json::Value(std::move(listed))) +
        " does not name this node (" + node_key_id +
        "). `subject_key_ids` is what grants revocation authority, so a binding that confers "
        "authority over this node without naming it as a subject is authority this node can "
        "never withdraw");
  }
  // 11-12: the person's own signatures, no node signature, through the admission-gated write.
  std::string attestation_id;
  try {
    // `canonical` is the exact text verified above, and `person` is named as the attester with
    // their own signatures, so the stored row can be checked without this node's key.
    attestation_id = engine::emit_attestation_assemble(services, person, canonical,
                                                       hybrid_of(binding), input, {});
  } catch (const std::exception& e) {
    throw OwnerBindingError::persist(std::string("attestation store: ") + e.what());
  }
  base::log::info(kTarget,
                  "persisted USER-SIGNED owner-binding delegates_to(user \u2192 node, infra:*) "
                  "\u2014 responsible party asserts own ownership (VR 3.2 / VR 1.13.5)",
                  {{"responsible_user", person},
                   {"node_key_id", node_key_id},
                   {"attestation_id", attestation_id},
                   {"cohort_scope", cohort_scope}});
  return {person, attestation_id};
}

// Picks the owner's responsibility statement from rows already selected for one node; it does not
// compare the node id itself. A federation-wide row wins wherever it stands, otherwise the first
// match does: matches with scopes A, B, federation give the third, and A, B alone give A. The
// result is null when nothing matches, and otherwise points into `rows`, so it is valid only while
// that vector is alive and unchanged.
const records::Attestation* find_owner_binding(const std::vector<records::Attestation>& rows,
                                               const std::string& owner_key_id) {
  const records::Attestation* first = nullptr;
  for (const records::Attestation& row : rows) {
    if (row.attestation_type != "delegates_to" || row.attesting_key_id != owner_key_id) continue;
    const json::Value* purpose = row.attestation_envelope.is_object()
                                     ? row.attestation_envelope.find("delegation_purpose")
                                     : nullptr;
    if (purpose == nullptr || !purpose->is_string() || purpose->as_string() != "responsible_for") {
      continue;
    }
    if (row.cohort_scope == "federation") return &row;
    if (first == nullptr) first = &row;
  }
  return first;
}

// Adapts a local signer to the form sign_owner_binding takes. `signer` must not be null. A signer
// without a post-quantum public key yields an empty text for it.
HybridSigner hybrid_signer_of(std::shared_ptr<const records::LocalSigner> signer) {
  HybridSigner out;
  out.ed25519_pubkey_b64 = base::base64_encode(signer->public_key());
  out.ml_dsa_65_pubkey_b64 = signer->local_pqc_public_key_b64().value_or("");
  // Captures the shared pointer by value, so the signer lives as long as any copy of this function
  // does, even after the caller has released its own.
  out.sign = [signer](const std::string& bytes) {
    const records::HybridSignature sig = signer->sign_hybrid(bytes_of(bytes));
    return std::make_pair(base::base64_encode(sig.classical.signature),
                          base::base64_encode(sig.pqc.signature));
  };
  return out;
}

// Widens an existing binding to the federation audience by adding a new signed statement; the
// scope is part of what was signed, so the stored row cannot simply be edited. `signer` must not
// be null and must belong to the node's current owner.
PromotedOwnerBinding promote_owner_binding(const engine::EngineServices& services,
                                           const std::string& node_key_id,
                                           std::shared_ptr<const records::LocalSigner> signer) {
  if (!services.directory)
    throw OwnerBindingError::persist("this node has no federation directory");
  const fenra::federation::FederationDirectory& directory = *services.directory;
  std::optional<std::string> owner;
  // Declared outside the try block because `binding` points into this vector until the end of the
  // function.
  std::vector<records::Attestation> rows;
  try {
    owner = fenra::federation::admission::owner_of(directory, node_key_id);
    if (owner) rows = directory.list_attestations_for(node_key_id);
  } catch (const std::exception& e) {
    throw OwnerBindingError::persist(e.what());
  }
  // Null both when the node has no owner and when no stored row of that owner states
  // responsibility; both lead to the same refusal.
  const records::Attestation* binding = owner ? find_owner_binding(rows, *owner) : nullptr;
  if (binding == nullptr) {
    throw OwnerBindingError::validation(
        "node is not owner-bound \u2014 claim ownership before announcing it to the federation");
  }
  const std::string derived = engine::derive_key_id(*signer);
  // Either the signer's own key id or the id derived from its keys may match the owner, so a
  // signer held under a local name still qualifies. It is refused only when both differ.
  if (signer->key_id() != *owner && derived != *owner) {
    throw OwnerBindingError::validation(
        "the signer holds " + derived + ", not the node's bound owner " + *owner +
        " \u2014 only the owner states their own ownership to the federation");
  }
  // Already announced, so nothing is signed or written and the empty attestation id tells the
  // caller so. This relies on find_owner_binding preferring a federation row, which makes repeated
  // calls harmless.
  if (binding->cohort_scope == "federation") return {*owner, std::nullopt};
  // The owner's own grant is kept: only the audience of the statement widens.
  const std::vector<std::string> scopes = envelope_scopes(binding->attestation_envelope);
  // Moving `signer` is fine here since this is its last use. The envelope is built anew from the
  // scopes, which are checked as infra-only once more on the way.
  const SignedOwnerBinding promoted =
      sign_owner_binding(hybrid_signer_of(std::move(signer)), *owner, node_key_id, scopes,
                         "federation");
  // Goes through the same checks as a binding from outside; the "federation" passed here must
  // equal the scope just signed, or the row comparison refuses it.
  PersistedOwnerBinding stored = persist_owner_binding(services, node_key_id, "federation", promoted);
  return {std::move(stored.identity_key_id), std::move(stored.attestation_id)};
}

}  // namespace fenra::server::routes::setup
