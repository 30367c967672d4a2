"""The mesh routing calls of an Edge: the path lookup's refusal of malformed hashes, and the
table calls' record shapes."""

import pytest


@pytest.mark.parametrize("size", [0, 15, 17])
def test_a_hash_that_is_not_16_bytes_has_no_path(edge, size):
    assert edge.routing_path_to(b"\x01" * size) is None


def test_tables_are_lists_of_records_in_field_order(edge):
    assert edge.routing_path_to(b"\xee" * 16) is None
    paths = edge.routing_path_table()
    assert isinstance(paths, list)
    assert edge.routing_path_table(0) == [p for p in paths if p["hops"] == 0]
    keys = ["destination_hash", "peer_key_id", "hops", "local_transport_id", "transport",
            "next_hop", "observed_at", "expires_at"]
    for path in paths:
        assert list(path) == keys
        assert path["transport"] == "reticulum"
        assert path["observed_at"] == paths[0]["observed_at"]
    for rate in edge.routing_rate_table():
        assert list(rate) == ["destination_hash", "reserved", "rate_violations", "blocked_until"]
        assert rate["reserved"] == 0
    with pytest.raises(TypeError):
        edge.routing_path_to("not bytes")


def test_a_peer_heard_over_the_mesh_has_a_path_and_rules_set_through_the_edge_bind_at_once(
        data_dir, tmp_path):
    import os

    import fenra_edge as fe
    from conftest import TESTS_PATH, pythonpath_env
    from test_blackhole_rules_edge import listening, start_receiver
    from test_edge_mesh_announce import identity_folder, open_engine
    from waits import wait_until

    a = identity_folder(tmp_path / "a")
    b = identity_folder(tmp_path / "b")
    env = pythonpath_env()
    env["PYTHONPATH"] += os.pathsep + TESTS_PATH
    receiver, log = start_receiver(tmp_path, a, env)
    engine = edge = None
    try:
        key_a, port, destination = listening(log)
        engine, _ = open_engine(b, "b", "seed_files")
        edge = fe.init_edge_runtime(engine, str(b / "identity"), listen_addr="127.0.0.1:0",
                                    bootstrap_peers=["127.0.0.1:%d" % port])

        def answered():
            try:
                return edge.send_opaque_request(key_a, 41, b"ping", timeout_ms=3000)[0] == 200
            except Exception:
                return False
        wait_until(answered, 60, "a request answered by the receiving node")
        dest = bytes.fromhex(destination)
        path = wait_until(lambda: edge.routing_path_to(dest), 30, "a path to the receiver")
        assert path["destination_hash"] == dest
        assert path["peer_key_id"] == key_a
        assert path["next_hop"] == b""  # heard straight from the receiver's own announce
        assert path["transport"] == "reticulum"
        assert len(path["local_transport_id"]) == 32
        assert path["expires_at"] > path["observed_at"]
        assert path["observed_at"].endswith("+00:00")
        table = edge.routing_path_table()
        assert dest in [p["destination_hash"] for p in table]
        assert len({(p["observed_at"], p["local_transport_id"]) for p in table}) == 1
        hashes = [p["destination_hash"] for p in table]
        assert hashes == sorted(hashes)
        assert [p for p in edge.routing_path_table(path["hops"]) if p["destination_hash"] == dest]
        if path["hops"] > 0:
            assert not [p for p in edge.routing_path_table(path["hops"] - 1)
                        if p["destination_hash"] == dest]

        # A rule changed through the edge binds on the very next send, though a send just
        # filled the edge's rule cache; dropping it lets the next send through again.
        assert answered()
        edge.routing_blackhole_add(dest, None, "abuse")
        with pytest.raises(Exception, match="peer blackholed"):
            edge.send_opaque_request(key_a, 41, b"ping", timeout_ms=3000)
        edge.routing_blackhole_remove(dest)
        assert edge.send_opaque_request(key_a, 41, b"ping", timeout_ms=3000)[0] == 200
        edge.routing_blackhole_remove(dest)  # no rule left: still no error
    finally:
        if edge is not None:
            edge.close()
        if engine is not None:
            engine.close_blocking()
        receiver.stdin.close()
        assert receiver.wait(timeout=60) == 0
