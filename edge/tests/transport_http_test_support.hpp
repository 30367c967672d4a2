#pragma once

// Tokens and certificates the HTTP transport tests make for themselves: an Ed25519 key from a
// seed byte (the same key the node of that seed byte registers), compact tokens it signs and
// self-signed certificates with chosen subject names; and a free loopback port to listen on.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "fenra/base/encoding.hpp"
#include "fenra/crypto/ed25519.hpp"

namespace fenra::edge::http::testing {

inline std::string b64url(std::string_view text) {
  return base::base64_encode(
      std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()),
      base::Base64Alphabet::kUrlSafe, base::Base64Padding::kUnpadded);
}

inline std::array<std::uint8_t, 32> seed_of(std::uint8_t byte) {
  std::array<std::uint8_t, 32> seed{};
  seed.fill(byte);
  return seed;
}

// A compact token signed by the Ed25519 key of `seed_byte`.
inline std::string token(std::uint8_t seed_byte, const std::string& header_json,
                  const std::string& claims_json) {
  const std::string input = b64url(header_json) + "." + b64url(claims_json);
  const auto key = crypto::ed25519_keypair_from_seed(seed_of(seed_byte));
  const auto sig = key.sign(std::span(reinterpret_cast<const std::uint8_t*>(input.data()), input.size()));
  return input + "." + base::base64_encode(sig, base::Base64Alphabet::kUrlSafe,
                                           base::Base64Padding::kUnpadded);
}

// A loopback port the kernel just chose as free, given back at once for a listener to take.
inline std::uint16_t free_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

// "127.0.0.1:{port}" with such a port.
inline std::string free_addr() { return "127.0.0.1:" + std::to_string(free_port()); }

inline std::int64_t now_s() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

inline std::string claims(const std::string& iss, std::int64_t exp, const std::string& extra = "") {
  return R"({"iss":")" + iss + R"(","sub":"edge","iat":)" + std::to_string(now_s() - 10) +
         R"(,"exp":)" + std::to_string(exp) + extra + "}";
}

using X509Ptr = std::unique_ptr<X509, decltype(&X509_free)>;

struct NameEntry {
  int nid;
  int type;  // MBSTRING_UTF8 or V_ASN1_PRINTABLESTRING
  std::string value;
  int set = -1;  // -1: a new RDN at the end; 0: joined to the last RDN
};

inline X509Ptr make_cert(std::uint8_t seed_byte, const std::vector<NameEntry>& names) {
  const auto seed = seed_of(seed_byte);
  EVP_PKEY* key = EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, seed.data(), 32);
  X509Ptr cert(X509_new(), X509_free);
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), 1);
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -60);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 3600);
  X509_NAME* name = X509_get_subject_name(cert.get());
  for (const NameEntry& e : names) {
    X509_NAME_add_entry_by_NID(name, e.nid, e.type,
                               reinterpret_cast<const unsigned char*>(e.value.c_str()), -1, -1,
                               e.set == 0 ? 1 : 0);
  }
  X509_set_issuer_name(cert.get(), name);
  X509_set_pubkey(cert.get(), key);
  X509_sign(cert.get(), key, nullptr);
  EVP_PKEY_free(key);
  return cert;
}


// The DER bytes of a certificate, as a TLS peer sends them.
inline std::vector<std::uint8_t> cert_der(X509* cert) {
  unsigned char* der = nullptr;
  const int len = i2d_X509(cert, &der);
  std::vector<std::uint8_t> out(der, der + (len > 0 ? len : 0));
  OPENSSL_free(der);
  return out;
}

// The PEM texts of a certificate and of the Ed25519 key of `seed_byte`.
inline std::string cert_pem(X509* cert) {
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), BIO_free);
  PEM_write_bio_X509(bio.get(), cert);
  char* data = nullptr;
  const long len = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, std::size_t(len));
}
inline std::string key_pem(std::uint8_t seed_byte) {
  const auto seed = seed_of(seed_byte);
  EVP_PKEY* key = EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, seed.data(), 32);
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), BIO_free);
  PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr);
  EVP_PKEY_free(key);
  char* data = nullptr;
  const long len = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, std::size_t(len));
}

}  // namespace fenra::edge::http::testing
