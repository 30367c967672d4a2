"""Replication steered from Python through the ReplicationHandle of a real edge on 127.0.0.1:
its argument and kind refusals, peer registration and convergence, the backoff cap, the
subject pull, the stopped state and thread binding. A key row replicated between two edge
processes over the mesh is shown in test_edge_mesh_announce.py."""

import math
import re
import threading
import time

import pytest

import fenra_edge as fe
from waits import wait_until

TOKENS = ("key, attestation, revocation, identity_occurrence, family, community, "
          "identity_occurrence_revocation, family_membership_revocation, "
          "community_membership_revocation, location_proof, organization, org_membership, "
          "partner_record, transport_destination, accord_quorum_evidence, key_grant, "
          "community_membership_widening, family_membership_widening, "
          "community_membership_listing")
STOPPED = "^replication runtime is stopped$"


def unknown(shown):
    return "^" + re.escape(f"unknown EnvelopeKind: {shown} (valid: {TOKENS})") + "$"


@pytest.fixture
def handle(edge):
    h = edge.start_replication([], cadence_seconds=3600)
    yield h
    h.stop()


@pytest.mark.parametrize("call, cls, text", [
    (lambda e: e.start_replication("key"), TypeError, "peers"),
    (lambda e: e.start_replication([("peer", 1)]), TypeError, "peers"),
    (lambda e: e.start_replication([("peer",)]), TypeError, "peers"),
    (lambda e: e.start_replication([], cadence_seconds=-1), OverflowError, ""),
    (lambda e: e.start_replication([], cadence_seconds="30"), TypeError, "cadence_seconds"),
    (lambda e: e.start_replication([], cadence_seconds=0), ValueError,
     "^cadence_seconds must be at least 1: a zero cadence has no period$"),
    (lambda e: e.start_replication([], key_publish_set=[1]), TypeError, "key_publish_set"),
    (lambda e: e.start_replication([], publish_sets_by_kind=[("key", [])]), TypeError,
     "publish_sets_by_kind"),
    (lambda e: e.start_replication([("peer", "Key")]), ValueError, unknown('"Key"')),
    (lambda e: e.start_replication([], publish_sets_by_kind={"family": []}), ValueError,
     "^" + re.escape("publish_sets_by_kind: family is not a SelfOwn plane (key, "
                     "identity_occurrence, transport_destination)") + "$"),
    (lambda e: e.start_replication([], publish_sets_by_kind={"nope": []}), ValueError,
     unknown('"nope"')),
])
def test_start_refuses_bad_arguments(edge, call, cls, text):
    with pytest.raises(cls, match=text):
        call(edge)


@pytest.mark.parametrize("call, cls, text", [
    (lambda h: h.register_peer("peer", "Key"), ValueError, unknown('"Key"')),
    (lambda h: h.register_peer("peer", " key"), ValueError, unknown('" key"')),
    (lambda h: h.register_initiator_peer("peer", 'a"b\\c'), ValueError,
     unknown('"a\\"b\\\\c"')),
    (lambda h: h.remove_peer("peer", "key\n"), ValueError, unknown('"key\\n"')),
    (lambda h: h.register_peer(3, "key"), TypeError, "peer_key_id"),
    (lambda h: h.kick(3), TypeError, "peer_key_id"),
    (lambda h: h.set_peers("key"), TypeError, "desired"),
    (lambda h: h.set_peers([("a", "key", "x")]), TypeError, "desired"),
    (lambda h: h.pull_subject_testimony("peer", None), TypeError, "subject_key_id"),
    (lambda h: h.set_no_route_backoff_cap("1"), TypeError, "cap_secs"),
    (lambda h: h.set_no_route_backoff_cap(-1), ValueError,
     "^cap_secs must be a finite non-negative number: cannot convert float seconds to "
     "Duration: value is negative$"),
    (lambda h: h.set_no_route_backoff_cap(-math.inf), ValueError, "value is negative$"),
    *[(lambda h, v=v: h.set_no_route_backoff_cap(v), ValueError,
       "^cap_secs must be a finite non-negative number: cannot convert float seconds to "
       "Duration: value is either too big or NaN$") for v in (math.nan, math.inf, 2.0 ** 64)],
])
def test_handle_refusals(handle, call, cls, text):
    with pytest.raises(cls, match=text):
        call(handle)
    assert handle.registered_count() == 0


