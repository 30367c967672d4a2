/*
 * Builds the outbox root and the {kind}/{name}.json path beneath it, each component cleaned by
 * mrg_safe_name first; no disk access here.
 */
#include "routes/accord/outbox.hpp"

#include "fenra/verify/federation_self_record.hpp"

namespace fenra::server::routes::accord {

std::filesystem::path outbox_dir() { return verify::mrg_outbox_root(); }

std::filesystem::path outbox_object_path(std::string_view kind, std::string_view name) {
  return outbox_dir() / verify::mrg_safe_name(kind) / (verify::mrg_safe_name(name) + ".json");
}

}  // namespace fenra::server::routes::accord
