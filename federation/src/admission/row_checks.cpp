/*
 * Checks single attestation rows and envelopes, and reads the facts that other admission code
 * decides on. The checks compare typed columns and derived values with the signed envelope, return
 * silently when the row conforms or the rule does not apply, and throw FederationError otherwise.
 * The readers are lenient instead: a missing or wrongly typed member gives an empty optional, an
 * empty set or false. Both kinds reach the envelope through member and string_member, so an
 * envelope that is not an object behaves like one with no members. There is no shared mutable
 * state; the one static is the constant table of reserved prefixes.
 */
#include "fenra/federation/admission/row_checks.hpp"

#include <array>
#include <charconv>
#include <cstdint>
#include <limits>
#include <utility>

#include "fenra/base/encoding.hpp"
#include "fenra/base/json/canonical.hpp"
#include "fenra/crypto/hash.hpp"
#include "fenra/federation/write_scope/write_scope.hpp"
#include "fenra/records/federation_error.hpp"

namespace fenra::federation::admission {
namespace {

using base::json::Value;
using records::FederationError;
namespace fe = records::federation_error;

[[noreturn]] void refuse(std::string message) {
  throw FederationError::invalid_argument(std::move(message));
}

// The pointer refers into the envelope and must not outlive it. A member that is present with a
// JSON null still gives a non-null pointer, so callers that treat null as absent test for it
// themselves.
const Value* member(const Value& envelope, std::string_view name) {
  return envelope.is_object() ? envelope.find(name) : nullptr;
}

// Absent and wrongly typed look the same to the caller. The result is a view, not a copy, so use
// it only while the envelope lives.
std::optional<std::string_view> string_member(const Value& envelope, std::string_view name) {
  const Value* value = member(envelope, name);
  if (value == nullptr || !value->is_string()) return std::nullopt;
  return std::string_view(value->as_string());
}

// The instant a signed member names, or the parser's text.
struct ParsedInstant {
  // Empty exactly when parsing failed; the error text is filled in only then.
  std::optional<base::Instant> instant;
  std::string error;
};
ParsedInstant parse_instant(std::string_view text) {
  try {
    return {base::parse_rfc3339(text), {}};
  } catch (const base::InstantParseError& error) {
    return {std::nullopt, error.what()};
  }
}

std::string some_or_none(const std::optional<base::Instant>& instant) {
  return instant ? "Some(\"" + message_instant(*instant) + "\")" : "None";
}

// "2026-05-01 12:00:00 UTC": the lease refusal's form, whole seconds.
std::string lease_instant(base::Instant instant) {
  // Dropped for display only: the lease checks compare full instants, so two that differ within
  // one second print alike.
  instant.nanos = 0;
  std::string text = base::format_rfc3339(instant);  // ...THH:MM:SSZ
  text[text.find('T')] = ' ';
  text.pop_back();
  return text + " UTC";
}

// Tests for one White_Space code point starting at this byte and reports its length in bytes
// through width, so that a caller can step over it. The code works on UTF-8 bytes directly,
// without decoding.
bool is_unicode_space(std::string_view text, std::size_t at, std::size_t& width) {
  const auto byte = static_cast<unsigned char>(text[at]);
  width = 1;
  if (byte == ' ' || (byte >= 0x09 && byte <= 0x0d)) return true;
  // The multi-byte White_Space code points: U+0085, U+00A0, U+1680, U+2000..U+200A, U+2028,
  // U+2029, U+202F, U+205F, U+3000.
  auto next = [&](std::size_t i) {
    return at + i < text.size() ? static_cast<unsigned char>(text[at + i]) : 0u;
  };
  // The comma expression sets width before returning true. A lone 0xa0 does not match, since it
  // counts only after the lead byte 0xc2.
  if (byte == 0xc2 && (next(1) == 0x85 || next(1) == 0xa0)) return width = 2, true;
  if (byte == 0xe1 && next(1) == 0x9a && next(2) == 0x80) return width = 3, true;
  if (byte == 0xe2 && next(1) == 0x80 &&
      (next(2) <= 0x8a || next(2) == 0xa8 || next(2) == 0xa9 || next(2) == 0xaf))
    return width = 3, true;
  if (byte == 0xe2 && next(1) == 0x81 && next(2) == 0x9f) return width = 3, true;
  if (byte == 0xe3 && next(1) == 0x80 && next(2) == 0x80) return width = 3, true;
  return false;
}

// Empty text counts as blank, because the loop never runs.
bool blank(std::string_view text) {
  std::size_t at = 0;
  while (at < text.size()) {
    std::size_t width = 1;
    if (!is_unicode_space(text, at, width)) return false;
    at += width;
  }
  return true;
}

void check_micro_precision(const records::Attestation& row, std::string_view column,
                           base::Instant instant) {
  // Nanos of 123456000 pass; 123456789 leaves a remainder of 789 and is refused.
  if (instant.nanos % 1000 == 0) return;
  refuse("attestation " + row.attestation_id + ": `" + std::string(column) +
         "` = " + message_instant(instant) +
         " carries sub-microsecond precision, which postgres TIMESTAMPTZ cannot store \u2014 the "
         "same op sequence would be a strict order on sqlite/memory and a TIE on postgres. "
         "Truncate to microseconds at the producer (FenraPersist#598)");
}

// Every cause gives the same reason word, so the caller learns which dimension failed but not
// which rule.
[[noreturn]] void ledger_violation(std::string_view dimension) {
  throw FederationError(fe::DimensionRejected{std::string(dimension), "ledger_l1_binding_violation"});
}

// Empty fields are kept and the result always has at least one element: "a::b" gives "a", "", "b",
// and "" gives one empty field. check_ledger_binding relies on this when it counts segments and
// takes the last one.
std::vector<std::string_view> split(std::string_view text, char separator) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  while (true) {
    const std::size_t at = text.find(separator, start);
    out.push_back(text.substr(start, at == std::string_view::npos ? at : at - start));
    if (at == std::string_view::npos) return out;
    start = at + 1;
  }
}

}  // namespace

