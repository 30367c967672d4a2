/*
 * Seals secrets under the active master key and recalls, detects, forgets and re-encrypts them.
 * Each sealing draws a fresh salt and nonce and derives its own key from the master; opening a
 * stored row derives that key again from the master its row names. Master key bytes are held in a
 * key store shared within the process, looked up by reference: a missing hardware key can be
 * derived again, a missing software key cannot. Changing keys takes two steps, first staging the
 * new key, then reencrypt_all, which moves the rows and switches keys if none failed.
 */
#include "fenra/engine/secrets/secrets_service.hpp"

// Must stand before the include: it selects PCRE2's 8-bit functions, so the lengths and offsets
// below are in bytes.
#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <utility>

#include "fenra/base/encoding.hpp"
#include "fenra/base/json/reader.hpp"
#include "fenra/base/json/writer.hpp"
#include "fenra/base/log.hpp"
#include "fenra/crypto/rng.hpp"
#include "fenra/crypto/secret.hpp"
#include "fenra/crypto/uuid.hpp"
#include "fenra/engine/engine.hpp"
#include "fenra/engine/secrets/secrets_crypto.hpp"
#include "fenra/store/backend.hpp"

namespace fenra::engine::secrets {

namespace sec = store::secrets;
using sec::SecretsError;

namespace {

constexpr std::string_view kLogTarget = "fenra_persist::secrets::service";

ByteView bytes_of(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// Wipes a derived key or key copy when it leaves scope.
struct Wiped {
  // The span only borrows its buffer. Declare the guard after the buffer, so that it is destroyed
  // first, and don't resize the buffer while the guard lives, or the wipe would hit freed memory.
  std::span<std::uint8_t> bytes;
  ~Wiped() { crypto::secure_wipe(bytes.data(), bytes.size()); }
};

// The reason a byte string is not UTF-8, or none.
std::optional<std::string> utf8_fault(ByteView bytes) {
  // `i` stands at the lead byte of a character, whose high bits give the sequence length and whose
  // low bits start the code point. For E2 82 AC the lead leaves 2, the next byte makes it 130 and
  // the last 8364, which is U+20AC.
  std::size_t i = 0;
  while (i < bytes.size()) {
    const std::uint8_t lead = bytes[i];
    std::size_t length = 0;
    char32_t code = 0;
    if (lead < 0x80) {
      ++i;
      continue;
    } else if ((lead & 0xE0) == 0xC0) {
      length = 2;
      code = lead & 0x1F;
    } else if ((lead & 0xF0) == 0xE0) {
      length = 3;
      code = lead & 0x0F;
    } else if ((lead & 0xF8) == 0xF0) {
      length = 4;
      code = lead & 0x07;
    } else {
      // Reached for a continuation byte with no lead before it and for lead bytes of 0xF8 and
      // above.
      return "invalid utf-8 sequence of 1 bytes from index " + std::to_string(i);
    }
    // Checked before the loop so that it can't read past the end. A character cut off at the end
    // is therefore reported as incomplete, even if one of its remaining bytes is also wrong.
    if (i + length > bytes.size()) {
      return "incomplete utf-8 byte sequence from index " + std::to_string(i);
    }
    for (std::size_t k = 1; k < length; ++k) {
      // Continuation bytes have the form 10xxxxxx. On a mismatch `k` is the number of bytes that
      // were still good, the lead included.
      if ((bytes[i + k] & 0xC0) != 0x80) {
        return "invalid utf-8 sequence of " + std::to_string(k) + " bytes from index " +
               std::to_string(i);
      }
      code = (code << 6) | (bytes[i + k] & 0x3F);
    }
    // The smallest code point each length may carry. It catches overlong forms: C0 80 decodes to 0
    // in two bytes, which is below 0x80. Surrogates and values above 0x10FFFF are refused in the
    // same test.
    const char32_t minimum = length == 2 ? 0x80 : length == 3 ? 0x800 : 0x10000;
    if (code < minimum || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) {
      return "invalid utf-8 sequence of " + std::to_string(length) + " bytes from index " +
             std::to_string(i);
    }
    i += length;
  }
  return std::nullopt;
}

// One catalog entry as detection uses it.
struct CatalogPattern {
  std::string regex;
  std::string description;
  // An entry that leaves out `sensitivity` keeps this High.
  sec::Sensitivity sensitivity = sec::Sensitivity::High;
  std::vector<std::string> actions;
};

// A config that is not an object, or has no `patterns`, gives an empty catalog, so detection then
// finds nothing. Anything present but of the wrong shape refuses the whole catalog, as an internal
// error naming the config, because the config comes from the store and not from the caller.
std::vector<CatalogPattern> decode_catalog(const sec::FilterConfig& config) {
  const base::json::Value* patterns =
      config.config_value.is_object() ? config.config_value.find("patterns") : nullptr;
  std::vector<CatalogPattern> out;
  if (patterns == nullptr) return out;
  const auto refuse = [&](const std::string& reason) {
    return SecretsError::internal("filter config patterns decode (config_id=" + config.config_id +
                                  "): " + reason);
  };
  if (!patterns->is_array()) throw refuse("invalid type: expected a sequence");
  for (const auto& entry : patterns->as_array()) {
    if (!entry.is_object()) throw refuse("invalid type: expected struct CatalogPattern");
    CatalogPattern pattern;
    // Flags, not emptiness, decide whether a field is missing, so an empty regex or description in
    // the config is accepted here.
    bool has_regex = false;
    bool has_description = false;
    for (const auto& [key, value] : entry.as_object()) {
      // The id is checked for its type and then dropped; detection doesn't use it. Unknown members
      // fall through all the branches and are ignored.
      if (key == "pattern_id") {
        if (!value.is_string() && !value.is_null()) throw refuse("invalid type for `pattern_id`");
      } else if (key == "regex") {
        if (!value.is_string()) throw refuse("invalid type for `regex`: expected a string");
        pattern.regex = value.as_string();
        has_regex = true;
      } else if (key == "description") {
        if (!value.is_string()) throw refuse("invalid type for `description`: expected a string");
        pattern.description = value.as_string();
        has_description = true;
      } else if (key == "sensitivity") {
        // A value that is not a string and a word that is not known both end up empty here and get
        // the same refusal.
        const auto word =
            value.is_string() ? sec::sensitivity_from_word(value.as_string()) : std::nullopt;
        if (!word) {
          throw refuse(
              "unknown variant for `sensitivity`, expected one of `low`, `medium`, "
              "`high`, `critical`");
        }
        pattern.sensitivity = *word;
      } else if (key == "auto_decapsulate_for_actions") {
        if (!value.is_array()) throw refuse("invalid type for `auto_decapsulate_for_actions`");
        for (const auto& action : value.as_array()) {
          if (!action.is_string()) throw refuse("invalid type for `auto_decapsulate_for_actions`");
          pattern.actions.push_back(action.as_string());
        }
      }
    }
    if (!has_regex) throw refuse("missing field `regex`");
    if (!has_description) throw refuse("missing field `description`");
    out.push_back(std::move(pattern));
  }
  return out;
}

struct CodeDeleter {
  void operator()(pcre2_code* code) const noexcept { pcre2_code_free(code); }
};
struct MatchDataDeleter {
  void operator()(pcre2_match_data* data) const noexcept { pcre2_match_data_free(data); }
};

// The distinct matches of `pattern` in `text`, non-overlapping, leftmost first, in order of
// first occurrence. An empty match advances by one character so the scan always ends.
std::vector<std::string> distinct_matches(const CatalogPattern& pattern, const std::string& text) {
  int error_code = 0;
  PCRE2_SIZE error_offset = 0;
  // With UTF and UCP set, a dot matches a whole character, and classes such as \w and \d follow
  // Unicode properties and not ASCII alone. The deleter frees the compiled code on every way out,
  // exceptions included.
  std::unique_ptr<pcre2_code, CodeDeleter> code(
      pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.regex.data()), pattern.regex.size(),
                    PCRE2_UTF | PCRE2_UCP, &error_code, &error_offset, nullptr));
  if (!code) {
    PCRE2_UCHAR message[256];
    pcre2_get_error_message(error_code, message, sizeof message);
    throw SecretsError::internal(
        "filter pattern regex compile (description=" + pattern.description + "): " +
        reinterpret_cast<const char*>(message) + " at offset " + std::to_string(error_offset));
  }
  // Sized from the pattern, so there is room for all its groups and pcre2_match can't return 0 for
  // too small a result vector. That leaves negative codes as the only failures below.
  std::unique_ptr<pcre2_match_data, MatchDataDeleter> data(
      pcre2_match_data_create_from_pattern(code.get(), nullptr));
  std::vector<std::string> out;
  std::size_t start = 0;
  // The bound includes text.size(), so an empty match at the very end is still tried: `a*` on an
  // empty text gives one empty match.
  while (start <= text.size()) {
    // The whole text is passed with a start offset, not a cut-off tail, so anchors and lookbehind
    // see what precedes `start`. PCRE2 also checks that the text is valid UTF-8, and text that is
    // not ends in the error below instead of a missed match.
    const int rc = pcre2_match(code.get(), reinterpret_cast<PCRE2_SPTR>(text.data()), text.size(),
                               start, 0, data.get(), nullptr);
    if (rc < 0) {
      if (rc == PCRE2_ERROR_NOMATCH) break;
      PCRE2_UCHAR message[256];
      pcre2_get_error_message(rc, message, sizeof message);
      throw SecretsError::internal(
          "filter pattern regex match (description=" + pattern.description +
          "): " + reinterpret_cast<const char*>(message));
    }
    const PCRE2_SIZE* span = pcre2_get_ovector_pointer(data.get());
    // The first pair of offsets spans the whole match. Groups in the pattern are not looked at, so
    // whatever the regex matches around a secret is taken as part of it.
    std::string found = text.substr(span[0], span[1] - span[0]);
    if (std::find(out.begin(), out.end(), found) == out.end()) out.push_back(std::move(found));
    if (span[1] > span[0]) {
      start = span[1];
    } else {
      // Step over one whole UTF-8 character after an empty match.
      start = span[1] + 1;
      while (start < text.size() && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) {
        ++start;
      }
    }
  }
  return out;
}

// Plain non-overlapping left-to-right replacement of every occurrence; an empty needle puts the
// replacement between every pair of characters and at both ends.
std::string replace_all(const std::string& text, const std::string& needle,
                        const std::string& replacement) {
  std::string out;
  // find would match an empty needle at every position without moving on, so this case is walked
  // by characters. "ab" with "-" becomes "-a-b-", and the inner loop keeps a multi-byte character
  // in one piece.
  if (needle.empty()) {
    out += replacement;
    for (std::size_t i = 0; i < text.size();) {
      std::size_t length = 1;
      while (i + length < text.size() &&
             (static_cast<unsigned char>(text[i + length]) & 0xC0) == 0x80) {
        ++length;
      }
      out.append(text, i, length);
      out += replacement;
      i += length;
    }
    return out;
  }
  std::size_t from = 0;
  // The search runs over the original text and resumes after the needle, so inserted replacements
  // are not searched again. In "aaa" the needle "aa" is replaced once and the last "a" is copied
  // by the final append.
  for (std::size_t at; (at = text.find(needle, from)) != std::string::npos;
       from = at + needle.size()) {
    out.append(text, from, at - from);
    out += replacement;
  }
  out.append(text, from, std::string::npos);
  return out;
}

}  // namespace

