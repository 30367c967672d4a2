/*
 * Parses a byte span as one signed MRG object through a member table and returns either the object
 * or the reader's error text, so callers get parse failures as values, not exceptions.
 */
#include "bundle_object.hpp"

#include "fenra/base/json/reader.hpp"
#include "fenra/codecs/detail/walk.hpp"
#include "fenra/codecs/detail/whole_document.hpp"
#include "fenra/codecs/mrg_signatures.hpp"

namespace fenra::edge::transport {
namespace {

// The signed MRG object's members in declaration order; read from text here so that a refusal
// carries the reader's position.
inline constexpr auto kSignedObjectTable = codecs::table<verify::SignedMrgObject>(
    "SignedMrgObject", codecs::required("schema", &verify::SignedMrgObject::schema),
    codecs::required("kind", &verify::SignedMrgObject::kind),
    codecs::required("key_id", &verify::SignedMrgObject::key_id),
    codecs::required("created_at", &verify::SignedMrgObject::created_at),
    codecs::required("body", &verify::SignedMrgObject::body),
    codecs::optional_omitted("signatures", &verify::SignedMrgObject::signatures));

}  // namespace

std::variant<verify::SignedMrgObject, std::string> read_bundle_object(
    std::span<const std::uint8_t> bytes) {
  // The view borrows the caller's bytes without copying them, so they must stay alive until
  // parsing returns.
  const std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  try {
    return codecs::detail::read_whole_document(text, codecs::record(kSignedObjectTable));
  } catch (const base::json::ParseError& e) {
    // Both malformed JSON and values the record codec rejects become plain text here; other
    // exceptions pass through to the caller.
    return std::string(e.what());
  } catch (const codecs::ValueReadError& e) {
    return std::string(e.what());
  }
}

}  // namespace fenra::edge::transport
