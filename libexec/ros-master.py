#!/usr/bin/python3
"""What the scripts ask a ROS master, through rosgraph (under the Python that has it: Python 2 on
a robot's own Kinetic or Melodic):

  ros-master.py up URI          exit 0 when a master answers at URI
  ros-master.py why URI         why none answers there, in a few words
  ros-master.py nodes URI       the registered nodes that still use the master, one a line, each
                                whose use can't be told with the reason after it; exit 1 if none,
                                3 if the master did not answer within MASTER_TIMEOUT
  ros-master.py wait-unused URI returns once no registered node uses it (or the master is gone)
  ros-master.py holder URI      what listens on URI's port of this machine: "NAME (pid N)"; exit 1 if
                                nothing does
"""

import errno
import os
import socket
import sys
import time

try:
    from urllib.parse import urlsplit
    from xmlrpc.client import Error as XmlRpcError
except ImportError:
    from urlparse import urlsplit
    from xmlrpclib import Error as XmlRpcError

import rosgraph

import listening_sockets  # beside this program, on the path that Python gives a program

CALLER = "/telvaro_scripts"
# A node or a master that does not answer within this is taken as not answering.
TIMEOUT = 3.0
# What with-master.sh waits for the master's list of nodes when its command ends: the console's
# own bound for its unregistration, which a master that hangs did not take either.
MASTER_TIMEOUT = 1.5


class NoAnswer(Exception):
    pass


def up(uri):
    return rosgraph.is_master_online(uri)


def why(uri):
    parts = urlsplit(uri)
    host, port = parts.hostname, parts.port
    try:
        socket.getaddrinfo(host, port, type=socket.SOCK_STREAM)
    except socket.gaierror:
        return "the name %s does not resolve" % host
    try:
        socket.create_connection((host, port), TIMEOUT).close()
    except (OSError, socket.error) as e:
        if e.errno == errno.ECONNREFUSED:
            return "nothing listens on %s port %d" % (host, port)
        return "%s does not answer on port %d (%s)" % (host, port, e.strerror or "timed out")
    return "%s port %d answers, but not as a ROS master" % (host, port)


def node_use(api):
    """Whether a node whose API is at `api` still uses the master: True, False, or why that can't
    be told. Its port taking a connection is enough, not an answer: a console stopped by Ctrl-Z
    answers nothing until `fg`, and still needs its master then. Only a refused connection tells
    that it has gone (one killed outright stays listed, its port closed); a name that does not
    resolve (a root without /etc/hosts) or a host that does not answer tells nothing."""
    parts = urlsplit(api)
    try:
        addresses = socket.getaddrinfo(parts.hostname, parts.port, 0, socket.SOCK_STREAM)
    except (socket.gaierror, UnicodeError, TypeError, ValueError):
        return "its address %s does not resolve here" % parts.hostname
    reason = None
    for family, kind, proto, _, address in addresses:
        s = socket.socket(family, kind, proto)
        s.settimeout(TIMEOUT)
        try:
            s.connect(address)
            return True
        except (OSError, socket.error) as e:
            if e.errno != errno.ECONNREFUSED:
                reason = "%s does not answer on port %d (%s)" % (parts.hostname, parts.port, e.strerror or "timed out")
        finally:
            s.close()
    return reason or False


def nodes(uri, timeout=MASTER_TIMEOUT):
    """The nodes the master lists that still use it (node_use): each name, or the name and why
    it can't be told. Raises NoAnswer when the master does not answer within `timeout`."""
    master = rosgraph.Master(CALLER, master_uri=uri)
    try:
        socket.setdefaulttimeout(timeout)
        state = master.getSystemState()
        listed = sorted({node for kind in state for _, names in kind for node in names})
        apis = {}
        for name in listed:
            try:
                apis[name] = master.lookupNode(name)
            except rosgraph.MasterError:
                continue  # it has unregistered since
    except (OSError, socket.error, rosgraph.MasterException, XmlRpcError):
        raise NoAnswer()
    finally:
        socket.setdefaulttimeout(TIMEOUT)
    using = []
    for name in sorted(apis):
        use = node_use(apis[name])
        if use is True:
            using.append(name)
        elif use:
            using.append("%s (whether it still runs can't be told: %s)" % (name, use))
    return using


def holder(uri):
    """What listens on the URI's port: "NAME (pid N)", or None. A process of another user is not
    seen by a user that is not root: it is said as such."""
    port = urlsplit(uri).port
    wanted = set("socket:[%s]" % inode for _, listens_on, inode in listening_sockets.table() if listens_on == port)
    if not wanted:
        return None
    for pid in sorted((p for p in os.listdir("/proc") if p.isdigit()), key=int):
        try:
            fds = os.listdir("/proc/%s/fd" % pid)
            if any(os.readlink("/proc/%s/fd/%s" % (pid, fd)) in wanted for fd in fds):
                with open("/proc/%s/comm" % pid) as f:
                    return "%s (pid %s)" % (f.read().strip(), pid)
        except (IOError, OSError):
            continue
    return "a process of another user"


def wait_unused(uri):
    while up(uri):
        try:
            # In the background, where a busy master has the longer bound.
            if not nodes(uri, TIMEOUT):
                return
        except NoAnswer:
            return
        time.sleep(1.0)


def main(argv):
    if len(argv) != 3 or argv[1] not in ("up", "why", "nodes", "wait-unused", "holder"):
        sys.stderr.write("usage: %s up|why|nodes|wait-unused|holder http://HOST:PORT\n" % argv[0])
        return 2
    socket.setdefaulttimeout(TIMEOUT)
    command, uri = argv[1], argv[2]
    if command == "up":
        return 0 if up(uri) else 1
    if command == "why":
        print(why(uri))
        return 0
    if command == "holder":
        found = holder(uri)
        if found:
            print(found)
        return 0 if found else 1
    if command == "nodes":
        try:
            found = nodes(uri)
        except NoAnswer:
            return 3
        print("\n".join(found))
        return 0 if found else 1
    wait_unused(uri)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