// Instants that are not set are written as null, so readers find the same members whether or not a
// rotation or filter update has happened.
base::json::Value service_stats_json(const SecretsServiceStats& stats) {
  const auto instant = [](const std::optional<base::Instant>& value) {
    return value ? base::json::Value(base::format_rfc3339(*value)) : base::json::Value(nullptr);
  };
  base::json::Object out;
  out.push_back("total_secrets", base::json::Value(stats.counts.total_secrets));
  out.push_back("active_filters", base::json::Value(stats.counts.active_filters));
  out.push_back("filter_matches_today", base::json::Value(stats.counts.filter_matches_today));
  out.push_back("last_filter_update", instant(stats.counts.last_filter_update));
  out.push_back("encryption_enabled", stats.encryption_enabled);
  out.push_back("hardware_key_active", stats.hardware_key_active);
  out.push_back("last_rotation", instant(stats.counts.last_rotation));
  out.push_back("rotation_count", base::json::Value(stats.counts.rotation_count));
  return out;
}

base::json::Value detection_result_json(const DetectionResult& result) {
  base::json::Array refs;
  for (const auto& reference : result.refs) refs.push_back(sec::secret_reference_json(reference));
  base::json::Object out;
  out.push_back("filtered_text", result.filtered_text);
  out.push_back("refs", std::move(refs));
  return out;
}

