/*
 * Reads and writes families and communities with their membership records, turning SQLite rows
 * into record values and back. A select prepares its statement, binds its parameters and passes
 * the rows to a decoder; the decoders here read columns by name, except those for roster signers
 * and stored versions, which go by index. JSON columns go through a parser or codec, mostly with
 * failures reported against the column. The inserts take JSON texts and hashes ready made from the
 * caller but work out the admission instant themselves. The version history joins stored rows with
 * the current head read through group_versions.cpp.
 */
#include "fenra/store/sqlite/sql/groups.hpp"

#include <algorithm>
#include <string>

#include "fenra/base/json/reader.hpp"
#include "fenra/base/json/writer.hpp"
#include "fenra/codecs/codec.hpp"
#include "fenra/codecs/community.hpp"
#include "fenra/codecs/family.hpp"
#include "fenra/codecs/roster.hpp"
#include "fenra/codecs/supersede_proof.hpp"
#include "fenra/records/trace_event.hpp"
#include "sql/feed_rows.hpp"
#include "sql/group_versions.hpp"
#include "fenra/store/sqlite/trace_rows.hpp"

namespace fenra::store::sqlite {

namespace {

namespace json = base::json;

constexpr std::string_view kLookupFamily =
    "SELECT family_key_id, family_name, members, founded_at, consensus_protocol, "
    "consensus_protocol_entrenched, dissolved_at, prev_head_digest, charter_digest, "
    "persist_row_hash FROM federation_families WHERE family_key_id = ?1";
constexpr std::string_view kLookupCommunity =
    "SELECT community_key_id, community_name, members, founded_at, consensus_protocol, "
    "policy_blob, prev_head_digest, charter_digest, persist_row_hash FROM federation_communities "
    "WHERE community_key_id = ?1";
// A community without a signer is filtered out here, though kLookupCommunity still finds it. In
// SQL NULL <> '' is not true, so the second test alone would drop NULL too; the first states it
// openly. The star brings in the signature, proof, cosignature and lineage columns that the
// decoder needs on top of the plain ones.
constexpr std::string_view kLookupSignedCommunity =
    "SELECT * FROM federation_communities WHERE community_key_id = ?1 AND authority_key_id IS "
    "NOT NULL AND authority_key_id <> ''";
// A member is found in the family's own members array or in a widening row. Both tests sit in one
// WHERE, so a family that matches both ways comes back once, where a join could repeat it for each
// widening. Revocations are not looked at, so a hit does not prove that the member still belongs.
constexpr std::string_view kFamiliesForMember =
    "SELECT family_key_id, family_name, members, founded_at, consensus_protocol, "
    "consensus_protocol_entrenched, dissolved_at, prev_head_digest, charter_digest, "
    "persist_row_hash FROM federation_families WHERE EXISTS ( SELECT 1 FROM "
    "json_each(federation_families.members) WHERE json_extract(value, '$.key_id') = ?1 ) OR "
    "family_key_id IN ( SELECT family_key_id FROM federation_family_membership_widenings WHERE "
    "member_key_id = ?1 ) ORDER BY family_key_id ASC";
constexpr std::string_view kCommunitiesForMember =
    "SELECT community_key_id, community_name, members, founded_at, consensus_protocol, "
    "policy_blob, prev_head_digest, charter_digest, persist_row_hash FROM federation_communities "
    "WHERE EXISTS ( SELECT 1 FROM json_each(federation_communities.members) WHERE "
    "json_extract(value, '$.key_id') = ?1 ) OR community_key_id IN ( SELECT community_key_id "
    "FROM federation_community_membership_widenings WHERE member_key_id = ?1 ) ORDER BY "
    "community_key_id ASC";
// json_extract gives NULL for a NULL policy_blob or a missing cohort_subkind, and NULL does not
// equal 'geographic', so such communities drop out without a separate test.
constexpr std::string_view kGeographicCommunities =
    "SELECT community_key_id, community_name, members, founded_at, consensus_protocol, "
    "policy_blob, prev_head_digest, charter_digest, persist_row_hash FROM federation_communities "
    "WHERE json_extract(policy_blob, '$.cohort_subkind') = 'geographic' ORDER BY "
    "community_key_id ASC";

constexpr std::string_view kFamilyWidenings =
    "SELECT family_key_id, member_key_id, joined_at, effective_at, role, persist_row_hash FROM "
    "federation_family_membership_widenings WHERE family_key_id = ?1 ORDER BY member_key_id ASC, "
    "effective_at ASC";
constexpr std::string_view kCommunityWidenings =
    "SELECT community_key_id, member_key_id, joined_at, effective_at, role, persist_row_hash FROM "
    "federation_community_membership_widenings WHERE community_key_id = ?1 ORDER BY "
    "member_key_id ASC, effective_at ASC";
constexpr std::string_view kCommunityListings =
    "SELECT community_key_id, member_key_id, effective_at, listed, persist_row_hash FROM "
    "federation_community_membership_listings WHERE community_key_id = ?1 ORDER BY "
    "member_key_id ASC, effective_at ASC";
constexpr std::string_view kFamilyRevocations =
    "SELECT family_key_id, removed_identity_key_id, removed_at, effective_at, reason, "
    "witness_set, persist_row_hash FROM federation_family_membership_revocations WHERE "
    "family_key_id = ?1 ORDER BY removed_identity_key_id ASC";
constexpr std::string_view kCommunityRevocations =
    "SELECT community_key_id, removed_identity_key_id, removed_at, effective_at, reason, "
    "witness_set, persist_row_hash FROM federation_community_membership_revocations WHERE "
    "community_key_id = ?1 ORDER BY removed_identity_key_id ASC";
// Keyset paging: a row qualifies when (admitted_at, community_key_id, member_key_id, effective_at)
// is greater than the cursor, compared from left to right. After the cursor (T1, c1, m2, e1) come
// (T1, c1, m2, e2) and (T1, c1, m3, e0), while (T1, c1, m1, e9) does not. ORDER BY must name the
// same four columns in the same order, or pages would skip or repeat rows. A NULL ?1 switches the
// position test off, which gives the first page.
constexpr std::string_view kSignedListingsSince =
    "SELECT * FROM federation_community_membership_listings WHERE (?1 IS NULL OR admitted_at > "
    "?1 OR (admitted_at = ?1 AND (community_key_id > ?2 OR (community_key_id = ?2 AND "
    "(member_key_id > ?3 OR (member_key_id = ?3 AND effective_at > ?4)))))) AND "
    "authority_key_id IS NOT NULL AND authority_key_id <> '' ORDER BY admitted_at ASC, "
    "community_key_id ASC, member_key_id ASC, effective_at ASC LIMIT ?5";

// A plain INSERT: a constraint conflict is an error here, where the community insert skips the
// row.
constexpr std::string_view kInsertFamily =
    "INSERT INTO federation_families (family_key_id, family_name, members, founded_at, "
    "consensus_protocol, consensus_protocol_entrenched, persist_row_hash, admitted_at, "
    "dissolved_at, prev_head_digest, charter_digest) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, "
    "?10, ?11)";
// OR IGNORE turns a key that is already taken into an insert of nothing, which
// insert_community_or_ignore sees in the change count. The version column is not named, so a new
// row gets the table's default.
constexpr std::string_view kInsertCommunity =
    "INSERT OR IGNORE INTO federation_communities (community_key_id, community_name, members, "
    "founded_at, consensus_protocol, policy_blob, persist_row_hash, authority_key_id, "
    "scrub_signature_classical, scrub_signature_pqc, admitted_at, supersede_proof, cosignatures, "
    "lineage, prev_head_digest, charter_digest) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, "
    "?11, ?12, ?13, ?14, ?15, ?16)";
constexpr std::string_view kCommunityRowHash =
    "SELECT persist_row_hash FROM federation_communities WHERE community_key_id = ?1";

constexpr std::string_view kStoredVersions =
    "SELECT version, snapshot, change_authorization, superseded_at FROM "
    "federation_group_versions WHERE cohort = ?1 AND group_key_id = ?2 ORDER BY version ASC";

// The three roster-signer statements of one group kind.
struct RosterSignerSql {
  // Yields one column. A missing row means that the group does not exist, a NULL that it has no
  // recorded signer.
  std::string_view authority;
  std::string_view widenings;
  // The removed identity takes column 0, so the decoder shared with the widenings returns it as
  // member_key_id.
  std::string_view revocations;
};
constexpr RosterSignerSql kFamilyRosterSql = {
    "SELECT authority_key_id FROM federation_families WHERE family_key_id = ?1",
    "SELECT member_key_id, effective_at, authority_key_id, cosignatures FROM "
    "federation_family_membership_widenings WHERE family_key_id = ?1",
    "SELECT removed_identity_key_id, effective_at, authority_key_id, cosignatures FROM "
    "federation_family_membership_revocations WHERE family_key_id = ?1"};
constexpr RosterSignerSql kCommunityRosterSql = {
    "SELECT authority_key_id FROM federation_communities WHERE community_key_id = ?1",
    "SELECT member_key_id, effective_at, authority_key_id, cosignatures FROM "
    "federation_community_membership_widenings WHERE community_key_id = ?1",
    "SELECT removed_identity_key_id, effective_at, authority_key_id, cosignatures FROM "
    "federation_community_membership_revocations WHERE community_key_id = ?1"};

constexpr std::string_view kGroupPosition = "COALESCE(admitted_at, founded_at)";

// Runs `read(text)` on the JSON text column `name` (conversion failure of that column on error).
template <typename Read>
auto read_json_column(const RowReader& reader, std::string_view name, const std::string& text,
                      Read&& read) {
  return json_column_at(reader.index_of(name), text, std::forward<Read>(read));
}

base::Instant lenient_instant(const RowReader& reader, std::string_view name) {
  return records::parse_timestamp_or_now(reader.text(name));
}

// A nullable instant that must parse when present.
std::optional<base::Instant> strict_optional_instant(const RowReader& reader,
                                                     std::string_view name) {
  const std::optional<std::string> text = reader.optional_text(name);
  if (!text) return std::nullopt;
  try {
    return base::parse_rfc3339(*text);
  } catch (const base::InstantParseError& e) {
    // The parse error knows nothing of the row, so it is rethrown as a RowError that carries the
    // column's index and the original message.
    throw RowError::conversion_failure(reader.index_of(name), ColumnType::kText,
                                       ConversionCause(ConversionCause::Kind::kOther, e.what()));
  }
}

template <typename Row, typename Decode>
std::optional<Row> first_row(Statement& statement, Decode&& decode) {
  if (!statement.step()) return std::nullopt;
  return decode(statement);
}

template <typename Row, typename Decode>
std::vector<Row> all_rows(Statement& statement, Decode&& decode) {
  // Rows keep the order in which the query delivers them. One row that fails to decode throws out
  // of the loop, so the caller gets no partial list.
  std::vector<Row> rows;
  while (statement.step()) rows.push_back(decode(statement));
  return rows;
}

// Builds the text of the members column. One member a with role r gives
// [{"key_id":"a","joined_at":"...","role":"r"}], and an empty list gives []. The name key_id must
// stay, since the queries by member look up '$.key_id' in this text.
template <typename Member>
std::string write_roster(const std::vector<Member>& members) {
  std::string out = "[";
  for (const Member& member : members) {
    // Before the first member out holds just the opening bracket, so a length over 1 means that an
    // object precedes and a comma is due.
    if (out.size() > 1) out += ',';
    out += "{\"key_id\":";
    json::write_string(member.key_id, out);
    out += ",\"joined_at\":";
    json::write_string(stored_instant_text(member.joined_at), out);
    // An absent role leaves no key in the object at all, not a null.
    if (member.role) {
      out += ",\"role\":";
      json::write_string(*member.role, out);
    }
    out += '}';
  }
  out += ']';
  return out;
}

records::CommunityMembershipListing decode_listing(const RowReader& reader) {
  records::CommunityMembershipListing out;
  out.community_key_id = reader.text("community_key_id");
  out.member_key_id = reader.text("member_key_id");
  out.effective_at = lenient_instant(reader, "effective_at");
  out.listed = reader.optional_text("listed");
  out.persist_row_hash = reader.text("persist_row_hash");
  return out;
}

// A version column: an integer in 0 to 4294967295.
std::uint32_t version_column(const Statement& row, int index) {
  // The type is tested first because SQLite converts on read: asking for the integer value of a
  // text such as abc gives 0, which would look like a valid version.
  if (row.column_type(index) != ColumnType::kInteger) {
    throw RowError::invalid_column_type(index, "version", row.column_type(index));
  }
  const std::int64_t value = row.column_int64(index);
  // Without this test a stored -1 would be cast to 4294967295.
  if (value < 0 || value > 4294967295) throw RowError::integral_value_out_of_range(index, value);
  return static_cast<std::uint32_t>(value);
}

// Columns 0 to 3: member, effective instant, signer, cosignatures (the signers' key ids kept,
// the signatures dropped).
records::RosterSigner decode_roster_signer(const Statement& row) {
  records::RosterSigner out;
  out.member_key_id = text_at(row, 0, "member_key_id");
  out.effective_at = records::parse_timestamp_or_now(text_at(row, 1, "effective_at"));
  out.authority_key_id = optional_text_at(row, 2, "authority_key_id");
  // Text that the codec rejects fails the whole read rather than yielding a signer with no
  // cosigners.
  const std::vector<records::RosterCosignature> cosignatures =
      json_column_at(3, text_at(row, 3, "cosignatures"),
                     [](const std::string& t) { return codecs::read_cosignatures_text(t); });
  for (const records::RosterCosignature& c : cosignatures) {
    out.cosigner_key_ids.push_back(c.authority_key_id);
  }
  return out;
}

// Fits statements whose one parameter ?1 is the key. The statement is returned bound but not yet
// stepped, so the caller decides whether to read one row or all.
Statement keyed_statement(Connection& connection, std::string_view sql, std::string_view key) {
  Statement statement = prepare_with_parameters(connection, sql, 1);
  statement.bind(1, key);
  return statement;
}

}  // namespace

// A query that feeds this must select all ten columns named below. Extra ones, such as version in
// the head query of group_versions.cpp, do no harm because nothing is read by position.
records::Family decode_family_row(const Statement& row) {
  const RowReader reader(row);
  records::Family out;
  out.family_key_id = reader.text("family_key_id");
  out.family_name = reader.text("family_name");
  out.members =
      read_json_column(reader, "members", reader.text("members"),
                       [](const std::string& t) { return codecs::read_family_members_text(t); });
  out.founded_at = lenient_instant(reader, "founded_at");
  out.consensus_protocol = reader.text("consensus_protocol");
  out.consensus_protocol_entrenched = reader.flag("consensus_protocol_entrenched");
  // NULL means not dissolved. Text that does not parse fails the row, so a damaged value is not
  // mistaken for an absent dissolution.
  out.dissolved_at = strict_optional_instant(reader, "dissolved_at");
  out.prev_head_digest = reader.text("prev_head_digest");
  out.charter_digest = reader.text("charter_digest");
  out.persist_row_hash = reader.text("persist_row_hash");
  return out;
}

records::Community decode_community_row(const Statement& row) {
  const RowReader reader(row);
  records::Community out;
  out.community_key_id = reader.text("community_key_id");
  out.community_name = reader.text("community_name");
  out.members =
      read_json_column(reader, "members", reader.text("members"),
                       [](const std::string& t) { return codecs::read_community_members_text(t); });
  out.founded_at = lenient_instant(reader, "founded_at");
  out.consensus_protocol = reader.text("consensus_protocol");
  // NULL leaves policy_blob unset, while text that is present must be valid JSON or the row fails.
  if (const std::optional<std::string> blob = reader.optional_text("policy_blob")) {
    out.policy_blob = read_json_column(reader, "policy_blob", *blob,
                                       [](const std::string& t) { return json::parse(t); });
  }
  out.prev_head_digest = reader.text("prev_head_digest");
  out.charter_digest = reader.text("charter_digest");
  out.persist_row_hash = reader.text("persist_row_hash");
  return out;
}

records::SignedCommunity decode_signed_community_row(const Statement& row) {
  const RowReader reader(row);
  records::SignedCommunity out;
  // Read as required text, so this relies on the query to leave out unsigned rows, as
  // kLookupSignedCommunity does.
  out.authority_key_id = reader.text("authority_key_id");
  out.scrub_signature_classical = reader.text("scrub_signature_classical");
  out.scrub_signature_pqc = reader.optional_text("scrub_signature_pqc");
  if (const std::optional<std::string> proof = reader.optional_text("supersede_proof")) {
    out.supersede_proof = read_json_column(
        reader, "supersede_proof", *proof,
        [](const std::string& t) { return codecs::read_optional_supersede_proof_text(t); });
  }
  out.cosignatures =
      read_json_column(reader, "cosignatures", reader.text("cosignatures"),
                       [](const std::string& t) { return codecs::read_cosignatures_text(t); });
  // Each element is a complete signed community, decoded in array order. An element that fails to
  // decode fails the row, so a shortened lineage is not returned.
  out.lineage =
      read_json_column(reader, "lineage", reader.text("lineage"), [](const std::string& t) {
        const json::Value value = json::parse(t);
        // The code below walks an array, so other JSON is refused first. The error thrown here
        // goes through read_json_column like one from a codec.
        if (!value.is_array()) {
          throw codecs::ValueReadError(codecs::ValueReadError::Kind::InvalidType,
                                       "invalid type: expected a sequence of signed communities");
        }
        std::vector<records::SignedCommunity> lineage;
        for (const json::Value& element : value.as_array()) {
          lineage.push_back(codecs::read_signed_community(element));
        }
        return lineage;
      });
  // The plain columns come from the same row through the decoder that the unsigned lookups use, so
  // both views of a community agree.
  out.community = decode_community_row(row);
  return out;
}

std::optional<records::Family> select_family(Connection& connection,
                                             std::string_view family_key_id) {
  Statement statement = keyed_statement(connection, kLookupFamily, family_key_id);
  return first_row<records::Family>(statement, decode_family_row);
}

std::optional<records::Community> select_community(Connection& connection,
                                                   std::string_view community_key_id) {
  Statement statement = keyed_statement(connection, kLookupCommunity, community_key_id);
  return first_row<records::Community>(statement, decode_community_row);
}

// None can mean two things: no such community, or one without a signer. select_community tells
// them apart.
std::optional<records::SignedCommunity> select_signed_community(Connection& connection,
                                                                std::string_view community_key_id) {
  Statement statement = keyed_statement(connection, kLookupSignedCommunity, community_key_id);
  return first_row<records::SignedCommunity>(statement, decode_signed_community_row);
}

std::vector<records::Family> select_families_for_member(Connection& connection,
                                                        std::string_view member_key_id) {
  Statement statement = keyed_statement(connection, kFamiliesForMember, member_key_id);
  return all_rows<records::Family>(statement, decode_family_row);
}

std::vector<records::Community> select_communities_for_member(Connection& connection,
                                                              std::string_view member_key_id) {
  Statement statement = keyed_statement(connection, kCommunitiesForMember, member_key_id);
  return all_rows<records::Community>(statement, decode_community_row);
}

std::vector<records::Community> select_geographic_communities(Connection& connection) {
  Statement statement = prepare_with_parameters(connection, kGeographicCommunities, 0);
  return all_rows<records::Community>(statement, decode_community_row);
}

std::vector<records::FamilyMembershipWidening> select_family_membership_widenings(
    Connection& connection, std::string_view family_key_id) {
  Statement statement = keyed_statement(connection, kFamilyWidenings, family_key_id);
  return all_rows<records::FamilyMembershipWidening>(
      statement, [](const Statement& row) { return decode_family_membership_widening_row(row); });
}

std::vector<records::CommunityMembershipWidening> select_community_membership_widenings(
    Connection& connection, std::string_view community_key_id) {
  Statement statement = keyed_statement(connection, kCommunityWidenings, community_key_id);
  return all_rows<records::CommunityMembershipWidening>(statement,
                                                        decode_community_membership_widening_row);
}

std::vector<records::CommunityMembershipListing> select_community_membership_listings(
    Connection& connection, std::string_view community_key_id) {
  Statement statement = keyed_statement(connection, kCommunityListings, community_key_id);
  return all_rows<records::CommunityMembershipListing>(
      statement, [](const Statement& row) { return decode_listing(RowReader(row)); });
}

std::vector<records::FamilyMembershipRevocation> select_family_membership_revocations(
    Connection& connection, std::string_view family_key_id) {
  Statement statement = keyed_statement(connection, kFamilyRevocations, family_key_id);
  return all_rows<records::FamilyMembershipRevocation>(statement,
                                                       decode_family_membership_revocation_row);
}

std::vector<records::CommunityMembershipRevocation> select_community_membership_revocations(
    Connection& connection, std::string_view community_key_id) {
  Statement statement = keyed_statement(connection, kCommunityRevocations, community_key_id);
  return all_rows<records::CommunityMembershipRevocation>(
      statement, decode_community_membership_revocation_row);
}

// To read on, the caller passes the four position values of the last row it got. A result shorter
// than a non-zero limit means that no further rows match for now.
std::vector<ServedListingRow> select_signed_community_membership_listings_since(
    Connection& connection, const std::optional<ListingFeedCursor>& cursor, std::uint32_t limit) {
  Statement statement = prepare_with_parameters(connection, kSignedListingsSince, 5);
  // The values are compared with the columns as stored, so the cursor's instants must be in the
  // stored text form; another spelling of the same instant would compare as a different position.
  if (cursor) {
    statement.bind_all(cursor->admitted_at, cursor->community_key_id, cursor->member_key_id,
                       cursor->effective_at);
  } else {
    // All four are bound to NULL, but ?1 alone opens the filter: once ?1 IS NULL holds, the
    // comparisons no longer matter.
    for (int index = 1; index <= 4; ++index) statement.bind(index, std::nullopt);
  }
  // A limit of 0 gives an empty page. Widening the unsigned value keeps it from turning negative,
  // which matters because SQLite reads a negative LIMIT as no limit.
  statement.bind(5, static_cast<std::int64_t>(limit));
  return all_rows<ServedListingRow>(statement, [](const Statement& row) {
    const RowReader reader(row);
    ServedListingRow out;
    out.listing.community_membership_listing = decode_listing(reader);
    out.listing.authority_key_id = reader.text("authority_key_id");
    out.listing.scrub_signature_classical = reader.text("scrub_signature_classical");
    out.listing.scrub_signature_pqc = reader.optional_text("scrub_signature_pqc");
    out.admitted_at = lenient_instant(reader, "admitted_at");
    return out;
  });
}

// Collects the replaced versions from the history table, adds the current head as one more entry
// and sorts by version. With stored versions 1 and 2 and a head at 3 the result is 1, 2, 3, with
// is_current set on the last. An unknown group gives an empty list; one with history but no head
// gives its history alone.
std::vector<records::GroupVersion> select_group_versions(Connection& connection,
                                                         records::Cohort cohort,
                                                         std::string_view group_key_id) {
  std::vector<records::GroupVersion> versions;
  {
    Statement stored = prepare_with_parameters(connection, kStoredVersions, 2);
    stored.bind_all(records::cohort_word(cohort), group_key_id);
    while (stored.step()) {
      records::GroupVersion entry;
      entry.cohort = cohort;
      entry.group_key_id = std::string(group_key_id);
      entry.version = version_column(stored, 0);
      // A snapshot that is not JSON does not hide the version: the entry stays, with a default
      // value as its snapshot.
      try {
        entry.snapshot = json::parse(text_at(stored, 1, "snapshot"));
      } catch (const json::ParseError&) {
        entry.snapshot = json::Value();
      }
      if (const std::optional<std::string> authorization =
              optional_text_at(stored, 2, "change_authorization")) {
        // Text that does not parse leaves authorization unset, so the entry then reads like one
        // stored with none.
        try {
          entry.authorization = json::parse(*authorization);
        } catch (const json::ParseError&) {
        }
      }
      entry.superseded_at = records::parse_timestamp_or_now(text_at(stored, 3, "superseded_at"));
      versions.push_back(std::move(entry));
    }
  }
  // A current head has not been superseded, so superseded_at and authorization stay at their
  // defaults.
  auto current_version = [&](std::uint32_t version, json::Value snapshot) {
    records::GroupVersion current;
    current.cohort = cohort;
    current.group_key_id = std::string(group_key_id);
    current.version = version;
    current.snapshot = std::move(snapshot);
    current.is_current = true;
    versions.push_back(std::move(current));
  };
  // Any cohort other than family is looked up in the community table.
  if (cohort == records::Cohort::family) {
    if (auto head = select_family_head(connection, group_key_id)) {
      current_version(head->version, json::parse(codecs::write_family(head->family)));
    }
  } else if (auto head = select_community_head(connection, group_key_id)) {
    current_version(head->version, json::parse(codecs::write_community(head->community)));
  }
  // Stable, so that if a stored version and the head share a number, the stored one stays in
  // front, the head having been appended last.
  std::stable_sort(versions.begin(), versions.end(),
                   [](const records::GroupVersion& a, const records::GroupVersion& b) {
                     return a.version < b.version;
                   });
  return versions;
}

std::optional<records::RosterSigners> select_roster_signers(Connection& connection, GroupKind kind,
                                                            std::string_view group_key_id) {
  const RosterSignerSql& sql = kind == GroupKind::kFamily ? kFamilyRosterSql : kCommunityRosterSql;
  records::RosterSigners out;
  {
    Statement authority = keyed_statement(connection, sql.authority, group_key_id);
    // A missing group ends the call with none. A group whose signer is NULL is a different case:
    // it returns a result with the signer unset and the two lists still read.
    if (!authority.step()) return std::nullopt;
    out.record_authority_key_id = optional_text_at(authority, 0, "authority_key_id");
  }
  {
    Statement widenings = keyed_statement(connection, sql.widenings, group_key_id);
    out.widening_signers = all_rows<records::RosterSigner>(widenings, decode_roster_signer);
  }
  Statement revocations = keyed_statement(connection, sql.revocations, group_key_id);
  out.revocation_signers = all_rows<records::RosterSigner>(revocations, decode_roster_signer);
  return out;
}

void insert_family(Connection& writer, const FamilyInsert& row) {
  const records::Family& family = *row.family;
  // Computed before the insert from the rows already there, so the new family is placed after all
  // earlier ones even if the clock has gone back. The caller must keep other writers out between
  // the two statements, or two rows could get the same instant.
  const base::Instant admitted_at =
      select_max_timestamp(writer, "federation_families", kGroupPosition);
  std::optional<std::string> dissolved_at;
  if (family.dissolved_at) dissolved_at = stored_instant_text(*family.dissolved_at);
  Statement statement = prepare_with_parameters(writer, kInsertFamily, 11);
  statement.bind_all(family.family_key_id, family.family_name, row.members_json,
                     stored_instant_text(family.founded_at), family.consensus_protocol,
                     family.consensus_protocol_entrenched ? 1 : 0, row.persist_row_hash,
                     stored_instant_text(admitted_at), dissolved_at, family.prev_head_digest,
                     family.charter_digest);
  statement.run();
}

// Returns true when the row was added and false when it was skipped. In the second case the stored
// community stays as it was and the instant computed here is dropped.
bool insert_community_or_ignore(Connection& writer, const CommunityInsert& row) {
  const records::SignedCommunity& signed_community = *row.signed_community;
  const records::Community& community = signed_community.community;
  const base::Instant admitted_at =
      select_max_timestamp(writer, "federation_communities", kGroupPosition);
  Statement statement = prepare_with_parameters(writer, kInsertCommunity, 16);
  statement.bind_all(community.community_key_id, community.community_name, row.members_json,
                     stored_instant_text(community.founded_at), community.consensus_protocol,
                     row.policy_blob_json, row.persist_row_hash, signed_community.authority_key_id,
                     signed_community.scrub_signature_classical,
                     signed_community.scrub_signature_pqc, stored_instant_text(admitted_at),
                     row.supersede_proof_json, row.cosignatures_json, row.lineage_json,
                     community.prev_head_digest, community.charter_digest);
  statement.run();
  // The count belongs to the latest write on this connection, so no other write may come between
  // run() and this line.
  return writer.changes() > 0;
}

// Reads the hash alone and decodes no JSON, so it also works for a row whose members or lineage
// would fail a decoder.
std::optional<std::string> select_community_row_hash(Connection& connection,
                                                     std::string_view community_key_id) {
  Statement statement = keyed_statement(connection, kCommunityRowHash, community_key_id);
  if (!statement.step()) return std::nullopt;
  return RowReader(statement).text("persist_row_hash");
}

// Families and communities have separate member types but the same stored form; write_roster fits
// both because it uses just key_id, joined_at and role.
std::string write_members_json(const std::vector<records::FamilyMember>& members) {
  return write_roster(members);
}

std::string write_members_json(const std::vector<records::CommunityMember>& members) {
  return write_roster(members);
}

}  // namespace fenra::store::sqlite
