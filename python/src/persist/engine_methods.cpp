// The bodies behind the rows of persist_engine.toml and persist_module.toml.

#include "persist/engine_methods.hpp"

#include <chrono>

#include "binding/frame.hpp"
#include "fenra/keyring/hardware_signer.hpp"
#include "fenra/keyring/storage_descriptor.hpp"

namespace fenra::py {

namespace persist_engine {

void close(persist::EngineHandle& h, bool force) { h.close(force); }

std::string_view close_blocking(persist::EngineHandle& h, double timeout_seconds, bool force) {
  return persist::close_result_token(
      h.close_blocking(persist::clamp_timeout(timeout_seconds), force));
}

persist::EngineHandle engine_handle(persist::EngineHandle& h) { return h.share(); }

std::optional<std::string> keyring_path(persist::EngineHandle& h) {
  return persist::keyring_path(h.parts().key_store->storage_descriptor());
}

std::string_view keyring_storage_kind(persist::EngineHandle& h) {
  return persist::keyring_storage_kind(h.parts().key_store->storage_descriptor());
}

std::optional<std::string> self_key_id(persist::EngineHandle& h) { return h.self_key_id(); }

}  // namespace persist_engine

namespace persist_module {

std::string_view reset_engine(double timeout_seconds) {
  return persist::close_result_token(
      persist::reset_engine(persist::clamp_timeout(timeout_seconds)));
}

std::string_view engine_teardown_wait(double timeout_seconds) {
  return persist::wait_for_teardowns(persist::clamp_timeout(timeout_seconds)) ? "drained"
                                                                              : "timed_out";
}

std::size_t engine_teardowns_in_flight() { return persist::teardowns_in_flight(); }

}  // namespace persist_module

}  // namespace fenra::py