FilterUpdateRequest decode_filter_update_request(std::string_view updates_json) {
  std::optional<std::string> config_id;
  std::optional<base::json::Value> new_config;
  constexpr std::string_view kNames[] = {"config_id", "new_config"};
  for (const auto& [key, value] :
       sec::read_struct_members(updates_json, "struct FilterUpdateRequest", kNames, 2)) {
    if (key == "config_id") {
      if (!value.is_string()) {
        throw SecretsError::invalid_argument("invalid type for `config_id`: expected a string");
      }
      config_id = value.as_string();
    } else if (key == "new_config") {
      // Stored with the members of every object in byte order of their keys.
      new_config = base::json::parse(base::json::write_compact_sorted(value));
    }
  }
  if (!config_id) throw SecretsError::invalid_argument("missing field `config_id`");
  // Only absence is refused here: a `new_config` of null has been parsed into a value and passes.
  if (!new_config) throw SecretsError::invalid_argument("missing field `new_config`");
  return FilterUpdateRequest{std::move(*config_id), std::move(*new_config)};
}

DecapsulationContext decode_decapsulation_context(std::string_view ctx_json) {
  constexpr std::string_view kNames[] = {"action_type", "accessor", "purpose", "trace_id",
                                         "thought_id"};
  DecapsulationContext out;
  // One flag for each of the first three entries of kNames, in that order. They are separate from
  // the texts because an empty string counts as given.
  bool seen[3] = {false, false, false};
  for (const auto& [key, value] :
       sec::read_struct_members(ctx_json, "struct DecapsulationContext", kNames, 3)) {
    const auto required = [&](std::string& into, bool& flag) {
      if (!value.is_string()) {
        throw SecretsError::invalid_argument("invalid type for `" + std::string(key) + "`: expected a string");
      }
      into = value.as_string();
      flag = true;
    };
    // A null leaves the optional unset, the same as leaving the member out; any other value that
    // is not a string is refused.
    const auto optional = [&](std::optional<std::string>& into) {
      if (value.is_null()) return;
      if (!value.is_string()) {
        throw SecretsError::invalid_argument("invalid type for `" + std::string(key) + "`: expected a string");
      }
      into = value.as_string();
    };
    if (key == "action_type") {
      required(out.action_type, seen[0]);
    } else if (key == "accessor") {
      required(out.accessor, seen[1]);
    } else if (key == "purpose") {
      required(out.purpose, seen[2]);
    } else if (key == "trace_id") {
      optional(out.trace_id);
    } else if (key == "thought_id") {
      optional(out.thought_id);
    }
  }
  for (std::size_t i = 0; i < 3; ++i) {
    if (!seen[i]) {
      throw SecretsError::invalid_argument("missing field `" + std::string(kNames[i]) + "`");
    }
  }
  return out;
}

// The chunk size is raised to at least 1, because reencrypt_all takes row indexes modulo it and
// zero would divide by zero.
SecretsService::SecretsService(std::shared_ptr<const sec::SecretsStore> store,
                               std::shared_ptr<const HardwareMasterSource> hardware,
                               std::size_t reencrypt_chunk_rows)
    : store_(std::move(store)),
      hardware_(std::move(hardware)),
      reencrypt_chunk_rows_(std::max<std::size_t>(reencrypt_chunk_rows, 1)) {}

// Adds to a hardware refusal the note that the software master key stays in use. Only errors of
// the HardwareKeyUnavailable kind are rewritten; others, such as a crypto failure, pass through
// unchanged. `create` is handed on and decides whether a missing seed may be minted.
HardwareMasterSource::Derived SecretsService::hardware_secrets_master_key(bool create) const {
  constexpr std::string_view kKeeping = " \u2014 keeping the software master key";
  if (!hardware_) {
    throw SecretsError::hardware_unavailable(
        "no hardware-backed secure storage on this platform (no TPM / Keystore / Secure "
        "Enclave)" +
        std::string(kKeeping));
  }
  try {
    return hardware_->derive(kHardwareMasterContext, create);
  } catch (const SecretsError& error) {
    if (error.kind() != SecretsError::Kind::HardwareKeyUnavailable) throw;
    throw SecretsError::hardware_unavailable(error.detail() + std::string(kKeeping));
  }
}

// Takes the store's active row and finds its bytes, first in the process's key store, then for a
// hardware key by deriving them again. A software key that is not held can't be recovered and ends
// in an error. The returned bytes belong to the caller, who must wipe them, as the callers here do
// with Wiped.
ActiveMasterKey SecretsService::active_master_key() const {
  const sec::MasterKeyRow row = store_->active_master_key_row();
  ActiveMasterKey out{row.key_ref, row.key_kind, row.descriptor, {}};
  if (auto held = lookup_software_key(row.key_ref)) {
    out.bytes = *held;
    crypto::secure_wipe(held->data(), held->size());
    return out;
  }
  if (row.key_kind == "hardware") {
    // A recorded hardware master is derived again, never minted: a new seed would be a
    // different key.
    HardwareMasterSource::Derived derived = hardware_secrets_master_key(false);
    // Kept under the row's reference, so the next call finds the key by lookup and doesn't open
    // the hardware storage again.
    store_software_key(row.key_ref, derived.key);
    out.bytes = derived.key;
    crypto::secure_wipe(derived.key.data(), derived.key.size());
    return out;
  }
  throw SecretsError::crypto("active master key " + row.key_ref +
                             " has no in-memory bytes \u2014 restart cleared the in-process key "
                             "store");
}

void SecretsService::log_quietly(const sec::AccessLogRecord& record) const {
  try {
    store_->record_secret_access(record);
  } catch (const std::exception&) {
    // The log is an audit trail for people: a failed append never changes the operation.
  }
}

