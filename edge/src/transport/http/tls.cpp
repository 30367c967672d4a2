// TLS settings of the HTTPS transport: option validation, PEM reading, the development
// self-signed pair, the server context and the client-certificate check of mTLS.

#include "transport/http/tls.hpp"

#include <arpa/inet.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>

#include <charconv>
#include <cstring>
#include <cstdio>
#include <fstream>
#include <future>
#include <sstream>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <variant>

#include "fenra/base/json/utf8.hpp"
#include "fenra/base/log.hpp"
#include "fenra/edge/error.hpp"

namespace fenra::edge::http {
namespace {

constexpr std::string_view kTarget = "fenra_edge::transport::http";

std::string ssl_error_text() {
  unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return "unknown TLS library error";
  char buf[256];
  ERR_error_string_n(code, buf, sizeof buf);
  return buf;
}

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error(std::strerror(errno));
  std::ostringstream out;
  out << in.rdbuf();
  if (in.bad()) throw std::runtime_error("read failed");
  return out.str();
}

struct Pem {
  std::string name;
  std::vector<std::uint8_t> der;
};

// Every PEM block of the text, in order. Throws std::runtime_error on a malformed block.
std::vector<Pem> pem_blocks(const std::string& text) {
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(text.data(), int(text.size())),
                                                BIO_free);
  std::vector<Pem> blocks;
  for (;;) {
    char* name = nullptr;
    char* header = nullptr;
    unsigned char* data = nullptr;
    long len = 0;
    if (PEM_read_bio(bio.get(), &name, &header, &data, &len) != 1) {
      unsigned long code = ERR_peek_last_error();
      if (ERR_GET_REASON(code) == PEM_R_NO_START_LINE) {
        ERR_clear_error();
        break;
      }
      throw std::runtime_error(ssl_error_text());
    }
    blocks.push_back(Pem{name, std::vector<std::uint8_t>(data, data + len)});
    OPENSSL_free(name);
    OPENSSL_free(header);
    OPENSSL_free(data);
  }
  return blocks;
}

using X509Ptr = std::unique_ptr<X509, decltype(&X509_free)>;
using PkeyPtr = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;

X509Ptr parse_der_cert(const std::vector<std::uint8_t>& der) {
  const unsigned char* p = der.data();
  X509Ptr cert(d2i_X509(nullptr, &p, long(der.size())), X509_free);
  if (!cert) throw std::runtime_error(ssl_error_text());
  return cert;
}

void write_private(const std::string& path, const std::string& text) {
  std::FILE* f = std::fopen(path.c_str(), "wb");
  if (f == nullptr) throw std::runtime_error(std::strerror(errno));
  ::chmod(path.c_str(), 0600);  // the key is a secret even in development
  const bool ok = std::fwrite(text.data(), 1, text.size(), f) == text.size();
  if (std::fclose(f) != 0 || !ok) throw std::runtime_error(std::strerror(errno));
}

std::string bio_text(BIO* bio) {
  char* data = nullptr;
  long len = BIO_get_mem_data(bio, &data);
  return std::string(data, std::size_t(len));
}

}  // namespace

std::string socket_addr_text(const SocketAddr& addr) {
  return (addr.v6 ? "[" + addr.host + "]" : addr.host) + ":" + std::to_string(addr.port);
}

