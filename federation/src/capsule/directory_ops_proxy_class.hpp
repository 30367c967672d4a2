#pragma once

// The proxy's class: NotCarriedDirectory gives every operation the interface leaves to its
// implementors the backend's "not implemented" refusal; the proxy overrides the ones it
// forwards, refuses or answers itself (capsule/generated/directory_ops_proxy_operations.inc).

#include <memory>
#include <string>

#include "fenra/codecs/directory_op_result.hpp"
#include "fenra/federation/capsule/directory_ops_proxy.hpp"
#include "fenra/federation/generated/not_carried_directory.hpp"
#include "fenra/records/directory_op.hpp"

namespace fenra::federation::capsule {

class DirectoryOpsProxy final : public NotCarriedDirectory {
 public:
  DirectoryOpsProxy(std::shared_ptr<const AsyncExecutorHandle> executor, void* data,
                    const FenraOpsTable* vtable)
      : executor_(std::move(executor)), data_(data), vtable_(vtable) {}

#include "capsule/generated/directory_ops_proxy_operations.inc"

 private:
  // Sends `op` and waits for its answer, decoded. Failures of the exchange itself (encoding,
  // a producer gone without answering, an answer that does not decode) throw federation_backend.
  codecs::DirectoryOpResult call_op(const records::DirectoryOp& op) const;

  std::shared_ptr<const AsyncExecutorHandle> executor_;
  void* data_;
  const FenraOpsTable* vtable_;
};

}  // namespace fenra::federation::capsule
