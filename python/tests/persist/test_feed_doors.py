"""The signed replication feeds, the post-quantum attach, mesh entry and the whole blob writes:
their argument checks (one table for every method) and what each group does on a SQLite file,
on an in-memory SQLite database and on PostgreSQL."""

import base64
import hashlib
import json
import os
import sqlite3
import subprocess
import threading
import uuid

import pytest
from cryptography.hazmat.primitives import serialization
from cryptography.hazmat.primitives.asymmetric import ed25519

import fenra_persist as p
from directory_rows import T0, Rows, node_key_id

FEEDS = [
    "list_signed_families_since",
    "list_signed_communities_since",
    "list_signed_key_records_since",
    "list_signed_revocations_since",
    "list_signed_location_proofs_since",
    "list_signed_identity_occurrences_since",
    "list_signed_accord_quorum_evidence_since",
    "list_signed_transport_destinations_since",
    "list_signed_family_membership_revocations_since",
    "list_signed_identity_occurrence_revocations_since",
    "list_signed_community_membership_revocations_since",
    "list_attestations_since",
]


def id_param(feed):
    return "since_key_id" if feed == "list_signed_key_records_since" else "since_id"


# method -> [(parameter, a valid value, a value of the wrong type, the expected type's word)]
PARAMS = {feed: [("since_rfc3339", None, b"x", "str"), (id_param(feed), None, 1, "str"),
                 ("limit", 1, "1", "int")] for feed in FEEDS}
PARAMS.update({
    "attach_attestation_pqc_signature": [("attestation_id", "a", None, "str"),
                                         ("scrub_signature_pqc", "s", b"s", "str")],
    "attach_revocation_pqc_signature": [("revocation_id", "r", None, "str"),
                                        ("scrub_signature_pqc", "s", 7, "str")],
    "enter_mesh": [("attestation_id", "a", None, "str"), ("contextual_integrity", "{}", {}, "str")],
    "widen_audience": [("prior_attestation_id", "a", None, "str"),
                       ("contextual_integrity", "{}", b"{}", "str"),
                       ("strip", [], 5, "a sequence of str")],
    "describe_crossing": [("attestation_id", "a", None, "str"), ("scope", "self", b"self", "str"),
                          ("cohort_target", None, 5, "str"),
                          ("basis", '{"kind":"producer_authority"}', {}, "str")],
    "put_blob_json": [("payload_json", "{}", {}, "str")],
    "store_blob_local_json": [("payload_json", "{}", b"{}", "str")],
    "store_plaintext_local": [("sha256_hex", "00", None, "str"),
                              ("bytes", b"", bytearray(b"x"), "bytes"),
                              ("media_type", None, 3, "str")],
})


def signature_of(method):
    names = [name for name, *_ in PARAMS[method]]
    if method == "store_plaintext_local":
        names[-1] += "=None"
    return "($self, " + ", ".join(names) + ")"


def valid_args(method):
    return [value for _, value, _, _ in PARAMS[method]]


def type_cases():
    for method, params in PARAMS.items():
        for i, (name, _, wrong, word) in enumerate(params):
            yield pytest.param(method, i, wrong,
                               f"{method}() argument '{name}' must be {word}, not "
                               f"{type(wrong).__name__}", id=f"{method}-{name}")


def b64(data):
    return base64.b64encode(data).decode()


def hybrid_engine(seeds, dsn):
    ed, pq = seeds
    return p.Engine(dsn, "node-signer", local_key_id="node", local_key_path=ed,
                    local_pqc_key_id="node-pqc", local_pqc_key_path=pq)


# ---- the argument frame, one table for every method ----

@pytest.mark.parametrize("method", list(PARAMS))
def test_text_signatures(method):
    assert getattr(p.Engine, method).__text_signature__ == signature_of(method)


@pytest.mark.parametrize("method,index,wrong,text", list(type_cases()))
def test_a_wrong_type_is_named_before_the_engine_is_checked(data_dir, method, index, wrong, text):
    e = p.Engine("sqlite::memory:", "k")
    e.close()
    args = valid_args(method)
    args[index] = wrong
    with pytest.raises(TypeError) as refused:
        getattr(e, method)(*args)
    assert str(refused.value) == text
    # Correct arguments meet the usability check next.
    with pytest.raises(p.EngineClosed) as closed:
        getattr(e, method)(*valid_args(method))
    assert str(closed.value) == "engine has been closed \u2014 construct a new Engine(...)"


