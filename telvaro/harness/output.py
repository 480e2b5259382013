"""What the console prints, byte for byte, and how often: the start-up lines, the echo of a mode
key, pose lines in C++'s default stream format, the loop period that paces them and the queue
that bounds a pass."""

import re


PERIOD = 0.1  # the console's loop period: one key, and the poses that came in, a pass
QUEUE = 50  # its incoming pose queue: the most poses one pass prints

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
