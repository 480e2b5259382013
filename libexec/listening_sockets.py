"""The TCP sockets of this network that listen, from the kernel's tables (/proc/net/tcp, tcp6):
the one reading of them, for ros-master.py beside it and for the tests' harness, which imports it
from here. ros-master.py runs under the Python that has rosgraph, Python 2 on a robot's own Kinetic
or Melodic, so this stays plain Python that both take."""


def table():
    """(address, port, inode) for each listening socket, IPv4 and IPv6: the address as the kernel
    gives it (hex, in 32-bit words of host order), the inode as a descriptor's "socket:[INODE]"
    names it. A kernel without IPv6 has no tcp6."""
    found = []
    for path in ("/proc/net/tcp", "/proc/net/tcp6"):
        try:
            with open(path) as f:
                rows = f.read().splitlines()[1:]
        except (IOError, OSError):
            continue
        for row in rows:
            # local_address is ADDRESS:PORT in hex; st 0A is LISTEN.
            fields = row.split()
            if fields[3] == "0A":
                address, port = fields[1].split(":")
                found.append((address, int(port, 16), fields[9]))
    return found