@pytest.mark.parametrize("method", list(PARAMS))
def test_every_parameter_is_required_and_binds_by_keyword(data_dir, method):
    e = p.Engine("sqlite::memory:", "k")
    e.close()
    required = [name for name, *_ in PARAMS[method]]
    if method == "store_plaintext_local":
        required = required[:-1]
    with pytest.raises(TypeError, match="missing required argument '" + required[-1] + "'"):
        getattr(e, method)(*valid_args(method)[:len(required) - 1])
    with pytest.raises(p.EngineClosed):
        getattr(e, method)(**{name: value for name, value, _, _ in PARAMS[method]})


@pytest.mark.parametrize("limit,exc,text", [
    (-1, OverflowError, "out of range integral type conversion attempted"),
    (2**32, OverflowError, "out of range integral type conversion attempted"),
    (None, TypeError, "list_signed_location_proofs_since() argument 'limit' must be int, not "
                      "NoneType"),
    (1.0, TypeError, "list_signed_location_proofs_since() argument 'limit' must be int, not "
                     "float"),
])
def test_the_limit_is_an_unsigned_32_bit_count(data_dir, limit, exc, text):
    e = p.Engine("sqlite::memory:", "k")
    with pytest.raises(exc) as refused:
        e.list_signed_location_proofs_since(None, None, limit)
    assert str(refused.value) == text

    class Count:
        def __index__(self):
            return 2**32 - 1
    # Anything the interpreter's index conversion takes is a count.
    assert e.list_signed_location_proofs_since(None, None, Count()) == "[]"
    assert e.list_signed_location_proofs_since(None, None, 2**32 - 1) == "[]"


@pytest.mark.parametrize("feed", FEEDS)
@pytest.mark.parametrize("since,since_id", [("2026-01-01T00:00:00Z", None),
                                            ("2026-01-01T00:00:00Z", ""),
                                            (None, "k"), ("", "k")])
def test_half_a_cursor_is_refused_naming_the_method(data_dir, feed, since, since_id):
    e = p.Engine("sqlite::memory:", "k")
    with pytest.raises(ValueError) as refused:
        getattr(e, feed)(since, since_id, 10)
    assert str(refused.value) == (
        f"{feed}: the cursor is the PAIR (#668) \u2014 supply both since_rfc3339 and "
        f"{id_param(feed)}, or neither. Half a cursor would page from the start of that instant "
        "and re-serve every row tied at it.")
    # Both absent, as None or as empty text, is the first page; the engine stays usable.
    first = getattr(e, feed)(None, None, 10)
    assert first == getattr(e, feed)("", "", 10) and isinstance(json.loads(first), list)
    assert getattr(e, feed)("", "", 0) == "[]"
    # The usability check comes before the cursor is read.
    e.close()
    with pytest.raises(p.EngineClosed):
        getattr(e, feed)(since, since_id, 10)


@pytest.mark.parametrize("since,reason", [
    ("2026-01-01T00:00:00", "premature end of input"),
    ("2026-01-01T00:00:00Zjunk", "trailing input"),
    ("yesterday", "premature end of input"),
    ("yesterday at 10:00:00Z", "input contains invalid characters"),
    ("2026-13-01T00:00:00Z", "input is out of range"),
])
def test_an_unreadable_cursor_instant(data_dir, since, reason):
    e = p.Engine("sqlite::memory:", "k")
    with pytest.raises(ValueError) as refused:
        e.list_signed_families_since(since, "f", 5)
    assert str(refused.value) == "since_rfc3339 parse: " + reason


