/*
 * Builds, signs and stores federation key records. A record starts as a JSON envelope whose
 * canonical bytes are both signed and hashed, and its typed fields repeat the envelope's values.
 * append_scrub lets a further signer sign those same bytes, provided the stored hash still matches
 * them. The remaining functions wrap a record body in an MRG object, render and read that object
 * through one field table, write it to an outbox directory, and give reduced views of a record's
 * public keys.
 */
#include "fenra/verify/federation_self_record.hpp"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <system_error>
#include <utility>

#include "fenra/base/encoding.hpp"
#include "fenra/base/instant.hpp"
#include "fenra/base/json/reader.hpp"
#include "fenra/base/json/writer.hpp"
#include "fenra/base/text.hpp"
#include "fenra/codecs/detail/value_source.hpp"
#include "fenra/codecs/detail/walk.hpp"
#include "fenra/codecs/mrg_signatures.hpp"
#include "fenra/crypto/hash.hpp"
#include "fenra/verify/canonical_json.hpp"
#include "fenra/verify/error.hpp"
#include "fenra/verify/self_at_login.hpp"

namespace fenra::codecs {

// Drives both writing and reading of the object. The order of the entries is the order of the
// header members in the text, so moving a line changes the files produced.
template <>
inline constexpr auto fields<verify::SignedMrgObject> = table<verify::SignedMrgObject>(
    "SignedMrgObject", required("schema", &verify::SignedMrgObject::schema),
    required("kind", &verify::SignedMrgObject::kind),
    required("key_id", &verify::SignedMrgObject::key_id),
    required("created_at", &verify::SignedMrgObject::created_at),
    required("body", &verify::SignedMrgObject::body),
    optional_omitted("signatures", &verify::SignedMrgObject::signatures));

}  // namespace fenra::codecs

namespace fenra::verify {

namespace json = base::json;

namespace {

// A view and not a copy: the text must outlive the span.
std::span<const std::uint8_t> bytes_of(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

std::string sha256_hex(std::string_view bytes) {
  return base::hex_encode(crypto::sha256(bytes_of(bytes)));
}

// FENRA_HOME is used as it stands, while a home directory gets "fenra" appended: HOME=/home/a
// gives /home/a/fenra. An empty FENRA_HOME counts as unset. USERPROFILE is consulted when HOME is
// unset, and the last resort is a path relative to the working directory.
std::filesystem::path outbox_base() {
  if (const char* home = std::getenv("FENRA_HOME"); home != nullptr && *home != '\0') {
    return home;
  }
  const char* user_home = std::getenv("HOME");
  if (user_home == nullptr) user_home = std::getenv("USERPROFILE");
  if (user_home != nullptr) return std::filesystem::path(user_home) / "fenra";
  return "fenra";
}

base::Instant instant_of(std::string_view text) { return base::parse_rfc3339(text); }

}  // namespace

// ---- signed MRG objects ----

SignedMrgObject new_key_record_object(std::string key_id, std::string created_at,
                                      json::Value body) {
  // schema and signatures are left at their defaults; signing is a later step for the caller.
  SignedMrgObject object;
  object.kind = std::string(kFederationKeyRecordKind);
  object.key_id = std::move(key_id);
  object.created_at = std::move(created_at);
  object.body = std::move(body);
  return object;
}

std::string signed_mrg_object_text(const SignedMrgObject& object) {
  // The table writer puts the header in declaration order and the members of the body's
  // objects in byte order; the indented form is then laid over that order.
  std::string compact;
  codecs::detail::write_record(codecs::fields<SignedMrgObject>, object, compact);
  return json::write_pretty(json::parse(compact));
}

SignedMrgObject read_signed_mrg_object(const json::Value& value) {
  return codecs::detail::read_tree(value, codecs::fields<SignedMrgObject>);
}

// Makes one path component out of a free-form name by replacing bytes outside the listed ASCII
// set, the path separators among them: "a/b" becomes "a_b". A two-byte letter such as C3 A9
// becomes a single '_', while a stray continuation byte gets one of its own.
std::string mrg_safe_name(std::string_view name) {
  std::string out;
  out.reserve(name.size());
  for (std::size_t i = 0; i < name.size(); ++i) {
    const auto c = static_cast<unsigned char>(name[i]);
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
        c == '.' || c == '_') {
      out.push_back(static_cast<char>(c));
      continue;
    }
    out.push_back('_');
    // One '_' for a whole multi-byte character: skip its continuation bytes.
    if (c >= 0xC0) {
      while (i + 1 < name.size() && (static_cast<unsigned char>(name[i + 1]) & 0xC0) == 0x80) ++i;
    }
  }
  return out;
}

std::filesystem::path mrg_outbox_root() { return outbox_base() / "mrg" / "outbox"; }

// Writes to <outbox>/<kind>/<key_id>.json, so a key_id "id/1" ends in id_1.json. The text is
// rendered before the directory is created, so a failure to serialize leaves the disk untouched.
std::filesystem::path write_mrg_outbox(const SignedMrgObject& object, std::string_view key_id) {
  const std::filesystem::path dir = mrg_outbox_root() / mrg_safe_name(object.kind);
  const std::filesystem::path path = dir / (mrg_safe_name(key_id) + ".json");
  const std::string text = signed_mrg_object_text(object);
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) throw VerifyCoreError::integrity("MRG outbox io: " + ec.message());
  // trunc makes a later object with the same kind and key_id replace the earlier one.
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  if (!out) throw VerifyCoreError::integrity("MRG outbox io: " + std::string(std::strerror(errno)));
  out.write(text.data(), static_cast<std::streamsize>(text.size()));
  // Closed before the final test because buffered data may reach the disk at this point; a write
  // error at the flush would otherwise go unnoticed.
  out.close();
  if (!out) throw VerifyCoreError::integrity("MRG outbox io: " + std::string(std::strerror(errno)));
  return path;
}

