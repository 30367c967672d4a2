/*
 * Derives signed wire index entries from the directory's records. A static table holds one row per
 * kind, each with two paths: reload finds the record of one key and writes its bytes, scan walks
 * the whole feed and gives kind, hash and key for each element. Both paths must use the same codec
 * and the same key text, or a scanned entry would not match a later reload. The public functions
 * find the row, split the record key into its members and run the reload, or run every scan in
 * turn; wire_bytes_if_current then checks bytes against an indexed hash.
 */
#include "fenra/store/common/wire_reload.hpp"

#include <fmt/format.h>

#include <array>
#include <exception>
#include <functional>
#include <limits>
#include <utility>

#include "fenra/base/byte_text.hpp"
#include "fenra/base/encoding.hpp"
#include "fenra/base/json/reader.hpp"
#include "fenra/base/log.hpp"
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
#include "fenra/records/federation_error.hpp"
#include "fenra/records/served_record.hpp"
#include "fenra/store/common/location_proof_write.hpp"
#include "fenra/store/common/stored_instant.hpp"

namespace fenra::store {

namespace {

using federation::FederationDirectory;
using records::FederationError;

// A whole feed: from its start, as many records as a feed page can hold.
constexpr std::uint32_t kWholeFeed = std::numeric_limits<std::uint32_t>::max();

// The hash covers the exact wire bytes, so one changed byte in a codec's output gives another
// content hash. The result is 64 hex characters.
std::string sha256_hex(std::string_view bytes) {
  return base::hex_encode(
      crypto::sha256({reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()}));
}

// The key text of a membership's effective_at.
std::string instant_key_text(const base::Instant& instant) { return stored_instant_text(instant); }

// Runs a codec writer; its failure becomes the error `fail` makes of it. Directory reads stay
// outside, so their errors pass unchanged.
template <typename Write, typename Fail>
std::string run_writer(Write&& write, Fail&& fail) {
  try {
    std::string out;
    // A starting capacity only; longer records still grow the string.
    out.reserve(128);
    std::forward<Write>(write)(out);
    return out;
  } catch (const FederationError&) {
    // This handler has to stand before the std::exception one, so that a FederationError raised
    // inside the writer keeps its own kind and text and is not wrapped again by `fail`.
    throw;
  } catch (const std::exception& error) {
    throw fail(error);
  }
}

// The wire bytes of one record of `kind` as its reload writes them.
template <typename Write>
std::string write_wire(std::string_view kind, Write&& write) {
  // `kind` is held as a view, so its text must live until the writer has finished.
  return run_writer(std::forward<Write>(write), [kind](const std::exception& error) {
    return signed_wire_index_reload_error(kind, error);
  });
}

// The wire bytes of one feed element as the whole-index scan writes them.
template <typename Write>
std::string scan_wire(std::string_view prefix, Write&& write) {
  // The prefix is joined to the writer's text with nothing between them, so it must bring its own
  // separator.
  return run_writer(std::forward<Write>(write), [prefix](const std::exception& error) {
    return FederationError::backend(std::string(prefix) + error.what());
  });
}

// Key values read from a record key, in the kind's member order.
using KeyValues = std::vector<std::string>;

// One covered kind. `reload` reads the record `keys` name and gives its wire bytes (writer
// failures reported as the reload of the kind it is given); `scan` appends the entries of the whole
// feed.
struct CoveredKind {
  std::string_view kind;
  // The order here fixes the order of KeyValues: k[0] is the value of members[0]. It is
  // independent of the key text, which wire_record_key sorts by name. For Revocation the text
  // starts with revocation_id, while k[0] is the value of revoked_key_sha256_ed25519_raw.
  std::vector<std::string_view> members;
  std::function<std::optional<std::string>(const FederationDirectory&, const KeyValues&,
                                           std::string_view)>
      reload;
  std::function<void(const FederationDirectory&, std::string_view, std::vector<WireIndexEntry>&)>
      scan;
};

// The first record of `records` that `matches`, written by `write`; none when none matches.
template <typename Records, typename Matches, typename Write>
std::optional<std::string> first_matching(const Records& records, Matches&& matches,
                                          std::string_view kind, Write&& write) {
  // Stops at the first match, so if several records share a key, the order of `records` decides
  // which one is written. The writer runs for that record alone; another record that cannot be
  // written does not fail this reload.
  for (const auto& record : records) {
    if (matches(record)) {
      return write_wire(kind, [&](std::string& out) { write(record, out); });
    }
  }
  return std::nullopt;
}

// Appends one entry per feed element; `key_of` gives the element's record key, `write` its
// wire bytes.
template <typename Elements, typename KeyOf, typename Write>
void append_entries(std::string_view kind, const Elements& elements, std::string_view prefix,
                    KeyOf&& key_of, Write&& write, std::vector<WireIndexEntry>& out) {
  for (const auto& element : elements) {
    // The bytes are needed just for the hash and are dropped after it. A writer failure leaves the
    // loop as an exception, so one element that cannot be written ends the whole scan.
    const std::string bytes =
        scan_wire(prefix, [&](std::string& buffer) { write(element, buffer); });
    out.push_back({std::string(kind), sha256_hex(bytes), key_of(element)});
  }
}

// The table is built on the first call and is not changed afterwards, so pointers to its rows stay
// valid. C++ runs the initializer of a local static once, even when several threads arrive
// together. The row order is also the order of kinds in a full scan.
const std::vector<CoveredKind>& covered_kinds() {
  static const std::vector<CoveredKind> kinds = [] {
    std::vector<CoveredKind> table;
    // An empty position stands for the start of a feed. The lambdas below capture it by value
    // because they outlive this initializer.
    const std::optional<records::FeedPosition> start;

    table.push_back({"Key",
                     {"key_id"},
                     [](const FederationDirectory& d, const KeyValues& k,
                        std::string_view kind) -> std::optional<std::string> {
                       std::optional<records::KeyRecord> record = d.lookup_public_key(k[0]);
                       // A missing key is a normal result and gives none, not an error.
                       if (!record) return std::nullopt;
                       return write_wire(kind, [&](std::string& out) {
                         // The record can be moved out because the writer runs once per reload and
                         // nothing reads the record afterwards.
                         codecs::write_signed_key_record({std::move(*record)}, out);
                       });
                     },
                     [start](const FederationDirectory& d, std::string_view prefix,
                             std::vector<WireIndexEntry>& out) {
                       append_entries(
                           "Key", d.list_signed_key_records_since(start, kWholeFeed), prefix,
                           [](const records::ServedKeyRecord& e) {
                             return wire_record_key({{"key_id", e.record.key_id}});
                           },
                           [](const records::ServedKeyRecord& e, std::string& buffer) {
                             // Wraps the record the same way as the reload above, so that both
                             // give the same bytes and hash.
                             codecs::write_signed_key_record({e.record}, buffer);
                           },
                           out);
                     }});

    table.push_back(
        {"Attestation",
         {"attestation_id"},
         [](const FederationDirectory& d, const KeyValues& k,
            std::string_view /*kind*/) -> std::optional<std::string> {
           // Goes through attestation_wire_bytes, so an attestation outside the federation tier
           // reloads as none. That function names the kind in its errors itself, which is why the
           // argument is unused here.
           return attestation_wire_bytes(d.get_attestation(k[0]));
         },
         [start](const FederationDirectory& d, std::string_view prefix,
                 std::vector<WireIndexEntry>& out) {
           append_entries(
               "Attestation", d.list_attestations_since(start, kWholeFeed), prefix,
               [](const records::ServedAttestation& e) {
                 return wire_record_key({{"attestation_id", e.attestation.attestation_id}});
               },
               [](const records::ServedAttestation& e, std::string& buffer) {
                 codecs::write_attestation(e.attestation, buffer);
               },
               out);
         }});

    table.push_back(
        {"Revocation",
         {"revoked_key_sha256_ed25519_raw", "revocation_id"},
         [](const FederationDirectory& d, const KeyValues& k, std::string_view kind) {
           // The first key value narrows the read to one subject and the second picks the record.
           // With k = {"ab12", "r7"} it lists the revocations of subject ab12 and writes the one
           // whose revocation_id is r7.
           return first_matching(
               d.revocations_for_subject(k[0]),
               [&](const records::Revocation& r) { return r.revocation_id == k[1]; }, kind,
               [](const records::Revocation& r, std::string& out) {
                 codecs::write_signed_revocation({r}, out);
               });
         },
         [start](const FederationDirectory& d, std::string_view prefix,
                 std::vector<WireIndexEntry>& out) {
           append_entries(
               "Revocation", d.list_signed_revocations_since(start, kWholeFeed), prefix,
               [](const records::ServedRevocation& e) {
                 // The members may be listed in any order, but their names must equal the ones in
                 // this row's member list, since the reload looks them up by name.
                 return wire_record_key({{"revoked_key_sha256_ed25519_raw",
                                          e.revocation.revoked_key_sha256_ed25519_raw},
                                         {"revocation_id", e.revocation.revocation_id}});
               },
               [](const records::ServedRevocation& e, std::string& buffer) {
                 codecs::write_signed_revocation({e.revocation}, buffer);
               },
               out);
         }});

    table.push_back({"IdentityOccurrence",
                     {"identity_key_id", "occurrence_key_id"},
                     [](const FederationDirectory& d, const KeyValues& k, std::string_view kind) {
                       // Reads the occurrences of one identity and then compares the occurrence
                       // key, so the whole feed is not read for a reload.
                       return first_matching(
                           d.list_signed_identity_occurrences_for(k[0]),
                           [&](const records::SignedIdentityOccurrence& r) {
                             return r.identity_occurrence.occurrence_key_id == k[1];
                           },
                           kind,
                           [](const records::SignedIdentityOccurrence& r, std::string& out) {
                             codecs::write_signed_identity_occurrence(r, out);
                           });
                     },
                     [start](const FederationDirectory& d, std::string_view prefix,
                             std::vector<WireIndexEntry>& out) {
                       append_entries(
                           "IdentityOccurrence",
                           d.list_signed_identity_occurrences_since(start, kWholeFeed), prefix,
                           [](const records::ServedIdentityOccurrence& e) {
                             const auto& o = e.occurrence.identity_occurrence;
                             return wire_record_key({{"identity_key_id", o.identity_key_id},
                                                     {"occurrence_key_id", o.occurrence_key_id}});
                           },
                           [](const records::ServedIdentityOccurrence& e, std::string& buffer) {
                             codecs::write_signed_identity_occurrence(e.occurrence, buffer);
                           },
                           out);
                     }});

    table.push_back({"TransportDestination",
                     {"occurrence_key_id", "transport_kind"},
                     [](const FederationDirectory& d, const KeyValues& k, std::string_view kind) {
                       // An occurrence can have one entry per transport kind. Two destinations of
                       // the same occurrence and kind would share a record key, and the reload
                       // would write the first one listed.
                       return first_matching(
                           d.list_signed_transport_destinations_for(k[0]),
                           [&](const records::SignedTransportDestination& r) {
                             return r.transport_destination.transport_kind == k[1];
                           },
                           kind,
                           [](const records::SignedTransportDestination& r, std::string& out) {
                             codecs::write_signed_transport_destination(r, out);
                           });
                     },
                     [start](const FederationDirectory& d, std::string_view prefix,
                             std::vector<WireIndexEntry>& out) {
                       append_entries(
                           "TransportDestination",
                           d.list_signed_transport_destinations_since(start, kWholeFeed), prefix,
                           [](const records::ServedTransportDestination& e) {
                             const auto& t = e.destination.transport_destination;
                             return wire_record_key({{"occurrence_key_id", t.occurrence_key_id},
                                                     {"transport_kind", t.transport_kind}});
                           },
                           [](const records::ServedTransportDestination& e, std::string& buffer) {
                             codecs::write_signed_transport_destination(e.destination, buffer);
                           },
                           out);
                     }});

    // The key members are the same as those of IdentityOccurrence, so an occurrence and its
    // revocation can have identical key text. The kind is what tells their entries apart, and it
    // must always go with the key.
    table.push_back(
        {"IdentityOccurrenceRevocation",
         {"identity_key_id", "occurrence_key_id"},
         [](const FederationDirectory& d, const KeyValues& k, std::string_view kind) {
           return first_matching(
               d.list_signed_identity_occurrence_revocations_for(k[0]),
               [&](const records::SignedIdentityOccurrenceRevocation& r) {
                 return r.identity_occurrence_revocation.occurrence_key_id == k[1];
               },
               kind,
               [](const records::SignedIdentityOccurrenceRevocation& r, std::string& out) {
                 codecs::write_signed_identity_occurrence_revocation(r, out);
               });
         },
         [start](const FederationDirectory& d, std::string_view prefix,
                 std::vector<WireIndexEntry>& out) {
           append_entries(
               "IdentityOccurrenceRevocation",
               d.list_signed_identity_occurrence_revocations_since(start, kWholeFeed), prefix,
               [](const records::ServedIdentityOccurrenceRevocation& e) {
                 const auto& r = e.revocation.identity_occurrence_revocation;
                 return wire_record_key({{"identity_key_id", r.identity_key_id},
                                         {"occurrence_key_id", r.occurrence_key_id}});
               },
               [](const records::ServedIdentityOccurrenceRevocation& e, std::string& buffer) {
                 codecs::write_signed_identity_occurrence_revocation(e.revocation, buffer);
               },
               out);
         }});

    // The kinds reloaded by scanning their whole feed for the first element with equal keys.
    // `keys_of` gives an element's key values in member order; `write` its wire bytes.
    auto feed_kind = [start](std::string_view kind, std::vector<std::string_view> members,
                             auto read_feed, auto keys_of, auto write) {
      // Both functions start empty and are set below; calling an empty std::function throws, so a
      // row needs both. The closures copy the callables they use, because the arguments of this
      // lambda are gone by the time the table is read.
      CoveredKind covered{kind, members, nullptr, nullptr};
      covered.reload = [read_feed, keys_of, write, start](const FederationDirectory& d,
                                                          const KeyValues& k,
                                                          std::string_view kind) {
        // Asks for the whole feed before the first comparison, so the cost of one reload grows
        // with the feed. All key values must be equal as text and in member order: {"f1", "m1", t}
        // does not match {"m1", "f1", t}.
        return first_matching(
            read_feed(d, start), [&](const auto& e) { return keys_of(e) == k; }, kind, write);
      };
      covered.scan = [kind, members, read_feed, keys_of, write, start](
                         const FederationDirectory& d, std::string_view prefix,
                         std::vector<WireIndexEntry>& out) {
        append_entries(
            kind, read_feed(d, start), prefix,
            [&](const auto& e) {
              // Must stay alive until the key is written, because wire_record_key is handed views
              // into these strings.
              const KeyValues values = keys_of(e);
              std::string key;
              // wire_record_key takes an initializer_list, whose length is fixed in the source,
              // hence one case per member count. The rows below have one to three members. A row
              // with four would need a case of its own, as the default would leave the fourth out
              // of the key, and different records could then share one.
              switch (members.size()) {
                case 1:
                  key = wire_record_key({{members[0], values[0]}});
                  break;
                case 2:
                  key = wire_record_key({{members[0], values[0]}, {members[1], values[1]}});
                  break;
                default:
                  key = wire_record_key(
                      {{members[0], values[0]}, {members[1], values[1]}, {members[2], values[2]}});
              }
              return key;
            },
            write, out);
      };
      return covered;
    };

    using FeedPos = std::optional<records::FeedPosition>;
    // With a single member the key text is short: family f1 gives {"family_key_id":"f1"}.
    table.push_back(feed_kind(
        "Family", {"family_key_id"},
        [](const FederationDirectory& d, const FeedPos& s) {
          return d.list_signed_families_since(s, kWholeFeed);
        },
        [](const records::ServedFamily& e) { return KeyValues{e.family.family.family_key_id}; },
        [](const records::ServedFamily& e, std::string& out) {
          codecs::write_signed_family(e.family, out);
        }));
    table.push_back(feed_kind(
        "Community", {"community_key_id"},
        [](const FederationDirectory& d, const FeedPos& s) {
          return d.list_signed_communities_since(s, kWholeFeed);
        },
        [](const records::ServedCommunity& e) {
          return KeyValues{e.community.community.community_key_id};
        },
        [](const records::ServedCommunity& e, std::string& out) {
          codecs::write_signed_community(e.community, out);
        }));
    // One subject can have many proofs, so the time is part of the key. Its text comes from
    // location_proof_key_instant and not from instant_key_text as in the membership rows; a key
    // whose asserted_at is spelled in another way finds no proof.
    table.push_back(feed_kind(
        "LocationProof", {"subject_key_id", "asserted_at"},
        [](const FederationDirectory& d, const FeedPos& s) {
          return d.list_signed_location_proofs_since(s, kWholeFeed);
        },
        [](const records::ServedLocationProof& e) {
          const auto& p = e.proof.location_proof;
          return KeyValues{p.subject_key_id, location_proof_key_instant(p.asserted_at)};
        },
        [](const records::ServedLocationProof& e, std::string& out) {
          codecs::write_signed_location_proof(e.proof, out);
        }));
    // With effective_at in the key, removing the same identity from the same family at two
    // instants gives two entries. The instants are compared as text, so a change to how
    // stored_instant_text writes them would stop existing keys from matching.
    table.push_back(feed_kind(
        "FamilyMembershipRevocation", {"family_key_id", "removed_identity_key_id", "effective_at"},
        [](const FederationDirectory& d, const FeedPos& s) {
          return d.list_signed_family_membership_revocations_since(s, kWholeFeed);
        },
        [](const records::ServedFamilyMembershipRevocation& e) {
          const auto& r = e.revocation.family_membership_revocation;
          return KeyValues{r.family_key_id, r.removed_identity_key_id,
                           instant_key_text(r.effective_at)};
        },
        [](const records::ServedFamilyMembershipRevocation& e, std::string& out) {
          codecs::write_signed_family_membership_revocation(e.revocation, out);
        }));
    // Built like the family row but keyed by community_key_id. A family key passed with this kind
    // is refused by record_key_field, because that member is missing from it.
    table.push_back(feed_kind(
        "CommunityMembershipRevocation",
        {"community_key_id", "removed_identity_key_id", "effective_at"},
        [](const FederationDirectory& d, const FeedPos& s) {
          return d.list_signed_community_membership_revocations_since(s, kWholeFeed);
        },
        [](const records::ServedCommunityMembershipRevocation& e) {
          const auto& r = e.revocation.community_membership_revocation;
          return KeyValues{r.community_key_id, r.removed_identity_key_id,
                           instant_key_text(r.effective_at)};
        },
        [](const records::ServedCommunityMembershipRevocation& e, std::string& out) {
          codecs::write_signed_community_membership_revocation(e.revocation, out);
        }));
    // A widening names the person member_key_id, where a revocation says removed_identity_key_id.
    // The names are part of the key text, so they cannot be swapped between the two kinds.
    table.push_back(feed_kind(
        "CommunityMembershipWidening", {"community_key_id", "member_key_id", "effective_at"},
        [](const FederationDirectory& d, const FeedPos& s) {
          return d.list_signed_community_membership_widenings_since(s, kWholeFeed);
        },
        [](const records::ServedCommunityMembershipWidening& e) {
          const auto& w = e.widening.community_membership_widening;
          return KeyValues{w.community_key_id, w.member_key_id, instant_key_text(w.effective_at)};
        },
        [](const records::ServedCommunityMembershipWidening& e, std::string& out) {
          codecs::write_signed_community_membership_widening(e.widening, out);
        }));
    // For family f1, member m1 and instant text t, the sorted key reads
    // {"effective_at":"t","family_key_id":"f1","member_key_id":"m1"}, while the values stay in the
    // order f1, m1, t.
    table.push_back(feed_kind(
        "FamilyMembershipWidening", {"family_key_id", "member_key_id", "effective_at"},
        [](const FederationDirectory& d, const FeedPos& s) {
          return d.list_signed_family_membership_widenings_since(s, kWholeFeed);
        },
        [](const records::ServedFamilyMembershipWidening& e) {
          const auto& w = e.widening.family_membership_widening;
          return KeyValues{w.family_key_id, w.member_key_id, instant_key_text(w.effective_at)};
        },
        [](const records::ServedFamilyMembershipWidening& e, std::string& out) {
          codecs::write_signed_family_membership_widening(e.widening, out);
        }));
    // Has the same three members as CommunityMembershipWidening, so a listing and a widening for
    // one member at one instant have equal key text and differ by kind.
    table.push_back(feed_kind(
        "CommunityMembershipListing", {"community_key_id", "member_key_id", "effective_at"},
        [](const FederationDirectory& d, const FeedPos& s) {
          return d.list_signed_community_membership_listings_since(s, kWholeFeed);
        },
        [](const records::ServedCommunityMembershipListing& e) {
          const auto& l = e.listing.community_membership_listing;
          return KeyValues{l.community_key_id, l.member_key_id, instant_key_text(l.effective_at)};
        },
        [](const records::ServedCommunityMembershipListing& e, std::string& out) {
          codecs::write_signed_community_membership_listing(e.listing, out);
        }));
    // Keyed by attestation_id like Attestation, but the reload searches the organization feed and
    // does not call get_attestation. The tier check in attestation_wire_bytes therefore does not
    // apply to this row.
    table.push_back(feed_kind(
        "Organization", {"attestation_id"},
        [](const FederationDirectory& d, const FeedPos& s) {
          return d.list_organizations_since(s, kWholeFeed);
        },
        [](const records::ServedOrganization& e) {
          return KeyValues{e.organization.attestation_id};
        },
        [](const records::ServedOrganization& e, std::string& out) {
          codecs::write_organization(e.organization, out);
        }));
    // Also found through its own feed by attestation_id; an id that belongs to an organization
    // gives none here unless a membership has it too.
    table.push_back(feed_kind(
        "OrgMembership", {"attestation_id"},
        [](const FederationDirectory& d, const FeedPos& s) {
          return d.list_org_memberships_since(s, kWholeFeed);
        },
        [](const records::ServedOrgMembership& e) {
          return KeyValues{e.org_membership.attestation_id};
        },
        [](const records::ServedOrgMembership& e, std::string& out) {
          codecs::write_org_membership(e.org_membership, out);
        }));
    // The id is read from the inner partner record, while the writer gets the whole signed
    // wrapper, so the hash covers the signed form.
    table.push_back(feed_kind(
        "PartnerRecord", {"attestation_id"},
        [](const FederationDirectory& d, const FeedPos& s) {
          return d.list_signed_partner_records_since(s, kWholeFeed);
        },
        [](const records::ServedSignedPartnerRecord& e) {
          return KeyValues{e.signed_partner_record.partner_record.attestation_id};
        },
        [](const records::ServedSignedPartnerRecord& e, std::string& out) {
          codecs::write_signed_partner_record(e.signed_partner_record, out);
        }));
    return table;
  }();
  return kinds;
}

const CoveredKind* find_kind(std::string_view kind) {
  for (const CoveredKind& covered : covered_kinds()) {
    // An exact, case-sensitive match: "family" does not find "Family".
    if (covered.kind == kind) return &covered;
  }
  return nullptr;
}

}  // namespace

FederationError signed_wire_index_reload_error(std::string_view kind,
                                               const std::exception& writer_error) {
  // Gives reload failures one common text. A writer error "bad key" for Family becomes
  // "signed_wire_index reload Family: bad key".
  return FederationError::backend(
      fmt::format("signed_wire_index reload {}: {}", kind, writer_error.what()));
}

std::optional<std::string> attestation_wire_bytes(
    const std::optional<records::Attestation>& stored) {
  // An absent record and one of another tier both give none, so a caller cannot tell the two apart
  // from the result.
  if (!stored || stored->tier != "federation") return std::nullopt;
  return write_wire("Attestation",
                    [&](std::string& out) { codecs::write_attestation(*stored, out); });
}

std::optional<std::string> attestation_wire_content_hash(
    const std::optional<records::Attestation>& stored) {
  // Hashes the bytes that a reload of the same attestation would give, so a caller that already
  // holds the record gets its content hash without a directory read.
  const std::optional<std::string> bytes = attestation_wire_bytes(stored);
  if (!bytes) return std::nullopt;
  return sha256_hex(*bytes);
}

std::string record_key_field(std::string_view record_key, std::string_view name) {
  base::json::Value key;
  try {
    key = base::json::parse(record_key);
  } catch (const base::json::ParseError& error) {
    // Turned into a backend error so that callers meet a FederationError for a malformed key, just
    // as they do for a missing field.
    throw FederationError::backend(std::string("signed_wire_index record_key parse: ") +
                                   error.what());
  }
  // Valid JSON that is not an object, such as [1], ends in the same error as an absent name. So
  // does a value that is not a string: {"key_id":5} is refused and not converted.
  const base::json::Value* member = key.is_object() ? key.as_object().find(name) : nullptr;
  if (member == nullptr || !member->is_string()) {
    throw FederationError::backend("signed_wire_index record_key missing field '" +
                                   std::string(name) + "'");
  }
  // Returned as a copy, since the parsed value that `member` points into ends with this call.
  return member->as_string();
}

std::optional<std::string> signed_wire_index_entry(const FederationDirectory& directory,
                                                   std::string_view kind,
                                                   std::string_view record_key) {
  // The kind is checked before the key is read, so an unknown kind is reported even when the key
  // is malformed too.
  const CoveredKind* covered = find_kind(kind);
  if (covered == nullptr) {
    throw FederationError::backend("signed_wire_index: unknown or unsupported kind '" +
                                   std::string(kind) + "'");
  }
  KeyValues keys;
  keys.reserve(covered->members.size());
  for (std::string_view member : covered->members) {
    // Values are taken by name in table order, so the order in the text does not matter and extra
    // members are ignored. {"revocation_id":"r7","revoked_key_sha256_ed25519_raw":"ab12"} gives
    // keys {"ab12", "r7"} for Revocation.
    keys.push_back(record_key_field(record_key, member));
  }
  return covered->reload(directory, keys, covered->kind);
}

std::optional<std::string> signed_wire_content_hash(const FederationDirectory& directory,
                                                    std::string_view kind,
                                                    std::string_view record_key) {
  // None means that no record was found for the key; an unknown kind, a malformed key or a failed
  // writer throws instead.
  const std::optional<std::string> bytes = signed_wire_index_entry(directory, kind, record_key);
  if (!bytes) return std::nullopt;
  return sha256_hex(*bytes);
}

WireContentHash wire_content_hash_source(const FederationDirectory& directory) {
  // Holds the directory by reference, so the directory must outlive the returned function. Each
  // call reads it afresh and sees the records as they are then.
  return [&directory](std::string_view kind, std::string_view record_key) {
    return signed_wire_content_hash(directory, kind, record_key);
  };
}

std::vector<WireIndexEntry> signed_wire_index_scan(const FederationDirectory& directory) {
  std::vector<WireIndexEntry> entries;
  // Entries come grouped by kind in table order, and within a kind in feed order. If any kind
  // throws, the entries gathered so far are lost with the local vector, so a caller gets the full
  // list or an error, never a part of it.
  for (const CoveredKind& covered : covered_kinds()) {
    covered.scan(directory, "signed_wire_index content hash serialize: ", entries);
  }
  return entries;
}

std::optional<std::vector<std::uint8_t>> wire_bytes_if_current(
    std::string_view log_target, std::string_view kind, std::string_view content_hash,
    const std::string& bytes, std::optional<std::string> recomputed) {
  // A caller that already knows the hash passes it in to save a second hashing. It is taken as
  // given and not compared with `bytes`.
  if (!recomputed) {
    recomputed = base::hex_encode(
        crypto::sha256({reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()}));
  }
  // Compared as text, so content_hash must use the same letter case as hex_encode writes.
  if (*recomputed != content_hash) {
    base::log::warn(log_target,
                    "signed_wire_index content-hash mismatch; self-healing (returning None)",
                    {{"kind", kind}, {"content_hash", content_hash}, {"recomputed", *recomputed}});
    // A stale entry is reported as none and a warning, not as an exception, so the caller can
    // handle it like a missing one. Nothing in the index is changed here.
    return std::nullopt;
  }
  return base::bytes_of(bytes);
}

}  // namespace fenra::store
