// Both HTTP transports: their construction, the listen entry points and the sending half: one libcurl client per transport (a share handle
// keeps the connection cache, so connections to a peer are reused across sends), a fresh easy
// handle per send. No retries here; the caller decides.

#include <curl/curl.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <boost/beast/http/status.hpp>
#include <cstring>
#include "fenra/base/log.hpp"
#include <fstream>
#include <condition_variable>
#include <mutex>
#include <openssl/err.h>
#include <sstream>

#include "fenra/edge/error.hpp"
#include "fenra/edge/sends.hpp"
#include "fenra/edge/transport/http/http_transport.hpp"
#include "transport/http/server.hpp"
#include "transport/http/tls.hpp"

namespace fenra::edge::http {

namespace {

constexpr auto kDefaultTimeout = std::chrono::seconds(30);

std::string read_text(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error(std::strerror(errno));
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

std::once_flag curl_init_once;

}  // namespace

class HttpClient {
 public:
  HttpClient(std::chrono::milliseconds timeout, std::vector<std::vector<std::uint8_t>> extra_roots,
             std::string cert_pem, std::string key_pem, bool https)
      : timeout_(timeout),
        extra_roots_(std::move(extra_roots)),
        cert_pem_(std::move(cert_pem)),
        key_pem_(std::move(key_pem)),
        https_(https) {
    std::call_once(curl_init_once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
    share_ = curl_share_init();
    if (share_ == nullptr ||
        curl_share_setopt(share_, CURLSHOPT_LOCKFUNC, &HttpClient::lock) != CURLSHE_OK ||
        curl_share_setopt(share_, CURLSHOPT_UNLOCKFUNC, &HttpClient::unlock) != CURLSHE_OK ||
        curl_share_setopt(share_, CURLSHOPT_USERDATA, this) != CURLSHE_OK ||
        curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT) != CURLSHE_OK ||
        curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS) != CURLSHE_OK ||
        curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION) != CURLSHE_OK) {
      if (share_ != nullptr) curl_share_cleanup(share_);
      throw TransportError::config("HTTP client build: connection cache setup failed");
    }
  }
  ~HttpClient() { curl_share_cleanup(share_); }

  std::chrono::milliseconds timeout() const { return timeout_; }

