/*
 * Turns replicated records into wire bytes and content hashes, and received bytes back into
 * records. Writing visits the ReplicatedDocument variant, picks the codec_write overload for the
 * record type it holds and checks the produced text; hashing runs the same path and keeps the
 * bytes beside their SHA-256 digest. Reading is steered by the EnvelopeKind the caller passes: a
 * few kinds are read by hand because they accept two document shapes or carry an extra rule, and
 * the rest go through the kind table.
 */
#include "fenra/edge/replication/bridge_codecs.hpp"

#include <array>
#include <span>

#include "fenra/base/json/utf8.hpp"
#include "fenra/codecs/accord_evidence.hpp"
#include "fenra/codecs/attestation.hpp"
#include "fenra/codecs/community.hpp"
#include "fenra/codecs/envelope_signed.hpp"
#include "fenra/codecs/location_proof.hpp"
#include "fenra/codecs/membership.hpp"
#include "fenra/codecs/organization.hpp"
#include "fenra/codecs/partner_record.hpp"
#include "fenra/codecs/revocation.hpp"
#include "fenra/codecs/signed_family.hpp"
#include "fenra/codecs/signed_key_record.hpp"
#include "fenra/crypto/hash.hpp"
#include "replication/generated/envelope_kind_facts.hpp"
#include "replication/wire_write.hpp"