@pytest.mark.parametrize("call,text", [
    (lambda e: e.put_blob_json("{"), "put_blob_json decode: "),
    (lambda e: e.store_blob_local_json('{"sha256":"00"}'),
     "store_blob_local_json decode: missing field `body`"),
    (lambda e: e.store_plaintext_local("abc", b""), "sha256 hex decode: "),
    (lambda e: e.store_plaintext_local("00" * 31, b""),
     "sha256 must be 32 bytes (64 hex chars), got 31 bytes"),
    (lambda e: e.store_plaintext_local("00" * 33, b""),
     "sha256 must be 32 bytes (64 hex chars), got 33 bytes"),
    (lambda e: e.store_blob_local_json(json.dumps({"sha256": "00" * 32, "body": {"inline": "*"}})),
     "store_blob_local_json inline base64 decode: "),
    (lambda e: e.enter_mesh("a", '{"sender":"k"}'), "contextual_integrity: "),
    (lambda e: e.widen_audience("a", "[]", ["x"]), "contextual_integrity: "),
    (lambda e: e.describe_crossing("a", "self", None, '{"kind":"grant"}'),
     "basis: unknown variant `grant`, expected `producer_authority` or `consent_grant` at line 1"),
    (lambda e: e.describe_crossing("a", "self", None, '{"kind":"producer_authority"} x'),
     "basis: trailing characters at line 1"),
    (lambda e: e.describe_crossing("a", "self", None, '["consent_grant"]'),
     "basis: invalid length 0, expected struct variant CrossingBasis::ConsentGrant with 1 "
     "element"),
])
def test_own_parsing_refusals(data_dir, call, text):
    e = p.Engine("sqlite::memory:", "k")
    with pytest.raises(ValueError) as refused:
        call(e)
    assert str(refused.value).startswith(text)
    assert isinstance(json.loads(e.list_attestations_since(None, None, 1)), list)


# ---- the stores ----

def psql(url, *statements):
    subprocess.run(["psql", url, "-v", "ON_ERROR_STOP=1", "-q", "-c",
                    "; ".join(statements)], check=True, capture_output=True)


class Store:
    """One backend under test: its connection string and, where the test can reach the
    database from outside, a way to run SQL against it."""

    def __init__(self, kind, dsn, run=None, query=None):
        self.kind, self.dsn, self._run, self._query = kind, dsn, run, query

    @property
    def reachable(self):
        return self._run is not None

    def run(self, rows):
        self._run(rows.statements)
        rows.statements = []

    def query(self, sql):
        return self._query(sql)


@pytest.fixture(params=["sqlite_file", "sqlite_memory", "postgres"])
def store(request, tmp_path):
    if request.param == "sqlite_file":
        path = tmp_path / "node.db"

        def run(statements):
            with sqlite3.connect(path) as db:
                for statement in statements:
                    db.execute(statement)

        def query(sql):
            with sqlite3.connect(path) as db:
                return db.execute(sql).fetchall()
        yield Store("sqlite", f"sqlite:///{path}", run, query)
        return
    if request.param == "sqlite_memory":
        yield Store("sqlite", "sqlite::memory:")
        return
    url = os.environ.get("FENRA_TEST_POSTGRES_URL")
    if not url:
        pytest.skip("PostgreSQL tests run under scripts/with-postgres")
    name = "feeds_" + uuid.uuid4().hex[:12]
    psql(url, f"CREATE DATABASE {name}")
    db_url = url.rsplit("/", 1)[0] + "/" + name

    def run(statements):
        psql(db_url, "SET search_path TO fenralens", *statements)

    def query(sql):
        out = subprocess.run(["psql", db_url, "-At", "-F", "\t", "-c",
                              "SET search_path TO fenralens; " + sql],
                             check=True, capture_output=True, text=True).stdout
        return [tuple(line.split("\t")) for line in out.splitlines() if line and line != "SET"]
    yield Store("postgres", db_url, run, query)
    p.reset_engine(10.0)
    p.engine_teardown_wait(10.0)
    psql(url, f"DROP DATABASE IF EXISTS {name} WITH (FORCE)")


def rows_for(store):
    return Rows("sqlite" if store.kind == "sqlite" else "postgres")


def node_public_key(seeds):
    with open(seeds[0], "rb") as f:
        return ed25519.Ed25519PrivateKey.from_private_bytes(f.read()).public_key()


