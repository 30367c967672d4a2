/*
 * Converts values found in legacy rows into the forms the graph store works with: scopes,
 * timestamps, edge ids, attributes and the schema name. The functions are independent of each
 * other and keep no state. A value that cannot be converted raises a LensServiceError:
 * InvalidArgument for scopes, legacy timestamps and schema names, Backend for datetime columns and
 * attribute JSON. Edge ids are the exception, since each text yields some UUID.
 */
#include "fenra/store/common/lens/legacy_values.hpp"

#include <exception>

#include "fenra/base/json/reader.hpp"
#include "fenra/base/text.hpp"
#include "fenra/crypto/uuid.hpp"
#include "fenra/store/common/audit/audit_rows.hpp"
#include "fenra/store/lens_service_error.hpp"

namespace fenra::store::legacy {

namespace {

using lens::LensServiceError;

LensServiceError invalid(const std::string& message) {
  return {kService, LensServiceError::Kind::InvalidArgument, message};
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The 16 bytes of a UUID in one of its text forms, or none.
std::optional<crypto::UuidBytes> read_uuid(std::string_view text) {
  // Strips the wrapping first: the prefix is 9 characters long, and braces add 2 to the 36 of the
  // hyphenated form. What remains must have 36 characters with hyphens or 32 without.
  if (text.starts_with("urn:uuid:")) {
    text.remove_prefix(9);
  } else if (text.size() == 38 && text.front() == '{' && text.back() == '}') {
    text = text.substr(1, 36);
  }
  const bool hyphenated = text.size() == 36;
  if (!hyphenated && text.size() != 32) return std::nullopt;
  crypto::UuidBytes out{};
  std::size_t digit = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (hyphenated && (i == 8 || i == 13 || i == 18 || i == 23)) {
      if (text[i] != '-') return std::nullopt;
      continue;
    }
    const int v = hex_value(text[i]);
    if (v < 0) return std::nullopt;
    // Two digits fill one byte, high half first: '6' gives 0x60, then 'b' makes it 0x6b. The
    // accepted lengths leave exactly 32 digits once the hyphens are skipped, so digit / 2 stays
    // below 16.
    out[digit / 2] = static_cast<std::uint8_t>(out[digit / 2] | (digit % 2 == 0 ? v << 4 : v));
    ++digit;
  }
  return out;
}

// The OID namespace of RFC 4122, 6ba7b812-9dad-11d1-80b4-00c04fd430c8.
constexpr crypto::UuidBytes kOidNamespace = {0x6b, 0xa7, 0xb8, 0x12, 0x9d, 0xad, 0x11, 0xd1,
                                             0x80, 0xb4, 0x00, 0xc0, 0x4f, 0xd4, 0x30, 0xc8};

}  // namespace

graph::GraphScope normalize_legacy_scope(std::string_view text) {
  // Of the characters outside ASCII only the dotless i upper-cases into a letter of the four
  // names (U+0131 to I); every other one keeps the text from matching.
  std::string upper;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    // The dotless i takes two bytes in UTF-8, so the extra increment steps over the second one. If
    // C4 is the last byte, the size test prevents a read past the end and the byte is copied as it
    // is.
    if (c == '\xC4' && i + 1 < text.size() && text[i + 1] == '\xB1') {
      upper.push_back('I');
      ++i;
    } else {
      upper.push_back(c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c);
    }
  }
  if (upper == "LOCAL") return graph::GraphScope::LOCAL;
  if (upper == "IDENTITY") return graph::GraphScope::IDENTITY;
  if (upper == "ENVIRONMENT") return graph::GraphScope::ENVIRONMENT;
  if (upper == "COMMUNITY") return graph::GraphScope::COMMUNITY;
  throw invalid("unknown legacy scope: " +
                base::quoted_debug(text, base::DebugEscapes::kUnicodeControls));
}

base::Instant parse_datetime_column(std::string_view text) {
  try {
    // The qualification matters: an unqualified call would find this very function and recurse
    // without end.
    return store::parse_datetime_column(text);
  } catch (const base::InstantParseError& error) {
    throw LensServiceError(kService, LensServiceError::Kind::Backend,
                           std::string("datetime parse: ") + error.what() + " (raw=" +
                               std::string(text) + ")");
  }
}

