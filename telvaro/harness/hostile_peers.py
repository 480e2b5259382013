"""What a stranger who reaches a console's ports can do to it through the ROS client library: the
faults of roscpp 1.15 that the console can't mend, each a probe to run against a console that is
running, on a graph of one's own (never a robot's):

    PYTHONPATH=telvaro /usr/bin/python3 -m harness.hostile_peers PROBE [--master URI] [--node NAME]

The crashes end the console at once (its shell shows the signal); the others hold what they take
until Ctrl-C or --seconds. Afterwards each says whether the console's XML-RPC API still answers.
This is a reproduction, not a test: none of these must pass. See telvaro/doc/reliability.md."""

import argparse
import os
import resource
import socket
import sys
import threading
import time
import xmlrpc.client
import xmlrpc.server

import rosgraph

from .faults import POSE_MD5, POSE_TYPE, HostilePublisher, tcpros_header

CALLER = "/hostile_probe"
CHAR_MD5 = "1bf77f25acecdedba0e224b162199717"


def _node(args):
    uri = rosgraph.Master(CALLER, master_uri=args.master).lookupNode(args.node)
    return uri, xmlrpc.client.ServerProxy(uri)


def _answers(uri, timeout=5.0):
    """Whether the node's XML-RPC API answers getPid within `timeout` seconds."""
    result = []

    def ask():
        try:
            result.append(xmlrpc.client.ServerProxy(uri).getPid(CALLER))
        except (OSError, xmlrpc.client.Error):
            pass
    thread = threading.Thread(target=ask, daemon=True)
    thread.start()
    thread.join(timeout)
    return bool(result)


def _api(**methods):
    """An XML-RPC API of this process's, serving `methods`; its URI."""
    server = xmlrpc.server.SimpleXMLRPCServer(("127.0.0.1", 0), logRequests=False, allow_none=True)
    for name, method in methods.items():
        server.register_function(method, name)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    return "http://127.0.0.1:%d/" % server.server_address[1]


def _host_port(uri):
    host, port = uri.split("//", 1)[1].rstrip("/").rsplit(":", 1)
    return host, int(port)


def _hold(args):
    print("holding; Ctrl-C ends it", file=sys.stderr)
    try:
        time.sleep(args.seconds)
    except KeyboardInterrupt:
        pass


def _tcpros_port(proxy, topic="/mode_change"):
    return proxy.requestTopic(CALLER, topic, [["TCPROS"]])[2][1:3]


# -- crashes

def nested_multicall(args):
    """system.multicall inside system.multicall: SIGSEGV."""
    _, proxy = _node(args)
    inner = [{"methodName": "getPid", "params": [CALLER]}]
    proxy.system.multicall([{"methodName": "system.multicall", "params": [inner]}])


def deep_value(args):
    """A value nested --depth arrays deep (100 000: SIGSEGV; 20 000: the API answers nobody for
    the seconds it takes to parse it)."""
    uri, _ = _node(args)
    depth = args.depth or 100000
    body = (b"<?xml version=\"1.0\"?><methodCall><methodName>getPid</methodName><params><param>"
            + b"<value><array><data>" * depth + b"</data></array></value>" * depth + b"</param></params></methodCall>")
    with socket.create_connection(_host_port(uri), timeout=120) as s:
        s.sendall(b"POST /RPC2 HTTP/1.1\r\nContent-Type: text/xml\r\nContent-Length: %d\r\n\r\n" % len(body) + body)
        began = time.monotonic()
        try:
            s.recv(1)
        except OSError:
            pass
        print("the connection ended after %.1f s" % (time.monotonic() - began))


def _publisher_update_to(args, request_topic):
    """The console is told of a publisher of the pose topic whose requestTopic answers as given."""
    _, proxy = _node(args)
    fake = _api(requestTopic=request_topic, getPid=lambda caller: [1, "", os.getpid()])
    proxy.publisherUpdate(CALLER, args.pose_topic, [fake])
    time.sleep(2)


def request_topic_integer(args):
    """publisherUpdate naming a peer whose requestTopic answers with an integer for the protocol:
    an uncaught XmlRpcException, SIGABRT."""
    _publisher_update_to(args, lambda caller, topic, protocols: [1, "", 7])


def request_topic_udpros(args):
    """publisherUpdate naming a peer whose requestTopic answers with UDPROS: a failed assertion."""
    header = tcpros_header(callerid=CALLER, md5sum=POSE_MD5, type=POSE_TYPE)[4:]
    _publisher_update_to(args, lambda caller, topic, protocols: [
        1, "", ["UDPROS", "127.0.0.1", 9, 1, 1500, xmlrpc.client.Binary(header)]])


