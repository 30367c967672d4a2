/*
 * Reads custody evidence from JSON that carries no overall tag saying which form it has. Small
 * typed readers are passed as functions to the list and optional helpers to build up each form,
 * and they throw NoFit at the first mismatch. The entry point tries the forms in a fixed order and
 * takes the first that fits. When none does, the caller gets one general error that does not tell
 * which member was wrong.
 */
#include "fenra/records/custody_evidence.hpp"

#include <charconv>
#include <limits>
#include <set>

namespace fenra::records::custody {

namespace {

namespace json = base::json;

// A form does not fit; the reader tries the next one.
struct NoFit {};

// Callers have already established that `object` is a JSON object. A null member counts as present
// here and then fails in the type reader.
const json::Value& required(const json::Value& object, std::string_view key) {
  const json::Value* member = object.find(key);
  if (member == nullptr) throw NoFit{};
  return *member;
}

// Absent or null reads as none.
const json::Value* optional(const json::Value& object, std::string_view key) {
  const json::Value* member = object.find(key);
  return member == nullptr || member->is_null() ? nullptr : member;
}

const json::Value& object_of(const json::Value& value) {
  if (!value.is_object()) throw NoFit{};
  return value;
}

std::string text(const json::Value& value) {
  if (!value.is_string()) throw NoFit{};
  return value.as_string();
}

bool boolean(const json::Value& value) {
  if (!value.is_bool()) throw NoFit{};
  return value.as_bool();
}

// The bound is inclusive. The entire number text must be consumed as decimal digits, so 1.0, 1e2
// and -1 do not fit, nor does a value too large for 64 bits.
std::uint64_t unsigned_integer(const json::Value& value, std::uint64_t max) {
  if (!value.is_number()) throw NoFit{};
  const std::string& digits = value.as_number().text;
  std::uint64_t out = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), out);
  if (ec != std::errc{} || end != digits.data() + digits.size() || out > max) throw NoFit{};
  return out;
}

// Bytes are written as an array of numbers: [1, 255] gives two bytes, [256] does not fit and []
// gives an empty value. The bound of 255 makes the narrowing cast lossless.
Bytes bytes(const json::Value& value) {
  if (!value.is_array()) throw NoFit{};
  Bytes out;
  for (const json::Value& item : value.as_array()) {
    out.push_back(static_cast<std::uint8_t>(unsigned_integer(item, 255)));
  }
  return out;
}

template <typename T, typename Read>
std::vector<T> list(const json::Value& value, Read read) {
  if (!value.is_array()) throw NoFit{};
  std::vector<T> out;
  for (const json::Value& item : value.as_array()) out.push_back(read(item));
  return out;
}

// Just absence and null give none. A member that is present but has the wrong type still throws,
// so a bad optional member rejects the form.
template <typename T, typename Read>
std::optional<T> maybe(const json::Value& object, std::string_view key, Read read) {
  const json::Value* member = optional(object, key);
  if (member == nullptr) return std::nullopt;
  return read(*member);
}

// The forms that admit no key beyond their own.
void only_keys(const json::Value& object, std::initializer_list<std::string_view> keys) {
  const std::set<std::string_view> allowed(keys);
  for (const auto& [key, value] : object.as_object().members()) {
    if (!allowed.contains(key)) throw NoFit{};
  }
}

AndroidAttestation android(const json::Value& v) {
  object_of(v);
  // The values are given by position, so they have to follow the member order of the struct. The
  // same goes for the other readers that return a braced list.
  return {list<Bytes>(required(v, "key_attestation_chain"), bytes),
          maybe<std::string>(v, "play_integrity_token", text),
          boolean(required(v, "strongbox_backed"))};
}

IosAttestation ios(const json::Value& v) {
  object_of(v);
  return {boolean(required(v, "secure_enclave")), maybe<Bytes>(v, "app_attest", bytes),
          maybe<Bytes>(v, "device_check_token", bytes)};
}

PcrValue pcr_value(const json::Value& v) {
  object_of(v);
  return {unsigned_integer(required(v, "index"), std::numeric_limits<std::uint64_t>::max()),
          bytes(required(v, "digest"))};
}

