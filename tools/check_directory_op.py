#!/usr/bin/env python3
"""Check the capsules' operation variants against the store interfaces' operation tables.

Every operation the table forwards to the engine as a DirectoryOp (proxy column "op") must have
exactly one DirectoryOp alternative whose wire name is the operation's name in UpperCamel case
and whose wire fields are the operation's arguments, in order, with matching types; and every
alternative must answer to such a row. The alternatives are read from
records/include/fenra/records/directory_op.hpp (the variant and its payload structs) and their
wire form from codecs/src/directory_op.cpp (the alternatives' wire names and body tables).

The wire form is what peers send, so where it departs from the table the departure is listed
below, both sides spelt out: the check fails when either side drifts from what is listed, and
when a listed departure no longer exists.

The outbound-queue capsule's OutboundQueueOp variant is held to the queue's table the same
way: alternative i answers the table's row i (proxy "op", in slot order), its name and members
are the operation's own unless listed in QUEUE_CARRIED_APART, and the codec's wire names
(codecs/src/outbound_queue_op.cpp) are the alternatives' names in order.

Usage: check_directory_op.py [--root REPO]
"""

import argparse
import os
import re
import sys

# The operation table: the first of these that exists under the root.
OPS_TABLE = ("federation/src/directory_ops.tsv",)

VARIANT_HEADER = "records/include/fenra/records/directory_op.hpp"
CODEC_SOURCE = "codecs/src/directory_op.cpp"

QUEUE_TABLE = "federation/src/queue_ops.tsv"
QUEUE_VARIANT_HEADER = "records/include/fenra/records/outbound_queue_op.hpp"
QUEUE_CODEC_SOURCE = "codecs/src/outbound_queue_op.cpp"

# Queue operations whose alternative is not named or filled as the row: the row's arguments as
# the table gives them, the alternative's name and its members (None: the operation's one
# argument is the alternative itself).
QUEUE_CARRIED_APART = {
    "enqueue_outbound": ("args:EnqueueOutbound", "EnqueueOutbound", None),
    # The status read is named for what it reads.
    "outbound_status": ("queue_id:str", "OutboundStatusOf", "queue_id:str"),
    # The call borrows the acknowledgement's bytes; the operation owns them.
    "mark_ack_received": ("queue_id:str; ack_envelope_bytes:span<u8>", "MarkAckReceived",
                          "queue_id:str; ack_envelope_bytes:bytes"),
}

# Operations carried by alternatives whose wire name or fields are not the operation's own: the
# operation's arguments as the table gives them, and each alternative with its wire fields.
CARRIED_APART = {
    # The write origin is the alternative, not a field: none, authored, or synced from the peer
    # the transport authenticated.
    "put_attestation_with_origin": (
        "attestation:SignedAttestation; origin:AttestationWriteOrigin", {
            "PutAttestation": "attestation:SignedAttestation",
            "PutAttestationAuthored": "attestation:SignedAttestation",
            "PutAttestationSynced": "attestation:SignedAttestation; authenticated_peer_key_id:str",
        }),
    "try_acquire_shared_instance": (
        "instance_name:str; owner_pid:i32; owner_hostname:str; stale_after:opt<duration>", {
            "AcquireSharedInstanceLease":
                "instance_name:str; owner_pid:i32; owner_hostname:str; stale_after:opt<duration>",
        }),
    "put_signed_transport_destination": (
        "signed_destination:SignedTransportDestination", {
            "PutSignedTransportDestination": "signed:SignedTransportDestination",
        }),
    # The wire calls the advertisement instant `now`: the moment the receiver heard it.
    "insert_known_wire_hash": (
        "kind:str; content_hash:str; advertised_by:opt<str>; advertised_at:instant", {
            "InsertKnownWireHash": "kind:str; content_hash:str; advertised_by:opt<str>; now:instant",
        }),
    # The wire puts the caller first.
    "list_scores": (
        "filter:AttestationFilter; cursor:opt<AttestationCursor>; limit:i64; "
        "caller_occurrence_key_id:str", {
            "ListScores": "caller_occurrence_key_id:str; filter:AttestationFilter; "
                          "cursor:opt<AttestationCursor>; limit:i64",
        }),
    "resolve_scores": (
        "filter:AttestationFilter; policy:str; trace:bool; caller_occurrence_key_id:str", {
            "ResolveScores": "caller_occurrence_key_id:str; filter:AttestationFilter; policy:str; "
                             "trace:bool",
        }),
}