def served_blob_sha(plaintext):
    return hashlib.sha256(plaintext).hexdigest()


def holds_bytes_claim(seeds, sha, size):
    """A holds_bytes claim of this node over the envelope the store rebuilds from it, signed
    with the node's Ed25519 key."""
    node = node_key_id(seeds[0])
    attestation_id = str(uuid.uuid4())
    asserted_at = "2026-01-01T00:00:00.125Z"
    envelope = {"asserted_at": asserted_at, "evidence_refs": [sha], "kind": "holds_bytes",
                "row": {"attestation_id": attestation_id,
                        "attestation_type": "holds_bytes:sha256:" + sha[:8],
                        "attested_key_id": node, "attesting_key_id": node,
                        "cohort_scope": "federation", "subject_key_ids": []},
                "size": size}
    signed = canonical(envelope)
    with open(seeds[0], "rb") as f:
        signature = ed25519.Ed25519PrivateKey.from_private_bytes(f.read()).sign(signed)
    return {"attesting_key_id": node, "attestation_id": attestation_id, "size": size,
            "original_content_hash_hex": hashlib.sha256(signed).hexdigest(),
            "scrub_signature_classical": b64(signature), "scrub_key_id": node,
            "scrub_timestamp": asserted_at, "asserted_at": asserted_at}


def canonical(value):
    """RFC 8785 bytes of a value made of objects, arrays, strings, integers and booleans."""
    return json.dumps(value, sort_keys=True, separators=(",", ":"), ensure_ascii=False).encode()


def test_key_record_feed_pages_through_a_tie_at_one_instant(data_dir, seeds, store):
    e = hybrid_engine(seeds, store.dsn)
    if not store.reachable:
        assert isinstance(json.loads(e.list_signed_key_records_since(None, None, 10)), list)
        return
    rows = rows_for(store)
    for key_id in ("k-b", "k-a", "k-c"):
        rows.key(key_id)
    # Rows that carry no signature of their own: never served.
    rows.community("c-1", ["k-a"]).device("k-a", "occ-1").removal("c-1", "k-b", T0)
    store.run(rows)

    # Whatever else the store holds (genesis keys), these three share one instant and are
    # ordered by key id within it.
    page = json.loads(e.list_signed_key_records_since(None, None, 1000))
    mine = [el for el in page if el["record"]["key_id"] in ("k-a", "k-b", "k-c")]
    assert [el["record"]["key_id"] for el in mine] == ["k-a", "k-b", "k-c"]
    assert all(list(el) == ["record", "admitted_at"] for el in page)
    assert {el["admitted_at"] for el in mine} == {"2026-01-01T00:00:00Z"}
    # Resuming inside the tie serves the next one once; the same instant in another offset is
    # the same cursor; a cursor with the instant's key alone re-serves nothing before it.
    assert [el["record"]["key_id"] for el in json.loads(
        e.list_signed_key_records_since(T0, "k-a", 1))] == ["k-b"]
    assert [el["record"]["key_id"] for el in json.loads(
        e.list_signed_key_records_since("2026-01-01T02:00:00+02:00", "k-b", 1))] == ["k-c"]
    assert e.list_signed_key_records_since(T0, "k-a", 0) == "[]"
    for feed in ("list_signed_communities_since", "list_signed_identity_occurrences_since",
                 "list_signed_community_membership_revocations_since"):
        assert getattr(e, feed)(None, None, 10) == "[]", feed


def claim_attestation(e, store, seeds):
    """Stores a clear blob, which this node announces by a hybrid-signed holds_bytes claim, and
    answers the claim as the attestation feed serves it."""
    rows = rows_for(store).key(node_key_id(seeds[0]))
    store.run(rows)
    e.put_blob_scoped("federation", b64(b"for everyone"), media_type="text/plain")
    served = json.loads(e.list_attestations_since(None, None, 1000))
    assert all(list(el) == ["attestation", "admitted_at"] for el in served)
    claims = [el for el in served if el["attestation"]["attesting_key_id"] ==
              node_key_id(seeds[0])]
    assert len(claims) == 1
    return claims[0]


