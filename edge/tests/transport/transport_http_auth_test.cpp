// Peer checks and TLS settings of the HTTPS transport: the bearer token against a real
// directory, the client-certificate name and key pin, the option validation and the PEM
// readers. Certificates are made here with OpenSSL, never fetched.

#include <gtest/gtest.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "edge/tests/edge_test_support.hpp"
#include "fenra/base/encoding.hpp"
#include "fenra/crypto/ed25519.hpp"
#include "fenra/edge/directory_verifier.hpp"
#include "fenra/edge/error.hpp"
#include "fenra/edge/transport/http/http_transport.hpp"
#include "fenra/testing/temp_dir.hpp"
#include "transport/http/tls.hpp"
#include "edge/tests/transport_http_test_support.hpp"

namespace fenra::edge::http {
namespace {

using namespace http::testing;

// A directory of two registered nodes (seeds 7 and 9); the directory throwing for one key.
struct Directory : ::testing::Test {
  void SetUp() override {
    store = edge::testing::open_store(edge::testing::Backend::Memory);
    a = edge::testing::make_node(7, *store->directory);
    b = edge::testing::make_node(9, *store->directory);
    directory = std::make_shared<StoreDirectoryVerifier>(store->directory);
  }
  std::unique_ptr<edge::testing::Store> store;
  edge::testing::Node a;
  edge::testing::Node b;
  std::shared_ptr<const DirectoryVerifier> directory;
};

class FailingDirectory final : public DirectoryVerifier {
 public:
  records::VerifyOutcome verify_hybrid_via_directory(std::span<const std::uint8_t>,
                                                     std::string_view, std::string_view,
                                                     std::optional<std::string_view>,
                                                     records::HybridPolicy,
                                                     std::optional<std::chrono::nanoseconds>) const override {
    throw std::logic_error("unused");
  }
  std::vector<AccordHolderKey> list_accord_holders() const override { return {}; }
  std::optional<std::array<std::uint8_t, 32>> lookup_public_key(std::string_view) const override {
    throw std::runtime_error("lookup_public_key: database is locked");
  }
};

using BearerTest = Directory;

TEST_F(BearerTest, TokensAreAcceptedOnlyWhenTheDirectoryKeySignedThemForItsOwnKid) {
  const std::string ed = R"({"alg":"EdDSA","typ":"JWT","kid":")";
  const std::string good_header = ed + a.key_id + R"("})";
  const std::string hs_header = R"({"alg":"HS256","kid":")" + a.key_id + R"("})";
  const std::int64_t now = 1'900'000'000;  // the check's clock, fixed here
  const std::int64_t exp = now + 300;
  struct Case {
    const char* name;
    std::optional<std::string> header;
    std::optional<std::string> audience;
    std::string expect;  // empty: accepted as a.key_id
  };
  const std::string good = token(7, good_header, claims(a.key_id, exp));
  std::string tampered = good;
  tampered[good.find('.') + 3] ^= 1;  // one claims character changed after signing
  const std::vector<Case> cases = {
      {"valid", "Bearer " + good, std::nullopt, ""},
      {"absent", std::nullopt, std::nullopt, "missing Authorization header"},
      {"non-ascii", "Bearer \x80" + good, std::nullopt, "Authorization header not ASCII"},
      {"lower-case scheme", "bearer " + good, std::nullopt,
       "Authorization header missing Bearer scheme"},
      {"no space", "Bearer", std::nullopt, "Authorization header missing Bearer scheme"},
      {"empty token", "Bearer ", std::nullopt, "jwt header decode: "},
      {"tab is ascii enough", "Bearer \t" + good, std::nullopt, "jwt header decode: "},
      {"no kid", "Bearer " + token(7, R"({"alg":"EdDSA"})", claims(a.key_id, exp)), std::nullopt,
       "jwt header missing kid"},
      {"kid not text", "Bearer " + token(7, R"({"alg":"EdDSA","kid":7})", claims(a.key_id, exp)),
       std::nullopt, "jwt header decode: "},
      {"unknown kid", "Bearer " + token(7, ed + R"(fk_nobody"})", claims("fk_nobody", exp)),
       std::nullopt, "federation_keys row missing for kid=fk_nobody"},
      {"wrong key", "Bearer " + token(9, good_header, claims(a.key_id, exp)), std::nullopt,
       "jwt decode: invalid signature"},
      {"tampered claims", "Bearer " + tampered, std::nullopt, "jwt decode: "},
      {"hmac algorithm", "Bearer " + token(7, hs_header, claims(a.key_id, exp)), std::nullopt,
       "jwt decode: algorithm is not EdDSA"},
      {"wrong issuer", "Bearer " + token(7, good_header, claims(b.key_id, exp)), std::nullopt,
       "jwt iss=" + b.key_id + " does not match kid=" + a.key_id},
      {"expired 59s ago", "Bearer " + token(7, good_header, claims(a.key_id, now - 59)),
       std::nullopt, ""},
      {"expired 60s ago", "Bearer " + token(7, good_header, claims(a.key_id, now - 60)),
       std::nullopt, ""},
      {"expired 61s ago", "Bearer " + token(7, good_header, claims(a.key_id, now - 61)),
       std::nullopt, "jwt decode: token expired"},
      {"no sub", "Bearer " + token(7, good_header, R"({"iss":")" + a.key_id + R"(","iat":1,"exp":)" + std::to_string(exp) + "}"),
       std::nullopt, "jwt decode: missing required claim `sub`"},
      {"no iat", "Bearer " + token(7, good_header, R"({"iss":")" + a.key_id + R"(","sub":"s","exp":)" + std::to_string(exp) + "}"),
       std::nullopt, "jwt decode: missing required claim `iat`"},
      {"any aud without audience", "Bearer " + token(7, good_header, claims(a.key_id, exp, R"(,"aud":"x")")),
       std::nullopt, ""},
      {"aud array", "Bearer " + token(7, good_header, claims(a.key_id, exp, R"(,"aud":["x"])")),
       std::nullopt, "jwt decode: claim `aud` is not a string"},
      {"audience matches", "Bearer " + token(7, good_header, claims(a.key_id, exp, R"(,"aud":"X")")),
       "X", ""},
      {"audience differs", "Bearer " + token(7, good_header, claims(a.key_id, exp, R"(,"aud":"Y")")),
       "X", "jwt decode: invalid audience"},
      {"audience absent", "Bearer " + token(7, good_header, claims(a.key_id, exp)), "X",
       "jwt decode: invalid audience"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const BearerOutcome out = authorize_bearer(
        c.header ? std::optional<std::string_view>(*c.header) : std::nullopt,
        BearerSettings{c.audience, directory}, now);
    if (c.expect.empty()) {
      EXPECT_EQ(out.key_id, a.key_id) << out.refusal;
    } else {
      EXPECT_FALSE(out.key_id);
      EXPECT_TRUE(out.refusal.starts_with(c.expect)) << out.refusal;
    }
  }
}

