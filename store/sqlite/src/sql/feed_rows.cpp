/*
 * Turns the current row of a stepped statement into a federation record: families, location
 * proofs, revocations, transport destinations, organizations, memberships and partner licences.
 * Most decoders look columns up by name through RowReader, while the transport destination pair
 * reads fixed positions and so depends on the order of its select list. A signed decoder calls the
 * plain decoder on the same row and adds the signature columns, so its select must supply both
 * sets. Values of the wrong type, range or form are raised as row errors that carry the column
 * index, and no partly filled record is returned. Nothing here steps the statement or keeps state
 * between calls.
 */
#include "sql/feed_rows.hpp"

#include <limits>
#include <string>
#include <utility>

#include "fenra/base/instant.hpp"
#include "fenra/base/json/reader.hpp"
#include "fenra/base/text.hpp"
#include "fenra/codecs/codec.hpp"
#include "fenra/codecs/roster.hpp"
#include "fenra/codecs/supersede_proof.hpp"
#include "fenra/codecs/transport_destination.hpp"
#include "fenra/records/trace_event.hpp"
#include "fenra/store/sqlite/sql/common.hpp"
#include "fenra/store/sqlite/sql/groups.hpp"
#include "fenra/store/sqlite/trace_rows.hpp"

namespace fenra::store::sqlite {

namespace {

namespace json = base::json;

// Being noreturn lets strict_instant_at and provenance_at end on this call without a return value
// after it.
[[noreturn]] void fail_conversion(int index, ColumnType type, ConversionCause::Kind kind,
                                  std::string message) {
  throw RowError::conversion_failure(index, type, ConversionCause(kind, std::move(message)));
}

// The column is looked up twice, once for its index and once for its text, so that json_column_at
// can tie a failure in the reader callback to the column it came from.
template <typename Read>
auto json_column(const RowReader& reader, std::string_view name, Read&& read) {
  return json_column_at(reader.index_of(name), reader.text(name), std::forward<Read>(read));
}

// Malformed text is left to parse_timestamp_or_now, so there is no refusal here as there is in
// strict_instant_at. The column must still hold text, because reader.text rejects NULL.
base::Instant lenient(const RowReader& reader, std::string_view name) {
  return records::parse_timestamp_or_now(reader.text(name));
}

// NULL stays none, which keeps "not set" apart from an instant that is present; any stored text
// goes the same way as in lenient.
std::optional<base::Instant> optional_lenient(const RowReader& reader, std::string_view name) {
  const std::optional<std::string> text = reader.optional_text(name);
  if (!text) return std::nullopt;
  return records::parse_timestamp_or_now(*text);
}

// An integer column by name, range-checked to [low, high].
std::int64_t ranged(const RowReader& reader, std::string_view name, std::int64_t low,
                    std::int64_t high) {
  const std::int64_t value = reader.int64(name);
  // Both bounds are inclusive. Callers narrow the result with a cast, so the check has to come
  // first: with a high of 255, a stored 256 is refused here instead of wrapping to 0 in a uint8_t.
  if (value < low || value > high) {
    throw RowError::integral_value_out_of_range(reader.index_of(name), value);
  }
  return value;
}

std::vector<records::RosterCosignature> cosignatures(const RowReader& reader) {
  return json_column(reader, "cosignatures",
                     [](const std::string& t) { return codecs::read_cosignatures_text(t); });
}

json::Value envelope(const RowReader& reader, std::string_view name) {
  return json_column(reader, name, [](const std::string& t) { return json::parse(t); });
}

// The scrub triple every authority-signed wrapper carries.
template <typename Signed>
void authority_columns(const RowReader& reader, Signed& out) {
  // The classical signature must be present, while the PQC one may be NULL and is then handed on
  // as none.
  out.authority_key_id = reader.text("authority_key_id");
  out.scrub_signature_classical = reader.text("scrub_signature_classical");
  out.scrub_signature_pqc = reader.optional_text("scrub_signature_pqc");
}

// ---- Positional reads (the transport destination's select list) ----

base::Instant strict_instant_at(int index, const std::string& text) {
  // The parse error is rethrown as a conversion failure on the given index, so callers see which
  // column was bad and do not have to handle InstantParseError themselves.
  try {
    return base::parse_rfc3339(text);
  } catch (const base::InstantParseError& e) {
    fail_conversion(index, ColumnType::kText, ConversionCause::Kind::kOther, e.what());
  }
}

records::BindingProvenance provenance_at(const Statement& row, int index) {
  // NULL reads as rooted, the same as the stored word "rooted". Any other word but "advisory",
  // including an empty string or different letter case, refuses the row.
  const std::optional<std::string> token = optional_text_at(row, index, "binding_provenance");
  if (!token || *token == "rooted") return records::BindingProvenance::rooted;
  if (*token == "advisory") return records::BindingProvenance::advisory;
  fail_conversion(index, ColumnType::kText, ConversionCause::Kind::kOther,
                  "binding_provenance token " +
                      base::quoted_debug(*token, base::DebugEscapes::kUnicodeControls) +
                      " is neither \"rooted\" nor \"advisory\" \xE2\x80\x94 refused (an unknown "
                      "token is malformed, never the authoritative default)");
}

// attesting_key_id, signed_envelope and signature at three consecutive positions.
template <typename Signed>
void envelope_signature_at(const Statement& row, int first, Signed& out) {
  // The three columns must follow each other in the select list: with first = 10, the key id is
  // read at 10, the envelope at 11 and the signature at 12.
  out.attesting_key_id = text_at(row, first, "attesting_key_id");
  out.signed_envelope = json_column_at(first + 1, text_at(row, first + 1, "signed_envelope"),
                                       [](const std::string& t) { return json::parse(t); });
  out.signature = json_column_at(
      first + 2, text_at(row, first + 2, "signature"),
      [](const std::string& t) { return codecs::read_transport_binding_signature_bytes(t); });
}

// One body serves family and community rows, which differ in the group column alone. The caller
// passes that column's name and a pointer to the member that receives it, and the two must name
// the same group.
template <typename Widening>
Widening widening(const Statement& row, std::string_view group_column,
                  std::string Widening::*group) {
  const RowReader reader(row);
  Widening out;
  out.*group = reader.text(group_column);
  out.member_key_id = reader.text("member_key_id");
  out.joined_at = lenient(reader, "joined_at");
  out.effective_at = lenient(reader, "effective_at");
  out.role = reader.optional_text("role");
  out.persist_row_hash = reader.text("persist_row_hash");
  return out;
}

// Works like widening, with the group column and its member passed in as a pair. witness_set is
// JSON text that key_id_array reads, and a failure there is reported against that column.
template <typename Revocation>
Revocation revocation(const Statement& row, std::string_view group_column,
                      std::string Revocation::*group) {
  const RowReader reader(row);
  Revocation out;
  out.*group = reader.text(group_column);
  out.removed_identity_key_id = reader.text("removed_identity_key_id");
  out.removed_at = lenient(reader, "removed_at");
  out.effective_at = lenient(reader, "effective_at");
  out.reason = reader.optional_text("reason");
  out.witness_set = json_column(reader, "witness_set", key_id_array);
  out.persist_row_hash = reader.text("persist_row_hash");
  return out;
}

// The caller decodes the inner record before this runs, so a bad inner column is reported ahead of
// a bad authority or cosignature column. The member pointer says where the record is moved to.
template <typename Signed, typename Inner>
Signed signed_change(const Statement& row, Inner Signed::*inner, Inner record) {
  const RowReader reader(row);
  Signed out;
  out.*inner = std::move(record);
  authority_columns(reader, out);
  out.cosignatures = cosignatures(reader);
  return out;
}

}  // namespace

records::SignedFamily decode_signed_family_row(const Statement& row) {
  const RowReader reader(row);
  records::SignedFamily out;
  authority_columns(reader, out);
  // A NULL column leaves the proof unset without calling the JSON reader, which needs text. Text
  // that is present goes to a reader that may itself yield no proof.
  if (reader.optional_text("supersede_proof")) {
    out.supersede_proof = json_column(reader, "supersede_proof", [](const std::string& t) {
      return codecs::read_optional_supersede_proof_text(t);
    });
  }
  out.cosignatures = cosignatures(reader);
  out.family = decode_family_row(row);
  return out;
}

records::LocationProof decode_location_proof_row(const Statement& row) {
  const RowReader reader(row);
  records::LocationProof out;
  out.subject_key_id = reader.text("subject_key_id");
  out.cell_id = reader.text("cell_id");
  // The range is that of the uint8_t target, 0 to 255, so the cast cannot change the value.
  out.cell_resolution = static_cast<std::uint8_t>(
      ranged(reader, "cell_resolution", 0, std::numeric_limits<std::uint8_t>::max()));
  out.asserted_at = lenient(reader, "asserted_at");
  out.valid_until = optional_lenient(reader, "valid_until");
  const int evidence = reader.index_of("attestation_evidence");
  // The storage class is checked by hand because the column may be NULL or a blob and nothing
  // else. A zero-length blob still has type BLOB, so it is stored as present but empty evidence,
  // while NULL leaves the field unset. Text or a number is refused, not converted.
  switch (row.column_type(evidence)) {
    case ColumnType::kNull:
      break;
    case ColumnType::kBlob:
      out.attestation_evidence = row.column_blob(evidence);
      break;
    default:
      throw RowError::invalid_column_type(evidence, "attestation_evidence",
                                          row.column_type(evidence));
  }
  out.withdrawn_at = optional_lenient(reader, "withdrawn_at");
  out.persist_row_hash = reader.text("persist_row_hash");
  return out;
}

records::SignedLocationProof decode_signed_location_proof_row(const Statement& row) {
  const RowReader reader(row);
  records::SignedLocationProof out;
  authority_columns(reader, out);
  // Both passes read the same row by column name, so the order of the select list does not matter,
  // but it must hold the authority columns beside the proof's own.
  out.location_proof = decode_location_proof_row(row);
  return out;
}

records::IdentityOccurrenceRevocation decode_identity_occurrence_revocation_row(
    const Statement& row) {
  const RowReader reader(row);
  records::IdentityOccurrenceRevocation out;
  out.identity_key_id = reader.text("identity_key_id");
  out.occurrence_key_id = reader.text("occurrence_key_id");
  out.revoked_at = lenient(reader, "revoked_at");
  out.effective_at = lenient(reader, "effective_at");
  out.reason = reader.optional_text("reason");
  // The witnesses are stored as JSON text in one column, so a malformed list fails the whole row.
  out.witness_set = json_column(reader, "witness_set", key_id_array);
  out.persist_row_hash = reader.text("persist_row_hash");
  return out;
}

records::SignedIdentityOccurrenceRevocation decode_signed_identity_occurrence_revocation_row(
    const Statement& row) {
  const RowReader reader(row);
  records::SignedIdentityOccurrenceRevocation out;
  // The revocation itself is read first, so its column errors surface before those of the envelope
  // or the signature.
  out.identity_occurrence_revocation = decode_identity_occurrence_revocation_row(row);
  out.attesting_key_id = reader.text("attesting_key_id");
  out.signed_envelope = envelope(reader, "signed_envelope");
  out.signature = json_column(reader, "signature", [](const std::string& t) {
    return codecs::read_transport_binding_signature_bytes(t);
  });
  return out;
}

records::TransportDestination decode_transport_destination_row(const Statement& row) {
  records::TransportDestination out;
  // Columns 0 to 9 are read by position, and the names passed along serve the error reports.
  // Reordering the select list would put values into the wrong fields without an error wherever
  // the types happen to match.
  out.occurrence_key_id = text_at(row, 0, "occurrence_key_id");
  out.transport_kind = text_at(row, 1, "transport_kind");
  out.destination = text_at(row, 2, "destination");
  out.asserted_at = strict_instant_at(3, text_at(row, 3, "asserted_at"));
  // The column is read outside the try, so a wrong storage class still fails the row. Just a text
  // that does not parse is dropped, leaving last_seen_at unset.
  if (const std::optional<std::string> seen = optional_text_at(row, 4, "last_seen_at")) {
    try {
      out.last_seen_at = base::parse_rfc3339(*seen);
    } catch (const base::InstantParseError&) {
      // An unreadable sighting is no sighting.
    }
  }
  out.transport_ed25519_pubkey_base64 = optional_text_at(row, 5, "transport_ed25519_pubkey_base64");
  out.transport_x25519_pubkey_base64 = optional_text_at(row, 6, "transport_x25519_pubkey_base64");
  out.binding_provenance = provenance_at(row, 7);
  // The type is tested before the value is read because SQLite converts on request: column_int64
  // on NULL or on text such as "abc" would give 0, which looks like a real epoch.
  const ColumnType epoch_type = row.column_type(8);
  if (epoch_type != ColumnType::kInteger) {
    throw RowError::invalid_column_type(8, "epoch", epoch_type);
  }
  const std::int64_t epoch = row.column_int64(8);
  // SQLite integers are signed while the field is unsigned. Without this check a stored -1 would
  // become 18446744073709551615 in the cast below.
  if (epoch < 0) {
    fail_conversion(8, ColumnType::kInteger, ConversionCause::Kind::kOther,
                    "out of range integral type conversion attempted");
  }
  out.epoch = static_cast<std::uint64_t>(epoch);
  // NULL means not retired. Text that does not parse refuses the row, where last_seen_at would be
  // dropped, because dropping it here would make a retired destination look current.
  if (const std::optional<std::string> retired = optional_text_at(row, 9, "retired_at")) {
    out.retired_at = strict_instant_at(9, *retired);
  }
  return out;
}

records::SignedTransportDestination decode_signed_transport_destination_row(const Statement& row) {
  records::SignedTransportDestination out;
  out.transport_destination = decode_transport_destination_row(row);
  // The envelope columns start at 10, right after retired_at at 9. A column added to the plain
  // destination's list would have to move this start as well.
  envelope_signature_at(row, 10, out);
  return out;
}

records::Organization decode_organization_row(const Statement& row) {
  const RowReader reader(row);
  records::Organization out;
  out.attestation_id = reader.text("attestation_id");
  out.org_id = reader.text("org_id");
  out.name = reader.text("name");
  out.org_type = reader.text("org_type");
  out.parent_org_id = reader.optional_text("parent_org_id");
  out.partner_id = reader.optional_text("partner_id");
  out.status = reader.text("status");
  out.asserted_at = lenient(reader, "asserted_at");
  out.valid_until = optional_lenient(reader, "valid_until");
  out.attesting_key_id = reader.text("attesting_key_id");
  // The envelope is parsed into a JSON value and kept whole; the columns above are not compared
  // with its contents here.
  out.signed_envelope = envelope(reader, "signed_envelope");
  out.ed25519_signature_base64 = reader.text("ed25519_signature_base64");
  out.mldsa65_signature_base64 = reader.optional_text("mldsa65_signature_base64");
  out.withdrawn_at = optional_lenient(reader, "withdrawn_at");
  out.persist_row_hash = reader.text("persist_row_hash");
  return out;
}

records::OrgMembership decode_org_membership_row(const Statement& row) {
  const RowReader reader(row);
  records::OrgMembership out;
  out.attestation_id = reader.text("attestation_id");
  out.user_id = reader.text("user_id");
  out.org_id = reader.text("org_id");
  out.role = reader.text("role");
  out.status = reader.text("status");
  out.asserted_at = lenient(reader, "asserted_at");
  // NULL leaves valid_until and withdrawn_at unset, so a membership with no end date can be told
  // from one that has an end.
  out.valid_until = optional_lenient(reader, "valid_until");
  out.attesting_key_id = reader.text("attesting_key_id");
  out.signed_envelope = envelope(reader, "signed_envelope");
  out.ed25519_signature_base64 = reader.text("ed25519_signature_base64");
  out.mldsa65_signature_base64 = reader.optional_text("mldsa65_signature_base64");
  out.withdrawn_at = optional_lenient(reader, "withdrawn_at");
  out.persist_row_hash = reader.text("persist_row_hash");
  return out;
}

records::PartnerRecord decode_partner_record_row(const Statement& row) {
  // Held as a 64-bit value so that the comparison in ranged happens before any narrowing. A stored
  // 4294967295 passes, while 4294967296 is refused instead of being cast to 0.
  constexpr std::int64_t kU32 = std::numeric_limits<std::uint32_t>::max();
  const RowReader reader(row);
  records::PartnerRecord out;
  out.attestation_id = reader.text("attestation_id");
  out.license_id = reader.text("license_id");
  out.partner_id = reader.text("partner_id");
  out.org_id = reader.text("org_id");
  out.license_type = reader.text("license_type");
  out.max_autonomy_tier = reader.text("max_autonomy_tier");
  out.requires_supervisor = reader.flag("requires_supervisor");
  out.deployment_limit = static_cast<std::uint32_t>(ranged(reader, "deployment_limit", 0, kU32));
  out.offline_grace_hours =
      static_cast<std::uint32_t>(ranged(reader, "offline_grace_hours", 0, kU32));
  out.status = reader.text("status");
  // The upper bound is the largest value the column can hold, so the check in effect rejects
  // negatives, which the unsigned cast would turn into huge revisions.
  out.revision = static_cast<std::uint64_t>(
      ranged(reader, "revision", 0, std::numeric_limits<std::int64_t>::max()));
  out.issued_at = lenient(reader, "issued_at");
  out.expires_at = lenient(reader, "expires_at");
  out.asserted_at = lenient(reader, "asserted_at");
  out.signed_envelope = envelope(reader, "signed_envelope");
  out.withdrawn_at = optional_lenient(reader, "withdrawn_at");
  out.persist_row_hash = reader.text("persist_row_hash");
  return out;
}

records::SignedPartnerRecord decode_signed_partner_record_row(const Statement& row) {
  const RowReader reader(row);
  records::SignedPartnerRecord out;
  out.partner_record = decode_partner_record_row(row);
  // Parsing happens inside the callback, so a failure is raised while json_column_at still knows
  // the column. The top level must be an array: an object or null is refused, while an empty array
  // gives an empty list. Elements keep their stored order.
  out.steward_signatures = json_column(reader, "steward_signatures", [](const std::string& t) {
    const json::Value value = json::parse(t);
    if (!value.is_array()) {
      throw codecs::ValueReadError(codecs::ValueReadError::Kind::InvalidType,
                                   "invalid type: expected a sequence of threshold signatures");
    }
    std::vector<records::ThresholdSignature> signatures;
    for (const json::Value& element : value.as_array()) {
      signatures.push_back(codecs::read_threshold_signature(element));
    }
    return signatures;
  });
  // Negative values are refused before the unsigned cast. The threshold is handed on as stored,
  // and weighing the signatures against it is left to the caller.
  out.threshold = static_cast<std::uint64_t>(
      ranged(reader, "threshold", 0, std::numeric_limits<std::int64_t>::max()));
  return out;
}

records::FamilyMembershipWidening decode_family_membership_widening_row(const Statement& row) {
  // The return type fixes nothing for the template; Widening is deduced from the member pointer,
  // which also selects where the family key goes.
  return widening(row, "family_key_id", &records::FamilyMembershipWidening::family_key_id);
}

records::CommunityMembershipWidening decode_community_membership_widening_row(
    const Statement& row) {
  return widening(row, "community_key_id", &records::CommunityMembershipWidening::community_key_id);
}

records::FamilyMembershipRevocation decode_family_membership_revocation_row(const Statement& row) {
  return revocation(row, "family_key_id", &records::FamilyMembershipRevocation::family_key_id);
}

records::CommunityMembershipRevocation decode_community_membership_revocation_row(
    const Statement& row) {
  return revocation(row, "community_key_id",
                    &records::CommunityMembershipRevocation::community_key_id);
}

records::SignedFamilyMembershipWidening decode_signed_family_membership_widening_row(
    const Statement& row) {
  // Both template types are deduced from the member pointer and the decoded record, so passing the
  // member of another wrapper fails to compile.
  return signed_change(row, &records::SignedFamilyMembershipWidening::family_membership_widening,
                       decode_family_membership_widening_row(row));
}

records::SignedCommunityMembershipWidening decode_signed_community_membership_widening_row(
    const Statement& row) {
  return signed_change(row,
                       &records::SignedCommunityMembershipWidening::community_membership_widening,
                       decode_community_membership_widening_row(row));
}

records::SignedFamilyMembershipRevocation decode_signed_family_membership_revocation_row(
    const Statement& row) {
  return signed_change(row,
                       &records::SignedFamilyMembershipRevocation::family_membership_revocation,
                       decode_family_membership_revocation_row(row));
}

records::SignedCommunityMembershipRevocation decode_signed_community_membership_revocation_row(
    const Statement& row) {
  // The row is read twice, first for the revocation and then for the authority and cosignature
  // columns, which is possible because reading columns does not advance the statement.
  return signed_change(
      row, &records::SignedCommunityMembershipRevocation::community_membership_revocation,
      decode_community_membership_revocation_row(row));
}

}  // namespace fenra::store::sqlite
