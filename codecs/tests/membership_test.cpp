/*
 * Pins the JSON forms of family widenings, community listings and community revocations, and of
 * the signed wrappers around them. Records are read from text, written again and compared with
 * exact output. The wrapper tests embed the same three record texts and check what defaults, what
 * is left out and where co-signatures are allowed. Refusals go through one helper that takes the
 * reader as an argument, and their columns depend on the lengths of the shared texts.
 */
#include "fenra/codecs/membership.hpp"

#include <gtest/gtest.h>

#include <string>

#include "fenra/base/json/reader.hpp"

namespace fenra::codecs {
namespace {

namespace json = base::json;
using records::CommunityMembershipListing;
using records::FamilyMembershipWidening;
using records::SignedCommunityMembershipListing;
using records::SignedCommunityMembershipRevocation;
using records::SignedFamilyMembershipWidening;

// This text and the two below have their members in the order the writers use and leave unset
// optionals out, so each can serve as input and as expected output.
const std::string kWidening =
    R"({"family_key_id":"f","member_key_id":"m","joined_at":"2026-01-01T00:00:00Z",)"
    R"("effective_at":"2026-01-02T00:00:00Z","persist_row_hash":"h"})";
const std::string kListing =
    R"({"community_key_id":"c","member_key_id":"m","effective_at":"2026-01-02T00:00:00Z",)"
    R"("listed":"public","persist_row_hash":"h"})";
const std::string kRevocation =
    R"({"community_key_id":"c","removed_identity_key_id":"m","removed_at":"2026-01-01T00:00:00Z",)"
    R"("effective_at":"2026-01-02T00:00:00Z","witness_set":["w"],"persist_row_hash":"h"})";

// Takes the reader as a parameter so that one helper serves the different record types. The reader
// must be named by a function that is not overloaded, or Read cannot be deduced. An accepted text
// gives "".
template <typename Read>
std::string error_of(Read read, const std::string& text) {
  try {
    read(text);
  } catch (const json::ParseError& e) {
    return e.what();
  }
  return "";
}

// The widening's optional `role` sits between required fields. In an object it may be missing, but
// in an array a null has to hold its place so that the row hash stays last.
TEST(MembershipRecordCodecs, NoneIsLeftOutAndRequiredOnesHoldTheirPlace) {
  struct Case {
    std::string text;
    std::string written;
  };
  // A null role and an empty role differ: null is dropped on output, while "" is kept and written
  // as `"role":""`.
  const Case widenings[] = {
      {kWidening, kWidening},
      {R"({"persist_row_hash":"h","role":null,"effective_at":"2026-01-02T00:00:00Z",)"
       R"("joined_at":"2026-01-01T00:00:00Z","member_key_id":"m","family_key_id":"f"})",
       kWidening},
      {R"(["f","m","2026-01-01T00:00:00Z","2026-01-02T00:00:00Z",null,"h"])", kWidening},
      {R"(["f","m","2026-01-01T00:00:00Z","2026-01-02T00:00:00Z","","h"])",
       R"({"family_key_id":"f","member_key_id":"m","joined_at":"2026-01-01T00:00:00Z",)"
       R"("effective_at":"2026-01-02T00:00:00Z","role":"","persist_row_hash":"h"})"},
  };
  for (const Case& c : widenings) {
    SCOPED_TRACE(c.text);
    const FamilyMembershipWidening w = read_family_membership_widening_bytes(c.text);
    EXPECT_EQ(write_family_membership_widening(w), c.written);
    EXPECT_EQ(family_membership_widening_value(w), json::parse(c.written));
  }
  const CommunityMembershipListing listing = read_community_membership_listing_bytes(kListing);
  EXPECT_EQ(write_community_membership_listing(listing), kListing);
  // Also covers the list member `witness_set`, which has to come back with its element and in its
  // place before the row hash.
  EXPECT_EQ(write_community_membership_revocation(
                read_community_membership_revocation_bytes(kRevocation)),
            kRevocation);

  // Four elements are given, yet the message says 5: index 4 is the optional role and is filled
  // in, so index 5, the row hash, is the first required element not found.
  EXPECT_EQ(error_of(read_family_membership_widening_bytes,
                     R"(["f","m","2026-01-01T00:00:00Z","2026-01-02T00:00:00Z"])"),
            "invalid length 5, expected struct FamilyMembershipWidening with 6 elements at line 1 "
            "column 55");
  // A listing has no optional field before the missing one, so here the reported length equals the
  // number of elements given.
  EXPECT_EQ(error_of(read_community_membership_listing_bytes,
                     R"(["c","m","2026-01-02T00:00:00Z","public"])"),
            "invalid length 4, expected struct CommunityMembershipListing with 5 elements at line "
            "1 column 41");
  // A community key id in a family widening is an unknown member.
  EXPECT_EQ(error_of(read_family_membership_widening_bytes,
                     R"({"community_key_id":"c","member_key_id":"m"})"),
            "missing field `family_key_id` at line 1 column 44");
  // The null already counts as the member's first appearance, so the second `role` is a duplicate,
  // refused at its closing quote in column 19 before its value is read.
  EXPECT_EQ(error_of(read_family_membership_widening_bytes, R"({"role":null,"role":"x"})"),
            "duplicate field `role` at line 1 column 19");
}

TEST(SignedMembershipCodecs, OnlyTheRecordIsRequired) {
  const SignedFamilyMembershipWidening bare{
      read_family_membership_widening_bytes(kWidening), "", "", std::nullopt, {}};
  const std::string bare_text = R"({"family_membership_widening":)" + kWidening +
                                R"(,"authority_key_id":"","scrub_signature_classical":""})";
  // The last form puts the record after the other members and spells out an empty co-signature
  // list and a null PQC signature. Both mean the same as leaving them out.
  const std::string forms[] = {
      R"({"family_membership_widening":)" + kWidening + "}",
      "[" + kWidening + "]",
      R"({"cosignatures":[],"scrub_signature_pqc":null,"family_membership_widening":)" + kWidening +
          "}",
  };
  for (const std::string& text : forms) {
    SCOPED_TRACE(text);
    EXPECT_EQ(read_signed_family_membership_widening_bytes(text), bare);
  }
  // The two strings are written even when empty, whereas the unset PQC signature and the empty
  // co-signature list are dropped.
  EXPECT_EQ(write_signed_family_membership_widening(bare), bare_text);

  // A listing's wrapper has no co-signatures: the member is skipped and never written.
  const std::string listing_text =
      R"({"community_membership_listing":)" + kListing +
      R"(,"authority_key_id":"m","scrub_signature_classical":"c","scrub_signature_pqc":"p"})";
  // The unknown member holds a nested list and object and comes before the record, so skipping has
  // to pass over a whole value and leave the members after it readable.
  const SignedCommunityMembershipListing listing = read_signed_community_membership_listing_bytes(
      R"({"cosignatures":[{"authority_key_id":"x","scrub_signature_classical":"y"}],)"
      R"("community_membership_listing":)" +
      kListing +
      R"(,"authority_key_id":"m","scrub_signature_classical":"c",)"
      R"("scrub_signature_pqc":"p"})");
  EXPECT_EQ(write_signed_community_membership_listing(listing), listing_text);
  EXPECT_EQ(signed_community_membership_listing_value(listing), json::parse(listing_text));
  // The array form is stricter than the object form: there is no name to ignore, so a fifth
  // element is refused at its first character, column 138.
  EXPECT_EQ(error_of(read_signed_community_membership_listing_bytes,
                     "[" + kListing + R"(,"m","c","p",[]])"),
            "trailing characters at line 1 column 138");

  // A revocation's wrapper does carry co-signatures, and they are written last. Inside the one
  // entry the unset PQC signature is left out, as it is in the wrapper itself.
  const std::string revocation_text =
      R"({"community_membership_revocation":)" + kRevocation +
      R"(,"authority_key_id":"a","scrub_signature_classical":"c",)"
      R"("cosignatures":[{"authority_key_id":"x","scrub_signature_classical":"y"}]})";
  const SignedCommunityMembershipRevocation revocation =
      read_signed_community_membership_revocation_bytes(revocation_text);
  EXPECT_EQ(revocation.cosignatures.size(), 1u);
  EXPECT_EQ(write_signed_community_membership_revocation(revocation), revocation_text);

  struct Case {
    std::string text;
    const char* error;
  };
  // Members with defaults may be absent but not null. The third text lacks the record too, but the
  // duplicate is reported because it is found while reading, at column 42, whereas missing members
  // are found at the closing brace. The empty array reports 0, the index of the required record.
  const Case refusals[] = {
      {R"({"community_membership_revocation":)" + kRevocation + R"(,"cosignatures":null})",
       "invalid type: null, expected a sequence at line 1 column 226"},
      {R"({"community_membership_revocation":)" + kRevocation + R"(,"authority_key_id":null})",
       "invalid type: null, expected a string at line 1 column 230"},
      {R"({"authority_key_id":"a","authority_key_id":"a"})",
       "duplicate field `authority_key_id` at line 1 column 42"},
      {R"({"authority_key_id":"a"})",
       "missing field `community_membership_revocation` at line 1 column 24"},
      {"[]",
       "invalid length 0, expected struct SignedCommunityMembershipRevocation with 5 elements at "
       "line 1 column 2"},
  };
  for (const Case& c : refusals) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(error_of(read_signed_community_membership_revocation_bytes, c.text), c.error);
  }
}

}  // namespace
}  // namespace fenra::codecs