// Returns base64 of salt, nonce and ciphertext joined in that order, and stores no secret row. The
// form names no master key, so direct_decrypt can open it only while the same master key is
// active.
std::string SecretsService::direct_encrypt(std::string_view plaintext) const {
  ActiveMasterKey master = active_master_key();
  Wiped wipe_master{master.bytes};
  const Bytes salt = generate_secret_salt();
  const Bytes nonce = generate_secret_nonce();
  Bytes key = derive_secret_key(master.bytes, salt);
  Wiped wipe_key{key};
  const Bytes sealed = aes_gcm_encrypt(key, nonce, bytes_of(plaintext));
  Bytes form;
  // direct_decrypt cuts the form at these same fixed lengths, so the order and the sizes are a
  // format: changing them makes values already handed out unreadable.
  form.reserve(salt.size() + nonce.size() + sealed.size());
  form.insert(form.end(), salt.begin(), salt.end());
  form.insert(form.end(), nonce.begin(), nonce.end());
  form.insert(form.end(), sealed.begin(), sealed.end());
  std::string encoded = base::base64_encode(form);
  sec::AccessLogRecord record;
  record.accessor = "direct";
  record.operation = sec::AccessOperation::Encrypt;
  record.purpose = "direct encrypt";
  record.success = true;
  log_quietly(record);
  return encoded;
}

std::string SecretsService::direct_decrypt(std::string_view sealed_base64) const {
  Bytes form;
  try {
    form = base::base64_decode(sealed_base64);
  } catch (const std::exception& error) {
    throw SecretsError::invalid_argument(std::string("base64 decode: ") + error.what());
  }
  // Guards the subspan calls below, which need at least salt and nonce to be there. A form of
  // exactly that length passes with an empty sealed part, and it is left to the decryption to
  // refuse it.
  if (form.size() < kSecretSaltBytes + kSecretNonceBytes) {
    throw SecretsError::invalid_argument("ciphertext too short: " + std::to_string(form.size()) +
                                         " bytes");
  }
  // The three parts are views into `form`, which must stay alive and unchanged until the
  // decryption is done.
  const ByteView all(form);
  const ByteView salt = all.subspan(0, kSecretSaltBytes);
  const ByteView nonce = all.subspan(kSecretSaltBytes, kSecretNonceBytes);
  const ByteView sealed = all.subspan(kSecretSaltBytes + kSecretNonceBytes);
  ActiveMasterKey master = active_master_key();
  Wiped wipe_master{master.bytes};
  Bytes key = derive_secret_key(master.bytes, salt);
  Wiped wipe_key{key};
  Bytes plain = aes_gcm_decrypt(key, nonce, sealed);
  Wiped wipe_plain{plain};
  // The result is handed out as text, so plaintext that is not valid UTF-8 is refused, even though
  // it decrypted correctly. `plain` is wiped in either case.
  if (auto fault = utf8_fault(plain)) {
    throw SecretsError::internal("ciphertext not utf8: " + *fault);
  }
  std::string text(plain.begin(), plain.end());
  sec::AccessLogRecord record;
  record.accessor = "direct";
  record.operation = sec::AccessOperation::Decrypt;
  record.purpose = "direct decrypt";
  record.success = true;
  log_quietly(record);
  return text;
}

// Seals the plaintext completely before asking the store, which then answers whether it kept the
// claim or the secret was already claimed. In the second case the sealing done here is dropped,
// and the reference returned is the one the store answered with.
sec::ClaimOutcome SecretsService::try_claim_secret(std::string_view plaintext,
                                                   std::string_view description,
                                                   sec::Sensitivity sensitivity,
                                                   const std::vector<std::string>& actions,
                                                   std::string_view accessor) const {
  ActiveMasterKey master = active_master_key();
  Wiped wipe_master{master.bytes};
  sec::SealedClaim claim;
  // The digest is keyed with the master's bytes, so the claim carries something to compare
  // plaintexts by without carrying the plaintext itself.
  claim.content_hmac = compute_content_hmac(master.bytes, plaintext);
  try {
    claim.secret_uuid = crypto::random_uuid_v4();
  } catch (const std::exception& error) {
    throw SecretsError::crypto(std::string("random: ") + error.what());
  }
  claim.salt = generate_secret_salt();
  claim.nonce = generate_secret_nonce();
  Bytes key = derive_secret_key(master.bytes, claim.salt);
  Wiped wipe_key{key};
  claim.encrypted_value = aes_gcm_encrypt(key, claim.nonce, bytes_of(plaintext));
  claim.encryption_key_ref = master.key_ref;
  claim.description = std::string(description);
  claim.sensitivity = sensitivity;
  claim.auto_decapsulate_actions = actions;
  claim.accessor = std::string(accessor);
  sec::ClaimOutcome outcome = store_->claim_sealed_secret(claim);
  sec::AccessLogRecord record;
  record.accessor = std::string(accessor);
  record.operation = sec::AccessOperation::Store;
  // Logs the UUID from the answer, not the one drawn above, since for a secret already claimed the
  // two can differ.
  record.secret_uuid = outcome.reference.uuid;
  record.purpose = std::string(outcome.stored ? "try_claim_secret stored: "
                                              : "try_claim_secret already_claimed: ") +
                   std::string(description);
  record.success = true;
  log_quietly(record);
  return outcome;
}

