"""The Edge's content fetches from Python over a real edge on 127.0.0.1: every digest text is
refused before anything is sent, and a fetch from a peer that cannot be reached fails with the
edge's or the swarm's text. The edge's answers from a holding peer (bytes, miss, timeout) are shown
by its C++ tests."""

import pytest

GOOD = "ab" * 32


@pytest.mark.parametrize("sha256, text", [
    ("a" * 63, "sha256 must be a 64-char hex string, got 63 chars"),
    ("a" * 65, "sha256 must be a 64-char hex string, got 65 chars"),
    ("", "sha256 must be a 64-char hex string, got 0 chars"),
    ("zz" + "a" * 62, "sha256 hex parse: invalid digit found in string"),
    ("+a" + "a" * 62, "sha256 hex parse: invalid digit found in string"),
    # 32 characters of two UTF-8 bytes each: the length is counted in bytes.
    ("\u00e9" * 32, "sha256 hex parse: invalid digit found in string"),
    ("\u00e9" * 64, "sha256 must be a 64-char hex string, got 128 chars"),
])
def test_fetch_content_refuses_a_bad_digest_before_sending(edge, sha256, text):
    with pytest.raises(ValueError) as refused:
        edge.fetch_content("stranger-key", sha256, timeout_ms=300)
    assert str(refused.value) == text


def test_fetch_content_from_an_unreachable_peer_raises_the_edges_text(edge):
    texts = []
    # Either case of the hexadecimal digits reaches the send, and both fail alike there.
    for digest in (GOOD, GOOD.upper()):
        with pytest.raises(RuntimeError) as failed:
            edge.fetch_content("stranger-key", digest, timeout_ms=300)
        texts.append(str(failed.value))
    assert texts[0] == texts[1]
    # The host's text is the edge error's display behind the call's own name.
    assert texts[0].startswith("fetch_content: transport error: destination unreachable: "), \
        texts[0]
    assert "stranger-key" in texts[0]
    with pytest.raises(TypeError, match="peer_key_id"):
        edge.fetch_content(None, GOOD)
    with pytest.raises(OverflowError):
        edge.fetch_content("stranger-key", GOOD, timeout_ms=-1)


CHUNKS = [("11" * 32, 3), ("22" * 32, 4)]


@pytest.mark.parametrize("args, error, text", [
    (("a" * 63, CHUNKS, 7, ["h"]), ValueError,
     "blob_sha256_hex must be a 64-char hex string, got 63 chars"),
    (("g" * 64, CHUNKS, 7, ["h"]), ValueError,
     "blob_sha256 hex parse: invalid digit found in string"),
    ((GOOD, CHUNKS + [("33" * 20, 1)], 8, ["h"]), ValueError,
     "manifest_chunks[2].sha_hex must be 64 chars, got 40"),
    ((GOOD, [CHUNKS[0], ("x" * 64, 1)], 4, ["h"]), ValueError,
     "chunk_sha hex parse: invalid digit found in string"),
    ((GOOD, "chunks", 7, ["h"]), TypeError, "manifest_chunks"),
    ((GOOD, CHUNKS, 7, "h"), TypeError, "holders"),
    ((GOOD, [("11" * 32, 3, 0)], 3, ["h"]), TypeError, "manifest_chunks"),
    ((GOOD, [["11" * 32, 3]], 3, ["h"]), TypeError, "manifest_chunks"),
    ((GOOD, [(b"11" * 32, 3)], 3, ["h"]), TypeError, "manifest_chunks"),
    ((GOOD, [("11" * 32, -1)], 3, ["h"]), OverflowError, None),
    ((GOOD, [("11" * 32, 1 << 64)], 3, ["h"]), OverflowError, None),
    ((GOOD, CHUNKS, -7, ["h"]), OverflowError, None),
])
def test_fetch_blob_swarm_refuses_bad_arguments_before_sending(edge, args, error, text):
    with pytest.raises(error) as refused:
        edge.fetch_blob_swarm(*args, timeout_ms=300)
    if error is ValueError:
        assert str(refused.value) == text
    elif text is not None:
        assert text in str(refused.value)


def test_fetch_blob_swarm_failures_carry_the_swarms_text(edge):
    with pytest.raises(RuntimeError) as no_holders:
        edge.fetch_blob_swarm(GOOD, CHUNKS, 7, [], timeout_ms=300)
    assert str(no_holders.value).startswith("fetch_blob_swarm: "), no_holders.value
    assert GOOD in str(no_holders.value)
    with pytest.raises(RuntimeError) as unreachable:
        edge.fetch_blob_swarm(GOOD, CHUNKS, 7, ["stranger-key"], timeout_ms=300)
    assert str(unreachable.value).startswith("fetch_blob_swarm: "), unreachable.value

