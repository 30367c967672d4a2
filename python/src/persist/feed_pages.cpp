// The signed replication feeds: one page of one signed plane of this node's directory, in the
// order this node admitted the rows, as a peer's replication pulls it.
//
// The cursor is read before the store is touched, so a refused cursor reads nothing; the page
// itself is one read of the directory's feed operation of the same name, which already leaves
// out the rows that carry no signature of their own. Nothing here writes or keeps state.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fenra/base/instant.hpp"
#include "fenra/codecs/accord_evidence.hpp"
#include "fenra/codecs/organization.hpp"
#include "fenra/codecs/partner_record.hpp"
#include "fenra/codecs/served_record.hpp"
#include "fenra/engine/engine.hpp"
#include "fenra/federation/federation_directory.hpp"
#include "fenra/records/directory_op.hpp"
#include "persist/adapter_methods.hpp"
#include "persist/engine_store.hpp"
#include "persist/feed_methods.hpp"

namespace fenra::py::persist_engine {

namespace {

using Cursor = std::optional<records::FeedPosition>;
using Directory = federation::FederationDirectory;

// Builds the error without throwing it, so call sites read as `throw invalid(...)`. Both cursor
// refusals below go through it and therefore carry the same kind, kInvalidArgument.
engine::EngineError invalid(std::string text) {
  return engine::EngineError(engine::EngineError::Kind::kInvalidArgument, std::move(text));
}

// The null test must come first, since the second operand dereferences the optional. An empty
// string counts as absent, so the pair ("", "") pages from the beginning just as (None, None)
// does.
bool present(const FeedCursorText& text) { return text && !text->empty(); }

// None and the empty text both mean "no cursor"; the pair or nothing, since an instant alone
// would page from the start of that instant and serve every row tied at it again.
Cursor read_cursor(std::string_view method, std::string_view id_name,
                   const FeedCursorText& since_rfc3339, const FeedCursorText& since_id) {
  const bool has_instant = present(since_rfc3339);
  // Comparing the two flags catches both halves at once: an instant with no id gives true !=
  // false, an id with no instant gives false != true, and either one throws. Two present or two
  // absent texts are equal and go on.
  if (has_instant != present(since_id)) {
    throw invalid(std::string(method) +
                  ": the cursor is the PAIR (#668) \u2014 supply both since_rfc3339 and " +
                  std::string(id_name) +
                  ", or neither. Half a cursor would page from the start of that instant and "
                  "re-serve every row tied at it.");
  }
  // The flags are equal here, so a missing instant means the id is missing as well and one test is
  // enough. The empty cursor is handed to the directory as it is.
  if (!has_instant) return std::nullopt;
  try {
    // Both optionals hold non-empty text by now, so the dereferences are valid. Only the instant
    // is parsed; the id is carried as given and is not checked for shape or existence here.
    return records::FeedPosition{base::parse_rfc3339_strict(*since_rfc3339), *since_id};
  } catch (const base::InstantParseError& error) {
    // Unlike the half-cursor refusal, this text names the argument and not the feed method.
    throw invalid(std::string("since_rfc3339 parse: ") + error.what());
  }
}

// A const member function of the directory that takes the cursor and the limit. `Row` is deduced
// in page() from both this pointer and the writer, so pairing a feed with a writer for another row
// type fails to compile.
template <typename Row>
using FeedOp = std::vector<Row> (Directory::*)(const Cursor&, std::uint32_t) const;
// A plain function pointer, so whole-list codec writers and instances of write_each are
// interchangeable in page() and encoded().
template <typename Row>
using ListWriter = void (*)(const std::vector<Row>&, std::string&);

// The texts one feed uses in its errors. The members are views and own nothing, so they must point
// at storage that outlives the call; the feeds here give string literals.
struct FeedText {
  std::string_view method;
  std::string_view encode_label;  // opens the text of an encode failure
  // Appears only in the half-cursor message. The key record feed overrides it, so that its caller
  // sees the argument name that feed uses.
  std::string_view id_name = "since_id";
};

// Each element in its own JSON form, as one array.
template <typename Row, void (*One)(const Row&, std::string&)>
void write_each(const std::vector<Row>& list, std::string& out) {
  // The brackets are written outside the loop, so an empty list still yields the valid array `[]`.
  // The comma goes in front of each element except the first: three rows a, b, c give `[a,b,c]`,
  // with no trailing comma.
  out.push_back('[');
  for (std::size_t i = 0; i < list.size(); ++i) {
    if (i != 0) out.push_back(',');
    One(list[i], out);
  }
  out.push_back(']');
}

// The evidence feed answers bare bundles, not served elements.
constexpr ListWriter<records::AccordQuorumEvidence> write_evidence_list =
    write_each<records::AccordQuorumEvidence, codecs::write_accord_quorum_evidence>;

// The rows as one JSON text; a failure to write them is named by `label`.
template <typename Row>
std::string encoded(const std::vector<Row>& rows, ListWriter<Row> write, std::string_view label) {
  // The text is built in a local and returned only after the writer finishes, so a failure midway
  // discards the partial array.
  std::string out;
  try {
    write(rows, out);
  } catch (const base::Error& error) {
    // The kind is kEnvironment, not kInvalidArgument, because what failed to encode are rows read
    // from the directory and not something the caller passed. The callers read the rows while
    // evaluating the argument, before this try block is entered, so an error from the directory
    // read never gets the encode label.
    throw engine::EngineError(engine::EngineError::Kind::kEnvironment,
                              std::string(label) + ": " + error.what());
  }
  return out;
}

// The common path of the cursor feeds: read the cursor, open the store, make one directory read,
// encode the rows. `op` selects the feed, and `limit` reaches it unchanged, with no clamping here.
template <typename Row>
std::string page(engine::EngineHandle& h, const FeedText& feed, FeedOp<Row> op,
                 ListWriter<Row> write, const FeedCursorText& since_rfc3339,
                 const FeedCursorText& since_id, std::uint32_t limit) {
  const Cursor cursor = read_cursor(feed.method, feed.id_name, since_rfc3339, since_id);
  const EngineStore store = engine_store(h);
  // The extra parentheses are required, because a call binds tighter than `.*`. The returned
  // vector is a temporary that lives until the end of this full expression, which covers the whole
  // of encoded().
  return encoded(((*store.services.directory).*op)(cursor, limit), write, feed.encode_label);
}

// The codec returns a string, while write_each needs a function that appends to `out`; this
// bridges the two.
void write_served_partner_record_into(const records::ServedPartnerRecord& row, std::string& out) {
  out += codecs::write_served_partner_record(row);
}

// Shared by the three operational feeds, so a half cursor given to any of them is reported under
// `operational_list_since` and not under the name of the function called. The encode label also
// serves the uncursored lists below.
constexpr FeedText kOperationalSince{"operational_list_since", "operational list JSON encode"};

// The whole stored history of one organization or licence, attestation_id ascending.
template <typename Row>
std::string operational_list_for(
    engine::EngineHandle& h, std::vector<Row> (Directory::*op)(std::string_view) const,
    ListWriter<Row> write, const std::string& id) {
  // There is no cursor and no limit on this path, so the full result is held in memory both as
  // rows and as text. The id is passed on unchecked.
  const EngineStore store = engine_store(h);
  return encoded(((*store.services.directory).*op)(id), write, kOperationalSince.encode_label);
}

}  // namespace

// The three `_for` lists write bare records through the single-record codecs, whereas their
// `_since` counterparts write served elements. The two outputs therefore differ in element form
// and should not share a writer.
std::string list_organizations_for(engine::EngineHandle& h, const std::string& org_id) {
  return operational_list_for(h, &Directory::list_organizations_for,
                              write_each<records::Organization, codecs::write_organization>,
                              org_id);
}
std::string list_org_memberships_for(engine::EngineHandle& h, const std::string& org_id) {
  return operational_list_for(h, &Directory::list_org_memberships_for,
                              write_each<records::OrgMembership, codecs::write_org_membership>,
                              org_id);
}
std::string list_partner_records_for(engine::EngineHandle& h, const std::string& license_id) {
  return operational_list_for(h, &Directory::list_partner_records_for,
                              write_each<records::PartnerRecord, codecs::write_partner_record>,
                              license_id);
}
std::string list_organizations_since(engine::EngineHandle& h, const FeedCursorText& since_rfc3339,
                                     const FeedCursorText& since_id, std::uint32_t limit) {
  return page(h, kOperationalSince, &Directory::list_organizations_since,
              codecs::write_served_organizations, since_rfc3339, since_id, limit);
}
std::string list_org_memberships_since(engine::EngineHandle& h,
                                       const FeedCursorText& since_rfc3339,
                                       const FeedCursorText& since_id, std::uint32_t limit) {
  return page(h, kOperationalSince, &Directory::list_org_memberships_since,
              codecs::write_served_org_memberships, since_rfc3339, since_id, limit);
}
// The served partner record goes through write_each and the adapter above, while the other two
// operational feeds use a codec that writes the whole list.
std::string list_partner_records_since(engine::EngineHandle& h,
                                       const FeedCursorText& since_rfc3339,
                                       const FeedCursorText& since_id, std::uint32_t limit) {
  return page(h, kOperationalSince, &Directory::list_partner_records_since,
              write_each<records::ServedPartnerRecord, write_served_partner_record_into>,
              since_rfc3339, since_id, limit);
}

// `name` is used three times: as the function defined, as the method text in errors, and as the
// directory member called. A feed can use this macro only if its name matches the directory
// operation exactly. `##__VA_ARGS__` removes the preceding comma when no id name is given, which
// leaves FeedText with its default `since_id`.
#define FENRA_FEED_PAGE(name, label, writer, ...)                                                  \
  std::string name(engine::EngineHandle& h, const FeedCursorText& since_rfc3339,                   \
                   const FeedCursorText& since_id, std::uint32_t limit) {                          \
    return page(h, FeedText{#name, label, ##__VA_ARGS__}, &Directory::name, writer, since_rfc3339, \
                since_id, limit);                                                                  \
  }

// For this entry the macro defines list_signed_families_since, which calls page() with
// &Directory::list_signed_families_since. A failed write then reads "signed family list JSON
// encode: " followed by the codec's own message.
FENRA_FEED_PAGE(list_signed_families_since, "signed family list JSON encode",
                codecs::write_served_families)
FENRA_FEED_PAGE(list_signed_communities_since, "signed community list JSON encode",
                codecs::write_served_communities)
FENRA_FEED_PAGE(list_signed_key_records_since, "signed key_record list JSON encode",
                codecs::write_served_key_records, "since_key_id")
FENRA_FEED_PAGE(list_signed_revocations_since, "signed revocation list JSON encode",
                codecs::write_served_revocations)
FENRA_FEED_PAGE(list_signed_location_proofs_since, "signed location_proof list JSON encode",
                codecs::write_served_location_proofs)
FENRA_FEED_PAGE(list_signed_partner_records_since, "signed partner_record list JSON encode",
                codecs::write_served_signed_partner_records)
FENRA_FEED_PAGE(list_signed_identity_occurrences_since,
                "signed identity_occurrence list JSON encode",
                codecs::write_served_identity_occurrences)
FENRA_FEED_PAGE(list_signed_accord_quorum_evidence_since, "accord evidence list JSON encode",
                write_evidence_list)
FENRA_FEED_PAGE(list_signed_transport_destinations_since,
                "signed transport_destination list JSON encode",
                codecs::write_served_transport_destinations)
FENRA_FEED_PAGE(list_signed_family_membership_revocations_since,
                "signed family_membership_revocation list JSON encode",
                codecs::write_served_family_membership_revocations)
FENRA_FEED_PAGE(list_signed_identity_occurrence_revocations_since,
                "signed identity_occurrence_revocation list JSON encode",
                codecs::write_served_identity_occurrence_revocations)
FENRA_FEED_PAGE(list_signed_community_membership_revocations_since,
                "signed community_membership_revocation list JSON encode",
                codecs::write_served_community_membership_revocations)
FENRA_FEED_PAGE(list_attestations_since, "attestation list JSON encode",
                codecs::write_served_attestations)

#undef FENRA_FEED_PAGE

}  // namespace fenra::py::persist_engine