// Runs the catalog's patterns in order over the text, claims each distinct match as a secret and
// puts a placeholder with the secret's UUID and description in its place. The refs follow the
// order in which the matches were claimed. An error part-way returns no text, but claims already
// made stay in the store.
DetectionResult SecretsService::process_incoming_text(std::string_view text,
                                                      std::string_view source_message_id,
                                                      std::string_view accessor) const {
  base::log::debug(kLogTarget, "process_incoming_text begin",
                   {{"source_message_id", source_message_id}});
  const sec::FilterConfig config = store_->get_filter_config();
  // The whole catalog is decoded before the first claim, so a malformed entry stops the call with
  // nothing stored. A regex that doesn't compile shows up only when its pattern is reached, after
  // the secrets of earlier patterns have been claimed.
  const std::vector<CatalogPattern> catalog = decode_catalog(config);
  DetectionResult result;
  result.filtered_text = std::string(text);
  for (const CatalogPattern& pattern : catalog) {
    // Matches are all collected before any replacement; the working text already carries the
    // placeholders of earlier patterns, which later patterns may match inside.
    const std::vector<std::string> found = distinct_matches(pattern, result.filtered_text);
    for (const std::string& secret : found) {
      // The claim comes before the replacement, because the placeholder needs the UUID the store
      // answers with.
      sec::ClaimOutcome outcome = try_claim_secret(secret, pattern.description, pattern.sensitivity,
                                                   pattern.actions, accessor);
      const std::string placeholder =
          "{SECRET:" + outcome.reference.uuid + ":" + outcome.reference.description + "}";
      // Replaces the string wherever it occurs, not only where the pattern matched. If `k1` was
      // matched once but stands in the text twice, both places get the same placeholder, which is
      // why one claim for each distinct match is enough.
      result.filtered_text = replace_all(result.filtered_text, secret, placeholder);
      result.refs.push_back(std::move(outcome.reference));
    }
  }
  base::log::debug(kLogTarget, "process_incoming_text done",
                   {{"source_message_id", source_message_id},
                    {"detected_count", static_cast<std::uint64_t>(result.refs.size())}});
  return result;
}

SecretsServiceStats SecretsService::get_service_stats() const {
  SecretsServiceStats stats;
  stats.counts = store_->stats_counts();
  // Only the key lookup is forgiven. A failure of stats_counts above still reaches the caller,
  // while a missing key leaves the two key fields at their defaults.
  try {
    ActiveMasterKey master = active_master_key();
    crypto::secure_wipe(master.bytes.data(), master.bytes.size());
    stats.encryption_enabled = true;
    stats.hardware_key_active = master.key_kind == "hardware";
  } catch (const SecretsError&) {
    // No usable key: the statistics say so instead of failing.
  }
  return stats;
}

bool SecretsService::is_healthy() const {
  // Stands outside the try, so an exception from the store's probe reaches the caller. The answer
  // false is kept for a store that responds but has no usable master key.
  store_->probe();
  try {
    ActiveMasterKey master = active_master_key();
    crypto::secure_wipe(master.bytes.data(), master.bytes.size());
    return true;
  } catch (const SecretsError&) {
    return false;
  }
}

// All three members are written in every case, with null for an absent text, so a reader can tell
// "not found" from "found but not opened" by `found` and `error`.
base::json::Value recall_result_json(const SecretRecallResult& result) {
  const auto text = [](const std::optional<std::string>& value) {
    return value ? base::json::Value(*value) : base::json::Value(nullptr);
  };
  base::json::Object out;
  out.push_back("found", result.found);
  out.push_back("value", text(result.value));
  out.push_back("error", text(result.error));
  return out;
}

// Checks types and presence only. An empty `secret_uuid` or `value` passes here and is refused by
// store_detected_secret, which also checks that the UUID is valid.
DetectedSecret decode_detected_secret(std::string_view payload_json) {
  DetectedSecret out;
  const auto text = [](const base::json::Value& value, std::string_view name) {
    if (!value.is_string()) {
      throw SecretsError::invalid_argument("invalid type for `" + std::string(name) +
                                           "`: expected a string");
    }
    return value.as_string();
  };
  // For the optional fields null means the same as leaving the member out.
  const auto optional_text = [&](const base::json::Value& value, std::string_view name) {
    return value.is_null() ? std::optional<std::string>() : text(value, name);
  };
  // The positions follow kRequired below, which repeats the first five entries of kNames. A new
  // required field has to be added in the same place in each of them.
  bool seen[5] = {false, false, false, false, false};
  constexpr std::string_view kNames[] = {
      "secret_uuid",       "value",        "description",       "sensitivity",
      "detected_pattern",  "context_hint", "source_message_id", "auto_decapsulate_for_actions",
      "manual_access_only"};
  for (const auto& [key, value] :
       sec::read_struct_members(payload_json, "struct DetectedSecret", kNames, 5)) {
    if (key == "secret_uuid") {
      out.secret_uuid = text(value, key);
      seen[0] = true;
    } else if (key == "value") {
      out.value = text(value, key);
      seen[1] = true;
    } else if (key == "description") {
      out.description = text(value, key);
      seen[2] = true;
    } else if (key == "sensitivity") {
      const auto level =
          value.is_string() ? sec::sensitivity_from_word(value.as_string()) : std::nullopt;
      if (!level) {
        throw SecretsError::invalid_argument(
            "unknown variant for `sensitivity`, expected one of `low`, `medium`, `high`, "
            "`critical`");
      }
      out.sensitivity = *level;
      seen[3] = true;
    } else if (key == "detected_pattern") {
      out.detected_pattern = text(value, key);
      seen[4] = true;
    } else if (key == "context_hint") {
      out.context_hint = optional_text(value, key);
    } else if (key == "source_message_id") {
      out.source_message_id = optional_text(value, key);
    } else if (key == "auto_decapsulate_for_actions") {
      if (!value.is_array()) {
        throw SecretsError::invalid_argument(
            "invalid type for `auto_decapsulate_for_actions`: expected a sequence");
      }
      for (const auto& action : value.as_array()) {
        out.auto_decapsulate_for_actions.push_back(text(action, key));
      }
    } else if (key == "manual_access_only") {
      if (!value.is_bool()) {
        throw SecretsError::invalid_argument(
            "invalid type for `manual_access_only`: expected a boolean");
      }
      out.manual_access_only = value.as_bool();
    }
  }
  constexpr const char* kRequired[] = {"secret_uuid", "value", "description", "sensitivity",
                                       "detected_pattern"};
  // Runs after all members are read, so their order in the JSON doesn't matter. Only the first
  // missing field, in kRequired's order, is named.
  for (int i = 0; i < 5; ++i) {
    if (!seen[i]) {
      throw SecretsError::invalid_argument("missing field `" + std::string(kRequired[i]) + "`");
    }
  }
  return out;
}

base::json::Value detected_outcome_json(const sec::DetectedOutcome& outcome) {
  base::json::Object out;
  out.push_back("outcome",
                outcome.kind == sec::DetectedOutcome::Kind::Stored ? "stored" : "already_claimed");
  out.push_back("ref", sec::secret_reference_json(outcome.reference));
  return out;
}

