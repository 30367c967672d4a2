"""POST /v1/accord/provision-holder on a real `fenra-server`, with a SoftHSM2 token standing in
for the holder's YubiKey (no YubiKey here, and the vendor's attestation certificates are in no
package: the request supplies test DER bytes). The custody attestation's Ed25519 half is checked
with python3-cryptography over the envelope's RFC 8785 bytes; the route refuses a peer outside
loopback, shown from a network namespace with a second address of its own."""

import base64
import hashlib
import json
import shutil
import subprocess
import sys
import textwrap

import pytest
from cryptography.hazmat.primitives.asymmetric import ed25519

from server_node import COMMAND, namespace_prefix, node_environment
from signin_rows import add_accounts, bearer, sign_in
from waits import IMPORTABLE

MODULE = "/usr/lib/softhsm/libsofthsm2.so"
PIN = "123456"
PATH = "/v1/accord/provision-holder"


def token_env(tmp_path):
    """A SoftHSM2 token whose slot-9c label holds an Ed25519 key, and the environment that
    points the module (and the node's outbox) at it."""
    if not shutil.which("softhsm2-util") or not shutil.which("pkcs11-tool"):
        pytest.skip("SoftHSM2 and OpenSC are installed by scripts/setup")
    (tmp_path / "tokens").mkdir()
    conf = tmp_path / "softhsm2.conf"
    conf.write_text(f"directories.tokendir = {tmp_path / 'tokens'}\nobjectstore.backend = file\n"
                    "log.level = ERROR\n")
    env = node_environment(tmp_path / "keys", SOFTHSM2_CONF=conf, FENRA_HOME=tmp_path / "fenra")
    subprocess.run(["softhsm2-util", "--init-token", "--free", "--label", "piv", "--pin", PIN,
                    "--so-pin", "12345678"], env=env, check=True, capture_output=True)
    subprocess.run(["pkcs11-tool", "--module", MODULE, "--login", "--pin", PIN, "--keypairgen",
                    "--key-type", "EC:edwards25519", "--label",
                    "Private key for Digital Signature"], env=env, check=True, capture_output=True)
    return env


def owner_node(server_nodes, name, env):
    """A node whose setting allows the SoftHSM2 module, and its owner's session headers: token
    work is the owner's, through the modules the operator allows."""
    node = server_nodes(name, env=env, start=False)
    add_accounts(node, [{"wa_id": "wa-owner", "name": "Owner", "role": "root", "password": "pw"}])
    node.configure("accord.pkcs11_modules", [MODULE])
    node.start()
    return node, bearer(sign_in(node, "wa-owner", "pw"))


def request(usb, key_id="holder-1", **extra):
    return {"key_id": key_id, "mldsa_usb_path": str(usb),
            "pkcs11": {"user_pin": PIN, "module_path": MODULE},
            "attestation_9c_der_base64": base64.b64encode(b"\x30\x03\x02\x01\x09").decode(),
            "attestation_chain_ders_base64": [base64.b64encode(b"f9-device").decode()], **extra}


def outbox_files(env):
    root = __import__("pathlib").Path(env["FENRA_HOME"]) / "mrg" / "outbox"
    return sorted(str(p.relative_to(root)) for p in root.rglob("*.json")) if root.exists() else []


