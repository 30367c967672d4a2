"""The build doors of the signed capacity shapes: a storage budget and a corpus want built and
signed by the engine's hybrid identity, checked against an independent Ed25519 verifier over the
binary preimage and by the engine's own verifiers; their payload refusals before any key is
used; and the signer refusals. Nothing here touches the store."""

import base64
import json
import struct

import pytest
from cryptography.hazmat.primitives.asymmetric import ed25519

import fenra_persist as p

BUDGET = {"node_id": "owner-node", "epoch_id": "epoch-1", "revision": 7,
          "scopes": [{"cohort_scope": "affiliations", "budget_bytes": 10, "pin_reserve_bytes": 10},
                     {"cohort_scope": "community", "budget_bytes": 2**64 - 1,
                      "pin_reserve_bytes": 0}],
          "pinned_class": ["image/png", "video/mp4"]}
WANT = {"node_id": "n1", "epoch_id": "e1", "cohort_scope": "community", "size_cap_bytes": 4096,
        "remaining_budget_bytes": 9, "want": ["c-1", "c-2"]}


def text(s):
    b = s.encode()
    return struct.pack(">I", len(b)) + b


def budget_preimage(b):
    out = b"FENRA-STG-BUDGET" + struct.pack(">I", 1) + text(b["node_id"]) + text(b["epoch_id"])
    out += struct.pack(">QI", b["revision"], len(b["scopes"]))
    for s in b["scopes"]:
        out += text(s["cohort_scope"]) + struct.pack(">QQ", s["budget_bytes"],
                                                     s["pin_reserve_bytes"])
    return out + struct.pack(">I", len(b["pinned_class"])) + b"".join(
        text(c) for c in b["pinned_class"])


def want_preimage(w):
    out = b"FENRA-WANT-HAVE\x00" + struct.pack(">I", 1) + text(w["node_id"]) + text(w["epoch_id"])
    out += text(w["cohort_scope"]) + struct.pack(">QQI", w["size_cap_bytes"],
                                                 w["remaining_budget_bytes"], len(w["want"]))
    return out + b"".join(text(c) for c in w["want"])


@pytest.fixture
def engine(data_dir, seeds, tmp_path):
    ed, pq = seeds
    e = p.Engine("sqlite:///" + str(tmp_path / "node.db"), "node-signer", local_key_id="node",
                 local_key_path=ed, local_pqc_key_id="node-pqc", local_pqc_key_path=pq)
    yield e
    e.close_blocking()


@pytest.mark.parametrize("build, verify, payload, image", [
    ("build_storage_budget_v1", "verify_storage_budget_v1", BUDGET, budget_preimage),
    ("build_storage_budget_v1", "verify_storage_budget_v1",
     dict(BUDGET, scopes=[], pinned_class=[]), budget_preimage),
    ("build_corpus_want_v1", "verify_corpus_want_v1", WANT, want_preimage),
    ("build_corpus_want_v1", "verify_corpus_want_v1", dict(WANT, want=[]), want_preimage),
])
def test_a_built_shape_is_the_payload_and_both_bound_halves(engine, build, verify, payload,
                                                             image):
    # Member order and spacing of the payload do not matter; unknown members are dropped.
    given = json.dumps(dict(reversed(list(payload.items())), extra=1), indent=2)
    wire = getattr(engine, build)(given)
    out = json.loads(wire)
    classical = base64.b64decode(out.pop("signature_ed25519_base64"), validate=True)
    pqc = base64.b64decode(out.pop("signature_ml_dsa_65_base64"), validate=True)
    assert out == payload and list(out) == list(payload)
    assert wire.startswith(json.dumps(payload, separators=(",", ":"))[:-1] + ',"signature_')
    assert len(classical) == 64 and len(pqc) == 3309
    ed25519.Ed25519PublicKey.from_public_bytes(
        base64.b64decode(engine.local_public_key_b64())).verify(classical, image(payload))
    keys = (engine.local_public_key_b64(), engine.local_pqc_public_key_b64())
    assert getattr(engine, verify)(wire, *keys) is True
    # The post-quantum half binds the classical one: a changed field fails both.
    forged = json.loads(wire)
    forged["epoch_id"] = "epoch-2"
    assert getattr(engine, verify)(json.dumps(forged), *keys) is False


