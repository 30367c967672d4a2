"""Requests, responses and identify between node processes over UDP on 127.0.0.1: a request
and its response, a response too large for one packet carried as a resource, a path nobody
serves, a request timing out, an identity proved to the other side and what its allow list then
admits. Request and response values are packed by python3-msgpack, the independent encoder, and
compared byte for byte with what the other process hands on."""

import hashlib
import pathlib
import subprocess
import sys

import msgpack
import pytest

from node_process import free_udp_port, open_link

VECTORS = pathlib.Path(__file__).resolve().parents[2] / "core" / "tests" / "vectors"
GENERATOR = pathlib.Path(__file__).resolve().parents[1] / "vectors" / "gen_request_vectors.py"


@pytest.fixture
def linked(nodes):
    pa, pb = free_udp_port(), free_udp_port()
    a = nodes("a", [(pa, pb)])
    b = nodes("b", [(pb, pa)])
    b.command("announce", "announced")
    a.expect("path_found", lambda w: w[1] == b.dest)
    return a, b, open_link(a, b)


def request(a, link, path, value=None, timeout_ms=15000):
    data = "-" if value is None else msgpack.packb(value, use_bin_type=True).hex()
    return a.command(f"request {link} {path} {data} {timeout_ms}", "requesting").split()[2]


def test_requests_and_responses_carry_msgpack_values_both_ways(linked):
    a, b, link = linked
    b.command("handler /echo all", "handler")
    cases = [None, 7, b"\x00\x01\xff", "text", [1, [2, {"k": -3}]], {"m": 1.25, "b": True}]
    for value in cases:
        request_id = request(a, link, "/echo", value)
        got = b.expect("request_received").split()
        assert got[1:4] == [link, request_id, "/echo"], got
        # nil arrives as empty data; every other value as its own encoding, byte for byte.
        expected = "-" if value is None else msgpack.packb(value, use_bin_type=True).hex()
        assert got[4] == expected, (value, got)
        answer = msgpack.packb({"echo": value}, use_bin_type=True)
        b.command(f"respond {link} {request_id} {answer.hex()}", "responded")
        response = a.expect("response").split()
        assert response[1:3] == [link, request_id]
        assert msgpack.unpackb(bytes.fromhex(response[3]), raw=False) == {"echo": value}


# 300 bytes fit one packet each way (link MDU 431); 200 000 travel as a request resource and a
# response resource.
@pytest.mark.parametrize("size", [300, 200_000])
def test_a_large_request_and_a_large_response_travel_as_resources(linked, tmp_path, size):
    a, b, link = linked
    b.command("handler /blob all", "handler")
    body = hashlib.sha256(b"seed").digest() * (size // 32)
    request_id = request(a, link, "/blob", body)
    got = b.expect("request_received", timeout=60).split()
    assert got[2] == request_id and bytes.fromhex(got[4]) == msgpack.packb(body)
    reply = tmp_path / "reply.bin"
    reply.write_bytes(body[::-1])
    b.command(f"respond_file {link} {request_id} {reply}", "responded")
    response = a.expect("response", timeout=60).split()
    assert response[2] == request_id
    assert bytes.fromhex(response[3]) == msgpack.packb(body[::-1], use_bin_type=True)


def test_unknown_path_is_dropped_and_the_request_times_out(linked):
    a, b, link = linked
    b.command("handler /known all", "handler")
    request_id = request(a, link, "/unknown", 1, timeout_ms=1500)
    timed_out = a.expect("request_timed_out", timeout=10).split()
    assert timed_out[1:] == [link, request_id]
    # The served path still answers on the same link afterwards.
    known = request(a, link, "/known", 2)
    got = b.expect("request_received").split()
    assert got[2] == known and got[3] == "/known"  # the unknown one never reached the host
    b.command(f"respond {link} {known} c3", "responded")
    assert a.expect("response").split()[1:] == [link, known, "c3"]


def test_a_request_answered_too_late_is_only_a_timeout(linked):
    a, b, link = linked
    b.command("handler /slow all", "handler")
    request_id = request(a, link, "/slow", None, timeout_ms=1000)
    b.expect("request_received")
    a.expect("request_timed_out", lambda w: w[2] == request_id, timeout=10)
    b.command(f"respond {link} {request_id} c0", "responded")
    # The late answer finds no pending request: the next line A prints is the next response.
    second = request(a, link, "/slow", 5)
    b.expect("request_received", lambda w: w[2] == second)
    b.command(f"respond {link} {second} 05", "responded")
    assert a.expect("response").split()[2] == second


def test_identify_is_seen_by_the_other_side_and_opens_its_allow_list(linked):
    a, b, link = linked
    a_identity = a.command(f"identify {link}", "identifying").split()[2]
    # The proof can reach B before B reads its next command, and `command` passes over the lines
    # it is not waiting for: take B's "identified" line before giving B anything else to answer.
    assert b.expect("identified").split()[1:] == [link, a_identity]
    b.command(f"handler /private list {a_identity}", "handler")
    request_id = request(a, link, "/private", "hi")
    assert b.expect("request_received").split()[2] == request_id
    # Only the initiator proves itself; a list without A's identity refuses it.
    assert b.command(f"identify {link}", "error").startswith("error link error:")
    b.command(f"handler /private list {'00' * 16}", "handler")
    refused = request(a, link, "/private", "again", timeout_ms=1000)
    a.expect("request_timed_out", lambda w: w[2] == refused, timeout=10)


def test_payload_vectors_are_those_of_the_independent_encoder(tmp_path):
    # The vectors the C++ tests read are what python3-msgpack packs today.
    copy = tmp_path / "gen.py"
    copy.write_text(GENERATOR.read_text().replace(
        'OUT = pathlib.Path(__file__).resolve().parents[2] / "core" / "tests" / "vectors" / '
        '"requests.json"', f'OUT = pathlib.Path({str(tmp_path / "requests.json")!r})'))
    subprocess.run([sys.executable, str(copy)], check=True)
    assert (tmp_path / "requests.json").read_text() == (VECTORS / "requests.json").read_text()