def udpros_datagram_8(args):
    """requestTopic for UDPROS with a maximum datagram size of 8, and then a mode key typed on the
    console (the first message it sends there): SIGFPE."""
    _, proxy = _node(args)
    header = tcpros_header(callerid=CALLER, topic="/mode_change", md5sum=CHAR_MD5, type="std_msgs/Char")[4:]
    receiver = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    receiver.bind(("127.0.0.1", 0))
    print(proxy.requestTopic(CALLER, "/mode_change", [["UDPROS", xmlrpc.client.Binary(header), "127.0.0.1",
                                                       receiver.getsockname()[1], 8]]))
    print("now type a mode key on the console", file=sys.stderr)
    _hold(args)


# -- memory, processor and descriptors

def endless_header(args):
    """An HTTP header that never ends, 64 KiB a write: kept whole and scanned again on every read."""
    uri, _ = _node(args)
    sent = 0
    with socket.create_connection(_host_port(uri)) as s:
        s.sendall(b"POST /RPC2 HTTP/1.1\r\nX-Never-Ends: ")
        deadline = time.monotonic() + args.seconds
        try:
            while time.monotonic() < deadline and sent < args.megabytes << 20:
                s.sendall(b"a" * 65536)
                sent += 65536
        except (OSError, KeyboardInterrupt):
            pass
        print("sent %d MiB of one header line" % (sent >> 20))
        _hold(args)


def big_message(args):
    """A publisher of the pose topic announces a message of --megabytes MiB (up to 1 GB) and sends
    all of it but its last byte: the console holds the buffer."""
    size = args.megabytes << 20

    def behave(publisher, sock):
        sock.sendall(publisher.valid_header() + size.to_bytes(4, "little"))
        chunk = b"\0" * (1 << 20)
        for _ in range((size >> 20) - 1):
            sock.sendall(chunk)
        sock.sendall(chunk[:-1])
        print("sent %d MiB of one message, but for its last byte" % (size >> 20))
        publisher.hold()

    with HostilePublisher(args.master, behave, name=CALLER, topic=args.pose_topic) as publisher:
        publisher.connected.wait(15)
        _hold(args)


def silent_peers(args):
    """publisherUpdate naming --count peers that take the connection and never answer: each holds
    a descriptor of the console's (with no time-out on its request)."""
    uri, proxy = _node(args)
    listener = socket.create_server(("127.0.0.1", 0), backlog=args.count + 64)
    port = listener.getsockname()[1]
    proxy.publisherUpdate(CALLER, args.pose_topic, ["http://127.0.0.1:%d/%d" % (port, i) for i in range(args.count)])
    time.sleep(2)
    print("the API answers: %s" % _answers(uri))
    _hold(args)
    listener.close()


def idle_connections(args):
    """--count connections to the console's TCPROS port that never send a header."""
    uri, proxy = _node(args)
    host, port = _tcpros_port(proxy)
    _, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    held = []
    try:
        for _ in range(args.count):
            held.append(socket.create_connection((host, port), timeout=5))
    except OSError as e:
        print("after %d connections: %s" % (len(held), e))
    time.sleep(1)
    print("%d connections held; the API answers: %s" % (len(held), _answers(uri)))
    _hold(args)
    for s in held:
        s.close()


def cut_off(args):
    """publisherUpdate naming no publisher: the console drops the real localiser (ROS 1's design)."""
    _, proxy = _node(args)
    proxy.publisherUpdate(CALLER, args.pose_topic, [])


PROBES = {f.__name__.replace("_", "-"): f for f in (
    nested_multicall, deep_value, request_topic_integer, request_topic_udpros, udpros_datagram_8,
    endless_header, big_message, silent_peers, idle_connections, cut_off)}


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0],
                                     formatter_class=argparse.RawDescriptionHelpFormatter,
                                     epilog="\n".join("%-22s %s" % (name, " ".join(f.__doc__.split()))
                                                      for name, f in PROBES.items()))
    parser.add_argument("probe", choices=sorted(PROBES))
    parser.add_argument("--master", default=os.environ.get("ROS_MASTER_URI", "http://localhost:11311"))
    parser.add_argument("--node", default="/telvaro")
    parser.add_argument("--pose-topic", default="/amcl_pose")
    parser.add_argument("--count", type=int, default=1100, help="silent peers, idle connections")
    parser.add_argument("--depth", type=int, default=0, help="deep-value's depth")
    parser.add_argument("--megabytes", type=int, default=512, help="endless-header's and big-message's size")
    parser.add_argument("--seconds", type=float, default=3600.0, help="how long a probe holds what it took")
    args = parser.parse_args()
    uri, _ = _node(args)
    try:
        PROBES[args.probe](args)
    except (OSError, xmlrpc.client.Error) as e:
        print("the call ended: %s" % e)
    time.sleep(1)
    print("%s's API answers: %s" % (args.node, _answers(uri)))


if __name__ == "__main__":
    main()
