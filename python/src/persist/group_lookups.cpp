// The family and community reads by key id and by member, their membership revocations, and the
// closed flag. A read by key id
// answers what the directory's table holds for the key, the record alone (no signatures, no
// standing or membership check); a key id no row has, the empty one included, finds nothing.

#include <atomic>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fenra/codecs/community.hpp"
#include "fenra/codecs/family.hpp"
#include "fenra/codecs/membership.hpp"
#include "fenra/federation/federation_directory.hpp"
#include "fenra/records/community.hpp"
#include "fenra/records/family.hpp"
#include "persist/engine_store.hpp"
#include "persist/group_methods.hpp"

namespace fenra::py::persist_engine {

bool is_closed(engine::EngineHandle& h) {
  return h.parts().closed->load(std::memory_order_acquire);
}

std::optional<std::string> lookup_family_json(engine::EngineHandle& h,
                                              const std::string& family_key_id) {
  const EngineStore store = engine_store(h);
  return written_or_none(
      store.services.directory->lookup_family(family_key_id),
      "family serialize: ", [](const records::Family& f) { return codecs::write_family(f); });
}

std::optional<std::string> lookup_community_json(engine::EngineHandle& h,
                                                 const std::string& community_key_id) {
  const EngineStore store = engine_store(h);
  return written_or_none(store.services.directory->lookup_community(community_key_id),
                         "community serialize: ", [](const records::Community& c) {
                           return codecs::write_community(c);
                         });
}

namespace {

std::string families_text(const std::vector<records::Family>& families) {
  return written_array(families, "family serialize: ",
                       [](const records::Family& f) { return codecs::write_family(f); });
}

std::string communities_text(const std::vector<records::Community>& communities) {
  return written_array(communities, "community serialize: ",
                       [](const records::Community& c) { return codecs::write_community(c); });
}

}  // namespace

std::string list_families_for_member_json(engine::EngineHandle& h,
                                          const std::string& member_identity_key_id) {
  return families_text(
      engine_store(h).services.directory->list_families_for_member(member_identity_key_id));
}

std::string list_communities_for_member_json(engine::EngineHandle& h,
                                             const std::string& member_identity_key_id) {
  return communities_text(
      engine_store(h).services.directory->list_communities_for_member(member_identity_key_id));
}

std::string list_families_for_member_active_json(engine::EngineHandle& h,
                                                 const std::string& member_identity_key_id) {
  return families_text(engine_store(h).services.directory->list_families_for_member_active(
      member_identity_key_id));
}

std::string list_communities_for_member_active_json(engine::EngineHandle& h,
                                                    const std::string& member_identity_key_id) {
  return communities_text(engine_store(h).services.directory->list_communities_for_member_active(
      member_identity_key_id));
}

// Every stored revocation of the group, in effect or not, authorized or not: the raw history the
// active-roster fold judges. Ordered by the removed key as the store orders text.
std::string list_family_membership_revocations_for_json(engine::EngineHandle& h,
                                                        const std::string& family_key_id) {
  return written_array(
      engine_store(h).services.directory->list_family_membership_revocations_for(family_key_id),
      "family revocations serialize: ", [](const records::FamilyMembershipRevocation& r) {
        return codecs::write_family_membership_revocation(r);
      });
}

std::string list_community_membership_revocations_for_json(engine::EngineHandle& h,
                                                           const std::string& community_key_id) {
  return written_array(
      engine_store(h).services.directory->list_community_membership_revocations_for(
          community_key_id),
      "community revocations serialize: ", [](const records::CommunityMembershipRevocation& r) {
        return codecs::write_community_membership_revocation(r);
      });
}

}  // namespace fenra::py::persist_engine