// Writes the UTC offset in numbers: "2026-05-01T12:00:00Z" becomes "2026-05-01T12:00:00+00:00".
std::string message_instant(base::Instant instant) {
  std::string text = base::format_rfc3339(instant);
  text.pop_back();  // the writer's "Z"
  return text + "+00:00";
}

// Binds both time columns to the signed envelope before judging the clock. The steps run in the
// order presence, format, equality, precision, expiry and skew, and the first failure is the one
// reported.
void check_attestation_timestamps(const records::Attestation& row, base::Instant now,
                                  std::chrono::nanoseconds tolerance) {
  const std::string& id = row.attestation_id;
  const std::optional<std::string_view> asserted = string_member(row.attestation_envelope,
                                                                 "asserted_at");
  if (!asserted) {
    refuse("attestation " + id +
           " carries no signed `asserted_at` string in its envelope. Folds pick a winner by the "
           "`asserted_at` COLUMN, which no signature covers \u2014 an unbound row is a replay "
           "waiting to happen, so it is REFUSED (no legacy regime; FenraPersist#598)");
  }
  const ParsedInstant signed_asserted = parse_instant(*asserted);
  if (!signed_asserted.instant) {
    refuse("attestation " + id + ": signed envelope `asserted_at` is not RFC-3339: " +
           signed_asserted.error + " (FenraPersist#598)");
  }
  // Instants are compared, not text, so a signed value may be spelled differently from the column
  // as long as it names the same moment.
  if (*signed_asserted.instant != row.asserted_at) {
    refuse("attestation " + id + ": typed `asserted_at` " + message_instant(row.asserted_at) +
           " diverges from the signed envelope's " + message_instant(*signed_asserted.instant) +
           " (rejected \u2014 the column decides which claim wins, so it may not differ from the "
           "signed instant; FenraPersist#598)");
  }
  // Checking the column alone is enough, since it has just been shown equal to the signed instant.
  check_micro_precision(row, "asserted_at", row.asserted_at);

  std::optional<base::Instant> signed_expires;
  const Value* expires = member(row.attestation_envelope, "expires_at");
  // An explicit null means the same as an absent member: no expiry. Any other type that is not a
  // string is refused rather than ignored.
  if (expires != nullptr && !expires->is_null()) {
    if (!expires->is_string()) {
      refuse("attestation " + id +
             ": signed envelope `expires_at` must be an RFC-3339 string or absent "
             "(FenraPersist#598)");
    }
    const ParsedInstant parsed = parse_instant(expires->as_string());
    if (!parsed.instant) {
      refuse("attestation " + id + ": signed envelope `expires_at` is not RFC-3339: " +
             parsed.error + " (FenraPersist#598)");
    }
    signed_expires = parsed.instant;
  }
  // Compares the optionals, so an expiry present on one side only is also a divergence.
  if (signed_expires != row.expires_at) {
    refuse("attestation " + id + ": typed `expires_at` " + some_or_none(row.expires_at) +
           " diverges from the signed envelope's " + some_or_none(signed_expires) +
           " (rejected \u2014 folds DROP an expired row, so an unsigned expiry is an unsigned mute "
           "button on whatever the row retracts; FenraPersist#598)");
  }
  if (row.expires_at) check_micro_precision(row, "expires_at", *row.expires_at);

  // Signed and 128 bits wide, so instants centuries apart do not overflow. A row from the past
  // gives a negative value and passes whatever its age.
  const __int128 ahead = row.asserted_at.unix_nanos() - now.unix_nanos();
  // The tolerance is inclusive: with 300 s allowed, a row exactly 300 s ahead is accepted and one
  // 301 s ahead is refused.
  if (ahead <= static_cast<__int128>(tolerance.count())) return;
  const auto whole_seconds = static_cast<std::int64_t>(ahead / 1'000'000'000);
  const auto tolerance_seconds =
      std::chrono::duration_cast<std::chrono::seconds>(tolerance).count();
  refuse("attestation " + id + ": asserted_at " + message_instant(row.asserted_at) + " is " +
         std::to_string(whole_seconds) + "s ahead of now (" + message_instant(now) +
         "), beyond the " + std::to_string(tolerance_seconds) +
         "s skew tolerance \u2014 a lying clock cannot mint a claim no later row can out-sort "
         "(FenraPersist#598)");
}

// Matches exactly and is case-sensitive, so "Federation" or an empty tier is refused.
void check_attestation_tier(std::string_view tier) {
  if (tier == "federation" || tier == "local") return;
  refuse("unknown attestation tier " + std::string(tier) +
         " \u2014 the vocabulary is closed (local | federation); an unrecognised tier would be "
         "signature-exempt (PR #761 review)");
}

// Applies to the federation tier alone; the same dimension on a local row passes here.
void check_private_use_namespace(std::string_view dimension, std::string_view tier) {
  constexpr std::string_view kRange = "x_private:";
  if (tier != "federation" || dimension.size() < kRange.size() || !dimension.starts_with(kRange))
    return;
  // The range word alone is on the range too: "longer than 9 bytes" is the ten of "x_private:".
  throw FederationError(fe::NamespacePrivateUseNotFederatable{
      std::string(dimension), std::string(kRange), "namespace_private_use_not_federatable"});
}

void check_session_self_report(const records::Attestation& row) {
  const std::optional<std::string_view> dimension =
      string_member(row.attestation_envelope, "dimension");
  // "session:" is 8 bytes long, so a dimension needs at least one character after the colon to be
  // treated as a session row here.
  if (!dimension || dimension->size() <= 8 || !dimension->starts_with("session:")) return;
  // Equal keys are what make the row a self-report. This is tested before the lease, so a row from
  // a third party is refused for its author even when its lease is malformed too.
  if (row.attesting_key_id != row.attested_key_id) {
    refuse(std::string(*dimension) + " is a substrate SELF-REPORT (VR 3.4.3): attesting_key_id " +
           row.attesting_key_id + " must be the attested occurrence " + row.attested_key_id +
           ". A third party cannot say which occurrence of someone else's self is handling an "
           "exchange \u2014 and a row that is merely ignored by the fold is still a row that "
           "replicates and is visible to any consumer reading rows directly.");
  }
  check_session_lease(*dimension, row.attestation_envelope);
}

void check_session_lease(std::string_view dimension, const base::json::Value& envelope) {
  if (!dimension.starts_with("session:")) return;
  // A missing member, one that is not a string and an unparsable string all end in the same
  // refusal. Because refuse does not return, the dereference below always has a value.
  auto instant_of = [&](std::string_view name) {
    const std::optional<std::string_view> text = string_member(envelope, name);
    std::optional<base::Instant> parsed;
    if (text) parsed = parse_instant(*text).instant;
    if (!parsed) {
      refuse(std::string(dimension) + ": `" + std::string(name) +
             "` is REQUIRED on every session row as a VR 2.6.2 instant (VR 3.1.3.1) \u2014 a row "
             "without it is malformed on this family, not a claim");
    }
    return *parsed;
  };
  const base::Instant claimed_at = instant_of("claimed_at");
  const base::Instant valid_until = instant_of("valid_until");
  // Equal instants pass, giving a lease of zero length. Settling the order first also means the
  // difference computed next cannot be negative.
  if (valid_until < claimed_at) {
    refuse(std::string(dimension) + ": valid_until " + lease_instant(valid_until) +
           " precedes claimed_at " + lease_instant(claimed_at) +
           " \u2014 a lease runs forward from its claim (VR 3.1.3.1)");
  }
  // A lease of 86,400 s, one full day, is accepted and one of 86,401 s is refused.
  const auto lease = static_cast<std::int64_t>(
      (valid_until.unix_nanos() - claimed_at.unix_nanos()) / 1'000'000'000);
  if (lease > 86'400) {
    refuse(std::string(dimension) + ": the lease is " + std::to_string(lease) +
           "s, over the 86400s bound \u2014 a claim holds a session for at most a day; renew with "
           "a superseding row (VR 3.1.3.1)");
  }
}

// The tier is not a parameter, so the caller must invoke this only for rows bound for the local
// tier; any capacity row reaching it is refused.
void capacity_local_tier_refusal(std::string_view attestation_type,
                                 std::optional<std::string_view> dimension) {
  std::string_view named;
  // Either place is enough to refuse. When both match, the message quotes the dimension.
  if (dimension && dimension->starts_with("capacity:")) {
    named = *dimension;
  } else if (attestation_type.starts_with("capacity:")) {
    named = attestation_type;
  } else {
    return;
  }
  refuse(
      "capacity:* attestations are ineligible for the local tier (MRG \u00a77.5 anti-Goodhart, "
      "AV-62): capacity is third-party-attested \u2014 federation-tier, signed, attesting_key_id "
      "!= attested_key_id \u2014 got '" +
      std::string(named) + "'");
}

// Ties a ledger id to its owner, unit and version by hashing a canonical JSON object. The same
// three inputs give the same id on every node, so it can be recomputed and compared instead of
// trusted.
std::string derive_ledger_id(std::string_view identity, std::string_view unit,
                             std::string_view standard_version) {
  base::json::Object object;
  // A fixed tag that keeps this hash apart from hashes of other objects with the same fields.
  // Changing it, or any member name, changes every derived id.
  object.push_back("domain", Value("fenra.ledger.id.v1"));
  object.push_back("identity", Value(identity));
  object.push_back("standard_version", Value(standard_version));
  object.push_back("unit", Value(unit));
  std::string canonical;
  try {
    // JCS sorts the member names, so the order of the push_back calls does not affect the digest.
    canonical = base::json::jcs_canonical_bytes(Value(std::move(object)));
  } catch (const base::json::JcsError& error) {
    refuse(error.what());  // already "jcs (rfc 8785): ..."
  }
  const auto digest = crypto::sha256(
      {reinterpret_cast<const std::uint8_t*>(canonical.data()), canonical.size()});
  // A SHA-256 digest is 32 bytes, so the id is "ledger-" followed by 64 hex digits.
  return "ledger-" + base::hex_encode(digest);
}

// Judges only "scores" attestations whose dimension starts with "ledger:". For
// "ledger:head:credits:v2" the unit is "credits" and the version "2", and the signed ledger_id
// must equal the id derived from them and identity_key_id.
void check_ledger_binding(std::string_view attestation_type, const base::json::Value& envelope,
                          std::string_view identity_key_id) {
  if (attestation_type != "scores") return;
  const std::optional<std::string_view> dimension = string_member(envelope, "dimension");
  if (!dimension || !dimension->starts_with("ledger:")) return;
  const std::vector<std::string_view> segments = split(*dimension, ':');
  // Promotions have three segments, as in "ledger:promotion:v1", and no unit. Checkpoints and
  // heads have four, so a unit containing a colon makes a fifth segment and is refused.
  const bool promotion = segments.size() == 3 && segments[1] == "promotion";
  const bool bound = segments.size() == 4 && (segments[1] == "checkpoint" || segments[1] == "head");
  if (!promotion && !bound) ledger_violation(*dimension);
  const std::string_view version = segments.back();
  // At least one digit must follow the "v". The digits are kept as text, so "v01" and "v1" derive
  // different ids.
  if (version.size() < 2 || version[0] != 'v' ||
      version.substr(1).find_first_not_of("0123456789") != std::string_view::npos)
    ledger_violation(*dimension);
  const std::optional<std::string_view> ledger_id = string_member(envelope, "ledger_id");
  if (!ledger_id) ledger_violation(*dimension);
  // A promotion names no unit to derive from, so its ledger_id need only be a string.
  if (promotion) return;
  const std::string_view unit = segments[2];
  if (unit.empty()) ledger_violation(*dimension);
  std::string derived;
  // A value that cannot be put in canonical form is reported as a binding violation like the other
  // causes, not as an invalid argument.
  try {
    derived = derive_ledger_id(identity_key_id, unit, version.substr(1));
  } catch (const FederationError&) {
    ledger_violation(*dimension);
  }
  if (*ledger_id != derived) ledger_violation(*dimension);
}

bool is_blank_text(std::string_view text) { return blank(text); }

std::string_view trim_unicode_space(std::string_view text) {
  std::size_t width = 1;
  while (!text.empty() && is_unicode_space(text, 0, width)) text.remove_prefix(width);
  // White_Space code points are one to three bytes long; test each width that ends the text.
  for (bool cut = true; cut && !text.empty();) {
    cut = false;
    // Trailing bytes are tried as a code point of one, two or three bytes. For text ending in 0xc2
    // 0xa0, one byte fails and two bytes match.
    for (std::size_t tail = 1; tail <= 3 && tail <= text.size(); ++tail) {
      const std::size_t at = text.size() - tail;
      // The width must equal the tail. In " x" the two-byte tail starts with a space of width 1,
      // and cutting there would remove the "x" as well.
      if (is_unicode_space(text, at, width) && width == tail) {
        text.remove_suffix(tail);
        cut = true;
        break;
      }
    }
  }
  return text;
}

std::string require_consent_record_string(const base::json::Value& envelope,
                                          std::string_view name) {
  const std::optional<std::string_view> text = string_member(envelope, name);
  // Text made only of whitespace is refused like a missing member. Accepted text is returned as
  // written, with any surrounding whitespace kept.
  if (!text || blank(*text)) {
    refuse("consent_record requires a non-empty string '" + std::string(name) +
           "' (MRG \u00a75.6.8.7 admission rule 1)");
  }
  return std::string(*text);
}

// Builds the error without throwing it; the caller has to throw the result.
records::FederationError typed_column_divergence(const records::Attestation& row,
                                                 std::string_view column, std::string_view typed,
                                                 std::string_view signed_form) {
  return FederationError::invalid_argument("attestation " + row.attestation_id + ": typed `" +
                                           std::string(column) + "` " + std::string(typed) +
                                           " diverges from the signed envelope's " +
                                           std::string(signed_form) +
                                           " (rejected \u2014 FenraPersist#643)");
}

// Only whether the scope parses matters; the parsed value is discarded.
void cohort_scope_or_refusal(std::string_view scope) {
  if (write_scope::parse_cohort_scope(scope)) return;
  throw FederationError(fe::CohortScopeRejected{std::string(scope)});
}

// Either member is sufficient. An absent member gives an empty optional, which never equals the
// literal.
bool is_owner_binding_envelope(const base::json::Value& envelope) {
  return string_member(envelope, "dimension") == "ownership:responsible_party:node:v1" ||
         string_member(envelope, "delegation_purpose") == "owner_binding";
}

// Wider than the test above: the mere presence of binding_legitimacy_source counts, whatever its
// value or type.
bool carries_owner_binding(const base::json::Value& envelope) {
  return is_owner_binding_envelope(envelope) ||
         member(envelope, "binding_legitimacy_source") != nullptr;
}

bool declares_infrastructure_subkind(const base::json::Value& community) {
  return string_member(community, "cohort_subkind") == "infrastructure";
}

// A role may be claimed in the comma-separated identity_type or in the roles list, and either one
// counts. Whole words are compared, so "registry_x" does not match "registry".
bool holds_infrastructure_role(const records::KeyRecord& record) {
  static constexpr std::array<std::string_view, 5> kRoles = {"canonical", "accord_holder",
                                                             "infra:attest", "registry", "verify"};
  auto claims = [&](std::string_view role) {
    // Spaces around each word are ignored, so "user, verify" claims "verify". Entries of the roles
    // list are compared untrimmed.
    for (std::string_view word : split(record.identity_type, ',')) {
      while (!word.empty() && word.front() == ' ') word.remove_prefix(1);
      while (!word.empty() && word.back() == ' ') word.remove_suffix(1);
      if (word == role) return true;
    }
    for (const std::string& claimed : record.roles) {
      if (claimed == role) return true;
    }
    return false;
  };
  for (std::string_view role : kRoles) {
    if (claims(role)) return true;
  }
  return false;
}

bool is_protected_consent_domain(std::string_view word) {
  return word == "voting" || word == "contact" || word == "marriage" || word == "relational" ||
         word == "reproduction";
}

// A string scope gives one entry and is not split. In an array, entries that are not strings are
// skipped and duplicates collapse.
std::set<std::string> envelope_scope_set(const base::json::Value& envelope) {
  std::set<std::string> out;
  const Value* scope = member(envelope, "scope");
  if (scope == nullptr) return out;
  if (scope->is_string()) {
    out.insert(scope->as_string());
  } else if (scope->is_array()) {
    for (const Value& entry : scope->as_array()) {
      if (entry.is_string()) out.insert(entry.as_string());
    }
  }
  return out;
}

// A scope is covered by an equal entry or by a broader one that ends where a colon follows.
// Coverage does not run the other way: "read:logs" does not cover "read".
bool envelope_scope_covers(const base::json::Value& envelope, std::string_view scope) {
  if (scope.empty()) return false;
  auto covers = [&](std::string_view entry) {
    if (entry.empty()) return false;
    if (scope == entry) return true;
    // Entry "read" covers "read:logs" but not "reader", which lacks the colon, nor "read:", which
    // has nothing after it.
    return scope.size() > entry.size() + 1 && scope.starts_with(entry) &&
           scope[entry.size()] == ':';
  };
  const Value* member_value = member(envelope, "scope");
  if (member_value == nullptr) return false;
  if (member_value->is_string()) return covers(member_value->as_string());
  if (!member_value->is_array()) return false;
  for (const Value& entry : member_value->as_array()) {
    if (entry.is_string() && covers(entry.as_string())) return true;
  }
  return false;
}

// Reads the number's own text instead of a floating-point value, so large integers stay exact.
// Forms such as "-1", "3.0" and "1e2" give an empty result, as does a member that is not a number.
std::optional<std::uint64_t> envelope_sub_delegation_depth(const base::json::Value& envelope) {
  const Value* depth = member(envelope, "sub_delegation_depth");
  if (depth == nullptr || !depth->is_number()) return std::nullopt;
  std::string_view text = depth->as_number().text;
  // from_chars does not accept a leading plus sign, so it is removed first.
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty() || text.find_first_not_of("0123456789") != std::string_view::npos)
    return std::nullopt;
  std::uint64_t value = 0;
  const auto result = std::from_chars(text.data(), text.data() + text.size(), value);
  // Catches what the digit test lets through: a value above 18446744073709551615 does not fit and
  // gives an empty result instead of wrapping.
  if (result.ec != std::errc{} || result.ptr != text.data() + text.size()) return std::nullopt;
  return value;
}

// Some dimensions match two rows: "detection:correlated_action:x" also starts with "detection:".
// The longer prefixes stand first, so keep that order when adding rows.
const std::vector<ReservedPrefix>& reserved_prefix_table() {
  auto row = [](std::string prefix, std::string emitter, std::optional<std::string> duty) {
    return ReservedPrefix{std::move(prefix), {std::move(emitter)}, std::move(duty)};
  };
  // Built once: every admitted row with a dimension walks it.
  static const std::vector<ReservedPrefix> table{
      row("system:", "substrate_persist", std::nullopt),
      row("audit_chain:", "substrate_persist", std::nullopt),
      row("corpus_health:", "substrate_persist", std::nullopt),
      row("identity_continuity:", "substrate_persist", std::nullopt),
      row("federation_directory:", "substrate_persist", std::nullopt),
      row("transparency_log:cosigned:", "witness", "infra:attest_assurance"),
      row("age_assurance:", "witness", "infra:attest_assurance"),
      row("capacity_assurance:", "witness", "infra:attest_assurance"),
      row("detection:correlated_action:", "vevorodi_detector", "infra:detect"),
      row("detection:distributive:access:", "vevorodi_detector", "infra:detect"),
      row("detection:", "vevorodi_detector", "infra:detect"),
  };
  return table;
}

// Takes the segment after the prefix: "identity:canonical_binding:ab12:v1" gives "ab12". The text
// is not checked to be a hash.
std::optional<std::string> canonical_binding_hash(std::string_view dimension) {
  constexpr std::string_view kPrefix = "identity:canonical_binding:";
  if (!dimension.starts_with(kPrefix)) return std::nullopt;
  std::string_view rest = dimension.substr(kPrefix.size());
  // Without a further colon, find returns npos and the whole remainder is kept.
  rest = rest.substr(0, rest.find(':'));
  if (rest.empty()) return std::nullopt;
  return std::string(rest);
}

}  // namespace fenra::federation::admission
