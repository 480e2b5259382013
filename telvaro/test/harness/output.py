"""What the console prints, byte for byte: the start-up lines, the echo of a mode key, and pose
lines in C++'s default stream format."""

import re


# A number as the console prints it, in C++'s default stream format (6 significant digits, exponent
# form for very large or small values): 1.5, -2, 1.23457e+06, 1e-300, nan.
NUMBER = rb"-?(?:(?:\d+(?:\.\d*)?|\.\d+)(?:e[+-]\d+)?|inf|nan)"
POSE_LINE = re.compile(rb"now position  x=(%s)   y= (%s)  yaw=(%s)\n" % (NUMBER, NUMBER, NUMBER))


def pose_values(data):
    """(x, y, heading) of every pose line in data, as numbers."""
    return [tuple(float(v) for v in m.groups()) for m in POSE_LINE.finditer(data)]


STARTUP = b"kaishi\r\nPlease enter your comment:\n"


def mode_echo(key):
    return b"You entered mode %s:\r\n\nPlease enter your comment:\n" % key.encode()


PERIOD = 0.1  # the console's loop period: one key, and the poses that came in, a pass
