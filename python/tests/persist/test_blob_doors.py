"""The blob doors by address and as a viewer: each method's text signature, its argument
refusals (class and text) and the order of its checks (type errors before the engine check,
the engine check before any value is parsed, values before anything is stored), then the doors
end to end on a SQLite file, SQLite in memory and PostgreSQL: clear and sealed content, the
refusals a stranger and a wrong associated data meet, the whole-read cap, the serve path, the
adoption of sealed stream chunks, and a sealed plaintext that never reaches the store or the
log."""

import base64
import hashlib
import json
import os
import sqlite3
import subprocess

import pytest

import fenra_persist as p
import record_stores
from directory_rows import Rows, node_key_id
from conftest import spins_while

HEX = "ab" * 32
CLOSED = "engine has been closed \u2014 construct a new Engine(...)"


def b64(data):
    return base64.b64encode(data).decode()


def unb64(text):
    return base64.b64decode(text)


def hybrid(dsn, seeds):
    ed, pq = seeds
    return p.Engine(dsn, "node-signer", local_key_id="node", local_key_path=ed,
                    local_pqc_key_id="node-pqc", local_pqc_key_path=pq)


def refusal(call):
    with pytest.raises((ValueError, RuntimeError)) as caught:
        call()
    return type(caught.value).__name__, str(caught.value)


ENVELOPE = b"FNBLOB\x01\x00" + bytes(12) + bytes(16)


def chunk_payload(**members):
    payload = {"envelope_b64": b64(ENVELOPE), "stream_id": "s1", "seq": 0, "epoch": 0,
               "plaintext_size": 0, "author_key_id": "someone", "cohort_scope": "community",
               "community_key_id": "c1", "tier": "community_dek"}
    payload.update(members)
    return json.dumps({k: v for k, v in payload.items() if v is not ...})


def run_payload(chunks, **members):
    payload = {"stream_id": "s1", "epoch": 0, "chunks": chunks, "author_key_id": "someone",
               "cohort_scope": "community", "community_key_id": "c1", "tier": "community_dek"}
    payload.update(members)
    return json.dumps({k: v for k, v in payload.items() if v is not ...})


def own_run(e, chunks):
    me = e.me
    return run_payload(chunks, author_key_id=me, cohort_scope="self", community_key_id=me,
                       tier="invisible_encrypted")


def item(seq, envelope=ENVELOPE, plaintext_size=0):
    return {"seq": seq, "envelope_b64": b64(envelope), "plaintext_size": plaintext_size}


# ---- the method frame ------------------------------------------------------------------------

# name, text signature, arguments of the right types (values the engine would refuse)
METHODS = [
    ("get_blob_json", "($self, sha256_hex)", ("zz",)),
    ("has_blob_json", "($self, sha256_hex)", ("zz",)),
    ("get_blob_range", "($self, sha256_hex, start, end_inclusive)", ("zz", 5, 4)),
    ("serve_blob_to_peer_json", "($self, sha256_hex, requesting_peer_key_id)", ("zz", "peer")),
    ("put_blob_scoped",
     "($self, cohort_scope, plaintext_b64, community_key_id=None, media_type=None, aad_b64=None)",
     ("Self", "!")),
    ("put_blob_encrypted_community", "($self, community_key_id, plaintext_b64, media_type=None)",
     ("c1", "!")),
    ("read_blob_as", "($self, at_rest_sha256_hex, viewer_key_id, aad_b64=None)", ("zz", "v")),
    ("read_blob_range_as",
     "($self, at_rest_sha256_hex, viewer_key_id, start, end_inclusive, aad_b64=None)",
     ("zz", "v", 5, 4)),
    ("adopt_sealed_blob_json", "($self, payload_json)", ("{",)),
    ("adopt_sealed_chunk_json", "($self, payload_json)", ("{",)),
    ("adopt_sealed_chunks_json", "($self, payload_json)", ("{",)),
]


@pytest.mark.parametrize("name, signature, _", METHODS)
def test_text_signatures(name, signature, _):
    assert getattr(p.Engine, name).__text_signature__ == signature


