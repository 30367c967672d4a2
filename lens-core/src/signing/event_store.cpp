/*
 * Moves detection events between their JSON form and the store. On the way in, put_detection_event
 * has read_detection_event parse the text, verifies both signatures over the canonical bytes,
 * checks the byte lengths and inserts a row. On the way out, get_detection_events_json turns an
 * optional filter into a query, has each stored row checked and rebuilt as an event, and joins the
 * results into one JSON array. Malformed input ends in LensValueError, wrong lengths and insert
 * problems in store::DerivedError, and a failed read in LensRuntimeError, so callers can tell the
 * three apart by type.
 */
#include <set>

#include "fenra/base/encoding.hpp"
#include "fenra/base/json/reader.hpp"
#include "fenra/base/json/writer.hpp"
#include "fenra/base/log.hpp"
#include "fenra/engine/engine.hpp"
#include "fenra/federation/federation_directory.hpp"
#include "fenra/lens/detection_store.hpp"
#include "fenra/lens/engine_directory.hpp"
#include "fenra/lens/trace.hpp"
#include "fenra/records/hybrid_verify.hpp"
#include "fenra/store/backend.hpp"
#include "fenra/store/common/derived_error.hpp"
#include "fenra/store/common/detection_events.hpp"

namespace fenra::lens {

namespace json = base::json;

namespace {

constexpr std::string_view kTarget = "fenra_persist::engine";

// The noreturn mark is relied on: member dereferences its pointer right after the null test, and
// word_member ends in this call with no return statement.
[[noreturn]] void refuse(const std::string& reason) {
  throw LensValueError("DetectionEvent JSON decode: " + reason);
}

// The reference points into the given object, so it must not outlive the parsed document. A member
// that is present with the value null counts as found; the typed helpers below then refuse it by
// its type.
const json::Value& member(const json::Object& object, const char* name) {
  const json::Value* value = object.find(name);
  if (value == nullptr) refuse(std::string("missing field `") + name + "`");
  return *value;
}

std::string text_member(const json::Object& object, const char* name) {
  const json::Value& value = member(object, name);
  if (!value.is_string()) refuse(std::string("invalid type for `") + name + "`, expected a string");
  return value.as_string();
}

// An enumerated word: the string, or a one-member object whose key is the word and whose value
// is null. Whether the word is one of the enumeration's is the caller's check.
std::string word_member(const json::Object& object, const char* name) {
  const json::Value& value = member(object, name);
  if (value.is_string()) return value.as_string();
  // The size test comes first so that begin() is not read on an empty object. `{"info":null}`
  // yields "info", while `{"info":1}` or an object with two members falls through to the refusal.
  if (value.is_object() && value.as_object().size() == 1 &&
      value.as_object().begin()->second.is_null()) {
    return value.as_object().begin()->first;
  }
  refuse(std::string("invalid type for `") + name + "`, expected a string");
}

// Reads an array of numbers as bytes by looking at each number's source text, not at a converted
// value. Forms such as 1.0, 1e2 or -1 are therefore refused, even where the value would fit.
std::vector<std::uint8_t> byte_member(const json::Object& object, const char* name) {
  const json::Value& value = member(object, name);
  if (!value.is_array())
    refuse(std::string("invalid type for `") + name + "`, expected a sequence");
  std::vector<std::uint8_t> out;
  out.reserve(value.as_array().size());
  for (const json::Value& element : value.as_array()) {
    // A null pointer marks an element that is not a number. It leaves n at -1, so a wrong type, a
    // sign, too many digits and a value out of range all end in the one refusal below.
    const std::string* text = element.is_number() ? &element.as_number().text : nullptr;
    int n = -1;
    if (text && !text->empty() && text->size() <= 3 &&
        text->find_first_not_of("0123456789") == std::string::npos) {
      // At most three digits reach this call, so stoi cannot overflow. 256 still gets here and is
      // refused by the range test.
      n = std::stoi(*text);
    }
    if (n < 0 || n > 255) {
      refuse(std::string("invalid value in `") + name + "`, expected u8");
    }
    out.push_back(static_cast<std::uint8_t>(n));
  }
  return out;
}

std::int32_t i32_member(const json::Object& object, const char* name) {
  const json::Value& value = member(object, name);
  const std::string* text = value.is_number() ? &value.as_number().text : nullptr;
  // Eleven characters is the length of -2147483648, the longest i32 text. A fraction or an
  // exponent fails the character test, since neither the point nor the letter e is in the list.
  if (text == nullptr || text->empty() ||
      text->find_first_not_of("-0123456789") != std::string::npos || text->size() > 11) {
    refuse(std::string("invalid type for `") + name + "`, expected i32");
  }
  // Eleven digits fit easily in a long long, so 99999999999 converts without overflow and is then
  // refused by the range test.
  const long long n = std::stoll(*text);
  if (n < INT32_MIN || n > INT32_MAX)
    refuse(std::string("invalid value for `") + name + "`, expected i32");
  return static_cast<std::int32_t>(n);
}

}  // namespace

// Parses and checks the form of an event only; signatures are not verified here. Members are read
// in a fixed order, and the first bad one decides the error message. A key that no step asks for
// is ignored unless it is repeated.
DetectionEvent read_detection_event(std::string_view event_json) {
  json::Value doc;
  try {
    doc = json::parse(event_json);
  } catch (const base::Error& e) {
    refuse(e.what());
  }
  if (!doc.is_object()) refuse("invalid type, expected struct DetectionEvent");
  const json::Object& o = doc.as_object();
  // The set holds views of the keys inside doc, so doc must stay unchanged while the loop runs.
  // Repeats are refused before any member is looked up, because a lookup by name yields a single
  // value and would hide the other.
  std::set<std::string_view> seen;
  for (const auto& [key, value] : o) {
    if (!seen.insert(key).second) refuse("duplicate field `" + key + "`");
  }
  DetectionEvent e;
  const std::string id = text_member(o, "detection_id");
  e.detection_id = id;
  e.trace_id = text_member(o, "trace_id");
  const std::vector<std::uint8_t> body = byte_member(o, "body_sha256");
  e.detector = text_member(o, "detector");
  const std::string severity = word_member(o, "severity");
  const std::optional<Severity> parsed_severity = parse_severity(severity);
  if (!parsed_severity) {
    refuse("unknown variant `" + severity + "`, expected one of `info`, `warning`, `critical`");
  }
  e.severity = *parsed_severity;
  // Kept as parsed JSON with no check on its shape. The member must be present, but null is
  // accepted; conformity_payload below is treated the same way.
  e.cohort_cell = member(o, "cohort_cell");
  const std::string variant = word_member(o, "conformity_variant");
  const std::optional<ConformityVariant> parsed_variant = parse_conformity_variant(variant);
  if (!parsed_variant) {
    refuse("unknown variant `" + variant +
           "`, expected one of `numeric`, `indeterminate`, `unavailable`");
  }
  e.conformity_variant = *parsed_variant;
  e.conformity_payload = member(o, "conformity_payload");
  e.lens_core_version = text_member(o, "lens_core_version");
  e.calibration_version = i32_member(o, "dozizoz_calibration_version");
  e.canonical_bytes = byte_member(o, "canonical_bytes");
  e.ed25519_sig = byte_member(o, "ed25519_sig");
  e.ml_dsa_65_sig = byte_member(o, "ml_dsa_65_sig");
  e.signing_key_id = text_member(o, "signing_key_id");
  try {
    e.ts = base::parse_rfc3339(text_member(o, "ts"));
  } catch (const base::InstantParseError& error) {
    refuse(std::string("invalid `ts`: ") + error.what());
  }
  // The body digest is kept whatever its length here; admission checks it after verification.
  if (body.size() == 32) std::copy(body.begin(), body.end(), e.body_sha256.begin());
  // The fixed array can hold only a digest of 32 bytes, so the true length travels beside it.
  // Without it, put_detection_event could not tell a short digest from a full one.
  e.body_sha256_length = body.size();
  return e;
}

// Reads the filter as a stream. Unknown keys are skipped, a null leaves its field unset, and a
// repeated key is refused even when it is unknown. An empty object therefore gives the same filter
// as passing none.
store::DetectionEventFilter read_event_filter(std::string_view filter_json) {
  store::DetectionEventFilter filter;
  try {
    json::Reader reader(filter_json);
    reader.begin_object("struct EventFilter");
    // The set owns copies of the keys, because next_key hands out views whose lifetime is the
    // reader's business.
    std::set<std::string, std::less<>> seen;
    while (const std::optional<std::string_view> key = reader.next_key()) {
      if (!seen.emplace(*key).second) {
        throw reader.error("duplicate field `" + std::string(*key) + "`");
      }
      // Picks the target for the two plain text fields. `since` also yields a null slot, so its
      // own branch must come before the one that skips unknown keys.
      std::optional<std::string>* slot = *key == "trace_id"   ? &filter.trace_id
                                         : *key == "detector" ? &filter.detector
                                                              : nullptr;
      if (*key == "since") {
        if (reader.take_null()) continue;
        const std::string since = reader.read_string();
        try {
          filter.since = base::parse_rfc3339(since);
        } catch (const base::InstantParseError& e) {
          // Rewrapped through the reader so that a bad instant leaves by the same path as a syntax
          // error and gets the same prefix in the outer handler.
          throw reader.error(std::string("invalid `since`: ") + e.what());
        }
      } else if (slot == nullptr) {
        // The value has to be consumed even though it is unused; otherwise the next call to
        // next_key would start in the middle of it.
        reader.skip_value();
      } else if (!reader.take_null()) {
        *slot = reader.read_string();
      }
    }
    reader.finish();
  } catch (const base::Error& e) {
    throw LensValueError(std::string("EventFilter JSON decode: ") + e.what());
  }
  return filter;
}

// The order is parse, verify, check lengths, insert. Nothing is written unless all earlier steps
// passed, and an event with both a bad signature and a wrong digest length is reported for the
// signature.
void put_detection_event(const engine::EngineHandle& engine, std::string_view event_json) {
  const DetectionEvent e = read_detection_event(event_json);
  try {
    // The verifier takes the signatures as base64 text. The string_view points into a temporary
    // string that lives until the end of this full expression, so it covers the call but must not
    // be moved into a local variable.
    const records::VerifyOutcome outcome = records::verify_hybrid_via_directory(
        *engine_directory(engine), e.canonical_bytes, e.signing_key_id,
        base::base64_encode(e.ed25519_sig), std::string_view(base::base64_encode(e.ml_dsa_65_sig)),
        records::HybridPolicy::strict(), std::nullopt);
    if (outcome.kind != records::VerifyOutcome::Kind::HybridVerified) {
      throw LensValueError("hybrid_verify_strict_required");
    }
  } catch (const records::HybridVerifyError& error) {
    base::log::warn(kTarget, "put_detection_event: hybrid verify rejected",
                    {{"error", error.what()}, {"kind", error.code()}});
    // An unknown key is recognised by its word inside the message, and other failures are reported
    // by their code. Rewording the verifier's message would thus change what callers receive.
    const std::string_view text = error.what();
    throw LensValueError(text.find("verify_unknown_key") != std::string_view::npos
                             ? std::string("verify_unknown_key")
                             : std::string(error.code()));
  }
  auto length = [](const char* field, std::size_t got, std::size_t want) {
    if (got != want) {
      throw store::DerivedError::invalid_argument(std::string(field) + " must be " +
                                                  std::to_string(want) + " bytes (got " +
                                                  std::to_string(got) + ")");
    }
  };
  // A digest of 31 bytes is refused with "body_sha256 must be 32 bytes (got 31)".
  length("body_sha256", e.body_sha256_length, 32);
  length("ed25519_sig", e.ed25519_sig.size(), 64);
  length("ml_dsa_65_sig", e.ml_dsa_65_sig.size(), 3309);
  // Enumerations are stored as their words and the two JSON values as compact text;
  // get_detection_events parses both back, so the two functions must change together.
  store::DetectionEventRow row;
  row.detection_id = e.detection_id;
  row.trace_id = e.trace_id;
  row.body_sha256.assign(e.body_sha256.begin(), e.body_sha256.end());
  row.detector = e.detector;
  row.severity = std::string(severity_word(e.severity));
  row.cohort_cell = json::write_compact(e.cohort_cell);
  row.conformity_variant = std::string(conformity_variant_word(e.conformity_variant));
  row.conformity_payload = json::write_compact(e.conformity_payload);
  row.lens_core_version = e.lens_core_version;
  row.calibration_version = e.calibration_version;
  row.canonical_bytes = e.canonical_bytes;
  row.ed25519_sig = e.ed25519_sig;
  row.ml_dsa_65_sig = e.ml_dsa_65_sig;
  row.signing_key_id = e.signing_key_id;
  row.ts = e.ts;
  store::DetectionInsert outcome;
  // The DerivedError clause stands first so that the store's own error kinds reach the caller
  // unchanged. Other exceptions are wrapped as backend errors.
  try {
    outcome = engine.parts().backend->insert_detection_event(row);
  } catch (const store::DerivedError&) {
    throw;
  } catch (const std::exception& error) {
    throw store::DerivedError::backend(error.what());
  }
  // Only a conflict is turned into an error; with other outcomes the function returns normally and
  // does not tell the caller which one it was.
  if (outcome == store::DetectionInsert::kConflict) {
    throw store::DerivedError::conflict("detection_id " + e.detection_id +
                                        " already exists with different canonical_bytes");
  }
}

std::vector<DetectionEvent> get_detection_events(const engine::EngineHandle& engine,
                                                 const store::DetectionEventFilter& filter) {
  std::vector<store::DetectionEventRow> rows;
  try {
    // Unlike on insert, store errors are not passed through by kind: whatever derives from
    // std::exception becomes a LensRuntimeError with the same text.
    rows = engine.parts().backend->get_detection_events(filter);
  } catch (const std::exception& error) {
    throw LensRuntimeError(error.what());
  }
  std::vector<DetectionEvent> events;
  events.reserve(rows.size());
  // Each stored row is checked in this order; the first failure ends the read with no list.
  for (store::DetectionEventRow& row : rows) {
    DetectionEvent e;
    if (!normalize_uuid(row.detection_id)) {
      throw LensRuntimeError("detection_id not a UUID: \"" + row.detection_id +
                             "\" is not a hyphenated, simple, braced or URN UUID");
    }
    const std::optional<Severity> severity = parse_severity(row.severity);
    if (!severity) throw LensRuntimeError("unknown severity in DB: " + row.severity);
    const std::optional<ConformityVariant> variant =
        parse_conformity_variant(row.conformity_variant);
    if (!variant) {
      throw LensRuntimeError("unknown conformity_variant in DB: " + row.conformity_variant);
    }
    // Takes the column name so that the error says which of the two JSON columns failed to parse.
    const auto decoded = [](const char* column, const std::string& text) {
      try {
        return json::parse(text);
      } catch (const base::Error& error) {
        throw LensRuntimeError(std::string(column) + " decode: " + error.what());
      }
    };
    e.cohort_cell = decoded("cohort_cell", row.cohort_cell);
    e.conformity_payload = decoded("conformity_payload", row.conformity_payload);
    // From here on the row's strings and byte vectors are moved out. The checks above quote the
    // row's text in their messages, so they must stay ahead of these moves.
    e.detection_id = std::move(row.detection_id);
    e.trace_id = std::move(row.trace_id);
    if (row.body_sha256.size() == 32) {
      std::copy(row.body_sha256.begin(), row.body_sha256.end(), e.body_sha256.begin());
    }
    // A stored digest of another length does not end the read. Its bytes are not copied, and only
    // this length shows that the array does not hold them.
    e.body_sha256_length = row.body_sha256.size();
    e.detector = std::move(row.detector);
    e.severity = *severity;
    e.conformity_variant = *variant;
    e.lens_core_version = std::move(row.lens_core_version);
    // Rows written by put_detection_event fit, since their value came through i32_member.
    e.calibration_version = static_cast<std::int32_t>(row.calibration_version);
    e.canonical_bytes = std::move(row.canonical_bytes);
    e.ed25519_sig = std::move(row.ed25519_sig);
    e.ml_dsa_65_sig = std::move(row.ml_dsa_65_sig);
    e.signing_key_id = std::move(row.signing_key_id);
    e.ts = row.ts;
    events.push_back(std::move(e));
  }
  return events;
}

// Without a filter the default one is used. The whole list is built before any text is written, so
// a bad row raises an error instead of leaving a partial array; no rows give "[]".
std::string get_detection_events_json(const engine::EngineHandle& engine,
                                      std::optional<std::string_view> filter_json) {
  store::DetectionEventFilter filter;
  if (filter_json) filter = read_event_filter(*filter_json);
  std::string out = "[";
  bool first = true;
  for (const DetectionEvent& e : get_detection_events(engine, filter)) {
    if (!first) out += ",";
    first = false;
    out += detection_event_json(e);
  }
  out += "]";
  return out;
}

}  // namespace fenra::lens
