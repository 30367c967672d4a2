/*
 * Writes key, revocation and attestation listing pages as JSON and checks the limit and cursor
 * version of a listing request. The three write_json overloads share one template and differ in
 * the page name and the writer used for an item. Writer failures leave as base::Error, while
 * unacceptable request values leave as ReadError.
 */
#include "fenra/store/common/read_query/directory_pages.hpp"

#include <exception>

#include "fenra/base/error.hpp"
#include "fenra/codecs/attestation.hpp"
#include "fenra/codecs/detail/walk.hpp"
#include "fenra/codecs/key_record.hpp"
#include "fenra/codecs/local_attestation.hpp"
#include "fenra/codecs/revocation.hpp"
#include "fenra/store/common/read_query/pages.hpp"
#include "fenra/store/common/read_query/read_error.hpp"

namespace fenra::store::read_query {

namespace {

// The items through their record's own writer, then the cursor by its field table; any
// writer failure becomes "<page_type> encode: <cause>".
template <typename Page, typename WriteItem>
std::string page_json(const Page& page, std::string_view page_type, WriteItem&& write_item) {
  try {
    // Two items and no cursor give {"items":[a,b],"next_cursor":null}, and an empty page still has
    // its items array.
    std::string out = "{\"items\":[";
    for (std::size_t i = 0; i < page.items.size(); ++i) {
      if (i != 0) out += ',';
      out += write_item(page.items[i]);
    }
    out += "],\"next_cursor\":";
    // The next_cursor member is written even when there is no cursor, so readers can rely on its
    // presence.
    if (page.next_cursor) {
      codecs::detail::write_record(codecs::fields<typename decltype(page.next_cursor)::value_type>,
                                   *page.next_cursor, out);
    } else {
      out += "null";
    }
    out += '}';
    return out;
  } catch (const std::exception& error) {
    // The partly built text is dropped with the exception, so a caller never receives a truncated
    // page.
    throw base::Error(std::string(page_type) + " encode: " + error.what());
  }
}

}  // namespace

// The page name appears only in the error text, not in the JSON.
std::string write_json(const FederationKeyListPage& page) {
  return page_json(page, "FederationKeyListPage",
                   [](const records::KeyRecord& key) { return codecs::write_key_record(key); });
}

std::string write_json(const RevocationListPage& page) {
  return page_json(page, "RevocationListPage",
                   [](const records::Revocation& r) { return codecs::write_revocation(r); });
}

std::string write_json(const AttestationListPage& page) {
  return page_json(page, "AttestationListPage",
                   [](const records::Attestation& a) { return codecs::write_attestation(a); });
}

// Both bounds are allowed: 1 and 10000 pass, while 0 and 10001 throw. The limit is refused and not
// clamped, so a caller is not given a different page size without knowing it.
void check_listing_limit(std::int64_t limit) {
  if (limit < 1 || limit > 10000) {
    throw ReadError::invalid_argument("limit must be in [1, 10000], got " + std::to_string(limit));
  }
}

// The version must match exactly. The message spells out v1 by hand, so it has to change together
// with kCursorVersion.
void check_listing_cursor_version(std::string_view cursor_type, std::string_view version) {
  if (version != kCursorVersion) {
    throw ReadError::invalid_cursor(std::string(cursor_type) + " version " + std::string(version) +
                                    " unsupported; v1 only");
  }
}

}  // namespace fenra::store::read_query
