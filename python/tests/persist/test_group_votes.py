"""The holders' votes of an accord end to end, on a SQLite file, SQLite in memory and PostgreSQL:
each vote carries a real hybrid signature (the node's own key, and a second holder's key made in
a child interpreter), is checked against the standing roster the caller sends, stored once per
holder (the pinned public key, whatever seat name it comes under) and listed in arrival order;
every refused vote stores nothing. Also the proposals listed by their anchor. Digests, signing
texts and row hashes are computed here from the records' texts, independently of the store."""

import datetime
import hashlib
import json
import re
import threading

import pytest

import fenra_persist as p
import record_stores
import roster_nodes
from directory_rows import literal
from roster_signers import Signer
from roster_nodes import b64, jcs

INSTANT = re.compile(r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.(\d{3}|\d{6}|\d{9}))?Z$")
FAMILY = "fam-v"
WINDOW = "2026-03-01T10:00:00Z"
SIGNED = "2026-02-27T09:00:00Z"


@pytest.fixture(scope="module")
def other(tmp_path_factory):
    """A second holder: a key of its own whose signatures a child interpreter makes."""
    return Signer(tmp_path_factory.mktemp("holder"))


@pytest.fixture(params=roster_nodes.STORES)
def node(request, data_dir, tmp_path):
    return roster_nodes.open_node(request.param, tmp_path)


def proposal(nonce="n-1", action="roster_change", prior="d" * 64, payload="e" * 64):
    return {"family_key_id": FAMILY, "action": action, "nonce": nonce, "window_until": WINDOW,
            "prior_family_digest": prior, "payload_sha256": payload}


def digest(prop):
    text = "fenra.accord_proposal.v1\n" + "\n".join(
        f"{k}={prop[k]}" for k in ("family_key_id", "action", "nonce", "window_until",
                                   "prior_family_digest", "payload_sha256"))
    return hashlib.sha256(text.encode()).hexdigest()


def stored_proposal(node, **fields):
    prop = proposal(**fields)
    node.issue_accord_nonce(FAMILY, prop["nonce"])
    node.put_accord_proposal_json(json.dumps({"proposal": prop}))
    return prop


def signing_text(vote):
    return ("fenra.accord_participation.v1\n"
            f"family_key_id={vote['family_key_id']}\nproposal_digest={vote['proposal_digest']}\n"
            f"member_id={vote['member_id']}\nproof_of_life=true\nvote={vote['vote']}\n"
            f"window_until={vote['window_until']}\nsigned_at={vote['signed_at']}").encode()


def unsigned(prop, member_id, vote="yes", signed_at=SIGNED):
    return {"family_key_id": FAMILY, "proposal_digest": digest(prop), "member_id": member_id,
            "vote": vote, "window_until": WINDOW, "signed_at": signed_at}


def signed_by_node(node, vote):
    pair = node.local_sign_hybrid(signing_text(vote))
    return dict(vote, signature={"member_id": vote["member_id"],
                                 "ed25519_signature_base64": b64(pair["classical_sig"]),
                                 "mldsa65_signature_base64": b64(pair["pqc_sig"])})


def signed_by(signer, *votes):
    out = []
    for vote, (classical, pqc) in zip(votes, signer.sign(*[signing_text(v) for v in votes])):
        out.append(dict(vote, signature={"member_id": vote["member_id"],
                                         "ed25519_signature_base64": classical,
                                         "mldsa65_signature_base64": pqc}))
    return out


def node_seat(node, member_id="holder-a", role="founder"):
    return {"member_id": member_id, "ed25519_public_key_base64": node.local_public_key_b64(),
            "mldsa65_public_key_base64": node.local_pqc_public_key_b64(), "role": role}


def signer_seat(signer, member_id="holder-b"):
    return {"member_id": member_id,
            "ed25519_public_key_base64": signer.record["pubkey_ed25519_base64"],
            "mldsa65_public_key_base64": signer.record["pubkey_ml_dsa_65_base64"]}


def cast(node, vote, roster):
    return node.put_accord_participation_json(
        json.dumps({"participation": vote, "standing_roster": roster}))


def refused(call, text):
    with pytest.raises(ValueError) as info:
        call()
    assert type(info.value) is ValueError and str(info.value) == text


def votes_of(node, prop):
    return json.loads(node.list_accord_participations_json(digest(prop)))