// ---- key records ----

std::optional<std::string> parse_validity_window(std::string_view valid_from,
                                                 const std::optional<std::string>& valid_until) {
  // valid_from is checked even for a window without an end, for which nullopt is returned.
  // Otherwise the result is the end in the spelling of format_rfc3339, and build_record puts that
  // spelling, not the caller's, into the envelope.
  base::Instant from;
  try {
    from = base::parse_rfc3339_strict(valid_from);
  } catch (const base::InstantParseError&) {
    // The given text in its quoted, escaped form: a refused value may hold anything.
    throw VerifyCoreError::integrity(
        "valid_from must be an RFC-3339 instant, got " +
        base::quoted_debug(valid_from, base::DebugEscapes::kUnicodeControls));
  }
  if (!valid_until) return std::nullopt;
  base::Instant until;
  try {
    until = base::parse_rfc3339_strict(*valid_until);
  } catch (const base::InstantParseError&) {
    throw VerifyCoreError::integrity(
        "valid_until must be an RFC-3339 instant, got " +
        base::quoted_debug(*valid_until, base::DebugEscapes::kUnicodeControls));
  }
  // Compares instants and not texts: 01:00+01:00 and 00:00Z of the same day are one instant, so
  // that pair is refused as an empty window.
  if (until <= from) {
    throw VerifyCoreError::integrity(
        "valid_until (" + *valid_until + ") must be after valid_from (" + std::string(valid_from) +
        ") \u2014 a window that closes before it opens is not an expiry");
  }
  return base::format_rfc3339(until);
}

// Produces the content that gets signed. A change to a member name, a fixed value or the rule for
// leaving a member out changes the canonical bytes, and with them the hash and signatures of
// records built afterwards.
json::Value self_record_envelope(std::string_view key_id, std::string_view identity_type,
                                 std::string_view pubkey_ed25519_base64,
                                 std::string_view pubkey_ml_dsa_65_base64,
                                 std::string_view valid_from,
                                 const std::optional<std::string>& valid_until,
                                 const std::vector<TransportHint>& transport_hints,
                                 const std::vector<std::string>& roles) {
  // Members in byte order of their names, as the stored text shows them.
  json::Object envelope;
  envelope.set("algorithm", "hybrid");
  envelope.set("identity_type", identity_type);
  envelope.set("key_id", key_id);
  envelope.set("pubkey_ed25519_base64", pubkey_ed25519_base64);
  envelope.set("pubkey_ml_dsa_65_base64", pubkey_ml_dsa_65_base64);
  envelope.set("purpose", "federation-peering");
  // An empty list leaves the member out instead of writing []. The two forms have different
  // canonical bytes, so a caller cannot tell "no roles" from "an empty role list" in a record. The
  // same holds for transport_hints.
  if (!roles.empty()) {
    json::Array list;
    for (const std::string& role : roles) list.emplace_back(role);
    envelope.set("roles", std::move(list));
  }
  if (!transport_hints.empty()) {
    json::Array hints;
    for (const TransportHint& hint : transport_hints) {
      hints.emplace_back(json::Object{{"destination", hint.destination}, {"kind", hint.kind}});
    }
    envelope.set("transport_hints", std::move(hints));
  }
  envelope.set("valid_from", valid_from);
  if (valid_until) envelope.set("valid_until", *valid_until);
  return envelope;
}