TpmQuoteData tpm_quote(const json::Value& v) {
  object_of(v);
  TpmQuoteData out;
  out.quoted = bytes(required(v, "quoted"));
  out.signature = bytes(required(v, "signature"));
  out.pcr_selection = bytes(required(v, "pcr_selection"));
  out.qualifying_data = bytes(required(v, "qualifying_data"));
  out.pcr_values = maybe<std::vector<PcrValue>>(
      v, "pcr_values", [](const json::Value& l) { return list<PcrValue>(l, pcr_value); });
  out.timestamp =
      unsigned_integer(required(v, "timestamp"), std::numeric_limits<std::uint64_t>::max());
  return out;
}

TpmAttestation tpm(const json::Value& v) {
  object_of(v);
  TpmAttestation out;
  out.tpm_version = text(required(v, "tpm_version"));
  out.manufacturer = text(required(v, "manufacturer"));
  out.discrete = boolean(required(v, "discrete"));
  // The quote may be missing, but once present it must be complete: a quote without its signature
  // makes the evidence not fit.
  out.quote = maybe<TpmQuoteData>(v, "quote", tpm_quote);
  out.ek_cert = maybe<Bytes>(v, "ek_cert", bytes);
  out.ak_public_key = maybe<Bytes>(v, "ak_public_key", bytes);
  return out;
}

SoftwareAttestation software(const json::Value& v) {
  object_of(v);
  return {text(required(v, "key_derivation")), text(required(v, "storage")),
          text(required(v, "security_warning"))};
}

ExternalSecureElementAttestation secure_element(const json::Value& v) {
  object_of(v);
  ExternalSecureElementAttestation out;
  out.hardware_class = text(required(v, "hardware_class"));
  out.attestation_cert_der = bytes(required(v, "attestation_cert_der"));
  out.attestation_chain_der = list<Bytes>(required(v, "attestation_chain_der"), bytes);
  out.firmware = maybe<std::string>(v, "firmware", text);
  out.serial = maybe<std::uint32_t>(v, "serial", [](const json::Value& n) {
    // The bound passed to unsigned_integer keeps this cast from losing bits.
    return static_cast<std::uint32_t>(
        unsigned_integer(n, std::numeric_limits<std::uint32_t>::max()));
  });
  out.fips_certified = boolean(required(v, "fips_certified"));
  out.touch_always = boolean(required(v, "touch_always"));
  return out;
}

PlatformAttestation platform(const json::Value& v) {
  object_of(v);
  const auto& members = v.as_object().members();
  // The single member's name picks the reader, as in {"Tpm": {...}}. Names are matched exactly, so
  // "tpm" does not fit, and neither does an object with two platforms.
  if (members.size() != 1) throw NoFit{};
  const auto& [name, record] = members.front();
  if (name == "Android") return android(record);
  if (name == "Ios") return ios(record);
  if (name == "Tpm") return tpm(record);
  if (name == "Software") return software(record);
  if (name == "ExternalSecureElement") return secure_element(record);
  throw NoFit{};
}

// Members beyond the two read here are tolerated, which is also true of generation_form. The last
// two forms refuse them through only_keys.
HardwareCustodyEvidence platform_form(const json::Value& v) {
  HardwareCustodyEvidence out{platform(required(v, "platform_attestation")), {}};
  try {
    // The time is parsed while matching, so an unreadable one has to become NoFit. Otherwise the
    // exception would escape and the remaining forms would not be tried.
    out.nonce_captured_at = base::parse_rfc3339(text(required(v, "nonce_captured_at")));
  } catch (const base::InstantParseError&) {
    throw NoFit{};
  }
  return out;
}

GenerationCustodyEnvelope envelope(const json::Value& v) {
  object_of(v);
  GenerationCustodyEnvelope out;
  out.custody_tier = text(required(v, "custody_tier"));
  out.holder_key_id = text(required(v, "holder_key_id"));
  out.ed25519_public_key_base64 = text(required(v, "ed25519_public_key_base64"));
  out.mldsa65_public_key_sha256 = text(required(v, "mldsa65_public_key_sha256"));
  out.yubikey_piv_attestation_9c_sha256 = text(required(v, "yubikey_piv_attestation_9c_sha256"));
  out.yubikey_attestation_chain_sha256 =
      list<std::string>(required(v, "yubikey_attestation_chain_sha256"), text);
  out.signed_at = text(required(v, "signed_at"));
  return out;
}

