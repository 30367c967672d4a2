"""The self room drive on a real node: its first tick, at start, reports where the node stands
with its owner, and the drive is a step of the node's teardown."""

from test_server_chat import owned  # noqa: F401 (fixture)
from test_server_replication import log_text, wait_for

REPORTED = "self room drive tick="
STOPPED = "self room drive stopped"


def drive_lines(node):
    return [line for line in log_text(node).splitlines() if REPORTED in line or STOPPED in line]


def test_an_unowned_node_reports_no_owner_once_and_stops_with_the_node(server_nodes):
    node = server_nodes("a")
    assert wait_for(lambda: any(REPORTED + "NoOwner" in l for l in drive_lines(node)), limit=30), (
        drive_lines(node))
    # Stopped once the node reports itself up, so the stop meets the serve's teardown.
    assert wait_for(lambda: "FenraServer up" in log_text(node), limit=30)
    node.stop()
    lines = [l.split("fenra_server::compose: ", 1)[1] for l in drive_lines(node)]
    assert lines == ["self room drive tick=NoOwner", STOPPED], lines
    assert "teardown step done: self room drive" in log_text(node)


def test_an_owned_node_alone_in_its_owners_roster_is_the_sole_device(owned):  # noqa: F811
    assert wait_for(lambda: any(REPORTED in l for l in drive_lines(owned)), limit=30), (
        drive_lines(owned))
    owned.stop()
    # The fixture's first run had no owner yet; this run's first tick finds the node alone.
    lines = [l.split("fenra_server::compose: ", 1)[1] for l in drive_lines(owned)]
    assert lines[-2:] == ["self room drive tick=SoleDevice", STOPPED], lines