TEST_F(BearerTest, ADirectoryFailureRefusesTheToken) {
  const std::string t = token(7, R"({"alg":"EdDSA","kid":")" + a.key_id + R"("})",
                              claims(a.key_id, now_s() + 60));
  const std::string header = "Bearer " + t;
  const BearerOutcome out =
      authorize_bearer(header, BearerSettings{std::nullopt, std::make_shared<FailingDirectory>()});
  EXPECT_FALSE(out.key_id);
  EXPECT_EQ(out.refusal, "directory lookup_public_key: lookup_public_key: database is locked");
}

// --- client certificates ---

TEST(ClientCertName, TheFirstUtf8CommonNameWinsThenTheFirstUtf8Email) {
  constexpr int kUtf8 = V_ASN1_UTF8STRING;  // stored as given (emailAddress would be coerced to IA5)
  constexpr int kPrintable = V_ASN1_PRINTABLESTRING;
  struct Case {
    const char* name;
    std::vector<NameEntry> entries;
    std::optional<std::string> expect;
  };
  const std::vector<Case> cases = {
      {"email only", {{NID_pkcs9_emailAddress, kUtf8, "fk_mail"}}, "fk_mail"},
      {"printable CN skipped",
       {{NID_commonName, kPrintable, "fkprint"}, {NID_pkcs9_emailAddress, kUtf8, "fk_mail"}},
       "fk_mail"},
      {"two CNs", {{NID_commonName, kUtf8, "fk_one"}, {NID_commonName, kUtf8, "fk_two"}},
       "fk_one"},
      {"CN in a later RDN beats an earlier email",
       {{NID_pkcs9_emailAddress, kUtf8, "fk_mail"}, {NID_organizationName, kUtf8, "org"},
        {NID_commonName, kUtf8, "fk_cn"}},
       "fk_cn"},
      {"CN inside a multi-valued RDN",
       {{NID_organizationName, kUtf8, "org"}, {NID_commonName, kUtf8, "fk_multi", 0}},
       "fk_multi"},
      {"no UTF8String at all",
       {{NID_commonName, kPrintable, "abc"}, {NID_pkcs9_emailAddress, V_ASN1_IA5STRING, "a@b"}},
       std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    X509Ptr cert = make_cert(3, c.entries);
    EXPECT_EQ(client_cert_identity_name(X509_get_subject_name(cert.get())), c.expect);
  }
}

TEST_F(BearerTest, AClientCertificateIsAcceptedOnlyForTheKeyItsNameHasInTheDirectory) {
  struct Case {
    const char* name;
    std::uint8_t seed;
    std::string cn;
    std::optional<std::string> expect;
  };
  const std::vector<Case> cases = {
      {"own key under own name", 7, a.key_id, std::nullopt},
      {"other node's name", 7, b.key_id,
       "client cert CN=" + b.key_id + ": SPKI does not match federation_keys.pubkey_ed25519_base64"},
      {"name not in the directory", 7, "fk_stranger",
       std::string("client cert CN=fk_stranger not in federation_keys directory")},
      {"no usable name", 7, "", std::string("federation cn parse: no CN RDN in subject")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<NameEntry> names;
    if (!c.cn.empty()) names.push_back({NID_commonName, MBSTRING_UTF8, c.cn});
    X509Ptr cert = make_cert(c.seed, names);
    EXPECT_EQ(verify_client_certificate(directory, cert_der(cert.get())), c.expect);
  }
  X509Ptr cert = make_cert(7, {{NID_commonName, MBSTRING_UTF8, a.key_id}});
  EXPECT_EQ(verify_client_certificate(std::make_shared<FailingDirectory>(), cert_der(cert.get())),
            "directory error: lookup_public_key: database is locked");
}

// A certificate named `cn` whose subject key is not an Ed25519 key of 32 bytes: a P-256 key, or
// the Ed25519 OID over `ed25519_key_bytes` raw bytes. Self-signed with the Ed25519 key of seed 7.
X509Ptr odd_key_cert(const std::string& cn, std::size_t ed25519_key_bytes) {
  X509Ptr cert = make_cert(7, {{NID_commonName, MBSTRING_UTF8, cn}});
  if (ed25519_key_bytes == 0) {
    EVP_PKEY* p256 = EVP_EC_gen("P-256");
    X509_set_pubkey(cert.get(), p256);
    EVP_PKEY_free(p256);
  } else {
    auto* bits = static_cast<unsigned char*>(OPENSSL_malloc(ed25519_key_bytes));
    std::memset(bits, 0x42, ed25519_key_bytes);
    X509_PUBKEY_set0_param(X509_get_X509_PUBKEY(cert.get()), OBJ_nid2obj(NID_ED25519),
                           V_ASN1_UNDEF, nullptr, bits, int(ed25519_key_bytes));
  }
  const auto seed = seed_of(7);
  EVP_PKEY* signer = EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, seed.data(), 32);
  X509_sign(cert.get(), signer, nullptr);
  EVP_PKEY_free(signer);
  return cert;
}

TEST_F(BearerTest, ACertificateThatDoesNotParseAsAnEd25519NameRefusesAsAParseFailure) {
  const X509Ptr p256 = odd_key_cert(a.key_id, 0);
  const X509Ptr long_key = odd_key_cert(a.key_id, 33);
  EXPECT_EQ(verify_client_certificate(directory, cert_der(p256.get())),
            "federation cn parse: client cert SPKI algorithm 1.2.840.10045.2.1 is not Ed25519 "
            "(1.3.101.112)");
  EXPECT_EQ(verify_client_certificate(directory, cert_der(long_key.get())),
            "federation cn parse: client cert Ed25519 SPKI key length 33 != 32");
  const std::vector<std::uint8_t> not_a_certificate = {0x30, 0x03, 0x02, 0x01, 0x05, 0xff};
  EXPECT_TRUE(verify_client_certificate(directory, not_a_certificate)
                  ->starts_with("federation cn parse: x509 parse: "));
  // A PrintableString name alone is no name: refused before any key is looked at.
  const X509Ptr printable = make_cert(7, {{NID_commonName, V_ASN1_PRINTABLESTRING, "abc"}});
  EXPECT_EQ(verify_client_certificate(directory, cert_der(printable.get())),
            "federation cn parse: no CN RDN in subject");
}

TEST_F(BearerTest, ConcurrentLookupsEachGetTheirOwnAnswer) {
  std::vector<std::thread> threads;
  std::vector<std::optional<std::array<std::uint8_t, 32>>> got(10);
  for (int i = 0; i < 10; ++i) {
    threads.emplace_back([&, i] {
      got[i] = run_blocking_key_lookup(directory, i % 2 == 0 ? a.key_id : "fk_missing");
    });
  }
  for (auto& t : threads) t.join();
  const auto a_key = crypto::ed25519_keypair_from_seed(seed_of(7)).public_key();
  for (int i = 0; i < 10; ++i) {
    if (i % 2 == 0) {
      EXPECT_EQ(got[i], a_key);
    } else {
      EXPECT_FALSE(got[i]);
    }
  }
}

// --- options and PEM files ---

using test_support::TempDir;

std::string slurp(const std::string& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(HttpsOptions, TheDevPairLoadsAndTheServerSettingsRefuseBrokenFiles) {
  TempDir dir;
  const DevCertPaths dev =
      generate_dev_self_signed(dir.path().string(), "edge-a", "127.0.0.1", seed_of(5));
  EXPECT_EQ(dev.cert_path, dir.file("dev-self-signed-edge-a-cert.pem"));
  EXPECT_EQ(std::filesystem::status(dev.key_path).permissions() & std::filesystem::perms::group_read,
            std::filesystem::perms::none);
  EXPECT_EQ(read_cert_chain(dev.cert_path).size(), 1u);

  try {
    (void)generate_dev_self_signed(dir.file("no-such-dir"), "x", "localhost", seed_of(5));
    ADD_FAILURE() << "wrote into a missing folder";
  } catch (const TransportError& e) {
    EXPECT_TRUE(std::string(e.what()).starts_with(
        "transport configuration error: write dev cert " + dir.file("no-such-dir") +
        "/dev-self-signed-x-cert.pem: "))
        << e.what();
  }

  HttpServerConfig config{"127.0.0.1:1", dev.cert_path, dev.key_path};
  EXPECT_NE(build_tls_server_config(config).native(), nullptr);

  auto refusal = [&](HttpServerConfig c) {
    try {
      (void)build_tls_server_config(c);
    } catch (const TransportError& e) {
      EXPECT_EQ(e.kind(), TransportError::Kind::Config);
      return std::string(e.what());
    }
    return std::string("accepted");
  };
  const std::string cert_text = slurp(dev.cert_path);
  const std::string key_text = slurp(dev.key_path);
  const std::string cert_as_key = dir.write_text("cert-as-key.pem", cert_text);
  const std::string key_as_cert = dir.write_text("key-as-cert.pem", key_text);
  const std::string bad =
      dir.write_text("bad.pem", "-----BEGIN CERTIFICATE-----\n!!!!\n-----END CERTIFICATE-----\n");
  const std::string other_key =
      generate_dev_self_signed(dir.path().string(), "other", "127.0.0.1", seed_of(6)).key_path;
  const std::string prefix = "transport configuration error: ";

  HttpServerConfig c = config;
  c.tls_key_path = cert_as_key;
  EXPECT_EQ(refusal(c), prefix + "no private key found in " + cert_as_key);
  c = config;
  c.tls_cert_path = key_as_cert;
  EXPECT_EQ(refusal(c), prefix + "no certificates parsed from " + key_as_cert);
  c = config;
  c.tls_cert_path = bad;
  EXPECT_TRUE(refusal(c).starts_with(prefix + "parse cert chain PEM: "));
  c = config;
  c.tls_cert_path = dir.file("missing.pem");
  EXPECT_TRUE(refusal(c).starts_with(prefix + "read cert chain " + dir.file("missing.pem") + ": "));
  c = config;
  c.tls_key_path = dir.file("missing-key.pem");
  EXPECT_TRUE(refusal(c).starts_with(prefix + "read tls key " + dir.file("missing-key.pem") + ": "));
  c = config;
  c.tls_key_path =
      dir.write_text("bad-key.pem", "-----BEGIN PRIVATE KEY-----\nAAAA\n-----END PRIVATE KEY-----\n");
  EXPECT_TRUE(refusal(c).starts_with(prefix + "parse private key PEM: "));
  c = config;
  c.tls_key_path = other_key;  // a key that is not the certificate's
  EXPECT_TRUE(refusal(c).starts_with(prefix + "install server certificate: "));
  c = config;
  c.mtls_required = true;
  EXPECT_EQ(refusal(c), prefix +
                            "mtls_required=true requires HttpServerConfig::directory to be set "
                            "(the federation directory used to resolve client cert CN \u2192 "
                            "pubkey)");
}

TEST(HttpsOptions, ClientSettingsAreCheckedAtConstruction) {
  TempDir dir;
  const DevCertPaths dev =
      generate_dev_self_signed(dir.path().string(), "c", "localhost", seed_of(4));
  const DevCertPaths other =
      generate_dev_self_signed(dir.path().string(), "o", "localhost", seed_of(8));
  auto build = [](HttpsClientSettings s) {
    try {
      HttpsTransport t(std::nullopt, std::move(s), {});
      return std::string("built, timeout ") + std::to_string(t.request_timeout().count());
    } catch (const TransportError& e) {
      return std::string(e.what());
    }
  };
  const std::string prefix = "transport configuration error: ";
  EXPECT_EQ(build({}), "built, timeout 30000");
  EXPECT_EQ(build({.client_cert_path = dev.cert_path}),
            prefix + "client_cert and client_key must be set together (got only one)");
  EXPECT_EQ(build({.client_cert_path = dev.cert_path, .client_key_path = dev.key_path,
                   .request_timeout = std::chrono::milliseconds(1500)}),
            "built, timeout 1500");
  EXPECT_TRUE(build({.client_cert_path = dev.cert_path, .client_key_path = other.key_path})
                  .starts_with(prefix + "parse client identity PEM: "));
  EXPECT_TRUE(build({.client_cert_path = dev.cert_path, .client_key_path = dir.file("nope")})
                  .starts_with(prefix + "read client_key " + dir.file("nope") + ": "));
  EXPECT_TRUE(build({.ca_pool_path = dir.file("nope")})
                  .starts_with(prefix + "read ca_pool " + dir.file("nope") + ": "));
  EXPECT_TRUE(build({.ca_pool_path = dev.key_path}).starts_with(prefix + "parse ca_pool PEM: "));
  EXPECT_EQ(build({.ca_pool_path = dev.cert_path}), "built, timeout 30000");
}

}  // namespace
}  // namespace fenra::edge::http
