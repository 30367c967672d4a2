"""The key plane's readers on the Engine: a key's registration history, the canonical servers
with their bootstrap dial set, and the node's local identity aggregate; their text signatures,
argument checks and refusals, on a SQLite file, in memory and (under scripts/with-postgres) on
PostgreSQL."""

import base64
import hashlib
import inspect
import json
import struct

import pytest
from cryptography.hazmat.primitives import serialization
from cryptography.hazmat.primitives.asymmetric import ed25519, x25519

import fenra_persist as p
import record_stores
from test_identity_doors import canonical, hybrid, node_key_record, rebind, signed
from waits import wait_until

CLOSED = "engine has been closed \u2014 construct a new Engine(...)"
NO_LOCAL = ("local_identity_aggregate: no local signing key configured (the signing role is "
            "mandatory \u2014 pass local_key_id + local_key_path to the Engine constructor)")

# name, text signature, a valid call's arguments
METHODS = [
    ("list_key_registration_history", "($self, key_id)", ("k",)),
    ("is_canonical", "($self, key_id)", ("k",)),
    ("list_canonical_servers", "($self)", ()),
    ("canonical_bootstrap_hints", "($self)", ()),
    ("local_identity_aggregate",
     "($self, transport_x25519_b64=None, transport_ed25519_b64=None)", ()),
    ("put_public_key", "($self, signed_key_record_json)", ("{}",)),
]

# name, positional arguments, keywords, exception, a word its text names
BAD_ARGUMENTS = [
    ("list_key_registration_history", (), {}, TypeError, "key_id"),
    ("list_key_registration_history", (b"k",), {}, TypeError, "key_id"),
    ("is_canonical", (5,), {}, TypeError, "key_id"),
    ("is_canonical", ("k", "extra"), {}, TypeError, "is_canonical"),
    ("list_canonical_servers", ("x",), {}, TypeError, "list_canonical_servers"),
    ("canonical_bootstrap_hints", (), {"kind": "ip"}, TypeError, "kind"),
    ("local_identity_aggregate", (b"x",), {}, TypeError, "transport_x25519_b64"),
    ("local_identity_aggregate", (None, 7), {}, TypeError, "transport_ed25519_b64"),
    ("local_identity_aggregate", (), {"transport": "x"}, TypeError, "transport"),
    ("put_public_key", (b"{}",), {}, TypeError, "signed_key_record_json"),
]


def test_every_method_publishes_its_text_signature():
    for name, signature, _ in METHODS:
        method = getattr(p.Engine, name)
        assert method.__text_signature__ == signature, name
        # "$self" makes self positional-only; the rest may go by position or keyword.
        assert str(inspect.signature(method)).replace("self, /", "$self") == signature, name


@pytest.mark.parametrize("name,args,kwargs,exc,word", BAD_ARGUMENTS)
def test_bad_arguments_are_refused_before_the_engine_is_checked(data_dir, seeds, name, args,
                                                                kwargs, exc, word):
    e = hybrid("sqlite::memory:", seeds)
    with pytest.raises(exc) as caught:
        getattr(e, name)(*args, **kwargs)
    assert word in str(caught.value)
    e.close()
    with pytest.raises(exc):
        getattr(e, name)(*args, **kwargs)


def test_a_closed_engine_refuses_every_method(data_dir, seeds):
    e = hybrid("sqlite::memory:", seeds)
    e.close()
    for name, _, args in METHODS:
        with pytest.raises(p.EngineClosed) as caught:
            getattr(e, name)(*args)
        assert str(caught.value) == CLOSED, name
    assert hybrid("sqlite::memory:", seeds).list_key_registration_history("k") == "[]"


# ---- the registration history ----------------------------------------------------------------


