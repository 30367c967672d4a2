#pragma once

// Test chains shaped like an Android key attestation: a P-256 root, an intermediate below it,
// and an Ed25519 leaf signed by the intermediate that carries a Key Attestation extension with
// a chosen KeyDescription. Each call makes fresh keys; certificates are valid from an hour ago
// for a year unless told otherwise.

#include <openssl/evp.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace fenra::records::test {

using Bytes = std::vector<std::uint8_t>;

struct PkeyFree {
  void operator()(EVP_PKEY* key) const noexcept { EVP_PKEY_free(key); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;
struct CertFree {
  void operator()(X509* cert) const noexcept { X509_free(cert); }
};
using Cert = std::unique_ptr<X509, CertFree>;

inline Pkey p256_key() { return Pkey(EVP_EC_gen("P-256")); }
inline Pkey ed25519_key() { return Pkey(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519")); }

inline std::array<std::uint8_t, 32> raw_ed25519(EVP_PKEY* key) {
  std::array<std::uint8_t, 32> raw{};
  std::size_t size = raw.size();
  EVP_PKEY_get_raw_public_key(key, raw.data(), &size);
  return raw;
}

// DER of one element with a short or long definite length.
inline Bytes der(std::uint8_t tag, const Bytes& content) {
  Bytes out{tag};
  if (content.size() < 0x80) {
    out.push_back(static_cast<std::uint8_t>(content.size()));
  } else {
    out.push_back(0x82);
    out.push_back(static_cast<std::uint8_t>(content.size() >> 8));
    out.push_back(static_cast<std::uint8_t>(content.size()));
  }
  out.insert(out.end(), content.begin(), content.end());
  return out;
}

// KeyDescription { version 200, level, keyMint version 200, keyMint level (the same level
// unless given), challenge, uniqueId "", two empty authorization lists }.
inline Bytes key_description(std::uint8_t security_level, const Bytes& challenge = {},
                             std::optional<std::uint8_t> key_mint_level = std::nullopt) {
  Bytes fields;
  for (const Bytes& field : {der(0x02, {0x00, 0xc8}), der(0x0a, {security_level}),
                             der(0x02, {0x00, 0xc8}),
                             der(0x0a, {key_mint_level.value_or(security_level)}),
                             der(0x04, challenge), der(0x04, {}), der(0x30, {}), der(0x30, {})}) {
    fields.insert(fields.end(), field.begin(), field.end());
  }
  return der(0x30, fields);
}

struct CertShape {
  std::string subject;
  EVP_PKEY* key = nullptr;         // the subject key
  X509* issuer = nullptr;          // none: self-signed
  EVP_PKEY* issuer_key = nullptr;  // signs the certificate
  bool ca = false;
  std::optional<Bytes> attestation;  // the Key Attestation extension's content
  std::optional<Bytes> second_attestation;  // a later extension with the same identifier
  const EVP_MD* digest = nullptr;           // none: SHA-256 (Ed25519 takes none)
  long not_before_seconds = -3600;   // from now
  long not_after_seconds = 365L * 86'400;
};

inline Cert make_cert(const CertShape& shape) {
  static long serial = 1;
  Cert cert(X509_new());
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial++);
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), shape.not_before_seconds);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), shape.not_after_seconds);
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(shape.subject.c_str()), -1, -1,
                             0);
  X509_set_issuer_name(cert.get(), shape.issuer ? X509_get_subject_name(shape.issuer) : name);
  X509_set_pubkey(cert.get(), shape.key);
  X509V3_CTX ctx;
  X509V3_set_ctx(&ctx, shape.issuer ? shape.issuer : cert.get(), cert.get(), nullptr, nullptr, 0);
  X509_EXTENSION* basic = X509V3_EXT_conf_nid(nullptr, &ctx, NID_basic_constraints,
                                              shape.ca ? "critical,CA:TRUE" : "CA:FALSE");
  X509_add_ext(cert.get(), basic, -1);
  X509_EXTENSION_free(basic);
  if (shape.ca) {
    X509_EXTENSION* usage =
        X509V3_EXT_conf_nid(nullptr, &ctx, NID_key_usage, "critical,keyCertSign");
    X509_add_ext(cert.get(), usage, -1);
    X509_EXTENSION_free(usage);
  }
  for (const std::optional<Bytes>* value : {&shape.attestation, &shape.second_attestation}) {
    if (!*value) continue;
    ASN1_OBJECT* oid = OBJ_txt2obj("1.3.6.1.4.1.11129.2.1.17", 1);
    ASN1_OCTET_STRING* data = ASN1_OCTET_STRING_new();
    ASN1_OCTET_STRING_set(data, (*value)->data(), static_cast<int>((*value)->size()));
    X509_EXTENSION* ext = X509_EXTENSION_create_by_OBJ(nullptr, oid, 0, data);
    X509_add_ext(cert.get(), ext, -1);
    X509_EXTENSION_free(ext);
    ASN1_OCTET_STRING_free(data);
    ASN1_OBJECT_free(oid);
  }
  EVP_PKEY* signer = shape.issuer_key ? shape.issuer_key : shape.key;
  const bool ed = EVP_PKEY_id(signer) == EVP_PKEY_ED25519;
  const EVP_MD* digest = ed ? nullptr : shape.digest ? shape.digest : EVP_sha256();
  if (X509_sign(cert.get(), signer, digest) == 0) {
    throw std::runtime_error("test certificate did not sign");
  }
  return cert;
}

inline Bytes der_of(X509* cert) {
  unsigned char* out = nullptr;
  const int size = i2d_X509(cert, &out);
  Bytes bytes(out, out + size);
  OPENSSL_free(out);
  return bytes;
}

// A root, an intermediate and a leaf for `leaf_key` with `attestation` as its extension.
struct AttestationChain {
  Pkey root_key = p256_key();
  Pkey intermediate_key = p256_key();
  Cert root;
  Cert intermediate;
  Cert leaf;

  AttestationChain(EVP_PKEY* leaf_key, std::optional<Bytes> attestation,
                   long leaf_not_after_seconds = 365L * 86'400) {
    root = make_cert({"Test Attestation Root", root_key.get(), nullptr, nullptr, true, {}});
    intermediate = make_cert({"Test Attestation Intermediate", intermediate_key.get(), root.get(),
                              root_key.get(), true, {}});
    CertShape leaf_spec{"Android Keystore Key", leaf_key, intermediate.get(),
                       intermediate_key.get(), false,    std::move(attestation)};
    leaf_spec.not_after_seconds = leaf_not_after_seconds;
    leaf = make_cert(leaf_spec);
  }
  Bytes root_der() const { return der_of(root.get()); }
  Bytes intermediate_der() const { return der_of(intermediate.get()); }
  Bytes leaf_der() const { return der_of(leaf.get()); }
};

}  // namespace fenra::records::test
