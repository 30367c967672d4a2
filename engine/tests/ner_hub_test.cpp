/*
 * Runs the model fetcher against a small local hub that serves a temporary directory, and checks
 * what lands in the cache and which error text comes out. The endpoint and the cache directory
 * travel through environment variables, so each test settles these before its first fetch. Marker
 * files beside a model make the hub answer badly, and the hub's request log shows whether a fetch
 * went out.
 */
#include "fenra/engine/trace/ner_hub.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "ner_test_support.hpp"

namespace fenra::engine::trace {
namespace {

namespace fs = std::filesystem;
using testing::make_model;
using testing::ScopedEnv;
using testing::TempDir;
using testing::TinyHub;

// Counts one request per log line; a log that cannot be opened counts as 0, because getline then
// fails at once.
std::size_t request_count(const fs::path& root) {
  std::ifstream in(root / "requests.log");
  std::size_t n = 0;
  for (std::string line; std::getline(in, line);) ++n;
  return n;
}

// Turns the outcome into text that can be compared. Only NerError is caught, so another exception
// type fails the calling test.
std::string fetch_error(std::string_view id) {
  try {
    fetch_ner_model_files(id);
  } catch (const NerError& e) {
    return e.what();
  }
  return "fetched";
}

TEST(NerHub, DownloadsIntoTheCacheOnceAndRefusesBrokenAnswers) {
  TempDir tmp;
  const fs::path root = tmp.path() / "hub";
  make_model(root / "owner" / "tiny", "distilbert");
  make_model(root / "owner" / "trunc", "distilbert");
  std::ofstream(root / "owner" / "trunc" / "model.safetensors.truncate") << "";
  make_model(root / "owner" / "late", "distilbert");
  std::ofstream(root / "owner" / "late" / "config.json.status") << "503";
  TinyHub hub(root);
  const fs::path cache = tmp.path() / "cache";
  // The endpoint ends in a slash, yet the paths in the errors below start with a single one.
  ScopedEnv endpoint("HF_ENDPOINT", hub.endpoint() + "/");
  ScopedEnv cache_env("HF_HUB_CACHE", cache.string());
  ::unsetenv("HF_TOKEN");

  const NerModelFiles files = fetch_ner_model_files("owner/tiny");
  EXPECT_EQ(files.weights, cache / "models--owner--tiny" / "main" / "model.safetensors");
  EXPECT_EQ(files.config.parent_path(), files.weights.parent_path());
  EXPECT_EQ(load_backend(NerBackbone::DistilBert, files).labels().size(), 9u);
  // One request each for model.safetensors, tokenizer.json and config.json.
  EXPECT_EQ(request_count(root), 3u);
  // Cached: the hub is not asked again.
  fetch_ner_model_files("owner/tiny");
  EXPECT_EQ(request_count(root), 3u);

  // A body shorter than its announced length never lands in the cache, nor does its temp file.
  const std::string cut = fetch_error("owner/trunc");
  // rfind from position 0 tests for a prefix, which leaves the transport's own wording after the
  // colon open.
  EXPECT_EQ(cut.rfind("fetch model.safetensors from owner/trunc: GET "
                      "/owner/trunc/resolve/main/model.safetensors: ",
                      0),
            0u)
      << cut;
  // is_empty throws on a missing path, so the directory must exist as well as hold nothing.
  EXPECT_TRUE(fs::is_empty(cache / "models--owner--trunc" / "main"));

  // A failure stops at its file; the files before it stay cached and complete.
  EXPECT_EQ(fetch_error("owner/late"),
            "fetch config.json from owner/late: GET /owner/late/resolve/main/config.json answered "
            "HTTP 503");
  EXPECT_TRUE(fs::exists(cache / "models--owner--late" / "main" / "tokenizer.json"));
  EXPECT_FALSE(fs::exists(cache / "models--owner--late" / "main" / "config.json"));
  EXPECT_NE(fetch_error("owner/absent").find("answered HTTP 404"), std::string::npos);

  // An id is a name, never a path.
  for (const char* id : {"../etc", "owner/../x", "owner/a/b", "owner/", "we ird"}) {
    EXPECT_NE(fetch_error(id).find("is not a valid hub id"), std::string::npos) << id;
  }
}

TEST(NerHub, WithoutAnEndpointNothingIsFetched) {
  TempDir tmp;
  ScopedEnv cache_env("HF_HUB_CACHE", tmp.path().string());
  ::unsetenv("HF_ENDPOINT");
  EXPECT_EQ(fetch_error("owner/tiny"),
            "fetch model.safetensors from owner/tiny: create hub client: no hub endpoint: "
            "HF_ENDPOINT is not set");
  ScopedEnv bad("HF_ENDPOINT", "ftp://127.0.0.1");
  EXPECT_NE(fetch_error("owner/tiny").find("is neither http:// nor https://"), std::string::npos);
}

}  // namespace
}  // namespace fenra::engine::trace
