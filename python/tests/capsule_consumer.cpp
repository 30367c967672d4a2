// A module built apart from the engine module, as the edge and the lens core are: it knows the
// capsules only by the pointers the tests hand it from Python (ctypes) and by the headers of the
// same sources. The raw keyring-signer capsule is used through this build's own view of the
// handle and the signer interfaces; the signer capsule through its C table and the executor
// capsule's spawn, following the consumer protocol (version first, then build_op and spawn, a
// bounded wait for the one callback).
//
// Every function answers a length (>= 0) or a negative code; nothing throws out of it.

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "fenra/federation/capsule/capsule_abi.hpp"
#include "fenra/keyring/hardware_signer.hpp"
#include "fenra/keyring/pqc_signer.hpp"
#include "fenra/keyring/signer_handle.hpp"

namespace {

constexpr long kFailed = -1;       // a signer call threw
constexpr long kMismatch = -2;     // the table's ABI version is not the one expected
constexpr long kTimedOut = -3;     // no callback within the wait
constexpr long kTooSmall = -4;     // the caller's buffer cannot hold the answer
constexpr long kNoPqcSigner = -5;  // the handle carries no post-quantum signer

long copy_out(std::span<const std::uint8_t> bytes, std::uint8_t* out, std::size_t capacity) {
  if (bytes.size() > capacity) return kTooSmall;
  std::memcpy(out, bytes.data(), bytes.size());
  return static_cast<long>(bytes.size());
}

const fenra::keyring::KeyringSignerHandle& handle_at(const void* payload) {
  return *static_cast<const fenra::keyring::KeyringSignerHandle*>(payload);
}

// One pending answer. Heap-held and shared with the callback: after a timed-out wait the
// callback may still come, so the waiter leaves the state behind rather than free it under it.
struct Pending {
  std::mutex mutex;
  std::condition_variable ready;
  bool done = false;
  int calls = 0;
  std::string text;
};

extern "C" void deliver(void* context, const std::uint8_t* bytes, std::size_t length) {
  auto* pending = static_cast<Pending*>(context);
  std::lock_guard lock(pending->mutex);
  // Copied inside the call: the bytes are released once it returns.
  if (pending->calls++ == 0) pending->text.assign(reinterpret_cast<const char*>(bytes), length);
  pending->done = true;
  pending->ready.notify_all();
}

const FenraCapsuleHandle* handle_of_record(const void* record) {
  return static_cast<const FenraCapsuleRecord*>(record)->handle;
}

}  // namespace

extern "C" {

// The raw keyring-signer payload's signature over `message` by its classical signer
// (`pqc` == 0) or its post-quantum signer.
__attribute__((visibility("default"))) long fenra_test_keyring_sign(
    const void* payload, int pqc, const std::uint8_t* message, std::size_t length,
    std::uint8_t* out, std::size_t capacity) {
  try {
    const auto& handle = handle_at(payload);
    const std::span<const std::uint8_t> bytes(message, length);
    if (pqc == 0) return copy_out(handle.hardware->sign(bytes), out, capacity);
    if (!handle.pqc) return kNoPqcSigner;
    return copy_out(handle.pqc->sign(bytes), out, capacity);
  } catch (...) {
    return kFailed;
  }
}

// The public key of the same signer.
__attribute__((visibility("default"))) long fenra_test_keyring_public_key(
    const void* payload, int pqc, std::uint8_t* out, std::size_t capacity) {
  try {
    const auto& handle = handle_at(payload);
    if (pqc == 0) return copy_out(handle.hardware->public_key(), out, capacity);
    if (!handle.pqc) return kNoPqcSigner;
    return copy_out(handle.pqc->public_key(), out, capacity);
  } catch (...) {
    return kFailed;
  }
}

__attribute__((visibility("default"))) long fenra_test_keyring_key_id(const void* payload,
                                                                     char* out,
                                                                     std::size_t capacity) {
  const std::string& id = handle_at(payload).key_id;
  return copy_out(std::span(reinterpret_cast<const std::uint8_t*>(id.data()), id.size()),
                  reinterpret_cast<std::uint8_t*>(out), capacity);
}

// One operation through an ops capsule's record and the executor capsule's record: refused
// before build_op when the table's version is not `expected_version`; otherwise the answer's
// text, waited for at most `timeout_ms`.
__attribute__((visibility("default"))) long fenra_test_run_op(
    const void* ops_record, const void* executor_record, std::uint32_t expected_version,
    const char* op, std::size_t length, char* out, std::size_t capacity, long timeout_ms) {
  const FenraCapsuleHandle* ops = handle_of_record(ops_record);
  const auto* table = static_cast<const FenraOpsTable*>(ops->vtable);
  if (table->abi_version != expected_version) return kMismatch;
  const FenraCapsuleHandle* executor = handle_of_record(executor_record);
  const auto* spawner = static_cast<const FenraExecutorTable*>(executor->vtable);
  if (spawner->abi_version != fenra::federation::capsule::ASYNC_EXECUTOR_ABI_VERSION) {
    return kMismatch;
  }

  auto* pending = new Pending;
  FenraTaskOpaque* task = table->build_op(ops->data, reinterpret_cast<const std::uint8_t*>(op),
                                          length, &deliver, pending);
  spawner->spawn(executor->data, task);
  std::unique_lock lock(pending->mutex);
  if (!pending->ready.wait_for(lock, std::chrono::milliseconds(timeout_ms),
                               [&] { return pending->done; })) {
    return kTimedOut;  // `pending` stays behind for a late callback
  }
  const std::string text = pending->text;
  const int calls = pending->calls;
  lock.unlock();
  delete pending;
  if (calls != 1) return kFailed;
  return copy_out(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()),
                  reinterpret_cast<std::uint8_t*>(out), capacity);
}

}  // extern "C"