namespace {

// The plaintext of a sealed row under the master key its row names, looked up in this
// process's key store alone (a hardware key is not derived again here).
Bytes row_key(const sec::SealedRow& row) {
  // The lookup hands back a copy, which is wiped here once the row's own key has been derived. The
  // caller has to wipe the key it gets.
  auto master = lookup_software_key(row.encryption_key_ref);
  if (!master) {
    throw SecretsError::crypto("master key " + row.encryption_key_ref + " unavailable in-process");
  }
  Wiped wipe_master{*master};
  return derive_secret_key(*master, row.salt);
}

// Opens the row with the key its `encryption_key_ref` names, which need not be the active one.
// That is why rows sealed before a rotation still open as long as their old key is held.
Bytes open_sealed_row(const sec::SealedRow& row) {
  Bytes key = row_key(row);
  Wiped wipe_key{key};
  return aes_gcm_decrypt(key, row.nonce, row.encrypted_value);
}

// A new master key's reference: a random version-4 UUID.
std::string fresh_key_ref() {
  try {
    return crypto::random_uuid_v4();
  } catch (const std::exception& error) {
    throw SecretsError::internal(std::string("could not retrieve random bytes for uuid: ") +
                                 error.what());
  }
}

// Fills the common fields of an audit record. `error` stays unset, and callers that report a
// failure add it before logging.
sec::AccessLogRecord access(std::string_view accessor, sec::AccessOperation operation,
                            std::optional<std::string> secret_uuid,
                            std::optional<std::string> purpose, bool success) {
  sec::AccessLogRecord record;
  record.accessor = std::string(accessor);
  record.operation = operation;
  record.secret_uuid = std::move(secret_uuid);
  record.purpose = std::move(purpose);
  record.success = success;
  return record;
}

}  // namespace

// Seals the value as a row of its own and stores it under the caller's key, which retrieve_secret
// later uses as the description to look up. Each call draws a new UUID, and retrieval asks for the
// newest row with that description.
void SecretsService::store_secret(std::string_view key, std::string_view value,
                                  std::string_view accessor) const {
  sec::SealedRow row;
  try {
    row.secret_uuid = crypto::random_uuid_v4();
  } catch (const std::exception& error) {
    throw SecretsError::crypto(std::string("random: ") + error.what());
  }
  ActiveMasterKey master = active_master_key();
  Wiped wipe_master{master.bytes};
  row.salt = generate_secret_salt();
  row.nonce = generate_secret_nonce();
  Bytes sealing_key = derive_secret_key(master.bytes, row.salt);
  Wiped wipe_key{sealing_key};
  row.encrypted_value = aes_gcm_encrypt(sealing_key, row.nonce, bytes_of(value));
  row.encryption_key_ref = master.key_ref;
  // The store's error is held back so that the audit entry is written for success and failure
  // alike; it is thrown again once that is done.
  std::optional<SecretsError> failed;
  try {
    store_->insert_manual_secret(row, key);
  } catch (const SecretsError& error) {
    failed = error;
  }
  sec::AccessLogRecord record = access(accessor, sec::AccessOperation::Store, row.secret_uuid,
                                       "manual-keyed: " + std::string(key), !failed);
  if (failed) record.error = failed->what();
  log_quietly(record);
  if (failed) throw *failed;
}

std::optional<std::string> SecretsService::retrieve_secret(std::string_view key,
                                                           std::string_view accessor) const {
  const std::optional<sec::SealedRow> row = store_->newest_sealed_by_description(key);
  // An unknown key is an ordinary answer, not an error. The entry is logged without a UUID, since
  // there is no row to name, and counts as successful because the lookup itself worked.
  if (!row) {
    log_quietly(
        access(accessor, sec::AccessOperation::Retrieve, std::nullopt, std::string(key), true));
    return std::nullopt;
  }
  // A row whose master key is not held, or that doesn't decrypt, throws from here, before the
  // access count is raised or an entry is logged.
  Bytes plain = open_sealed_row(*row);
  Wiped wipe_plain{plain};
  if (auto fault = utf8_fault(plain)) {
    throw SecretsError::internal("ciphertext was not utf8: " + *fault);
  }
  std::string text(plain.begin(), plain.end());
  try {
    store_->bump_access_count(row->secret_uuid, "retrieve bump access_count");
  } catch (const SecretsError&) {
    // The count is bookkeeping: the caller still gets the value it asked for.
  }
  log_quietly(
      access(accessor, sec::AccessOperation::Retrieve, row->secret_uuid, std::string(key), true));
  return text;
}

// Looks a secret up by UUID and opens it only when `decrypt` is set; without it the result says
// just whether the row exists. The UUID text is parsed first, so the lookup, the count and the log
// all use the parsed form.
SecretRecallResult SecretsService::recall_secret(std::string_view uuid, std::string_view purpose,
                                                 std::string_view accessor, bool decrypt) const {
  const std::string secret_uuid = sec::parse_uuid_text(uuid);
  const std::optional<sec::SealedRow> row = store_->sealed_by_uuid(secret_uuid);
  SecretRecallResult result;
  // Says that the row exists, not that it opened. A row that fails to decrypt gives `found` true,
  // no value and an error text.
  result.found = row.has_value();
  if (row && decrypt) {
    // A missing key or a derivation refusal is the caller's error; a row that does not open
    // (wrong key, damage, a bad nonce) is reported in the result.
    Bytes key = row_key(*row);
    Wiped wipe_key{key};
    // Set only when the decryption succeeded, so the block below neither counts an access nor
    // produces a value for a row that did not open.
    std::optional<Bytes> plain;
    try {
      plain = aes_gcm_decrypt(key, row->nonce, row->encrypted_value);
    } catch (const SecretsError& error) {
      result.error = error.what();
    }
    if (plain) {
      Wiped wipe_plain{*plain};
      try {
        store_->bump_access_count(secret_uuid, "recall bump access_count");
      } catch (const SecretsError&) {
        // Bookkeeping only.
      }
      if (auto fault = utf8_fault(*plain)) {
        throw SecretsError::internal("ciphertext not utf8: " + *fault);
      }
      result.value = std::string(plain->begin(), plain->end());
    }
  }
  log_quietly(
      access(accessor, sec::AccessOperation::Recall, secret_uuid, std::string(purpose), true));
  return result;
}