DevCertPaths generate_dev_self_signed(const std::string& out_dir, std::string_view name,
                                      std::string_view subject_alt_name,
                                      std::span<const std::uint8_t, 32> key_seed) {
  PkeyPtr key(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, key_seed.data(), 32),
              EVP_PKEY_free);
  if (!key) throw TransportError::config("dev self-signed key pair: " + ssl_error_text());

  X509Ptr cert(X509_new(), X509_free);
  const std::string san(subject_alt_name);
  unsigned char ip[16];
  const bool is_ip = inet_pton(AF_INET, san.c_str(), ip) == 1 || inet_pton(AF_INET6, san.c_str(), ip) == 1;
  const std::string san_ext = (is_ip ? "IP:" : "DNS:") + san;
  unsigned char serial[16];
  for (std::size_t i = 0; i < sizeof serial; ++i) serial[i] = key_seed[i] ^ 0x5a;
  serial[0] &= 0x7f;
  std::unique_ptr<BIGNUM, decltype(&BN_free)> bn(BN_bin2bn(serial, sizeof serial, nullptr), BN_free);
  X509_NAME* subject = cert ? X509_get_subject_name(cert.get()) : nullptr;
  std::unique_ptr<X509_EXTENSION, decltype(&X509_EXTENSION_free)> ext(
      X509V3_EXT_conf_nid(nullptr, nullptr, NID_subject_alt_name, san_ext.c_str()),
      X509_EXTENSION_free);
  if (!cert || !bn || subject == nullptr || !ext || X509_set_version(cert.get(), 2) != 1 ||
      BN_to_ASN1_INTEGER(bn.get(), X509_get_serialNumber(cert.get())) == nullptr ||
      X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600) == nullptr ||
      X509_gmtime_adj(X509_getm_notAfter(cert.get()), 365L * 24 * 3600) == nullptr ||
      X509_NAME_add_entry_by_NID(subject, NID_commonName, MBSTRING_UTF8,
                                 reinterpret_cast<const unsigned char*>(san.c_str()), -1, -1,
                                 0) != 1 ||
      X509_set_issuer_name(cert.get(), subject) != 1 || X509_add_ext(cert.get(), ext.get(), -1) != 1 ||
      X509_set_pubkey(cert.get(), key.get()) != 1) {
    throw TransportError::config("dev self-signed certificate parameters: " + ssl_error_text());
  }
  if (X509_sign(cert.get(), key.get(), nullptr) <= 0) {
    throw TransportError::config("dev self-signed certificate signing: " + ssl_error_text());
  }
  std::unique_ptr<BIO, decltype(&BIO_free)> cert_bio(BIO_new(BIO_s_mem()), BIO_free);
  std::unique_ptr<BIO, decltype(&BIO_free)> key_bio(BIO_new(BIO_s_mem()), BIO_free);
  if (PEM_write_bio_X509(cert_bio.get(), cert.get()) != 1 ||
      PEM_write_bio_PrivateKey(key_bio.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) != 1) {
    throw TransportError::config("dev self-signed PEM encoding: " + ssl_error_text());
  }
  std::string base = out_dir;
  if (!base.empty() && base.back() != '/') base += '/';
  DevCertPaths paths{base + "dev-self-signed-" + std::string(name) + "-cert.pem",
                     base + "dev-self-signed-" + std::string(name) + "-key.pem"};
  try {
    std::ofstream out(paths.cert_path, std::ios::binary | std::ios::trunc);
    if (!out) throw std::runtime_error(std::strerror(errno));
    out << bio_text(cert_bio.get());
    out.close();
    if (!out) throw std::runtime_error("write failed");
  } catch (const std::exception& e) {
    throw TransportError::config("write dev cert " + paths.cert_path + ": " + e.what());
  }
  try {
    write_private(paths.key_path, bio_text(key_bio.get()));
  } catch (const std::exception& e) {
    throw TransportError::config("write dev key " + paths.key_path + ": " + e.what());
  }
  return paths;
}

std::vector<std::vector<std::uint8_t>> read_cert_chain(const std::string& path) {
  std::string text;
  try {
    text = read_file(path);
  } catch (const std::exception& e) {
    throw TransportError::config("read cert chain " + path + ": " + e.what());
  }
  std::vector<std::vector<std::uint8_t>> out;
  try {
    for (Pem& block : pem_blocks(text)) {
      if (block.name != "CERTIFICATE") continue;
      (void)parse_der_cert(block.der);
      out.push_back(std::move(block.der));
    }
  } catch (const std::exception& e) {
    throw TransportError::config(std::string("parse cert chain PEM: ") + e.what());
  }
  if (out.empty()) throw TransportError::config("no certificates parsed from " + path);
  return out;
}

std::optional<std::string> client_cert_identity_name(const X509_name_st* subject) {
  if (subject == nullptr) return std::nullopt;
  for (int nid : {NID_commonName, NID_pkcs9_emailAddress}) {
    for (int i = 0; i < X509_NAME_entry_count(subject); ++i) {
      const X509_NAME_ENTRY* entry = X509_NAME_get_entry(subject, i);
      if (OBJ_obj2nid(X509_NAME_ENTRY_get_object(entry)) != nid) continue;
      const ASN1_STRING* value = X509_NAME_ENTRY_get_data(entry);
      if (ASN1_STRING_type(value) != V_ASN1_UTF8STRING) continue;
      std::string text(reinterpret_cast<const char*>(ASN1_STRING_get0_data(value)),
                       std::size_t(ASN1_STRING_length(value)));
      if (!base::json::is_valid_utf8(text)) continue;
      return text;
    }
  }
  return std::nullopt;
}