@pytest.mark.parametrize("kind", ["file", "memory", "postgres"])
def test_a_rebind_leaves_the_replaced_registration_in_the_history(data_dir, seeds, tmp_path, kind):
    store = record_stores.open_store(kind, tmp_path / "store")
    e = hybrid(store.dsn, seeds)
    record = node_key_record(e, seeds)
    assert e.list_key_registration_history(record["key_id"]) == "[]"
    assert e.list_key_registration_history("nobody-aaaaaaaaaa") == "[]"
    if kind == "memory":
        # Nothing reaches this store but through the engine, whose own doors bind every
        # registration they write: a never-rebound key keeps an empty history.
        assert e.apply_replicated_key_record(signed(record)) == '"inserted"'
        assert e.list_key_registration_history(record["key_id"]) == "[]"
        return
    # The row an older release stored: the same key and claims, an envelope naming no subject
    # and no post-quantum half.
    store.key(record["key_id"], record["pubkey_ed25519_base64"], identity_ref=record["key_id"],
              mldsa_b64=record["pubkey_ml_dsa_65_base64"], envelope='{"purpose":"mesh"}')
    assert e.list_key_registration_history(record["key_id"]) == "[]"
    assert e.rebind_key_record(signed(record)) == rebind("rebound")

    text = e.list_key_registration_history(record["key_id"])
    assert " " not in text and "\n" not in text
    rows = json.loads(text)
    assert len(rows) == 1
    row = rows[0]
    assert list(row) == ["key_id", "registration_envelope", "original_content_hash",
                         "scrub_signature_classical", "scrub_signature_pqc", "scrub_key_id",
                         "scrub_timestamp", "replaced_at", "replaced_by_hash"]
    assert row["key_id"] == record["key_id"]
    assert row["registration_envelope"] == {"purpose": "mesh"}
    assert row["original_content_hash"] == "00ff"
    assert row["scrub_signature_classical"] == "sig-" + record["key_id"]
    assert row["scrub_signature_pqc"] is None
    assert row["scrub_key_id"] == record["key_id"]
    assert row["scrub_timestamp"] == "2026-01-01T00:00:00Z"
    assert row["replaced_at"].endswith("Z") and row["replaced_at"] > "2026-01-01"
    # The registration that replaced it is the row the directory now serves.
    assert row["replaced_by_hash"] == record["persist_row_hash"]
    assert e.rebind_key_record(signed(record)) == rebind("unchanged")
    assert json.loads(e.list_key_registration_history(record["key_id"])) == rows


def history_row(store, key_id, envelope, scrub_timestamp, replaced_by):
    store.run(
        f"INSERT INTO {store.table('federation_key_registration_history')} (key_id, "
        "registration_envelope, original_content_hash, scrub_signature_classical, "
        "scrub_signature_pqc, scrub_key_id, scrub_timestamp, replaced_at, replaced_by_hash) "
        f"VALUES ('{key_id}', '{envelope}', {store._bytes('0aff')}, 'sig', 'pq', '{key_id}', "
        f"'{scrub_timestamp}', '{record_stores.T0}', '{replaced_by}')")


@pytest.mark.parametrize("kind", ["file", "postgres"])
def test_history_rows_come_in_the_order_added_and_a_bad_one_fails_the_read(data_dir, seeds,
                                                                          tmp_path, kind, capfd):
    store = record_stores.open_store(kind, tmp_path / "store")
    e = hybrid(store.dsn, seeds)
    history_row(store, "k-1", '{"n":1}', "2026-03-01T00:00:00.250+00:00", "h1")
    history_row(store, "k-1", '{"n":2}', "2025-01-01T00:00:00+00:00", "h2")
    history_row(store, "k-2", '{"n":3}', "2026-01-01T00:00:00+00:00", "h3")
    rows = json.loads(e.list_key_registration_history("k-1"))
    assert [r["replaced_by_hash"] for r in rows] == ["h1", "h2"]
    assert [r["scrub_timestamp"] for r in rows] == ["2026-03-01T00:00:00.250Z",
                                                    "2025-01-01T00:00:00Z"]
    assert rows[0]["original_content_hash"] == "0aff" and rows[0]["scrub_signature_pqc"] == "pq"

    history_row(store, "k-1", "not json", "2026-01-01T00:00:00+00:00", "h4")
    capfd.readouterr()
    with pytest.raises(RuntimeError) as caught:
        e.list_key_registration_history("k-1")
    assert str(caught.value) == "federation_backend"
    assert "history envelope: " in capfd.readouterr().err
    assert len(json.loads(e.list_key_registration_history("k-2"))) == 1


def test_the_self_heal_door_refuses_another_identity_type(data_dir, seeds):
    e = hybrid("sqlite::memory:", seeds)
    record = node_key_record(e, seeds)
    assert e.apply_replicated_key_record(signed(record)) == '"inserted"'
    assert e.rebind_self_federation_key("node") == rebind("refused", "rebind_changes_record")
    assert e.rebind_self_federation_key("agent") == rebind("unchanged")
    assert e.list_key_registration_history(record["key_id"]) == "[]"


# ---- the insert-only key write and its cold-path completion ----------------------------------


