#pragma once

// The graph memory store of the backend the engine opened (fenra/store/graph.hpp).

#include <memory>

#include "fenra/store/graph.hpp"

namespace fenra::engine {
struct EngineParts;
}

namespace fenra::engine::graph {

std::unique_ptr<store::graph::GraphStore> graph_store_of(const EngineParts& parts);

}  // namespace fenra::engine::graph
