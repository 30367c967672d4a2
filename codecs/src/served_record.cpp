/*
 * Reads and writes JSON lists of served, signed and plain records, one named function per element
 * type. Each function only fixes the element type; two shared templates do the work by looking up
 * the default kind for a vector of that type. Reading takes the list from a reader the caller
 * owns, and writing puts it into a string the caller owns. Since a type's reader and writer
 * resolve to the same kind, its JSON shape changes for both at once.
 */
#include "fenra/codecs/served_record.hpp"

#include "fenra/codecs/detail/record_forms_walk.hpp"
#include "fenra/codecs/detail/walk.hpp"

namespace fenra::codecs {

namespace json = base::json;

namespace {

// Served appears only in the return type and so cannot be deduced; every caller has to name it.
// The element type is the sole thing that selects the JSON shape: read_list<ServedFamily> uses
// default_kind<std::vector<ServedFamily>>. The reader is not finished here, so a list can be one
// member of a larger response, and the caller must finish the reader when the document ends.
template <typename Served>
std::vector<Served> read_list(json::Reader& reader) {
  return detail::read_kind(reader, default_kind<std::vector<Served>>());
}

// Served is deduced from the list, so the writers need no template argument and cannot pick a kind
// that disagrees with their data. An empty list gets no special case and goes to write_kind like a
// full one.
template <typename Served>
void write_list(const std::vector<Served>& list, std::string& out) {
  detail::write_kind(out, default_kind<std::vector<Served>>(), list);
}

}  // namespace

// A reader for a new element type needs only a default kind for its vector and a wrapper of this
// form, with the same type in the return value and in the template argument.
std::vector<records::ServedKeyRecord> read_served_key_records(json::Reader& reader) {
  return read_list<records::ServedKeyRecord>(reader);
}
std::vector<records::ServedRevocation> read_served_revocations(json::Reader& reader) {
  return read_list<records::ServedRevocation>(reader);
}
std::vector<records::ServedAttestation> read_served_attestations(json::Reader& reader) {
  return read_list<records::ServedAttestation>(reader);
}
std::vector<records::ServedCommunity> read_served_communities(json::Reader& reader) {
  return read_list<records::ServedCommunity>(reader);
}

// The string is passed on as it is, neither cleared nor returned, so its earlier contents are the
// caller's concern.
void write_served_key_records(const std::vector<records::ServedKeyRecord>& list, std::string& out) {
  write_list(list, out);
}
void write_served_revocations(const std::vector<records::ServedRevocation>& list,
                              std::string& out) {
  write_list(list, out);
}
void write_served_attestations(const std::vector<records::ServedAttestation>& list,
                               std::string& out) {
  write_list(list, out);
}
void write_served_communities(const std::vector<records::ServedCommunity>& list, std::string& out) {
  write_list(list, out);
}

std::vector<records::ServedFamily> read_served_families(json::Reader& reader) {
  return read_list<records::ServedFamily>(reader);
}
std::vector<records::ServedLocationProof> read_served_location_proofs(json::Reader& reader) {
  return read_list<records::ServedLocationProof>(reader);
}
std::vector<records::ServedIdentityOccurrence> read_served_identity_occurrences(
    json::Reader& reader) {
  return read_list<records::ServedIdentityOccurrence>(reader);
}
std::vector<records::ServedTransportDestination> read_served_transport_destinations(
    json::Reader& reader) {
  return read_list<records::ServedTransportDestination>(reader);
}
// Not interchangeable with the reader of plain IdentityOccurrenceRevocation lists: the element
// types differ, so each resolves to its own kind.
std::vector<records::ServedIdentityOccurrenceRevocation>
read_served_identity_occurrence_revocations(json::Reader& reader) {
  return read_list<records::ServedIdentityOccurrenceRevocation>(reader);
}
// The elements are the signed records themselves and not their Served counterparts, so input meant
// for read_served_identity_occurrences is decoded by a different kind.
std::vector<records::SignedIdentityOccurrence> read_signed_identity_occurrences(
    json::Reader& reader) {
  return read_list<records::SignedIdentityOccurrence>(reader);
}
std::vector<records::IdentityOccurrenceRevocation> read_identity_occurrence_revocations(
    json::Reader& reader) {
  return read_list<records::IdentityOccurrenceRevocation>(reader);
}
void write_served_families(const std::vector<records::ServedFamily>& list, std::string& out) {
  write_list(list, out);
}
void write_served_location_proofs(const std::vector<records::ServedLocationProof>& list,
                                  std::string& out) {
  write_list(list, out);
}
// Lists of this type are only written here, while the other list types written in these functions
// also have a reader beside them.
void write_served_signed_partner_records(
    const std::vector<records::ServedSignedPartnerRecord>& list, std::string& out) {
  write_list(list, out);
}
void write_served_identity_occurrences(const std::vector<records::ServedIdentityOccurrence>& list,
                                       std::string& out) {
  write_list(list, out);
}
void write_served_transport_destinations(
    const std::vector<records::ServedTransportDestination>& list, std::string& out) {
  write_list(list, out);
}
void write_served_identity_occurrence_revocations(
    const std::vector<records::ServedIdentityOccurrenceRevocation>& list, std::string& out) {
  write_list(list, out);
}
// Takes SignedIdentityOccurrence, not ServedIdentityOccurrence. The two vector types do not
// convert to each other, so passing the wrong list fails to compile instead of producing the wrong
// shape.
void write_signed_identity_occurrences(const std::vector<records::SignedIdentityOccurrence>& list,
                                       std::string& out) {
  write_list(list, out);
}
void write_identity_occurrence_revocations(
    const std::vector<records::IdentityOccurrenceRevocation>& list, std::string& out) {
  write_list(list, out);
}

std::vector<records::ServedFamilyMembershipWidening> read_served_family_membership_widenings(
    json::Reader& reader) {
  return read_list<records::ServedFamilyMembershipWidening>(reader);
}
std::vector<records::ServedFamilyMembershipRevocation> read_served_family_membership_revocations(
    json::Reader& reader) {
  return read_list<records::ServedFamilyMembershipRevocation>(reader);
}
std::vector<records::ServedCommunityMembershipWidening> read_served_community_membership_widenings(
    json::Reader& reader) {
  return read_list<records::ServedCommunityMembershipWidening>(reader);
}
// Widenings, listings and revocations of community membership are three separate element types,
// each with its own kind, so a caller has to know which list comes next in the reader before
// choosing the function.
std::vector<records::ServedCommunityMembershipListing> read_served_community_membership_listings(
    json::Reader& reader) {
  return read_list<records::ServedCommunityMembershipListing>(reader);
}
std::vector<records::ServedCommunityMembershipRevocation>
read_served_community_membership_revocations(json::Reader& reader) {
  return read_list<records::ServedCommunityMembershipRevocation>(reader);
}
std::vector<records::ServedOrganization> read_served_organizations(json::Reader& reader) {
  return read_list<records::ServedOrganization>(reader);
}
std::vector<records::ServedOrgMembership> read_served_org_memberships(json::Reader& reader) {
  return read_list<records::ServedOrgMembership>(reader);
}
void write_served_family_membership_widenings(
    const std::vector<records::ServedFamilyMembershipWidening>& list, std::string& out) {
  write_list(list, out);
}
void write_served_family_membership_revocations(
    const std::vector<records::ServedFamilyMembershipRevocation>& list, std::string& out) {
  write_list(list, out);
}
void write_served_community_membership_widenings(
    const std::vector<records::ServedCommunityMembershipWidening>& list, std::string& out) {
  write_list(list, out);
}
void write_served_community_membership_listings(
    const std::vector<records::ServedCommunityMembershipListing>& list, std::string& out) {
  write_list(list, out);
}
void write_served_community_membership_revocations(
    const std::vector<records::ServedCommunityMembershipRevocation>& list, std::string& out) {
  write_list(list, out);
}
void write_served_organizations(const std::vector<records::ServedOrganization>& list,
                                std::string& out) {
  write_list(list, out);
}
void write_served_org_memberships(const std::vector<records::ServedOrgMembership>& list,
                                  std::string& out) {
  write_list(list, out);
}

}  // namespace fenra::codecs