def test_a_holder_is_provisioned_on_the_token_through_the_route(tmp_path, server_nodes):
    env = token_env(tmp_path)
    node, owner = owner_node(server_nodes, "holder", env)
    usb = tmp_path / "usb"
    usb.mkdir()
    status, bundle = node.call_json("POST", PATH, request("  " + str(usb) + " "), owner)
    assert status == 200, bundle
    assert list(bundle) == ["custody_attestation", "holder_record", "key_id"]
    record = bundle["holder_record"]
    assert (record["key_id"], record["identity_type"]) == ("holder-1", "accord_holder")
    custody = bundle["custody_attestation"]
    assert list(custody) == ["schema", "kind", "key_id", "created_at", "body"]
    body = custody["body"]
    envelope = body["signed_envelope"]
    assert envelope["ed25519_public_key_base64"] == record["pubkey_ed25519_base64"]
    assert envelope["yubikey_piv_attestation_9c_sha256"] == hashlib.sha256(
        b"\x30\x03\x02\x01\x09").hexdigest()
    assert envelope["yubikey_attestation_chain_sha256"] == [hashlib.sha256(b"f9-device").hexdigest()]
    assert envelope["mldsa65_public_key_sha256"] == hashlib.sha256(
        base64.b64decode(record["pubkey_ml_dsa_65_base64"])).hexdigest()
    # RFC 8785 of an envelope of ASCII texts and arrays: sorted members, no white space.
    canonical = json.dumps(envelope, sort_keys=True, separators=(",", ":")).encode()
    key = ed25519.Ed25519PublicKey.from_public_bytes(
        base64.b64decode(envelope["ed25519_public_key_base64"]))
    key.verify(base64.b64decode(body["ed25519_signature_base64"]), canonical)
    assert len(base64.b64decode(body["mldsa65_signature_base64"])) == 3309

    assert [p.name for p in usb.iterdir()] == ["holder-1.fenra-mldsa-usb.json"]
    assert outbox_files(env) == ["accord_holder/holder-1.json",
                                 "accord_holder_custody_attestation/holder-1.json"]
    saved = json.loads((tmp_path / "fenra" / "mrg" / "outbox" / "accord_holder" /
                        "holder-1.json").read_text())
    assert saved == bundle
    assert PIN not in node.stderr()


def test_refusals_write_nothing(tmp_path, server_nodes):
    env = token_env(tmp_path)
    node, owner = owner_node(server_nodes, "refusals", env)
    usb = tmp_path / "usb"
    usb.mkdir()
    (tmp_path / "file").write_text("x")
    cases = [
        (b"{", "bad request: "),
        ({"key_id": "h"}, "bad request: missing field `mldsa_usb_path`"),
        ({"key_id": ["h"], "mldsa_usb_path": str(usb)}, "bad request: "),
        ({"key_id": " ", "mldsa_usb_path": " "}, "key_id must not be empty"),
        ({"key_id": "h", "mldsa_usb_path": "\t"}, "mldsa_usb_path must not be empty"),
        (request(tmp_path / "file"), f"the ML-DSA USB path is not a directory: {tmp_path / 'file'}"),
        (request(usb, attestation_chain_ders_base64=["AQID", "AQID", "!!"]),
         "bad attestation_chain_ders_base64[2]: "),
        (request(usb, pkcs11={"user_pin": "000000", "module_path": MODULE}),
         "couldn't open your YubiKey's slot-9c key: "),
        (request(usb, pkcs11={"user_pin": PIN, "module_path": MODULE, "piv_slot": "9a"}),
         "couldn't open your YubiKey's slot-9a key: "),
    ]
    for body, error in cases:
        headers = {"Content-Type": "application/json"} if isinstance(body, bytes) else {}
        status, answer = node.call_json("POST", PATH, body, dict(headers, **owner))
        assert status == 400 and answer["error"].startswith(error), (body, answer)
        assert "000000" not in answer["error"]
    status, _, _ = node.call("POST", PATH, json.dumps(request(usb, padding="x" * (2 << 20))),
                             {"Content-Type": "application/json", **owner})
    assert status == 413
    assert list(usb.iterdir()) == [] and outbox_files(env) == []
    status, headers, _ = node.call("GET", PATH)
    assert status == 405 and headers["allow"] == "POST"


