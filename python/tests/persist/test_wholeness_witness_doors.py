"""Engine.put_wholeness_witness_json, compare_wholeness_witnesses_json and
list_witness_equivocations_json on a SQLite file, SQLite in memory and PostgreSQL: a witness signed
under both halves is admitted and classified with the peer's stored witnesses, an equivocation is
recorded once as a hard case and read back with both conflicting rows, the corpus keeps a peer's
eight newest rows, and every refusal raises its token and stores nothing."""

import base64
import hashlib
import json
import struct

import pytest

import fenra_persist as p
import record_stores
from test_steward_doors import hybrid


@pytest.fixture(params=["file", "memory", "postgres"])
def store(request, tmp_path):
    return record_stores.open_store(request.param, tmp_path / "store")


@pytest.fixture
def engine(data_dir, tmp_path, store):
    return hybrid(store.dsn, tmp_path)


def b64(data):
    return base64.b64encode(data).decode()


def root_of(label):
    return hashlib.sha256(label.encode()).hexdigest()


def preimage(w):
    """The bytes both signatures cover: the tag and two zero bytes, then big-endian fields, the
    namespaces sorted by bytes with repetitions kept."""
    out = b"WW-PREIMAGE-v1\x00\x00"
    peer = w["peer_id"].encode()
    out += struct.pack(">I", len(peer)) + peer
    try:
        root = bytes.fromhex(w["merkle_root_hex"])
    except ValueError:  # a root the engine refuses before any signature is read
        root = bytes(32)
    out += struct.pack(">Q", w["epoch_id"]) + root
    namespaces = sorted(n.encode() for n in w["claim_namespaces"])
    out += struct.pack(">II", w["leaf_count"], len(namespaces))
    for n in namespaces:
        out += struct.pack(">I", len(n)) + n
    out += struct.pack(">QH", w["observed_at_unix_ms"], w.get("witness_version", 1))
    return out


def witness(peer="peer-a", epoch=1, root="a", observed=1000, namespaces=("blob",), **changes):
    w = {"peer_id": peer, "epoch_id": epoch, "claim_namespaces": list(namespaces),
         "merkle_root_hex": root_of(root) if len(root) < 64 else root, "leaf_count": 3,
         "observed_at_unix_ms": observed}
    w.update(changes)
    return w


def signed(e, w):
    """The five signature and key texts of a witness signed by the engine's own hybrid key."""
    pair = e.local_sign_hybrid(preimage(w))
    return [b64(pair["classical_sig"]), b64(pair["pqc_sig"]), e.local_public_key_b64(),
            e.local_pqc_public_key_b64()]


def admit(e, w, leaves=None, texts=None):
    args = texts if texts is not None else signed(e, w)
    return json.loads(e.put_wholeness_witness_json(json.dumps(w), *args, leaves))


def verdict(e, peers=None):
    return json.loads(e.compare_wholeness_witnesses_json(
        None if peers is None else json.dumps(peers)))


def test_text_signatures():
    assert p.Engine.put_wholeness_witness_json.__text_signature__ == (
        "($self, witness_json, sig_ed25519_b64, sig_mldsa65_b64, ed25519_pubkey_b64, "
        "mldsa65_pubkey_b64, leaves_b64_json=None)")
    assert p.Engine.compare_wholeness_witnesses_json.__text_signature__ == (
        "($self, peer_ids_json=None)")
    assert p.Engine.list_witness_equivocations_json.__text_signature__ == "($self, peer_id)"