std::optional<std::array<std::uint8_t, 32>> run_blocking_key_lookup(
    std::shared_ptr<const DirectoryVerifier> directory, const std::string& key_id) {
  // The lookup gets a thread of its own so a slow directory holds only this handshake's wait,
  // never a thread that other connections' I/O needs beyond this one.
  std::promise<std::optional<std::array<std::uint8_t, 32>>> promise;
  auto result = promise.get_future();
  try {
    std::thread([directory = std::move(directory), key_id, promise = std::move(promise)]() mutable {
      try {
        promise.set_value(directory->lookup_public_key(key_id));
      } catch (...) {
        promise.set_exception(std::current_exception());
      }
    }).detach();
  } catch (const std::system_error& e) {
    throw LookupThreadFailure(std::string("key lookup thread: ") + e.what());
  }
  return result.get();
}

namespace {

// Name and key of a client certificate, or the reason they cannot be read.
struct CertIdentity {
  std::string name;
  std::array<std::uint8_t, 32> key{};
};

std::variant<CertIdentity, std::string> read_cert_identity(std::span<const std::uint8_t> der) {
  const unsigned char* p = der.data();
  X509Ptr cert(d2i_X509(nullptr, &p, long(der.size())), X509_free);
  if (!cert) return "x509 parse: " + ssl_error_text();
  if (p != der.data() + der.size()) return std::string("x509 parse: trailing bytes after the certificate");
  std::optional<std::string> name = client_cert_identity_name(X509_get_subject_name(cert.get()));
  if (!name) return std::string("no CN RDN in subject");
  // The SPKI as written: the algorithm OID and the key bit string, whatever the library makes
  // of the key itself.
  ASN1_OBJECT* alg = nullptr;
  const unsigned char* key_bytes = nullptr;
  int key_len = 0;
  if (X509_PUBKEY_get0_param(&alg, &key_bytes, &key_len, nullptr,
                             X509_get_X509_PUBKEY(cert.get())) != 1 ||
      alg == nullptr) {
    return "x509 parse: " + ssl_error_text();
  }
  if (OBJ_obj2nid(alg) != NID_ED25519) {
    char oid[128] = {0};
    OBJ_obj2txt(oid, sizeof oid, alg, 1);
    return "client cert SPKI algorithm " + std::string(oid) + " is not Ed25519 (1.3.101.112)";
  }
  if (key_len != 32) {
    return "client cert Ed25519 SPKI key length " + std::to_string(key_len) + " != 32";
  }
  CertIdentity out{std::move(*name)};
  std::memcpy(out.key.data(), key_bytes, 32);
  return out;
}

}  // namespace

std::optional<std::string> verify_client_certificate(
    const std::shared_ptr<const DirectoryVerifier>& directory,
    std::span<const std::uint8_t> certificate_der) {
  std::variant<CertIdentity, std::string> read = read_cert_identity(certificate_der);
  ERR_clear_error();
  if (auto* failure = std::get_if<std::string>(&read)) return "federation cn parse: " + *failure;
  const CertIdentity& presented = std::get<CertIdentity>(read);
  std::optional<std::array<std::uint8_t, 32>> known;
  try {
    known = run_blocking_key_lookup(directory, presented.name);
  } catch (const LookupThreadFailure&) {
    throw;
  } catch (const std::exception& e) {
    return std::string("directory error: ") + e.what();
  }
  if (!known) return "client cert CN=" + presented.name + " not in federation_keys directory";
  if (*known != presented.key) {
    return "client cert CN=" + presented.name +
           ": SPKI does not match federation_keys.pubkey_ed25519_base64";
  }
  return std::nullopt;
}

struct TlsServerSettings::State {
  SSL_CTX* ctx = nullptr;
  std::optional<FederationCnVerifier> verifier;  // under mTLS
  ~State() { SSL_CTX_free(ctx); }
};