# Inside a namespace with loopback and one more address on it (not 127/8): the node listens on every address,
# and the same request is made once from loopback and once from the dummy address.
INSIDE = IMPORTABLE + textwrap.dedent("""
    import http.client, json, signal, socket, subprocess, sys
    from waits import wait_until
    command, home, port, usb = sys.argv[1], sys.argv[2], int(sys.argv[3]), sys.argv[4]
    for step in (["ip", "link", "set", "lo", "up"], ["ip", "addr", "add", "10.77.0.1/32", "dev", "lo"]):
        subprocess.run(step, check=True)
    subprocess.run([command, "config", "set", "net.listen_addr", json.dumps("0.0.0.0:%d" % port),
                    "--home", home], check=True, capture_output=True)
    proc = subprocess.Popen([command, "--home", home], stdout=subprocess.DEVNULL,
                            stderr=subprocess.DEVNULL)

    def call(source, host):
        conn = http.client.HTTPConnection(host, port + 1, timeout=10, source_address=(source, 0))
        body = json.dumps({"key_id": "h", "mldsa_usb_path": usb,
                           "pkcs11": {"module_path": usb + "/no-module.so"}})
        conn.request("POST", "/v1/accord/provision-holder", body,
                     {"Content-Type": "application/json"})
        resp = conn.getresponse()
        got = [resp.status, resp.read().decode()]
        conn.close()
        return got

    try:
        def accepting():
            assert proc.poll() is None, "the node exited with %d" % proc.returncode
            socket.create_connection(("127.0.0.1", port + 1), timeout=1).close()
            return True
        wait_until(accepting, 90, "the read API accepting", ignoring=OSError)
        print(json.dumps({"loopback": call("127.0.0.1", "127.0.0.1"),
                          "other": call("10.77.0.1", "10.77.0.1")}))
    finally:
        proc.send_signal(signal.SIGINT)
        proc.wait(timeout=60)
""")


def test_a_peer_outside_loopback_is_refused(tmp_path):
    prefix, reason = namespace_prefix()
    if prefix is None:
        pytest.skip(reason)
    env = node_environment(tmp_path / "keys")
    (tmp_path / "usb").mkdir()
    # The namespace is the node's alone: a fixed port meets no other process.
    done = subprocess.run([*prefix, sys.executable, "-c", INSIDE, str(COMMAND),
                           str(tmp_path / "home"), "18720", str(tmp_path / "usb")], env=env,
                          capture_output=True, text=True, timeout=240)
    assert done.returncode == 0, done.stderr
    out = json.loads(done.stdout.strip().splitlines()[-1])
    # From loopback the request reaches the handler (which asks for the owner's session before
    # any token work); from the other address the guard answers before anything is read.
    status, text = out["loopback"]
    assert status == 401 and json.loads(text)["error"] == "missing bearer session token", out
    assert out["other"] == [403, "setup routes are localhost-only (run the wizard on the node's "
                                 "own host)"], out


PIV_INFO = """PIV version:              5.7.1
PIN tries remaining:      2/3
PUK tries remaining:      3/3
FIPS approved:            True
Slot 9C (SIGNATURE):
  Private key type: ED25519
  Subject DN:       CN=fenra-accord-A1
"""


def test_the_token_status_and_the_retired_remint_routes(tmp_path, server_nodes):
    """A stand-in `ykman` replays a recorded `piv info`; the host's module probe finds no
    ykcs11 here and cannot tell, which does not spoil readiness."""
    tools = tmp_path / "bin"
    tools.mkdir()
    (tools / "ykman").write_text("#!/bin/sh\ncat <<'OUT'\n" + PIV_INFO + "OUT\n")
    (tools / "ykman").chmod(0o755)
    env = node_environment(tmp_path / "keys")
    env["PATH"] = "%s:%s" % (tools, env.get("PATH", "/usr/bin:/bin"))
    node = server_nodes("ykstatus", env=env)
    status, got = node.call_json("GET", "/v1/accord/yubikey-status")
    assert status == 200, got
    assert list(got) == sorted(got)
    assert {k: got[k] for k in ("detected", "ready", "slot_9c_key_type", "slot_9c_cert",
                                "fips_approved", "pin_tries_remaining", "hint")} == {
        "detected": True, "ready": True, "slot_9c_key_type": "ED25519", "slot_9c_cert": True,
        "fips_approved": True, "pin_tries_remaining": "2/3", "hint": None}
    assert got["pkcs11_ed25519_ok"] is None
    status, headers, _ = node.call("POST", "/v1/accord/yubikey-status", b"{}")
    assert status == 405 and {"GET", "HEAD"} <= set(
        m.strip() for m in headers["allow"].split(",")), headers
    for path in ("/v1/accord/genesis/propose", "/v1/accord/genesis/cosign"):
        for body in (b"", b"{", b'{"key_id": "A1"}'):
            status, answer = node.call_json("POST", path, body)
            assert status == 410 and answer["reason_id"] == "accord.genesis_superseded", answer
            assert answer["error"] == "accord.genesis_superseded"
            assert answer["detail"].startswith("the 2-of-3 propose/cosign re-mint is retired")
