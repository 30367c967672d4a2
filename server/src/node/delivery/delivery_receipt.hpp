#pragma once

// The node delivery receipt: what this node's own trace store says it authored, per agent, set
// against what each canonical reader says it holds in a signed receipt this node fetched and
// verified itself. Reads, asks and reports; writes nothing.
//
// Threads: blocks its calling thread. Canonicals are asked one after another; the asks to one
// canonical run at once, one thread each, until all have finished or its deadline passed (the
// ones still running are cancelled and joined).

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "node/delivery/canonical_readers.hpp"

namespace fenra::base::json {
class Value;
}
namespace fenra::engine {
struct EngineParts;
}

namespace fenra::server::loops::delivery {

class ReceiptHttpClient;

inline constexpr std::chrono::seconds kCanonicalDeadline{6};
inline constexpr std::chrono::seconds kReceiptRequestTimeout{3};
inline constexpr std::uint64_t kDiscoveryPageRows = 1000;
inline constexpr std::uint64_t kDiscoveryRowBudget = 50000;
inline constexpr std::size_t kDiscoveryAgentCap = 50;

inline constexpr std::string_view kNoEngineReceipt =
    "no engine handle \u2014 this node's own trace store is not readable here";

// Never throws: every failure is a member of the answer.
base::json::Value delivery_receipt(const engine::EngineParts& engine, const RosterReading& roster,
                                   const std::optional<std::string>& agent_id_hash);
// The same over a given client; null stands for a client that could not be built.
base::json::Value delivery_receipt(const engine::EngineParts& engine, const RosterReading& roster,
                                   const std::optional<std::string>& agent_id_hash,
                                   std::shared_ptr<ReceiptHttpClient> client);

}  // namespace fenra::server::loops::delivery