  SendOutcome post(const std::string& url, std::span<const std::uint8_t> body) const {
    std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> easy(curl_easy_init(), curl_easy_cleanup);
    if (!easy) throw TransportError::io("curl easy handle: out of memory");
    CURL* h = easy.get();
    curl_slist* headers = curl_slist_append(nullptr, "content-type: application/json");
    headers = curl_slist_append(headers, "Expect:");  // no 100-continue round trip
    std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> header_guard(headers,
                                                                            curl_slist_free_all);
    std::string response;
    char error[CURL_ERROR_SIZE] = {0};
    curl_easy_setopt(h, CURLOPT_SHARE, share_);
    curl_easy_setopt(h, CURLOPT_URL, url.c_str());
    curl_easy_setopt(h, CURLOPT_POST, 1L);
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, reinterpret_cast<const char*>(body.data()));
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t(body.size()));
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, long(timeout_.count()));
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, error);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &HttpClient::collect);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &response);
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, https_ ? "http,https" : "http");
    if (!extra_roots_.empty()) {
      curl_easy_setopt(h, CURLOPT_SSL_CTX_FUNCTION, &HttpClient::add_roots);
      curl_easy_setopt(h, CURLOPT_SSL_CTX_DATA, this);
    }
    curl_blob cert{const_cast<char*>(cert_pem_.data()), cert_pem_.size(), CURL_BLOB_NOCOPY};
    curl_blob key{const_cast<char*>(key_pem_.data()), key_pem_.size(), CURL_BLOB_NOCOPY};
    if (!cert_pem_.empty()) {
      curl_easy_setopt(h, CURLOPT_SSLCERT_BLOB, &cert);
      curl_easy_setopt(h, CURLOPT_SSLCERTTYPE, "PEM");
      curl_easy_setopt(h, CURLOPT_SSLKEY_BLOB, &key);
      curl_easy_setopt(h, CURLOPT_SSLKEYTYPE, "PEM");
    }
    const CURLcode rc = curl_easy_perform(h);
    if (rc != CURLE_OK) {
      const std::string text = error[0] != 0 ? std::string(error) : curl_easy_strerror(rc);
      switch (rc) {
        case CURLE_OPERATION_TIMEDOUT:
          throw TransportError::timeout(duration_text(timeout_));
        case CURLE_COULDNT_CONNECT:
        case CURLE_COULDNT_RESOLVE_HOST:
        case CURLE_COULDNT_RESOLVE_PROXY:
        case CURLE_SSL_CONNECT_ERROR:
        case CURLE_PEER_FAILED_VERIFICATION:
        case CURLE_SSL_CERTPROBLEM:
        case CURLE_SSL_CACERT_BADFILE:
          throw TransportError::unreachable(text);
        default:
          throw TransportError::io(text);
      }
    }
    long status = 0;
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
    if (status >= 200 && status <= 299) return SendOutcome{};
    const std::string status_text = status_line(status);
    if (status == 429) return refused("rate_limited", status_text);
    if (status == 401 && https_) return refused("unauthorized", "HTTP 401: " + response);
    if (status >= 400 && status <= 499) return refused("client_error", status_text + ": " + response);
    throw TransportError::io(status_text);
  }

 private:
  static SendOutcome refused(std::string code, std::string message) {
    SendOutcome out;
    out.kind = SendOutcome::Kind::Refused;
    out.reason = std::move(code);
    out.detail = std::move(message);
    return out;
  }

  // "HTTP 404 Not Found"; a code without a standard phrase gets "<unknown status>".
  static std::string status_line(long status) {
    const auto phrase = boost::beast::http::obsolete_reason(
        static_cast<boost::beast::http::status>(static_cast<unsigned>(status)));
    std::string text = "HTTP " + std::to_string(status) + " ";
    if (phrase == "<unknown-status>") return text + "<unknown status>";
    return text + std::string(phrase.data(), phrase.size());
  }

  static std::size_t collect(char* data, std::size_t size, std::size_t n, void* out) {
    static_cast<std::string*>(out)->append(data, size * n);
    return size * n;
  }

  static CURLcode add_roots(CURL*, void* ssl_ctx, void* self) {
    auto* client = static_cast<const HttpClient*>(self);
    X509_STORE* store = SSL_CTX_get_cert_store(static_cast<SSL_CTX*>(ssl_ctx));
    for (const auto& der : client->extra_roots_) {
      const unsigned char* p = der.data();
      X509* cert = d2i_X509(nullptr, &p, long(der.size()));
      if (cert == nullptr) return CURLE_SSL_CACERT_BADFILE;
      X509_STORE_add_cert(store, cert);  // a root already present is fine
      X509_free(cert);
    }
    return CURLE_OK;
  }

  static void lock(CURL*, curl_lock_data data, curl_lock_access, void* self) {
    static_cast<HttpClient*>(self)->locks_[data % kLocks].lock();
  }
  static void unlock(CURL*, curl_lock_data data, void* self) {
    static_cast<HttpClient*>(self)->locks_[data % kLocks].unlock();
  }

  static constexpr int kLocks = CURL_LOCK_DATA_LAST;
  std::chrono::milliseconds timeout_;
  std::vector<std::vector<std::uint8_t>> extra_roots_;
  std::string cert_pem_;
  std::string key_pem_;
  bool https_;  // HTTPS transport: https URLs allowed, 401 told apart as "unauthorized"
  CURLSH* share_ = nullptr;
  mutable std::mutex locks_[kLocks];
};

namespace {

SendOutcome send_via(const HttpClient& client, const UrlMap& urls, std::string_view word,
                     std::string_view destination_key_id,
                     std::span<const std::uint8_t> envelope_bytes) {
  auto it = urls.find(destination_key_id);
  if (it == urls.end()) {
    throw TransportError::unreachable("no " + std::string(word) +
                                      " URL configured for destination_key_id=" +
                                      std::string(destination_key_id));
  }
  if (envelope_bytes.size() > MAX_HTTP_BODY_BYTES) {
    throw TransportError::body_too_large(envelope_bytes.size(), MAX_HTTP_BODY_BYTES);
  }
  return client.post(it->second, envelope_bytes);
}

}  // namespace