def test_a_served_attestation_verifies_with_the_nodes_key(data_dir, seeds, store):
    e = hybrid_engine(seeds, store.dsn)
    if not store.reachable:
        return
    row = claim_attestation(e, store, seeds)["attestation"]
    assert row["attesting_key_id"] == node_key_id(seeds[0])
    signed = canonical(row["attestation_envelope"])
    assert row["original_content_hash"] == hashlib.sha256(signed).hexdigest()
    node_public_key(seeds).verify(base64.b64decode(row["scrub_signature_classical"]), signed)
    assert row["attestation_envelope"]["evidence_refs"] == [served_blob_sha(b"for everyone")]


def test_attach_completes_a_hybrid_pending_attestation_once(data_dir, seeds, store):
    e = hybrid_engine(seeds, store.dsn)
    with pytest.raises(ValueError) as missing:
        e.attach_attestation_pqc_signature(str(uuid.uuid4()), "sig")
    assert str(missing.value) == "federation_invalid_argument"
    with pytest.raises(ValueError) as missing:
        e.attach_revocation_pqc_signature(str(uuid.uuid4()), "sig")
    assert str(missing.value) == "federation_invalid_argument"
    if not store.reachable:
        return
    served = claim_attestation(e, store, seeds)
    claim_id = served["attestation"]["attestation_id"]
    pqc = served["attestation"]["scrub_signature_pqc"]
    # The row as the hot path leaves it: the classical signature only.
    store.run(_pending(rows_for(store), claim_id))

    # Racing attaches of one row: the guarded update lets exactly one through.
    outcomes = []

    def attach():
        try:
            e.attach_attestation_pqc_signature(claim_id, pqc)
            outcomes.append("attached")
        except ValueError as refused:
            outcomes.append(str(refused))
    racers = [threading.Thread(target=attach) for _ in range(4)]
    for racer in racers:
        racer.start()
    for racer in racers:
        racer.join()
    assert sorted(outcomes) == ["attached"] + ["federation_conflict"] * 3
    after = json.loads(e.list_attestations_since(served["admitted_at"], claim_id, 10))
    assert [el["attestation"]["attestation_id"] for el in after] == [claim_id]
    completed = after[0]["attestation"]
    assert completed["scrub_signature_pqc"] == pqc and completed["pqc_completed_at"]
    assert after[0]["admitted_at"] > served["admitted_at"]
    # A second attach changes nothing.
    with pytest.raises(ValueError) as again:
        e.attach_attestation_pqc_signature(claim_id, "other")
    assert str(again.value) == "federation_conflict"
    assert after[0] in json.loads(e.list_attestations_since(None, None, 1000))


def _pending(rows, attestation_id):
    rows.statements.append(
        "UPDATE federation_attestations SET scrub_signature_pqc = NULL, pqc_completed_at = NULL "
        f"WHERE attestation_id = '{attestation_id}'")
    return rows


CONTEXT = {
    "sender": "k", "data_subject": {"kind": "nobody"},
    "recipient_see": "federation", "recipient_revoke": {"kind": "producer_only"},
    "recipient_receive": "mandatory", "information_type": "unknown",
    "transmission_principle": {"kind": "producer_authority"},
    "temporal_lifecycle": {"asserted_at": "2026-01-01T00:00:00Z"},
    "content": {"kind": "sha256_hex", "hash": "00"},
}


def test_mesh_entry_answers_and_refusals(data_dir, seeds, store):
    e = hybrid_engine(seeds, store.dsn)
    context = json.dumps(CONTEXT)
    with pytest.raises(ValueError) as missing:
        e.enter_mesh("a", context)
    assert str(missing.value) == "federation_invalid_argument"
    with pytest.raises(ValueError) as missing:
        e.widen_audience("a", context, [])
    assert str(missing.value) == "federation_invalid_argument"
    if not store.reachable:
        return
    claim_id = claim_attestation(e, store, seeds)["attestation"]["attestation_id"]
    outcome = e.enter_mesh(claim_id, context)
    assert outcome == {"outcome": "already_in_mesh", "attestation_id": claim_id}
    assert list(outcome)[0] == "outcome"
    # A widening must reach further than the row already does.
    with pytest.raises(ValueError) as narrow:
        e.widen_audience(claim_id, context, ["size"])
    assert str(narrow.value).startswith("federation_audience_not_wider: ")