def test_an_equivocation_is_classified_recorded_once_and_listed_with_both_rows(engine):
    e = engine
    assert e.compare_wholeness_witnesses_json() == '"consistent"'
    first = witness(namespaces=["blob", "trace"])
    # The same witness twice: one row, both calls admitted.
    assert admit(e, first) == {"admitted": True, "verdict": "consistent"}
    assert admit(e, first) == {"admitted": True, "verdict": "consistent"}
    # The same epoch and namespace set (reordered, repeated), another root: an equivocation.
    second = witness(root="b", observed=2000, namespaces=["trace", "blob", "trace"])
    low, high = sorted([root_of("a"), root_of("b")])
    proof = {"claim_namespaces": ["blob", "trace"], "epoch_id": 1, "peer_id": "peer-a",
             "root_a": low, "root_b": high}
    assert admit(e, second) == {"admitted": True, "verdict": {"equivocation": [proof]}}
    # An unrelated witness of the peer records no second hard case.
    admit(e, witness(epoch=2, root="c", observed=3000))

    records = json.loads(e.list_witness_equivocations_json("peer-a"))
    assert len(records) == 1
    record = records[0]
    assert list(record) == ["peer_id", "epoch_id", "claim_namespaces", "root_a", "root_b",
                            "witnesses", "hard_case"]
    assert {k: record[k] for k in proof} == proof
    # Both conflicting rows, newest first, namespaces as given at admission.
    rows = record["witnesses"]
    assert [r["observed_at_unix_ms"] for r in rows] == [2000, 1000]
    assert rows[0]["claim_namespaces"] == ["trace", "blob", "trace"]
    assert list(rows[0]) == ["peer_id", "epoch_id", "claim_namespaces", "merkle_root_hex",
                             "leaf_count", "observed_at_unix_ms", "witness_version", "signature",
                             "signature_ml_dsa_65", "pqc_key_id"]
    assert rows[1]["signature"] == signed(e, first)[0] and rows[1]["pqc_key_id"] == ""
    hard = record["hard_case"]
    assert hard["event_id"] == f"witness_equivocation:peer-a:1:{low}:{high}"
    assert hard["kind"] == "witness_equivocation" and hard["target_key_id"] == "peer-a"
    assert "subject_key_id" not in hard
    assert hard["detail"] == proof

    # Compared with others: only the equivocating peer's proofs; no rows or no peers: consistent.
    admit(e, witness(peer="peer-b", root="z"))
    assert verdict(e) == {"equivocation": [proof]}
    assert verdict(e, ["peer-b", "peer-a"]) == {"equivocation": [proof]}
    assert verdict(e, []) == "consistent"
    assert verdict(e, ["nobody", "nobody"]) == "consistent"
    assert e.list_witness_equivocations_json("peer-b") == "[]"


def test_divergence_three_roots_and_retention(engine):
    e = engine
    # Different epochs, or different peers, diverge without equivocating.
    admit(e, witness(peer="d", epoch=1, root="x"))
    assert admit(e, witness(peer="d", epoch=2, root="y", observed=2000))["verdict"] == "divergent"
    assert e.list_witness_equivocations_json("d") == "[]"
    admit(e, witness(peer="q", root="q1"))
    assert verdict(e, ["q", "d"]) == "divergent"

    # Three roots in one group: two proofs in ascending root order; the middle root's row shows
    # in both records.
    roots = sorted(root_of(label) for label in ("r1", "r2", "r3"))
    for i, root in enumerate(roots):
        admit(e, witness(peer="t", root=root, observed=100 + i))
    pairs = [(r["root_a"], r["root_b"]) for r in json.loads(e.list_witness_equivocations_json("t"))]
    assert pairs == [(roots[0], roots[1]), (roots[1], roots[2])]
    middle = [[w["merkle_root_hex"] for w in r["witnesses"]]
              for r in json.loads(e.list_witness_equivocations_json("t"))]
    assert all(roots[1] in rows for rows in middle)

    # The oldest row of a peer with a second root leaves once eight newer rows stand.
    admit(e, witness(peer="r", root="old", observed=1))
    for i in range(7):
        admit(e, witness(peer="r", root="new", observed=10 + i))
    assert "equivocation" in verdict(e, ["r"])
    assert admit(e, witness(peer="r", root="new", observed=50))["verdict"] == "consistent"
    # A witness older than the peer's eight newest is admitted and pruned at once.
    assert admit(e, witness(peer="r", root="older", observed=0)) == {
        "admitted": True, "verdict": "consistent"}


