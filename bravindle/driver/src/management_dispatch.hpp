#pragma once

// Executing one management request against the node core and encoding its answer, as a pickle
// of protocol 3 or as MessagePack, the form the request came in. Runs with the core locked by
// the caller; never waits on the network.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "bravindle/core/msgpack.hpp"
#include "bravindle/core/node.hpp"
#include "bravindle/driver/management_request.hpp"
#include "bravindle/std/interface_build.hpp"
#include "management_answers.hpp"

namespace bravindle::driver {

namespace detail {
struct TrafficRegistry;
}

// The answer's complete message payload, or the encoding failure.
// `known` is the node's known-destinations mirror, guarded by the core lock like the core.
Result<std::vector<std::uint8_t>, RpcError> dispatch_request(
    const RpcRequest& request, StdNodeCore& core, const ClockOrigin& clock_origin,
    detail::TrafficRegistry& live, interfaces::NodeCore& registry, std::uint64_t peer_sum,
    const std::optional<std::string>& storage_path, RequestEncoding encoding,
    const KnownDestinations& known);

// The answer value as MessagePack, or the text of the first value it cannot carry.
Result<MsgpackValue, std::string> to_msgpack_value(const PickleValue& value);

// A pickle stream of protocol 3 (PROTO 3, the value, STOP), or the writer's error text.
Result<std::vector<std::uint8_t>, std::string> write_pickle(const PickleValue& value);

}  // namespace bravindle::driver
