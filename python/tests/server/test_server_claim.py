"""The first-run claim of a real node, as a new owner makes it: the PIN read off the console,
a wrong node and a wrong PIN refused, two claims at once of which one wins, the password stored
as PBKDF2-HMAC-SHA-256 (checked here with hashlib), and setup closed across a restart."""

import base64
import datetime
import hashlib
import json
import re
import sqlite3
import stat
import threading
import uuid

from roster_signers import Signer
from waits import IMPORTABLE, eventually, wait_until


def jcs(value):
    # The envelopes here hold only strings, arrays and objects: sorted keys and no white space
    # is their RFC 8785 form.
    return json.dumps(value, sort_keys=True, separators=(",", ":"), ensure_ascii=False).encode()


class Person:
    """The owner's own hybrid identity, held apart from the node (a signer of its own)."""

    def __init__(self, folder):
        self.signer = Signer(folder)
        self.key_id = self.signer.key_id
        self.ed_pub = self.signer.record["pubkey_ed25519_base64"]
        self.pq_pub = self.signer.record["pubkey_ml_dsa_65_base64"]

    def owner_binding(self, node_key_id, cohort="self"):
        now = datetime.datetime.now(datetime.timezone.utc)
        envelope = {
            "kind": "delegates_to",
            "dimension": "ownership:responsible_party:node:v1",
            "attesting_key_id": self.key_id,
            "node_key_id": node_key_id,
            "delegation_purpose": "responsible_for",
            "scope": ["infra:serve"],
            "asserted_at": now.strftime("%Y-%m-%dT%H:%M:%S.") + "%03dZ" % (now.microsecond // 1000),
            "row": {
                "attestation_id": str(uuid.uuid4()),
                "attesting_key_id": self.key_id,
                "attestation_type": "delegates_to",
                "attested_key_id": node_key_id,
                "subject_key_ids": [node_key_id],
                "cohort_scope": cohort,
            },
        }
        registration = {"identity_type": "user", "key_id": self.key_id,
                        "pubkey_ed25519_base64": self.ed_pub, "pubkey_ml_dsa_65_base64": self.pq_pub}
        (ed_sig, pq_sig), (reg_ed, reg_pq) = self.signer.sign(jcs(envelope), jcs(registration))
        return {"envelope": envelope, "attesting_key_id": self.key_id,
                "ed25519_pubkey_b64": self.ed_pub, "ml_dsa_65_pubkey_b64": self.pq_pub,
                "ed25519_sig_b64": ed_sig, "ml_dsa_65_sig_b64": pq_sig,
                "reg_envelope_ed25519_sig_b64": reg_ed, "reg_envelope_ml_dsa_65_sig_b64": reg_pq}


def put_pen_on_host(node, person):
    # The owner's seed in the node's user seed folder, at the alias active_user_alias names.
    seeds = node.home / "identity" / "user"
    seeds.mkdir(parents=True, exist_ok=True)
    (seeds / "node.ed25519.seed").write_bytes(person.signer.ed.read_bytes())
    (seeds / "node.mldsa65.seed").write_bytes(person.signer.pq.read_bytes())
    (seeds / "active_user_alias").write_text("node\n")


def restart_owned(node):
    # The log of the next boot of an owned node, read once its owner repairs reached the heal.
    assert node.stop() == 0
    mark = len(node_log(node))
    node.start()
    assert wait_logged(node, b"boot: the owner's registration record already binds its subject",
                       after=mark)
    return node_log(node)[mark:]


def node_log(node):
    return b"".join(log.read_bytes() for log in sorted((node.home / "logs").glob("*")))


def wait_logged(node, text, after=0, seconds=30):
    # Lines a detached task logs after the answer it does not hold up.
    return eventually(lambda: text in node_log(node)[after:], seconds, interval=0.1)


def console_pin(node, limit=30.0):
    # The banner is written by the boot on its own schedule; a node that already answers HTTP
    # may not have flushed it yet on a loaded machine, so it is waited for, not read once.
    def banner():
        text = node.stderr()
        pins = re.findall(r"CLAIM PIN: ([0-9A-Z]{4}-[0-9A-Z]{4})   \(one-time", text)
        codes = re.findall(r"NodeCode : (\S+)", text)
        return pins and codes and (pins[-1], codes[-1])

    return wait_until(banner, limit, lambda: "the claim banner: " + node.stderr()[-2000:],
                      interval=0.1)


def test_first_run_claim_as_a_new_owner(server_nodes, tmp_path):
    node = server_nodes("claim")
    pin, node_code = console_pin(node)
    assert not re.search(r"[ILOU]", pin.replace("-", ""))
    pin_file = node.home / "claim_pin"
    assert pin_file.read_text() == pin + "\n"
    assert stat.S_IMODE(pin_file.stat().st_mode) == 0o600
    _, identity = node.call_json("GET", "/v1/identity")
    node_key_id = identity["key_id"]

    person = Person(tmp_path / "person")
    body = {"node_code": node_code, "claim_pin": pin, "cohort_scope": "self",
            "owner_binding": person.owner_binding(node_key_id), "owner_username": "Ada",
            "owner_password": "correct horse battery"}

    # Wrong node, wrong PIN (case and dash matter), missing pieces: refused, nothing written.
    other = Person(tmp_path / "other")
    refusals = [
        ({**body, "node_code": None, "key_id": node_key_id,
          "pubkey_ed25519_base64": other.ed_pub}, 400, "auth.claim.wrong_node"),
        ({**body, "claim_pin": pin.lower()}, 401, "auth.claim.pin_invalid"),
        ({**body, "claim_pin": pin.replace("-", "")}, 401, "auth.claim.pin_invalid"),
        ({k: v for k, v in body.items() if k != "claim_pin"}, 401, "auth.claim.pin_missing"),
        ({**body, "owner_binding": person.owner_binding("another-node")}, 400,
         "auth.claim.owner_binding_rejected"),
    ]
    for bad, status, reason in refusals:
        got, answer = node.call_json("POST", "/v1/setup/root", bad)
        assert (got, answer["reason_id"]) == (status, reason), answer
    status, _, raw = node.call("POST", "/v1/setup/root", b"{not json")
    assert status == 400 and json.loads(raw)["reason_id"] == "auth.claim.body_invalid"

    # Two valid claims at once: one owner.
    results = []

    def claim():
        results.append(node.call_json("POST", "/v1/setup/root", body, timeout=60))

    threads = [threading.Thread(target=claim) for _ in range(2)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert sorted(s for s, _ in results) == [201, 409], results
    won = next(a for s, a in results if s == 201)
    lost = next(a for s, a in results if s == 409)
    assert lost["reason_id"] == "auth.claim.already_claimed"
    assert won["wa_id"] == "wa-root-" + person.key_id
    assert won["identity_key_id"] == person.key_id
    assert won["role"] == "SYSTEM_ADMIN" and won["token_type"] == "Bearer"
    assert won["expires_in"] == 86400 and won["access_token"].startswith("sess:")
    assert not pin_file.exists()
    # The owner's pen is not on this host: the owner's root acceptance waits for it, and the
    # claim stands. The unclaimed boot had no owner to pull rows for; the claim asks the consent
    # peers for the owner's rows, and this node has none to ask.
    logged = node_log(node)
    assert b"first-run claim: no owner pen on this host" in logged
    assert wait_logged(node, b"receive-axis pull found NO PEERS")
    skipped = logged.index(b"receive-axis pull SKIPPED")
    assert logged.index(b"first-run ROOT claim (1-phase") > skipped

    # The password signs in, and its stored hash is PBKDF2-HMAC-SHA-256 over a 32-byte salt.
    status, login = node.call_json("POST", "/v1/auth/login",
                                   {"username": won["wa_id"], "password": "correct horse battery"})
    assert status == 200 and login["role"] == "SYSTEM_ADMIN"
    db = sqlite3.connect(node.home / "data" / "fenra_engine.db")
    try:
        (stored,) = db.execute("SELECT password_hash FROM fenralens_wa_cert WHERE wa_id = ?",
                               (won["wa_id"],)).fetchone()
        (name,) = db.execute("SELECT name FROM fenralens_wa_cert WHERE wa_id = ?",
                             (won["wa_id"],)).fetchone()
    finally:
        db.close()
    raw = base64.b64decode(stored)
    assert len(stored) == 88 and len(raw) == 64 and name == "Ada"
    assert hashlib.pbkdf2_hmac("sha256", b"correct horse battery", raw[:32], 100000, 32) == raw[32:]

    # Claimed stays claimed: the next start arms no PIN and refuses before looking at one. That
    # boot finds the owner but not the owner's pen, and pulls the owner's rows again.
    assert node.stop() == 0
    before = len(re.findall(r"CLAIM PIN: ", node.stderr()))
    mark = len(node_log(node))
    node.start()
    assert wait_logged(node, b"receive-axis pull found NO PEERS", after=mark)
    assert b"boot: no owner pen on this node (unowned, or no user seed registered)" in \
        node_log(node)[mark:]
    assert len(re.findall(r"CLAIM PIN: ", node.stderr())) == before
    status, answer = node.call_json("POST", "/v1/setup/root", {"claim_pin": "WRNG-PIN0"})
    assert (status, answer["reason_id"]) == (409, "auth.claim.already_claimed")


def test_the_owners_pen_on_this_host_accepts_the_roots(server_nodes, tmp_path):
    # The owner keeps their signing seed on this host (its user seed folder, the alias named
    # by active_user_alias): the claim writes the owner's acceptance of the roots this node
    # trusts where it can, and every later boot finds it on record.
    node = server_nodes("pen")
    pin, node_code = console_pin(node)
    # Unowned, the boot's owner repairs have no pen to act with and say so once. The log file
    # is read once the boot's last line of this stretch is in it.
    entrenched = b"trust root entrenched \xe2\x80\x94 this node is rooted and serves normally"
    assert wait_logged(node, entrenched)
    assert node_log(node).count(
        "boot: no owner pen on this node (unowned, or no user seed registered) \u2014 owner "
        "record heal skipped (#606)".encode()) == 1
    # Then the owner's root acceptance waits for the claim, and the entrenchment is announced.
    first_boot = node_log(node)
    waits = first_boot.index(b"the owner's root acceptance waits for the claim")
    assert first_boot.index(entrenched) > waits
    _, identity = node.call_json("GET", "/v1/identity")
    person = Person(tmp_path / "person")
    put_pen_on_host(node, person)
    status, answer = node.call_json(
        "POST", "/v1/setup/root",
        {"node_code": node_code, "claim_pin": pin, "cohort_scope": "self",
         "owner_binding": person.owner_binding(identity["key_id"])}, timeout=60)
    assert status == 201, answer
    logged = node_log(node)
    assert b"first-run claim: no owner pen on this host" not in logged
    assert b"first-run claim: the owner's root acceptance FAILED" not in logged, logged[-3000:]
    assert b"first-run claim: the OWNER accepted the root(s)" in logged, logged[-3000:]
    assert b"trust root ACCEPTED BY THE OWNER" in logged

    after = restart_owned(node)
    assert b"boot: the owner's root acceptance FAILED" not in after, after[-3000:]
    assert (b"boot: the owner's acceptance of every trust root this node accepted is already on "
            b"record (nothing written)") in after
    # The owner's registration record, stored by the claim, binds its subject; no consent was
    # machine-authored, and this single-key home has no agent to anchor.
    assert b"boot: the owner's registration record already binds its subject (#606)" in after
    assert b"boot: owner key record heal failed" not in after
    assert b"boot: consent re-sign as owner failed" not in after
    assert b"boot: agent login ceremony failed" not in after


def test_a_split_home_claimed_by_the_owner_here_is_owned_under_its_node_key(server_nodes,
                                                                          tmp_path):
    # The engine's key on record as an agent: the boot serves as a separate node key. The claim
    # binds the owner to the key the NodeCode names (the engine's); the next boot carries that
    # binding onto the node key with the owner's pen on this host, and its owner repairs act for
    # the owner from then on.
    node = server_nodes("split")
    console_pin(node)
    _, identity = node.call_json("GET", "/v1/identity")
    engine_key = identity["key_id"]
    assert node.stop() == 0
    db = sqlite3.connect(node.home / "data" / "fenra_engine.db")
    try:
        with db:
            db.execute("UPDATE federation_keys SET identity_type = 'agent' WHERE key_id = ?",
                       (engine_key,))
    finally:
        db.close()
    person = Person(tmp_path / "person")
    put_pen_on_host(node, person)
    mark = len(node_log(node))
    banners = node.stderr().count("CLAIM PIN: ")
    node.start()
    wait_until(lambda: node.stderr().count("CLAIM PIN: ") > banners, 30,
               "this boot's claim banner", interval=0.1)
    pin, node_code = console_pin(node)  # this boot's, the last one printed
    assert wait_logged(node, b"boot: no owner pen on this node", after=mark)
    assert b"the configured key is an ACTOR" in node_log(node)[mark:]
    status, answer = node.call_json(
        "POST", "/v1/setup/root",
        {"node_code": node_code, "claim_pin": pin, "cohort_scope": "self",
         "owner_binding": person.owner_binding(engine_key)}, timeout=60)
    assert status == 201, answer

    moved = b"owner-binding moved onto the node key"
    anchored = b"boot: agent anchored to owner"
    assert moved not in node_log(node)
    after = restart_owned(node)
    assert after.count(moved) == 1, after[-3000:]
    assert b"boot: no owner pen on this node" not in after
    assert b"boot: agent login ceremony failed" not in after
    assert b"boot: owner key record heal failed" not in after
    # The claim's binding of the engine's key already made the owner the agent's steward; the
    # login ceremony still runs once, so the agent and the node become the owner's occurrences.
    assert after.count(anchored) == 1, after[-3000:]
    db = sqlite3.connect(node.home / "data" / "fenra_engine.db")
    try:
        held = dict(db.execute(
            "SELECT occurrence_key_id, device_class FROM federation_identity_occurrences "
            "WHERE identity_key_id = ?", (person.key_id,)).fetchall())
    finally:
        db.close()
    # The other occurrence is the separate node key's, under this node's own class.
    assert held.pop(engine_key) == "agent", held
    assert len(held) == 1 and "agent" not in held.values(), held

    # Once moved and anchored, a later boot finds the node key owned and writes nothing.
    later = restart_owned(node)
    assert moved not in later
    assert anchored not in later
    assert b"boot: agent login ceremony failed" not in later


def test_a_restart_while_unclaimed_arms_a_new_pin(server_nodes, tmp_path):
    node = server_nodes("rearm")
    first, _ = console_pin(node)
    assert node.stop() == 0
    node.start()
    second, code = console_pin(node)
    assert (node.home / "claim_pin").read_text() == second + "\n"
    if first != second:
        _, identity = node.call_json("GET", "/v1/identity")
        person = Person(tmp_path / "person")
        status, answer = node.call_json(
            "POST", "/v1/setup/root",
            {"node_code": code, "claim_pin": first, "cohort_scope": "self",
             "owner_binding": person.owner_binding(identity["key_id"])})
        assert (status, answer["reason_id"]) == (401, "auth.claim.pin_invalid")


EMBEDDED_PIN = IMPORTABLE + """
import json, sys, threading, urllib.request
sys.path.insert(0, sys.argv[1])
import fenra_server._native as n
from waits import eventually
home, api = sys.argv[2], int(sys.argv[3])
out = {"before": n.first_run_claim_pin()}

class Host:
    adapter_type = "agent"
    def proxy_routes(self): return []
    def start(self): pass
    def stop(self): pass

def stopper():
    eventually(lambda: urllib.request.urlopen("http://127.0.0.1:%d/health" % api,
                                              timeout=2).status, 60, ignoring=Exception)
    out["during"] = n.first_run_claim_pin()
    n.shutdown_node(30)

t = threading.Thread(target=stopper)
t.start()
n.serve_with_python_adapter(Host(), home=home)
t.join()
# The answer goes to a file of its own: the node logs to standard output, and a line from one of
# its threads may still come after this one.
with open(sys.argv[4], "w") as f:
    json.dump(out, f)
"""


def test_an_embedding_host_reads_the_pin_of_its_own_serve(server_nodes):
    import subprocess
    import sys

    from conftest import PYTHON_DIR

    node = server_nodes("embedded", start=False)
    answer = node.home.parent / "embedded-answer.json"
    done = subprocess.run([sys.executable, "-c", EMBEDDED_PIN, str(PYTHON_DIR), str(node.home),
                           str(node.api_port), str(answer)], env=node.env, capture_output=True,
                          text=True, timeout=120)
    assert done.returncode == 0, done.stderr
    out = json.loads(answer.read_text())
    assert out["before"] is None
    assert out["during"] + "\n" == (node.home / "claim_pin").read_text()
    assert "CLAIM PIN: " + out["during"] in done.stderr