def test_upper_case_roots_and_leaves(engine):
    e = engine
    upper = witness(peer="u", root=root_of("u").upper())
    admit(e, upper)
    admit(e, witness(peer="u", root="u2", observed=2000))
    rows = json.loads(e.list_witness_equivocations_json("u"))[0]["witnesses"]
    assert root_of("u") in [r["merkle_root_hex"] for r in rows]

    # No leaves: the root of none. Leaves whose root matches pass whatever leaf_count says.
    empty = hashlib.sha256(b"WW-v1-empty").hexdigest()
    assert admit(e, witness(peer="l", root=empty), leaves="[]")["admitted"] is True
    one = hashlib.sha256(b"leaf").hexdigest()
    assert admit(e, witness(peer="l", epoch=2, root=one, leaf_count=9),
                 leaves=json.dumps([b64(b"leaf")]))["admitted"] is True


def _refusals():
    def texts(change):
        def build(e, w):
            t = signed(e, w)
            change(e, w, t)
            return t
        return build

    def other_pqc(e, w, t):
        t[1] = b64(e.local_sign_hybrid(b"another message")["pqc_sig"])

    return [
        ("malformed root", {"merkle_root_hex": "ab" * 31}, None, None,
         ValueError, "witness_admit_malformed_root"),
        ("root first", {"merkle_root_hex": "zz" * 32, "witness_version": 2}, None, None,
         ValueError, "witness_admit_malformed_root"),
        ("version", {"witness_version": 2}, None, None,
         ValueError, "witness_admit_unsupported_version"),
        ("no pqc half", {}, None, texts(lambda e, w, t: t.__setitem__(1, "")),
         ValueError, "witness_admit_hybrid_required"),
        ("pqc over another message", {}, None, texts(other_pqc),
         ValueError, "witness_admit_hybrid_required"),
        ("short ed25519 key", {}, None, texts(lambda e, w, t: t.__setitem__(2, b64(bytes(31)))),
         ValueError, "witness_admit_hybrid_verify"),
        ("bad key base64", {}, None, texts(lambda e, w, t: t.__setitem__(3, "%%%")),
         ValueError, "witness_admit_malformed_key"),
        ("bad signature base64", {}, None, texts(lambda e, w, t: t.__setitem__(0, "%%%")),
         ValueError, "witness_admit_malformed_signature"),
        ("no namespace", {"claim_namespaces": []}, None, None,
         ValueError, "witness_admit_namespace_invalid"),
        ("Self", {"claim_namespaces": ["Self"]}, None, None,
         ValueError, "witness_admit_namespace_invalid"),
        ("anonymous beside", {"claim_namespaces": ["blob", "anonymous-users"]}, None, None,
         ValueError, "witness_admit_namespace_invalid"),
        ("myselfie", {"claim_namespaces": ["myselfie"]}, None, None,
         ValueError, "witness_admit_namespace_invalid"),
        ("leaves disagree", {}, json.dumps([b64(b"x")]), None,
         ValueError, "witness_admit_root_mismatch"),
        ("epoch beyond i64", {"epoch_id": 2 ** 63}, None, None,
         RuntimeError, "federation_backend"),
        ("observation instant beyond i64", {"observed_at_unix_ms": 2 ** 63}, None, None,
         RuntimeError, "federation_backend"),
    ]


@pytest.mark.parametrize("name,changes,leaves,texts,error,text", _refusals(),
                         ids=[r[0] for r in _refusals()])
def test_each_refusal_raises_its_token_and_stores_nothing(engine, name, changes, leaves, texts,
                                                          error, text):
    e = engine
    # A stored witness of the same peer, epoch and namespaces: a refused row that were written
    # anyway would turn the verdict into an equivocation.
    admit(e, witness(root="stored"))
    w = witness(root="offered", observed=5000, **changes)
    with pytest.raises(error) as raised:
        admit(e, w, leaves, texts(e, w) if texts else None)
    assert str(raised.value) == text
    assert verdict(e) == "consistent"


@pytest.mark.parametrize("call,prefix", [
    (lambda e: e.put_wholeness_witness_json("{\"peer_id\": 1}", "", "", "", ""),
     "witness_json deserialize: "),
    (lambda e: e.put_wholeness_witness_json(json.dumps(witness()), *signed(e, witness()), "{}"),
     "leaf_bytes_b64_json deserialize: "),
    (lambda e: e.put_wholeness_witness_json(json.dumps(witness()), *signed(e, witness()),
                                            "[\"%%%\"]"),
     "leaf base64 decode: "),
    (lambda e: e.compare_wholeness_witnesses_json("[1]"), "peer_ids_json deserialize: "),
])
def test_inputs_that_do_not_decode(engine, call, prefix):
    with pytest.raises(ValueError) as raised:
        call(engine)
    assert str(raised.value).startswith(prefix) and len(str(raised.value)) > len(prefix)
    assert engine.compare_wholeness_witnesses_json() == '"consistent"'


