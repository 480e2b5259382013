"""Where the instructions of a profile go: callgrind_annotate's inclusive counts, and the console's
pose callback split by the functions it calls. The console's functions are found by name
(map_show::map_callback, kbhit in telvaro/src/telvaro.cpp), the baseline's is pose_callback.
A function that is not in the profile, or a part of the callback that is not, is an error naming
it: renamed or inlined, it would otherwise count as nothing."""

import collections
import re
import subprocess

# A block of --tree=calling: "*" names a function, ">" a call made from it, with the header the
# inlined code came from in `where`.
LINE = re.compile(r"^\s*([\d,]+) \(\s*[\d.]+%\)\s+([*>])\s+(\S+?):(.+?)(?: \((\d[\d,]*)x\))?(?: \[.*\])?$")
TOTAL = re.compile(r"^\s*([\d,]+) \(100.0%\)\s+PROGRAM TOTALS", re.M)

CONSOLE_CALLBACK, KEY_POLL, BASELINE_CALLBACK = "map_show::map_callback", "kbhit", "pose_callback"

Block = collections.namedtuple("Block", "where function inclusive calls")  # calls: {callee: Ir}
Annotated = collections.namedtuple("Annotated", "total functions blocks")  # functions: {name: Ir}


def annotate(out):
    text = subprocess.run(["callgrind_annotate", "--auto=no", "--inclusive=yes", "--tree=calling",
                           "--threshold=100", out], capture_output=True, text=True, check=True,
                          timeout=300).stdout
    return parse(text)


def parse(text):
    """Inclusive counts for whole functions, and for each block the calls made from it, inlined
    code included: callgrind_annotate lists those under the inlining function."""
    functions, blocks, current = {}, {}, None
    for line in text.splitlines():
        m = LINE.match(line)
        if not m:
            if not line.strip():
                current = None
            continue
        ir, mark, where, fn = int(m.group(1).replace(",", "")), m.group(2), m.group(3), m.group(4)
        if mark == "*":
            current = (where, fn)
            blocks[current] = Block(where, fn, ir, {})
            if where.endswith(".cpp") or where == "???" or where.endswith(".c"):
                functions[fn] = max(functions.get(fn, 0), ir)
        elif current is not None:
            calls = blocks[current].calls
            calls[fn] = calls.get(fn, 0) + ir
    total = TOTAL.search(text)
    if not total:
        raise RuntimeError("callgrind_annotate printed no program totals")
    return Annotated(int(total.group(1).replace(",", "")), functions, list(blocks.values()))


class MissingFunction(LookupError):
    pass


def function(annotated, prefix):
    """The inclusive count of the function whose name starts with `prefix`."""
    found = next((ir for name, ir in annotated.functions.items() if name.startswith(prefix)), None)
    if found is None:
        raise MissingFunction("no function %s in the profile: renamed, inlined, or built without its symbols?"
                              % prefix)
    return found


# The parts of the callback, each found by what it calls or where its inlined code comes from:
# a part that is not there is an error naming it, not a count of nothing.
PARTS = [("formatting", "calls of std::ostream::_M_insert<double> or std::__ostream_insert"),
         ("numbers", "calls of std::ostream::_M_insert<double>"),
         ("write", "calls of std::ostream::flush() or std::ostream::put(char)"),
         ("heading", "code inlined from tf/")]


class MissingPart(LookupError):
    pass


def console_profile(annotated, seconds):
    """The console's callback split into the line's formatting (its numbers' conversions with it),
    the write and flush, and the heading; and its key poll."""
    callback, poll = function(annotated, CONSOLE_CALLBACK), function(annotated, KEY_POLL)
    parts = collections.Counter()
    for block in annotated.blocks:
        if not block.function.startswith(CONSOLE_CALLBACK):
            continue
        if "/tf/" in block.where:
            parts["heading"] += block.inclusive
        for callee, ir in block.calls.items():
            if "_M_insert<double>" in callee or "__ostream_insert" in callee:
                parts["formatting"] += ir
                parts["numbers"] += ir if "_M_insert<double>" in callee else 0
            elif "ostream::flush()" in callee or "ostream::put(char)" in callee:
                parts["write"] += ir
    missing = ["%s (%s)" % (part, found_by) for part, found_by in PARTS if not parts[part]]
    if missing:
        raise MissingPart("%s in the profile has no %s: changed, inlined elsewhere, or built without its symbols?"
                          % (CONSOLE_CALLBACK, ", no ".join(missing)))
    return dict(seconds=seconds, total=annotated.total, callback=callback,
                **{part: parts[part] for part, _ in PARTS}, poll=poll)


def baseline_profile(annotated, seconds):
    return dict(seconds=seconds, total=annotated.total, callback=function(annotated, BASELINE_CALLBACK))
