#pragma once

// The C++ functions named in the `call` column of persist_engine_rosters.toml (called with the
// handle first): the active rosters of families and communities, the cohort-neutral roster
// reads, the signed roster changes, the group version chain and the quorum-gated membership
// change. Each decodes its JSON arguments before the store is touched, then runs directory
// operations of the engine's store one after another on the calling thread (the frame has let
// go of the interpreter lock); a directory error keeps its own conversion at the boundary.

#include <cstdint>
#include <optional>
#include <string>

#include "binding/frame_rosters.hpp"
#include "fenra/engine/engine.hpp"

namespace fenra::py::persist_engine {

// Active rosters.
std::string active_family_members_json(engine::EngineHandle& h, const std::string& family_key_id);
std::string active_community_members_json(engine::EngineHandle& h,
                                          const std::string& community_key_id);

// Cohort reads by cohort word.
std::string cohort_active_members_json(engine::EngineHandle& h, const std::string& cohort,
                                       const std::string& group_key_id);
std::string cohort_active_member_keys_json(engine::EngineHandle& h, const std::string& cohort,
                                           const std::string& group_key_id);
std::optional<std::string> cohort_lookup_group_json(engine::EngineHandle& h,
                                                    const std::string& cohort,
                                                    const std::string& group_key_id);
std::string cohort_groups_of_json(engine::EngineHandle& h, const std::string& cohort,
                                  const std::string& member_key_id);

// Roster changes, each under its own authority signature.
bool cohort_add_member(engine::EngineHandle& h, const std::string& cohort,
                       const std::string& group_key_id, const std::string& member_json,
                       const std::string& admit_spec_json);
// One member onto a community roster under the widening's authority signature; false when the
// member is already on it.
bool add_community_member(engine::EngineHandle& h, const std::string& community_key_id,
                          const std::string& member_json, const std::string& admit_spec_json);
void cohort_revoke_member(engine::EngineHandle& h, const std::string& cohort,
                          const std::string& group_key_id, const std::string& removed_key_id,
                          const std::string& revoke_spec_json);
bool cohort_swap_member(engine::EngineHandle& h, const std::string& cohort,
                        const std::string& group_key_id, const std::string& out_key_id,
                        const std::string& in_member_json, const std::string& revoke_spec_json,
                        const std::string& admit_spec_json);

// Group versions.
std::uint32_t cohort_supersede_group(engine::EngineHandle& h, const std::string& cohort,
                                     const std::string& new_group_json,
                                     const std::optional<std::string>& authorization_json);
std::string cohort_group_history(engine::EngineHandle& h, const std::string& cohort,
                                 const std::string& group_key_id);
std::optional<std::string> cohort_group_at(engine::EngineHandle& h, const std::string& cohort,
                                           const std::string& group_key_id,
                                           std::uint32_t version);

// The quorum-gated membership change.
std::string cohort_build_membership_change_envelope(
    engine::EngineHandle& h, const std::string& cohort, const std::string& group_key_id,
    const std::string& new_member_key_ids_json, bool entrenched,
    const std::optional<std::string>& consensus_protocol);
void cohort_verify_membership_quorum(engine::EngineHandle& h, const std::string& cohort,
                                     const std::string& group_key_id,
                                     const std::string& change_envelope_json,
                                     const std::string& signatures_json);
std::uint32_t cohort_supersede_group_with_quorum(engine::EngineHandle& h,
                                                 const std::string& cohort,
                                                 const std::string& new_group_json,
                                                 const std::string& change_envelope_json,
                                                 const std::string& signatures_json);

}  // namespace fenra::py::persist_engine
