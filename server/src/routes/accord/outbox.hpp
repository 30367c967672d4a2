#pragma once

// The signed-object outbox: {identity home}/mrg/outbox, one file per produced object under the
// folder of its kind, for an operator or another tool to carry away. Nothing here reads the
// outbox back or creates its folder; the writer (verify::write_mrg_outbox) does. The paths are
// computed from the environment at each call; any thread.

#include <filesystem>
#include <string_view>

namespace fenra::server::routes::accord {

std::filesystem::path outbox_dir();
// {outbox}/{kind}/{name}.json, both components passed through the file-name rule.
std::filesystem::path outbox_object_path(std::string_view kind, std::string_view name);

}  // namespace fenra::server::routes::accord
