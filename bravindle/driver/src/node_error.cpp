/*
 * Wraps lower-level errors in one driver error and renders that error as text for people or for
 * debugging. The from() overloads set kind together with the member it selects, because display()
 * and debug() read only the member that kind points to. Kinds that wrap no other error carry their
 * text in detail, apart from NotRunning, which needs none.
 */
#include "bravindle/driver/node_error.hpp"

#include "bravindle/core/debug_form.hpp"
#include "fenra/base/text.hpp"

namespace bravindle::driver {
namespace {

std::string quoted(const std::string& text) {
  return fenra::base::quoted_debug(text, fenra::base::DebugEscapes::kUnicodeControls);
}

}  // namespace

// Starts from a default NodeError, so detail and the other wrapped errors keep their initial
// values and mean nothing for this kind.
NodeError NodeError::from(const AnnounceError& e) {
  NodeError out;
  out.kind = Kind::Announce;
  out.announce = e;
  return out;
}
NodeError NodeError::from(const SendError& e) {
  NodeError out;
  out.kind = Kind::Send;
  out.send = e;
  return out;
}
NodeError NodeError::from(const LinkError& e) {
  NodeError out;
  out.kind = Kind::Link;
  out.link = e;
  return out;
}
NodeError NodeError::from(const ResourceError& e) {
  NodeError out;
  out.kind = Kind::Resource;
  out.resource = e;
  return out;
}
NodeError NodeError::from(const RequestError& e) {
  NodeError out;
  out.kind = Kind::Request;
  out.request = e;
  return out;
}

// A wrapped error supplies its own display text after the prefix: a Send error that displays as
// "x" becomes "send error: x".
std::string NodeError::display() const {
  switch (kind) {
    case Kind::Io:
      return "I/O error: " + detail;
    case Kind::Config:
      return "configuration error: " + detail;
    case Kind::SharedInstanceNameInUse:
      return "shared-instance name " + detail +
             " is already served by another Reticulum daemon on this host (bnsd or rnsd). Stop "
             "that daemon, or give this one a different instance_name in its config.";
    case Kind::Storage:
      return "storage error: " + detail;
    case Kind::Serialization:
      return "serialization error: " + detail;
    case Kind::NotRunning:
      return "node event loop is not running";
    case Kind::Announce:
      return "announce error: " + announce.display();
    case Kind::Send:
      return "send error: " + send.display();
    case Kind::Link:
      return "link error: " + link.display();
    case Kind::Resource:
      return "resource error: " + resource.display();
    case Kind::Request:
      return "request error: " + request.display();
  }
  // Reached only if kind holds a value outside the cases above, since each of them returns.
  return detail;
}

std::string NodeError::debug(bool alternate) const {
  const auto plain = [&]() -> std::string {
    // Indexed by the numeric value of kind, so the order must match Kind's enumerators. A kind
    // inserted there without its name here would shift the names after it or read past the end.
    static constexpr const char* kNames[] = {"Io",       "Config",        "SharedInstanceNameInUse",
                                             "Storage",  "Serialization", "NotRunning",
                                             "Announce", "Send",          "Link",
                                             "Resource", "Request"};
    const std::string_view name = kNames[static_cast<std::size_t>(kind)];
    switch (kind) {
      case Kind::NotRunning:
        return std::string(name);
      case Kind::SharedInstanceNameInUse:
        return fenra::base::debug_struct(name, {{"name", quoted(detail)}});
      case Kind::Announce:
        return fenra::base::debug_tuple(name, {announce.debug()});
      case Kind::Send:
        return fenra::base::debug_tuple(name, {send.debug()});
      case Kind::Link:
        return fenra::base::debug_tuple(name, {link.debug()});
      case Kind::Resource:
        return fenra::base::debug_tuple(name, {resource.debug()});
      case Kind::Request:
        return fenra::base::debug_tuple(name, {request.debug()});
      // Io, Config, Storage and Serialization, whose only content is detail.
      default:
        return fenra::base::debug_tuple(name, {quoted(detail)});
    }
  };
  // The cases above ignore alternate; the layout is settled here, on the finished text.
  return debug_form(plain(), alternate);
}

}  // namespace bravindle::driver
