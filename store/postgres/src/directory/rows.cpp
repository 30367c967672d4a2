// The PostgreSQL directory's row decoders and value writers.

#include "directory/rows.hpp"

#include <optional>
#include <string>
#include <utility>

#include "fenra/base/encoding.hpp"
#include "fenra/base/json/reader.hpp"
#include "fenra/base/json/writer.hpp"
#include "fenra/codecs/codec.hpp"
#include "fenra/codecs/community.hpp"
#include "fenra/codecs/roster.hpp"
#include "fenra/codecs/scrub_sig.hpp"
#include "fenra/records/federation_error.hpp"

namespace fenra::store::postgres {

namespace {

namespace json = base::json;
using records::FederationError;

// These four one-line readers fix which PgResult reader is used, so the decoders below name only a
// column. The plain forms are for required columns, where NULL is an error. The opt_ forms turn
// NULL into an empty optional, and a missing column or one of another type still throws.
std::string text(const PgResult& r, int row, std::string_view name) {
  return read_column(r, row, name, &PgResult::text);
}
std::optional<std::string> opt_text(const PgResult& r, int row, std::string_view name) {
  return read_column(r, row, name, &PgResult::opt_text);
}
base::Instant instant(const PgResult& r, int row, std::string_view name) {
  return read_column(r, row, name, &PgResult::instant);
}
std::optional<base::Instant> opt_instant(const PgResult& r, int row, std::string_view name) {
  return read_column(r, row, name, &PgResult::opt_instant);
}

// A digest column as lower-case hexadecimal, two digits per byte in byte order.
std::string hex_column(const PgResult& r, int row, std::string_view name) {
  // The bytes 0x0A 0xFF give "0aff", so the result is twice as long as the stored digest. The
  // digest's length is not checked here.
  return base::hex_encode(read_column(r, row, name, &PgResult::bytes_view));
}

// A text column that holds JSON: "decode column" for the read, "{name} decode: {}" for the
// parse.
json::Value json_text_column(const PgResult& r, int row, std::string_view name) {
  // The text is borrowed as a view, not copied, so the parse has to finish while the result is
  // still alive; it does, because r belongs to the caller.
  const std::string_view stored = read_column(r, row, name, &PgResult::text_view);
  try {
    return json::parse(stored);
  } catch (const json::ParseError& error) {
    // Only a parse failure gets this wording. A failed read has already left through read_column,
    // outside the try, with its "decode column" text.
    throw FederationError::backend(std::string(name) + " decode: " + error.what());
  }
}

// The refusing counterpart of tolerant_scrubs, used for attestation rows: NULL, an unreadable
// column or text that does not parse fails the whole row instead of giving an empty list.
std::vector<records::ScrubSig> strict_scrubs(const PgResult& r, int row) {
  const std::string_view stored = read_column(r, row, "additional_scrubs", &PgResult::text_view);
  try {
    return codecs::decode_additional_scrubs(stored);
  } catch (const json::ParseError& error) {
    throw FederationError::backend(std::string("additional_scrubs decode: ") + error.what());
  }
}

// The tolerated columns of a key row: whatever cannot be read gives the empty value.
template <typename T>
std::optional<T> tolerant(const PgResult& r, int row, std::string_view name,
                          std::optional<T> (PgResult::*read)(int, Column) const) {
  // The reader is called directly, not through read_column, because read_column would turn the
  // PgError into a FederationError, which the catch below does not name, and the row would fail.
  try {
    return (r.*read)(row, Column(name));
  } catch (const PgError&) {
    // From here on a failed read looks the same as a stored NULL; the caller cannot tell which one
    // happened.
    return std::nullopt;
  }
}

// Two separate failures end in an empty list: a column that is NULL or cannot be read, and text
// that the codec rejects with a ParseError. Another exception type from the codec would still
// reach the caller.
std::vector<records::ScrubSig> tolerant_scrubs(const PgResult& r, int row) {
  const std::optional<std::string> stored =
      tolerant(r, row, "additional_scrubs", &PgResult::opt_text);
  if (!stored) return {};
  try {
    return codecs::decode_additional_scrubs(*stored);
  } catch (const json::ParseError&) {
    return {};
  }
}

}  // namespace

records::KeyRecord decode_key_record_row(const PgResult& r, int row) {
  records::KeyRecord record;
  record.key_id = text(r, row, "key_id");
  record.pubkey_ed25519_base64 = text(r, row, "pubkey_ed25519_base64");
  record.pubkey_ml_dsa_65_base64 = opt_text(r, row, "pubkey_ml_dsa_65_base64");
  record.algorithm = text(r, row, "algorithm");
  record.identity_type = text(r, row, "identity_type");
  record.identity_ref = text(r, row, "identity_ref");
  record.valid_from = instant(r, row, "valid_from");
  record.valid_until = opt_instant(r, row, "valid_until");
  record.registration_envelope = json_text_column(r, row, "registration_envelope");
  record.original_content_hash = hex_column(r, row, "original_content_hash");
  record.scrub_signature_classical = text(r, row, "scrub_signature_classical");
  record.scrub_signature_pqc = opt_text(r, row, "scrub_signature_pqc");
  record.scrub_key_id = text(r, row, "scrub_key_id");
  record.scrub_timestamp = instant(r, row, "scrub_timestamp");
  record.pqc_completed_at = opt_instant(r, row, "pqc_completed_at");
  record.persist_row_hash = text(r, row, "persist_row_hash");
  // NULL, a missing column and a column of another type all arrive here as no value, and value_or
  // turns each into an empty list.
  record.roles =
      tolerant(r, row, "roles", &PgResult::opt_text_list).value_or(std::vector<std::string>{});
  record.attestation_evidence = tolerant(r, row, "attestation_evidence", &PgResult::opt_json);
  // The role is assigned only when it is present, not empty and not "unregistered"; otherwise
  // consent_role keeps the value it was constructed with.
  if (std::optional<std::string> role = tolerant(r, row, "consent_role", &PgResult::opt_text);
      role.has_value() && !role->empty() && *role != "unregistered") {
    record.consent_role = std::move(*role);
  }
  record.additional_scrubs = tolerant_scrubs(r, row);
  return record;
}

// The columns that need conversion or checking come first, the plain ones after. If
// original_content_hash and attestation_id are both unreadable, the error names
// original_content_hash, so moving these statements changes which failure is reported.
records::Attestation decode_attestation_row(const PgResult& r, int row) {
  records::Attestation out;
  out.original_content_hash = hex_column(r, row, "original_content_hash");

  const json::Value subjects = read_column(r, row, "subject_key_ids", &PgResult::json);
  if (!subjects.is_array()) {
    throw FederationError::backend("subject_key_ids decode: not a JSON array");
  }
  // An empty array is accepted and gives an empty list. Order and duplicates are kept as stored.
  out.subject_key_ids.reserve(subjects.as_array().size());
  for (const json::Value& subject : subjects.as_array()) {
    if (!subject.is_string()) {
      throw FederationError::backend("subject_key_ids decode: an element is not a string");
    }
    out.subject_key_ids.push_back(subject.as_string());
  }

  // NULL skips the block and leaves the rule unset, which stays distinct from a stored 0.
  if (const std::optional<std::int32_t> rule =
          read_column(r, row, "withdraws_admission_rule", &PgResult::opt_int32)) {
    // The range is checked before the narrowing cast, because the cast wraps silently: 256 would
    // become 0 and -1 would become 255, each a different rule that looks valid.
    if (*rule < 0 || *rule > 255) {
      throw FederationError::backend("decode column withdraws_admission_rule: value " +
                                     std::to_string(*rule) + " is out of range");
    }
    out.withdraws_admission_rule = static_cast<std::uint8_t>(*rule);
  }
  out.additional_scrubs = strict_scrubs(r, row);

  out.attestation_id = text(r, row, "attestation_id");
  out.attesting_key_id = text(r, row, "attesting_key_id");
  out.attested_key_id = text(r, row, "attested_key_id");
  out.attestation_type = text(r, row, "attestation_type");
  out.weight = read_column(r, row, "weight", &PgResult::opt_float64);
  out.asserted_at = instant(r, row, "asserted_at");
  out.expires_at = opt_instant(r, row, "expires_at");
  out.attestation_envelope = json_text_column(r, row, "attestation_envelope");
  out.scrub_signature_classical = text(r, row, "scrub_signature_classical");
  out.scrub_signature_pqc = opt_text(r, row, "scrub_signature_pqc");
  out.scrub_key_id = text(r, row, "scrub_key_id");
  out.scrub_timestamp = instant(r, row, "scrub_timestamp");
  out.pqc_completed_at = opt_instant(r, row, "pqc_completed_at");
  out.persist_row_hash = text(r, row, "persist_row_hash");
  out.cohort_scope = text(r, row, "cohort_scope");
  out.tier = text(r, row, "tier");
  out.promoted_at = opt_instant(r, row, "promoted_at");
  return out;
}

// The hash is decoded ahead of the other columns, so its failure is the one reported when several
// are bad. revoked_key_id may be NULL while revoked_key_sha256_ed25519_raw may not, so code that
// needs to identify the revoked key in every decoded row can rely only on the latter.
records::Revocation decode_revocation_row(const PgResult& r, int row) {
  records::Revocation out;
  out.original_content_hash = hex_column(r, row, "original_content_hash");
  out.revocation_id = text(r, row, "revocation_id");
  out.revoked_key_id = opt_text(r, row, "revoked_key_id");
  out.revoked_key_sha256_ed25519_raw = text(r, row, "revoked_key_sha256_ed25519_raw");
  out.revoking_key_id = text(r, row, "revoking_key_id");
  out.reason = opt_text(r, row, "reason");
  out.revoked_at = instant(r, row, "revoked_at");
  out.effective_at = instant(r, row, "effective_at");
  out.revocation_envelope = json_text_column(r, row, "revocation_envelope");
  out.scrub_signature_classical = text(r, row, "scrub_signature_classical");
  out.scrub_signature_pqc = opt_text(r, row, "scrub_signature_pqc");
  out.scrub_key_id = text(r, row, "scrub_key_id");
  out.scrub_timestamp = instant(r, row, "scrub_timestamp");
  out.pqc_completed_at = opt_instant(r, row, "pqc_completed_at");
  out.observed_region = text(r, row, "observed_region");
  out.revoked_after = opt_instant(r, row, "revoked_after");
  out.persist_row_hash = text(r, row, "persist_row_hash");
  return out;
}

// Two wordings are possible: a failed read says "decode column cosignatures", while a value the
// codec refuses carries the "cosignatures deserialize" label.
std::vector<records::RosterCosignature> cosignatures_column(const PgResult& r, int row) {
  return json_decoded(r, row, "cosignatures", "cosignatures deserialize",
                      [](const json::Value& value) { return codecs::read_cosignatures(value); });
}

// One element that is not a string refuses the whole set, so a caller never receives a shortened
// list. An empty array gives an empty vector, and order and duplicates are kept.
std::vector<std::string> witness_set_column(const PgResult& r, int row) {
  const json::Value value = read_column(r, row, "witness_set", &PgResult::json);
  if (!value.is_array()) {
    throw FederationError::backend("witness_set deserialize: expected a JSON array of key ids");
  }
  std::vector<std::string> witnesses;
  for (const json::Value& element : value.as_array()) {
    if (!element.is_string()) {
      throw FederationError::backend("witness_set deserialize: expected a key id text");
    }
    witnesses.push_back(element.as_string());
  }
  return witnesses;
}

// Only members goes through a codec and can fail with a "deserialize" text; policy_blob is taken
// as parsed JSON, with NULL giving no value.
records::Community decode_community_row(const PgResult& r, int row) {
  records::Community community;
  community.community_key_id = read_column(r, row, "community_key_id", &PgResult::text);
  community.community_name = read_column(r, row, "community_name", &PgResult::text);
  community.members =
      json_decoded(r, row, "members", "members deserialize",
                   [](const json::Value& value) { return codecs::read_community_members(value); });
  community.founded_at = read_column(r, row, "founded_at", &PgResult::instant);
  community.consensus_protocol = read_column(r, row, "consensus_protocol", &PgResult::text);
  community.policy_blob = read_column(r, row, "policy_blob", &PgResult::opt_json);
  community.prev_head_digest = read_column(r, row, "prev_head_digest", &PgResult::text);
  community.charter_digest = read_column(r, row, "charter_digest", &PgResult::text);
  community.persist_row_hash = read_column(r, row, "persist_row_hash", &PgResult::text);
  return community;
}

std::string encode_json(const base::json::Value& value, std::string_view name) {
  try {
    std::string out;
    // This is a starting capacity to save reallocations on short values, not a limit; longer text
    // grows the string.
    out.reserve(128);
    json::write_compact(value, out);
    return out;
  } catch (const base::Error& error) {
    throw FederationError::backend(std::string(name) + " encode: " + error.what());
  }
}

// Splits the text into words and joins them with single spaces. For " a\t\n b " the first pass
// skips one blank and appends "a", the second skips three blanks and appends " b", the third skips
// the last blank and finds no word, giving "a b". Text made only of blanks gives an empty string.
std::string canonical_goal_text(std::string_view text) {
  // Comparing against five ASCII characters keeps the result independent of the locale. The bytes
  // of a multi-byte UTF-8 character never equal any of them, so no character is split.
  auto blank = [](char c) { return c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == ' '; };
  std::string out;
  std::size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && blank(text[i])) ++i;
    const std::size_t start = i;
    while (i < text.size() && !blank(text[i])) ++i;
    // After trailing blanks i equals start at the end of the text. Without this test a separator
    // would be added with no word behind it.
    if (i > start) {
      // The space goes before each word except the first, so none is left at either end.
      if (!out.empty()) out += ' ';
      out.append(text.substr(start, i - start));
    }
  }
  return out;
}

// The items a"b and c\d become {"a\"b","c\\d"}.
std::optional<std::string> text_array_literal(const std::vector<std::string>& items) {
  if (items.empty()) return std::nullopt;
  std::string literal = "{";
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i > 0) literal += ',';
    // Quoting every element keeps commas, braces, spaces and empty strings as data, and stops an
    // element spelled NULL from being read as a null element.
    literal += '"';
    for (const char c : items[i]) {
      // Inside quotes only these two characters are special to the array parser. An unescaped
      // quote would end the element early, and a lone backslash would be dropped by the server.
      if (c == '"' || c == '\\') literal += '\\';
      literal += c;
    }
    literal += '"';
  }
  literal += '}';
  return literal;
}

}  // namespace fenra::store::postgres
