"""Family and community writes and lookups end to end, on a SQLite file, SQLite in memory and
PostgreSQL. The node registers its own hybrid key, so a row it signs for itself is verified by
the directory like any authority's; signatures are checked here with an independent Ed25519
implementation over the RFC 8785 form of the record without `persist_row_hash`."""

import base64
import json

import pytest
from cryptography.hazmat.primitives.asymmetric import ed25519

import fenra_persist as p
import record_stores

KINDS = ["file", "memory", "postgres"]


def jcs(value):
    # RFC 8785 for values of strings, booleans, arrays and objects (no numbers in these records).
    return json.dumps(value, sort_keys=True, separators=(",", ":"), ensure_ascii=False).encode()


class Node:
    def __init__(self, engine, me, pubkey_b64):
        self.engine, self.me, self.pubkey_b64 = engine, me, pubkey_b64

    def __getattr__(self, name):
        return getattr(self.engine, name)

    def signed_by_me(self, record):
        """The authority members of `record` (its JSON form) signed by this node's key."""
        body = {k: v for k, v in record.items() if k != "persist_row_hash"}
        if "family_key_id" in body:  # written even when false
            body.setdefault("consensus_protocol_entrenched", False)
        pair = self.engine.local_sign_hybrid(jcs(body))
        return {"authority_key_id": self.me,
                "scrub_signature_classical": base64.b64encode(pair["classical_sig"]).decode(),
                "scrub_signature_pqc": base64.b64encode(pair["pqc_sig"]).decode()}

    def assert_signed_here(self, record, served):
        """`served` names this node as the authority of `record` (as read back), with a valid
        Ed25519 half and an ML-DSA-65 half of the right size."""
        assert served["authority_key_id"] == self.me
        body = {k: v for k, v in record.items() if k != "persist_row_hash"}
        key = ed25519.Ed25519PublicKey.from_public_bytes(base64.b64decode(self.pubkey_b64))
        key.verify(base64.b64decode(served["scrub_signature_classical"]), jcs(body))
        assert len(base64.b64decode(served["scrub_signature_pqc"])) == 3309


def open_node(dsn, seeds_dir, signer=True):
    ed, pq = record_stores.engine_keys(seeds_dir)
    if not signer:
        return Node(p.Engine(dsn, "node-signer"), None, None)
    e = p.Engine(dsn, "node-signer", local_key_id="node", local_key_path=ed,
                 local_pqc_key_id="node-pqc", local_pqc_key_path=pq)
    me = e.register_self_federation_key("user", "ref:node")
    return Node(e, me, e.local_public_key_b64())


@pytest.fixture(params=KINDS)
def node(request, data_dir, tmp_path):
    store = record_stores.open_store(request.param, tmp_path / "store")
    return open_node(store.dsn, tmp_path)


def family(me, **extra):
    # Instants in the form this system writes them, so that a signature made over the payload
    # is one over the stored record.
    f = {"family_key_id": "fam-1", "family_name": "the fam",
         "members": [{"key_id": me, "joined_at": "2026-05-01T00:00:00Z", "role": "founder"}],
         "founded_at": "2026-05-01T00:00:00.250Z", "consensus_protocol": "majority",
         "persist_row_hash": ""}
    f.update(extra)
    return f


def community(me, **extra):
    c = {"community_key_id": "com-1", "community_name": "the com",
         "members": [{"key_id": me, "joined_at": "2026-05-01T00:00:00Z", "role": "founder"}],
         "founded_at": "2026-04-30T12:00:00Z", "consensus_protocol": "majority",
         "persist_row_hash": ""}
    c.update(extra)
    return c


def served(node, kind, key_id):
    """The signed row of one family or community as the node's signed since-feed serves it."""
    feed = {"family": node.list_signed_families_since,
            "community": node.list_signed_communities_since}[kind]
    rows = [r[kind] for r in json.loads(feed(None, None, 100))
            if r[kind][kind][f"{kind}_key_id"] == key_id]
    assert len(rows) == 1
    return rows[0]


# ---- families ----

# Payloads that name no usable authority: each is signed by this node, whatever it carried.
UNSIGNED_FAMILY_PAYLOADS = [
    ("no signature members", {}),
    ("an empty authority", {"authority_key_id": "", "scrub_signature_classical": "AAAA"}),
    ("a numeric authority", {"authority_key_id": 5, "scrub_signature_classical": "AAAA",
                             "scrub_signature_pqc": "AAAA"}),
    ("a null authority", {"authority_key_id": None, "scrub_signature_pqc": "AAAA"}),
]


@pytest.mark.parametrize("case,extra", UNSIGNED_FAMILY_PAYLOADS,
                         ids=[c for c, _ in UNSIGNED_FAMILY_PAYLOADS])