def test_blob_writes_check_the_bytes_and_store_nothing_on_refusal(data_dir, seeds, store):
    e = hybrid_engine(seeds, store.dsn)
    body = b"held bytes"
    sha = hashlib.sha256(body).hexdigest()
    empty = hashlib.sha256(b"").hexdigest()

    with pytest.raises(ValueError) as refused:
        e.store_plaintext_local(hashlib.sha256(b"other").hexdigest(), body)
    assert str(refused.value) == "blob_hash_mismatch"
    e.store_plaintext_local(empty, b"")
    e.store_plaintext_local(sha, body, "text/plain")
    e.store_plaintext_local(sha, body)  # the same address again changes nothing
    e.store_blob_local_json(json.dumps({"sha256": sha, "body": {"inline": b64(body)}}))
    e.store_blob_local_json(json.dumps({"sha256": "ab" * 32, "media_type": None,
                                        "body": {"external": {"uri": "https://x/y",
                                                              "size_bytes": 7}}}))

    node = node_key_id(seeds[0])
    claim = holds_bytes_claim(seeds, sha, len(body))
    payload = {"sha256": sha, "body": {"inline": b64(body)}, "attestation": claim}
    with pytest.raises(ValueError) as short:
        e.put_blob_json(json.dumps(dict(payload, attestation=dict(claim, size=3))))
    assert str(short.value) == "blob_invalid_argument"
    with pytest.raises(ValueError) as no_claim:
        e.put_blob_json(json.dumps({"sha256": sha, "body": {"inline": b64(body)}}))
    assert str(no_claim.value).startswith(
        "put_blob_json decode: missing field `attestation`")
    if not store.reachable:
        # The node's key is not in this directory: the claim cannot be stored, nor the bytes.
        with pytest.raises(ValueError) as fk:
            e.put_blob_json(json.dumps(payload))
        assert str(fk.value).startswith("blob_attestation_emission_failed: FK violation")
        return
    assert sorted(store.query("SELECT cohort_scope, crypto_tier FROM federation_blobs")) == [
        ("federation", "plaintext")] * 3
    store.run(rows_for(store).key(node))
    e.put_blob_json(json.dumps(payload))
    with pytest.raises(ValueError) as twice:
        e.put_blob_json(json.dumps(payload))
    assert str(twice.value).startswith("blob_attestation_emission_failed: attestation_id collision")
    e.put_blob_json(json.dumps(dict(payload, attestation=holds_bytes_claim(seeds, sha, len(body)))))
    claims = store.query("SELECT attestation_type FROM federation_attestations WHERE "
                         f"attesting_key_id = '{node}'")
    assert claims == [("holds_bytes:sha256:" + sha[:8],)] * 2


