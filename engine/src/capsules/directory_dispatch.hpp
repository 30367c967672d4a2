#pragma once

// The directory capsule's dispatcher: one DirectoryOp run against the engine's directory, its
// outcome folded into one DirectoryOpResult. Never throws.

#include "fenra/codecs/directory_op_result.hpp"
#include "fenra/federation/federation_directory.hpp"
#include "fenra/records/directory_op.hpp"

namespace fenra::engine::capsules {

codecs::DirectoryOpResult dispatch_directory_op(const federation::FederationDirectory& directory,
                                                records::DirectoryOp op) noexcept;

}  // namespace fenra::engine::capsules