ssl_ctx_st* TlsServerSettings::native() const { return state ? state->ctx : nullptr; }

namespace {

int verify_callback(X509_STORE_CTX* store, void* arg) {
  auto* state = static_cast<TlsServerSettings::State*>(arg);
  X509* leaf = X509_STORE_CTX_get0_cert(store);
  unsigned char* der = nullptr;
  const int len = leaf == nullptr ? -1 : i2d_X509(leaf, &der);
  std::optional<std::string> refusal;
  try {
    refusal = len < 0 ? std::optional<std::string>("federation cn parse: x509 parse: no certificate")
                      : state->verifier->verify(
                            std::span<const std::uint8_t>(der, std::size_t(len)));
  } catch (const LookupThreadFailure& e) {
    refusal = e.what();  // an internal fault: the connection is not accepted either
  }
  OPENSSL_free(der);
  if (!refusal) return 1;
  base::log::warn(kTarget, "HTTPS client certificate refused", {{"reason", *refusal}});
  X509_STORE_CTX_set_error(store, X509_V_ERR_APPLICATION_VERIFICATION);
  return 0;
}

}  // namespace

TlsServerSettings build_tls_server_config(const HttpServerConfig& config) {
  std::vector<std::vector<std::uint8_t>> chain = read_cert_chain(config.tls_cert_path);
  std::string key_text;
  try {
    key_text = read_file(config.tls_key_path);
  } catch (const std::exception& e) {
    throw TransportError::config("read tls key " + config.tls_key_path + ": " + e.what());
  }
  PkeyPtr key(nullptr, EVP_PKEY_free);
  try {
    for (const Pem& block : pem_blocks(key_text)) {
      if (block.name != "PRIVATE KEY" && block.name != "RSA PRIVATE KEY" &&
          block.name != "EC PRIVATE KEY") {
        continue;
      }
      const unsigned char* p = block.der.data();
      key.reset(d2i_AutoPrivateKey(nullptr, &p, long(block.der.size())));
      if (!key) throw std::runtime_error(ssl_error_text());
      break;
    }
  } catch (const std::exception& e) {
    throw TransportError::config(std::string("parse private key PEM: ") + e.what());
  }
  if (!key) throw TransportError::config("no private key found in " + config.tls_key_path);

  auto state = std::make_shared<TlsServerSettings::State>();
  state->ctx = SSL_CTX_new(TLS_server_method());
  if (state->ctx == nullptr) {
    throw TransportError::config("TLS server context: " + ssl_error_text());
  }
  SSL_CTX_set_min_proto_version(state->ctx, TLS1_2_VERSION);
  if (config.mtls_required) {
    std::shared_ptr<const DirectoryVerifier> directory = config.directory;
    if (!directory && config.bearer) directory = config.bearer->directory;
    if (!directory) {
      throw TransportError::config(
          "mtls_required=true requires HttpServerConfig::directory to be set (the federation "
          "directory used to resolve client cert CN \u2192 pubkey)");
    }
    std::optional<std::vector<std::vector<std::uint8_t>>> ca_pool;
    if (config.client_ca_path) ca_pool = read_cert_chain(*config.client_ca_path);
    state->verifier.emplace(std::move(directory), std::move(ca_pool));
    SSL_CTX_set_verify(state->ctx, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
    SSL_CTX_set_cert_verify_callback(state->ctx, verify_callback, state.get());
  }
  try {
    X509Ptr leaf = parse_der_cert(chain.front());
    if (SSL_CTX_use_certificate(state->ctx, leaf.get()) != 1) throw std::runtime_error(ssl_error_text());
    for (std::size_t i = 1; i < chain.size(); ++i) {
      X509Ptr link = parse_der_cert(chain[i]);
      if (SSL_CTX_add1_chain_cert(state->ctx, link.get()) != 1) {
        throw std::runtime_error(ssl_error_text());
      }
    }
    if (SSL_CTX_use_PrivateKey(state->ctx, key.get()) != 1 ||
        SSL_CTX_check_private_key(state->ctx) != 1) {
      throw std::runtime_error(ssl_error_text());
    }
  } catch (const std::exception& e) {
    throw TransportError::config(std::string("install server certificate: ") + e.what());
  }
  return TlsServerSettings{std::move(state)};
}

}  // namespace fenra::edge::http
