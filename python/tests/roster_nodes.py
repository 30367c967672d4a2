"""The node the roster tests drive: an engine on one of the three stores whose own hybrid key is
registered, so that what it signs is verified by its directory like any authority's, and the
records a roster test builds (families, communities, widenings, revocations and their signed
forms). Instants are written in the form the system writes them, so a signature made over a
record here is one over the record the directory builds."""

import base64
import json

import fenra_persist as p
import record_stores

STORES = ["file", "memory", "postgres"]
T_FOUNDED = "2026-05-01T00:00:00Z"
T_JOINED = "2026-05-02T00:00:00Z"


def jcs(value):
    # RFC 8785 for values of strings, booleans, arrays and objects with ASCII keys.
    return json.dumps(value, sort_keys=True, separators=(",", ":"), ensure_ascii=False).encode()


def b64(data):
    return base64.b64encode(data).decode()


class Node:
    def __init__(self, engine, me):
        self.engine, self.me = engine, me

    def __getattr__(self, name):
        return getattr(self.engine, name)

    def signature(self, value):
        """(classical, pqc) base64 halves of this node's hybrid signature over jcs(value)."""
        pair = self.engine.local_sign_hybrid(value if isinstance(value, bytes) else jcs(value))
        return b64(pair["classical_sig"]), b64(pair["pqc_sig"])

    def admission_terms(self, group_key_id, member, community=False, cosigners=()):
        """This node's authorization of the widening that adds `member`, with the cosignatures
        of `cosigners` (roster_signers.Signer) over the same bytes."""
        signed = jcs(widening(group_key_id, member, community))
        classical, pqc = self.signature(signed)
        cosignatures = []
        for signer in cosigners:
            (c, q), = signer.sign(signed)
            cosignatures.append({"authority_key_id": signer.key_id,
                                 "scrub_signature_classical": c, "scrub_signature_pqc": q})
        return {"authority_key_id": self.me, "scrub_signature_classical": classical,
                "scrub_signature_pqc": pqc, "cosignatures": cosignatures}

    def revocation_terms(self, group_key_id, removed, effective_at, community=False):
        revocation = {"community_key_id" if community else "family_key_id": group_key_id,
                      "removed_identity_key_id": removed, "removed_at": effective_at,
                      "effective_at": effective_at, "reason": "left"}
        classical, pqc = self.signature(revocation)
        return {"effective_at": effective_at, "reason": "left", "authority_key_id": self.me,
                "scrub_signature_classical": classical, "scrub_signature_pqc": pqc}

    def share(self, envelope_text):
        """This node's cosignature over the envelope's canonical bytes."""
        classical, pqc = self.signature(jcs(json.loads(envelope_text)))
        return {"member_id": self.me, "ed25519_signature_base64": classical,
                "mldsa65_signature_base64": pqc}


def widening(group_key_id, member, community=False):
    """The membership widening an addition of `member` records, as its authority signs it."""
    w = {"community_key_id" if community else "family_key_id": group_key_id,
         "member_key_id": member["key_id"], "joined_at": member["joined_at"],
         "effective_at": member["joined_at"]}
    if member.get("role") is not None:
        w["role"] = member["role"]
    return w


def share_of(signer, envelope_text):
    (classical, pqc), = signer.sign(jcs(json.loads(envelope_text)))
    return {"member_id": signer.key_id, "ed25519_signature_base64": classical,
            "mldsa65_signature_base64": pqc}


def open_node(kind, tmp_path):
    store = record_stores.open_store(kind, tmp_path / "store")
    ed, pq = record_stores.engine_keys(tmp_path)
    e = p.Engine(store.dsn, "node-signer", local_key_id="node", local_key_path=ed,
                 local_pqc_key_id="node-pqc", local_pqc_key_path=pq)
    return Node(e, e.register_self_federation_key("user", "ref:node"))


def family(me, key_id="fam-1", protocol="majority", **extra):
    f = {"family_key_id": key_id, "family_name": "the fam",
         "members": [{"key_id": me, "joined_at": T_FOUNDED, "role": "founder"}],
         "founded_at": T_FOUNDED, "consensus_protocol": protocol, "persist_row_hash": ""}
    f.update(extra)
    return f


def community(me, key_id="com-1", protocol="majority", **extra):
    c = {"community_key_id": key_id, "community_name": "the com",
         "members": [{"key_id": me, "joined_at": T_FOUNDED, "role": "founder"}],
         "founded_at": T_FOUNDED, "consensus_protocol": protocol, "persist_row_hash": ""}
    c.update(extra)
    return c


def member(key_id, joined_at=T_JOINED, role="member"):
    m = {"key_id": key_id, "joined_at": joined_at}
    if role is not None:
        m["role"] = role
    return m


def keys_of(roster_text):
    return [m["key_id"] for m in json.loads(roster_text)]