ARGUMENT_CASES = [
    # call, exception, exact text
    (lambda e: e.has_blob_json(), TypeError,
     "has_blob_json() missing required argument 'sha256_hex' (pos 1)"),
    (lambda e: e.get_blob_json(HEX.encode()), TypeError,
     "get_blob_json() argument 'sha256_hex' must be str, not bytes"),
    (lambda e: e.has_blob_json(HEX, sha256_hex=HEX), TypeError,
     "argument for has_blob_json() given by name ('sha256_hex') and position (1)"),
    (lambda e: e.get_blob_range(HEX, 1.5, 2), TypeError,
     "get_blob_range() argument 'start' must be int, not float"),
    (lambda e: e.get_blob_range(HEX, 0, None), TypeError,
     "get_blob_range() argument 'end_inclusive' must be int, not NoneType"),
    (lambda e: e.get_blob_range(HEX, -1, 2), OverflowError,
     "can't convert negative int to unsigned"),
    (lambda e: e.get_blob_range(HEX, 0, 2**64), OverflowError,
     "int too big to convert"),
    (lambda e: e.get_blob_range(HEX, 0, 1, 2), TypeError,
     "get_blob_range() takes at most 3 arguments (4 given)"),
    (lambda e: e.serve_blob_to_peer_json(HEX), TypeError,
     "serve_blob_to_peer_json() missing required argument 'requesting_peer_key_id' (pos 2)"),
    (lambda e: e.serve_blob_to_peer_json(HEX, None), TypeError,
     "serve_blob_to_peer_json() argument 'requesting_peer_key_id' must be str, not NoneType"),
    (lambda e: e.put_blob_scoped("self", b"eA=="), TypeError,
     "put_blob_scoped() argument 'plaintext_b64' must be str, not bytes"),
    (lambda e: e.put_blob_scoped("self", "eA==", scope="x"), TypeError,
     "put_blob_scoped() got an unexpected keyword argument 'scope'"),
    (lambda e: e.put_blob_encrypted_community("c1", "eA==", media_type=1), TypeError,
     "put_blob_encrypted_community() argument 'media_type' must be str, not int"),
    (lambda e: e.read_blob_as(HEX, "v", aad_b64=b""), TypeError,
     "read_blob_as() argument 'aad_b64' must be str, not bytes"),
    # The first failing argument in signature order is the one named.
    (lambda e: e.read_blob_range_as(1, 2, -1, 1.5), TypeError,
     "read_blob_range_as() argument 'at_rest_sha256_hex' must be str, not int"),
    (lambda e: e.read_blob_range_as(HEX, "v", 0, 1.5), TypeError,
     "read_blob_range_as() argument 'end_inclusive' must be int, not float"),
    (lambda e: e.read_blob_range_as(HEX, "v", -1, 2), OverflowError,
     "can't convert negative int to unsigned"),
    (lambda e: e.adopt_sealed_chunks_json(payload_json=[]), TypeError,
     "adopt_sealed_chunks_json() argument 'payload_json' must be str, not list"),
]


@pytest.mark.parametrize("call, exc, text", ARGUMENT_CASES)
def test_argument_types_are_refused_before_the_engine_is_checked(data_dir, seeds, call, exc,
                                                                 text):
    e = hybrid("sqlite::memory:", seeds)
    e.close()
    with pytest.raises(exc) as caught:
        call(e)
    assert type(caught.value) is exc and str(caught.value) == text


def test_a_closed_engine_is_refused_before_any_value_is_parsed(data_dir, seeds):
    e = hybrid("sqlite::memory:", seeds)
    e.close()
    for name, _, args in METHODS:
        with pytest.raises(p.EngineClosed) as caught:
            getattr(e, name)(*args)
        assert str(caught.value) == CLOSED, name


class Indexable:
    def __index__(self):
        return 3