def test_one_vote_per_holder_listed_in_arrival_order(node, other):
    prop = stored_proposal(node)
    alias = node_seat(node, "holder-a-again", role="member")
    roster = [node_seat(node), signer_seat(other), alias]
    assert node.list_accord_participations_json(digest(prop)) == "[]"

    first = signed_by_node(node, unsigned(prop, "holder-a", signed_at="2026-02-28T09:00:00Z"))
    assert cast(node, first, roster) is None
    text = node.list_accord_participations_json(digest(prop))
    (stored,) = json.loads(text)
    assert INSTANT.match(stored["server_arrival_at"])
    assert text == '[{"participation":%s,"pinned_pubkey":"%s","server_arrival_at":"%s",' \
        '"persist_row_hash":"%s"}]' % (
            json.dumps(first, separators=(",", ":")), node.local_public_key_b64(),
            stored["server_arrival_at"], hashlib.sha256(jcs(first)).hexdigest())

    # The same vote in another member order, spaced, with members no record declares: one row.
    shuffled = dict(reversed(list(first.items())), note="ignored")
    shuffled["signature"] = dict(first["signature"], extra=1)
    assert node.put_accord_participation_json(json.dumps(
        {"standing_roster": roster, "participation": shuffled, "more": True}, indent=2)) is None
    assert node.list_accord_participations_json(digest(prop)) == text

    # The holder changing its vote, or voting again under another seat with its same key.
    changed = signed_by_node(node, unsigned(prop, "holder-a", vote="no"))
    as_alias = signed_by_node(node, unsigned(prop, "holder-a-again"))
    for vote in (changed, as_alias):
        refused(lambda: cast(node, vote, roster), "federation_conflict")
    assert node.list_accord_participations_json(digest(prop)) == text

    # A seat whose key changed in the roster is a new holder: signed with the new key, earlier
    # than the first vote was, it is stored beside the old one and listed after it (arrival
    # decides). The new key then votes differently under its own seat: the same holder.
    rekeyed = [signer_seat(other, "holder-a"), signer_seat(other)]
    second, again = signed_by(other, unsigned(prop, "holder-a", vote="abstain"),
                              unsigned(prop, "holder-b", vote="no"))
    cast(node, second, rekeyed)
    refused(lambda: cast(node, again, rekeyed), "federation_conflict")
    listed = votes_of(node, prop)
    assert [v["participation"] for v in listed] == [first, second]
    assert listed[1]["pinned_pubkey"] == other.record["pubkey_ed25519_base64"]
    arrivals = [datetime.datetime.fromisoformat(v["server_arrival_at"].replace("Z", "+00:00"))
                for v in listed]
    assert arrivals[0] < arrivals[1]
    assert node.list_accord_participations_json(digest(prop).upper()) == "[]"


def without(value, *path):
    """A copy of the vote with the member at `path` removed."""
    out = json.loads(json.dumps(value))
    holder = out
    for key in path[:-1]:
        holder = holder[key]
    del holder[path[-1]]
    return out


def test_every_refused_vote_stores_nothing(node, other):
    prop = stored_proposal(node)
    roster = [node_seat(node), signer_seat(other)]
    good = signed_by_node(node, unsigned(prop, "holder-a"))
    unknown = stored_proposal(node, nonce="n-2")
    bad_time = signed_by_node(node, unsigned(prop, "holder-a", signed_at="yesterday"))
    (signed_by_other,) = signed_by(other, unsigned(prop, "holder-a"))
    cases = [
        # An unknown proposal is refused before the roster or the signature is looked at.
        (dict(good, proposal_digest="f" * 64), []),
        (good, []),  # an empty roster decodes; the voter is not in it
        (good, [signer_seat(other)]),
        (dict(good, vote="abstain"), roster),  # the signature binds the vote
        (dict(good, family_key_id="fam-other"), roster),
        (without(good, "signature", "mldsa65_signature_base64"), roster),
        (good, [without(node_seat(node), "mldsa65_public_key_base64"), signer_seat(other)]),
        (signed_by_other, roster),  # another holder's key under this seat
        (dict(good, signature=dict(good["signature"], member_id="holder-b")), roster),
        (bad_time, roster),
    ]
    for vote, seats in cases:
        refused(lambda: cast(node, vote, seats), "federation_invalid_argument")
    assert votes_of(node, prop) == [] and votes_of(node, unknown) == []
    cast(node, good, roster)  # still usable: the good vote goes in
    assert [v["participation"] for v in votes_of(node, prop)] == [good]


PAYLOAD_FAULTS = [
    ("[1,", "accord participation decode: "),
    ("[]", "participation decode: "),
    (json.dumps({"standing_roster": []}), "participation decode: "),
    (json.dumps({"participation": {"vote": "yes"}, "standing_roster": []}),
     "participation decode: "),
    ("VOTE_MAYBE", "participation decode: "),
    ("NO_ROSTER", "standing_roster decode: "),
    ("ROSTER_NULL", "standing_roster decode: "),
    ("ROSTER_OBJECT", "standing_roster decode: "),
    ("ROSTER_NO_KEY", "standing_roster decode: "),
    ("ROSTER_BAD_ROLE", "standing_roster decode: "),
]


