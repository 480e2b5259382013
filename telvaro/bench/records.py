"""What a bench run measured, as plain records, and its one results file (JSON).

Every record holds the figures of one measurement as measured, in seconds, MiB, counts and
instructions; what the report derives from them (medians, ratios, per-pose figures) is left to it."""

import dataclasses
import json
import typing
from dataclasses import dataclass, field
from typing import Dict, List, Optional


@dataclass
class RatePlan:
    rate: int   # poses a second
    count: int  # poses a run
    runs: int   # runs of each program


@dataclass
class Plan:
    """The sizes of a run. BENCH_SCALE below 1 shortens every part; the report then says so."""
    scale: float
    reps: int
    pose_runs: List[RatePlan]
    strace_rate: int
    strace_count: int
    idle_seconds: float        # each idle run
    idle_trace_seconds: float  # the traced part of the first idle run of each program
    profile_rate: int          # under callgrind, some 50 times slower than native
    profile_count: int
    sweep_rates: List[int]     # the last one is the flood
    sweep_seconds: float       # each rate
    keys: int
    flood_rate: int
    flood_seconds: float
    startups: int
    period: float              # the console's loop period
    queue: int                 # its incoming pose queue
    smoke: bool = False        # every measurement once, small counts: make test-bench


@dataclass
class Syscalls:
    """strace -c -f over a run: calls in all, and by name with the failed ones."""
    total: int
    calls: Dict[str, int]
    errors: Dict[str, int] = field(default_factory=dict)


@dataclass
class PoseRun:
    """One consumer taking `count` poses: its CPU for them, its peak RSS, the publisher's time."""
    cpu: float
    per1000: float
    hwm_mb: float
    seconds: float
    lines: Optional[int] = None  # printed, when stdout is a pty
    syscalls: Optional[Syscalls] = None


@dataclass
class PoseRuns:
    """The programs run alternately at one rate, run by run."""
    rate: int
    count: int
    console: List[PoseRun]
    floor: List[PoseRun]
    echo: List[PoseRun]
    console_pty: List[PoseRun]


@dataclass
class StraceRuns:
    rate: int
    count: int
    console: PoseRun
    floor: PoseRun
    echo: PoseRun


@dataclass
class IdleRun:
    cpu: float
    seconds: float
    percent: float
    printed: int                        # bytes the console printed meanwhile
    passes: Optional[float] = None      # loop passes in the traced part
    syscalls: Optional[Syscalls] = None


@dataclass
class Idle:
    seconds: float
    console: List[IdleRun]
    floor: List[IdleRun]


@dataclass
class Keys:
    latencies: List[float]  # ms, from the write to the pty to the message on mode_change
    wrong: int


@dataclass
class FloodRun:
    """The console under a pose flood on a pty: its passes, the rank of each line and its memory."""
    rate: int
    count: int
    duration: float
    printed: int
    lines_per_s: float
    passes: List[int]        # lines of each pass
    pass_times: List[float]  # start of each pass, s since the first pose
    max_pass: int
    ascending: bool
    ranks: List[int]         # newer messages already published when a line was printed
    newest: int              # lines ranked within the queue and the messages in transit
    slack: int               # the messages allowed for in transit
    behind: List[int]        # of each pass's last line
    rss0_mb: float
    rss1_mb: float
    cpu_percent: float


@dataclass
class Startup:
    console: List[float]  # ms, exec to the prompt
    echo: List[float]     # ms, exec to subscribed


@dataclass
class SweepPoint:
    rate: int
    sent_rate: float
    percent: float


@dataclass
class Sweep:
    seconds: float
    console: List[SweepPoint]
    floor: List[SweepPoint]
    echo: List[SweepPoint]


@dataclass
class Profile:
    """Inclusive instruction counts of one run under callgrind, user space, all threads."""
    seconds: float
    total: int
    callback: int
    formatting: int = 0  # the line's stream output, the three numbers with it
    numbers: int = 0     # the three numbers alone
    write: int = 0       # the newline and flush
    heading: int = 0     # tf's yaw
    poll: int = 0        # the key poll


@dataclass
class Profiles:
    rate: int
    count: int
    console: Profile
    floor: Profile


@dataclass
class Results:
    plan: Plan
    started: str   # ISO 8601, UTC
    finished: str
    load_start: float
    load_end: float
    cores: int
    cpus: int      # of them this run could use
    pose: List[PoseRuns]
    strace: StraceRuns
    idle: Idle
    keys: Keys
    flood: FloodRun
    startup: Startup
    sweep: Sweep
    profile: Profiles

    def pose_at(self, rate):
        return next(runs for runs in self.pose if runs.rate == rate)


def _build(kind, value):
    """A value read from JSON as the type a record's field names."""
    if value is None:
        return None
    origin, args = typing.get_origin(kind), typing.get_args(kind)
    if origin is typing.Union:  # Optional[X], whose arguments are X and None
        return _build(args[0], value)
    if origin is list:
        return [_build(args[0], v) for v in value]
    if origin is dict:
        return {k: _build(args[1], v) for k, v in value.items()}
    if dataclasses.is_dataclass(kind):
        hints = typing.get_type_hints(kind)
        return kind(**{f.name: _build(hints[f.name], value[f.name]) for f in dataclasses.fields(kind)
                       if f.name in value})
    if kind is float:
        return float(value)
    return value


def _dump(value, indent=""):
    """JSON with one key a line, and lists of plain numbers on one line."""
    inner = indent + "  "
    if isinstance(value, dict):
        if not value:
            return "{}"
        items = ["%s%s: %s" % (inner, json.dumps(k), _dump(v, inner)) for k, v in value.items()]
        return "{\n" + ",\n".join(items) + "\n" + indent + "}"
    if isinstance(value, list) and any(isinstance(v, (dict, list)) for v in value):
        return "[\n" + ",\n".join(inner + _dump(v, inner) for v in value) + "\n" + indent + "]"
    return json.dumps(value)


def save(results, path):
    with open(path, "w") as f:
        f.write(_dump(dataclasses.asdict(results)) + "\n")


def load(path):
    with open(path) as f:
        return _build(Results, json.load(f))