namespace {

// Shared by both public builders. The signer supplies the signatures and the scrub key id; the
// keys described are the given pair or, without one, the signer's own.
records::KeyRecord build_record(const FederationSigner& signer, std::string_view key_id,
                                std::optional<std::string_view> given_ed25519,
                                std::optional<std::string_view> given_ml_dsa_65,
                                std::string_view identity_type,
                                const std::vector<std::string>& roles, std::string_view valid_from,
                                const std::optional<std::string>& valid_until_in,
                                const std::vector<TransportHint>& transport_hints) {
  // Runs first, so a bad window throws before the signer is asked for a signature.
  const std::optional<std::string> valid_until = parse_validity_window(valid_from, valid_until_in);
  std::string ed25519;
  std::string ml_dsa_65;
  // The two given keys come as a pair: the second is dereferenced on the strength of the first, so
  // passing the Ed25519 key alone would be undefined behaviour.
  if (given_ed25519) {
    ed25519 = std::string(*given_ed25519);
    ml_dsa_65 = std::string(*given_ml_dsa_65);
  } else {
    ed25519 = base::base64_encode(signer.public_key());
    ml_dsa_65 = base::base64_encode(signer.pqc_public_key());
  }
  json::Value envelope = self_record_envelope(key_id, identity_type, ed25519, ml_dsa_65, valid_from,
                                              valid_until, transport_hints, roles);
  // One string serves both the signatures and original_content_hash. append_scrub later recomputes
  // it from the stored envelope, so the envelope must not change after this line.
  const std::string canonical = jcs_canonicalize(envelope);
  HybridSignaturePair signatures = signer.sign_hybrid(bytes_of(canonical));

  records::KeyRecord record;
  record.key_id = std::string(key_id);
  record.pubkey_ed25519_base64 = std::move(ed25519);
  record.pubkey_ml_dsa_65_base64 = std::move(ml_dsa_65);
  record.algorithm = "hybrid";
  record.identity_type = std::string(identity_type);
  record.identity_ref = std::string(key_id);
  record.valid_from = instant_of(valid_from);
  if (valid_until) record.valid_until = instant_of(*valid_until);
  // Moved in after canonicalization; the hash below is taken from the canonical text and no longer
  // needs the envelope.
  record.registration_envelope = std::move(envelope);
  record.original_content_hash = sha256_hex(canonical);
  record.scrub_signature_classical = std::move(signatures.ed25519);
  record.scrub_signature_pqc = std::move(signatures.ml_dsa_65);
  // The signer's id, which may differ from key_id when the record describes keys given by the
  // caller.
  record.scrub_key_id = std::string(signer.key_id());
  // Both timestamps are copied from valid_from, so building a record does not depend on the
  // current time.
  record.scrub_timestamp = record.valid_from;
  record.pqc_completed_at = record.valid_from;
  return record;
}

}  // namespace

// The signer describes itself: its own id and keys go in, without roles. The resulting record's
// key_id and scrub_key_id are therefore the same.
records::KeyRecord build_federation_self_record(const FederationSigner& signer,
                                                std::string_view identity_type,
                                                std::string_view valid_from,
                                                const std::optional<std::string>& valid_until,
                                                const std::vector<TransportHint>& transport_hints) {
  return build_record(signer, signer.key_id(), std::nullopt, std::nullopt, identity_type, {},
                      valid_from, valid_until, transport_hints);
}

