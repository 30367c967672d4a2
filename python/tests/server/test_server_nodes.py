"""Two real nodes side by side, each on ports of its own, and one restarted on its home: the
harness other server tests stand on."""


def test_two_nodes_on_their_own_ports_and_a_restart(server_nodes):
    a = server_nodes("a")
    b = server_nodes("b")
    assert a.api_port != b.api_port
    status, ida = a.call_json("GET", "/v1/identity")
    assert status == 200
    status, idb = b.call_json("GET", "/v1/identity")
    assert status == 200 and idb != ida
    assert a.stop() == 0
    a.start()
    status, again = a.call_json("GET", "/v1/identity")
    assert status == 200
    assert again["key_id"] == ida["key_id"]