// Tries stricter to looser readings and returns the first that parses. "2024-01-02 03:04:05+00"
// becomes "2024-01-02T03:04:05+00", fails the strict parser, and passes once the offset is
// completed to "+00:00".
base::Instant parse_legacy_timestamp(std::string_view text) {
  std::string_view trimmed = text;
  const auto blank = [](char c) { return c == ' ' || (c >= '\t' && c <= '\r'); };
  while (!trimmed.empty() && blank(trimmed.front())) trimmed.remove_prefix(1);
  while (!trimmed.empty() && blank(trimmed.back())) trimmed.remove_suffix(1);
  std::string candidate(trimmed);
  // Only the first space is replaced, the one between date and time; a further space stays and
  // makes the strict parser refuse the text.
  if (const auto at = candidate.find(' '); at != std::string::npos) candidate[at] = 'T';
  const auto attempt = [](const std::string& form) -> std::optional<base::Instant> {
    try {
      return base::parse_rfc3339_strict(form);
    } catch (const base::InstantParseError&) {
      return std::nullopt;
    }
  };
  if (auto at = attempt(candidate)) return *at;
  if (candidate.ends_with("+00")) {
    if (auto at = attempt(candidate.substr(0, candidate.size() - 3) + "+00:00")) return *at;
  }
  // A date-time without offset, taken as UTC (with or without a fraction).
  if (candidate.find_first_of("Zz+") == std::string::npos &&
      candidate.find('-', 10) == std::string::npos) {
    // Reached only if no offset was seen. The search for '-' starts at index 10, past the date's
    // own hyphens at 4 and 7, so a negative offset such as -05:00 is noticed and not overlaid with
    // Z.
    if (auto at = attempt(candidate + "Z")) return *at;
  }
  throw invalid("unparseable legacy timestamp: " +
                base::quoted_debug(text, base::DebugEscapes::kUnicodeControls));
}

std::string legacy_edge_uuid(std::string_view legacy_id) {
  // An id that is already a UUID keeps its value and is only rewritten in one text form. Any other
  // id is hashed by name under a fixed namespace, so the same legacy id gives the same UUID on
  // every run.
  if (const auto uuid = read_uuid(legacy_id)) return crypto::uuid_text(*uuid);
  return crypto::uuid_text(crypto::name_uuid_v5(kOidNamespace, legacy_id));
}

base::json::Value decode_legacy_attributes(const std::optional<std::string>& text) {
  // A missing column counts as no attributes, while text that is present has to parse.
  if (!text) return base::json::Value(base::json::Object{});
  try {
    return base::json::parse(*text);
  } catch (const std::exception& error) {
    throw LensServiceError(kService, LensServiceError::Kind::Backend,
                           std::string("attributes JSON decode: ") + error.what());
  }
}

std::string check_legacy_schema(std::string_view name) {
  // The size is in bytes, not characters. This check also has to precede the access to name[0]
  // below.
  if (name.empty() || name.size() > 63) {
    throw invalid("legacy_schema length out of range: " + std::to_string(name.size()) +
                  " (must be 1..=63)");
  }
  // The first character whole (UTF-8), in its quoted form.
  const auto character_at = [&](std::size_t i) {
    // The lead byte tells how many bytes the character spans, so the error quotes it whole instead
    // of a broken fragment. substr stops at the end of the name if the sequence is cut short.
    std::size_t length = 1;
    const auto lead = static_cast<unsigned char>(name[i]);
    if (lead >= 0xF0) length = 4;
    else if (lead >= 0xE0) length = 3;
    else if (lead >= 0xC0) length = 2;
    return base::quoted_debug(name.substr(i, length), base::DebugEscapes::kUnicodeControls, '\'');
  };
  const char first = name[0];
  if (!((first >= 'a' && first <= 'z') || first == '_')) {
    throw invalid("legacy_schema must start with lowercase letter or underscore (got " +
                  character_at(0) + ")");
  }
  // Digits are accepted from the second character on, so "v2_old" passes while "2v_old" has
  // already failed above.
  for (std::size_t i = 1; i < name.size(); ++i) {
    const char c = name[i];
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_')) {
      throw invalid("legacy_schema contains invalid character " + character_at(i));
    }
  }
  return std::string(name);
}

}  // namespace fenra::store::legacy
