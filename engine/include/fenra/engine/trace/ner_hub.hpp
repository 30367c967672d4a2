#pragma once

// Download of the named-entity model's files from a model hub into a local cache.
//
// Settings (read when a fetch starts):
//   HF_ENDPOINT   the hub's base URL (http:// or https://); required, there is no built-in host
//   HF_HUB_CACHE  the cache directory; else $HF_HOME/hub, else $XDG_CACHE_HOME/huggingface/hub,
//                 else $HOME/.cache/huggingface/hub
//   HF_TOKEN      an access token sent as a bearer token to the endpoint's own host only
//
// A file is fetched from {endpoint}/{model id}/resolve/main/{name} and kept at
// {cache}/models--{owner}--{name}/main/{file}. It is written to a temporary file beside its
// place and renamed there only once the whole body has arrived with a 200 status and the length
// the server announced, so a file in the cache is always complete; a cached file is used
// without asking the hub again.

#include <filesystem>
#include <string>
#include <string_view>

#include "fenra/engine/trace/ner_backend.hpp"

namespace fenra::engine::trace {

// The local path of `file` of model `model_id` at revision "main", downloading it when the cache
// lacks it. Throws NerError (a bad id, no endpoint, an HTTP or I/O failure).
std::filesystem::path hub_model_file(std::string_view model_id, std::string_view file);

// model.safetensors, tokenizer.json and config.json in that order; a failure stops at its file
// with the context "fetch {file} from {id}".
NerModelFiles fetch_ner_model_files(std::string_view model_id);

}  // namespace fenra::engine::trace