@pytest.mark.parametrize("kind", ["file", "postgres"])
def test_a_stored_root_that_does_not_read_back_fails_both_reads(data_dir, tmp_path, kind):
    store = record_stores.open_store(kind, tmp_path / "store")
    e = hybrid(store.dsn, tmp_path)
    admit(e, witness(peer="m"))
    store.run(f"UPDATE {store.table('wholeness_witness_corpus')} SET merkle_root = 'nothex' "
              "WHERE peer_id = 'm'")
    for call in (lambda: e.compare_wholeness_witnesses_json('["m"]'),
                 lambda: e.list_witness_equivocations_json("m")):
        with pytest.raises(ValueError, match="^witness_admit_malformed_root$"):
            call()


def _two_faults():
    """Witnesses failing two checks at once: the earlier check's token answers."""
    def texts(*changes):
        def build(e, w):
            t = signed(e, w)
            for index, value in changes:
                t[index] = value
            return t
        return build

    short_key = b64(bytes(31))
    return [
        ("version before the missing post-quantum half", {"witness_version": 2},
         texts((1, "")), "witness_admit_unsupported_version"),
        ("missing post-quantum signature before a key that does not decode", {},
         texts((1, ""), (2, "%%%")), "witness_admit_hybrid_required"),
        ("missing post-quantum key before a signature that does not decode", {},
         texts((3, ""), (0, "%%%")), "witness_admit_hybrid_required"),
        ("keys decode before signatures", {}, texts((0, "%%%"), (3, "%%%")),
         "witness_admit_malformed_key"),
        ("namespaces before the classical check", {"claim_namespaces": ["self"]},
         texts((2, short_key)), "witness_admit_namespace_invalid"),
        ("signatures before the leaves", {}, texts((2, short_key)), "witness_admit_hybrid_verify"),
    ]


@pytest.mark.parametrize("name,changes,texts,text", _two_faults(),
                         ids=[r[0] for r in _two_faults()])
def test_the_first_failing_check_decides(engine, name, changes, texts, text):
    w = witness(**changes)
    with pytest.raises(ValueError) as raised:
        admit(engine, w, json.dumps([b64(b"not the root")]), texts(engine, w))
    assert str(raised.value) == text
    assert engine.compare_wholeness_witnesses_json() == '"consistent"'



@pytest.mark.parametrize("kind", ["file", "postgres"])
def test_listings_over_rows_and_events_as_stored(data_dir, tmp_path, kind):
    """Peers diverging at one epoch and namespace set are no equivocation; an equivocation whose
    event is gone is listed with a null hard case; namespaces that do not read back fail both
    reads as the backend's."""
    store = record_stores.open_store(kind, tmp_path / "store")
    e = hybrid(store.dsn, tmp_path)
    admit(e, witness(peer="p1", root="one"))
    admit(e, witness(peer="p2", root="two"))
    assert verdict(e) == "divergent" and e.list_witness_equivocations_json("p1") == "[]"

    admit(e, witness(peer="p1", root="again", observed=2000))
    store.run(f"DELETE FROM {store.table('hard_case_events')}")
    [record] = json.loads(e.list_witness_equivocations_json("p1"))
    assert record["hard_case"] is None and len(record["witnesses"]) == 2

    unreadable = "'{\"a\": 1}'" if kind == "postgres" else "'not json'"
    store.run(f"UPDATE {store.table('wholeness_witness_corpus')} SET claim_namespaces = "
              f"{unreadable} WHERE peer_id = 'p2'")
    for call in (lambda: e.compare_wholeness_witnesses_json(),
                 lambda: e.list_witness_equivocations_json("p2")):
        with pytest.raises(RuntimeError, match="^federation_backend$"):
            call()
    assert e.list_witness_equivocations_json("p1") != "[]"
