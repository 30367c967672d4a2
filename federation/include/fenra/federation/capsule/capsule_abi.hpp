#pragma once

// The C layout of the ABI-stable engine capsules, shared by the engine module that makes them
// and every separately built module that uses them. Only these widths and offsets cross the
// boundary (64-bit little-endian targets): a consumer reads the capsule record, compares the
// table's abi_version with the constant it was built with, and from then on passes JSON text
// through build_op and tasks through the executor's spawn.
//
// Ownership: the capsule record and the handle belong to the capsule object; `data` belongs to
// the handle and is released by the table's drop, called only by the capsule's destructor. A
// task belongs to whoever holds it until spawn takes it; a task released before it finished
// calls no callback.

#include <cstddef>
#include <cstdint>
#include <string_view>

extern "C" {

// Called exactly once by a task that reaches its end, on an engine runtime thread, without the
// interpreter lock. The bytes are valid only during the call.
typedef void (*fenra_capsule_result_fn)(void* context, const std::uint8_t* bytes,
                                        std::size_t length);

// The operations of one type-erased computation. poll runs it on; it answers 1 once the
// computation has ended (its callback, if any, already called) and 0 while it waits. release
// frees the state, finished or not; an unfinished one then never calls back.
struct FenraTaskOps {
  void (*release)(void* state);
  std::size_t size;
  std::size_t align;
  int (*poll)(void* state);
};

// TaskOpaque: the 16-byte heap cell that build_op returns and spawn consumes. The cell is
// allocated with malloc; spawn frees it with free once it has taken the computation over.
struct FenraTaskOpaque {
  void* state;
  const FenraTaskOps* ops;
};

// The function table of Directory, OutboundQueueHandle and Signer.
struct FenraOpsTable {
  std::uint32_t abi_version;
  FenraTaskOpaque* (*build_op)(void* data, const std::uint8_t* text, std::size_t length,
                               fenra_capsule_result_fn callback, void* context);
  void (*drop)(void* data);
};

// The function table of AsyncExecutor.
struct FenraExecutorTable {
  std::uint32_t abi_version;
  void (*spawn)(void* data, FenraTaskOpaque* task);
  void (*drop)(void* data);
};

// The 16-byte handle object: `vtable` points at a FenraOpsTable or a FenraExecutorTable.
struct FenraCapsuleHandle {
  void* data;
  const void* vtable;
};

// What the capsule pointer addresses. Bytes 8-23 belong to the binding layer; consumers never
// read them.
struct FenraCapsuleRecord {
  FenraCapsuleHandle* handle;
  std::uint64_t reserved[2];
};

}  // extern "C"

static_assert(sizeof(FenraTaskOpaque) == 16);
static_assert(sizeof(FenraCapsuleHandle) == 16 && offsetof(FenraCapsuleHandle, vtable) == 8);
static_assert(sizeof(FenraCapsuleRecord) == 24);
static_assert(sizeof(FenraOpsTable) == 24 && offsetof(FenraOpsTable, build_op) == 8 &&
              offsetof(FenraOpsTable, drop) == 16);
static_assert(sizeof(FenraExecutorTable) == 24 && offsetof(FenraExecutorTable, spawn) == 8);

namespace fenra::federation::capsule {

inline constexpr std::uint32_t DIRECTORY_ABI_VERSION = 7;
inline constexpr std::uint32_t OUTBOUND_QUEUE_ABI_VERSION = 1;
inline constexpr std::uint32_t SIGNER_ABI_VERSION = 1;
inline constexpr std::uint32_t ASYNC_EXECUTOR_ABI_VERSION = 1;

// Capsule name tags.
inline constexpr const char* kFederationDirectoryTag = "fenra_persist::federation_directory";
inline constexpr const char* kDirectoryOpsTag = "fenra_persist::directory_ops_v1";
inline constexpr const char* kOutboundQueueTag = "fenra_persist::outbound_queue";
inline constexpr const char* kOutboundQueueOpsTag = "fenra_persist::outbound_queue_ops_v1";
inline constexpr const char* kKeyringSignerTag = "fenra_persist::keyring_signer";
inline constexpr const char* kSignerOpsTag = "fenra_persist::signer_ops_v1";
inline constexpr const char* kRuntimeHandleTag = "fenra_persist::runtime_handle";
inline constexpr const char* kExecutorTag = "fenra_persist::executor_capsule_v1";
inline constexpr const char* kBlobStorageTag = "fenra_persist::blob_storage";
inline constexpr const char* kLocalSignerTag = "fenra_persist::local_signer";
inline constexpr const char* kTrustScoringTag = "fenra_persist::trust_scoring";

// The diagnostic trace of directory operations, shared by the engine side and the proxy: on
// when FENRA_PERSIST_TRACE is present in the environment (any value, the empty one included),
// read once per process at the first trace point.
bool directory_trace_on() noexcept;
// "[fenra_persist directory_op] {stage} {preview}\n" on standard error, the preview being the
// op text cut to its first 90 bytes (never inside a UTF-8 sequence). Nothing when the trace is
// off.
void write_directory_trace(std::string_view stage, std::string_view op_text) noexcept;

}  // namespace fenra::federation::capsule