// Here the subject's id and keys come from the caller, while signer vouches for them with its
// signature.
records::KeyRecord build_key_record_for_keys(
    const FederationSigner& signer, std::string_view key_id, std::string_view pubkey_ed25519_base64,
    std::string_view pubkey_ml_dsa_65_base64, std::string_view identity_type,
    const std::vector<std::string>& roles, std::string_view valid_from,
    const std::optional<std::string>& valid_until,
    const std::vector<TransportHint>& transport_hints) {
  return build_record(signer, key_id, pubkey_ed25519_base64, pubkey_ml_dsa_65_base64, identity_type,
                      roles, valid_from, valid_until, transport_hints);
}

// Puts the record's primary signature first and the additional ones after it in their stored
// order. The result holds at least one entry, even if that entry's fields are empty.
std::vector<Scrub> all_scrubs(const records::KeyRecord& record) {
  std::vector<Scrub> scrubs;
  scrubs.reserve(1 + record.additional_scrubs.size());
  scrubs.push_back(
      Scrub{record.scrub_key_id, record.scrub_signature_classical, record.scrub_signature_pqc});
  for (const records::ScrubSig& extra : record.additional_scrubs) {
    scrubs.push_back(
        Scrub{extra.scrub_key_id, extra.scrub_signature_classical, extra.scrub_signature_pqc});
  }
  return scrubs;
}

// Works on its own copy of the record, so a caller that passes an lvalue keeps the original
// unchanged when a check throws.
records::KeyRecord append_scrub(records::KeyRecord record, const FederationSigner& signer) {
  const std::string canonical = jcs_canonicalize(record.registration_envelope);
  const std::string recomputed = sha256_hex(canonical);
  // The earlier signatures were made over the content behind this hash. Signing an envelope that
  // no longer matches would join signatures over different contents in one record.
  if (recomputed != record.original_content_hash) {
    throw VerifyCoreError::integrity("append_scrub: recomputed envelope hash " + recomputed +
                                     " != original_content_hash " + record.original_content_hash +
                                     " \u2014 refusing to scrub a tampered partial");
  }
  const std::string anchor(signer.key_id());
  // Looks at the primary scrub as well as the additional ones, so the original signer cannot add a
  // second signature and appear as two.
  for (const Scrub& scrub : all_scrubs(record)) {
    if (scrub.scrub_key_id == anchor) {
      throw VerifyCoreError::integrity("append_scrub: anchor " + anchor +
                                       " has already scrubbed this record");
    }
  }
  // Signs the same canonical bytes as the first signer. The list of additional scrubs lies outside
  // the envelope, so appending to it leaves the hash and the earlier signatures valid.
  HybridSignaturePair signatures = signer.sign_hybrid(bytes_of(canonical));
  record.additional_scrubs.push_back(records::ScrubSig{
      anchor, std::move(signatures.ed25519), std::move(signatures.ml_dsa_65), std::nullopt});
  return record;
}

// Takes the object by value and returns it, so callers can chain additions by moving the object
// through; passing an lvalue without std::move works on a copy.
json::Object with_text_field(json::Object object, std::string name, std::string text) {
  object.set(std::move(name), json::Value(std::move(text)));
  return object;
}

json::Object with_field(json::Object object, std::string name, json::Value value) {
  object.set(std::move(name), std::move(value));
  return object;
}

// A missing ML-DSA-65 key appears as an explicit null, so the view has the same four members for
// every record.
json::Value public_key_view(const records::KeyRecord& record) {
  json::Object view = with_text_field({}, "key_id", record.key_id);
  view = with_text_field(std::move(view), "identity_type", record.identity_type);
  view = with_text_field(std::move(view), "pubkey_ed25519_base64", record.pubkey_ed25519_base64);
  return with_field(std::move(view), "pubkey_ml_dsa_65_base64",
                    record.pubkey_ml_dsa_65_base64 ? json::Value(*record.pubkey_ml_dsa_65_base64)
                                                   : json::Value(nullptr));
}

// Extends public_key_view, so a member added there shows up here too. view holds its own object
// because the value returned by that call ends with the statement. A record without an end gets
// null for valid_until.
json::Value public_key_view_with_expiry(const records::KeyRecord& record) {
  json::Object view = public_key_view(record).as_object();
  return with_field(std::move(view), "valid_until",
                    record.valid_until ? json::Value(base::format_rfc3339(*record.valid_until))
                                       : json::Value(nullptr));
}

}  // namespace fenra::verify