def pending(record):
    """The record as a writer that signed only its Ed25519 half sends it."""
    row = {k: v for k, v in record.items()
           if k not in ("pubkey_ml_dsa_65_base64", "scrub_signature_pqc", "persist_row_hash")}
    row["persist_row_hash"] = hashlib.sha256(canonical(row).encode()).hexdigest()
    return row


@pytest.mark.parametrize("kind", ["file", "memory", "postgres"])
def test_a_hybrid_pending_key_record_is_completed_by_the_engine(data_dir, seeds, tmp_path, kind):
    store = record_stores.open_store(kind, tmp_path / "store")
    e = hybrid(store.dsn, seeds)
    record = pending(node_key_record(e, seeds))
    assert e.put_public_key(signed(record)) is None

    def completed():
        row = json.loads(e.lookup_public_key(record["key_id"]))
        return row if row.get("pqc_completed_at") else None

    row = wait_until(completed, 10, "the key row's post-quantum half")
    assert row["pubkey_ml_dsa_65_base64"] == e.local_pqc_public_key_b64()
    assert row["scrub_signature_classical"] == record["scrub_signature_classical"]
    # The store attaches a half only once the whole registration verifies with it.
    assert len(base64.b64decode(row["scrub_signature_pqc"])) == 3309
    # Other content under the same key id is refused and leaves the row as it was.
    with pytest.raises(ValueError) as caught:
        e.put_public_key(signed(dict(record, identity_ref="someone-else")))
    assert str(caught.value) == "federation_conflict"
    assert json.loads(e.lookup_public_key(record["key_id"])) == row


def test_an_unreadable_key_record_writes_nothing(data_dir, seeds):
    e = hybrid("sqlite::memory:", seeds)
    for text in ["", "{", '{"record": 5}', "[]"]:
        with pytest.raises(ValueError) as caught:
            e.put_public_key(text)
        assert str(caught.value).startswith("SignedKeyRecord JSON decode: ")
    record = pending(node_key_record(e, seeds))
    assert e.lookup_public_key(record["key_id"]) is None
    assert e.put_public_key(signed(record)) is None


# ---- canonical servers and the bootstrap dial set --------------------------------------------


def b64key():
    return base64.b64encode(bytes(32)).decode()


HINTS_A0 = {"transport_hints": [{"kind": "ip", "destination": "198.51.100.7:4242", "x": 1},
                                ["reticulum", "ab12cd"]]}
HINTS_A1 = {"transport_hints": [{"kind": "ip", "destination": "203.0.113.9:4242"},
                                ["reticulum", "ef34"], {"kind": "ip"}]}
HINTS_B = {"transport_hints": [{"kind": "ip", "destination": "192.0.2.1:1"}]}

# key id, identity type, envelope, canonical now
SERVERS = [
    ("a-1", "canonical", HINTS_A1, True),
    ("a-0", "node, canonical", HINTS_A0, True),
    ("b", "canonical_candidate", HINTS_B, False),
    ("c", "Canonical", HINTS_B, False),
    ("d", "noncanonical", {}, False),
    ("e", " canonical ,", {}, True),
]