def scopes(*entries):
    return [{"cohort_scope": s, "budget_bytes": b, "pin_reserve_bytes": r} for s, b, r in entries]


INVALID = "storage-contention: structural validation failed ("
REFUSED = [
    ("build_storage_budget_v1", dict(BUDGET, scopes=scopes(("community", 1, 0),
                                                           ("affiliations", 1, 0))),
     INVALID + "scopes[].cohort_scope is not lexicographically sorted + deduplicated "
     "(PIN-NORMATIVE)) (kind=storage_contention_invalid)"),
    ("build_storage_budget_v1", dict(BUDGET, scopes=scopes(("community", 1, 0),
                                                           ("community", 1, 0))),
     INVALID + "scopes[].cohort_scope is not lexicographically sorted + deduplicated "
     "(PIN-NORMATIVE)) (kind=storage_contention_invalid)"),
    # Scopes are examined in order: the reserve above its budget is reported before "self".
    ("build_storage_budget_v1", dict(BUDGET, scopes=scopes(("community", 5, 6), ("self", 1, 0))),
     INVALID + "pin_reserve_bytes (6) exceeds budget_bytes (5) for scope \"community\") "
     "(kind=storage_contention_invalid)"),
    ("build_storage_budget_v1", dict(BUDGET, pinned_class=["b", "a"]),
     INVALID + "pinned_class is not lexicographically sorted + deduplicated (PIN-NORMATIVE)) "
     "(kind=storage_contention_invalid)"),
    ("build_corpus_want_v1", dict(WANT, cohort_scope="family"),
     INVALID + "suppressed cohort_scope \"family\" MUST NOT appear in a signed §Q shape "
     "(VR 5.2)) "
     "(kind=storage_contention_invalid)"),
    ("build_corpus_want_v1", dict(WANT, want=["c-2", "c-1"]),
     INVALID + "want is not lexicographically sorted + deduplicated (PIN-NORMATIVE)) "
     "(kind=storage_contention_invalid)"),
]


@pytest.mark.parametrize("build, payload, message", REFUSED)
def test_an_invalid_payload_is_refused_before_any_key(data_dir, tmp_path, build, payload,
                                                      message):
    # An engine without any local signer: the refusal is the payload's, not the missing key's.
    e = p.Engine("sqlite:///" + str(tmp_path / "node.db"), "node-signer")
    with pytest.raises(p.LensQueryError) as refused:
        getattr(e, build)(json.dumps(payload))
    assert str(refused.value) == message


@pytest.mark.parametrize("build, payload, fragment", [
    ("build_storage_budget_v1", {k: v for k, v in BUDGET.items() if k != "revision"},
     "missing field `revision`"),
    ("build_corpus_want_v1", dict(WANT, size_cap_bytes=-1), ""),
    ("build_corpus_want_v1", "{", ""),
])
def test_a_payload_that_does_not_read_is_malformed_json(engine, build, payload, fragment):
    text = payload if isinstance(payload, str) else json.dumps(payload)
    with pytest.raises(p.LensQueryError) as refused:
        getattr(engine, build)(text)
    message = str(refused.value)
    assert message.startswith("storage-contention: malformed JSON (")
    assert message.endswith(") (kind=storage_contention_malformed_json)") and fragment in message


def test_the_signer_refusals(data_dir, seeds, tmp_path):
    e = p.Engine("sqlite:///" + str(tmp_path / "none.db"), "node-signer")
    for build, payload in (("build_storage_budget_v1", BUDGET), ("build_corpus_want_v1", WANT)):
        with pytest.raises(ValueError) as refused:
            getattr(e, build)(json.dumps(payload))
        assert str(refused.value) == ("no local signing key configured (pass local_key_id + "
                                      "local_key_path to the Engine constructor)")
    e.close_blocking()
    p.engine_teardown_wait(10.0)
    # A classical key alone cannot make the mandatory post-quantum half.
    classical = p.Engine("sqlite:///" + str(tmp_path / "ed.db"), "node-signer",
                         local_key_id="node", local_key_path=seeds[0])
    with pytest.raises(ValueError):
        classical.build_corpus_want_v1(json.dumps(WANT))
