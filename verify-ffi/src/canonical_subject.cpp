// The canonical subject export: one JSON request naming an operation ("encode",
// "encode_triple" or "parse"), one compact JSON result. Refusals of the subject rules are
// results with `ok` false; only a request that cannot be read is refused with a status.

#include "fenra/verify/canonical_subject.hpp"

#include <optional>
#include <string>

#include "fenra/base/encoding.hpp"
#include "fenra/base/error.hpp"
#include "fenra/base/json/reader.hpp"
#include "fenra/base/json/value.hpp"
#include "fenra/base/json/writer.hpp"
#include "frame.hpp"

using namespace fenra::verify_ffi;
namespace json = fenra::base::json;
namespace verify = fenra::verify;

namespace {

// A missing member and a member of another type both give null, so callers treat them alike. The
// pointer refers into `request` and is good only while that value lives unchanged.
const std::string* string_member(const json::Value& request, std::string_view name) {
  const json::Value* value = request.find(name);
  return value != nullptr && value->is_string() ? &value->as_string() : nullptr;
}

// The result object (members in byte order of their names), or nothing for a request that is
// not readable.
std::optional<json::Object> answer(std::string_view input) {
  json::Value request;
  // Text that is not JSON is caught here and becomes an empty optional, so it ends in the same
  // status as an unknown operation and never reaches the guard's error log.
  try {
    request = json::parse(input);
  } catch (const json::ParseError&) {
    return std::nullopt;
  }
  if (!request.is_object()) return std::nullopt;
  const std::string* op = string_member(request, "op");
  if (op == nullptr) return std::nullopt;

  json::Object result;
  // Both operations push "error" before anything else on a refusal, because it sorts ahead of
  // "kind" and "ok".
  const auto refused = [&result](const verify::CanonicalSubjectError& error) {
    result.push_back("error", json::Value(error.what()));
  };
  if (*op == "encode" || *op == "encode_triple") {
    // Only the members of the chosen operation are looked up. An "encode_triple" request that also
    // carries "platform" has that member ignored.
    const bool parts = *op == "encode";
    const std::string* platform = parts ? string_member(request, "platform") : nullptr;
    const std::string* entity_kind = parts ? string_member(request, "entity_kind") : nullptr;
    const std::string* id = parts ? string_member(request, "id") : nullptr;
    const std::string* triple = parts ? nullptr : string_member(request, "triple");
    // "encode" needs all three parts and "encode_triple" needs just the triple. A missing or
    // non-string member makes the request unreadable, which differs from a subject the rules
    // refuse.
    if (parts ? (platform == nullptr || entity_kind == nullptr || id == nullptr)
              : triple == nullptr) {
      return std::nullopt;
    }
    try {
      // The encoder runs before the first push, so when it throws the result is still empty and
      // the refusal holds "error" and "ok" alone.
      std::string subject = parts ? verify::encode_subject(*platform, *entity_kind, *id)
                                  : verify::encode_subject_triple(*triple);
      result.push_back("ok", json::Value(true));
      result.push_back("subject", json::Value(std::move(subject)));
    } catch (const verify::CanonicalSubjectError& error) {
      refused(error);
      result.push_back("ok", json::Value(false));
    }
    return result;
  }
  if (*op == "parse") {
    const std::string* subject = string_member(request, "subject");
    if (subject == nullptr) return std::nullopt;
    try {
      // Parsing also comes before any push, so a refusal never carries a "digest_hex".
      const auto digest = verify::parse_canonical_subject(*subject);
      result.push_back("digest_hex", json::Value(fenra::base::hex_encode(digest)));
      result.push_back("kind", json::Value("canonical_hash"));
      result.push_back("ok", json::Value(true));
    } catch (const verify::CanonicalSubjectError& error) {
      refused(error);
      // A bare hex digest gets its own kind so that callers can tell it from other refusals. Both
      // kinds still answer `ok` false.
      const bool bare = error.kind() == verify::CanonicalSubjectError::Kind::BareHex;
      result.push_back("kind", json::Value(bare ? "bare_hex" : "other"));
      result.push_back("ok", json::Value(false));
    }
    return result;
  }
  // An operation name that matches none of the three is treated as an unreadable request, not as a
  // refusal.
  return std::nullopt;
}

}  // namespace

extern "C" {

VerifyStatus fenra_verify_canonical_subject(const uint8_t* request, size_t request_len,
                                            uint8_t** out, size_t* out_len) {
  // A null request is rejected even when its length is zero. An empty but non-null request goes on
  // to the JSON parser.
  if (request == nullptr || out == nullptr || out_len == nullptr) {
    return FENRA_VERIFY_INVALID_ARGUMENT;
  }
  return guarded(kTarget, "PANIC in fenra_verify_canonical_subject: ", [&]() -> VerifyStatus {
    std::optional<json::Object> result =
        answer(std::string_view(reinterpret_cast<const char*>(request), request_len));
    if (!result) return FENRA_VERIFY_INVALID_ARGUMENT;
    std::string text;
    // A writer failure gets its own status here. Left uncaught, it would reach the guard and come
    // back as the internal error.
    try {
      text = json::write_compact(json::Value(std::move(*result)));
    } catch (const fenra::base::Error&) {
      return FENRA_VERIFY_SERIALIZATION_ERROR;
    }
    return write_buffer(std::string_view(text), out, out_len) ? FENRA_VERIFY_SUCCESS
                                                              : FENRA_VERIFY_INTERNAL_ERROR;
  });
}

}  // extern "C"
