/*
 * Turns a model id into local paths of its weights, tokenizer and configuration, downloading what
 * the cache directory lacks. fetch_ner_model_files asks hub_model_file for each file in turn,
 * which returns a cached copy at once or calls download. That follows redirects by repeating get
 * and exchange, on a new connection each time, and writes to a temporary file that is renamed into
 * place at the end. The calls block, and errors leave fetch_ner_model_files as NerError with the
 * file and model id in front.
 */
#include "fenra/engine/trace/ner_hub.hpp"

#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/http/file_body.hpp>
#include <boost/beast/ssl.hpp>
#include <cstdlib>
#include <cstring>
#include <system_error>

namespace fenra::engine::trace {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace fs = std::filesystem;

// Counts redirects followed, not requests: hop runs from 0 to 5, so a sixth request may still
// succeed, and only a redirect in its answer throws.
constexpr int kMaxRedirects = 5;
constexpr int kSocketTimeoutSeconds = 60;

struct Url {
  bool tls = false;
  std::string host;
  std::string port;
  std::string target;  // path and query, starting with '/'
};

Url parse_url(std::string_view text) {
  Url url;
  if (text.starts_with("https://")) {
    url.tls = true;
    text.remove_prefix(8);
  } else if (text.starts_with("http://")) {
    text.remove_prefix(7);
  } else {
    throw NerError("hub URL `" + std::string(text) + "` is neither http:// nor https://");
  }
  const std::size_t slash = text.find('/');
  std::string_view authority = text.substr(0, slash);
  url.target = slash == std::string_view::npos ? "/" : std::string(text.substr(slash));
  if (authority.find('@') != std::string_view::npos) {
    throw NerError("hub URL must not carry credentials in its authority");
  }
  std::size_t colon = authority.rfind(':');
  // An IPv6 address has colons of its own, so the last one need not mark a port; here only a colon
  // right after the closing bracket does. The brackets are left out of host, as the resolver wants
  // the bare address.
  if (authority.starts_with('[')) {
    const std::size_t close = authority.find(']');
    if (close == std::string_view::npos) throw NerError("hub URL has an unclosed IPv6 address");
    url.host = std::string(authority.substr(1, close - 1));
    colon = authority.size() > close + 1 && authority[close + 1] == ':' ? close + 1
                                                                        : std::string_view::npos;
  } else {
    url.host = std::string(authority.substr(0, colon));
  }
  url.port = colon == std::string_view::npos ? (url.tls ? "443" : "80")
                                             : std::string(authority.substr(colon + 1));
  if (url.host.empty() || url.port.empty()) throw NerError("hub URL lacks a host");
  return url;
}

// Owner and name of a hub id: letters, digits, '.', '_' and '-' only, so an id can never step
// out of the cache directory or change the request's path.
bool valid_id_segment(std::string_view s) {
  // Both dot names would pass the character test below, yet they stand for directories.
  if (s.empty() || s == "." || s == "..") return false;
  for (char c : s) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '.' || c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

// Maps owner/name to models--owner--name, and an id without an owner to models--name. Only the
// first slash splits the id; a second one falls into the name part, where valid_id_segment refuses
// it.
std::string cache_dir_name(std::string_view model_id) {
  const std::size_t slash = model_id.find('/');
  const bool ok = slash == std::string_view::npos
                      ? valid_id_segment(model_id)
                      : valid_id_segment(model_id.substr(0, slash)) &&
                            valid_id_segment(model_id.substr(slash + 1));
  if (!ok) throw NerError("model id `" + std::string(model_id) + "` is not a valid hub id");
  std::string name = "models--";
  for (char c : model_id) {
    if (c == '/') {
      name += "--";
    } else {
      name.push_back(c);
    }
  }
  return name;
}

std::string env_or_empty(const char* name) {
  const char* v = std::getenv(name);
  return v == nullptr ? std::string() : std::string(v);
}

// The first variable that is set and not empty wins. HF_HUB_CACHE names the directory itself,
// while the others get a sub-path: HOME=/data gives /data/.cache/huggingface/hub.
fs::path cache_root() {
  if (auto v = env_or_empty("HF_HUB_CACHE"); !v.empty()) return v;
  if (auto v = env_or_empty("HF_HOME"); !v.empty()) return fs::path(v) / "hub";
  if (auto v = env_or_empty("XDG_CACHE_HOME"); !v.empty())
    return fs::path(v) / "huggingface" / "hub";
  if (auto v = env_or_empty("HOME"); !v.empty())
    return fs::path(v) / ".cache" / "huggingface" / "hub";
  throw NerError("no cache directory: set HF_HUB_CACHE or HOME");
}

void set_socket_timeouts(int fd) {
  timeval tv{.tv_sec = kSocketTimeoutSeconds, .tv_usec = 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

struct Answer {
  unsigned status = 0;
  std::string location;
};

// One GET; a 200 body goes to `into`, which is then complete (the parser refuses a body shorter
// than its announced length).
template <typename Stream>
Answer exchange(Stream& stream, const Url& url, const std::string& token, const fs::path& into) {
  http::request<http::empty_body> req{http::verb::get, url.target, 11};
  req.set(http::field::host, url.host);
  req.set(http::field::user_agent, "fenra-ner");
  if (!token.empty()) req.set(http::field::authorization, "Bearer " + token);
  http::write(stream, req);
  beast::flat_buffer buffer;
  http::response_parser<http::file_body> parser;
  // Beast limits the size of response bodies by default, and a weights file can exceed that limit.
  parser.body_limit(boost::none);
  http::read_header(stream, buffer, parser);
  Answer answer{.status = parser.get().result_int(), .location = {}};
  if (answer.status != 200) {
    if (auto it = parser.get().find(http::field::location); it != parser.get().end()) {
      answer.location = std::string(it->value());
    }
    return answer;
  }
  beast::error_code ec;
  // The file is opened only once the status is known to be 200, so an error page is never written
  // to it. The second read needs the same buffer, which may already hold body bytes that arrived
  // with the header.
  parser.get().body().open(into.c_str(), beast::file_mode::write, ec);
  if (ec) throw NerError("open " + into.string() + ": " + ec.message());
  http::read(stream, buffer, parser);
  return answer;
}

Answer get(const Url& url, const std::string& token, const fs::path& into) {
  asio::io_context io;
  asio::ip::tcp::resolver resolver(io);
  const auto endpoints = resolver.resolve(url.host, url.port);
  if (!url.tls) {
    asio::ip::tcp::socket socket(io);
    asio::connect(socket, endpoints);
    set_socket_timeouts(socket.native_handle());
    return exchange(socket, url, token, into);
  }
  // These settings must be in place before handshake(): verify_peer makes a failed certificate
  // check abort it, the callback compares the certificate with url.host, and the server name tells
  // a machine with several certificates which one to present.
  asio::ssl::context ctx(asio::ssl::context::tls_client);
  ctx.set_default_verify_paths();
  ctx.set_verify_mode(asio::ssl::verify_peer);
  asio::ssl::stream<asio::ip::tcp::socket> stream(io, ctx);
  if (!SSL_set_tlsext_host_name(stream.native_handle(), url.host.c_str())) {
    throw NerError("TLS: cannot set the server name");
  }
  stream.set_verify_callback(asio::ssl::host_name_verification(url.host));
  asio::connect(stream.lowest_layer(), endpoints);
  set_socket_timeouts(stream.lowest_layer().native_handle());
  stream.handshake(asio::ssl::stream_base::client);
  return exchange(stream, url, token, into);
}

Url resolve_location(const Url& from, const std::string& location) {
  if (location.starts_with("http://") || location.starts_with("https://"))
    return parse_url(location);
  // A path keeps the scheme, host and port of the request that was redirected; a location relative
  // to the current path is refused.
  if (!location.starts_with('/')) throw NerError("redirect to `" + location + "` is not followed");
  Url next = from;
  next.target = location;
  return next;
}

void download(std::string endpoint, std::string_view model_id, std::string_view file,
              const fs::path& dest) {
  while (endpoint.ends_with('/')) endpoint.pop_back();
  Url url =
      parse_url(endpoint + "/" + std::string(model_id) + "/resolve/main/" + std::string(file));
  const std::string origin_host = url.host;
  const std::string token = env_or_empty("HF_TOKEN");

  std::error_code fec;
  fs::create_directories(dest.parent_path(), fec);
  if (fec) throw NerError("create " + dest.parent_path().string() + ": " + fec.message());
  // The temporary file sits beside dest so that the rename stays on one file system, where it
  // replaces the target in one step. The random suffix keeps simultaneous downloads apart.
  std::string pattern =
      (dest.parent_path() / ("." + dest.filename().string() + ".part-XXXXXX")).string();
  const int fd = ::mkstemp(pattern.data());
  if (fd < 0)
    throw NerError("create a temporary file beside " + dest.string() + ": " + std::strerror(errno));
  ::close(fd);
  // mkstemp has by now put the real suffix into pattern. The file was created to claim the name;
  // exchange() opens it again by path.
  const fs::path temp = pattern;
  try {
    for (int hop = 0;; ++hop) {
      // The token is the endpoint's: a redirect to another host does not carry it.
      const Answer answer = get(url, url.host == origin_host ? token : std::string(), temp);
      if (answer.status == 200) break;
      const bool redirect = answer.status == 301 || answer.status == 302 || answer.status == 303 ||
                            answer.status == 307 || answer.status == 308;
      if (!redirect || answer.location.empty()) {
        throw NerError("GET " + url.target + " answered HTTP " + std::to_string(answer.status));
      }
      if (hop == kMaxRedirects) throw NerError("more than 5 redirects");
      url = resolve_location(url, answer.location);
    }
    // Reached only after a 200 answer whose body was read to the end. hub_model_file() accepts any
    // regular file at dest, so a partial one must not appear there.
    fs::rename(temp, dest);
  } catch (const boost::system::system_error& e) {
    // The error_code overload keeps a failed removal from replacing the original error.
    fs::remove(temp, fec);
    throw NerError("GET " + url.target + ": " + e.code().message());
  } catch (...) {
    fs::remove(temp, fec);
    throw;
  }
}

}  // namespace

fs::path hub_model_file(std::string_view model_id, std::string_view file) {
  fs::path dest;
  try {
    dest = cache_root() / cache_dir_name(model_id) / "main" / std::string(file);
  } catch (const std::exception& e) {
    throw NerError(std::string("create hub client: ") + e.what());
  }
  std::error_code ec;
  // A cached file is returned without asking the hub whether it changed, and before HF_ENDPOINT is
  // read, so a filled cache needs neither endpoint nor network. A path that cannot be examined
  // counts as absent.
  if (fs::is_regular_file(dest, ec)) return dest;
  const std::string endpoint = env_or_empty("HF_ENDPOINT");
  if (endpoint.empty())
    throw NerError("create hub client: no hub endpoint: HF_ENDPOINT is not set");
  download(endpoint, model_id, file, dest);
  return dest;
}

NerModelFiles fetch_ner_model_files(std::string_view model_id) {
  auto fetch = [&](std::string_view file) {
    try {
      return hub_model_file(model_id, file);
    } catch (const std::exception& e) {
      throw NerError("fetch " + std::string(file) + " from " + std::string(model_id) + ": " +
                     e.what());
    }
  };
  NerModelFiles files;
  // The first failure ends the sequence, but files already in the cache stay there, so a retry
  // downloads only the rest.
  files.weights = fetch("model.safetensors");
  files.tokenizer = fetch("tokenizer.json");
  files.config = fetch("config.json");
  return files;
}

}  // namespace fenra::engine::trace
