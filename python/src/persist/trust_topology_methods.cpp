// The trust topology, delegation graph and named moderator reads as Engine methods
// (graph_methods.hpp). The filter is decoded before anything is read; then the rule runs over the
// directory of the engine's backend, one read after another, and its answer is written as
// compact JSON. The rules' refusals and the directory's failures leave as the FederationError
// they are; the frame converts them.

#include <string>
#include <vector>

#include "fenra/base/json/writer.hpp"
#include "fenra/codecs/delegation_graph.hpp"
#include "fenra/codecs/trust_topology.hpp"
#include "fenra/federation/admission/named_moderators.hpp"
#include "fenra/federation/audience/trust_topology.hpp"
#include "persist/encode_failure.hpp"
#include "persist/engine_store.hpp"
#include "persist/graph_methods.hpp"

namespace fenra::py::persist_engine {

namespace {

template <typename Write>
std::string encode(const char* type, Write&& write) {
  try {
    return write();
  } catch (const base::Error& error) {  // a text the writer refuses, such as one not UTF-8
    throw encode_failure(type, error);
  }
}

}  // namespace

std::string federation_directory_query(engine::EngineHandle& h, const std::string& filter_json) {
  records::FederationDirectoryFilter filter;
  try {
    filter = codecs::read_federation_directory_filter_text(filter_json);
  } catch (const base::json::ParseError& error) {
    throw engine::EngineError(engine::EngineError::Kind::kInvalidArgument,
                              std::string("FederationDirectoryFilter decode: ") + error.what());
  }
  const EngineStore store = engine_store(h);
  const records::TrustTopology topology =
      federation::audience::query_trust_topology(*store.services.directory, filter);
  return encode("TrustTopology", [&] { return codecs::write_trust_topology(topology); });
}

std::string delegates_to_graph(engine::EngineHandle& h, const std::string& from_key,
                               const std::optional<std::uint64_t>& max_depth) {
  const EngineStore store = engine_store(h);
  const records::DelegationGraph graph =
      federation::audience::delegates_to_graph(*store.services.directory, from_key, max_depth);
  return encode("DelegationGraph", [&] { return codecs::write_delegation_graph(graph); });
}

std::string moderators_of_json(engine::EngineHandle& h, const std::string& community_key_id,
                               const std::string& duty) {
  const EngineStore store = engine_store(h);
  const std::vector<std::string> moderators =
      federation::admission::moderators_of(*store.services.directory, community_key_id, duty);
  base::json::Array list;
  for (const std::string& key_id : moderators) list.emplace_back(key_id);
  try {
    return base::json::write_compact(base::json::Value(std::move(list)));
  } catch (const base::Error& error) {
    throw engine::EngineError(engine::EngineError::Kind::kInvalidArgument,
                              std::string("moderators_of serialize: ") + error.what());
  }
}

}  // namespace fenra::py::persist_engine