def test_a_family_without_an_authority_is_signed_by_this_node(node, case, extra):
    payload = family(node.me, founded_at="2026-05-01T02:00:00.250+02:00", **extra)
    payload["members"][0]["joined_at"] = "2026-05-01T02:00:00+02:00"
    assert node.put_family_json(json.dumps(payload)) is None
    text = node.lookup_family_json("fam-1")
    stored = json.loads(text)
    assert stored["persist_row_hash"] not in ("", None)
    assert text == (
        '{"family_key_id":"fam-1","family_name":"the fam","members":[{"key_id":"%s",'
        '"joined_at":"2026-05-01T00:00:00Z","role":"founder"}],'
        '"founded_at":"2026-05-01T00:00:00.250Z","consensus_protocol":"majority",'
        '"consensus_protocol_entrenched":false,"persist_row_hash":"%s"}'
        % (node.me, stored["persist_row_hash"]))
    node.assert_signed_here(stored, served(node, "family", "fam-1"))


def test_a_family_signed_by_a_registered_authority_is_stored_as_signed(node):
    record = family(node.me, charter_digest="c0ffee", prev_head_digest="",
                    consensus_protocol_entrenched=True)
    signature = node.signed_by_me({k: v for k, v in record.items() if k != "prev_head_digest"})
    node.put_family_json(json.dumps({**record, **signature}))
    row = served(node, "family", "fam-1")
    assert row["scrub_signature_classical"] == signature["scrub_signature_classical"]
    assert row["scrub_signature_pqc"] == signature["scrub_signature_pqc"]
    stored = json.loads(node.lookup_family_json("fam-1"))
    assert stored["consensus_protocol_entrenched"] is True
    assert stored["charter_digest"] == "c0ffee" and "prev_head_digest" not in stored


def test_an_authority_without_its_signature_is_refused_and_not_signed_here(node):
    with pytest.raises(ValueError) as refused:
        node.put_family_json(json.dumps(family(node.me, authority_key_id=node.me)))
    assert str(refused.value).startswith("federation_")
    assert node.lookup_family_json("fam-1") is None


FAMILY_DECODE_FAULTS = [
    ("{}", "family decode: ", "family_key_id"),
    ('{"family_key_id": "fam-1"}', "family decode: ", "family_name"),
    (json.dumps({k: v for k, v in family("me").items() if k != "persist_row_hash"}),
     "family decode: ", "persist_row_hash"),
    (json.dumps(family("me", founded_at="yesterday")), "family decode: ", ""),
    (json.dumps(family("me", members={})), "family decode: ", ""),
    ("7", "family decode: ", ""),
    ('{"family_key_id": "a"} x', "family decode: ", "line 1 column"),
]


@pytest.mark.parametrize("text,prefix,named", FAMILY_DECODE_FAULTS)
def test_a_family_that_does_not_decode_stores_nothing(data_dir, tmp_path, text, prefix, named):
    node = open_node("sqlite::memory:", tmp_path)
    with pytest.raises(ValueError) as info:
        node.put_family_json(text)
    assert str(info.value).startswith(prefix) and named in str(info.value)
    assert node.lookup_family_json("fam-1") is None
    node.put_family_json(json.dumps(family(node.me)))  # still usable
    assert node.lookup_family_json("fam-1") is not None


def test_a_family_given_as_the_array_of_its_values_is_signed_by_this_node(data_dir, tmp_path):
    node = open_node("sqlite::memory:", tmp_path)
    f = family(node.me, authority_key_id="ignored-in-an-array")
    values = [f["family_key_id"], f["family_name"], f["members"], f["founded_at"],
              f["consensus_protocol"], False, None, "", "", ""]
    node.put_family_json(json.dumps(values))
    assert served(node, "family", "fam-1")["authority_key_id"] == node.me


def test_without_a_local_signer_only_a_signed_family_is_stored(data_dir, tmp_path):
    db = f"sqlite:///{tmp_path / 'node.db'}"
    signer = open_node(db, tmp_path)
    record = family(signer.me)
    signature = signer.signed_by_me(record)
    signer.close_blocking(10.0)
    bare = open_node(db, tmp_path, signer=False)
    with pytest.raises(RuntimeError) as refused:
        bare.put_family_json(json.dumps(record))
    assert type(refused.value) is RuntimeError and str(refused.value) == "federation_backend"
    assert bare.lookup_family_json("fam-1") is None
    bare.put_family_json(json.dumps({**record, **signature}))
    assert json.loads(bare.lookup_family_json("fam-1"))["family_name"] == "the fam"


def test_lookups_of_unknown_keys_answer_none(node):
    for key in ("nobody", "", "FAM-1"):
        assert node.lookup_family_json(key) is None
        assert node.lookup_community_json(key) is None


