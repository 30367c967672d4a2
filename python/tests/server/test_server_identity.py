"""The owner's user identity minted on a real node over HTTP from its own host: the default
custody ladder, the seed-file rung checked against an independent Ed25519 (python3-cryptography),
a requested token that is not there falling down the ladder, and the refusals that mint nothing."""

import base64

from cryptography.hazmat.primitives import serialization
from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PrivateKey

MEMBERS = {"key_id", "fedcode", "identity_type", "pubkey_ed25519_base64",
           "pubkey_ml_dsa_65_base64", "hardware_type"}


def seed_dir(node):
    return node.home / "identity" / "user"


def own_outbox_node(server_nodes, tmp_path):
    # The genesis object goes to the MRG outbox under FENRA_HOME: the test's own folder.
    from server_node import node_environment
    env = node_environment(tmp_path / "a" / "keys", FENRA_HOME=str(tmp_path / "fenra-home"))
    return server_nodes("a", env=env)


def test_first_run_mint_walks_the_ladder(server_nodes, tmp_path):
    node = own_outbox_node(server_nodes, tmp_path)
    status, answer = node.call_json("POST", "/v1/self/identity", "")
    assert status == 200, answer
    assert set(answer) == MEMBERS
    assert answer["identity_type"] == "user"
    assert answer["hardware_type"] == "SoftwareOnly"
    assert answer["fedcode"].startswith("FENRA-V3-")
    alias = (seed_dir(node) / "active_user_alias").read_text()
    assert alias.endswith("-user")
    assert (seed_dir(node) / (alias + ".backend")).read_text() == "platform-sealed"
    assert len(base64.b64decode(answer["pubkey_ed25519_base64"])) == 32
    assert len(base64.b64decode(answer["pubkey_ml_dsa_65_base64"])) == 1952
    outbox = list((tmp_path / "fenra-home" / "mrg" / "outbox").rglob("*.json"))
    assert len(outbox) == 1 and answer["key_id"] in outbox[0].name

    # The seed-file rung: the public key is the one an independent Ed25519 derives from the file.
    status, soft = node.call_json("POST", "/v1/self/identity", ["software", "Field Kit"])
    assert status == 200, soft
    seed = (seed_dir(node) / "field-kit.ed25519.seed").read_bytes()
    assert len(seed) == 32
    public = Ed25519PrivateKey.from_private_bytes(seed).public_key().public_bytes(
        serialization.Encoding.Raw, serialization.PublicFormat.Raw)
    assert soft["pubkey_ed25519_base64"] == base64.b64encode(public).decode()
    assert (seed_dir(node) / "active_user_alias").read_text() == "field-kit"
    assert soft["key_id"] != answer["key_id"]

    # A token that is not present: the walk goes down to the sealed rung.
    status, token = node.call_json("POST", "/v1/self/identity",
                                   {"backend": "pkcs11", "key_id": "tok"})
    assert status == 200, token
    assert (seed_dir(node) / "tok.backend").read_text() == "platform-sealed"


def test_refusals_mint_nothing(server_nodes, tmp_path):
    node = own_outbox_node(server_nodes, tmp_path)
    cases = [
        ({"backend": "Software"}, 400,
         'unknown backend "Software", — use pkcs11 | platform-sealed | software'),
        ({"provision": None}, 400, "bad request: invalid type: null, expected a boolean"),
        ('{"key_id": 3}', 400, "bad request: invalid type: integer `3`"),
        ('{"label": "a", "label": "b"}', 400, "bad request: duplicate field `label`"),
    ]
    for body, status, error in cases:
        got, answer = node.call_json("POST", "/v1/self/identity", body)
        assert got == status, (body, answer)
        assert answer["error"].startswith(error), (body, answer)
    assert not (seed_dir(node) / "active_user_alias").exists()
    assert not (tmp_path / "fenra-home" / "mrg").exists()


def test_trust_root_listing_shows_posture_and_banner(server_nodes):
    node = server_nodes("a")
    status, listing = node.call_json("GET", "/v1/trust-root")
    assert status == 200, listing
    assert list(listing) == ["posture", "banner", "entrenched", "roots"]
    posture = listing["posture"]
    assert listing["entrenched"] == (posture["state"] == "entrenched")
    if listing["entrenched"]:
        assert posture == {"state": "entrenched"} and listing["banner"] is None
    else:
        prefix = {"pre_genesis": ("PRE-GENESIS: ", "ROOT NOT ADOPTED: "),
                  "divergent": ("CONSTITUTIONAL DIVERGENCE: ",),
                  "unreadable": ("TRUST ROOT UNREADABLE: ",)}[posture["state"]]
        assert listing["banner"].startswith(prefix)
    ids = [root["root_key_id"] for root in listing["roots"]]
    assert ids[0] == "duduzavo-dizivo" and len(ids) == len(set(ids))
    # The baked root is installed at boot and the node's own acceptance of it is admitted.
    assert listing["roots"][0]["accepted"] is True, listing
    for root in listing["roots"]:
        assert list(root) == ["root_key_id", "root_kind", "accepted", "verdict"]
