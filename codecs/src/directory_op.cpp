/*
 * Maps a directory request, one alternative of the records::DirectoryOp variant, to and from JSON
 * text. Each request with a body has a table tying wire keys to members, and kDirectoryOp joins
 * these tables under their tag words. Reading picks the alternative by its word and walks that
 * body's table; writing starts from the same constant. A new request needs an alternative, an
 * entry in kDirectoryOp at the same position and, if it has a body, a table. The tables stand
 * ahead of kDirectoryOp because an explicit specialization must be declared before its first use.
 */
#include "fenra/codecs/directory_op.hpp"

#include "fenra/codecs/accord_evidence.hpp"
#include "fenra/codecs/attestation.hpp"
#include "fenra/codecs/attestation_filter.hpp"
#include "fenra/codecs/codec.hpp"
#include "fenra/codecs/community.hpp"
#include "fenra/codecs/detail/attestation_filter_walk.hpp"
#include "fenra/codecs/detail/closed_settled_walk.hpp"
#include "fenra/codecs/detail/record_forms_walk.hpp"
#include "fenra/codecs/detail/request_walk.hpp"
#include "fenra/codecs/detail/tagged_walk.hpp"
#include "fenra/codecs/detail/walk.hpp"
#include "fenra/codecs/envelope_signed.hpp"
#include "fenra/codecs/feed_ops.hpp"
#include "fenra/codecs/fountain_tier.hpp"
#include "fenra/codecs/lineage_head_cosign.hpp"
#include "fenra/codecs/local_attestation.hpp"
#include "fenra/codecs/location_proof.hpp"
#include "fenra/codecs/peer.hpp"
#include "fenra/codecs/revocation.hpp"
#include "fenra/codecs/shared_instance_lease.hpp"
#include "fenra/codecs/signed_family.hpp"
#include "fenra/codecs/signed_key_record.hpp"
#include "fenra/codecs/tagged.hpp"
#include "fenra/codecs/time_span.hpp"
#include "fenra/codecs/transport_destination.hpp"
#include "fenra/codecs/verdicts.hpp"
#include "fenra/codecs/wire_hash.hpp"