# Alternatives without an "op" row: the table operation each one runs (it must be in the table,
# routed otherwise), or None for a federation procedure over the directory, which is no
# operation of the table.
NOT_FORWARDED = {
    # The one identity-type listing the capsule carries; the general one is refused.
    "ListAccordHolders": "list_keys_by_identity_type",
    "ReachableUnderScope": None,
    "VerifyHybridViaDirectory": None,
    "BuildDelegationGraph": None,
    "TrustRootValid": None,
    "CapabilityRootsToTrustedRoot": None,
    "ResolveTransitEligibility": None,
}

SCALARS = {
    "str": "std::string", "bool": "bool", "i32": "std::int32_t", "i64": "std::int64_t",
    "u32": "std::uint32_t", "u64": "std::uint64_t", "instant": "base::Instant",
    "json": "base::json::Value", "duration": "Duration", "bytes": "std::vector<std::uint8_t>",
}


class CheckError(Exception):
    pass


def camel(name):
    return "".join(part[:1].upper() + part[1:] for part in name.split("_"))


def cpp_of(type_word):
    """The C++ member type a table type word stands for, as the variant header spells it."""
    m = re.fullmatch(r"(ref|val)<(.+)>", type_word)
    if m:
        return cpp_of(m.group(2))
    m = re.fullmatch(r"(opt|list)<(.+)>", type_word)
    if m:
        inner = cpp_of(m.group(2))
        return ("std::optional<%s>" if m.group(1) == "opt" else "std::vector<%s>") % inner
    return SCALARS.get(type_word, type_word)


def parse_args(text):
    if text == "-":
        return []
    out = []
    for part in text.split("; "):
        name, _, type_word = part.partition(":")
        if not name or not type_word:
            raise CheckError("bad argument %r" % part)
        out.append((name, type_word))
    return out


def show(args):
    return "; ".join("%s:%s" % a for a in args) or "-"


def read_table(root, tables=OPS_TABLE):
    for rel in tables:
        path = os.path.join(root, rel)
        if os.path.exists(path):
            break
    else:
        raise CheckError("no operation table at any of %s" % ", ".join(tables))
    ops = {}
    with open(path, encoding="utf-8") as f:
        for number, line in enumerate(f, 1):
            line = line.rstrip("\n")
            if not line or line.startswith("#"):
                continue
            cells = line.split("\t")
            # slot group name sync args result role body proxy, then one column per backend
            if len(cells) < 9:
                raise CheckError("%s:%d: %d columns, expected at least 9" % (rel, number, len(cells)))
            ops[cells[2]] = (parse_args(cells[4]), cells[8])
    return rel, ops


def read_alternatives(root, header=VARIANT_HEADER, variant_name="DirectoryOp",
                      namespace="directory_op"):
    """The alternatives in variant order, each with its C++ members (name -> type)."""
    with open(os.path.join(root, header), encoding="utf-8") as f:
        text = f.read()
    variant = re.search(r"using %s =\s*std::variant<(.*?)>;" % variant_name, text, re.S)
    if not variant:
        raise CheckError("%s declares no %s variant" % (header, variant_name))
    order = re.findall(r"%s::(\w+)" % namespace, variant.group(1))
    bases = {"FeedRequest": {"since": "std::optional<FeedPosition>", "limit": "std::uint32_t"}}
    structs = {}
    for m in re.finditer(r"^struct (\w+)(?: : (\w+))? \{(.*?)\};", text, re.M | re.S):
        name, base, body = m.groups()
        members = dict(bases.get(base, {}))
        for line in body.split("\n"):
            line = re.sub(r"//.*$", "", line).strip()
            if not line or "operator==" in line:
                continue
            mm = re.fullmatch(r"(.+?)\s+(\w+)(?:\s*=\s*[^;]+)?;", line)
            if not mm:
                raise CheckError("%s: struct %s: cannot read member %r" % (header, name, line))
            members[mm.group(2)] = mm.group(1)
        structs[name] = members
    missing = [n for n in order if n not in structs]
    if missing:
        raise CheckError("%s: no struct for %s" % (header, ", ".join(missing)))
    return [(n, structs[n]) for n in order]