namespace fenra::edge::replication {

namespace {

constexpr std::string_view kKeyGrantPrefix = "key_grant:";

// The codec writer of each document type.
void codec_write(const records::SignedKeyRecord& r, std::string& out) {
  codecs::write_signed_key_record(r, out);
}
void codec_write(const records::Attestation& r, std::string& out) {
  codecs::write_attestation(r, out);
}
void codec_write(const records::SignedRevocation& r, std::string& out) {
  codecs::write_signed_revocation(r, out);
}
void codec_write(const records::SignedFamily& r, std::string& out) {
  codecs::write_signed_family(r, out);
}
void codec_write(const records::SignedCommunity& r, std::string& out) {
  codecs::write_signed_community(r, out);
}
void codec_write(const records::Organization& r, std::string& out) {
  codecs::write_organization(r, out);
}
void codec_write(const records::OrgMembership& r, std::string& out) {
  codecs::write_org_membership(r, out);
}
void codec_write(const records::SignedPartnerRecord& r, std::string& out) {
  codecs::write_signed_partner_record(r, out);
}
void codec_write(const records::SignedLocationProof& r, std::string& out) {
  codecs::write_signed_location_proof(r, out);
}
void codec_write(const records::SignedIdentityOccurrence& r, std::string& out) {
  codecs::write_signed_identity_occurrence(r, out);
}
void codec_write(const records::SignedIdentityOccurrenceRevocation& r, std::string& out) {
  codecs::write_signed_identity_occurrence_revocation(r, out);
}
void codec_write(const records::SignedTransportDestination& r, std::string& out) {
  codecs::write_signed_transport_destination(r, out);
}
void codec_write(const records::SignedFamilyMembershipWidening& r, std::string& out) {
  codecs::write_signed_family_membership_widening(r, out);
}
void codec_write(const records::SignedCommunityMembershipWidening& r, std::string& out) {
  codecs::write_signed_community_membership_widening(r, out);
}
void codec_write(const records::SignedCommunityMembershipListing& r, std::string& out) {
  codecs::write_signed_community_membership_listing(r, out);
}
void codec_write(const records::SignedFamilyMembershipRevocation& r, std::string& out) {
  codecs::write_signed_family_membership_revocation(r, out);
}
void codec_write(const records::SignedCommunityMembershipRevocation& r, std::string& out) {
  codecs::write_signed_community_membership_revocation(r, out);
}
// append_wire_bytes finds these overloads by ordinary name lookup, as the records live in another
// namespace, so a new overload has to stand above that template.
void codec_write(const records::AccordQuorumEvidence& r, std::string& out) {
  codecs::write_accord_quorum_evidence(r, out);
}

// Reads the bare record; when that fails, the one-member wrapper. A document that is neither
// reports the bare reader's refusal, the form every writer emits.
template <typename Bare, typename Wrapped, typename Member>
Bare read_bare_or_wrapped(std::string_view bytes, Bare (*bare)(std::string_view),
                          Wrapped (*wrapped)(std::string_view), Member Wrapped::*member) {
  try {
    return bare(bytes);
  } catch (const std::exception&) {
    try {
      return wrapped(bytes).*member;
    } catch (const std::exception&) {
    }
    // The inner handler has finished by now, so the exception being handled is the bare reader's
    // again, and this rethrows that one, not the wrapper reader's.
    throw;
  }
}

records::Attestation read_attestation_document(std::string_view bytes) {
  return read_bare_or_wrapped<records::Attestation, records::SignedAttestation>(
      bytes, &codecs::read_attestation_bytes, &codecs::read_signed_attestation_bytes,
      &records::SignedAttestation::attestation);
}

}  // namespace

namespace detail {

// Appends one record to out, which may already hold other data. With 10 bytes in out and a record
// of 50, only bytes 10 to 59 are checked, and a failed check cuts out back to 10 before throwing,
// so the caller's earlier bytes stay.
template <typename Record>
void append_wire_bytes(const Record& record, std::string& out) {
  const std::size_t start = out.size();
  codec_write(record, out);
  // The writers copy text members byte for byte; a member that is not UTF-8 would make a
  // document no reader accepts, so the bytes are not produced at all.
  if (!base::json::is_valid_utf8(std::string_view(out).substr(start))) {
    out.resize(start);
    throw WireWriteError("wire bytes: a text member is not valid UTF-8");
  }
}

// Hashes exactly the bytes it returns, so wire_bytes and content_hash belong together. A
// std::exception thrown while encoding becomes an empty optional with the reason dropped, so
// callers test the result instead of catching.
template <typename Record>
std::optional<ContentHashed> hash_wire_bytes(const Record& record) {
  ContentHashed hashed;
  hashed.wire_bytes.reserve(128);
  try {
    append_wire_bytes(record, hashed.wire_bytes);
  } catch (const std::exception&) {
    return std::nullopt;
  }
  hashed.content_hash = crypto::sha256(std::span<const std::uint8_t>(
      reinterpret_cast<const std::uint8_t*>(hashed.wire_bytes.data()), hashed.wire_bytes.size()));
  return hashed;
}

// The templates are defined only in this source file, so a record type used elsewhere, as by the
// advertise code in holdings.cpp, needs its instantiation here. A type left out still compiles in
// the caller and fails at link time. The key_grant kind adds no entry, since it is carried as an
// Attestation.
#define FENRA_WIRE_TYPE(T)                                                      \
  template void append_wire_bytes<records::T>(const records::T&, std::string&); \
  template std::optional<ContentHashed> hash_wire_bytes<records::T>(const records::T&);
FENRA_WIRE_TYPE(SignedKeyRecord)
FENRA_WIRE_TYPE(Attestation)
FENRA_WIRE_TYPE(SignedRevocation)
FENRA_WIRE_TYPE(SignedFamily)
FENRA_WIRE_TYPE(SignedCommunity)
FENRA_WIRE_TYPE(Organization)
FENRA_WIRE_TYPE(OrgMembership)
FENRA_WIRE_TYPE(SignedPartnerRecord)
FENRA_WIRE_TYPE(SignedLocationProof)
FENRA_WIRE_TYPE(SignedIdentityOccurrence)
FENRA_WIRE_TYPE(SignedIdentityOccurrenceRevocation)
FENRA_WIRE_TYPE(SignedTransportDestination)
FENRA_WIRE_TYPE(SignedFamilyMembershipWidening)
FENRA_WIRE_TYPE(SignedCommunityMembershipWidening)
FENRA_WIRE_TYPE(SignedCommunityMembershipListing)
FENRA_WIRE_TYPE(SignedFamilyMembershipRevocation)
FENRA_WIRE_TYPE(SignedCommunityMembershipRevocation)
FENRA_WIRE_TYPE(AccordQuorumEvidence)
#undef FENRA_WIRE_TYPE

}  // namespace detail

std::string_view envelope_kind_token(EnvelopeKind kind) noexcept {
  return kinds::facts(kind).token;
}

// The row index is cast straight to the enum, so the rows of kFacts must stay in the order of the
// EnvelopeKind values: a match at index 2 yields the kind whose value is 2. Tokens match exactly,
// case included, and an unlisted one gives an empty optional.
std::optional<EnvelopeKind> envelope_kind_from_token(std::string_view token) noexcept {
  for (std::size_t i = 0; i < kinds::kFacts.size(); ++i)
    if (kinds::kFacts[i].token == token) return static_cast<EnvelopeKind>(i);
  return std::nullopt;
}

void write_wire_bytes(const ReplicatedDocument& document, std::string& out) {
  std::visit([&](const auto& record) { detail::append_wire_bytes(record, out); }, document);
}

std::string wire_bytes(const ReplicatedDocument& document) {
  std::string out;
  out.reserve(128);
  write_wire_bytes(document, out);
  return out;
}

// Unlike write_wire_bytes, which lets an encoding exception through, this gives an empty optional
// for a record that cannot be encoded.
std::optional<ContentHashed> content_hash_of(const ReplicatedDocument& document) {
  return std::visit([](const auto& record) { return detail::hash_wire_bytes(record); }, document);
}

// The kind is not detected from the bytes, so the caller must know it beforehand. Attestation and
// key_grant both come back as the Attestation alternative; the variant alone does not tell them
// apart, and the kind has to be kept beside it.
ReplicatedDocument read_wire_document(EnvelopeKind kind, std::string_view bytes) {
  // The kinds read by hand; every other kind by the codec its table row names.
  switch (kind) {
    case EnvelopeKind::attestation:
      return read_attestation_document(bytes);
    case EnvelopeKind::key_grant: {
      records::Attestation grant = read_attestation_document(bytes);
      // An attestation_type of `key_grant:x` passes, `key_grant` without the colon is refused. The
      // attestation case above makes no such check, so it accepts key grants as well.
      if (!grant.attestation_type.starts_with(kKeyGrantPrefix))
        throw WireReadError("key_grant document: attestation_type `" + grant.attestation_type +
                            "` does not begin with \"key_grant:\"");
      return grant;
    }
    case EnvelopeKind::organization:
      return read_bare_or_wrapped<records::Organization, records::SignedOrganization>(
          bytes, &codecs::read_organization_bytes, &codecs::read_signed_organization_bytes,
          &records::SignedOrganization::organization);
    case EnvelopeKind::org_membership:
      return read_bare_or_wrapped<records::OrgMembership, records::SignedOrgMembership>(
          bytes, &codecs::read_org_membership_bytes, &codecs::read_signed_org_membership_bytes,
          &records::SignedOrgMembership::org_membership);
    default:
      break;
  }
  if (std::optional<ReplicatedDocument> doc = kinds::read_by_codec(kind, bytes))
    return std::move(*doc);
  throw WireReadError("unknown replicated record kind");
}

}  // namespace fenra::edge::replication
