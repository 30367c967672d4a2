#pragma once

// The Engine methods adapters in one process share it through: the consumer registry, the
// change feed between them and the post-quantum completion sweep (adapter_methods.cpp), and the
// local-tier self-attestations a host writes (local_attestation_methods.cpp).

#include <Python.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "fenra/engine/engine.hpp"

namespace fenra::py::persist_engine {

// Consumer registry. Each runs with the interpreter lock held and checks the engine is usable.
void register_consumer(engine::EngineHandle& h, const std::string& name,
                       const std::vector<std::string>& substrates);
bool deregister_consumer(engine::EngineHandle& h, const std::string& name);
std::optional<std::string> substrate_owner(engine::EngineHandle& h, const std::string& substrate);
std::string list_consumers(engine::EngineHandle& h);

// Change feed. unsubscribe and list_subscriptions answer on a closed engine too.
std::size_t subscribe(engine::EngineHandle& h, const std::string& substrate, PyObject* callback);
bool unsubscribe(engine::EngineHandle& h, std::uint64_t subscription_id);
std::size_t publish_change(engine::EngineHandle& h, const std::string& substrate,
                           const std::string& event_json);
std::string list_subscriptions(engine::EngineHandle& h);

// Local-tier self-attestations (local_attestation_methods.cpp): the stored row's id, or for a
// batch the JSON array of ids in input order.
std::string attestation_upsert_local(engine::EngineHandle& h, const std::string& input_json);
std::string attestation_insert_local(engine::EngineHandle& h, const std::string& input_json);
std::string attestation_upsert_local_many(engine::EngineHandle& h, const std::string& inputs_json);
std::string attestation_insert_local_many(engine::EngineHandle& h, const std::string& inputs_json);

// Organizations, their memberships and partner records (feed_pages.cpp, beside the other
// since-feeds): the whole history of one id, or a page in this node's admission order.
std::string list_organizations_for(engine::EngineHandle& h, const std::string& org_id);
std::string list_org_memberships_for(engine::EngineHandle& h, const std::string& org_id);
std::string list_partner_records_for(engine::EngineHandle& h, const std::string& license_id);
std::string list_organizations_since(engine::EngineHandle& h,
                                     const std::optional<std::string>& since_rfc3339,
                                     const std::optional<std::string>& since_id,
                                     std::uint32_t limit);
std::string list_org_memberships_since(engine::EngineHandle& h,
                                       const std::optional<std::string>& since_rfc3339,
                                       const std::optional<std::string>& since_id,
                                       std::uint32_t limit);
std::string list_partner_records_since(engine::EngineHandle& h,
                                       const std::optional<std::string>& since_rfc3339,
                                       const std::optional<std::string>& since_id,
                                       std::uint32_t limit);

// One post-quantum completion pass over the engine's store, as JSON: the totals and by_table.
std::string run_pqc_sweep(engine::EngineHandle& h, std::int64_t batch_size);

}  // namespace fenra::py::persist_engine
