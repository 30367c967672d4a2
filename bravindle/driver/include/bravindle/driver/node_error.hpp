#pragma once

// The one error type of building, starting and using a node. The wrapping kinds keep the core
// error's own text after their prefix, so the host sees exactly what the core said.

#include <cstdint>
#include <string>

namespace bravindle {
struct AnnounceError;
struct SendError;
struct LinkError;
struct ResourceError;
struct RequestError;
}  // namespace bravindle

namespace bravindle::driver {

struct NodeError {
  enum class Kind : std::uint8_t {
    Io,
    Config,
    SharedInstanceNameInUse,
    Storage,
    Serialization,
    NotRunning,
    Announce,
    Send,
    Link,
    Resource,
    Request,
  };
  Kind kind = Kind::NotRunning;
  // The message, the instance name, the I/O error's text or the wrapped error's display text;
  // empty for NotRunning.
  std::string detail;

  static NodeError io(std::string text) { return {Kind::Io, std::move(text)}; }
  static NodeError config(std::string text) { return {Kind::Config, std::move(text)}; }
  static NodeError name_in_use(std::string name) {
    return {Kind::SharedInstanceNameInUse, std::move(name)};
  }
  static NodeError storage(std::string text) { return {Kind::Storage, std::move(text)}; }
  static NodeError serialization(std::string text) {
    return {Kind::Serialization, std::move(text)};
  }
  static NodeError not_running() { return {Kind::NotRunning, {}}; }
  static NodeError from(const AnnounceError& e);
  static NodeError from(const SendError& e);
  static NodeError from(const LinkError& e);
  static NodeError from(const ResourceError& e);
  static NodeError from(const RequestError& e);

  std::string display() const;
  // The kind's name and its payload, e.g. SharedInstanceNameInUse { name: "default" }.
  std::string debug() const;
  bool operator==(const NodeError&) const = default;
};

}  // namespace bravindle::driver
