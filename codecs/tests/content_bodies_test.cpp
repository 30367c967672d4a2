#include "fenra/codecs/content_bodies.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "fenra/base/json/reader.hpp"
#include "fenra/base/json/writer.hpp"

namespace fenra::codecs {
namespace {

namespace json = base::json;

// "[n,n,...]" of `count` copies of `value`.
std::string digest_text(int value, int count = 32) {
  std::string out = "[";
  for (int i = 0; i < count; ++i) out += (i ? "," : "") + std::to_string(value);
  return out + "]";
}

records::Digest32 digest_of(std::uint8_t value) {
  records::Digest32 d{};
  d.fill(value);
  return d;
}

template <typename Read>
std::string error_of(Read read, const std::string& text) {
  try {
    read(text);
  } catch (const json::ParseError& e) {
    return e.what();
  }
  return "read";
}

TEST(ContentBodies, FormsThatRead) {
  const std::string d7 = digest_text(7);
  const records::ContentBody empty =
      read_content_body_text(R"({"sha256":)" + d7 + R"(,"bytes":[]})");
  EXPECT_EQ(empty.sha256, digest_of(7));
  EXPECT_TRUE(empty.bytes.empty());
  EXPECT_FALSE(empty.attestation_ref);
  EXPECT_EQ(read_content_body_text(R"({"sha256":)" + d7 + R"(,"bytes":[],"attestation_ref":null})"),
            empty);
  // The positional form leaves trailing optional members off; trailing whitespace is fine.
  const records::ContentBody positional = read_content_body_text("[" + d7 + ",[1,2,3]] \n\t");
  EXPECT_EQ(positional.bytes, (std::vector<std::uint8_t>{1, 2, 3}));
  const records::ContentBody referenced = read_content_body_text(
      R"({"bytes":[9],"attestation_ref":{"signing_key_id":"k","attestation_id":"a"},"x":{"y":[1]},"sha256":)" +
      d7 + "}");
  ASSERT_TRUE(referenced.attestation_ref);
  EXPECT_EQ(referenced.attestation_ref->attestation_id, "a");
  EXPECT_EQ(referenced.attestation_ref->signing_key_id, "k");

  // A miss reason as its bare word or as the one-member object form.
  EXPECT_EQ(read_content_miss_text(R"({"sha256":)" + d7 + R"(,"reason":{"revoked":null}})").reason,
            records::MissReason::Revoked);
  EXPECT_EQ(read_content_miss_text("[" + d7 + R"(,"disk_pressure"])").reason,
            records::MissReason::DiskPressure);

  const records::BlobChunkFetch bare = read_blob_chunk_fetch_text(
      R"({"blob_sha256":)" + d7 + R"(,"chunk_sha256":)" + digest_text(8) + "}");
  EXPECT_EQ(bare.chunk_sha256, digest_of(8));
  EXPECT_FALSE(bare.response_hint || bare.scope_discriminator);
  const records::BlobChunkFetch hinted = read_blob_chunk_fetch_text(
      R"({"blob_sha256":)" + d7 + R"(,"chunk_sha256":)" + d7 +
      R"(,"response_hint":{},"scope_discriminator":)" + digest_text(3, 16) + "}");
  ASSERT_TRUE(hinted.response_hint);
  EXPECT_FALSE(hinted.response_hint->max_body_bytes);
  EXPECT_FALSE(hinted.response_hint->prefer_chunked);
  ASSERT_TRUE(hinted.scope_discriminator);
  EXPECT_EQ((*hinted.scope_discriminator)[15], 3);
}

TEST(ContentBodies, FormsThatAreRefused) {
  const std::string d7 = digest_text(7);
  const struct {
    std::string text;
    std::string error_start;
  } body_cases[] = {
      {R"({"sha256":")" + std::string(64, 'a') + R"(","bytes":[]})", "invalid type: string"},
      {R"({"sha256":)" + digest_text(7, 31) + R"(,"bytes":[]})",
       "invalid length 31, expected an array of length 32"},
      {R"({"sha256":)" + digest_text(7, 33) + R"(,"bytes":[]})", "trailing characters"},
      {R"({"sha256":)" + digest_text(256) + R"(,"bytes":[]})", "invalid value: integer `256`"},
      {R"({"sha256":)" + d7 + R"(,"bytes":[1],"bytes":[2]})", "duplicate field `bytes`"},
      {R"({"bytes":[]})", "missing field `sha256`"},
      {"[" + d7 + "]", "invalid length 1, expected struct ContentBody with 3 elements"},
      {R"({"sha256":)" + d7 + R"(,"bytes":[]} x)", "trailing characters"},
      {R"("text")", "invalid type: string"},
  };
  for (const auto& c : body_cases) {
    EXPECT_EQ(error_of(read_content_body_text, c.text).rfind(c.error_start, 0), 0u)
        << c.text << " -> " << error_of(read_content_body_text, c.text);
  }
  EXPECT_EQ(error_of(read_blob_chunk_miss_text, R"({"blob_sha256":)" + d7 + "}")
                .rfind("missing field `chunk_sha256`", 0),
            0u);
  const std::string gone =
      error_of(read_content_miss_text, R"({"sha256":)" + d7 + R"(,"reason":"gone"})");
  for (const char* word : {"not_held", "withdrawn", "revoked", "policy_denied", "disk_pressure"}) {
    EXPECT_NE(gone.find(word), std::string::npos) << gone;
  }
}

TEST(ContentBodies, EveryBodyTypeAtItsShapeEdges) {
  const std::string d = digest_text(7);
  using Reader = std::string (*)(const std::string&);
  const Reader content_miss = [](const std::string& t) {
    return error_of(read_content_miss_text, t);
  };
  const Reader fetch = [](const std::string& t) { return error_of(read_blob_chunk_fetch_text, t); };
  const Reader chunk_body = [](const std::string& t) {
    return error_of(read_blob_chunk_body_text, t);
  };
  const Reader chunk_miss = [](const std::string& t) {
    return error_of(read_blob_chunk_miss_text, t);
  };
  const struct {
    Reader read;
    std::string text;
    std::string outcome;  // "read", or the start of the refusal
  } cases[] = {
      {content_miss, "[" + d + "]",
       "invalid length 1, expected struct ContentMiss with 2 elements"},
      {content_miss, "[" + d + R"(,"revoked",1])", "trailing characters"},
      {fetch, "[" + d + "]", "invalid length 1, expected struct BlobChunkFetch with 4 elements"},
      {fetch, "[" + d + "," + d + "]", "read"},
      {fetch, "[" + d + "," + d + ",null,null,1]", "trailing characters"},
      {fetch, "[" + d + "," + d + ",null," + digest_text(1, 15) + "]",
       "invalid length 15, expected an array of length 16"},
      {fetch, "[" + d + "," + d + ",null," + digest_text(1, 17) + "]", "trailing characters"},
      {fetch, "[" + d + "," + d + R"(,{"max_body_bytes":-1}])", "invalid value: integer `-1`"},
      {fetch, "[" + d + "," + d + R"(,{"max_body_bytes":18446744073709551615}])", "read"},
      {fetch, "[" + d + "," + d + R"(,{"max_body_bytes":18446744073709551616}])", "invalid"},
      {fetch, "[" + d + "," + d + ",[]]", "read"},
      {fetch, "[" + d + "," + d + ",[null,true]]", "read"},
      {fetch, "[" + d + "," + d + ",null]", "read"},
      {chunk_body, "[" + d + "," + d + "]",
       "invalid length 2, expected struct BlobChunkBody with 3 elements"},
      {chunk_body, "[" + d + "," + d + ",[]]", "read"},
      {chunk_body, "[" + d + "," + d + ",[1.5]]", "invalid type: floating point `1.5`"},
      {chunk_body, "[" + d + "," + d + ",[-1]]", "invalid value: integer `-1`"},
      {chunk_body, "[" + d + "," + d + R"(,["1"]])", "invalid type: string"},
      {chunk_miss, "[" + d + "," + d + "]",
       "invalid length 2, expected struct BlobChunkMiss with 3 elements"},
      {chunk_miss, "[" + d + "," + d + R"(,"not_held",0])", "trailing characters"},
  };
  for (const auto& c : cases) {
    const std::string got = c.read(c.text);
    EXPECT_EQ(got.rfind(c.outcome, 0), 0u) << c.text << " -> " << got;
  }
  const records::BlobChunkFetch hinted =
      read_blob_chunk_fetch_text("[" + d + "," + d + ",[null,true]]");
  ASSERT_TRUE(hinted.response_hint);
  EXPECT_TRUE(hinted.response_hint->prefer_chunked);
  EXPECT_FALSE(read_blob_chunk_fetch_text("[" + d + "," + d + ",null]").response_hint);
}

TEST(ContentBodies, KindTagSelectsTheExternalProbe) {
  const struct {
    const char* text;
    bool external;
  } cases[] = {
      {R"({"kind":"external","external_uri":"u","external_sha256_hex":"h"})", true},
      {R"({"a":[1,{"kind":"x"}],"kind":"external"})", true},
      {R"({"kind":"internal"})", false},
      {R"({"kind":null})", false},
      {R"({"kind":7})", false},
      {R"({"kind":"external","kind":"external"})", false},
      {R"("external")", false},
      {"not json", false},
      {R"(["external"])", true},
      {R"(["external","more"])", false},
      {R"({"kind":"External"})", false},
      {"{}", false},
      {R"({"kind":"exter)", false},
      {"{\"kind\":\"external\"} \t\r\n", true},
      {R"({"kind":"external"}x)", false},
      {"{\"kind\":\"external\"}\f", false},
  };
  for (const auto& c : cases) EXPECT_EQ(read_kind_tag(c.text), c.external) << c.text;
  const records::ContentBodyExternalProbe probe = read_content_external_probe_text(
      R"({"kind":"external","external_uri":"https://x","external_sha256_hex":"ab"})");
  EXPECT_EQ(probe.external_uri, "https://x");
  EXPECT_EQ(probe.external_sha256_hex, "ab");
  // A body with another kind is read as content and lacks its digest.
  EXPECT_EQ(error_of(read_content_body_text, R"({"kind":"other","bytes":[]})")
                .rfind("missing field `sha256`", 0),
            0u);
}

TEST(ContentBodies, WrittenInNameOrderAndReadBack) {
  const records::BlobChunkMiss miss{digest_of(1), digest_of(2), records::MissReason::PolicyDenied};
  const std::string text = json::write_compact(blob_chunk_miss_value(miss));
  EXPECT_EQ(text, R"({"blob_sha256":)" + digest_text(1) + R"(,"chunk_sha256":)" + digest_text(2) +
                      R"(,"reason":"policy_denied"})");
  EXPECT_EQ(read_blob_chunk_miss_text(text), miss);
  const records::BlobChunkBody body{digest_of(1), digest_of(2), {0, 255}};
  const std::string body_text = json::write_compact(blob_chunk_body_value(body));
  EXPECT_EQ(body_text, R"({"blob_sha256":)" + digest_text(1) +
                           R"(,"bytes":[0,255],"chunk_sha256":)" + digest_text(2) + "}");
  EXPECT_EQ(read_blob_chunk_body_text(body_text), body);
  // The chunk answer's own writer gives the tree's compact sorted text, byte for byte, for no
  // bytes, every byte value and a chunk-sized run.
  std::vector<std::uint8_t> every(256);
  for (std::size_t i = 0; i < every.size(); ++i) every[i] = static_cast<std::uint8_t>(255 - i);
  std::vector<std::uint8_t> large(262144);
  for (std::size_t i = 0; i < large.size(); ++i) large[i] = static_cast<std::uint8_t>(i * 131);
  for (const std::vector<std::uint8_t>& bytes : {std::vector<std::uint8_t>{}, every, large}) {
    const records::BlobChunkBody chunk{digest_of(7), digest_of(200), bytes};
    const std::string written = blob_chunk_body_text(chunk);
    EXPECT_EQ(written, json::write_compact_sorted(blob_chunk_body_value(chunk)));
    EXPECT_EQ(read_blob_chunk_body_text(written), chunk);
  }
  // A fetch without hint or discriminator has exactly the two digests.
  const records::BlobChunkFetch fetch{digest_of(1), digest_of(2), std::nullopt, std::nullopt};
  EXPECT_EQ(json::write_compact(blob_chunk_fetch_value(fetch)),
            R"({"blob_sha256":)" + digest_text(1) + R"(,"chunk_sha256":)" + digest_text(2) + "}");
  const records::ContentFetch hinted{digest_of(3), records::HintShape{std::nullopt, true}};
  EXPECT_EQ(json::write_compact(content_fetch_value(hinted)),
            R"({"response_hint":{"prefer_chunked":true},"sha256":)" + digest_text(3) + "}");
}

}  // namespace
}  // namespace fenra::codecs