namespace fenra::codecs {

namespace op = records::directory_op;

// Body tables, one per request with a body, fields in declaration order. The signed records are
// nested whole, read and written by their own tables. The two tables without fields take `{}`
template <>
inline constexpr auto fields<op::LookupPublicKey> = table<op::LookupPublicKey>(
    "variant DirectoryOp::LookupPublicKey", required("key_id", &op::LookupPublicKey::key_id));
// Asks by occurrence, not by identity. A body that carries identity_key_id instead lacks the
// required key and is refused.
template <>
inline constexpr auto fields<op::ListTransportDestinationsFor> =
    table<op::ListTransportDestinationsFor>(
        "variant DirectoryOp::ListTransportDestinationsFor",
        required("occurrence_key_id", &op::ListTransportDestinationsFor::occurrence_key_id));
// An empty table is not a unit. This request still has a body, {"ListAccordHolders":{}}, while
// ListAnnouncedPeers is a bare word in kDirectoryOp.
template <>
inline constexpr auto fields<op::ListAccordHolders> =
    table<op::ListAccordHolders>("variant DirectoryOp::ListAccordHolders");
// PutIdentityOccurrenceRevocation has the same single key, so the key does not tell the two
// requests apart; the tag word does.
template <>
inline constexpr auto fields<op::PutRevocation> = table<op::PutRevocation>(
    "variant DirectoryOp::PutRevocation", required("revocation", &op::PutRevocation::revocation));
// The first string labels the table and the second is the wire key. The tag word matched in a
// document is given separately in kDirectoryOp, so renaming a request means changing both places.
template <>
inline constexpr auto fields<op::PutPublicKey> = table<op::PutPublicKey>(
    "variant DirectoryOp::PutPublicKey", required("record", &op::PutPublicKey::record));
// Has the same single key as PutPublicKey and no field that marks the record as replicated. That
// difference is carried by the tag word and the C++ type alone.
template <>
inline constexpr auto fields<op::ApplyReplicatedKeyRecord> =
    table<op::ApplyReplicatedKeyRecord>("variant DirectoryOp::ApplyReplicatedKeyRecord",
                                        required("record", &op::ApplyReplicatedKeyRecord::record));
// The key destination is used again in ListTransportDestinationsByDestination. Each table binds it
// to the member of its own struct, so the two values need not have the same form.
template <>
inline constexpr auto fields<op::PutTransportDestination> = table<op::PutTransportDestination>(
    "variant DirectoryOp::PutTransportDestination",
    required("destination", &op::PutTransportDestination::destination));
// No kind is passed after the member, so the way the proof is read follows from the member's
// declared type. Changing that type changes the wire form.
template <>
inline constexpr auto fields<op::PutLocationProof> = table<op::PutLocationProof>(
    "variant DirectoryOp::PutLocationProof", required("proof", &op::PutLocationProof::proof));
// Nesting the record whole adds a level: {"PutIdentityOccurrence":{"occurrence":{...}}}. The
// record's own keys stay inside it and cannot collide with keys of the body.
template <>
inline constexpr auto fields<op::PutIdentityOccurrence> = table<op::PutIdentityOccurrence>(
    "variant DirectoryOp::PutIdentityOccurrence",
    required("occurrence", &op::PutIdentityOccurrence::occurrence));
// A specialization must be declared in a namespace that encloses the primary template, so this
// table and its siblings cannot move into the unnamed namespace beside kDirectoryOp.
template <>
inline constexpr auto fields<op::PutFamily> = table<op::PutFamily>(
    "variant DirectoryOp::PutFamily", required("family", &op::PutFamily::family));
// Shares its key with PutRevocation but fills a different struct, so a document sent under the
// wrong tag word is read by the other request's table.
template <>
inline constexpr auto fields<op::PutIdentityOccurrenceRevocation> =
    table<op::PutIdentityOccurrenceRevocation>(
        "variant DirectoryOp::PutIdentityOccurrenceRevocation",
        required("revocation", &op::PutIdentityOccurrenceRevocation::revocation));
// The word signed is a C++ keyword, so the member has a trailing underscore while the wire key
// stays without it. The key is the string given here, so the member's spelling never reaches the
// wire.
template <>
inline constexpr auto fields<op::PutSignedTransportDestination> =
    table<op::PutSignedTransportDestination>("variant DirectoryOp::PutSignedTransportDestination",
                                             required("signed",
                                                      &op::PutSignedTransportDestination::signed_));
// The body is a single nested value, so what may appear inside evidence is settled by the kind of
// that member and not by this table.
template <>
inline constexpr auto fields<op::ApplyReplicatedAccordEvidence> =
    table<op::ApplyReplicatedAccordEvidence>(
        "variant DirectoryOp::ApplyReplicatedAccordEvidence",
        required("evidence", &op::ApplyReplicatedAccordEvidence::evidence));
// One required key; an empty body is refused, unlike for the two requests whose tables have no
// fields.
template <>
inline constexpr auto fields<op::PutLineageHeadCosign> =
    table<op::PutLineageHeadCosign>("variant DirectoryOp::PutLineageHeadCosign",
                                    required("cosign", &op::PutLineageHeadCosign::cosign));
// ApplyReplicatedCommunity repeats this shape under another tag word. A key renamed in one table
// does not follow in the other.
template <>
inline constexpr auto fields<op::PutCommunity> = table<op::PutCommunity>(
    "variant DirectoryOp::PutCommunity", required("community", &op::PutCommunity::community));
// Five requests carry an attestation under this key. This one, PutAttestationAuthored and
// ApplyReplicatedAttestation have nothing else in the body; the two whose names end in Synced also
// require a peer key id.
template <>
inline constexpr auto fields<op::PutAttestation> =
    table<op::PutAttestation>("variant DirectoryOp::PutAttestation",
                              required("attestation", &op::PutAttestation::attestation));
// The fields come from feed_body_fields, which is given only the request type and a label. A
// change there reaches every body built with it, so a field meant for one feed must not be added
// there.
template <>
inline constexpr auto fields<op::ListOrgMembershipsSince> =
    feed_body_fields<op::ListOrgMembershipsSince>("variant DirectoryOp::ListOrgMembershipsSince");
// The request type appears in the specialization and again as the template argument. Both must
// name the same struct, or the table would describe a type other than the one kDirectoryOp fills.
template <>
inline constexpr auto fields<op::ListOrganizationsSince> =
    feed_body_fields<op::ListOrganizationsSince>("variant DirectoryOp::ListOrganizationsSince");
// The question runs from an occurrence to its identity, so the key is occurrence_key_id; the two
// identity-keyed lists below go the other way.
template <>
inline constexpr auto fields<op::LookupIdentityForOccurrence> =
    table<op::LookupIdentityForOccurrence>(
        "variant DirectoryOp::LookupIdentityForOccurrence",
        required("occurrence_key_id", &op::LookupIdentityForOccurrence::occurrence_key_id));
// The key is family_key_id and not a plain key_id, so a LookupPublicKey body placed under this
// word is refused for the missing key.
template <>
inline constexpr auto fields<op::LookupFamily> = table<op::LookupFamily>(
    "variant DirectoryOp::LookupFamily", required("family_key_id", &op::LookupFamily::family_key_id));
// Differs from LookupFamily in the key as well as the word, so a body meant for one is refused by
// the other.
template <>
inline constexpr auto fields<op::LookupCommunity> =
    table<op::LookupCommunity>("variant DirectoryOp::LookupCommunity",
                               required("community_key_id", &op::LookupCommunity::community_key_id));
// The second table without fields. Writing the request as a bare word is the form of a unit, which
// this is not.
template <>
inline constexpr auto fields<op::ListAllTransportDestinations> =
    table<op::ListAllTransportDestinations>("variant DirectoryOp::ListAllTransportDestinations");
// Selects by the destination itself and not by the occurrence that holds it, as
// ListTransportDestinationsFor does.
template <>
inline constexpr auto fields<op::ListTransportDestinationsByDestination> =
    table<op::ListTransportDestinationsByDestination>(
        "variant DirectoryOp::ListTransportDestinationsByDestination",
        required("destination", &op::ListTransportDestinationsByDestination::destination));
// Takes the identity's key id, where the transport destination list below takes an occurrence's.
// Both are required, so mixing up the two bodies is refused.
template <>
inline constexpr auto fields<op::ListSignedIdentityOccurrencesFor> =
    table<op::ListSignedIdentityOccurrencesFor>(
        "variant DirectoryOp::ListSignedIdentityOccurrencesFor",
        required("identity_key_id", &op::ListSignedIdentityOccurrencesFor::identity_key_id));
// Has the same body as ListTransportDestinationsFor. The choice between the two lists is made by
// the tag word alone.
template <>
inline constexpr auto fields<op::ListSignedTransportDestinationsFor> =
    table<op::ListSignedTransportDestinationsFor>(
        "variant DirectoryOp::ListSignedTransportDestinationsFor",
        required("occurrence_key_id", &op::ListSignedTransportDestinationsFor::occurrence_key_id));
// Shares occurrence_key_id with the occurrence lookups above; there is no field for choosing among
// keys.
template <>
inline constexpr auto fields<op::ResolveEncryptionKeys> = table<op::ResolveEncryptionKeys>(
    "variant DirectoryOp::ResolveEncryptionKeys",
    required("occurrence_key_id", &op::ResolveEncryptionKeys::occurrence_key_id));
// One identity per request. The feed over such revocations is a separate request,
// ListSignedIdentityOccurrenceRevocationsSince, with the common feed body.
template <>
inline constexpr auto fields<op::ListIdentityOccurrenceRevocationsFor> =
    table<op::ListIdentityOccurrenceRevocationsFor>(
        "variant DirectoryOp::ListIdentityOccurrenceRevocationsFor",
        required("identity_key_id", &op::ListIdentityOccurrenceRevocationsFor::identity_key_id));
// From here on most feeds differ only in type and label. Their bodies look alike on the wire, so a
// wrong tag word is not caught by the fields.
template <>
inline constexpr auto fields<op::ListSignedFamiliesSince> =
    feed_body_fields<op::ListSignedFamiliesSince>("variant DirectoryOp::ListSignedFamiliesSince");
template <>
inline constexpr auto fields<op::ListSignedCommunitiesSince> =
    feed_body_fields<op::ListSignedCommunitiesSince>(
        "variant DirectoryOp::ListSignedCommunitiesSince");
// The label is spelled by hand and nothing ties it to the type at compile time, so a copied entry
// needs both strings and types changed.
template <>
inline constexpr auto fields<op::ListSignedLocationProofsSince> =
    feed_body_fields<op::ListSignedLocationProofsSince>(
        "variant DirectoryOp::ListSignedLocationProofsSince");
template <>
inline constexpr auto fields<op::ListSignedFamilyMembershipRevocationsSince> =
    feed_body_fields<op::ListSignedFamilyMembershipRevocationsSince>(
        "variant DirectoryOp::ListSignedFamilyMembershipRevocationsSince");
// Revocations, widenings and listings of community membership are three separate feeds, each with
// its own request type, though the body fields come from one place.
template <>
inline constexpr auto fields<op::ListSignedCommunityMembershipRevocationsSince> =
    feed_body_fields<op::ListSignedCommunityMembershipRevocationsSince>(
        "variant DirectoryOp::ListSignedCommunityMembershipRevocationsSince");
template <>
inline constexpr auto fields<op::ListSignedCommunityMembershipWideningsSince> =
    feed_body_fields<op::ListSignedCommunityMembershipWideningsSince>(
        "variant DirectoryOp::ListSignedCommunityMembershipWideningsSince");
// Even with shared fields each feed needs its own specialization, because kDirectoryOp looks up
// fields by the request type.
template <>
inline constexpr auto fields<op::ListSignedKeyRecordsSince> =
    feed_body_fields<op::ListSignedKeyRecordsSince>(
        "variant DirectoryOp::ListSignedKeyRecordsSince");
template <>
inline constexpr auto fields<op::ListSignedIdentityOccurrencesSince> =
    feed_body_fields<op::ListSignedIdentityOccurrencesSince>(
        "variant DirectoryOp::ListSignedIdentityOccurrencesSince");
template <>
inline constexpr auto fields<op::ListSignedTransportDestinationsSince> =
    feed_body_fields<op::ListSignedTransportDestinationsSince>(
        "variant DirectoryOp::ListSignedTransportDestinationsSince");
// Built like the signed feeds. ListAttestationLog, by contrast, has its own table with an optional
// subject and cursor.
template <>
inline constexpr auto fields<op::ListAttestationsSince> =
    feed_body_fields<op::ListAttestationsSince>("variant DirectoryOp::ListAttestationsSince");
template <>
inline constexpr auto fields<op::ListSignedIdentityOccurrenceRevocationsSince> =
    feed_body_fields<op::ListSignedIdentityOccurrenceRevocationsSince>(
        "variant DirectoryOp::ListSignedIdentityOccurrenceRevocationsSince");
// Takes the revoked key's id. RevocationsForSubject asks with a different key,
// revoked_key_sha256_ed25519_raw, so the bodies cannot be exchanged.
template <>
inline constexpr auto fields<op::RevocationsFor> =
    table<op::RevocationsFor>("variant DirectoryOp::RevocationsFor",
                              required("revoked_key_id", &op::RevocationsFor::revoked_key_id));
// Takes the feed fields and no revoked key, so a reader who wants one key's revocations uses
// RevocationsFor instead.
template <>
inline constexpr auto fields<op::ListSignedRevocationsSince> =
    feed_body_fields<op::ListSignedRevocationsSince>(
        "variant DirectoryOp::ListSignedRevocationsSince");
template <>
inline constexpr auto fields<op::ListSignedAccordQuorumEvidenceSince> =
    feed_body_fields<op::ListSignedAccordQuorumEvidenceSince>(
        "variant DirectoryOp::ListSignedAccordQuorumEvidenceSince");
// The body is the same as for PutAttestation. Keeping a separate struct lets the variant hold the
// two as different alternatives.
template <>
inline constexpr auto fields<op::PutAttestationAuthored> = table<op::PutAttestationAuthored>(
    "variant DirectoryOp::PutAttestationAuthored",
    required("attestation", &op::PutAttestationAuthored::attestation));
// In the array form the attestation comes first and the peer key id second, since places follow
// the order of this table. Swapping the two lines would change that form but not the object form's
// keys.
template <>
inline constexpr auto fields<op::PutAttestationSynced> = table<op::PutAttestationSynced>(
    "variant DirectoryOp::PutAttestationSynced",
    required("attestation", &op::PutAttestationSynced::attestation),
    required("authenticated_peer_key_id", &op::PutAttestationSynced::authenticated_peer_key_id));
// Family membership has feeds for revocations and widenings here; the listings feed below exists
// for communities only.
template <>
inline constexpr auto fields<op::ListSignedFamilyMembershipWideningsSince> =
    feed_body_fields<op::ListSignedFamilyMembershipWideningsSince>(
        "variant DirectoryOp::ListSignedFamilyMembershipWideningsSince");
template <>
inline constexpr auto fields<op::ListSignedCommunityMembershipListingsSince> =
    feed_body_fields<op::ListSignedCommunityMembershipListingsSince>(
        "variant DirectoryOp::ListSignedCommunityMembershipListingsSince");
// Has no peer key id. A request that must name the peer goes under
// ApplyReplicatedAttestationSynced, whose table requires it.
template <>
inline constexpr auto fields<op::ApplyReplicatedAttestation> =
    table<op::ApplyReplicatedAttestation>("variant DirectoryOp::ApplyReplicatedAttestation",
                                          required("attestation",
                                                   &op::ApplyReplicatedAttestation::attestation));
// The peer key id is required, so a body with the attestation alone is refused and not read as
// ApplyReplicatedAttestation.
template <>
inline constexpr auto fields<op::ApplyReplicatedAttestationSynced> =
    table<op::ApplyReplicatedAttestationSynced>(
        "variant DirectoryOp::ApplyReplicatedAttestationSynced",
        required("attestation", &op::ApplyReplicatedAttestationSynced::attestation),
        required("authenticated_peer_key_id",
                 &op::ApplyReplicatedAttestationSynced::authenticated_peer_key_id));
// Reads a community through the member's own kind, just as PutCommunity does, so a body can be
// moved between the two words only if both members have the same type.
template <>
inline constexpr auto fields<op::ApplyReplicatedCommunity> = table<op::ApplyReplicatedCommunity>(
    "variant DirectoryOp::ApplyReplicatedCommunity",
    required("community", &op::ApplyReplicatedCommunity::community));
// The key spells out what the value must be, and the table passes no kind of its own, so its
// encoding follows from the member's type.
template <>
inline constexpr auto fields<op::RevocationsForSubject> = table<op::RevocationsForSubject>(
    "variant DirectoryOp::RevocationsForSubject",
    required("revoked_key_sha256_ed25519_raw",
             &op::RevocationsForSubject::revoked_key_sha256_ed25519_raw));

// Looks a lease up by instance name; the heartbeat and release requests below carry a whole lease
// instead.
template <>
inline constexpr auto fields<op::LookupSharedInstanceLease> = table<op::LookupSharedInstanceLease>(
    "variant DirectoryOp::LookupSharedInstanceLease",
    required("instance_name", &op::LookupSharedInstanceLease::instance_name));
// Sends the parts of a claim instead of a lease record. The object form may leave out stale_after,
// but the array form has four places and ends in null when there is no limit. The span is read
// through kTimeSpan, passed explicitly.
template <>
inline constexpr auto fields<op::AcquireSharedInstanceLease> =
    table<op::AcquireSharedInstanceLease>(
        "variant DirectoryOp::AcquireSharedInstanceLease",
        required("instance_name", &op::AcquireSharedInstanceLease::instance_name),
        required("owner_pid", &op::AcquireSharedInstanceLease::owner_pid),
        required("owner_hostname", &op::AcquireSharedInstanceLease::owner_hostname),
        in_array_required(optional_null("stale_after", &op::AcquireSharedInstanceLease::stale_after,
                                        kTimeSpan)));
// The caller sends back a whole lease and not just the instance name, so it must keep the lease it
// was given.
template <>
inline constexpr auto fields<op::HeartbeatSharedInstance> =
    table<op::HeartbeatSharedInstance>("variant DirectoryOp::HeartbeatSharedInstance",
                                       required("lease", &op::HeartbeatSharedInstance::lease));
// Same single key as the heartbeat. The tag word decides whether the lease is kept up or given
// back, so the two must not be swapped in kDirectoryOp.
template <>
inline constexpr auto fields<op::ReleaseSharedInstanceLease> =
    table<op::ReleaseSharedInstanceLease>("variant DirectoryOp::ReleaseSharedInstanceLease",
                                          required("lease",
                                                   &op::ReleaseSharedInstanceLease::lease));
// Same body as LookupPublicKey, with the key id under key_id; the two questions differ only in
// their word.
template <>
inline constexpr auto fields<op::PeerMetadataFor> = table<op::PeerMetadataFor>(
    "variant DirectoryOp::PeerMetadataFor", required("key_id", &op::PeerMetadataFor::key_id));
// Three fields must be present in either form. transport_identity may be missing or null in an
// object, but an array must still fill its fourth place.
template <>
inline constexpr auto fields<op::AddPeerRecord> = table<op::AddPeerRecord>(
    "variant DirectoryOp::AddPeerRecord", required("key_id", &op::AddPeerRecord::key_id),
    required("pubkey_ed25519_base64", &op::AddPeerRecord::pubkey_ed25519_base64),
    required("identity_type", &op::AddPeerRecord::identity_type),
    in_array_required(optional_null("transport_identity", &op::AddPeerRecord::transport_identity)));
// The one body whose trailing fields may be left off in the array form.
template <>
inline constexpr auto fields<op::RemovePeerRecord> = table<op::RemovePeerRecord>(
    "variant DirectoryOp::RemovePeerRecord", required("key_id", &op::RemovePeerRecord::key_id),
    required("hard", &op::RemovePeerRecord::hard),
    defaulted("reason", &op::RemovePeerRecord::reason),
    optional_null("acting_under_delegation_id", &op::RemovePeerRecord::acting_under_delegation_id));
// In the object form {"key_id":"k"} is enough and gives no alias. The array form must be
// ["k",null], because in_array_required keeps the last place from being left off.
template <>
inline constexpr auto fields<op::UpdatePeerAlias> = table<op::UpdatePeerAlias>(
    "variant DirectoryOp::UpdatePeerAlias", required("key_id", &op::UpdatePeerAlias::key_id),
    in_array_required(optional_null("alias", &op::UpdatePeerAlias::alias)));
// Trust has no optional wrapper, unlike the alias and the notes, so an update that leaves it out
// is refused instead of clearing it.
template <>
inline constexpr auto fields<op::UpdatePeerTrust> = table<op::UpdatePeerTrust>(
    "variant DirectoryOp::UpdatePeerTrust", required("key_id", &op::UpdatePeerTrust::key_id),
    required("trust", &op::UpdatePeerTrust::trust));
// Same shape as the alias update: an object without notes and one with null are both accepted,
// while an array needs both places.
template <>
inline constexpr auto fields<op::UpdatePeerNotes> = table<op::UpdatePeerNotes>(
    "variant DirectoryOp::UpdatePeerNotes", required("key_id", &op::UpdatePeerNotes::key_id),
    in_array_required(optional_null("notes", &op::UpdatePeerNotes::notes)));
// Required although null is a value: a body without the key is refused.
template <>
inline constexpr auto fields<op::UpdatePeerPolicy> = table<op::UpdatePeerPolicy>(
    "variant DirectoryOp::UpdatePeerPolicy", required("key_id", &op::UpdatePeerPolicy::key_id),
    required("policy", &op::UpdatePeerPolicy::policy));
// The two optional fields stand between required ones, so last_seen is always the fifth place of
// the array form. Leaving an optional out there would shift last_seen into the wrong place; null
// holds the position.
template <>
inline constexpr auto fields<op::RecordAnnouncedPeer> = table<op::RecordAnnouncedPeer>(
    "variant DirectoryOp::RecordAnnouncedPeer",
    required("key_id", &op::RecordAnnouncedPeer::key_id),
    required("pubkey_ed25519_base64", &op::RecordAnnouncedPeer::pubkey_ed25519_base64),
    in_array_required(optional_null("pubkey_ml_dsa_65_base64",
                                    &op::RecordAnnouncedPeer::pubkey_ml_dsa_65_base64)),
    in_array_required(optional_null("claimed_identity_type",
                                    &op::RecordAnnouncedPeer::claimed_identity_type)),
    required("last_seen", &op::RecordAnnouncedPeer::last_seen));
// Asks by publisher, while the two evictions below name one content by its id and corpus kind.
template <>
inline constexpr auto fields<op::ListHeldFountainContent> = table<op::ListHeldFountainContent>(
    "variant DirectoryOp::ListHeldFountainContent",
    required("publisher_key_id", &op::ListHeldFountainContent::publisher_key_id));
// Both content_id and corpus_kind are required, so an id alone does not name the content. The tier
// sets this request apart from the hard delete.
template <>
inline constexpr auto fields<op::EvictFountainContentToTier> =
    table<op::EvictFountainContentToTier>("variant DirectoryOp::EvictFountainContentToTier",
                                          required("content_id",
                                                   &op::EvictFountainContentToTier::content_id),
                                          required("corpus_kind",
                                                   &op::EvictFountainContentToTier::corpus_kind),
                                          required("tier", &op::EvictFountainContentToTier::tier));
// Has the same two leading keys as the tiered eviction and no tier. Only the tag word asks for the
// delete, so a tiered body that lost its tier is refused, not turned into one.
template <>
inline constexpr auto fields<op::EvictFountainContentHardDelete> =
    table<op::EvictFountainContentHardDelete>(
        "variant DirectoryOp::EvictFountainContentHardDelete",
        required("content_id", &op::EvictFountainContentHardDelete::content_id),
        required("corpus_kind", &op::EvictFountainContentHardDelete::corpus_kind));

// Here kind is an ordinary body field, a record kind chosen by the caller. It has nothing to do
// with the tag word that picks the request.
template <>
inline constexpr auto fields<op::ListSignedRecords> = table<op::ListSignedRecords>(
    "variant DirectoryOp::ListSignedRecords", required("kind", &op::ListSignedRecords::kind),
    required("subject_key_id", &op::ListSignedRecords::subject_key_id));
// Needs the kind along with the hash, so a hash is looked up within one kind of record.
template <>
inline constexpr auto fields<op::LookupSignedRecordByContentHash> =
    table<op::LookupSignedRecordByContentHash>(
        "variant DirectoryOp::LookupSignedRecordByContentHash",
        required("kind", &op::LookupSignedRecordByContentHash::kind),
        required("content_hash", &op::LookupSignedRecordByContentHash::content_hash));
// Does not use feed_body_fields: paging goes by content hash, and each page is for one kind. A
// first page leaves after_content_hash out or sends null. It stands before the required limit, so
// an array cannot drop it without misplacing limit.
template <>
inline constexpr auto fields<op::ListWireHashesSince> = table<op::ListWireHashesSince>(
    "variant DirectoryOp::ListWireHashesSince", required("kind", &op::ListWireHashesSince::kind),
    optional_null("after_content_hash", &op::ListWireHashesSince::after_content_hash),
    required("limit", &op::ListWireHashesSince::limit));
// The time comes from the caller as now and is required, so the request has no fallback to a
// clock. advertised_by may be absent in an object, but in an array it comes before now and has to
// keep its place.
template <>
inline constexpr auto fields<op::InsertKnownWireHash> = table<op::InsertKnownWireHash>(
    "variant DirectoryOp::InsertKnownWireHash", required("kind", &op::InsertKnownWireHash::kind),
    required("content_hash", &op::InsertKnownWireHash::content_hash),
    optional_null("advertised_by", &op::InsertKnownWireHash::advertised_by),
    required("now", &op::InsertKnownWireHash::now));
// Takes the same kind and hash pair as LookupSignedRecordByContentHash, and no time.
template <>
inline constexpr auto fields<op::KnownWireHashContains> = table<op::KnownWireHashContains>(
    "variant DirectoryOp::KnownWireHashContains",
    required("kind", &op::KnownWireHashContains::kind),
    required("content_hash", &op::KnownWireHashContains::content_hash));
// Its keys match ListWireHashesSince, field for field and in the same order. Keep the two tables
// in step if the paging changes.
template <>
inline constexpr auto fields<op::ListKnownWireHashesSince> = table<op::ListKnownWireHashesSince>(
    "variant DirectoryOp::ListKnownWireHashesSince",
    required("kind", &op::ListKnownWireHashesSince::kind),
    optional_null("after_content_hash", &op::ListKnownWireHashesSince::after_content_hash),
    required("limit", &op::ListKnownWireHashesSince::limit));
// Both the cutoff and the bound are required, so a caller cannot give one limit and leave the
// other open. No kind is named, unlike in the other known-hash requests.
template <>
inline constexpr auto fields<op::EvictKnownWireHashes> =
    table<op::EvictKnownWireHashes>("variant DirectoryOp::EvictKnownWireHashes",
                                    required("cutoff", &op::EvictKnownWireHashes::cutoff),
                                    required("bound", &op::EvictKnownWireHashes::bound));

// {"SoftFreshness":{"window":...}}; the two unit policies are their bare words.
inline constexpr auto kSoftFreshness = table<records::directory_op::hybrid_policy::SoftFreshness>(
    "variant HybridPolicy::SoftFreshness",
    required("window", &records::directory_op::hybrid_policy::SoftFreshness::window, kTimeSpan));
// Must be defined before the table for VerifyHybridViaDirectory, which uses it. The variants
// follow the order of the alternatives in HybridPolicyRequest, by the same rule as for
// kDirectoryOp, so a new policy goes in at the matching position.
inline constexpr auto kHybridPolicy = tagged<records::directory_op::HybridPolicyRequest>(
    "HybridPolicy", EnumForm::external, {}, unit("Strict"),
    struct_variant("SoftFreshness", kSoftFreshness), unit("Ed25519Fallback"));
// The depth limit is required along with the scope, so a walk cannot be requested without a bound.
template <>
inline constexpr auto fields<op::ReachableUnderScope> = table<op::ReachableUnderScope>(
    "variant DirectoryOp::ReachableUnderScope", required("root", &op::ReachableUnderScope::root),
    required("signer_key", &op::ReachableUnderScope::signer_key),
    required("required_scope", &op::ReachableUnderScope::required_scope),
    required("max_depth", &op::ReachableUnderScope::max_depth));
// The policy passes kHybridPolicy, so it is either a bare word or the SoftFreshness object. The
// second signature and the row age may be left out of an object; in an array they are the fourth
// and sixth places and need null.
template <>
inline constexpr auto fields<op::VerifyHybridViaDirectory> = table<op::VerifyHybridViaDirectory>(
    "variant DirectoryOp::VerifyHybridViaDirectory",
    required("canonical_bytes", &op::VerifyHybridViaDirectory::canonical_bytes),
    required("signing_key_id", &op::VerifyHybridViaDirectory::signing_key_id),
    required("ed25519_sig_b64", &op::VerifyHybridViaDirectory::ed25519_sig_b64),
    in_array_required(optional_null("ml_dsa_65_sig_b64",
                                    &op::VerifyHybridViaDirectory::ml_dsa_65_sig_b64)),
    required("policy", &op::VerifyHybridViaDirectory::policy, kHybridPolicy),
    in_array_required(optional_null("row_age", &op::VerifyHybridViaDirectory::row_age, kTimeSpan)));
// Like ReachableUnderScope it requires max_depth, but it starts from from_key and names no scope.
template <>
inline constexpr auto fields<op::BuildDelegationGraph> =
    table<op::BuildDelegationGraph>("variant DirectoryOp::BuildDelegationGraph",
                                    required("from_key", &op::BuildDelegationGraph::from_key),
                                    required("max_depth", &op::BuildDelegationGraph::max_depth));
// In the object form {"limit":10} is a full body. In the array form the same request is
// [null,null,10], because limit is the third place and both optionals must be filled.
template <>
inline constexpr auto fields<op::ListAttestationLog> = table<op::ListAttestationLog>(
    "variant DirectoryOp::ListAttestationLog",
    in_array_required(optional_null("subject_key_id", &op::ListAttestationLog::subject_key_id)),
    in_array_required(optional_null("cursor", &op::ListAttestationLog::cursor)),
    required("limit", &op::ListAttestationLog::limit));
// Every field keeps its place in the array form; an absent cursor stands there as null.
template <>
inline constexpr auto fields<op::ListScores> = table<op::ListScores>(
    "variant DirectoryOp::ListScores",
    required("caller_occurrence_key_id", &op::ListScores::caller_occurrence_key_id),
    required("filter", &op::ListScores::filter),
    in_array_required(optional_null("cursor", &op::ListScores::cursor)),
    required("limit", &op::ListScores::limit));
// Has neither cursor nor limit, unlike ListScores, and each field is required. The policy here is
// not the hybrid policy above: no kind is passed, so its form comes from the member's type.
template <>
inline constexpr auto fields<op::ResolveScores> = table<op::ResolveScores>(
    "variant DirectoryOp::ResolveScores",
    required("caller_occurrence_key_id", &op::ResolveScores::caller_occurrence_key_id),
    required("filter", &op::ResolveScores::filter), required("policy", &op::ResolveScores::policy),
    required("trace", &op::ResolveScores::trace));
// Both ids are key ids, and in the array form only their order tells them apart: the user comes
// first, the root second.
template <>
inline constexpr auto fields<op::TrustRootValid> =
    table<op::TrustRootValid>("variant DirectoryOp::TrustRootValid",
                              required("user_key_id", &op::TrustRootValid::user_key_id),
                              required("root_key_id", &op::TrustRootValid::root_key_id));
// Three required fields. The root itself is not among them, so a caller that has a certain root in
// mind uses TrustRootValid.
template <>
inline constexpr auto fields<op::CapabilityRootsToTrustedRoot> =
    table<op::CapabilityRootsToTrustedRoot>(
        "variant DirectoryOp::CapabilityRootsToTrustedRoot",
        required("user_key_id", &op::CapabilityRootsToTrustedRoot::user_key_id),
        required("subject_key_id", &op::CapabilityRootsToTrustedRoot::subject_key_id),
        required("scope", &op::CapabilityRootsToTrustedRoot::scope));
// One required key, node_key_id; a body that says key_id, as the peer requests do, is refused.
template <>
inline constexpr auto fields<op::ListConsentPeers> =
    table<op::ListConsentPeers>("variant DirectoryOp::ListConsentPeers",
                                required("node_key_id", &op::ListConsentPeers::node_key_id));
// User first, peer second in the array form. Reversing the two lines here would swap the parties
// for array input, with no error if both have the same type.
template <>
inline constexpr auto fields<op::ResolveTransitEligibility> = table<op::ResolveTransitEligibility>(
    "variant DirectoryOp::ResolveTransitEligibility",
    required("user_key_id", &op::ResolveTransitEligibility::user_key_id),
    required("peer_key_id", &op::ResolveTransitEligibility::peer_key_id));
// Names the attestation by id and does not carry it, in contrast to the requests that store one.
template <>
inline constexpr auto fields<op::WithdrawsAdmissionDepth> = table<op::WithdrawsAdmissionDepth>(
    "variant DirectoryOp::WithdrawsAdmissionDepth",
    required("attestation_id", &op::WithdrawsAdmissionDepth::attestation_id));
// The key is plural. A body with attestation_id, the key of WithdrawsAdmissionDepth, lacks the
// required field.
template <>
inline constexpr auto fields<op::TrustDirectionHeldAmong> = table<op::TrustDirectionHeldAmong>(
    "variant DirectoryOp::TrustDirectionHeldAmong",
    required("attestation_ids", &op::TrustDirectionHeldAmong::attestation_ids));

// Only the hash is needed in an object; a missing until or reason is the same as null. In the
// array form an entry with neither is written with three places, such as the hash followed by null
// and null.
template <>
inline constexpr auto fields<op::BlackholeUpsert> = table<op::BlackholeUpsert>(
    "variant DirectoryOp::BlackholeUpsert",
    required("identity_hash", &op::BlackholeUpsert::identity_hash),
    in_array_required(optional_null("until", &op::BlackholeUpsert::until)),
    in_array_required(optional_null("reason", &op::BlackholeUpsert::reason)));
// Carries the hash alone. The expiry and the reason of the entry are not repeated, so a removal
// cannot be made to depend on them.
template <>
inline constexpr auto fields<op::BlackholeRemove> =
    table<op::BlackholeRemove>("variant DirectoryOp::BlackholeRemove",
                               required("identity_hash", &op::BlackholeRemove::identity_hash));
// Its body equals that of BlackholeRemove, so a mixed-up tag word would pass the field checks and
// run the other request.
template <>
inline constexpr auto fields<op::BlackholeRecordHit> = table<op::BlackholeRecordHit>(
    "variant DirectoryOp::BlackholeRecordHit",
    required("identity_hash", &op::BlackholeRecordHit::identity_hash));
// The caller passes the time to compare with, as in InsertKnownWireHash, so the outcome does not
// hang on a clock read during decoding.
template <>
inline constexpr auto fields<op::BlackholePruneExpired> = table<op::BlackholePruneExpired>(
    "variant DirectoryOp::BlackholePruneExpired", required("now", &op::BlackholePruneExpired::now));

namespace {

// Variant i below describes alternative i of records::DirectoryOp.
constexpr auto kDirectoryOp = tagged<records::DirectoryOp>(
    "DirectoryOp", EnumForm::external, {},
    struct_variant("LookupPublicKey", fields<op::LookupPublicKey>),
    struct_variant("PutTransportDestination", fields<op::PutTransportDestination>),
    struct_variant("ListTransportDestinationsFor", fields<op::ListTransportDestinationsFor>),
    struct_variant("LookupSharedInstanceLease", fields<op::LookupSharedInstanceLease>),
    struct_variant("AcquireSharedInstanceLease", fields<op::AcquireSharedInstanceLease>),
    struct_variant("HeartbeatSharedInstance", fields<op::HeartbeatSharedInstance>),
    struct_variant("ReleaseSharedInstanceLease", fields<op::ReleaseSharedInstanceLease>),
    struct_variant("ListAccordHolders", fields<op::ListAccordHolders>),
    struct_variant("PutRevocation", fields<op::PutRevocation>),
    struct_variant("PutPublicKey", fields<op::PutPublicKey>),
    struct_variant("PutLocationProof", fields<op::PutLocationProof>),
    struct_variant("PutIdentityOccurrence", fields<op::PutIdentityOccurrence>),
    struct_variant("PutFamily", fields<op::PutFamily>),
    struct_variant("PutCommunity", fields<op::PutCommunity>),
    struct_variant("PutAttestation", fields<op::PutAttestation>),
    struct_variant("PeerMetadataFor", fields<op::PeerMetadataFor>),
    struct_variant("ListOrgMembershipsSince", fields<op::ListOrgMembershipsSince>),
    struct_variant("ListOrganizationsSince", fields<op::ListOrganizationsSince>),
    struct_variant("ListHeldFountainContent", fields<op::ListHeldFountainContent>),
    struct_variant("EvictFountainContentToTier", fields<op::EvictFountainContentToTier>),
    struct_variant("EvictFountainContentHardDelete", fields<op::EvictFountainContentHardDelete>),
    struct_variant("ReachableUnderScope", fields<op::ReachableUnderScope>),
    struct_variant("VerifyHybridViaDirectory", fields<op::VerifyHybridViaDirectory>),
    struct_variant("BuildDelegationGraph", fields<op::BuildDelegationGraph>),
    struct_variant("AddPeerRecord", fields<op::AddPeerRecord>),
    struct_variant("RemovePeerRecord", fields<op::RemovePeerRecord>),
    struct_variant("UpdatePeerAlias", fields<op::UpdatePeerAlias>),
    struct_variant("UpdatePeerTrust", fields<op::UpdatePeerTrust>),
    struct_variant("UpdatePeerNotes", fields<op::UpdatePeerNotes>),
    struct_variant("UpdatePeerPolicy", fields<op::UpdatePeerPolicy>),
    struct_variant("ApplyReplicatedKeyRecord", fields<op::ApplyReplicatedKeyRecord>),
    struct_variant("LookupIdentityForOccurrence", fields<op::LookupIdentityForOccurrence>),
    struct_variant("ListAllTransportDestinations", fields<op::ListAllTransportDestinations>),
    struct_variant("ListTransportDestinationsByDestination",
                   fields<op::ListTransportDestinationsByDestination>),
    struct_variant("ListSignedIdentityOccurrencesFor",
                   fields<op::ListSignedIdentityOccurrencesFor>),
    struct_variant("ListSignedRecords", fields<op::ListSignedRecords>),
    struct_variant("PutIdentityOccurrenceRevocation", fields<op::PutIdentityOccurrenceRevocation>),
    struct_variant("PutSignedTransportDestination", fields<op::PutSignedTransportDestination>),
    struct_variant("ListSignedTransportDestinationsFor",
                   fields<op::ListSignedTransportDestinationsFor>),
    struct_variant("ResolveEncryptionKeys", fields<op::ResolveEncryptionKeys>),
    struct_variant("ListIdentityOccurrenceRevocationsFor",
                   fields<op::ListIdentityOccurrenceRevocationsFor>),
    struct_variant("ListScores", fields<op::ListScores>),
    struct_variant("ResolveScores", fields<op::ResolveScores>),
    struct_variant("ListAttestationLog", fields<op::ListAttestationLog>),
    struct_variant("RecordAnnouncedPeer", fields<op::RecordAnnouncedPeer>),
    unit("ListAnnouncedPeers"), struct_variant("TrustRootValid", fields<op::TrustRootValid>),
    struct_variant("CapabilityRootsToTrustedRoot", fields<op::CapabilityRootsToTrustedRoot>),
    struct_variant("ListConsentPeers", fields<op::ListConsentPeers>),
    struct_variant("ListSignedFamiliesSince", fields<op::ListSignedFamiliesSince>),
    struct_variant("ListSignedCommunitiesSince", fields<op::ListSignedCommunitiesSince>),
    struct_variant("ListSignedLocationProofsSince", fields<op::ListSignedLocationProofsSince>),
    struct_variant("ListSignedFamilyMembershipRevocationsSince",
                   fields<op::ListSignedFamilyMembershipRevocationsSince>),
    struct_variant("ListSignedCommunityMembershipRevocationsSince",
                   fields<op::ListSignedCommunityMembershipRevocationsSince>),
    struct_variant("ListSignedCommunityMembershipWideningsSince",
                   fields<op::ListSignedCommunityMembershipWideningsSince>),
    struct_variant("ListSignedKeyRecordsSince", fields<op::ListSignedKeyRecordsSince>),
    struct_variant("ListSignedIdentityOccurrencesSince",
                   fields<op::ListSignedIdentityOccurrencesSince>),
    struct_variant("ListSignedTransportDestinationsSince",
                   fields<op::ListSignedTransportDestinationsSince>),
    struct_variant("ListAttestationsSince", fields<op::ListAttestationsSince>),
    struct_variant("ListSignedIdentityOccurrenceRevocationsSince",
                   fields<op::ListSignedIdentityOccurrenceRevocationsSince>),
    struct_variant("LookupSignedRecordByContentHash", fields<op::LookupSignedRecordByContentHash>),
    unit("RebuildSignedWireIndex"),
    struct_variant("ResolveTransitEligibility", fields<op::ResolveTransitEligibility>),
    struct_variant("RevocationsFor", fields<op::RevocationsFor>),
    struct_variant("ListSignedRevocationsSince", fields<op::ListSignedRevocationsSince>),
    struct_variant("ListSignedAccordQuorumEvidenceSince",
                   fields<op::ListSignedAccordQuorumEvidenceSince>),
    struct_variant("ApplyReplicatedAccordEvidence", fields<op::ApplyReplicatedAccordEvidence>),
    struct_variant("ListWireHashesSince", fields<op::ListWireHashesSince>),
    struct_variant("InsertKnownWireHash", fields<op::InsertKnownWireHash>),
    struct_variant("KnownWireHashContains", fields<op::KnownWireHashContains>),
    struct_variant("ListKnownWireHashesSince", fields<op::ListKnownWireHashesSince>),
    struct_variant("EvictKnownWireHashes", fields<op::EvictKnownWireHashes>),
    struct_variant("PutAttestationAuthored", fields<op::PutAttestationAuthored>),
    struct_variant("PutAttestationSynced", fields<op::PutAttestationSynced>),
    struct_variant("ListSignedFamilyMembershipWideningsSince",
                   fields<op::ListSignedFamilyMembershipWideningsSince>),
    struct_variant("ListSignedCommunityMembershipListingsSince",
                   fields<op::ListSignedCommunityMembershipListingsSince>),
    struct_variant("ApplyReplicatedAttestation", fields<op::ApplyReplicatedAttestation>),
    struct_variant("ApplyReplicatedAttestationSynced",
                   fields<op::ApplyReplicatedAttestationSynced>),
    struct_variant("ApplyReplicatedCommunity", fields<op::ApplyReplicatedCommunity>),
    struct_variant("PutLineageHeadCosign", fields<op::PutLineageHeadCosign>),
    struct_variant("WithdrawsAdmissionDepth", fields<op::WithdrawsAdmissionDepth>),
    struct_variant("RevocationsForSubject", fields<op::RevocationsForSubject>),
    struct_variant("TrustDirectionHeldAmong", fields<op::TrustDirectionHeldAmong>),
    unit("BlackholeList"), struct_variant("BlackholeUpsert", fields<op::BlackholeUpsert>),
    struct_variant("BlackholeRemove", fields<op::BlackholeRemove>),
    struct_variant("BlackholeRecordHit", fields<op::BlackholeRecordHit>),
    struct_variant("BlackholePruneExpired", fields<op::BlackholePruneExpired>),
    struct_variant("LookupFamily", fields<op::LookupFamily>),
    struct_variant("LookupCommunity", fields<op::LookupCommunity>));

}  // namespace

// Goes through read_request_document and not read_document, because the top level is a tagged
// value and not a record with a field table.
records::DirectoryOp read_directory_op_text(std::string_view text) {
  return detail::read_request_document(text, kDirectoryOp, false);
}

// Views the bytes as characters without copying them and passes the view on, so both byte
// overloads accept the same input. The span's memory must stay valid until the call returns.
records::DirectoryOp read_directory_op_bytes(std::span<const std::uint8_t> bytes) {
  return read_directory_op_bytes(
      std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

// The last argument is true for bytes and false for text. Callers with raw bytes should use this
// overload and not the text reader, although the parameter types are the same.
records::DirectoryOp read_directory_op_bytes(std::string_view bytes) {
  return detail::read_request_document(bytes, kDirectoryOp, true);
}

// Uses the constant that the readers use, so the tag words and keys it writes are those they look
// for. The word is chosen by the alternative the variant holds.
void write_directory_op(const records::DirectoryOp& op, std::string& out) {
  write_kind(out, kDirectoryOp, op);
}

// Gives the buffer overload an empty string, so the result holds this request and nothing before
// it.
std::string write_directory_op(const records::DirectoryOp& op) {
  std::string out;
  write_directory_op(op, out);
  return out;
}

}  // namespace fenra::codecs
