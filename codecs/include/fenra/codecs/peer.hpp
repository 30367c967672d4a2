#pragma once

// JSON forms of a received peer announce and of this node's notes about a peer key. Both cross
// the directory capsule and are read back by the directory ops proxy; the peer notes are also
// what the engine returns for a peer's metadata, and their value form is what the row hash
// covers.
//
// The array form carries every member, null standing for an absent optional one: a shorter
// array is refused.

#include <optional>
#include <string>
#include <string_view>

#include "fenra/base/json/reader.hpp"
#include "fenra/base/json/value.hpp"
#include "fenra/codecs/codec.hpp"
#include "fenra/records/peer.hpp"

namespace fenra::codecs {

template <>
inline constexpr auto enum_words<records::PeerTrust> =
    word_table<records::PeerTrust>("PeerTrust", EnumForm::external,
                                   {{records::PeerTrust::untrusted, "untrusted"},
                                    {records::PeerTrust::trusted, "trusted"},
                                    {records::PeerTrust::restricted, "restricted"},
                                    {records::PeerTrust::blocked, "blocked"}});

template <>
inline constexpr auto fields<records::AnnouncedPeer> = table<records::AnnouncedPeer>(
    "AnnouncedPeer", required("key_id", &records::AnnouncedPeer::key_id),
    required("pubkey_ed25519_base64", &records::AnnouncedPeer::pubkey_ed25519_base64),
    in_array_required(optional_omitted("pubkey_ml_dsa_65_base64",
                                       &records::AnnouncedPeer::pubkey_ml_dsa_65_base64)),
    in_array_required(optional_omitted("claimed_identity_type",
                                       &records::AnnouncedPeer::claimed_identity_type)),
    required("first_seen_at", &records::AnnouncedPeer::first_seen_at),
    required("last_seen_at", &records::AnnouncedPeer::last_seen_at),
    required("announce_count", &records::AnnouncedPeer::announce_count));

template <>
inline constexpr auto fields<records::PeerMetadataRow> = table<records::PeerMetadataRow>(
    "PeerMetadataRow", required("key_id", &records::PeerMetadataRow::key_id),
    in_array_required(optional_omitted("alias", &records::PeerMetadataRow::alias)),
    required("trust", &records::PeerMetadataRow::trust),
    in_array_required(optional_omitted("notes", &records::PeerMetadataRow::notes)),
    in_array_required(optional_omitted("policy_blob", &records::PeerMetadataRow::policy_blob)),
    in_array_required(optional_omitted("transport_identity",
                                       &records::PeerMetadataRow::transport_identity)),
    in_array_required(optional_omitted("removed_at", &records::PeerMetadataRow::removed_at)),
    required("inserted_at", &records::PeerMetadataRow::inserted_at),
    required("updated_at", &records::PeerMetadataRow::updated_at),
    required("persist_row_hash", &records::PeerMetadataRow::persist_row_hash));

// The word of a trust class, and the class of a word (exact match; none for any other text).
std::string_view peer_trust_word(records::PeerTrust trust);
std::optional<records::PeerTrust> peer_trust_from_word(std::string_view word);

// Readers throw json::ParseError. The Reader overloads read one record where the reader stands
// and leave the rest to the caller; the _text ones read a whole document.
records::AnnouncedPeer read_announced_peer(base::json::Reader& reader);
records::AnnouncedPeer read_announced_peer_text(std::string_view text);
void write_announced_peer(const records::AnnouncedPeer& peer, std::string& out);
std::string write_announced_peer(const records::AnnouncedPeer& peer);

records::PeerMetadataRow read_peer_metadata_row(base::json::Reader& reader);
records::PeerMetadataRow read_peer_metadata_row_text(std::string_view text);
void write_peer_metadata_row(const records::PeerMetadataRow& row, std::string& out);
std::string write_peer_metadata_row(const records::PeerMetadataRow& row);
// The same members as a value tree (ordered by key); the row hash is taken over it.
base::json::Value peer_metadata_row_value(const records::PeerMetadataRow& row);

}  // namespace fenra::codecs