@pytest.mark.parametrize("text,prefix", PAYLOAD_FAULTS, ids=range(len(PAYLOAD_FAULTS)))
def test_a_payload_that_does_not_decode_is_refused_with_its_prefix(data_dir, tmp_path, text,
                                                                   prefix):
    node = roster_nodes.open_node("memory", tmp_path)
    prop = stored_proposal(node)
    good = signed_by_node(node, unsigned(prop, "holder-a"))
    seat = node_seat(node)
    payloads = {
        "VOTE_MAYBE": {"participation": dict(good, vote="maybe"), "standing_roster": [seat]},
        "NO_ROSTER": {"participation": good},
        "ROSTER_NULL": {"participation": good, "standing_roster": None},
        "ROSTER_OBJECT": {"participation": good, "standing_roster": seat},
        "ROSTER_NO_KEY": {"participation": good,
                          "standing_roster": [without(seat, "ed25519_public_key_base64")]},
        "ROSTER_BAD_ROLE": {"participation": good,
                            "standing_roster": [dict(seat, role="Founder")]},
    }
    with pytest.raises(ValueError) as info:
        node.put_accord_participation_json(json.dumps(payloads[text]) if text in payloads
                                           else text)
    assert type(info.value) is ValueError and str(info.value).startswith(prefix)
    assert str(info.value) != prefix
    assert votes_of(node, prop) == []
    # A seat without a role, or with a null one, and a null post-quantum key of another seat,
    # decode: the vote goes in.
    cast(node, good, [dict(seat, role=None), dict(signer_seat_stub(), role="member")])
    assert len(votes_of(node, prop)) == 1


def signer_seat_stub():
    return {"member_id": "holder-z", "ed25519_public_key_base64": "AAAA",
            "mldsa65_public_key_base64": None}


def test_two_different_votes_of_one_holder_at_once_leave_one(node):
    roster = [node_seat(node)]
    for round_ in range(4):
        prop = stored_proposal(node, nonce=f"race-{round_}")
        ballots = [signed_by_node(node, unsigned(prop, "holder-a", vote=v)) for v in ("yes", "no")]
        start = threading.Barrier(2)
        outcomes = [None, None]

        def vote(i):
            start.wait()
            try:
                outcomes[i] = cast(node, ballots[i], roster)
            except ValueError as error:
                outcomes[i] = str(error)

        threads = [threading.Thread(target=vote, args=(i,)) for i in range(2)]
        for t in threads:
            t.start()
        for t in threads:
            t.join(30)
        assert sorted(outcomes, key=str) == [None, "federation_conflict"], outcomes
        (kept,) = votes_of(node, prop)
        assert kept["participation"] == ballots[outcomes.index(None)]


def test_proposals_are_listed_by_their_action_and_prior_family(node):
    first = stored_proposal(node, nonce="a-1")
    second = stored_proposal(node, nonce="a-2")
    stored_proposal(node, nonce="a-3", action="fire")
    stored_proposal(node, nonce="a-4", prior="c" * 64)
    text = node.list_accord_proposals_by_anchor_json("roster_change", "d" * 64)
    listed = json.loads(text)
    assert [x["proposal"] for x in listed] == [first, second]
    assert text == "[" + ",".join(node.get_accord_proposal_json(digest(p))
                                  for p in (first, second)) + "]"
    assert [x["proposal"]["nonce"] for x in json.loads(
        node.list_accord_proposals_by_anchor_json("fire", "d" * 64))] == ["a-3"]
    for action, prior in (("Fire", "d" * 64), ("halt", "d" * 64), ("roster_change", "D" * 64),
                          ("roster_change", ""), ("", "")):
        assert node.list_accord_proposals_by_anchor_json(action, prior) == "[]"


@pytest.mark.parametrize("kind", ["file", "postgres"])
def test_a_stored_vote_without_its_post_quantum_half_lists_it_as_null(data_dir, tmp_path, kind):
    # No door stores such a vote; a row of an older writer is put past the engine.
    store = record_stores.open_store(kind, tmp_path / "store")
    node = p.Engine(store.dsn, "k")
    prop = stored_proposal(node)
    vote = dict(unsigned(prop, "holder-a"),
                signature={"member_id": "holder-a", "ed25519_signature_base64": "c2ln"})
    store.run(
        f"INSERT INTO {store.table('accord_participation')} (proposal_digest, member_id, "
        "pinned_pubkey, vote, window_until, signed_at, server_arrival_at, participation_json, "
        f"persist_row_hash) VALUES ({literal(digest(prop))}, 'holder-a', 'pk', 'yes', "
        f"{literal(WINDOW)}, {literal(SIGNED)}, '2026-02-28T09:00:00Z', "
        f"{literal(json.dumps(vote))}, 'h')")
    (listed,) = votes_of(node, prop)
    assert node.list_accord_participations_json(digest(prop)).startswith(
        '[{"participation":{"family_key_id":"fam-v","proposal_digest":"%s","member_id":'
        '"holder-a","vote":"yes","window_until":"%s","signed_at":"%s","signature":{'
        '"member_id":"holder-a","ed25519_signature_base64":"c2ln",'
        '"mldsa65_signature_base64":null}},"pinned_pubkey":"pk",'
        '"server_arrival_at":"2026-02-28T09:00:00Z","persist_row_hash":"h"}]'
        % (digest(prop), WINDOW, SIGNED))