def read_wire(root, alternatives):
    """Per alternative: its wire name and its wire fields [(wire name, C++ type)]."""
    with open(os.path.join(root, CODEC_SOURCE), encoding="utf-8") as f:
        text = f.read()
    tagged = re.search(r"tagged<records::DirectoryOp>\((.*?)\);\n", text, re.S)
    if not tagged:
        raise CheckError("%s: no tagged<records::DirectoryOp> table" % CODEC_SOURCE)
    entries = re.findall(r'(struct_variant|unit)\("(\w+)"(?:,\s*fields<op::(\w+)>)?\)',
                         tagged.group(1))
    if len(entries) != len(alternatives):
        raise CheckError("%s describes %d alternatives, %s declares %d" % (
            CODEC_SOURCE, len(entries), VARIANT_HEADER, len(alternatives)))
    bodies = {}
    for m in re.finditer(r"fields<op::(\w+)> =\s*(\w+)<op::\1>\((.*?)\);\n", text, re.S):
        struct, maker, body = m.groups()
        if maker == "feed_body_fields":
            bodies[struct] = [("since", "since"), ("limit", "limit")]
        else:
            bodies[struct] = re.findall(r'\("(\w+)",\s*&op::%s::(\w+)' % struct, body)
    out = []
    for (form, wire, struct), (name, members) in zip(entries, alternatives):
        if form == "struct_variant" and struct != name:
            raise CheckError("%s: entry %r describes %s where the variant has %s" % (
                CODEC_SOURCE, wire, struct, name))
        fields = []
        if form == "struct_variant":
            if struct not in bodies:
                raise CheckError("%s: no body table for %s" % (CODEC_SOURCE, struct))
            for wire_field, member in bodies[struct]:
                if member not in members:
                    raise CheckError("%s: %s binds unknown member %s" % (CODEC_SOURCE, struct,
                                                                        member))
                fields.append((wire_field, members[member]))
        out.append((name, wire, fields))
    return out


def fields_match(expected, fields):
    """Whether wire fields [(name, C++ type)] are the arguments [(name, type word)]."""
    return (len(expected) == len(fields) and
            all(n == fn and cpp_of(t) == ft for (n, t), (fn, ft) in zip(expected, fields)))


def check(root):
    table_rel, ops = read_table(root)
    alternatives = read_wire(root, read_alternatives(root))
    problems = []
    by_wire = {}
    for name, wire, fields in alternatives:
        by_wire.setdefault(wire, []).append((name, fields))
    for wire, alts in by_wire.items():
        if len(alts) > 1:
            problems.append("wire name %s is used by %d alternatives" % (wire, len(alts)))
    claimed = set()
    forwarded = [name for name, (_, proxy) in ops.items() if proxy == "op"]
    for op in forwarded:
        args = ops[op][0]
        if op in CARRIED_APART:
            table_args, wires = CARRIED_APART[op]
            if show(args) != table_args:
                problems.append("%s: the table's arguments are %s, not %s as listed here" % (
                    op, show(args), table_args))
            for wire, wire_args in wires.items():
                claimed.add(wire)
                if wire not in by_wire:
                    problems.append("%s: no alternative %s" % (op, wire))
                    continue
                if not fields_match(parse_args(wire_args), by_wire[wire][0][1]):
                    problems.append("%s: alternative %s carries %s, not %s as listed here" % (
                        op, wire, show_fields(by_wire[wire][0][1]), wire_args))
            own = by_wire.get(camel(op))
            if list(wires) == [camel(op)] and own and fields_match(args, own[0][1]):
                problems.append("%s: now carried as its row says; drop it from CARRIED_APART" % op)
            continue
        wire = camel(op)
        claimed.add(wire)
        if wire not in by_wire:
            problems.append("%s: forwarded as a DirectoryOp, but no alternative %s" % (op, wire))
            continue
        fields = by_wire[wire][0][1]
        if not fields_match(args, fields):
            problems.append("%s: the table's arguments %s, alternative %s carries %s" % (
                op, show(args), wire, show_fields(fields)))
    for name, wire, _ in alternatives:
        if wire in claimed:
            continue
        if wire not in NOT_FORWARDED:
            problems.append("alternative %s answers to no operation the table forwards" % wire)
            continue
        runs = NOT_FORWARDED[wire]
        if runs is None and camel_to_snake(wire) in ops:
            problems.append("alternative %s is listed as a procedure, but the table has %s" % (
                wire, camel_to_snake(wire)))
        if runs is not None and runs not in ops:
            problems.append("alternative %s runs %s, which the table lacks" % (wire, runs))
    for wire in NOT_FORWARDED:
        if wire not in by_wire:
            problems.append("NOT_FORWARDED lists %s, which is no alternative" % wire)
        elif wire in claimed:
            problems.append("NOT_FORWARDED lists %s, which a forwarded row now claims" % wire)
    return table_rel, len(forwarded), len(alternatives), problems


