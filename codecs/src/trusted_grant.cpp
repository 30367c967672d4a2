/*
 * Reads and writes a TrustedGrant that may be absent, with null in the JSON standing for an empty
 * optional.
 */
#include "fenra/codecs/trusted_grant.hpp"

#include "fenra/codecs/detail/tagged_walk.hpp"
#include "fenra/codecs/detail/walk.hpp"

namespace fenra::codecs {

namespace json = base::json;
using records::TrustedGrant;

namespace {
// Used by the reader and the writer, so null is handled in this one description and neither
// function tests for it.
constexpr auto kGrantOrNull = nullable(record(fields<TrustedGrant>));
}  // namespace

std::optional<TrustedGrant> read_trusted_grant_text(std::string_view text) {
  json::Reader reader(text);
  auto grant = read_kind(reader, kGrantOrNull);
  reader.finish();
  return grant;
}

void write_trusted_grant(const std::optional<TrustedGrant>& grant, std::string& out) {
  write_kind(out, kGrantOrNull, grant);
}

std::string write_trusted_grant(const std::optional<TrustedGrant>& grant) {
  std::string out;
  write_trusted_grant(grant, out);
  return out;
}

}  // namespace fenra::codecs
