"""The owner announcing their node to the federation on a real node: every refusal leaves the
owner-binding and the configuration untouched; an announce re-signs the binding at federation
scope, switches the ownership announce on for the next start and reports the rows a peer's
discovery walk needs; a second announce re-signs nothing."""

import shutil
import sqlite3

from roster_signers import Signer
from test_server_chat_two_nodes import hand_seeds_to, owner_of
from test_server_replication import claim_and_sign_in, log_text

NO_FEDERATION_ID = (
    "no federation ID on this node \u2014 announcing to the federation means the OWNER stating "
    "their ownership at a federation-wide audience, which requires their signing key here "
    "(POST /v1/self/identity)")


def bindings(node, owner):
    with sqlite3.connect(node.home / "data" / "fenra_engine.db") as db:
        return sorted(db.execute(
            "SELECT attestation_id, cohort_scope FROM federation_attestations "
            "WHERE attesting_key_id = ? AND attestation_type = 'delegates_to'", (owner,)))


def announce_config(node):
    """The stored value of the ownership announce switch as JSON text; None while unset."""
    read = node.command("config", "get", "net.announce_ownership")
    if "no config for key net.announce_ownership" in read.stderr:
        return None
    return read.stdout.splitlines()[-1]


def announce(node, bearer):
    headers = {"Authorization": "Bearer " + bearer} if bearer is not None else {}
    return node.call_json("POST", "/v1/federation/announce", None, headers, timeout=60)


def no_seeds(node, tmp_path):
    shutil.rmtree(node.home / "identity" / "user", ignore_errors=True)


def stranger_seeds(node, tmp_path):
    Signer(tmp_path / "stranger")
    hand_seeds_to(node, tmp_path / "stranger")


def short_seed(node, tmp_path):
    hand_seeds_to(node, tmp_path / "owner")
    (node.home / "identity" / "user" / "node.ed25519.seed").write_bytes(b"\x01" * 7)


REFUSALS = [
    # (case, bearer, prepare, status, error text or its prefix)
    ("no session", None, no_seeds, 401, "missing bearer session token"),
    ("unknown session", "not-a-session", no_seeds, 401, "invalid or expired session"),
    ("owner without seeds here", "owner", no_seeds, 503, NO_FEDERATION_ID),
    ("seeds of someone else", "owner", stranger_seeds, 409,
     "announce (promote owner-binding) failed: owner-binding validation: the signer holds "),
    ("unreadable seed", "owner", short_seed, 500, "resolve owner signer for announce: "),
]


def test_refusals_write_nothing_and_an_announce_reports_the_discovery_rows(server_nodes,
                                                                           tmp_path):
    node = server_nodes("announce")
    key, bearer, claimed = claim_and_sign_in(node, tmp_path / "owner")
    owner_key = owner_of(node, claimed)
    before = bindings(node, owner_key)
    assert before == [(claimed, "self")]

    for case, who, prepare, status, error in REFUSALS:
        prepare(node, tmp_path)
        got, reply = announce(node, bearer if who == "owner" else who)
        assert got == status, (case, reply)
        assert reply["error"].startswith(error), (case, reply)
        assert bindings(node, owner_key) == before, case
        assert announce_config(node) is None, case

    hand_seeds_to(node, tmp_path / "owner")
    status, reply = announce(node, bearer)
    assert status == 200, reply
    promoted = reply["promoted_owner_binding_attestation_id"]
    assert sorted(bindings(node, owner_key)) == sorted(before + [(promoted, "federation")])
    assert {k: reply[k] for k in ("owner", "node_key_id", "cohort_scope", "announce_ownership",
                                  "announce_takes_effect", "bundle_expected",
                                  "federation_discoverable")} == {
        "owner": owner_key, "node_key_id": key, "cohort_scope": "federation",
        "announce_ownership": True, "announce_takes_effect": "next_boot",
        "bundle_expected": 3, "federation_discoverable": True}
    assert reply["bundle"] == [
        {"role": "owner_key", "key_id": owner_key, "attestation_id": None, "cohort_scope": None,
         "identity_type": "user", "federation_visible": True,
         "needed_for": "a peer verifies the owner's signature on the binding and on every chat "
                       "row"},
        {"role": "node_key", "key_id": key, "attestation_id": None, "cohort_scope": None,
         "identity_type": reply["bundle"][1]["identity_type"], "federation_visible": True,
         "needed_for": "a peer roots the transport announce and admits this node's rows"},
        {"role": "owner_binding", "key_id": key, "attestation_id": promoted,
         "cohort_scope": "federation", "identity_type": None, "federation_visible": True,
         "needed_for": "a peer walks node \u2192 owner (and fedID \u2192 nodes); without it this "
                       "node is in no community audience"},
    ]
    assert announce_config(node) == "true"
    log = log_text(node)
    assert "announce-self: owner-binding promoted to FEDERATION" in log
    assert "announce COMPLETE \u2014 every row federation discovery walks is federation-visible: " \
           "a peer can resolve fedID \u2192 owner \u2192 node and place this node in a community " \
           "audience" in log

    # Announcing again is harmless: the binding already is federation-scoped.
    status, again = announce(node, bearer)
    assert status == 200, again
    assert again["promoted_owner_binding_attestation_id"] is None
    assert again["bundle"] == reply["bundle"]
    assert sorted(bindings(node, owner_key)) == sorted(before + [(promoted, "federation")])
