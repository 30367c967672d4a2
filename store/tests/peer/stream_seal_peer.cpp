// A producer in a process of its own for the tests that kill a writer while it streams and
// seals: it opens the SQLite file store the test prepared (the community "c1" and this node's
// key registered) and appends community chunks one by one, sealing the stream after every few.
//
//   stream_seal_peer <store-file> <inline-cap> <stream-id> <count> <seal-every>
//       appends chunks 0..count-1 of the stream (the plaintext of stream_seal_chunks.hpp's
//       chunk_text), writing "stored <seq>" after each; after every <seal-every> chunks writes
//       "sealing", seals the stream and writes "sealed <chunk count>".
//
// Exit status 0 on success; 1 with the error's text on stderr.

#include <unistd.h>

#include <cstdio>
#include <iostream>
#include <string>

#include "fenra/base/log.hpp"
#include "fenra/store/sqlite/backend.hpp"
#include "fenra/store/sqlite/blob/sqlite_blob_storage.hpp"
#include "fenra/store/sqlite/directory/sqlite_directory.hpp"
#include "federation/tests/blob/test_signer.hpp"
#include "fenra/federation/blob/scoped_append.hpp"
#include "fenra/federation/blob/stream_seal.hpp"
#include "store/tests/stream_seal_chunks.hpp"

namespace {

// One line, written straight to the pipe so the test sees it before the next step starts.
void say(const std::string& line) {
  const std::string text = line + "\n";
  (void)!::write(STDOUT_FILENO, text.data(), text.size());
}

}  // namespace

int main(int argc, char** argv) {
  using namespace fenra;
  if (argc != 6) {
    std::cerr << "usage: stream_seal_peer <store-file> <inline-cap> <stream> <count> <every>\n";
    return 1;
  }
  try {
    std::shared_ptr<store::sqlite::SqliteBackend> backend;
    {
      base::log::Capture quiet;
      backend = store::sqlite::open(std::string("sqlite:///") + argv[1], false);
    }
    store::sqlite::SqliteBlobStorage::Options options;
    options.inline_cap = std::stoull(argv[2]);
    const store::sqlite::SqliteBlobStorage blobs(backend, std::move(options));
    const auto directory = store::sqlite::SqliteDirectory::create(backend);
    const auto signer = federation::blob_test::make_signer("sealer", 6);
    const std::string stream = argv[3];
    const std::uint64_t count = std::stoull(argv[4]);
    const std::uint64_t every = std::stoull(argv[5]);
    for (std::uint64_t seq = 0; seq < count; ++seq) {
      federation::blob::ScopedChunk chunk;
      chunk.cohort_scope = "community";
      chunk.stream_id = stream;
      chunk.seq = seq;
      chunk.plaintext = store::test::chunk_text(seq);
      chunk.community_key_id = "c1";
      federation::blob::put_blob_chunk_scoped(blobs, *directory, *signer, chunk);
      say("stored " + std::to_string(seq));
      if ((seq + 1) % every != 0) continue;
      say("sealing");
      federation::blob::StreamSealRequest request;
      request.cohort_scope = "community";
      request.stream_id = stream;
      request.community_key_id = "c1";
      const auto out = federation::blob::seal_stream_scoped(blobs, *directory, *signer, request);
      say("sealed " + std::to_string(out.chunk_count));
    }
    return 0;
  } catch (const std::exception& error) {
    std::cerr << error.what() << "\n";
    return 1;
  }
}
