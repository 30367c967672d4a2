"""Hybrid signers other than the node under test, for the roster tests: each is a node key of
its own (random Ed25519 and ML-DSA-65 seeds) whose signatures are made by an engine in a child
interpreter, since an engine is one per process. A signer hands back its self-signed key record,
which the node under test admits like any peer's, and its signatures over given bytes."""

import base64
import json
import os
import subprocess
import sys

from conftest import pythonpath_env

_CHILD = r"""
import base64, hashlib, json, sys
import fenra_persist as p
def canonical(v):
    return json.dumps(v, sort_keys=True, separators=(",", ":"), ensure_ascii=False)
def one(cfg):
  e = p.Engine("sqlite::memory:", "signer", local_key_id="node", local_key_path=cfg["ed"],
               local_pqc_key_id="node-pqc", local_pqc_key_path=cfg["pq"])
  public = base64.b64decode(e.local_public_key_b64())
  key_id = "node-" + base64.b32encode(hashlib.sha256(public).digest()).decode()[:10].lower()
  envelope = {"identity_type": "user", "key_id": key_id,
              "pubkey_ed25519_base64": e.local_public_key_b64(),
              "pubkey_ml_dsa_65_base64": e.local_pqc_public_key_b64(),
              "valid_from": "2026-01-01T00:00:00Z"}
  preimage = canonical(envelope).encode()
  pair = e.local_sign_hybrid(preimage)
  b64 = lambda b: base64.b64encode(b).decode()
  record = {"key_id": key_id, "pubkey_ed25519_base64": envelope["pubkey_ed25519_base64"],
            "pubkey_ml_dsa_65_base64": envelope["pubkey_ml_dsa_65_base64"], "algorithm": "hybrid",
            "identity_type": "user", "identity_ref": key_id, "valid_from": "2026-01-01T00:00:00Z",
            "registration_envelope": envelope,
            "original_content_hash": hashlib.sha256(preimage).hexdigest(),
            "scrub_signature_classical": b64(pair["classical_sig"]),
            "scrub_signature_pqc": b64(pair["pqc_sig"]), "scrub_key_id": key_id,
            "scrub_timestamp": "2026-01-01T00:00:00Z", "roles": []}
  record["persist_row_hash"] = hashlib.sha256(canonical(record).encode()).hexdigest()
  signatures = []
  for message in cfg["messages"]:
      pair = e.local_sign_hybrid(base64.b64decode(message))
      signatures.append([b64(pair["classical_sig"]), b64(pair["pqc_sig"])])
  e.close_blocking(10.0)
  p.reset_engine(10.0)
  return {"key_id": key_id, "record": record, "signatures": signatures}
print(json.dumps([one(c) for c in json.loads(sys.stdin.read())]))
"""


class Signer:
    def __init__(self, folder, run=True):
        folder.mkdir(parents=True, exist_ok=True)
        self.folder = folder
        self.ed, self.pq = folder / "ed25519.seed", folder / "ml_dsa_65.seed"
        self.ed.write_bytes(os.urandom(32))
        self.pq.write_bytes(os.urandom(32))
        self.key_id, self.record = None, None
        if run:
            self.sign()

    def sign(self, *messages):
        """(classical, pqc) standard base64 signatures over each message, in order."""
        return _run([(self, messages)])[0]

    @classmethod
    def many(cls, folder, count):
        """`count` signers made by one child interpreter."""
        signers = [cls(folder / str(i), run=False) for i in range(count)]
        _run([(s, ()) for s in signers])
        return signers

    def admit_into(self, engine):
        """This signer's key record admitted by `engine` as a peer's."""
        assert engine.apply_replicated_key_record(json.dumps({"record": self.record})) in (
            '"inserted"', '"unchanged"')


def _run(jobs):
    """Runs every (signer, messages) job in one child; the signatures of each job, in order."""
    env = pythonpath_env()
    env["FENRA_DATA_DIR"] = str(jobs[0][0].folder / "data")
    cfg = [{"ed": str(s.ed), "pq": str(s.pq),
            "messages": [base64.b64encode(m).decode() for m in messages]} for s, messages in jobs]
    done = subprocess.run([sys.executable, "-c", _CHILD], input=json.dumps(cfg), env=env,
                          capture_output=True, text=True, timeout=120, check=True)
    out = json.loads(done.stdout.strip().splitlines()[-1])
    for (signer, _), answer in zip(jobs, out):
        signer.key_id, signer.record = answer["key_id"], answer["record"]
    return [[tuple(s) for s in answer["signatures"]] for answer in out]
