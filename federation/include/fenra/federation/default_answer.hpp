#pragma once

// The errors with which FederationDirectory's own stubs answer an operation that an implementor
// does not carry. The interface's stub bodies and the directory capsule proxy build them here,
// so a consumer sees one stable kind token per answer.

#include "fenra/federation/directory_operations.hpp"
#include "fenra/records/federation_error.hpp"

namespace fenra::federation {

// The error of an operation whose default answer fails: Unsupported (kind
// federation_ops_proxy_unsupported, naming the operation), NotImplemented (kind
// federation_backend, "<name> not implemented for this backend"), InvalidArgument or Backend
// (with the table's text). Throws std::invalid_argument for an answer that does not fail.
records::FederationError default_answer_error(const OperationInfo& operation);

}  // namespace fenra::federation