// Forgetting a secret that isn't there returns false and does not throw. The attempt is logged
// either way, with `success` equal to the answer.
bool SecretsService::forget_secret(std::string_view uuid, std::string_view accessor) const {
  const std::string secret_uuid = sec::parse_uuid_text(uuid);
  const bool deleted = store_->delete_secret(secret_uuid);
  log_quietly(access(accessor, sec::AccessOperation::Forget, secret_uuid, std::nullopt, deleted));
  return deleted;
}

// Stores a secret that the caller has detected and already given a UUID. The fields are checked
// first, then the value is sealed like a claim, and the store's answer decides the rest: stored
// and already claimed are both returned as outcomes, while a UUID in use for a different plaintext
// is thrown. The value is bound to its UUID by the caller, so none is drawn here.
sec::DetectedOutcome SecretsService::store_detected_secret(const DetectedSecret& secret,
                                                           std::string_view accessor) const {
  // Only builds the error; each use throws it, which also lets the UUID conflict at the end log
  // the error before throwing it.
  const auto refuse = [](std::string detail) { return SecretsError::invalid_argument(detail); };
  if (secret.secret_uuid.empty()) throw refuse("secret_uuid required");
  std::string secret_uuid;
  try {
    secret_uuid = sec::parse_uuid_text(secret.secret_uuid);
  } catch (const SecretsError& error) {
    std::string reason = error.detail();
    // Removes the 12 characters of "uuid parse: " so that the message below doesn't carry two
    // prefixes.
    if (reason.starts_with("uuid parse: ")) reason.erase(0, 12);
    throw refuse("secret_uuid is not a valid UUID: " + reason);
  }
  // These checks come before the master key is fetched, so incomplete input costs no key
  // derivation and touches no store. When several fields are empty, the first in this order is
  // reported.
  if (secret.value.empty()) throw refuse("value required");
  if (secret.detected_pattern.empty()) throw refuse("detected_pattern required");
  if (secret.description.empty()) throw refuse("description required");

  ActiveMasterKey master = active_master_key();
  Wiped wipe_master{master.bytes};
  sec::SealedDetected detected;
  sec::SealedClaim& claim = detected.claim;
  claim.secret_uuid = secret_uuid;
  claim.content_hmac = compute_content_hmac(master.bytes, secret.value);
  claim.salt = generate_secret_salt();
  claim.nonce = generate_secret_nonce();
  Bytes key = derive_secret_key(master.bytes, claim.salt);
  Wiped wipe_key{key};
  claim.encrypted_value = aes_gcm_encrypt(key, claim.nonce, bytes_of(secret.value));
  claim.encryption_key_ref = master.key_ref;
  claim.description = secret.description;
  claim.sensitivity = secret.sensitivity;
  claim.auto_decapsulate_actions = secret.auto_decapsulate_for_actions;
  claim.accessor = std::string(accessor);
  detected.detected_pattern = secret.detected_pattern;
  detected.context_hint = secret.context_hint;
  detected.source_message_id = secret.source_message_id;
  detected.manual_access_only = secret.manual_access_only;

  // Built here because two paths use it: a failed insert and a UUID that is already taken.
  const std::string failed_purpose = "store_detected_secret failed: " + secret.detected_pattern;
  sec::DetectedOutcome outcome;
  try {
    // The handler recognises a failed insert by the opening words of the store's message. That
    // text is thus part of the contract: if it is reworded in the store, failed inserts are no
    // longer audited.
    outcome = store_->store_detected_secret(detected);
  } catch (const SecretsError& error) {
    // A failed insert is audited (no row is named); a failed read after it is not.
    if (error.detail().starts_with("store_detected_secret insert: ")) {
      sec::AccessLogRecord record =
          access(accessor, sec::AccessOperation::Store, std::nullopt, failed_purpose, false);
      record.error = error.what();
      log_quietly(record);
    }
    throw;
  }
  switch (outcome.kind) {
    case sec::DetectedOutcome::Kind::Stored:
    case sec::DetectedOutcome::Kind::AlreadyClaimed: {
      // The row names the caller's UUID even when another row already held the plaintext:
      // the caller reconciles the two.
      const bool stored = outcome.kind == sec::DetectedOutcome::Kind::Stored;
      log_quietly(access(accessor, sec::AccessOperation::Store, secret_uuid,
                         std::string(stored ? "store_detected_secret stored: "
                                            : "store_detected_secret already_claimed: ") +
                             secret.detected_pattern,
                         true));
      return outcome;
    }
    case sec::DetectedOutcome::Kind::UuidTaken:
      break;
  }
  // The message repeats the UUID as the caller spelled it, while the log entry holds the parsed
  // form. One error object serves both, so the logged text is the text thrown.
  const SecretsError taken =
      refuse("secret_uuid " + secret.secret_uuid + " already in use for a different plaintext");
  sec::AccessLogRecord record =
      access(accessor, sec::AccessOperation::Store, secret_uuid, failed_purpose, false);
  record.error = taken.what();
  log_quietly(record);
  throw taken;
}

// Brings in a new software master key, either the caller's 32 bytes or random ones, and returns
// the reference to use from then on. No secret is re-encrypted here: existing rows keep the key
// they name until reencrypt_all is called with the new reference, which needs the bytes this call
// puts in the process's key store.
std::string SecretsService::rotate_master_key(
    const std::optional<std::vector<std::uint8_t>>& new_master, std::string_view accessor) const {
  MasterKeyBytes bytes{};
  Wiped wipe_bytes{bytes};
  if (new_master) {
    // Checked before the copy, since std::copy would write past the fixed array if the caller's
    // key were longer.
    if (new_master->size() != bytes.size()) {
      throw SecretsError::invalid_argument("new_master must be 32 bytes (got " +
                                           std::to_string(new_master->size()) + ")");
    }
    std::copy(new_master->begin(), new_master->end(), bytes.begin());
  } else {
    try {
      crypto::fill_random(bytes);
    } catch (const std::exception& error) {
      throw SecretsError::crypto(std::string("random: ") + error.what());
    }
  }
  const std::string key_ref = fresh_key_ref();
  // The bytes are held before the row can become active, so no reader ever finds an active
  // software row whose bytes this process should have and lacks.
  store_software_key(key_ref, bytes);
  std::string answered = key_ref;
  try {
    // LostFirstUse means another first key got in before this one. The new bytes are then of no
    // use and are dropped, and the caller is given the reference of the key that is really active,
    // not the one made here.
    if (store_->stage_software_master_key(key_ref) == sec::StagedKey::LostFirstUse) {
      forget_software_key(key_ref);
      answered = active_master_key().key_ref;
    }
  } catch (const SecretsError&) {
    // Without a staged row nothing would ever name these bytes, so they must not stay in the key
    // store.
    forget_software_key(key_ref);
    throw;
  }
  log_quietly(access(accessor, sec::AccessOperation::Rotate, std::nullopt, std::nullopt, true));
  return answered;
}

