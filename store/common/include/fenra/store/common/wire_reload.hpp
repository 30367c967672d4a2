#pragma once

// The signed wire index's view of the records it covers: for each kind token, which key members
// name a record, how the record is read back through a FederationDirectory, and which bytes are
// hashed. The per-put hook, the content-hash lookup and the full rebuild all go through these
// functions, so the three agree byte for byte on the wire form and the record key text: an
// unchanged record always reloads to bytes whose SHA-256 is the content hash its entry carries.
//
// Wire bytes: the compact JSON the record's codec writes (declared member order, absent optional
// members left out, no white space), of the record exactly as its directory read returns it:
// the signed wrapper where the kind has one (a partner record as SignedPartnerRecord with its
// steward signatures and threshold), the key record as SignedKeyRecord, the attestation,
// organization and org membership as themselves.
//
// Record keys: compact JSON objects of string members in ascending byte order of their names
// (wire_record_key). Instants in keys are stored_instant_text ("+00:00", 0/3/6/9 fraction
// digits); a location proof's asserted_at is first cut down to whole microseconds.
//
// Covered kinds, in the rebuild's order: Key, Attestation, Revocation, IdentityOccurrence,
// TransportDestination, IdentityOccurrenceRevocation, Family, Community, LocationProof,
// FamilyMembershipRevocation, CommunityMembershipRevocation, CommunityMembershipWidening,
// FamilyMembershipWidening, CommunityMembershipListing, Organization, OrgMembership,
// PartnerRecord.
//
// Threads: no state and no locks of their own; the directory reads take what their backend
// needs. Nothing here writes.

#include <cstdint>
#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fenra/federation/federation_directory.hpp"
#include "fenra/records/attestation.hpp"
#include "fenra/store/common/wire_index.hpp"

namespace fenra::records {
class FederationError;
}

namespace fenra::store {

// One index row: kind token, 64 lower-case hex digits of SHA-256 over the wire bytes, record key.
struct WireIndexEntry {
  std::string kind;
  std::string content_hash;
  std::string record_key;

  bool operator==(const WireIndexEntry&) const = default;
};

// The string member `name` of a record key. Throws FederationError (backend)
// "signed_wire_index record_key parse: {cause}" when the text is not JSON, and
// "signed_wire_index record_key missing field '{name}'" when it is not an object holding a
// string member of that name.
std::string record_key_field(std::string_view record_key, std::string_view name);

// The wire bytes of the record `kind` and `record_key` name, read through `directory`; none when
// no such record is stored (for "Attestation", also when the stored one is not federation-tier).
// Throws FederationError: "signed_wire_index: unknown or unsupported kind '{kind}'", the record
// key errors above (before any read), the directory's own errors unchanged, and
// "signed_wire_index reload {kind}: {cause}" when the record cannot be written.
std::optional<std::string> signed_wire_index_entry(const federation::FederationDirectory& directory,
                                                   std::string_view kind,
                                                   std::string_view record_key);

// SHA-256 of signed_wire_index_entry's bytes as 64 lower-case hex digits; none when it gives none.
std::optional<std::string> signed_wire_content_hash(
    const federation::FederationDirectory& directory, std::string_view kind,
    std::string_view record_key);

// The answer of a point read by content hash: the reloaded `bytes` when their SHA-256
// (`recomputed`, computed here when not given) is `content_hash`; otherwise a warning on
// `log_target` ("signed_wire_index content-hash mismatch; self-healing (returning None)", with
// the kind and both hashes) and none: an entry left stale by a later change answers nothing,
// never wrong bytes, and stays as it is.
std::optional<std::vector<std::uint8_t>> wire_bytes_if_current(
    std::string_view log_target, std::string_view kind, std::string_view content_hash,
    const std::string& bytes, std::optional<std::string> recomputed = std::nullopt);

// The failure of re-encoding a stored record of `kind` for its entry: the backend kind,
// "signed_wire_index reload {kind}: {writer's message}".
records::FederationError signed_wire_index_reload_error(std::string_view kind,
                                                        const std::exception& writer_error);

// The wire bytes of a stored attestation as read back (none when absent or not federation-tier),
// a writer failure reported as the Attestation reload's: the Attestation kind's rule, for a store
// that reads the row back itself (on the connection that wrote it) instead of through the
// directory.
std::optional<std::string> attestation_wire_bytes(
    const std::optional<records::Attestation>& stored);

// SHA-256 of attestation_wire_bytes as 64 lower-case hex digits, failures worded as the reload's
// ("signed_wire_index reload Attestation: {cause}"); none when it gives none.
std::optional<std::string> attestation_wire_content_hash(
    const std::optional<records::Attestation>& stored);

// The content-hash source of the per-put hook (upsert_signed_wire_index), over `directory`, which
// must outlive the returned function.
WireContentHash wire_content_hash_source(const federation::FederationDirectory& directory);

// The rebuild scan: one entry per record of every covered kind's whole feed (read from its start,
// limit 4294967295), kinds in the order above, records in feed order; duplicates kept. A feed
// error ends the scan with that error (nothing is returned); a record that cannot be written
// ends it with "signed_wire_index content hash serialize: {cause}".
std::vector<WireIndexEntry> signed_wire_index_scan(
    const federation::FederationDirectory& directory);

}  // namespace fenra::store
