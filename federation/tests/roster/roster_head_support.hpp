/*
 * Answers directory reads from public containers that a test fills, so feeds, heads, proposals and
 * failures can be scripted. The overridden reads, apart from trust_direction_held_among, first
 * call see(), which logs the read's name and then throws if that name begins with an entry of the
 * inherited fail list. The stored data is consulted only afterwards, so a failed read still shows
 * in the log. Tests set the public fields before the call and inspect head_reads after it.
 */
#pragma once

// A map directory that also serves the signed membership feeds, signed community heads (or
// answers their lookup as unsupported, as the capsule proxy does) and accord decisions, noting
// every read it is asked for.

#include <map>
#include <string>
#include <vector>

#include "federation/tests/roster/roster_test_support.hpp"
#include "fenra/records/accord_store.hpp"
#include "fenra/records/attestation.hpp"
#include "fenra/records/community.hpp"
#include "fenra/records/served_record.hpp"

namespace fenra::federation::roster::test {

class HeadDirectory : public MapDirectory {
 public:
  // These four feeds are returned whole on each call, whatever position and limit are passed; only
  // community_feed is paged.
  std::vector<records::ServedFamilyMembershipWidening> family_widening_feed;
  std::vector<records::ServedFamilyMembershipRevocation> family_revocation_feed;
  std::vector<records::ServedCommunityMembershipWidening> community_widening_feed;
  std::vector<records::ServedCommunityMembershipRevocation> community_revocation_feed;
  // Keyed by community key id. The lookup trusts the map key and does not compare it with the id
  // inside the head.
  std::map<std::string, records::SignedCommunity> heads;
  bool lookup_unsupported = false;
  // Must ascend by admitted_at and then by community key id, because paging compares rows with the
  // last position on that pair.
  std::vector<records::ServedCommunity> community_feed;  // already in feed order
  std::map<std::string, records::AccordDecision> decisions;
  std::vector<records::StoredAccordProposal> proposals;  // in listing order
  bool anchor_listing_unsupported = false;
  std::vector<records::Attestation> attestations;

  // Mutable because the reads that append to it are const.
  mutable std::vector<std::string> head_reads;

  std::vector<records::ServedFamilyMembershipWidening>
  list_signed_family_membership_widenings_since(const std::optional<records::FeedPosition>&,
                                                std::uint32_t) const override {
    see("family widenings");
    return family_widening_feed;
  }
  std::vector<records::ServedFamilyMembershipRevocation>
  list_signed_family_membership_revocations_since(const std::optional<records::FeedPosition>&,
                                                  std::uint32_t) const override {
    see("family revocations");
    return family_revocation_feed;
  }
  std::vector<records::ServedCommunityMembershipWidening>
  list_signed_community_membership_widenings_since(const std::optional<records::FeedPosition>&,
                                                   std::uint32_t) const override {
    see("community widenings");
    return community_widening_feed;
  }
  std::vector<records::ServedCommunityMembershipRevocation>
  list_signed_community_membership_revocations_since(const std::optional<records::FeedPosition>&,
                                                     std::uint32_t) const override {
    see("community revocations");
    return community_revocation_feed;
  }
  std::optional<records::SignedCommunity> lookup_signed_community(
      std::string_view key) const override {
    see("lookup_signed_community");
    // Comes after see(), so an unsupported lookup is still logged and a scripted backend failure
    // wins over it.
    if (lookup_unsupported) {
      throw records::FederationError(
          records::federation_error::Unsupported{"lookup_signed_community"});
    }
    const auto it = heads.find(std::string(key));
    return it == heads.end() ? std::nullopt : std::optional(it->second);
  }
  std::vector<records::ServedCommunity> list_signed_communities_since(
      const std::optional<records::FeedPosition>& since, std::uint32_t limit) const override {
    see("list_signed_communities_since");
    std::vector<records::ServedCommunity> page;
    for (const records::ServedCommunity& row : community_feed) {
      // Drops rows up to and including the given position. The key breaks ties between equal
      // instants: after (t, "c5") the row (t, "c6") is still served, so rows admitted together
      // survive a page boundary.
      if (since && std::pair(row.admitted_at, row.community.community.community_key_id) <=
                       std::pair(since->first, since->second)) {
        continue;
      }
      // Tested before the row is added, so a limit of 0 gives an empty page. A full page does not
      // tell the caller whether more rows follow.
      if (page.size() == limit) break;
      page.push_back(row);
    }
    return page;
  }
  std::optional<records::StoredAccordDecision> get_accord_decision(
      std::string_view digest) const override {
    // The digest becomes part of the logged name, so a test can fail or count one decision, or all
    // of them through the shared prefix.
    see("get_accord_decision " + std::string(digest));
    const auto it = decisions.find(std::string(digest));
    if (it == decisions.end()) return std::nullopt;
    // Only the decision itself is scripted; the other two parts of the stored record stay empty.
    return records::StoredAccordDecision{it->second, {}, {}};
  }

  std::vector<records::StoredAccordProposal> list_accord_proposals_by_anchor(
      std::string_view action, std::string_view prior) const override {
    see("list_accord_proposals_by_anchor");
    if (anchor_listing_unsupported) {
      throw records::FederationError(
          records::federation_error::Unsupported{"list_accord_proposals_by_anchor"});
    }
    std::vector<records::StoredAccordProposal> out;
    for (const records::StoredAccordProposal& p : proposals) {
      // An action text other than "roster_change" yields an empty list, even when a proposal's
      // prior digest matches.
      if (p.proposal.prior_family_digest == prior && action == "roster_change" &&
          p.proposal.action == records::AccordAction::roster_change) {
        out.push_back(p);
      }
    }
    return out;
  }
  std::vector<records::Attestation> list_attestations_for(std::string_view key) const override {
    see("list_attestations_for");
    std::vector<records::Attestation> out;
    for (const records::Attestation& a : attestations) {
      if (a.attested_key_id == key) out.push_back(a);
    }
    return out;
  }
  // Neither logged nor open to scripted failure: it holds no direction for any input.
  std::vector<std::string> trust_direction_held_among(
      const std::vector<std::string>&) const override {
    return {};
  }

  // Matches by prefix, so a short argument may count several different reads together.
  std::size_t count(std::string_view read) const {
    std::size_t n = 0;
    for (const std::string& r : head_reads) n += r.starts_with(read) ? 1 : 0;
    return n;
  }

 private:
  // Logs before it can throw, so a test can see which read ended the operation.
  void see(const std::string& read) const {
    head_reads.push_back(read);
    for (const std::string& f : fail) {
      if (read.starts_with(f)) throw records::FederationError::backend(read + " failed");
    }
  }
};

}  // namespace fenra::federation::roster::test