@pytest.mark.parametrize("kind", ["file", "memory", "postgres"])
def test_canonical_servers_by_the_exact_token(data_dir, seeds, tmp_path, kind):
    store = record_stores.open_store(kind, tmp_path / "store")
    e = hybrid(store.dsn, seeds)
    # A store opens with the built-in genesis servers of the federation already in it.
    baked = json.loads(e.list_canonical_servers())
    baked_hints = json.loads(e.canonical_bootstrap_hints())
    assert [r["key_id"] for r in baked] == sorted(r["key_id"] for r in baked)
    assert all(e.is_canonical(r["key_id"]) for r in baked)
    assert {h["key_id"] for h in baked_hints} <= {r["key_id"] for r in baked}
    assert e.is_canonical("a-1") is False
    if kind == "memory":
        return
    for key_id, identity_type, envelope, _ in SERVERS:
        store.key(key_id, b64key(), identity_type=identity_type, envelope=json.dumps(envelope))
    store.run(f"UPDATE {store.table('federation_keys')} SET consent_role = 'partnered', "
              "additional_scrubs = '[{\"scrub_key_id\":\"x\"}]' WHERE key_id = 'a-1'")

    for key_id, _, _, canonical in SERVERS:
        assert e.is_canonical(key_id) is canonical, key_id
    assert e.is_canonical("ghost") is False

    def by_key(rows):
        return sorted(rows, key=lambda r: r["key_id"].encode())

    text = e.list_canonical_servers()
    listed = json.loads(text)
    assert text == json.dumps(listed, separators=(",", ":"), ensure_ascii=False)
    ours = [r for r in listed if r["key_id"] in ("a-0", "a-1", "e")]
    assert [r["key_id"] for r in listed] == [r["key_id"] for r in by_key(ours + baked)]
    assert [r["key_id"] for r in ours] == ["a-0", "a-1", "e"]
    assert all("consent_role" not in r and "additional_scrubs" not in r for r in ours)
    assert ours[1]["registration_envelope"] == HINTS_A1

    # a-1 has one entry of another shape: its whole list is dropped, not just that entry. Each
    # entry is written destination, key_id, kind.
    ours_hints = [{"destination": "198.51.100.7:4242", "key_id": "a-0", "kind": "ip"},
                  {"destination": "ab12cd", "key_id": "a-0", "kind": "reticulum"}]
    order = [r["key_id"] for r in listed]
    expected = sorted(ours_hints + baked_hints, key=lambda h: order.index(h["key_id"]))
    hints = e.canonical_bootstrap_hints()
    assert hints == json.dumps(expected, separators=(",", ":"))
    assert hints.startswith('[{"destination":"198.51.100.7:4242","key_id":"a-0","kind":"ip"},')

    # A withdrawn role: no longer canonical, still listed while the row names it.
    store.run(f"INSERT INTO {store.table('canonical_role_withdrawal')} (key_id, withdrawn_at, "
              "authority_decision_digest, persist_row_hash) VALUES ('a-0', "
              f"'{record_stores.T0}', 'digest', 'h')")
    assert e.is_canonical("a-0") is False
    assert e.list_canonical_servers() == text
    assert e.canonical_bootstrap_hints() == hints


# ---- the local identity aggregate ------------------------------------------------------------


def identity_hash(doc):
    """The aggregate's hash as a peer computes it from the published keys."""
    out = b"LocalIdentityAggregate:v1.0\x00" + struct.pack("<I", 1)
    for label, member in [("sign.ed25519", "ed25519_pubkey_b64"),
                          ("sign.ml_dsa_65", "ml_dsa_65_pubkey_b64"),
                          ("ret.x25519", "reticulum_x25519_pubkey_b64"),
                          ("ret.ed25519", "reticulum_ed25519_pubkey_b64"),
                          ("kem.x25519", "content_x25519_pubkey_b64"),
                          ("kem.ml_kem_768", "content_ml_kem_768_pubkey_b64")]:
        out += label.encode() + b"\x00"
        value = doc[member]
        out += b"\x00" if value is None else b"\x01" + struct.pack("<Q", len(value)) + value.encode()
    return hashlib.sha256(out).hexdigest()


def transport_keys():
    raw = (serialization.Encoding.Raw, serialization.PublicFormat.Raw)
    x = x25519.X25519PrivateKey.generate().public_key().public_bytes(*raw)
    ed = ed25519.Ed25519PrivateKey.generate().public_key().public_bytes(*raw)
    return base64.b64encode(x).decode(), base64.b64encode(ed).decode()


MEMBERS = ["aggregate_version", "key_id", "pqc_key_id", "ed25519_pubkey_b64",
           "ml_dsa_65_pubkey_b64", "reticulum_x25519_pubkey_b64", "reticulum_ed25519_pubkey_b64",
           "content_x25519_pubkey_b64", "content_ml_kem_768_pubkey_b64", "did_key",
           "identity_hash", "evaluated_at_unix_ms"]