def test_describe_crossing_states_the_truthful_description(data_dir, seeds, store):
    e = hybrid_engine(seeds, store.dsn)
    with pytest.raises(ValueError) as missing:
        e.describe_crossing("no-such-row", "self", None, '{"kind":"producer_authority"}')
    assert str(missing.value) == "row no-such-row does not exist"
    if not store.reachable:
        return
    row = claim_attestation(e, store, seeds)["attestation"]
    claim_id = row["attestation_id"]
    # A claim carries no dimension, so it cannot be described.
    with pytest.raises(ValueError) as undescribed:
        e.describe_crossing(claim_id, "self", None, '{"kind":"producer_authority"}')
    assert str(undescribed.value) == "federation_invalid_argument"
    envelope = dict(row["attestation_envelope"], dimension="scores:reliability:v1",
                    delivery_mode="mandatory")
    rows = rows_for(store)
    rows.statements.append(
        "UPDATE federation_attestations SET attestation_envelope = "
        f"'{json.dumps(envelope)}' WHERE attestation_id = '{claim_id}'")
    store.run(rows)
    grant = '{"attestation_id":"g-1","kind":"consent_grant"}'
    cases = [
        ("self", "ignored", '{"kind":"producer_authority"}', "self_only",
         {"kind": "producer_authority"}),
        ("family", "fam-1", grant, {"family": {"family_key_id": "fam-1"}},
         {"kind": "consent_grant", "attestation_id": "g-1"}),
        ("community", "", '["consent_grant","g-2"]', {"community": {"community_key_id": ""}},
         {"kind": "consent_grant", "attestation_id": "g-2"}),
        ("affiliations", "c-1", '{"kind":"producer_authority"}',
         {"affiliations": {"community_key_id": "c-1"}}, {"kind": "producer_authority"}),
        ("species", "ignored", '{"kind":"producer_authority"}', "species",
         {"kind": "producer_authority"}),
        ("federation", None, '{"kind":"producer_authority"}', "federation",
         {"kind": "producer_authority"}),
    ]
    for scope, target, basis, see, principle in cases:
        text = e.describe_crossing(claim_id, scope, target, basis)
        assert type(text) is str and " " not in text
        described = json.loads(text)
        assert list(described) == ["sender", "data_subject", "recipient_see", "recipient_revoke",
                                   "recipient_receive", "information_type",
                                   "transmission_principle", "temporal_lifecycle", "content"]
        assert described["recipient_see"] == see, scope
        assert described["transmission_principle"] == principle, scope
        assert described["sender"] == row["attesting_key_id"]
        assert described["content"] == {"kind": "sha256_hex",
                                         "hash": row["original_content_hash"]}
        assert described["recipient_receive"] == "mandatory"
        assert described["information_type"] == "scores"
        subjects = row.get("subject_key_ids") or []
        assert described["data_subject"] == (
            {"kind": "keys", "key_ids": subjects} if subjects else {"kind": "nobody"})
        assert described["recipient_revoke"] == (
            {"kind": "subjects", "key_ids": subjects} if subjects else {"kind": "producer_only"})
    # The truthful description is what the verbs take: the claim is already in the mesh.
    described = e.describe_crossing(claim_id, "federation", None, '{"kind":"producer_authority"}')
    assert e.enter_mesh(claim_id, described) == {"outcome": "already_in_mesh",
                                                 "attestation_id": claim_id}
    for scope, target in [("self_only", None), ("Family", "f"), ("family", None),
                          ("community", None), ("affiliations", None)]:
        with pytest.raises(ValueError) as refused:
            e.describe_crossing(claim_id, scope, target, '{"kind":"producer_authority"}')
        assert str(refused.value) == "federation_invalid_argument", scope


def _with(**changes):
    return json.dumps({**CONTEXT, **changes})


@pytest.mark.parametrize("description, text", [
    (_with(recipient_see="family"), "invalid type: unit variant, expected struct variant"),
    (_with(information_type="Trace"),
     "unknown variant `Trace`, expected one of `consent`, `trace`, `scores`, `capacity`, "
     "`content_class`, `substrate_health`, `accord`, `moderation`, `provenance_build_manifest`, "
     "`chat`, `session_claim`, `duty`, `unknown`"),
    (_with(data_subject={"kind": "keys"}), "missing field `key_ids`"),
    (_with(data_subject=["keys"]),
     "invalid length 0, expected struct variant DataSubject::Keys with 1 element"),
    (_with(temporal_lifecycle={"asserted_at": "2026-01-01T00:00:00Z", "at": 1}),
     "unknown field `at`, expected `asserted_at` or `expires_at`"),
    (json.dumps({k: v for k, v in CONTEXT.items() if k != "content"}), "missing field `content`"),
    ("[]", "invalid length 0, expected struct ContextualIntegrity with 9 elements"),
])
@pytest.mark.parametrize("verb", ["enter_mesh", "widen_audience"])
def test_a_misread_description_is_refused_before_the_engine_acts(data_dir, verb, description,
                                                                  text):
    e = p.Engine("sqlite::memory:", "k")
    call = (lambda: e.enter_mesh("a", description)) if verb == "enter_mesh" else \
        (lambda: e.widen_audience("a", description, []))
    with pytest.raises(ValueError) as refused:
        call()
    message = str(refused.value)
    assert message.startswith("contextual_integrity: " + text + " at line 1 column "), message
