#pragma once

// The one error type of building, starting and using a node. The wrapping kinds hold the core
// error itself: the display puts the core's own text after the kind's prefix, so the host sees
// exactly what the core said, and the debug form nests the core error's debug form.

#include <cstdint>
#include <string>

#include "bravindle/core/error.hpp"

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
  // The message, the instance name or the I/O error's text; empty for NotRunning and the
  // wrapping kinds.
  std::string detail;
  // The wrapped core error: only the one of the kind is meaningful, the others stay default.
  AnnounceError announce{};
  SendError send{};
  LinkError link{};
  ResourceError resource{};
  RequestError request{};

  static NodeError io(std::string text) { return with_text(Kind::Io, std::move(text)); }
  static NodeError config(std::string text) { return with_text(Kind::Config, std::move(text)); }
  static NodeError name_in_use(std::string name) {
    return with_text(Kind::SharedInstanceNameInUse, std::move(name));
  }
  static NodeError storage(std::string text) { return with_text(Kind::Storage, std::move(text)); }
  static NodeError serialization(std::string text) {
    return with_text(Kind::Serialization, std::move(text));
  }
  static NodeError not_running() { return with_text(Kind::NotRunning, {}); }
  static NodeError from(const AnnounceError& e);
  static NodeError from(const SendError& e);
  static NodeError from(const LinkError& e);
  static NodeError from(const ResourceError& e);
  static NodeError from(const RequestError& e);

  std::string display() const;
  // The kind's name and its payload, e.g. SharedInstanceNameInUse { name: "default" },
  // Config("node already running") or Link(TableFull { max: 4 }).
  std::string debug(bool alternate = false) const;
  bool operator==(const NodeError&) const = default;

 private:
  static NodeError with_text(Kind kind, std::string text) {
    NodeError e;
    e.kind = kind;
    e.detail = std::move(text);
    return e;
  }
};

}  // namespace bravindle::driver