HttpsTransport::HttpsTransport(std::optional<HttpServerConfig> server, HttpsClientSettings client,
                               UrlMap urls)
    : server_(std::move(server)),
      settings_(std::move(client)),
      urls_(std::move(urls)),
      timeout_(settings_.request_timeout.count() == 0
                   ? std::chrono::milliseconds(kDefaultTimeout)
                   : settings_.request_timeout) {
  std::vector<std::vector<std::uint8_t>> roots;
  if (settings_.ca_pool_path) {
    std::string text;
    try {
      text = read_text(*settings_.ca_pool_path);
    } catch (const std::exception& e) {
      throw TransportError::config("read ca_pool " + *settings_.ca_pool_path + ": " + e.what());
    }
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(text.data(), int(text.size())),
                                                  BIO_free);
    for (;;) {
      X509* cert = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr);
      if (cert == nullptr) break;
      int len = i2d_X509(cert, nullptr);
      std::vector<std::uint8_t> der(std::size_t(len > 0 ? len : 0));
      unsigned char* p = der.data();
      i2d_X509(cert, &p);
      X509_free(cert);
      roots.push_back(std::move(der));
    }
    const unsigned long code = ERR_peek_last_error();
    ERR_clear_error();
    if (roots.empty() || ERR_GET_REASON(code) != PEM_R_NO_START_LINE) {
      throw TransportError::config(
          std::string("parse ca_pool PEM: ") +
          (roots.empty() ? "no certificate in the file" : "malformed certificate block"));
    }
  }
  if (settings_.client_cert_path.has_value() != settings_.client_key_path.has_value()) {
    throw TransportError::config("client_cert and client_key must be set together (got only one)");
  }
  std::string cert_pem;
  std::string key_pem;
  if (settings_.client_cert_path) {
    try {
      cert_pem = read_text(*settings_.client_cert_path);
    } catch (const std::exception& e) {
      throw TransportError::config("read client_cert " + *settings_.client_cert_path + ": " + e.what());
    }
    try {
      key_pem = read_text(*settings_.client_key_path);
    } catch (const std::exception& e) {
      throw TransportError::config("read client_key " + *settings_.client_key_path + ": " + e.what());
    }
    // The identity is the certificate PEM, a newline and the key PEM; both halves must parse.
    const std::string joined = cert_pem + "\n" + key_pem;
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(joined.data(), int(joined.size())),
                                                  BIO_free);
    X509* cert = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr);
    std::unique_ptr<BIO, decltype(&BIO_free)> kbio(BIO_new_mem_buf(joined.data(), int(joined.size())),
                                                   BIO_free);
    EVP_PKEY* key = PEM_read_bio_PrivateKey(kbio.get(), nullptr, nullptr, nullptr);
    const bool ok = cert != nullptr && key != nullptr && X509_check_private_key(cert, key) == 1;
    X509_free(cert);
    EVP_PKEY_free(key);
    ERR_clear_error();
    if (!ok) {
      throw TransportError::config(
          "parse client identity PEM: no certificate and matching private key in the files");
    }
  }
  client_ = std::make_unique<HttpClient>(timeout_, std::move(roots), std::move(cert_pem),
                                         std::move(key_pem), true);
}

HttpsTransport::~HttpsTransport() = default;

void HttpsTransport::listen(InboundSender sender, std::stop_token stop) {
  if (!server_) {
    base::log::info("fenra_edge::transport::http",
                    "HTTPS transport in client-only mode; listener parking");
    std::mutex m;
    std::condition_variable_any cv;
    std::unique_lock lock(m);
    cv.wait(lock, stop, [] { return false; });
    return;
  }
  if (server_->dev_self_signed) {
    base::log::warn("fenra_edge::transport::http",
                    "DEV_ONLY: HTTPS transport configured with self-signed certificate \u2014 "
                    "MUST NOT be used in production (FenraEdge#23 \u00a71.0)",
                    {{"cert", server_->tls_cert_path}});
  }
  const TlsServerSettings tls = build_tls_server_config(*server_);
  std::optional<BearerSettings> bearer;
  if (!server_->mtls_required) bearer = server_->bearer;
  SocketAddr addr;
  try {
    addr = assembly::parse_socket_address(server_->listen_addr, "https_listen_addr");
  } catch (const std::exception& e) {
    throw TransportError::config(e.what());
  }
  serve_inbound(
      addr, &tls, server_->handshake_timeout, std::move(bearer), std::move(sender), stop, [&] {
        base::log::info("fenra_edge::transport::http", "HTTPS transport listening",
                        {{"addr", socket_addr_text(addr)}, {"mtls", server_->mtls_required}});
      });
}

SendOutcome HttpsTransport::send(std::string_view destination_key_id,
                                 std::span<const std::uint8_t> envelope_bytes) {
  return send_via(*client_, urls_, "HTTPS", destination_key_id, envelope_bytes);
}

HttpTransport::HttpTransport(std::string listen_addr, UrlMap urls,
                             std::chrono::milliseconds request_timeout)
    : listen_addr_(std::move(listen_addr)), urls_(std::move(urls)), timeout_(request_timeout) {
  client_ = std::make_unique<HttpClient>(timeout_, std::vector<std::vector<std::uint8_t>>{}, "",
                                         "", false);
}

HttpTransport::~HttpTransport() = default;

void HttpTransport::listen(InboundSender sender, std::stop_token stop) {
  SocketAddr addr;
  try {
    addr = assembly::parse_socket_address(listen_addr_, "listen address");
  } catch (const std::exception& e) {
    throw TransportError::config("bind " + listen_addr_ + ": " + e.what());
  }
  serve_inbound(addr, nullptr, {}, std::nullopt, std::move(sender), stop, [&] {
    base::log::info("fenra_edge::transport::http", "HTTP transport listening",
                    {{"addr", socket_addr_text(addr)}});
  });
}

SendOutcome HttpTransport::send(std::string_view destination_key_id,
                                std::span<const std::uint8_t> envelope_bytes) {
  return send_via(*client_, urls_, "HTTP", destination_key_id, envelope_bytes);
}

}  // namespace fenra::edge::http
