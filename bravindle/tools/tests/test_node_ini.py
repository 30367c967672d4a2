"""Node processes built from configuration files in the INI layout: two of them link over UDP
and carry channel messages; files the loader refuses end the process with the loader's text."""

import subprocess

import pytest

from node_process import NODE, free_udp_port, open_link, stream_arrives_in_order


def test_two_processes_from_ini_files_link_and_exchange_messages(nodes):
    pa, pb = free_udp_port(), free_udp_port()
    # One file with an extension of its own, one without: both hold "[[", so both read as INI.
    a = nodes("a", [(pa, pb)], ini="node.ini")
    b = nodes("b", [(pb, pa)], ini="config")
    b.command("announce", "announced")
    assert a.expect("path_found", lambda w: w[1] == b.dest).split()[2] == "1"
    link = open_link(a, b)
    stream_arrives_in_order(a, b, link, 5, 48)
    stream_arrives_in_order(b, a, link, 3, 16)


UDP = "[[u]]\ntype = UDPInterface\nlisten_ip = 127.0.0.1\nlisten_port = {port}\n"


@pytest.mark.parametrize("name, body, message", [
    ("node.ini", "[reticulum]\nstorage_path = {storage}\n[interfaces]\n[[u]]\nthis line\n",
     "Failed to parse INI config {path}: Invalid line 5 ('this line'): matched as neither "
     "section nor keyword"),
    ("node.toml", "[reticulum]\nenable_transport = yes\n", "Failed to parse TOML config {path}: "),
    # No "[[" and no ".toml": TOML is tried first, then INI, and both messages are told.
    ("node.conf", "[reticulum]\nstorage_path = {storage}\nx\n",
     "Failed to parse config {path}: not valid Reticulum INI (Invalid line 3 ('x'): matched as "
     "neither section nor keyword) and not valid TOML ("),
    ("node.ini", "[reticulum]\nstorage_path = {storage}\n[interfaces]\n[[multi]]\n"
     "type = RNodeMultiInterface\n",
     "interface multi: RNodeMultiInterface requires port"),
])
def test_refused_files_end_the_process_with_the_loaders_text(tmp_path, name, body, message):
    if not NODE:
        pytest.skip("BRAVINDLE_NODE not built")
    path = tmp_path / name
    storage = tmp_path / "storage"
    path.write_text(body.format(storage=storage, port=free_udp_port()))
    run = subprocess.run([NODE, str(path)], stdin=subprocess.DEVNULL, capture_output=True,
                         text=True, timeout=30)
    assert run.returncode == 2
    assert run.stdout == ""
    assert run.stderr.startswith("bravindle_node: " + message.format(path=path)), run.stderr


def test_a_file_without_subsections_reads_as_ini_when_toml_refuses_it(tmp_path):
    if not NODE:
        pytest.skip("BRAVINDLE_NODE not built")
    path = tmp_path / "node.cfg"
    # "Yes" is no TOML value; the INI reader takes it and starts a node without interfaces.
    path.write_text(f"[reticulum]\r\nenable_transport = Yes\r\nstorage_path = {tmp_path / 's'}\r\n")
    run = subprocess.run([NODE, str(path)], input="quit\n", capture_output=True, text=True,
                         timeout=30)
    assert run.returncode == 0, run.stderr
    assert run.stdout.splitlines()[0].startswith("ready ")
