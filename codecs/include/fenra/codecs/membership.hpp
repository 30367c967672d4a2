/*
 * Maps five membership records, and a signed wrapper for each, between C++ structs and JSON. A
 * table per type names its keys, the struct members behind them and what happens when a value is
 * absent; the six functions per type (three readers, two text writers and a tree builder) share
 * that form. A wrapper holds its record as a nested object under a key of its own, with signer and
 * signatures beside it, so a change to a record's keys also shows in its wrapper. Reading settles
 * only the shape: checking signatures or row hashes is no part of what is declared here.
 */
#pragma once

// The JSON forms of the membership records and their signed wrappers. In a record, `role`,
// `listed` and `reason` are left out when none (never written as null) and `witness_set` when
// empty; the row hash and the signing value start from the value form. In a wrapper only the
// record is required: an absent signer or classical signature reads as the empty text (null is
// refused) and both are always written; a listing's wrapper has no `cosignatures`, so such a
// member is skipped as unknown.

#include <string>
#include <string_view>

#include "fenra/base/json/reader.hpp"
#include "fenra/base/json/value.hpp"
#include "fenra/codecs/codec.hpp"
#include "fenra/codecs/roster.hpp"
#include "fenra/records/membership.hpp"

namespace fenra::codecs {

// Row order decides the compact text, while the tree is ordered by key. Moving a row therefore
// alters the text but not the tree from which the row hash and the signing value start; renaming a
// key alters both. `persist_row_hash` is a row like the others, so the tree contains it too, and
// code working from the tree will meet it.
template <>
inline constexpr auto fields<records::FamilyMembershipWidening> =
    table<records::FamilyMembershipWidening>(
        "FamilyMembershipWidening",
        required("family_key_id", &records::FamilyMembershipWidening::family_key_id),
        required("member_key_id", &records::FamilyMembershipWidening::member_key_id),
        required("joined_at", &records::FamilyMembershipWidening::joined_at),
        required("effective_at", &records::FamilyMembershipWidening::effective_at),
        optional_omitted("role", &records::FamilyMembershipWidening::role),
        required("persist_row_hash", &records::FamilyMembershipWidening::persist_row_hash));

// Differs from the family form only in its first key. As that key is required, a family widening's
// text is refused here for want of `community_key_id` instead of being taken for a community one.
template <>
inline constexpr auto fields<records::CommunityMembershipWidening> =
    table<records::CommunityMembershipWidening>(
        "CommunityMembershipWidening",
        required("community_key_id", &records::CommunityMembershipWidening::community_key_id),
        required("member_key_id", &records::CommunityMembershipWidening::member_key_id),
        required("joined_at", &records::CommunityMembershipWidening::joined_at),
        required("effective_at", &records::CommunityMembershipWidening::effective_at),
        optional_omitted("role", &records::CommunityMembershipWidening::role),
        required("persist_row_hash", &records::CommunityMembershipWidening::persist_row_hash));

// Has neither `joined_at` nor `role`. With `listed` none, four members are written, otherwise
// five; none stays distinct from a given value because the key is then missing, so nothing should
// fill in a default on the way.
template <>
inline constexpr auto fields<records::CommunityMembershipListing> =
    table<records::CommunityMembershipListing>(
        "CommunityMembershipListing",
        required("community_key_id", &records::CommunityMembershipListing::community_key_id),
        required("member_key_id", &records::CommunityMembershipListing::member_key_id),
        required("effective_at", &records::CommunityMembershipListing::effective_at),
        optional_omitted("listed", &records::CommunityMembershipListing::listed),
        required("persist_row_hash", &records::CommunityMembershipListing::persist_row_hash));

// Names the person removed under `removed_identity_key_id`, not `member_key_id` as the widenings
// do. Of the seven rows five are always written; a none `reason` and an empty `witness_set` drop
// out. An input with "witness_set":[] thus gives the same tree as one without the key, and so the
// same starting point for the row hash.
template <>
inline constexpr auto fields<records::FamilyMembershipRevocation> =
    table<records::FamilyMembershipRevocation>(
        "FamilyMembershipRevocation",
        required("family_key_id", &records::FamilyMembershipRevocation::family_key_id),
        required("removed_identity_key_id",
                 &records::FamilyMembershipRevocation::removed_identity_key_id),
        required("removed_at", &records::FamilyMembershipRevocation::removed_at),
        required("effective_at", &records::FamilyMembershipRevocation::effective_at),
        optional_omitted("reason", &records::FamilyMembershipRevocation::reason),
        defaulted_omitted("witness_set", &records::FamilyMembershipRevocation::witness_set),
        required("persist_row_hash", &records::FamilyMembershipRevocation::persist_row_hash));

// `witness_set` lies inside the record, so adding a witness changes the record's tree and whatever
// is derived from it. The wrapper's `cosignatures` lie outside the record and leave that tree as
// it was.
template <>
inline constexpr auto fields<records::CommunityMembershipRevocation> =
    table<records::CommunityMembershipRevocation>(
        "CommunityMembershipRevocation",
        required("community_key_id", &records::CommunityMembershipRevocation::community_key_id),
        required("removed_identity_key_id",
                 &records::CommunityMembershipRevocation::removed_identity_key_id),
        required("removed_at", &records::CommunityMembershipRevocation::removed_at),
        required("effective_at", &records::CommunityMembershipRevocation::effective_at),
        optional_omitted("reason", &records::CommunityMembershipRevocation::reason),
        defaulted_omitted("witness_set", &records::CommunityMembershipRevocation::witness_set),
        required("persist_row_hash", &records::CommunityMembershipRevocation::persist_row_hash));

// A wrapper holding only its record reads successfully, with signer and classical signature empty.
// Written back it has three members: the record, "authority_key_id":"" and
// "scrub_signature_classical":"". A successful read is therefore no sign that a signature was
// given; callers must look at the texts themselves.
template <>
inline constexpr auto fields<records::SignedFamilyMembershipWidening> =
    table<records::SignedFamilyMembershipWidening>(
        "SignedFamilyMembershipWidening",
        required("family_membership_widening",
                 &records::SignedFamilyMembershipWidening::family_membership_widening),
        defaulted("authority_key_id", &records::SignedFamilyMembershipWidening::authority_key_id),
        defaulted("scrub_signature_classical",
                  &records::SignedFamilyMembershipWidening::scrub_signature_classical),
        optional_omitted("scrub_signature_pqc",
                         &records::SignedFamilyMembershipWidening::scrub_signature_pqc),
        defaulted_omitted("cosignatures", &records::SignedFamilyMembershipWidening::cosignatures));

// The key of the nested record names its kind, and it is the one required row. A family wrapper's
// text fails here because `community_membership_widening` is missing, although the remaining keys
// are the same in both wrappers.
template <>
inline constexpr auto fields<records::SignedCommunityMembershipWidening> =
    table<records::SignedCommunityMembershipWidening>(
        "SignedCommunityMembershipWidening",
        required("community_membership_widening",
                 &records::SignedCommunityMembershipWidening::community_membership_widening),
        defaulted("authority_key_id",
                  &records::SignedCommunityMembershipWidening::authority_key_id),
        defaulted("scrub_signature_classical",
                  &records::SignedCommunityMembershipWidening::scrub_signature_classical),
        optional_omitted("scrub_signature_pqc",
                         &records::SignedCommunityMembershipWidening::scrub_signature_pqc),
        defaulted_omitted("cosignatures",
                          &records::SignedCommunityMembershipWidening::cosignatures));

// Four rows where the other wrappers have five. Because an unknown member is skipped and not kept,
// a text that carries `cosignatures` reads without error but loses them when the result is written
// again.
template <>
inline constexpr auto fields<records::SignedCommunityMembershipListing> =
    table<records::SignedCommunityMembershipListing>(
        "SignedCommunityMembershipListing",
        required("community_membership_listing",
                 &records::SignedCommunityMembershipListing::community_membership_listing),
        defaulted("authority_key_id", &records::SignedCommunityMembershipListing::authority_key_id),
        defaulted("scrub_signature_classical",
                  &records::SignedCommunityMembershipListing::scrub_signature_classical),
        optional_omitted("scrub_signature_pqc",
                         &records::SignedCommunityMembershipListing::scrub_signature_pqc));

// An empty `cosignatures` list is left out, whereas an empty classical signature is still written
// as "". The two rules differ, so swapping `defaulted` and `defaulted_omitted` would change the
// texts of existing wrappers.
template <>
inline constexpr auto fields<records::SignedFamilyMembershipRevocation> =
    table<records::SignedFamilyMembershipRevocation>(
        "SignedFamilyMembershipRevocation",
        required("family_membership_revocation",
                 &records::SignedFamilyMembershipRevocation::family_membership_revocation),
        defaulted("authority_key_id", &records::SignedFamilyMembershipRevocation::authority_key_id),
        defaulted("scrub_signature_classical",
                  &records::SignedFamilyMembershipRevocation::scrub_signature_classical),
        optional_omitted("scrub_signature_pqc",
                         &records::SignedFamilyMembershipRevocation::scrub_signature_pqc),
        defaulted_omitted("cosignatures",
                          &records::SignedFamilyMembershipRevocation::cosignatures));

// Same rules as the family revocation's wrapper. The record's `witness_set` and the wrapper's
// `cosignatures` are separate lists at different levels; neither is filled from the other by these
// tables.
template <>
inline constexpr auto fields<records::SignedCommunityMembershipRevocation> =
    table<records::SignedCommunityMembershipRevocation>(
        "SignedCommunityMembershipRevocation",
        required("community_membership_revocation",
                 &records::SignedCommunityMembershipRevocation::community_membership_revocation),
        defaulted("authority_key_id",
                  &records::SignedCommunityMembershipRevocation::authority_key_id),
        defaulted("scrub_signature_classical",
                  &records::SignedCommunityMembershipRevocation::scrub_signature_classical),
        optional_omitted("scrub_signature_pqc",
                         &records::SignedCommunityMembershipRevocation::scrub_signature_pqc),
        defaulted_omitted("cosignatures",
                          &records::SignedCommunityMembershipRevocation::cosignatures));

// Readers throw json::ParseError (text, with a position) or ValueReadError (parsed value). The
// Reader overload reads one record where the reader stands; the byte reader takes a whole
// document (only whitespace after it) and checks UTF-8. Writers: compact text in table order,
// and a tree ordered by key.
records::FamilyMembershipWidening read_family_membership_widening(base::json::Reader& reader);
// Two records one after the other fail here, since only whitespace may follow the first. To take
// records from a longer text, use the Reader overload, which reads just the one at the reader's
// position.
records::FamilyMembershipWidening read_family_membership_widening_bytes(std::string_view bytes);
// For input that has already been parsed. There is no text left to point into, so the error is a
// ValueReadError without a position; a caller that uses both paths has to handle both error types.
records::FamilyMembershipWidening read_family_membership_widening(const base::json::Value& value);
// Puts the text into a string the caller owns, while the overload below returns a new one. Both
// give the same compact form.
void write_family_membership_widening(const records::FamilyMembershipWidening& record,
                                      std::string& out);
std::string write_family_membership_widening(const records::FamilyMembershipWidening& record);
// The starting point for the row hash and the signing value. Do not replace it with the compact
// text, whose members stand in table order and not in key order.
base::json::Value family_membership_widening_value(const records::FamilyMembershipWidening& record);

// Takes the reader by non-const reference, so it needs a named reader and cannot be handed a
// temporary one.
records::CommunityMembershipWidening read_community_membership_widening(base::json::Reader& reader);
records::CommunityMembershipWidening read_community_membership_widening_bytes(
    std::string_view bytes);
// A "role":null in the value reads as none, and the writers then leave the key out, so a null does
// not survive reading and writing.
records::CommunityMembershipWidening read_community_membership_widening(
    const base::json::Value& value);
void write_community_membership_widening(const records::CommunityMembershipWidening& record,
                                         std::string& out);
std::string write_community_membership_widening(const records::CommunityMembershipWidening& record);
// A none `role` has no entry in the tree at all. Adding it as null would give a different tree,
// and with it a different basis for the row hash.
base::json::Value community_membership_widening_value(
    const records::CommunityMembershipWidening& record);

records::CommunityMembershipListing read_community_membership_listing(base::json::Reader& reader);
records::CommunityMembershipListing read_community_membership_listing_bytes(std::string_view bytes);
// A value without `listed` is accepted and the member stays none; one without `effective_at` is
// refused, as that row is required.
records::CommunityMembershipListing read_community_membership_listing(
    const base::json::Value& value);
void write_community_membership_listing(const records::CommunityMembershipListing& record,
                                        std::string& out);
std::string write_community_membership_listing(const records::CommunityMembershipListing& record);
// Holds four or five members, depending on whether `listed` has a value.
base::json::Value community_membership_listing_value(
    const records::CommunityMembershipListing& record);

records::FamilyMembershipRevocation read_family_membership_revocation(base::json::Reader& reader);
records::FamilyMembershipRevocation read_family_membership_revocation_bytes(std::string_view bytes);
// A missing `witness_set` gives an empty list, while a missing `removed_at` or `effective_at` is
// an error: the two times are separate rows and neither stands in for the other.
records::FamilyMembershipRevocation read_family_membership_revocation(
    const base::json::Value& value);
void write_family_membership_revocation(const records::FamilyMembershipRevocation& record,
                                        std::string& out);
std::string write_family_membership_revocation(const records::FamilyMembershipRevocation& record);
// Leaves out an empty `witness_set`, so a record read from "witness_set":[] and one read without
// the key give equal trees if the rest agrees.
base::json::Value family_membership_revocation_value(
    const records::FamilyMembershipRevocation& record);

records::CommunityMembershipRevocation read_community_membership_revocation(
    base::json::Reader& reader);
records::CommunityMembershipRevocation read_community_membership_revocation_bytes(
    std::string_view bytes);
// Refuses a value that carries `member_key_id` in place of `removed_identity_key_id`: the first is
// skipped as unknown and the second is then missing.
records::CommunityMembershipRevocation read_community_membership_revocation(
    const base::json::Value& value);
void write_community_membership_revocation(const records::CommunityMembershipRevocation& record,
                                           std::string& out);
std::string write_community_membership_revocation(
    const records::CommunityMembershipRevocation& record);
base::json::Value community_membership_revocation_value(
    const records::CommunityMembershipRevocation& record);

// Reads the nested record and the signature members in one call, so an error inside the record
// fails the whole wrapper.
records::SignedFamilyMembershipWidening read_signed_family_membership_widening(
    base::json::Reader& reader);
records::SignedFamilyMembershipWidening read_signed_family_membership_widening_bytes(
    std::string_view bytes);
records::SignedFamilyMembershipWidening read_signed_family_membership_widening(
    const base::json::Value& value);
void write_signed_family_membership_widening(const records::SignedFamilyMembershipWidening& record,
                                             std::string& out);
std::string write_signed_family_membership_widening(
    const records::SignedFamilyMembershipWidening& record);
// Tree of the whole wrapper, signatures included. The signing value starts from the record's own
// tree, which `family_membership_widening_value` gives; using this one would make the signed
// content depend on the signature.
base::json::Value signed_family_membership_widening_value(
    const records::SignedFamilyMembershipWidening& record);

records::SignedCommunityMembershipWidening read_signed_community_membership_widening(
    base::json::Reader& reader);
records::SignedCommunityMembershipWidening read_signed_community_membership_widening_bytes(
    std::string_view bytes);
// Null is refused for `authority_key_id` and `scrub_signature_classical`, though leaving them out
// is allowed, so a producer without a signer must omit the key or send "".
records::SignedCommunityMembershipWidening read_signed_community_membership_widening(
    const base::json::Value& value);
void write_signed_community_membership_widening(
    const records::SignedCommunityMembershipWidening& record, std::string& out);
std::string write_signed_community_membership_widening(
    const records::SignedCommunityMembershipWidening& record);
// Contains the record as a nested object; for the signing value use
// `community_membership_widening_value` on the record instead.
base::json::Value signed_community_membership_widening_value(
    const records::SignedCommunityMembershipWidening& record);

records::SignedCommunityMembershipListing read_signed_community_membership_listing(
    base::json::Reader& reader);
records::SignedCommunityMembershipListing read_signed_community_membership_listing_bytes(
    std::string_view bytes);
records::SignedCommunityMembershipListing read_signed_community_membership_listing(
    const base::json::Value& value);
void write_signed_community_membership_listing(
    const records::SignedCommunityMembershipListing& record, std::string& out);
// Writes at most four members: the record, the signer, the classical signature and, when there is
// one, the post-quantum signature.
std::string write_signed_community_membership_listing(
    const records::SignedCommunityMembershipListing& record);
base::json::Value signed_community_membership_listing_value(
    const records::SignedCommunityMembershipListing& record);

records::SignedFamilyMembershipRevocation read_signed_family_membership_revocation(
    base::json::Reader& reader);
records::SignedFamilyMembershipRevocation read_signed_family_membership_revocation_bytes(
    std::string_view bytes);
records::SignedFamilyMembershipRevocation read_signed_family_membership_revocation(
    const base::json::Value& value);
void write_signed_family_membership_revocation(
    const records::SignedFamilyMembershipRevocation& record, std::string& out);
// The two always-written texts appear even when empty, so the output can be longer than the input
// it was read from; compare records, not texts, after a round trip.
std::string write_signed_family_membership_revocation(
    const records::SignedFamilyMembershipRevocation& record);
base::json::Value signed_family_membership_revocation_value(
    const records::SignedFamilyMembershipRevocation& record);

records::SignedCommunityMembershipRevocation read_signed_community_membership_revocation(
    base::json::Reader& reader);
records::SignedCommunityMembershipRevocation read_signed_community_membership_revocation_bytes(
    std::string_view bytes);
// Takes the wrapper, not the bare record: a bare revocation is refused because its keys are
// unknown here and `community_membership_revocation` is missing.
records::SignedCommunityMembershipRevocation read_signed_community_membership_revocation(
    const base::json::Value& value);
void write_signed_community_membership_revocation(
    const records::SignedCommunityMembershipRevocation& record, std::string& out);
std::string write_signed_community_membership_revocation(
    const records::SignedCommunityMembershipRevocation& record);
// Adding a cosignature changes this tree but not the one of the nested record, so the record's
// signing value keeps the same starting point as cosignatures are collected.
base::json::Value signed_community_membership_revocation_value(
    const records::SignedCommunityMembershipRevocation& record);

}  // namespace fenra::codecs