// Moves every stored secret to `target`, whose bytes must already be in the process's key store,
// and makes it the active key if no row failed. Rows that can't be opened are listed in the result
// and left as they are, while the others stay moved. An error while sealing or writing a chunk is
// thrown, and chunks written before it remain.
RotationResult SecretsService::reencrypt_all(const MasterKeyRef& target,
                                             std::string_view accessor) const {
  const auto started = std::chrono::steady_clock::now();
  std::optional<MasterKeyBytes> target_bytes = lookup_software_key(target.key_ref);
  if (!target_bytes) {
    throw SecretsError::crypto("new master key " + target.key_ref +
                               ", not loaded \u2014 call rotate_master_key first");
  }
  Wiped wipe_target{*target_bytes};

  // Each chunk is sealed outside the store's locks and then written in one transaction, so
  // other writers interleave between chunks; a failed chunk rolls back alone.
  const std::vector<sec::SealedRow> loaded = store_->load_all_sealed();
  RotationResult result;
  std::vector<sec::ResealedRow> resealed;
  resealed.reserve(std::min(loaded.size(), reencrypt_chunk_rows_));
  // Adds the number the store reports, not the size of the chunk. The `false` writes the rows
  // without switching the active key, which must wait until all rows are known to have moved.
  auto write_chunk = [&] {
    if (resealed.empty()) return;
    result.secrets_reencrypted += store_->commit_resealed(target.key_ref, resealed, false);
    resealed.clear();
  };
  for (std::size_t index = 0; index < loaded.size(); ++index) {
    // With 250 rows and chunks of 100 this writes at indexes 100 and 200, and the call after the
    // loop writes the last 50. The test stands ahead of the opening of the row, so a failed row at
    // a chunk boundary can't skip the write. Failed rows still count towards the index, so a chunk
    // may hold fewer rows.
    if (index > 0 && index % reencrypt_chunk_rows_ == 0) write_chunk();
    const sec::SealedRow& row = loaded[index];
    std::optional<Bytes> plain;
    try {
      plain = open_sealed_row(row);
    } catch (const SecretsError&) {
      // Its key is not held here, or the row does not open: it keeps its key and is reported.
      result.failures.push_back(row.secret_uuid);
      continue;
    }
    Wiped wipe_plain{*plain};
    sec::ResealedRow out;
    out.secret_uuid = row.secret_uuid;
    // Salt and nonce are drawn again, so the new sealing shares neither with the old one.
    out.salt = generate_secret_salt();
    out.nonce = generate_secret_nonce();
    Bytes key = derive_secret_key(*target_bytes, out.salt);
    Wiped wipe_key{key};
    out.encrypted_value = aes_gcm_encrypt(key, out.nonce, *plain);
    // Every sealing draws a new nonce, so the one read at the start tells the store which sealing
    // of the row this replacement was made from.
    out.loaded_nonce = row.nonce;
    resealed.push_back(std::move(out));
  }
  write_chunk();
  // The switch is a commit of its own with no rows, made only when nothing failed. An empty store
  // therefore switches at once, and a single failed row keeps the old key active even though the
  // rest have already moved.
  const bool switch_keys = result.failures.empty();
  if (switch_keys) store_->commit_resealed(target.key_ref, {}, true);

  sec::AccessLogRecord record =
      access(accessor, sec::AccessOperation::Reencrypt, std::nullopt, std::nullopt, switch_keys);
  if (!switch_keys) record.error = std::to_string(result.failures.size()) + " failures";
  log_quietly(record);
  result.duration_ms =
      static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                     std::chrono::steady_clock::now() - started)
                                     .count());
  return result;
}

// Derives the hardware master key, minting its seed if there is none, stages it and re-encrypts
// all secrets under it. The first step can fail without touching the store, so a platform without
// hardware storage stays on its present key. If some rows fail, the call throws and names them;
// rows already moved stay under the new key.
MasterKeyRef SecretsService::migrate_to_hardware_key(std::string_view accessor) const {
  HardwareMasterSource::Derived derived = hardware_secrets_master_key(true);
  Wiped wipe_derived{derived.key};
  const std::string key_ref = fresh_key_ref();
  // Here the row may come before the bytes, unlike in rotate_master_key: a reader that finds a
  // hardware key without bytes derives it again.
  store_->stage_hardware_master_key(key_ref, derived.descriptor);
  store_software_key(key_ref, derived.key);
  MasterKeyRef target = MasterKeyRef::hardware(key_ref, derived.descriptor);
  const RotationResult result = reencrypt_all(target, accessor);
  if (!result.success()) {
    // Lists the UUIDs in quotes, as in ["u1", "u2"], so the message itself says which rows to look
    // at.
    std::string listed = "[";
    for (std::size_t i = 0; i < result.failures.size(); ++i) {
      if (i > 0) listed += ", ";
      listed += "\"" + result.failures[i] + "\"";
    }
    listed += "]";
    throw SecretsError::crypto(
        "hardware migration re-encrypted " + std::to_string(result.secrets_reencrypted) +
        " secret(s) but " + std::to_string(result.failures.size()) + " failed (" + listed +
        ") \u2014 the secrets store is partially migrated; resolve the failed rows and retry");
  }
  return target;
}

// An engine may have been set up without a relational store. That is reported as an internal error
// here, before the null pointer could be followed.
std::shared_ptr<const sec::SecretsStore> secrets_store_of(const EngineParts& parts) {
  if (!parts.backend) throw SecretsError::internal("the engine holds no relational store");
  return parts.backend->secrets();
}

}  // namespace fenra::engine::secrets