// Checks shape alone. The times, digests, signatures and hex texts are kept as strings and are
// neither parsed nor compared here.
GenerationCustodyAttestation generation_form(const json::Value& v) {
  GenerationCustodyAttestation out;
  out.schema = text(required(v, "schema"));
  out.kind = text(required(v, "kind"));
  out.key_id = text(required(v, "key_id"));
  out.created_at = text(required(v, "created_at"));
  const json::Value& body = object_of(required(v, "body"));
  out.body.signed_envelope = envelope(required(body, "signed_envelope"));
  out.body.ed25519_signature_base64 = text(required(body, "ed25519_signature_base64"));
  out.body.yubikey_piv_attestation_9c_hex = text(required(body, "yubikey_piv_attestation_9c_hex"));
  out.body.yubikey_attestation_chain_hex =
      list<std::string>(required(body, "yubikey_attestation_chain_hex"), text);
  // The one optional member of this form; its absence or null still fits.
  out.body.mldsa65_signature_base64 = maybe<std::string>(body, "mldsa65_signature_base64", text);
  return out;
}

// The challenge policy is a closed set of one word, "generation_only". The evidence is buffered
// untagged content, so the word also comes as a one-member object whose value is null, or as its
// index (0; there is no catch-all, so any other index does not fit).
bool challenge_policy(const json::Value& value) {
  constexpr std::string_view kGenerationOnly = "generation_only";
  if (value.is_string()) return value.as_string() == kGenerationOnly;
  // With a bound of 0, another index throws NoFit instead of returning false. The result is the
  // same, because the caller turns false into NoFit.
  if (value.is_number()) return unsigned_integer(value, 0) == 0;
  if (!value.is_object() || value.as_object().size() != 1) return false;
  const auto& member = value.as_object().members().front();
  return member.first == kGenerationOnly && member.second.is_null();
}

AndroidGenerationCustody android_generation_form(const json::Value& v) {
  // Checked first, so an object with one extra key is rejected even if the three expected members
  // are well formed.
  only_keys(v, {"android_key_attestation_leaf_hex", "android_key_attestation_chain_hex",
                "challenge_policy"});
  AndroidGenerationCustody out{
      text(required(v, "android_key_attestation_leaf_hex")),
      list<std::string>(required(v, "android_key_attestation_chain_hex"), text)};
  if (!challenge_policy(required(v, "challenge_policy"))) throw NoFit{};
  return out;
}

SoftwareOnlyTestMarker test_marker_form(const json::Value& v) {
  only_keys(v, {"tier", "test_anchor"});
  if (text(required(v, "tier")) != "SoftwareOnly_TEST") throw NoFit{};
  // Either boolean fits. The value is handed on and not judged here.
  return {boolean(required(v, "test_anchor"))};
}

// Turns a mismatch into an empty result so that the next form can be tried. Exceptions other than
// NoFit pass through.
template <typename Form>
std::optional<AttestationEvidence> fit(const json::Value& value, Form form) {
  try {
    return AttestationEvidence(form(value));
  } catch (const NoFit&) {
    return std::nullopt;
  }
}

}  // namespace

EvidenceReadError::EvidenceReadError()
    : base::Error("data did not match any variant of untagged enum AttestationEvidence") {}

AttestationEvidence parse_attestation_evidence(const base::json::Value& value) {
  // The form readers look members up on this value straight away, so a non-object has to be turned
  // away first.
  if (!value.is_object()) throw EvidenceReadError();
  // Order matters because this form tolerates extra members: an object with valid
  // platform_attestation and nonce_captured_at is read as this form even if it also holds the
  // members of a later one.
  if (auto read = fit(value, platform_form)) return *read;
  if (auto read = fit(value, generation_form)) return *read;
  if (auto read = fit(value, android_generation_form)) return *read;
  if (auto read = fit(value, test_marker_form)) return *read;
  throw EvidenceReadError();
}

}  // namespace fenra::records::custody