VALUE_CASES = [
    # call, exception class name, text (a prefix for a decode refusal)
    (lambda e: e.has_blob_json("ab" * 31), "ValueError",
     "sha256 must be 32 bytes (64 hex chars), got 31 bytes"),
    (lambda e: e.get_blob_json("ab" * 33), "ValueError",
     "sha256 must be 32 bytes (64 hex chars), got 33 bytes"),
    (lambda e: e.serve_blob_to_peer_json("a" * 63, "peer"), "ValueError", "sha256 hex decode: "),
    (lambda e: e.get_blob_range("zz" * 32, 0, 1), "ValueError", "sha256 hex decode: "),
    # An inverted range is refused before the store is read, even for an unknown digest.
    (lambda e: e.get_blob_range(HEX, 5, 4), "ValueError", "blob_invalid_argument"),
    (lambda e: e.read_blob_range_as(HEX, "v", 5, 4), "ValueError", "blob_invalid_argument"),
    (lambda e: e.read_blob_as(HEX, "v", "!!"), "ValueError", "aad_b64 decode: "),
    (lambda e: e.read_blob_as(HEX, "v"), "ValueError", "blob_not_held"),
    (lambda e: e.serve_blob_to_peer_json(HEX, "peer"), "ValueError", "blob_not_held"),
    (lambda e: e.put_blob_scoped("federation", "eA"), "ValueError",
     "put_blob_scoped plaintext_b64 decode: "),
    (lambda e: e.put_blob_scoped("self", "eA==", HEX, None, "eA"), "ValueError",
     "put_blob_scoped aad_b64 decode: "),
    (lambda e: e.put_blob_scoped("Self", "eA==", "owner"), "ValueError", "blob_invalid_argument"),
    (lambda e: e.put_blob_scoped("species", "eA==", aad_b64="eA=="), "ValueError",
     "blob_invalid_argument"),
    (lambda e: e.put_blob_scoped("community", "eA=="), "ValueError", "blob_invalid_argument"),
    (lambda e: e.put_blob_encrypted_community("c1", "eA"), "ValueError",
     "put_blob_encrypted_community plaintext_b64 decode: "),
    (lambda e: e.put_blob_encrypted_community("nowhere", "eA=="), "ValueError",
     "blob_invalid_argument"),
    # The chunk payloads: members in any order, unknown ones ignored, the first missing one
    # named in the fixed order, a second epoch a duplicate, integers unsigned.
    (lambda e: e.adopt_sealed_chunk_json(chunk_payload(envelope_b64=..., tier=...)),
     "ValueError", "adopt_sealed_chunk_json decode: missing field `envelope_b64`"),
    (lambda e: e.adopt_sealed_chunk_json(chunk_payload(plaintext_size=...)), "ValueError",
     "adopt_sealed_chunk_json decode: missing field `plaintext_size`"),
    (lambda e: e.adopt_sealed_chunk_json(chunk_payload(cohort_scope=...)), "ValueError",
     "adopt_sealed_chunk_json decode: missing field `cohort_scope`"),
    (lambda e: e.adopt_sealed_chunk_json(chunk_payload()[:-1] + ',"epoch":1}'), "ValueError",
     "adopt_sealed_chunk_json decode: duplicate field `epoch`"),
    (lambda e: e.adopt_sealed_chunk_json(chunk_payload(seq=-1)), "ValueError",
     "adopt_sealed_chunk_json decode: "),
    (lambda e: e.adopt_sealed_chunk_json(chunk_payload(epoch=1.5)), "ValueError",
     "adopt_sealed_chunk_json decode: "),
    (lambda e: e.adopt_sealed_chunk_json(chunk_payload() + " x"), "ValueError",
     "adopt_sealed_chunk_json decode: trailing characters"),
    (lambda e: e.adopt_sealed_chunk_json(chunk_payload(envelope_b64=b64(ENVELOPE)[:-1])),
     "ValueError", "adopt_sealed_chunk_json envelope_b64 decode: "),
    (lambda e: e.adopt_sealed_chunk_json(chunk_payload(tier="sealed")), "ValueError",
     'adopt_sealed_chunk_json tier "sealed": expected plaintext | invisible_encrypted | '
     "community_dek"),
    (lambda e: e.adopt_sealed_chunk_json(chunk_payload(tier="plaintext",
                                                       cohort_scope="federation")),
     "ValueError", "blob_invalid_argument"),
    (lambda e: e.adopt_sealed_chunk_json(chunk_payload(envelope_b64=b64(b"plain bytes"))),
     "ValueError", "blob_invalid_argument"),
    (lambda e: e.adopt_sealed_chunk_json(chunk_payload(community_key_id="c2")), "ValueError",
     "blob_not_party_to: community community c2"),
    (lambda e: e.adopt_sealed_chunks_json(run_payload(..., )), "ValueError",
     "adopt_sealed_chunks_json decode: missing field `chunks`"),
    (lambda e: e.adopt_sealed_chunks_json(run_payload([{"seq": 0, "envelope_b64": ""}])),
     "ValueError", "adopt_sealed_chunks_json decode: missing field `plaintext_size`"),
    (lambda e: e.adopt_sealed_chunks_json(
        run_payload([item(0), dict(item(7), envelope_b64="!!")])),
     "ValueError", "adopt_sealed_chunks_json seq 7 envelope_b64 decode: "),
    # The batch limits, for a run this node would hold (its own self content).
    (lambda e: e.adopt_sealed_chunks_json(own_run(e, [])), "ValueError",
     "blob_invalid_argument"),
    (lambda e: e.adopt_sealed_chunks_json(own_run(e, [item(i) for i in range(65)])),
     "ValueError", "blob_invalid_argument"),
    # One chunk of another shape refuses the whole run.
    (lambda e: e.adopt_sealed_chunks_json(run_payload([item(0), item(1, b"NOTABLOB" + bytes(28))])),
     "ValueError", "blob_invalid_argument"),
]


