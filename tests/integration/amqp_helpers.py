"""Helpers of the broker tests: the service's broker connections as the
system and the broker list them, and the loop's lines."""
import re
import subprocess

from harness import rabbitmqctl

# Why an acknowledgement fails when its connection goes away: the channel is
# already known to be closed, or the write of basic.ack itself fails, as it
# does when a worker reaches the dead socket before the reading thread
# notices the close. Either way the broker delivers the message again.
# The whole message of the line, after its level or target: check it with
# ACK_FAILED.fullmatch(message).
ACK_FAILED = re.compile(r"Failed to ACK message from events queue due to: "
                        r"(the delivery's channel is closed|failed to send basic\.ack)")


def service_connections(pid, broker_port=5672):
    """The broker's names ("127.0.0.1:PORT -> 127.0.0.1:5672") of the
    connections that process `pid` holds to the broker."""
    out = subprocess.run(["ss", "-tnpH", "state", "established", f"( dport = :{broker_port} )"],
                         check=True, capture_output=True, text=True).stdout
    names = []
    for line in out.splitlines():
        if f"pid={pid}," not in line:
            continue
        fields = line.split()
        names.append(f"{fields[2]} -> {fields[3]}")
    return names


def broker_connections():
    """{connection name: connection pid} as the broker lists them."""
    rows = [l.split("\t") for l in rabbitmqctl("list_connections", "name", "pid").splitlines()]
    return {r[0]: r[1] for r in rows if len(r) == 2}


def close_from_broker(name, reason="closed by test"):
    """Has the broker close one connection (connection.close, 320)."""
    pid = broker_connections()[name]
    rabbitmqctl("close_connection", pid, reason)


def channels_of(connection_name):
    """Channel numbers the broker lists for one connection."""
    pid = broker_connections()[connection_name]
    numbers = []
    for line in rabbitmqctl("list_channels", "connection", "number").splitlines():
        parts = line.split("\t")
        if len(parts) == 2 and parts[0] == pid:
            numbers.append(int(parts[1]))
    return numbers


RECONNECT = re.compile(r"Attempting to reconnect in (\d+) ms\.\.\.")
STAMPED = re.compile(r"^\d{4}-\d\d-\d\dT\S+\s+(\w+)\s+(\S+): (.*)$")


def error_lines(lines):
    """The ERROR lines of every target as "target: message"."""
    out = []
    for line in lines:
        m = STAMPED.match(line)
        if m and m.group(1) == "ERROR":
            out.append(f"{m.group(2)}: {m.group(3)}")
    return out


def loop_lines(lines):
    """The lines of target `vigilor` (the loop and the per-delivery task) as
    "LEVEL message", each followed by its continuation lines; other targets'
    lines are left out."""
    out = []
    keep = False
    for line in lines:
        m = STAMPED.match(line)
        if m:
            keep = m.group(2) == "vigilor"
            if keep:
                out.append(f"{m.group(1)} {m.group(3)}")
        elif keep:
            out.append(line)
    return out


def reconnect_waits(lines):
    """The delays of the service's reconnect lines, in order."""
    return [int(m.group(1)) for m in (RECONNECT.search(l) for l in lines) if m]