def test_peers_register_once_and_converge(handle):
    handle.register_peer("peer-a", "key")
    handle.register_peer("peer-a", "key")
    handle.register_initiator_peer("peer-a", "key")
    assert handle.registered_count() == 1
    handle.register_initiator_peer("peer-a", "attestation")
    assert handle.registered_count() == 2
    handle.remove_peer("peer-a", "attestation")
    handle.remove_peer("never", "family")
    assert handle.registered_count() == 1

    handle.set_peers([("peer-b", "family"), ("peer-b", "family"), ("peer-c", "key")])
    assert handle.registered_count() == 2  # peer-a's key plane went
    # A bad last kind refuses the whole list before anything changes.
    with pytest.raises(ValueError, match=unknown('"Family"')):
        handle.set_peers([("peer-d", "key"), ("peer-b", "Family")])
    assert handle.registered_count() == 2
    handle.set_peers([])
    assert handle.registered_count() == 0

    handle.kick()
    handle.kick(None)
    handle.kick("nobody-serves-this")
    for cap in (0, 0.5, 1.5, 10 ** 30 / 1e12):
        handle.set_no_route_backoff_cap(cap)


def test_peers_without_a_route_are_listed_in_key_id_order(handle):
    # No peer here has a route: each registered plane's first round backs its peer off.
    for peer in ("peer-c", "peer-a", "peer-b"):
        handle.register_peer(peer, "key")
    wait_until(lambda: len(handle.no_route_backoff()) >= 3, 20,
               lambda: "three peers backed off: %s" % handle.no_route_backoff())
    rows = handle.no_route_backoff()
    assert [row["peer_key_id"] for row in rows] == ["peer-a", "peer-b", "peer-c"]
    now_ms = time.time() * 1000
    for row in rows:
        assert list(row) == ["peer_key_id", "current_delay_secs", "next_attempt_in_secs",
                             "next_attempt_unix_ms", "failed_probes", "backed_off_secs",
                             "probing"]
        assert [type(row[k]) for k in row] == [str, float, float, int, int, float, bool]
        assert 0.0 <= row["next_attempt_in_secs"] <= row["current_delay_secs"]
        assert abs(row["next_attempt_unix_ms"] - (now_ms + row["next_attempt_in_secs"] * 1000)) < 5000
        assert row["backed_off_secs"] >= 0.0


def test_a_subject_pull_to_an_unreachable_peer_names_every_kind(handle):
    with pytest.raises(RuntimeError) as failed:
        handle.pull_subject_testimony("unreachable-peer", "subject")
    text = str(failed.value)
    assert text.startswith("subject Pull dispatch failed: Key: "), text
    kinds = [part.split(":", 1)[0] for part in
             text[len("subject Pull dispatch failed: "):].split("; ")]
    assert kinds == ["Key", "Attestation", "IdentityOccurrence", "IdentityOccurrenceRevocation",
                     "TransportDestination"]
    # The pull made sure of an initiator on each of the five planes.
    assert handle.registered_count() == 5


def test_start_takes_the_publish_sets_and_any_cadence(edge):
    for kwargs in ({"cadence_seconds": 2 ** 64 - 1},
                   {"key_publish_set": ["b", "a"], "occurrence_publish_set": ["a", "c"]},
                   {"publish_sets_by_kind": {"key": ["b", "b"], "transport_destination": []}}):
        handle = edge.start_replication([("peer", "key"), ("peer", "family")], **kwargs)
        assert handle.registered_count() == 2
        handle.stop()


def test_a_stopped_handle(edge):
    handle = edge.start_replication([("peer", "key")], cadence_seconds=3600)
    assert handle.registered_count() == 1
    assert handle.stop() is None
    assert handle.stop() is None
    assert handle.registered_count() == 0
    assert handle.no_route_backoff() == []
    handle.set_no_route_backoff_cap(5)
    with pytest.raises(ValueError):
        handle.set_no_route_backoff_cap(math.nan)
    for call in (lambda: handle.kick(), lambda: handle.kick("peer"),
                 lambda: handle.register_peer("peer", "key"),
                 lambda: handle.register_initiator_peer("peer", "key"),
                 lambda: handle.remove_peer("peer", "key"), lambda: handle.set_peers([]),
                 lambda: handle.pull_subject_testimony("peer", "subject")):
        with pytest.raises(RuntimeError, match=STOPPED):
            call()
    # Arguments are still converted first.
    with pytest.raises(ValueError, match=unknown('"Key"')):
        handle.register_peer("peer", "Key")
    with pytest.raises(TypeError):
        fe.ReplicationHandle()


def test_a_handle_answers_only_on_its_own_thread(handle):
    handle.register_peer("peer", "key")
    seen = []

    def other():
        for call in (handle.registered_count, handle.stop, lambda: handle.remove_peer("peer", "key")):
            try:
                call()
            except RuntimeError as e:
                seen.append(str(e))

    thread = threading.Thread(target=other)
    thread.start()
    thread.join()
    assert seen == ["ReplicationHandle belongs to the thread that created it; call it there"] * 3
    assert handle.registered_count() == 1  # nothing was done