@pytest.mark.parametrize("call, cls, text", VALUE_CASES)
def test_refused_values_store_nothing_and_the_engine_goes_on(data_dir, seeds, tmp_path, call,
                                                             cls, text):
    db_path = tmp_path / "node.db"
    e = Wrapped(hybrid(f"sqlite:///{db_path}", seeds), None, node_key_id(seeds[0]))

    def counts():
        with sqlite3.connect(db_path) as db:
            return [db.execute(f"SELECT COUNT(*) FROM {table}").fetchone()[0] for table in
                    ("federation_blobs", "federation_stream_chunks", "federation_attestations")]

    before = counts()
    assert before[:2] == [0, 0]
    got_cls, got = refusal(lambda: call(e))
    assert got_cls == cls
    # A decoder's message may end in the reader's position; a refusal is its kind token alone.
    assert got.startswith(text) if " decode: " in text else got == text
    assert counts() == before
    assert e.has_blob_json(HEX) is False


def test_offsets_go_through_the_index_conversion(data_dir, seeds):
    e = hybrid("sqlite::memory:", seeds)
    # True and False are 1 and 0, an object with __index__ is its index: the inverted range is
    # the store's refusal, not a type error.
    for start, end in [(True, False), (Indexable(), 2), (4, Indexable())]:
        assert refusal(lambda: e.get_blob_range(HEX, start, end)) == \
            ("ValueError", "blob_invalid_argument")
        assert refusal(lambda: e.read_blob_range_as(HEX, "v", start, end)) == \
            ("ValueError", "blob_invalid_argument")
    assert e.get_blob_range(HEX, False, True) is None
    assert e.get_blob_range(HEX, 0, 2**64 - 1) is None


# ---- end to end on the three stores ----------------------------------------------------------


class Wrapped:
    """The engine with the test's own facts beside it."""

    def __init__(self, engine, store, me):
        self.engine, self.store, self.me = engine, store, me

    def __getattr__(self, name):
        return getattr(self.engine, name)


def registered(store, seeds):
    """A hybrid node on `store` whose key is registered and whose own occurrence carries
    published encryption keys: it can announce, and it is the one viewer its self blobs are
    granted to."""
    e = Wrapped(hybrid(store.dsn, seeds), store, node_key_id(seeds[0]))
    e.register_self_federation_key("agent", "ref:a")
    e.publish_self_occurrence(e.me, "server")
    return e


@pytest.fixture(params=["file", "memory", "postgres"])
def store_node(request, data_dir, seeds, tmp_path):
    e = registered(record_stores.open_store(request.param, tmp_path), seeds)
    yield e
    e.close_blocking()


TEN = b"0123456789"


def test_the_storage_reads_of_a_clear_blob(store_node):
    e = store_node
    sha = json.loads(e.put_blob_scoped("federation", b64(TEN), media_type="text/plain"))
    assert sha["tier"] == "plaintext" and sha["epoch"] is None and sha["granted"] == []
    assert sha["readable_by_nobody"] is False
    sha = sha["at_rest_sha256"]
    assert sha == hashlib.sha256(TEN).hexdigest()
    assert e.has_blob_json(sha.upper()) is True
    assert e.has_blob_json(HEX) is False and e.get_blob_json(HEX) is None
    assert e.get_blob_json(sha) == '{"inline":"' + b64(TEN) + '"}'
    cases = [((0, 2**64 - 1), TEN), ((9, 9), TEN[9:]), ((False, True), TEN[:2]), ((3, 5), TEN[3:6])]
    for (start, end), want in cases:
        got = e.get_blob_range(sha, start, end)
        assert type(got) is bytes and got == want, (start, end)
    for start in (10, 2**64 - 1):
        assert refusal(lambda: e.get_blob_range(sha, start, 2**64 - 1)) == \
            ("ValueError", "blob_range_not_satisfiable")
    # The serve path hands the peer what get_blob_json holds, whoever asks.
    for peer in ("peer-a", "", "\u00e9"):
        assert e.serve_blob_to_peer_json(sha, peer) == e.get_blob_json(sha)
    assert refusal(lambda: e.serve_blob_to_peer_json(HEX, "peer-a")) == \
        ("ValueError", "blob_not_held")
    # A viewer read of clear content is the same bytes for anyone; associated data has nothing to
    # bind to there.
    assert unb64(e.read_blob_as(sha, "anyone")) == TEN
    assert refusal(lambda: e.read_blob_as(sha, "anyone", b64(b"row"))) == \
        ("ValueError", "blob_invalid_argument")


