"""What the console prints, byte for byte, and how often: the start-up lines, the mode keys and
the echo of one, pose lines in C++'s default stream format, the loop period that paces them and
the queue that bounds a pass."""

import re


# The console's own numbers, stated again here (src/telvaro.cpp: loop_rate_hz, pose_queue_size,
# pose_watch::pose_bound_s, leave_graph_ms); tests/restated fails when the two disagree.
PERIOD = 0.1  # the console's loop period: one key, and the poses that came in, a pass
QUEUE = 50  # its incoming pose queue: the most poses one pass prints
# How long a test watches for output that must not come: five passes.
NOTHING_MORE = 5 * PERIOD

MODE_KEYS = "0123456789abcd"  # the keys the console echoes and publishes; it ignores every other

STARTUP = b"kaishi\r\nPlease enter your comment:\n"


def mode_echo(key):
    """What the console prints for one mode key, given as a one-character string."""
    return b"You entered mode %s:\r\n\nPlease enter your comment:\n" % key.encode()


def echoes(keys):
    """The echoes of several keys in order: a string, or characters or their codes (bytes)."""
    return b"".join(mode_echo(chr(k) if isinstance(k, int) else k) for k in keys)


# A number as the console prints it, in C++'s default stream format (6 significant digits, exponent
# form for very large or small values): 1.5, -2, 1.23457e+06, 1e-300, nan.
NUMBER = rb"-?(?:(?:\d+(?:\.\d*)?|\.\d+)(?:e[+-]\d+)?|inf|nan)"
POSE_LINE = re.compile(rb"now position  x=(%s)   y= (%s)  yaw=(%s)\n" % (NUMBER, NUMBER, NUMBER))


def pose_line(x, y, heading=0):
    """The line the console prints for a pose. C++'s default stream format is printf's %g; the
    heading is in the console's degrees, and 0 for the orientation that pose() gives by default."""
    return b"now position  x=%g   y= %g  yaw=%g\n" % (x, y, heading)


def pose_values(data):
    """(x, y, heading) of every pose line in data, as numbers."""
    return [tuple(float(v) for v in m.groups()) for m in POSE_LINE.finditer(data)]


# The console's notices about the graph, on stderr at Warn, in the log format that LOG_FORMAT sets.
# Each function gives the regex of one notice line; a test joins them for the whole of stderr.
LOG_FORMAT = {"ROSCONSOLE_FORMAT": "[${severity}] [${logger}]: ${message}", "NO_COLOR": "1"}
POSE_BOUND = 5  # seconds without a pose after which the console says that poses stopped (see PERIOD)


# rosconsole's ${severity}: " WARN" up to Debian 13 (padded to the width of "ERROR"), "WARN" on
# Debian testing's.
WARN_PREFIX = rb"\[ ?WARN\] \[ros\.telvaro\]: "


def _notice(message):
    return WARN_PREFIX + message + b"\n"


def log_record(notice, node="/telvaro"):
    """The regex of a notice's record on /rosout as the peer process reports it: "log LEVEL NODE
    MESSAGE", the level Warn's (4)."""
    assert notice.startswith(WARN_PREFIX), notice
    return b"log 4 " + re.escape(node.encode()) + b" " + notice[len(WARN_PREFIX):]


def _connected(publishers):
    if publishers == 0:
        return b"no publisher is connected"
    return b"%d publisher%s connected" % (publishers, b" is" if publishers == 1 else b"s are")


def key_lost(key, topic):
    return _notice(re.escape(b"key %s reached no subscriber of %s and is lost: the topic keeps nothing for a "
                             b"node that subscribes later" % (key.encode(), topic.encode())))


def keys_reach(topic):
    return _notice(re.escape(b"a subscriber of %s has connected: keys reach it from now on" % topic.encode()))


def no_pose(topic, publishers):
    return _notice(re.escape(b"no pose on %s in the %d s since start; " % (topic.encode(), POSE_BOUND)
                             + _connected(publishers)))


def pose_old(topic, publishers):
    """The age is whole seconds, at least the bound; the number itself is the pass's."""
    return _notice(re.escape(b"the last pose on %s is " % topic.encode()) + rb"(?:[5-9]|\d\d+)"
                   + re.escape(b" s old; " + _connected(publishers)))


def poses_arrive(topic, again):
    return _notice(re.escape(b"poses arrive on %s%s" % (topic.encode(), b" again" if again else b"")))


def master_silent(uri):
    return _notice(re.escape(b"the ROS master at %s does not answer: nodes that start now can't find this "
                             b"console, connections already made go on" % uri.encode()))


def master_rejoined(uri):
    return _notice(re.escape(b"the ROS master at %s answers as a new master: this console registered with it "
                             b"again and has rejoined" % uri.encode()))


def master_name_taken(uri, name="/telvaro"):
    return _notice(re.escape(b"the ROS master at %s answers as a new master, where another node holds the name %s: "
                             b"this console does not take it back; nodes that start now can't find it"
                             % (uri.encode(), name.encode())))


def master_back(uri):
    return _notice(re.escape(b"the ROS master at %s answers again" % uri.encode()))


# Any of the notices about poses, as tests that are not about them take them out of stderr: when
# they come depends on how long the test's steps took.
POSE_NOTICES = re.compile(_notice(rb"(?:no pose on \S+ in the \d+ s since start|the last pose on \S+ is \d+ s old"
                                  rb"|poses arrive on \S+(?: again)?)(?:; .*)?"))

# What the console says on stderr when it ends: its standard output gone, and a master that did not
# take its unregistration within the bound (a plain line, written when no logger may run).
LEAVE_BOUND = 1.5  # seconds from the signal that the client library gets to leave the graph (see PERIOD)
STDOUT_GONE = _notice(re.escape(b"standard output is gone (its reader has closed it): the console ends"))
UNREGISTRATION_LATE = re.escape(b"telvaro: the ROS master did not take this console's unregistration within 1.5 s; "
                                b"it may list the console until it is restarted\n")


# Master URIs that are not of the form http://HOST:PORT (HOST a name or an IPv4 address, PORT 1 to
# 65535, an optional slash): the console refuses each before it contacts anything, and so does
# make run before it starts anything. {port} is a port of the test's.
MALFORMED_MASTER_URIS = [
    ("a-word", "foo"),
    ("no-scheme", "localhost:{port}"),
    ("no-port", "http://localhost"),
    ("empty-port", "http://localhost:"),
    ("port-not-a-number", "http://localhost:abc"),
    ("port-0", "http://localhost:0"),
    ("port-too-large", "http://localhost:65536"),
    ("no-host", "http://:{port}"),
    ("another-scheme", "rosrpc://localhost:{port}"),
    ("https", "https://localhost:{port}"),
    ("ipv6-literal", "http://[::1]:{port}"),
    ("a-path", "http://localhost:{port}/robot"),
]


def uri_refused(given_as, uri):
    """The one line on stderr that refuses a malformed URI, given as "ROS_MASTER_URI=" or "__master:="."""
    return (b"telvaro: %s%s is not of the form http://HOST:PORT (for instance http://localhost:11311, or "
            b"http://robot.local:11311); nothing was contacted\n" % (given_as.encode(), uri.encode()))
