// Where the handle's platform signer keeps its key, handed to the host as compact JSON.

#include "fenra/keyring/storage_descriptor.hpp"

#include <string>
#include <variant>

#include "frame.hpp"
#include "handle.hpp"

using namespace fenra::verify_ffi;
namespace log = fenra::base::log;
using fenra::keyring::StorageDescriptor;

namespace {

// The host reads the paths back as they are, so a path that is not UTF-8 is refused rather
// than written with replacement characters that name another file.
bool paths_are_utf8(const StorageDescriptor& descriptor) {
  if (const auto* hw = std::get_if<StorageDescriptor::Hardware>(&descriptor.value)) {
    return !hw->blob_path || is_utf8(hw->blob_path->native());
  }
  if (const auto* file = std::get_if<StorageDescriptor::SoftwareFile>(&descriptor.value)) {
    return is_utf8(file->path.native());
  }
  return true;
}

}  // namespace

extern "C" {

VerifyStatus fenra_verify_signer_storage_descriptor(void* handle, uint8_t** out, size_t* out_len) {
  return guarded(
      kTarget, "PANIC in fenra_verify_signer_storage_descriptor: ", [&]() -> VerifyStatus {
        log::debug(kTarget, "fenra_verify_signer_storage_descriptor called");
        if (handle == nullptr || out == nullptr || out_len == nullptr) {
          log::error(kTarget, "fenra_verify_signer_storage_descriptor: invalid arguments");
          return FENRA_VERIFY_INVALID_ARGUMENT;
        }
        const StorageDescriptor descriptor =
            static_cast<VerifyHandle*>(handle)->platform_signer->storage_descriptor();
        if (!paths_are_utf8(descriptor)) {
          log::error(kTarget,
                     "Failed to serialize storage descriptor: path contains invalid "
                     "UTF-8 characters");
          return FENRA_VERIFY_INTERNAL_ERROR;
        }
        const std::string json = descriptor.serialize();
        log::info(kTarget, "fenra_verify_signer_storage_descriptor: returning descriptor",
                  {{"descriptor", json}, {"json_len", json.size()}});
        if (!write_buffer(std::string_view(json), out, out_len)) {
          return FENRA_VERIFY_INTERNAL_ERROR;
        }
        return FENRA_VERIFY_SUCCESS;
      });
}

}  // extern "C"