def test_inline_bodies_of_every_length_encode_as_padded_base64(store_node):
    e = store_node
    for data in (b"a", b"ab", b"abc"):
        sha = json.loads(e.put_blob_scoped("federation", b64(data)))["at_rest_sha256"]
        assert e.get_blob_json(sha) == '{"inline":"' + b64(data) + '"}'
        assert e.read_blob_as(sha, "v") == b64(data)
    # A blob of no bytes (kept locally: a holds_bytes claim needs a positive size): the empty
    # text under "inline", and every range of it not satisfiable.
    empty = hashlib.sha256(b"").hexdigest()
    e.store_plaintext_local(empty, b"")
    assert e.get_blob_json(empty) == '{"inline":""}'
    assert e.read_blob_as(empty, "v") == ""
    for call in (lambda: e.get_blob_range(empty, 0, 0),
                 lambda: e.read_blob_range_as(empty, "v", 0, 2**64 - 1)):
        assert refusal(call) == ("ValueError", "blob_range_not_satisfiable")


def test_an_external_blob_is_answered_as_its_reference_and_never_fetched(store_node):
    e = store_node
    sha = hashlib.sha256(b"held elsewhere").hexdigest()
    # A reference no test could reach: answering it never contacts it.
    uri = "https://unreachable.invalid/blob"
    e.store_blob_local_json(json.dumps({"sha256": sha, "body": {
        "external": {"uri": uri, "size_bytes": 1000}}}))
    # A reference without a media type names it null, first of the sorted members.
    assert e.get_blob_json(sha) == ('{"external":{"media_type":null,"size_bytes":1000,"uri":"' +
                                    uri + '"}}')
    got = e.get_blob_range(sha, 10, 2**64 - 1)
    assert got == {"external_uri": uri, "range_start": 10, "range_end_inclusive": 999}
    assert list(got) == ["external_uri", "range_start", "range_end_inclusive"]
    assert refusal(lambda: e.get_blob_range(sha, 1000, 1000)) == \
        ("ValueError", "blob_range_not_satisfiable")
    # The viewer reads never dereference it.
    assert refusal(lambda: e.read_blob_as(sha, "v")) == ("ValueError", "blob_invalid_argument")


MARKER = b"marker-7f3c1e9a-plaintext-never-stored"


def store_text(e, tmp_path):
    """Everything the store holds, as bytes a marker can be searched in; none in memory."""
    if e.store.kind == "file":
        return b"".join(path.read_bytes() for path in tmp_path.glob("node.db*"))
    if e.store.kind == "postgres":
        return subprocess.run(["pg_dump", "--data-only", e.store.dsn], capture_output=True,
                              check=True).stdout
    return None


def test_sealed_content_opens_for_its_grantee_only_and_leaves_no_plaintext(store_node, tmp_path,
                                                                           capfd):
    e = store_node
    aad = b64(b"row 12 by me at t0")
    outcome = json.loads(e.put_blob_scoped("self", b64(MARKER), community_key_id=e.me,
                                           aad_b64=aad))
    sha = outcome["at_rest_sha256"]
    assert outcome["tier"] == "invisible_encrypted" and outcome["granted"] == [e.me]
    assert outcome["roster"] == {"absent": [], "excluded": [],
                                 "granted": [{"member_key_id": e.me,
                                              "occurrence_key_ids": [e.me]}]}
    assert outcome["readable_by_nobody"] is False

    assert unb64(e.read_blob_as(sha.upper(), e.me, aad)) == MARKER
    assert unb64(e.read_blob_range_as(sha, e.me, 7, 2**64 - 1, aad)) == MARKER[7:]
    assert refusal(lambda: e.read_blob_range_as(sha, e.me, len(MARKER), len(MARKER), aad)) == \
        ("ValueError", "blob_range_not_satisfiable")
    # A stranger learns only that it holds no grant, whatever associated data it brings and
    # whatever range it asks.
    for offered in (aad, None, b64(b"other")):
        assert refusal(lambda: e.read_blob_as(sha, "stranger", offered)) == \
            ("ValueError", "blob_not_granted")
        assert refusal(lambda: e.read_blob_range_as(sha, "stranger", 10**9, 10**9, offered)) == \
            ("ValueError", "blob_not_granted")
    # The grantee with other associated data, or none: the seal does not open.
    for wrong in (None, b64(b"row 13 by me at t0"), b64(b"")):
        assert refusal(lambda: e.read_blob_as(sha, e.me, wrong)) == \
            ("RuntimeError", "blob_seal_did_not_open: " + sha)
        assert refusal(lambda: e.read_blob_range_as(sha, e.me, 0, 3, wrong)) == \
            ("RuntimeError", "blob_seal_did_not_open: " + sha)

    # The storage layer hands out the envelope as stored, never the plaintext.
    envelope = unb64(json.loads(e.get_blob_json(sha))["inline"])
    assert envelope[:8] == b"FNBLOB\x01\x00" and len(envelope) == len(MARKER) + 36
    assert hashlib.sha256(envelope).hexdigest() == sha
    assert e.get_blob_range(sha, 0, 2**64 - 1) == envelope

    logged = capfd.readouterr()
    assert "blob storage error" in logged.err  # the refusals above were logged
    for form in (MARKER, b64(MARKER).encode(), MARKER.hex().encode()):
        assert form not in (logged.out + logged.err).encode(), form
        held = store_text(e, tmp_path)
        if held is not None:
            assert form not in held, form