@pytest.mark.parametrize("kind", ["file", "memory", "postgres"])
def test_the_aggregate_names_every_public_key_by_role(data_dir, seeds, tmp_path, kind):
    store = record_stores.open_store(kind, tmp_path / "store")
    e = hybrid(store.dsn, seeds)
    text = e.local_identity_aggregate()
    assert text.startswith('{"aggregate_version":1,') and " " not in text
    doc = json.loads(text)
    assert list(doc) == MEMBERS
    assert doc["key_id"] == "node" and doc["pqc_key_id"] == "node-pqc"
    assert doc["ed25519_pubkey_b64"] == e.local_public_key_b64()
    assert doc["ml_dsa_65_pubkey_b64"] == e.local_pqc_public_key_b64()
    assert doc["reticulum_x25519_pubkey_b64"] is None
    assert doc["reticulum_ed25519_pubkey_b64"] is None
    assert len(base64.b64decode(doc["content_x25519_pubkey_b64"])) == 32
    assert len(base64.b64decode(doc["content_ml_kem_768_pubkey_b64"])) == 1184
    # Not the self-encryption keys derived from the signing seed.
    assert doc["content_x25519_pubkey_b64"] != e.self_enc_pubkeys()["x25519_base64"]
    assert doc["did_key"] is None
    assert doc["identity_hash"] == identity_hash(doc)

    x, ed = transport_keys()
    with_transport = json.loads(e.local_identity_aggregate(x, transport_ed25519_b64=ed))
    assert with_transport["reticulum_x25519_pubkey_b64"] == x
    assert with_transport["reticulum_ed25519_pubkey_b64"] == ed
    assert with_transport["content_x25519_pubkey_b64"] == doc["content_x25519_pubkey_b64"]
    assert with_transport["identity_hash"] == identity_hash(with_transport) != doc["identity_hash"]

    again = json.loads(e.local_identity_aggregate())
    assert again["identity_hash"] == doc["identity_hash"]
    assert again["evaluated_at_unix_ms"] >= doc["evaluated_at_unix_ms"]

    if kind != "memory":
        # The content identity is the store's: a new engine on the same store answers with it.
        e.close()
        reopened = json.loads(hybrid(store.dsn, seeds).local_identity_aggregate())
        assert reopened["content_ml_kem_768_pubkey_b64"] == doc["content_ml_kem_768_pubkey_b64"]
        assert reopened["identity_hash"] == doc["identity_hash"]


def test_transport_keys_are_both_or_neither_32_bytes_and_not_the_content_key(data_dir, seeds,
                                                                             capfd):
    e = hybrid("sqlite::memory:", seeds)
    content = json.loads(e.local_identity_aggregate())["content_x25519_pubkey_b64"]
    x, ed = transport_keys()
    short = base64.b64encode(bytes(31)).decode()
    cases = [
        ((x, None), "RET-transport pubkeys are both-or-neither (got exactly one of "
                    "transport_x25519_b64 / transport_ed25519_b64)"),
        ((None, ed), "RET-transport pubkeys are both-or-neither"),
        ((short, ed), "transport x25519 is 31 bytes, expected 32"),
        ((x, short), "transport ed25519 is 31 bytes, expected 32"),
        (("not base64!", ed), "transport x25519 base64: "),
        ((content, ed), "RET-transport x25519 equals the content-KEM x25519 \u2014 cross-protocol "
                        "key reuse (MRG \u00a75.6.8.8.2 / #71-C4)"),
    ]
    for args, detail in cases:
        capfd.readouterr()
        with pytest.raises(RuntimeError) as caught:
            e.local_identity_aggregate(*args)
        assert str(caught.value) == "blob_backend", args
        logged = capfd.readouterr().err
        assert "blob storage error" in logged and "local_identity_aggregate: " + detail in logged
    # The engine goes on answering, with the same content identity.
    assert json.loads(e.local_identity_aggregate(x, ed))["content_x25519_pubkey_b64"] == content


def test_the_signing_role_is_mandatory_and_its_post_quantum_half_optional(data_dir, seeds,
                                                                          tmp_path):
    ed_path, _ = seeds
    x, ed = transport_keys()
    dsn = record_stores.migrated_sqlite_dsn(tmp_path / "node.db")
    e = hybrid(dsn, seeds)
    full = json.loads(e.local_identity_aggregate())
    e.close()
    classical = p.Engine(dsn, "node-signer", local_key_id="node", local_key_path=ed_path)
    doc = json.loads(classical.local_identity_aggregate())
    assert doc["pqc_key_id"] is None and doc["ml_dsa_65_pubkey_b64"] is None
    assert doc["content_x25519_pubkey_b64"] == full["content_x25519_pubkey_b64"]
    assert doc["identity_hash"] == identity_hash(doc) != full["identity_hash"]
    classical.close()
    # Another alias over the same keys names the same identity.
    renamed = p.Engine(dsn, "node-signer", local_key_id="other", local_key_path=ed_path)
    other = json.loads(renamed.local_identity_aggregate())
    assert other["key_id"] == "other" and other["identity_hash"] == doc["identity_hash"]
    renamed.close()

    bare = p.Engine("sqlite::memory:", "node-signer")
    for args in [(), (x, ed), (x, None)]:
        with pytest.raises(ValueError) as caught:
            bare.local_identity_aggregate(*args)
        assert str(caught.value) == NO_LOCAL
