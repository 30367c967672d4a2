// The directory capsule: build_op parses one DirectoryOp on the consumer's thread and returns
// an inert task holding its own reference to the directory, so a task outlives a released
// capsule. Running the task dispatches the op on the engine's directory and calls back once
// with the DirectoryOpResult JSON. Trace stages: BUILD_OP, EXECUTE, COMPLETE, CALLBACK.

#include <memory>
#include <new>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "capsules/capsule_task.hpp"
#include "capsules/directory_dispatch.hpp"
#include "fenra/base/text.hpp"
#include "fenra/codecs/directory_op.hpp"
#include "fenra/codecs/directory_op_result.hpp"
#include "fenra/engine/capsules.hpp"
#include "fenra/federation/federation_directory.hpp"

namespace fenra::engine::capsules {

namespace {

namespace R = codecs::directory_result;
using Directory = std::shared_ptr<const federation::FederationDirectory>;

class DirectoryTask final : public CapsuleTask {
 public:
  DirectoryTask(Directory directory, std::variant<records::DirectoryOp, std::string> parsed,
                std::string preview, fenra_capsule_result_fn callback, void* context)
      : CapsuleTask(callback, context),
        directory_(std::move(directory)),
        parsed_(std::move(parsed)),
        preview_(std::move(preview)) {}

  std::string complete() noexcept override {
    federation::capsule::write_directory_trace("EXECUTE", preview_);
    codecs::DirectoryOpResult result =
        std::holds_alternative<std::string>(parsed_)
            ? codecs::DirectoryOpResult(
                  R::Err{"directory op parse failure: " + std::get<std::string>(parsed_)})
            : dispatch_directory_op(*directory_,
                                    std::move(std::get<records::DirectoryOp>(parsed_)));
    // The directory is done with: a consumer that tears its store down once answered must not
    // race this task's reference.
    directory_.reset();
    federation::capsule::write_directory_trace("COMPLETE", preview_);
    try {
      return codecs::write_directory_op_result(result);
    } catch (const std::exception& e) {
      return codecs::write_directory_op_result(
          R::Err{std::string("directory op result serialize failure: ") + e.what()});
    }
  }
  void before_callback() noexcept override {
    federation::capsule::write_directory_trace("CALLBACK", preview_);
  }

 private:
  Directory directory_;
  std::variant<records::DirectoryOp, std::string> parsed_;
  std::string preview_;
};

FenraTaskOpaque* directory_build_op(void* data, const std::uint8_t* text, std::size_t length,
                                    fenra_capsule_result_fn callback, void* context) {
  try {
    Directory directory = *static_cast<const Directory*>(data);
    const std::string_view bytes(reinterpret_cast<const char*>(text), text ? length : 0);
    std::variant<records::DirectoryOp, std::string> parsed;
    try {
      parsed = codecs::read_directory_op_bytes(bytes);
    } catch (const std::exception& e) {
      parsed = std::string(e.what());
    }
    std::string preview;
    if (federation::capsule::directory_trace_on()) preview = base::utf8_lossy(bytes);
    federation::capsule::write_directory_trace("BUILD_OP", preview);
    return CapsuleTask::box(new DirectoryTask(std::move(directory), std::move(parsed),
                                              std::move(preview), callback, context));
  } catch (...) {
    // Only an exhausted heap gets here; build_op has no way to fail.
    std::terminate();
  }
}

void directory_drop(void* data) { delete static_cast<Directory*>(data); }

constexpr FenraOpsTable kDirectoryTable = {federation::capsule::DIRECTORY_ABI_VERSION,
                                           &directory_build_op, &directory_drop};

}  // namespace

const FenraOpsTable& directory_table() noexcept { return kDirectoryTable; }

FenraCapsuleHandle* new_directory_handle(Directory directory) {
  return new FenraCapsuleHandle{new Directory(std::move(directory)), &kDirectoryTable};
}

}  // namespace fenra::engine::capsules