def check_queue(root):
    """The queue's OutboundQueueOp alternatives against its table: the problems found."""
    _, ops = read_table(root, (QUEUE_TABLE,))
    forwarded = [name for name, (_, proxy) in ops.items() if proxy == "op"]
    alternatives = read_alternatives(root, QUEUE_VARIANT_HEADER, "OutboundQueueOp",
                                     "outbound_queue_op")
    problems = []
    if len(forwarded) != len(alternatives):
        problems.append("%s forwards %d operations, OutboundQueueOp has %d alternatives" % (
            QUEUE_TABLE, len(forwarded), len(alternatives)))
    for op, (alternative, members) in zip(forwarded, alternatives):
        args = ops[op][0]
        expected_name, expected_members = camel(op), args
        if op in QUEUE_CARRIED_APART:
            table_args, expected_name, listed = QUEUE_CARRIED_APART[op]
            if show(args) != table_args:
                problems.append("%s: the table's arguments are %s, not %s as listed here" % (
                    op, show(args), table_args))
            if listed is None:
                # The one argument is the alternative.
                if len(args) != 1 or args[0][1] != alternative:
                    problems.append("%s: its argument is not the alternative %s" % (
                        op, alternative))
                expected_members = None
            else:
                expected_members = parse_args(listed)
        if alternative != expected_name:
            problems.append("%s: alternative %s stands at its place, expected %s" % (
                op, alternative, expected_name))
            continue
        if expected_members is not None and not fields_match(expected_members,
                                                             list(members.items())):
            problems.append("%s: alternative %s carries %s, the row gives %s" % (
                op, alternative, show_fields(members.items()), show(expected_members)))
    for op in QUEUE_CARRIED_APART:
        if op not in ops:
            problems.append("QUEUE_CARRIED_APART lists %s, which the table lacks" % op)
    with open(os.path.join(root, QUEUE_CODEC_SOURCE), encoding="utf-8") as f:
        wire = re.findall(r'struct_variant\("(\w+)"', f.read())
    if wire != [name for name, _ in alternatives]:
        problems.append("%s: the wire names %s are not the alternatives %s in order" % (
            QUEUE_CODEC_SOURCE, ", ".join(wire), ", ".join(n for n, _ in alternatives)))
    return len(forwarded), problems


def camel_to_snake(name):
    return re.sub(r"(?<!^)(?=[A-Z])", "_", name).lower()


def show_fields(fields):
    return "; ".join("%s:%s" % f for f in fields) or "-"


def main(argv):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    here = os.path.dirname(os.path.abspath(__file__))
    parser.add_argument("--root", default=os.path.dirname(here))
    options = parser.parse_args(argv)
    try:
        table_rel, forwarded, alternatives, problems = check(options.root)
        queue_forwarded, queue_problems = check_queue(options.root)
        problems += queue_problems
    except (CheckError, OSError) as error:
        print("check_directory_op: %s" % error, file=sys.stderr)
        return 1
    for problem in problems:
        print("check_directory_op: %s" % problem, file=sys.stderr)
    if problems:
        return 1
    print("check_directory_op: %d operations of %s forwarded as %d DirectoryOp alternatives; "
          "%d carried apart, %d alternatives without a forwarded row; %d operations of %s "
          "forwarded as OutboundQueueOp alternatives, %d carried apart" % (
              forwarded, table_rel, alternatives, len(CARRIED_APART), len(NOT_FORWARDED),
              queue_forwarded, QUEUE_TABLE, len(QUEUE_CARRIED_APART)))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