def sealed_manifest(total, pieces):
    """A sealed manifest's plaintext as a chunk-DAG row carries it: `pieces` chunks summing to
    `total` bytes, none of which is held."""
    sizes = [total // pieces] * pieces
    sizes[-1] += total - sum(sizes)
    chunks = [{"seq": i, "sha": hashlib.sha256(bytes([i])).hexdigest(), "size": s}
              for i, s in enumerate(sizes)]
    return json.dumps({"chunk_tier": "invisible_encrypted", "chunks": chunks, "stream_id": "s9",
                       "total_size": total, "v": 2}, separators=(",", ":")).encode()


def as_chunk_dag(e, sha):
    """The row turned into the chunk DAG its plaintext describes, as a promotion leaves it."""
    if e.store.kind == "file":
        e.store.run(f"UPDATE federation_blobs SET storage_kind = 'chunk_dag' WHERE sha256 = "
                    f"X'{sha}'")
    else:
        e.store.run(f"UPDATE fenralens.federation_blobs SET storage_kind = 'chunk_dag' WHERE "
                    f"sha256 = decode('{sha}', 'hex')")


@pytest.mark.parametrize("kind", ["file", "postgres"])
def test_the_whole_read_cap_holds_for_a_sealed_chunk_dag(data_dir, seeds, tmp_path, kind):
    e = registered(record_stores.open_store(kind, tmp_path), seeds)
    shas = {}
    for total in (67108864, 67108865):
        shas[total] = json.loads(e.put_blob_scoped(
            "self", b64(sealed_manifest(total, 4)), community_key_id=e.me))["at_rest_sha256"]
        as_chunk_dag(e, shas[total])
    # One byte above the cap: the whole read is refused once the manifest is open, for the
    # grantee only; a stranger is refused before it.
    assert refusal(lambda: e.read_blob_as(shas[67108865], e.me)) == \
        ("ValueError", "blob_invalid_argument")
    assert refusal(lambda: e.read_blob_as(shas[67108865], "stranger")) == \
        ("ValueError", "blob_not_granted")
    # At the cap, and by range above it, the read goes on to the chunks, none of which is held.
    for call in (lambda: e.read_blob_as(shas[67108864], e.me),
                 lambda: e.read_blob_range_as(shas[67108865], e.me, 0, 0)):
        assert refusal(call) != ("ValueError", "blob_invalid_argument")
    e.close_blocking()


def test_a_community_write_reports_its_grants_in_name_order(data_dir, seeds, tmp_path):
    db_path = tmp_path / "node.db"
    e = hybrid(f"sqlite:///{db_path}", seeds)
    me = node_key_id(seeds[0])
    e.register_self_federation_key("agent", "ref:a")
    e.publish_self_occurrence(me, "server")
    Rows("sqlite").community("c1", [me, "bob"]).run_sqlite(db_path)
    text = e.put_blob_encrypted_community("c1", b64(b"for the community"), "text/plain")
    sha = json.loads(text)["at_rest_sha256"]
    assert text == (
        '{"at_rest_sha256":"' + sha + '","epoch":0,"excluded":[],"granted":["' + me + '"],'
        '"readable_by_nobody":false,"roster":{"absent":["bob"],"excluded":[],"granted":['
        '{"member_key_id":"' + me + '","occurrence_key_ids":["' + me + '"]}]}}')
    assert unb64(e.read_blob_as(sha, me)) == b"for the community"
    assert refusal(lambda: e.read_blob_as(sha, "bob")) == ("ValueError", "blob_not_granted")


def test_without_a_local_signer_neither_write_stores_anything(data_dir, tmp_path):
    # This engine's node signer is a P-256 key: no node key id derives from it, so the community
    # write has no minter, and the scoped write refuses the missing signer first.
    db_path = tmp_path / "node.db"
    e = p.Engine(f"sqlite:///{db_path}", "node-signer")
    Rows("sqlite").community("c1", ["bob"]).run_sqlite(db_path)
    assert refusal(lambda: e.put_blob_encrypted_community("c1", b64(b"x")))[1].startswith(
        "local derived key id: ")
    assert refusal(lambda: e.put_blob_scoped("federation", b64(b"y")))[1].startswith(
        "local derived key id: ")
    with sqlite3.connect(db_path) as db:
        assert db.execute("SELECT COUNT(*) FROM federation_blobs").fetchone() == (0,)


def test_under_disk_pressure_only_this_nodes_own_content_is_served(data_dir, seeds, tmp_path,
                                                                  monkeypatch):
    monkeypatch.setenv("FENRA_PERSIST_DISK_STOP_BYTES", str(2**62))
    db_path = tmp_path / "node.db"
    e = hybrid(f"sqlite:///{db_path}", seeds)
    e.register_self_federation_key("agent", "ref:a")
    own = json.loads(e.put_blob_scoped("federation", b64(TEN)))["at_rest_sha256"]
    assert e.serve_blob_to_peer_json(own, "peer") == '{"inline":"' + b64(TEN) + '"}'
    # A blob stored with no author, and a digest with no row at all: the pressure refusal comes
    # before anything else is read.
    other = hashlib.sha256(b"kept locally").hexdigest()
    e.store_plaintext_local(other, b"kept locally")
    for sha in (other, HEX):
        assert refusal(lambda: e.serve_blob_to_peer_json(sha, "peer")) == \
            ("ValueError", "blob_disk_pressure_proxy_refused")


def attestation_row(store, attestation_id, key_id, attestation_type, envelope):
    """An attestation of `key_id` about itself as the store holds it once admitted."""
    return (f"INSERT INTO {store.table('federation_attestations')} (attestation_id, "
            "attesting_key_id, attested_key_id, attestation_type, weight, asserted_at, "
            "attestation_envelope, original_content_hash, scrub_signature_classical, "
            "scrub_key_id, scrub_timestamp, persist_row_hash, tier, cohort_scope, admitted_at) "
            f"VALUES ('{attestation_id}', '{key_id}', '{key_id}', '{attestation_type}', 0, "
            f"'2026-01-01T00:00:00+00:00', '{json.dumps(envelope)}', {store._bytes('00')}, "
            f"'sig', '{key_id}', '2026-01-01T00:00:00+00:00', 'h', 'federation', 'federation', "
            "'2026-01-01T00:00:00+00:00')")


@pytest.mark.parametrize("kind", ["file", "postgres"])
def test_a_quarantined_local_holder_withholds_the_serve_while_its_claim_stands(
        data_dir, seeds, tmp_path, kind):
    e = registered(record_stores.open_store(kind, tmp_path), seeds)
    sha = json.loads(e.put_blob_scoped("federation", b64(TEN)))["at_rest_sha256"]
    [claim] = [a["attestation_id"] for a in json.loads(e.list_attestations_by(e.me))
               if a["attestation_type"] == "holds_bytes:sha256:" + sha[:8]]
    e.store.run(attestation_row(e.store, "7b8d2f5e-1c3a-4e6b-9f0d-2a4c6e8b0d1f", e.me, "scores",
                                {"dimension": "quarantine:withheld:v1",
                                 "quarantines_key_id": e.me}))
    assert refusal(lambda: e.serve_blob_to_peer_json(sha, "peer")) == \
        ("ValueError", "blob_quarantine_withheld: " + e.me)
    # The storage reads are not the serve path.
    assert e.get_blob_json(sha) == '{"inline":"' + b64(TEN) + '"}'
    # Once the node withdrew its claim it is no holder of the blob, and its standing no longer
    # withholds the bytes.
    e.store.run(attestation_row(e.store, "0c9e3a71-5b2d-4f8e-a6c4-1d7b9e2f0a35", e.me,
                                "withdraws", {"references_attestation_id": claim}))
    assert e.serve_blob_to_peer_json(sha, "peer") == '{"inline":"' + b64(TEN) + '"}'
    e.close_blocking()


def test_sealed_chunks_are_adopted_verbatim_one_slot_each(store_node):
    e = store_node
    me = e.me
    envelopes = [b"FNBLOB\x01\x00" + os.urandom(12) + os.urandom(16 + n) for n in range(4)]
    provenance = {"author_key_id": me, "cohort_scope": "self", "community_key_id": me,
                  "tier": "invisible_encrypted", "unknown_member": [1, 2]}
    one = json.loads(e.adopt_sealed_chunk_json(json.dumps(dict(
        provenance, stream_id="s1", seq=0, epoch=0, plaintext_size=0,
        envelope_b64=b64(envelopes[0])))))
    assert one == {"chunk_sha256": hashlib.sha256(envelopes[0]).hexdigest()}
    # A run whose third chunk repeats a seq already held with other bytes: that slot carries
    # the store's refusal, the others are stored.
    text = e.adopt_sealed_chunks_json(json.dumps(dict(
        provenance, stream_id="s1", epoch=0,
        chunks=[item(1, envelopes[1], 1), item(2, envelopes[2], 2), item(0, envelopes[3], 3),
                item(3, envelopes[3], 3)])))
    slots = json.loads(text)["results"]
    assert [s["seq"] for s in slots] == [1, 2, 0, 3]
    assert list(slots[2]) == ["error", "seq"] and slots[2]["error"]
    for slot, envelope in zip([slots[0], slots[1], slots[3]], [envelopes[1], envelopes[2],
                                                               envelopes[3]]):
        assert list(slot) == ["chunk_sha256", "seq"]
        assert slot["chunk_sha256"] == hashlib.sha256(envelope).hexdigest()
        # Held verbatim, never opened.
        assert unb64(json.loads(e.get_blob_json(slot["chunk_sha256"]))["inline"]) == envelope
    assert text.startswith('{"results":[{"chunk_sha256":"')


def test_a_sealed_blob_is_adopted_verbatim_once_and_stays_sealed(store_node):
    e = store_node
    aad = b64(b"row 3")
    sha = json.loads(e.put_blob_scoped("self", b64(b"own words"), community_key_id=e.me,
                                       aad_b64=aad))["at_rest_sha256"]
    sealed = unb64(json.loads(e.get_blob_json(sha))["inline"])
    copy = bytearray(sealed)
    copy[25] ^= 0xff  # other bytes: another address, a tag that no longer verifies

    def adopt(envelope, **members):
        payload = {"envelope_b64": b64(envelope), "disposition": "local_only",
                   "author_key_id": e.me, "cohort_scope": "self", "community_key_id": e.me,
                   "tier": "invisible_encrypted", "extra": {"ignored": True}}
        payload.update(members)
        return e.adopt_sealed_blob_json(json.dumps(payload))

    text = adopt(bytes(copy))
    address = hashlib.sha256(bytes(copy)).hexdigest()
    assert text == '{"announced":false,"pending_wraps":0,"sha256":"' + address + '"}'
    assert adopt(bytes(copy)) == text  # once: the same answer, the same bytes
    assert unb64(json.loads(e.get_blob_json(address))["inline"]) == bytes(copy)
    # Self content is never announced; the refusal stores nothing.
    other = bytes(copy[:-1]) + bytes([copy[-1] ^ 1])
    assert refusal(lambda: adopt(other, disposition="announce")) == \
        ("ValueError", "blob_invalid_argument")
    assert e.has_blob_json(hashlib.sha256(other).hexdigest()) is False
    # Adopting the bytes already held under their own address leaves the grant where it was.
    assert json.loads(adopt(sealed))["sha256"] == sha
    assert unb64(e.read_blob_as(sha, e.me, aad)) == b"own words"
    assert refusal(lambda: e.read_blob_as(sha, "stranger", aad)) == \
        ("ValueError", "blob_not_granted")


def test_a_write_lets_other_threads_run_while_it_works(data_dir, seeds):
    e = hybrid("sqlite::memory:", seeds)
    e.register_self_federation_key("agent", "ref:a")
    big = b64(os.urandom(6 << 20))  # under the inline cap of 8 MiB
    answers = []
    ticks = spins_while(
        lambda: answers.append(json.loads(e.put_blob_scoped("self", big, community_key_id="owner"))))
    assert answers and answers[0]["tier"] == "invisible_encrypted"
    # With the interpreter lock held for the whole write the loop could not have turned.
    assert ticks > 1000


def test_a_local_signer_without_its_post_quantum_half_stores_nothing(data_dir, seeds, tmp_path):
    db_path = tmp_path / "node.db"
    e = p.Engine(f"sqlite:///{db_path}", "node-signer", local_key_id="node",
                 local_key_path=seeds[0])
    me = node_key_id(seeds[0])
    # Refused before the tier is looked at, so a clear scope too.
    for scope, key in (("federation", None), ("self", me)):
        assert refusal(lambda: e.put_blob_scoped(scope, b64(b"x"), key)) == (
            "ValueError",
            "blob_attestation_emission_failed: hybrid-only: this engine's LocalSigner (" + me +
            ") has no ML-DSA-65 key, so nothing it announces would be admitted at federation "
            "tier (VR 5.3.2.4.3.1); refused BEFORE any cascade writes, so no blob is stored whose "
            "key cannot follow it (FenraPersist#851 \u00a720.5)")
    with sqlite3.connect(db_path) as db:
        assert db.execute("SELECT COUNT(*) FROM federation_blobs").fetchone() == (0,)