def test_a_dissolved_family_is_still_looked_up(data_dir, tmp_path):
    # A founding row cannot be dissolved; the dissolution arrives as the family's next head,
    # which this door has no proof for. Written past the doors, the lookup still answers it.
    store = record_stores.open_store("file", tmp_path / "store")
    node = open_node(store.dsn, tmp_path)
    node.put_family_json(json.dumps(family(node.me)))
    store.run("UPDATE federation_families SET dissolved_at = '2026-06-01T00:00:00+00:00' "
              "WHERE family_key_id = 'fam-1'")
    assert json.loads(node.lookup_family_json("fam-1"))["dissolved_at"] == "2026-06-01T00:00:00Z"


# ---- communities ----

def test_a_community_without_an_authority_is_signed_by_this_node(node):
    payload = community(node.me, policy_blob={"z": 1, "a": {"y": [2], "b": 3}}, cosignatures=[])
    assert node.put_community_json(json.dumps(payload)) is None
    assert node.put_community_json(json.dumps(payload)) is None  # again: unchanged, no error
    text = node.lookup_community_json("com-1")
    stored = json.loads(text)
    assert text == (
        '{"community_key_id":"com-1","community_name":"the com","members":[{"key_id":"%s",'
        '"joined_at":"2026-05-01T00:00:00Z","role":"founder"}],'
        '"founded_at":"2026-04-30T12:00:00Z","consensus_protocol":"majority",'
        '"policy_blob":{"a":{"b":3,"y":[2]},"z":1},"persist_row_hash":"%s"}'
        % (node.me, stored["persist_row_hash"]))
    node.assert_signed_here(stored, served(node, "community", "com-1"))


def test_community_cosignatures_and_their_authority(node):
    cosign = {"authority_key_id": node.me, "scrub_signature_classical": "AAAA"}
    with pytest.raises(ValueError) as alone:
        node.put_community_json(json.dumps(community(node.me, cosignatures=[cosign])))
    assert str(alone.value) == ("community cosignatures need the authority signature they sit "
                                "beside (authority_key_id is empty)")
    with pytest.raises(ValueError) as not_a_list:
        node.put_community_json(json.dumps(community(node.me, authority_key_id=node.me,
                                                     cosignatures={})))
    assert str(not_a_list.value).startswith("community cosignatures decode: ")
    with pytest.raises(ValueError) as bad_entry:
        node.put_community_json(json.dumps(community(node.me, authority_key_id=node.me,
                                                     cosignatures=[{"authority_key_id": 1}])))
    assert str(bad_entry.value).startswith("community cosignatures decode: ")
    with pytest.raises(ValueError) as undecodable:
        node.put_community_json(json.dumps({"community_key_id": "com-1", "cosignatures": [cosign]}))
    assert str(undecodable.value).startswith("community decode: ")
    assert node.lookup_community_json("com-1") is None
    # null is absence: signed here, and policy_blob null is left out.
    node.put_community_json(json.dumps(community(node.me, cosignatures=None, policy_blob=None)))
    assert "policy_blob" not in json.loads(node.lookup_community_json("com-1"))


def test_the_replicated_door_reports_its_outcomes(node):
    with pytest.raises(ValueError) as empty:
        node.apply_replicated_community_json("{}")
    assert str(empty.value).startswith("signed community decode: ")
    assert "community" in str(empty.value)
    with pytest.raises(ValueError) as bare:
        node.apply_replicated_community_json(json.dumps(community(node.me)))
    assert str(bare.value).startswith("signed community decode: ")
    with pytest.raises(ValueError) as strict:
        node.apply_replicated_community_json(json.dumps(
            {"community": community(node.me), "authority_key_id": 5}))
    assert str(strict.value).startswith("signed community decode: ")
    assert node.lookup_community_json("com-1") is None

    # A record signed by this node's key, as a peer would serve it.
    record = community(node.me)
    offered = {"community": record, **node.signed_by_me(record)}
    assert node.apply_replicated_community_json(json.dumps(offered)) == '"inserted"'
    assert node.apply_replicated_community_json(json.dumps(offered)) == '"unchanged"'
    # Other content under the held id: a refusal outcome here, an error at the local door.
    renamed = community(node.me, community_name="another name")
    differing = {"community": renamed, **node.signed_by_me(renamed)}
    assert (node.apply_replicated_community_json(json.dumps(differing))
            == '{"refused":{"reason":"conflicting_record"}}')
    with pytest.raises(ValueError) as conflict:
        node.put_community_json(json.dumps({**renamed, **node.signed_by_me(renamed)}))
    assert str(conflict.value) == "federation_conflict"
    assert json.loads(node.lookup_community_json("com-1"))["community_name"] == "the com"


def test_a_community_written_here_is_served_and_applies_unchanged(node):
    node.put_community_json(json.dumps(community(node.me)))
    row = served(node, "community", "com-1")
    assert node.apply_replicated_community_json(json.dumps(row)) == '"unchanged"'
