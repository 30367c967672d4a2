/*
 * Holds the conversions around the secrets store: errors to messages and codes, enums to stored
 * words and back, instants to and from column text, records to JSON, and list filters from JSON.
 * Failures surface as SecretsError, whose kind tells bad caller input (InvalidArgument) from
 * unreadable stored data (Backend). Filter decoding runs in layers: decode_list_filter calls
 * read_struct_members, which accepts an array itself and leaves everything else to
 * read_unique_members. There is no shared state.
 */
#include "fenra/store/secrets.hpp"

#include <cstdio>
#include <ctime>
#include <utility>

#include "fenra/base/json/reader.hpp"
#include "fenra/base/json/value.hpp"
#include "fenra/base/json/writer.hpp"
#include "fenra/crypto/uuid.hpp"

namespace fenra::store::secrets {

namespace {

// The switch has no default, so a compiler can warn when a new kind lacks a case; the return after
// it serves values outside the enumerators.
std::string_view prefix_of(SecretsError::Kind kind) {
  switch (kind) {
    case SecretsError::Kind::InvalidArgument:
      return "invalid argument: ";
    case SecretsError::Kind::NotAuthorized:
      return "not authorized: ";
    case SecretsError::Kind::NotFound:
      return "not found: ";
    case SecretsError::Kind::Crypto:
      return "crypto: ";
    case SecretsError::Kind::Backend:
      return "backend: ";
    case SecretsError::Kind::HardwareKeyUnavailable:
      return "hardware key path unavailable: ";
    case SecretsError::Kind::RotationConflict:
      return "rotation conflict: ";
    case SecretsError::Kind::Internal:
      return "internal: ";
  }
  return "internal: ";
}

base::json::Value optional_text(const std::optional<std::string>& text) {
  return text ? base::json::Value(*text) : base::json::Value(nullptr);
}

}  // namespace

// The base is initialised before the members, so the message copies detail while it is still
// whole, and only then is it moved into detail_.
SecretsError::SecretsError(Kind kind, std::string detail)
    : Error(std::string(prefix_of(kind)) + detail), kind_(kind), detail_(std::move(detail)) {}

std::string_view SecretsError::code() const noexcept {
  switch (kind_) {
    case Kind::InvalidArgument:
      return "secrets_invalid_argument";
    case Kind::NotAuthorized:
      return "secrets_not_authorized";
    case Kind::NotFound:
      return "secrets_not_found";
    case Kind::Crypto:
      return "secrets_crypto";
    case Kind::Backend:
      return "secrets_backend";
    case Kind::HardwareKeyUnavailable:
      return "secrets_hw_unavailable";
    case Kind::RotationConflict:
      return "secrets_rotation_conflict";
    case Kind::Internal:
      return "secrets_internal";
  }
  return "secrets_internal";
}

SecretsError SecretsError::invalid_argument(std::string detail) {
  return {Kind::InvalidArgument, std::move(detail)};
}
SecretsError SecretsError::crypto(std::string detail) { return {Kind::Crypto, std::move(detail)}; }
SecretsError SecretsError::backend(std::string detail) {
  return {Kind::Backend, std::move(detail)};
}
SecretsError SecretsError::hardware_unavailable(std::string detail) {
  return {Kind::HardwareKeyUnavailable, std::move(detail)};
}
SecretsError SecretsError::internal(std::string detail) {
  return {Kind::Internal, std::move(detail)};
}

// The caller picks the kind, so the same parse can report a bad argument or a bad stored value.
std::string parse_uuid_text(std::string_view text, SecretsError::Kind kind) {
  std::string reason;
  std::optional<std::string> uuid = crypto::read_uuid_text(text, reason);
  if (!uuid) throw SecretsError(kind, "uuid parse: " + reason);
  return std::move(*uuid);
}

base::Instant parse_datetime_column(std::string_view text) {
  try {
    // The column default writes "YYYY-MM-DD HH:MM:SS.SSS" in UTC without a zone.
    const bool zoneless = text.size() >= 19 &&
                          text.find_first_of("Zz+", 19) == std::string_view::npos &&
                          text.find('-', 19) == std::string_view::npos;
    if (zoneless) return base::parse_rfc3339_strict(std::string(text) + "Z");
    return base::parse_rfc3339_strict(text);
  } catch (const base::Error& error) {
    throw SecretsError::backend("datetime parse: " + std::string(error.what()) +
                                " (raw=" + std::string(text) + ")");
  }
}

// Six fraction digits are written even when zero, so texts with four-digit years sort in time
// order. Nanos are cut to whole microseconds: 1500 is written as ".000001". round_bound_up makes
// search bounds fit such shortened values.
std::string sqlite_write_instant(base::Instant instant) {
  const std::time_t seconds = static_cast<std::time_t>(instant.seconds);
  std::tm parts{};
  gmtime_r(&seconds, &parts);
  char buffer[48];
  std::snprintf(buffer, sizeof buffer, "%04d-%02d-%02dT%02d:%02d:%02d.%06dZ", parts.tm_year + 1900,
                parts.tm_mon + 1, parts.tm_mday, parts.tm_hour, parts.tm_min, parts.tm_sec,
                static_cast<int>(instant.nanos / 1000));
  return buffer;
}

// For values stored in whole units, comparing with the rounded-up bound gives the same answer as
// with the exact one, for both >= and <. With a unit of 1000, nanos 1500 become 2000 and 2000 stay
// 2000. unit_nanos must not be zero.
base::Instant round_bound_up(base::Instant bound, std::uint32_t unit_nanos) {
  const std::uint32_t units = (bound.nanos + unit_nanos - 1) / unit_nanos;
  // Rounding can reach a full second: 999999500 with unit 1000 gives 1000000000, which carries
  // into seconds. The product is taken in 64 bits so that it can't wrap.
  if (static_cast<std::uint64_t>(units) * unit_nanos >= 1'000'000'000) {
    return base::Instant{bound.seconds + 1, 0};
  }
  return base::Instant{bound.seconds, units * unit_nanos};
}

std::string_view access_operation_word(AccessOperation operation) {
  switch (operation) {
    case AccessOperation::Store:
      return "store";
    case AccessOperation::Retrieve:
      return "retrieve";
    case AccessOperation::Recall:
      return "recall";
    case AccessOperation::Forget:
      return "forget";
    case AccessOperation::Encrypt:
      return "encrypt";
    case AccessOperation::Decrypt:
      return "decrypt";
    case AccessOperation::Reencrypt:
      return "reencrypt";
    case AccessOperation::Rotate:
      return "rotate";
  }
  return "store";
}

// Tries the values from 0 up to Rotate, so Rotate must stay the last enumerator and the values
// contiguous. A new operation also needs its case in access_operation_word, or it would be written
// as "store" and read back as Store.
AccessOperation access_operation_from_word(std::string_view word) {
  for (int i = 0; i <= static_cast<int>(AccessOperation::Rotate); ++i) {
    const auto operation = static_cast<AccessOperation>(i);
    if (access_operation_word(operation) == word) return operation;
  }
  throw SecretsError::backend("unknown access_log.operation: " + std::string(word));
}

// Unset optional fields are written as null instead of being left out, so each entry has the same
// members.
base::json::Value access_log_entry_json(const AccessLogEntry& entry) {
  base::json::Object out;
  out.push_back("log_id", base::json::Value(entry.log_id));
  out.push_back("secret_uuid", optional_text(entry.secret_uuid));
  out.push_back("accessor", entry.accessor);
  out.push_back("operation", std::string(access_operation_word(entry.operation)));
  out.push_back("action_type", optional_text(entry.action_type));
  out.push_back("purpose", optional_text(entry.purpose));
  out.push_back("success", entry.success);
  out.push_back("error", optional_text(entry.error));
  out.push_back("trace_id", optional_text(entry.trace_id));
  out.push_back("thought_id", optional_text(entry.thought_id));
  out.push_back("created_at", base::format_rfc3339(entry.created_at));
  return out;
}

FilterConfig default_filter_config(base::Instant now) {
  return FilterConfig{"global", base::json::Object{}, 0, now, "default"};
}

// Sorting is done by writing the value with sorted keys and parsing that text again, which reaches
// nested objects too.
base::json::Value filter_config_json(const FilterConfig& config) {
  base::json::Object out;
  out.push_back("config_id", config.config_id);
  // The document comes back with the members of every object in byte order of their keys,
  // whatever order the backend keeps them in (PostgreSQL's jsonb orders by length first).
  out.push_back("config_value",
                base::json::parse(base::json::write_compact_sorted(config.config_value)));
  out.push_back("version", base::json::Value(static_cast<std::int64_t>(config.version)));
  out.push_back("updated_at", base::format_rfc3339(config.updated_at));
  out.push_back("updated_by", config.updated_by);
  return out;
}

base::json::Value filter_update_result_json(const FilterUpdateResult& result) {
  base::json::Object out;
  out.push_back("new_version", base::json::Value(static_cast<std::int64_t>(result.new_version)));
  out.push_back("updated_at", base::format_rfc3339(result.updated_at));
  return out;
}

std::string_view sensitivity_word(Sensitivity sensitivity) {
  switch (sensitivity) {
    case Sensitivity::Low:
      return "low";
    case Sensitivity::Medium:
      return "medium";
    case Sensitivity::High:
      return "high";
    case Sensitivity::Critical:
      return "critical";
  }
  return "high";
}

// The match is exact, so "High" gives nothing. Unknown words are left to the caller, which can
// phrase its own error, as decode_list_filter does.
std::optional<Sensitivity> sensitivity_from_word(std::string_view word) {
  for (auto s : {Sensitivity::Low, Sensitivity::Medium, Sensitivity::High, Sensitivity::Critical}) {
    if (sensitivity_word(s) == word) return s;
  }
  return std::nullopt;
}

base::json::Value secret_reference_json(const SecretReference& reference) {
  base::json::Object out;
  out.push_back("uuid", reference.uuid);
  out.push_back("description", reference.description);
  out.push_back("context_hint", optional_text(reference.context_hint));
  out.push_back("sensitivity", std::string(sensitivity_word(reference.sensitivity)));
  out.push_back("detected_pattern", reference.detected_pattern);
  base::json::Array actions;
  for (const auto& action : reference.auto_decapsulate_actions) actions.emplace_back(action);
  out.push_back("auto_decapsulate_actions", std::move(actions));
  out.push_back("created_at", base::format_rfc3339(reference.created_at));
  out.push_back("last_accessed",
                reference.last_accessed
                    ? base::json::Value(base::format_rfc3339(*reference.last_accessed))
                    : base::json::Value(nullptr));
  return out;
}

// Repeated member names are refused instead of letting one value silently win. The key is copied
// into name before read_value moves the reader on.
base::json::Object read_unique_members(std::string_view text, std::string_view expected) {
  base::json::Object out;
  try {
    base::json::Reader reader(text);
    reader.begin_object(expected);
    while (const auto key = reader.next_key()) {
      if (out.contains(*key)) {
        throw SecretsError::invalid_argument("duplicate field `" + std::string(*key) + "`");
      }
      std::string name(*key);
      out.push_back(std::move(name), reader.read_value());
    }
    reader.finish();
  } catch (const SecretsError&) {
    // Passed on as it is, so that the handler below can't wrap it and put the "invalid argument: "
    // prefix on twice.
    throw;
  } catch (const base::Error& error) {
    throw SecretsError::invalid_argument(error.what());
  }
  return out;
}

// Accepts a struct as an object or as an array of its values in the order of names. An array may
// hold from required to names.size() values, and trailing ones left out are simply missing from
// the result. required is not applied to the object form, so its absent members are for the caller
// to handle.
base::json::Object read_struct_members(std::string_view text, std::string_view expected,
                                       std::span<const std::string_view> names,
                                       std::size_t required) {
  const auto first = text.find_first_not_of(" \t\r\n");
  // Empty or blank text also goes to the object reader, whose error then names what was expected.
  if (first == std::string_view::npos || text[first] != '[') {
    return read_unique_members(text, expected);
  }
  base::json::Value array;
  try {
    array = base::json::parse(text);
  } catch (const base::Error& error) {
    throw SecretsError::invalid_argument(error.what());
  }
  const auto& values = array.as_array();
  if (values.size() < required) {
    throw SecretsError::invalid_argument("invalid length " + std::to_string(values.size()) +
                                         ", expected " + std::string(expected) + " with " +
                                         std::to_string(names.size()) + " elements");
  }
  // This bound also keeps names[i] within range in the loop below.
  if (values.size() > names.size()) {
    throw SecretsError::invalid_argument("invalid length " + std::to_string(values.size()) +
                                         ", expected fewer elements in array");
  }
  base::json::Object out;
  for (std::size_t i = 0; i < values.size(); ++i) out.push_back(std::string(names[i]), values[i]);
  return out;
}

// With required at 5, the array form needs exactly five values, null for the unused ones: four
// fail as too short, six as too long. The object form may omit members, and names other than these
// five are ignored.
SecretsListFilter decode_list_filter(std::string_view filter_json) {
  constexpr std::string_view kNames[] = {"sensitivity", "pattern", "source_message_id",
                                         "created_after", "created_before"};
  const base::json::Object filter =
      read_struct_members(filter_json, "struct SecretsListFilter", kNames, 5);
  SecretsListFilter out;
  const auto text_member = [](const base::json::Value& value, std::string_view name) {
    if (!value.is_string()) {
      throw SecretsError::invalid_argument("invalid type for `" + std::string(name) +
                                           "`: expected a string");
    }
    return value.as_string();
  };
  const auto instant_member = [&](const base::json::Value& value, std::string_view name) {
    // Read outside the try block, so a wrong type is reported as such and not wrapped as a failed
    // date parse.
    const std::string text = text_member(value, name);
    try {
      return base::parse_rfc3339_strict(text);
    } catch (const base::Error& error) {
      throw SecretsError::invalid_argument("`" + std::string(name) + "`: " + error.what());
    }
  };
  for (const auto& [key, value] : filter) {
    if (value.is_null()) continue;  // null sets no condition, as absence does
    if (key == "sensitivity") {
      const std::string word = text_member(value, key);
      out.sensitivity = sensitivity_from_word(word);
      // An unknown word is an error and not an unset condition, which would widen the listing
      // without notice.
      if (!out.sensitivity) {
        throw SecretsError::invalid_argument("unknown variant `" + word +
                                             "`, expected one of `low`, `medium`, `high`, "
                                             "`critical`");
      }
    } else if (key == "pattern") {
      out.pattern = text_member(value, key);
    } else if (key == "source_message_id") {
      out.source_message_id = text_member(value, key);
    } else if (key == "created_after") {
      out.created_after = instant_member(value, key);
    } else if (key == "created_before") {
      out.created_before = instant_member(value, key);
    }
  }
  return out;
}

}  // namespace fenra::store::secrets
