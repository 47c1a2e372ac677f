"""What the process tests share: the real rdisclm binary run as a user runs
it, with COMSPEC naming a stand-in interpreter that only notes how it was
called, faults and moments made by the preload shim (tests/process/shim/,
its switches in the head comment of each of its files: a call that fails is
SHIM_FAIL="call:when:outcome ...", a signal at a moment of a call
SHIM_RAISE="moment:call:n[:delay]:signal ..."), and a deadline on every wait.

With RDISCLM_WINE set, the binary is the Windows build, run under wine
through that script, and the stand-in is the small program RDISCLM_STANDIN;
there is no shim there.

The rows of each table run one after another, each in a stage of its own;
a row's check reads only its columns."""

import collections
import fcntl
import os
import re
import resource
import select
import shutil
import signal
import struct
import subprocess
import tempfile
import termios
import time
import unittest

from expected_screen import difference

BINARY = os.environ["RDISCLM_BINARY"]
SOURCE = os.environ.get("RDISCLM_SOURCE", "")
SHIM = os.environ.get("PROCESS_SHIM")
WINE = os.environ.get("RDISCLM_WINE")
STANDIN = os.environ.get("RDISCLM_STANDIN")
COMMAND = [WINE, BINARY] if WINE else [BINARY]
SANITIZED = bool(os.environ.get("RDISCLM_SANITIZED"))

if not WINE:
    import pty

# How soon after an interrupt the run must have ended: a run that waits on
# does so for many seconds, and a loaded machine (or a sanitizer's exit)
# takes a while too. Under wine a blocked write is ended by the control
# handler after its grace.
PROMPTLY = 3.0 if WINE else 2.0
# The longest a run may take, its pause included, before the test gives up
# on it: well inside the time CTest gives the test.
RUN_DEADLINE = 40
ALARM = signal.SIGALRM  # the write guard's
# A midnight of the shim's clock (SHIM_CLOCK_START), in seconds since 1970.
DAY = 86_400 * 20_000

# The system's own words for each failure.
REASONS = {
    "full": "No space left on device",
    "pipe": "Broken pipe",
    "missing": "No such file or directory",
    "denied": "Permission denied",
    "format": "Exec format error",
    "too_large": "File too large",
    "io": "Input/output error",
    "not_a_directory": "Not a directory",
    "no_memory": "Cannot allocate memory",
    "too_many_files": "Too many open files",
    "too_many_files_in_system": "Too many open files in system",
    "loop": "Too many levels of symbolic links",
    "name_too_long": "File name too long",
    "overflow": "Value too large for defined data type",
    "invalid": "Invalid argument",
    "bad_descriptor": "Bad file descriptor",
    "no_child": "No child processes",
    "not_permitted": "Operation not permitted",
    "arguments_too_long": "Argument list too long",
    "no_process_left": "Resource temporarily unavailable",
}
# Under wine, wine's words for the failures its rows meet (a pattern each);
# for the others, whatever it says.
WINE_REASONS = {
    "full": "Disk full",
    "pipe": "Pipe not connected",
    "missing": "Path not found",
    "format": "Bad EXE format for .+",
}


def waits_on_the_real_clock(test):
    """Marks a table whose rows wait on the real clock nearly all the time
    (the normal run's pause, slow and blocked outputs, stops): CTest gives it
    none of its processors, so that it waits beside the tests that compute
    (tests/process/process_tables.py tells it)."""
    test.waits_on_the_real_clock = True
    return test


def table(fields, **defaults):
    """A table's row type: a named tuple of the row's name and fields (a
    string of names), the later ones optional with the defaults given."""
    names = ["name"] + fields.split()
    return collections.namedtuple("Row", names, defaults=[defaults[n] for n in names if n in defaults])


def source_line(path, needle):
    """The number of the first line of the program's source holding needle."""
    with open(os.path.join(SOURCE, path)) as f:
        for number, line in enumerate(f, 1):
            if needle in line:
                return number
    raise AssertionError(f"{needle!r} not in {path}")


# Where each routine's failing statement or call is, as a diagnostic names it.
VERSION_CLS = source_line("RUN/VERSION.cpp", 'run_command("CLS")')
VERSION_BANNER = source_line("RUN/VERSION.cpp", "check(write_formatted(BANNER")
VERSION_NOTICE = source_line("RUN/VERSION.cpp", "call(DISCLAIM)")
DISCLAIM_NOTICE = source_line("RUN/DISCLAIM.cpp", "check(write_formatted(statement))")
DISCLAIM_CLOCK = source_line("RUN/DISCLAIM.cpp", "TSTART = read_clock()")
DISCLAIM_WAIT = source_line("RUN/DISCLAIM.cpp", "wait_hundredths(")
MAIN_CALL = source_line("RUN/RDISCLM.cpp", "call(VERSION)")
MAIN_SET_UP = source_line("RUN/RDISCLM.cpp", "set_up()")
IN_THE_BANNER = [("VERSION", VERSION_BANNER), ("_MAIN", MAIN_CALL)]
IN_THE_NOTICE = [("DISCLAIM", DISCLAIM_NOTICE), ("VERSION", VERSION_NOTICE), ("_MAIN", MAIN_CALL)]


def windows_path(path):
    """The name a program under wine knows a Linux file by."""
    return "Z:" + os.path.abspath(path).replace("/", "\\")


# Every process a test started, so that whatever a failed test left running
# is ended with it.
STARTED = []


def kill(pid):
    """Ends pid and its process group (if it leads one) at once, if they are still there."""
    for send in (lambda: os.killpg(pid, signal.SIGKILL), lambda: os.kill(pid, signal.SIGKILL)):
        try:
            send()
        except (ProcessLookupError, PermissionError):
            pass


def start(env, command=None, **options):
    """Starts the binary (or command); returns once it has been executed or has failed."""
    proc = subprocess.Popen(command or COMMAND, env=env, **options)
    STARTED.append(proc.pid)
    return proc


def wait_for(pid, timeout=RUN_DEADLINE):
    """Waits for pid to end, at most timeout seconds: its status (a signal
    that ended it as its negative) and the CPU time it took. Still running
    by then, it is killed and the test fails."""
    deadline = time.monotonic() + timeout
    while True:
        ended, wait_status, usage = os.wait4(pid, os.WNOHANG)
        if ended:
            return os.waitstatus_to_exitcode(wait_status), usage.ru_utime + usage.ru_stime
        if time.monotonic() > deadline:
            kill(pid)
            os.wait4(pid, 0)
            raise AssertionError(f"the program still ran {timeout} s after the test began to wait for it; killed")
        time.sleep(0.01)


def read_notes(log):
    """Every note in the shim's log, in order, each split into its words
    (none where there is no log). A log the shim filled to its bound, ending
    the program there, fails the test: the program went on without end."""
    if not os.path.exists(log):
        return []
    with open(log) as f:
        notes = [line.split() for line in f]
    if notes and notes[-1] == ["full"]:
        raise AssertionError("the shim's log is full: the program went on without end, and the shim ended it")
    return notes


def finish(proc, timeout=RUN_DEADLINE):
    """Waits for proc to end, at most timeout seconds, reading what is left
    of its output and diagnostic; both, once it has ended."""
    try:
        return proc.communicate(timeout=timeout)
    except subprocess.TimeoutExpired:
        kill(proc.pid)
        proc.communicate()
        raise AssertionError(f"the program still ran {timeout} s after the test began to wait for it; "
                             f"killed") from None


def read_all(sources, act=None, timeout=RUN_DEADLINE):
    """Reads every one of sources to its end, at most timeout seconds (then
    the test fails); what each gave, by its descriptor. act(output) is
    called with what the first has given as output comes."""
    got = {source: b"" for source in sources}
    deadline = time.monotonic() + timeout
    while sources:
        if time.monotonic() > deadline:
            first = got[next(iter(got))]
            raise AssertionError(f"the output was still open after {timeout} s, having given {len(first)} bytes, "
                                 f"ending {first[-100:]!r}")
        for source in select.select(sources, [], [], 0.1)[0]:
            try:
                chunk = os.read(source, 65536)
            except OSError:  # a terminal is gone with its program
                chunk = b""
            got[source] += chunk
            if not chunk:
                sources = [s for s in sources if s != source]
        if act:
            act(got[next(iter(got))])
    return got


def collect(source, act=None, timeout=RUN_DEADLINE):
    """Reads source to its end, as read_all does; what it gave."""
    return read_all([source], act, timeout)[source]


def read_until(source, wanted, what, timeout=RUN_DEADLINE):
    """Reads source until what it gave holds wanted, at most timeout seconds
    (then the test fails, saying what it waited for); what it gave."""
    got = b""
    deadline = time.monotonic() + timeout
    while wanted not in got:
        if time.monotonic() > deadline:
            raise AssertionError(f"still waiting after {timeout} s for {what}, having read {got[-100:]!r}")
        if select.select([source], [], [], 0.1)[0]:
            chunk = os.read(source, 65536)
            if not chunk:
                raise AssertionError(f"the output ended before {what}, ending {got[-100:]!r}")
            got += chunk
    return got


def filled_pipe(non_blocking=False, room=0):
    """A pipe that takes nothing more until its reader reads, but for room
    bytes; returns the reader, the writer and how many bytes fill it (less
    the room). A pipe takes a write into the room left in its last page."""
    reader, writer = os.pipe()
    filled = fcntl.fcntl(writer, fcntl.F_GETPIPE_SZ) - room
    os.set_blocking(writer, False)
    for chunk in range(0, filled, 4096):
        os.write(writer, b"f" * min(4096, filled - chunk))
    os.set_blocking(writer, not non_blocking)
    return reader, writer, filled


def wait_until(condition, what, timeout=RUN_DEADLINE):
    """Waits until condition() holds, at most timeout seconds (then the test
    fails, saying what it waited for)."""
    deadline = time.monotonic() + timeout
    while not condition():
        if time.monotonic() > deadline:
            raise AssertionError(f"still waiting after {timeout} s for {what}")
        time.sleep(0.005)


def queued(reader):
    """How many bytes the pipe of reader holds."""
    return struct.unpack("i", fcntl.ioctl(reader, termios.FIONREAD, b"\0\0\0\0"))[0]


def no_queued_signals():
    """Leaves the run no queued signal of its user's (RLIMIT_SIGPENDING), as
    other processes' timers and queued signals may use them all up."""
    resource.setrlimit(resource.RLIMIT_SIGPENDING, (0, 0))


def stopped(pid):
    """Whether pid is stopped (by a signal), as the system tells."""
    with open(f"/proc/{pid}/stat") as f:
        return f.read().rsplit(")", 1)[1].split()[0] == "T"


# The shim's switches made of entries, each proved on its own.
ENTRIES = ("SHIM_FAIL", "SHIM_RAISE")

# What a run to its end showed: status, output, diagnostic, wall time and
# the CPU time it took.
Run = collections.namedtuple("Run", "status out err elapsed cpu")


class Moment(collections.namedtuple("Moment", "real program")):
    """A moment of a run as the shim notes it: by the real monotonic clock
    (time.monotonic()'s), and by the program's own, which the fast clock
    puts ahead by the sleeps it skipped: the part of the time between two
    moments that the program asked to sleep, which no load makes longer."""

    @property
    def skipped(self):
        return self.program - self.real


# What wine notes of the program's calls with RDISCLM_WINEDEBUG=RELAY (the
# calls tests/process/wine/make_prefix.in names, each as "<thread>:Call KERNEL32.<name>(<arguments>) ret=<caller>"
# and "<thread>:Ret  KERNEL32.<name>() retval=<value> ret=<caller>"): how a
# test sees a moment of the run under wine, as the shim shows it elsewhere.
RELAY = "-all,+relay"
WINE_CALL = re.compile(r"^([0-9a-f]+):(Call|Ret) +KERNEL32\.(\w+)\(([^)]*)\)(?: retval=([0-9a-f]+))? ret=([0-9a-f]+)$")


class WineNotes:
    """Standard error of a run under wine with RELAY, read as it comes: the
    program's own lines and wine's notes of its calls."""

    def __init__(self, source):
        self.source, self.text = source, b""

    def calls(self):
        """Each call noted so far: (thread, "Call" or "Ret", name, arguments, value, caller)."""
        return [match.groups() for match in map(WINE_CALL.match, self.text.decode(errors="replace").splitlines())
                if match]

    def lines(self):
        """What is not wine's: the lines written by the programs themselves."""
        return [line for line in self.text.decode(errors="replace").splitlines()
                if not re.match(r"^[0-9a-f]+:(Call|Ret|Starting) ", line) and "trace:relay:" not in line]

    def read_until(self, condition, what, timeout=RUN_DEADLINE):
        """Reads until condition(self) holds; at the end of standard error,
        or after timeout seconds, the test fails, saying what it waited for."""
        deadline = time.monotonic() + timeout
        while not condition(self):
            if time.monotonic() > deadline:
                raise AssertionError(f"waited {timeout} s for {what}")
            ready, _, _ = select.select([self.source], [], [], 0.1)
            if ready:
                chunk = os.read(self.source, 65536)
                if not chunk:
                    raise AssertionError(f"standard error ended before {what}, ending {self.lines()[-5:]}")
                self.text += chunk

    def read_to_end(self, output=None, timeout=RUN_DEADLINE):
        """Reads standard error to its end, and output (a descriptor) beside
        it, so that neither fills while the other is read; what output gave."""
        got = read_all([self.source] + ([output] if output is not None else []), timeout=timeout)
        self.text += got[self.source]
        return got.get(output, b"")

    def returned(self, name):
        """The values the calls of name returned, in order."""
        return [value for _, kind, called, _, value, _ in self.calls() if kind == "Ret" and called == name]

    def made_by_the_program(self, name, arguments):
        """Whether the program's own code (loaded where Windows programs are,
        at 0x140000000; wine's libraries are elsewhere) called name with
        arguments matching that pattern."""
        return any(kind == "Call" and called == name and re.fullmatch(arguments, given) and caller.startswith("14")
                   for _, kind, called, given, _, caller in self.calls())


def wine_process(group, path):
    """The pid of the process of group that wine runs the Windows program at
    path in (its command line begins with that name); None if there is none."""
    for entry in os.listdir("/proc"):
        try:
            with open(f"/proc/{entry}/stat") as f:
                in_group = int(f.read().rsplit(")", 1)[1].split()[2]) == group
            with open(f"/proc/{entry}/cmdline", "rb") as f:
                named = f.read().split(b"\0")[0].decode(errors="replace").strip() == path
        except (OSError, ValueError, IndexError):
            continue
        if in_group and named:
            return int(entry)
    return None


class Stage:
    """One row's own directory: the stand-in interpreter, what it notes about
    how it was called, and the shim's notes of each run."""

    def __init__(self, root, name):
        self.root = root
        self.dir = os.path.join(root, name)
        os.makedirs(self.dir)
        self.calls = os.path.join(self.dir, "calls")
        self.log = os.path.join(self.dir, "shim")  # the latest run's notes
        self.runs = 0
        # The faults asked of the shim, by the log of the run that asked for
        # them, not yet seen made.
        self.asked = {}
        if WINE:
            self.interpreter = self.standin_with_a_blank()
        else:
            # Also notes the signals it was started with, what it ignores and
            # what it holds back, read by the shell itself before it starts
            # anything (a shell holds signals back around its own children).
            self.signals = os.path.join(self.dir, "signals")
            self.interpreter = self.script(
                "cmd", f'while read -r name value; do case $name in SigBlk:|SigIgn:) '
                       f'echo "$name $value" >> "{self.signals}";; esac; done < /proc/$$/status\n'
                       f'printf "%s|" "$@" >> "{self.calls}"; echo >> "{self.calls}"')

    def standin_with_a_blank(self):
        """The stand-in interpreter, copied once into a folder of the test's
        root whose name has a blank in it: the program must quote the
        interpreter's path on its command line, or the stand-in sees part of
        it as a first argument."""
        path = os.path.join(self.root, "stand in", "cmd.exe")
        if not os.path.exists(path):
            os.makedirs(os.path.dirname(path))
            shutil.copyfile(STANDIN, path)
        return windows_path(path)

    def script(self, name, body):
        """An executable shell script in the stage; its path."""
        path = os.path.join(self.dir, name)
        with open(path, "w") as f:
            f.write(f"#!/bin/sh\n{body}\n")
        os.chmod(path, 0o755)
        return path

    def env(self, real_sleeps=False, shim=None, **changes):
        """The environment of a run: the tests' own, COMSPEC naming the
        stand-in, then changes (None removes a variable). The program's
        sleeps take no real time (the fast clock, SHIM_FAST_CLOCK) unless
        real_sleeps, for a run whose point needs them; it cannot tell the
        difference, and the pause's own rule is the unit tests' and a few
        real-time rows'. With the fast clock, with shim, or with changes that
        switch the shim (SHIM_...), the shim is preloaded and its notes of
        this run kept in a file of their own; shim=False keeps it out, and
        the fast clock with it, for a run that ends before it would sleep and
        must have no descriptor of the shim's. Under wine every run sleeps
        for real."""
        env = {k: v for k, v in os.environ.items() if k != "COMSPEC"}
        env["COMSPEC"] = self.interpreter
        if WINE:
            env["STANDIN_LOG"] = windows_path(self.calls)
        elif not real_sleeps and shim is not False:
            changes = dict(SHIM_FAST_CLOCK=1, **changes)
        if not WINE and shim is not False and (shim or any(k.startswith("SHIM_") for k in changes)):
            asan = os.environ.get("ASAN_OPTIONS")
            self.runs += 1
            self.log = os.path.join(self.dir, f"shim{self.runs}")
            env.update(LD_PRELOAD=SHIM, SHIM_LOG=self.log,
                       ASAN_OPTIONS=(asan + ":" if asan else "") + "verify_asan_link_order=0")
            faults = {k: v for k, v in changes.items() if k.startswith("SHIM_") and v is not None}
            if faults:
                self.asked[self.log] = faults
        env.update({k: str(v) if v is not None else None for k, v in changes.items()})
        return {k: v for k, v in env.items() if v is not None}

    def assert_injected(self):
        """Each fault asked of the shim since the last look was made: the shim
        noted it ("inject SHIM_...", and each entry of SHIM_FAIL and
        SHIM_RAISE as given). A row whose fault never happened tests nothing
        it says."""
        asked, self.asked = self.asked, {}
        for log, faults in asked.items():
            notes = read_notes(log)
            made = {note[1] for note in notes if note[0] == "inject"}
            made |= {f"{note[1]}={note[2]}" for note in notes if note[0] == "inject" and note[1] in ENTRIES}
            # The fast clock is proved by every sleep: none slept for real
            # (a run that never sleeps has nothing to skip).
            slept = [note for note in notes if note[0] == "pselect" and note[1] != "-" and float(note[1]) > 0
                     and note[2] == "0" and note[3] != "skipped"]
            if not slept:
                made.add("SHIM_FAST_CLOCK")
            asked_for = {f"{k}={entry}": f"{k}={entry}" for k, v in faults.items() if k in ENTRIES
                         for entry in str(v).split()}
            asked_for.update({k: f"{k}={v}" for k, v in faults.items() if k not in ENTRIES})
            missing = [shown for proof, shown in asked_for.items() if proof not in made]
            if missing:
                refused = "".join(f"; {' '.join(note)}" for note in notes if note[0] == "refused")
                raise AssertionError(f"the shim was asked for {', '.join(missing)} but never made that fault "
                                     f"(its notes: {log}{refused})")

    def run(self, env, stdout=subprocess.PIPE, timeout=RUN_DEADLINE, **options):
        """One run to its end, its output read as it comes. A run still going
        after timeout is killed, and the test fails; so does one that was
        asked for a fault the shim did not make."""
        started = time.monotonic()
        proc = start(env, stdout=stdout, stderr=subprocess.PIPE, **options)
        out_fd, err_fd = proc.stdout.fileno() if proc.stdout else None, proc.stderr.fileno()
        try:
            read = read_all([fd for fd in (out_fd, err_fd) if fd is not None], timeout=timeout)
        finally:
            for stream in (proc.stdout, proc.stderr):
                if stream:
                    stream.close()
        status, cpu = wait_for(proc.pid, max(1.0, started + timeout - time.monotonic()))
        self.assert_injected()
        return Run(status, read.get(out_fd, b""), read[err_fd], time.monotonic() - started, cpu)

    def on_terminal(self, env, before_exec=None, stderr=None, stdout=None):
        """Starts the program on a terminal of its own, whose Ctrl-C becomes
        SIGINT; returns its pid and the terminal's other end. stderr and
        stdout name files for standard error and output instead of the
        terminal."""
        pid, master = pty.fork()
        if pid == 0:
            try:
                # Raw output, so that the terminal passes CR LF through as it
                # is; and a Ctrl-C that leaves alone what the program wrote
                # before it: by default the terminal throws away what its
                # other end has not yet taken in, which now and then is the
                # whole screen up to the pause.
                attrs = termios.tcgetattr(0)
                attrs[1] &= ~termios.OPOST
                attrs[3] |= termios.NOFLSH
                termios.tcsetattr(0, termios.TCSANOW, attrs)
                for fd, path in ((2, stderr), (1, stdout)):
                    if path:
                        os.dup2(os.open(path, os.O_WRONLY | os.O_CREAT, 0o600), fd)
                if before_exec:
                    before_exec()
                os.execve(BINARY, [BINARY], env)
            finally:
                os._exit(127)
        STARTED.append(pid)
        return pid, master

    def interpreter_calls(self):
        """The interpreter's arguments at each of its starts, "|" after each."""
        if not os.path.exists(self.calls):
            return []
        with open(self.calls) as f:
            return f.read().splitlines()

    def noted(self, event):
        """What the shim noted of each event of this kind in the latest run,
        in order."""
        return [fields for _, *fields in self.noted_of(event)]

    def noted_of(self, *events):
        """What the shim noted of each event of these kinds in the latest
        run, in order, each note with its event first."""
        return [note for note in self.notes() if note[0] in events]

    def notes(self):
        """Every note of the latest run, in order, each split into its
        words (see read_notes)."""
        return read_notes(self.log)

    def readings(self):
        """The program's readings of the time of day in the latest run, as
        the shim noted them: for each, the time of day it was given and the
        moment it was made at by the program's monotonic clock (the real
        one, but with the fast clock), both in seconds."""
        return [(float(day), float(moments[-1])) for day, *moments in self.noted("clock") if day != "failed"]

    def pause(self):
        """How long the pause lasted by the program's own readings: from its
        first reading of the clock to its last, by its monotonic clock."""
        readings = self.readings()
        if len(readings) < 2:
            raise AssertionError(f"the program read the clock {len(readings)} times: no pause")
        return readings[-1][1] - readings[0][1]

    def asleep_in_the_pause(self):
        """How long the program slept in the pause of the latest run: for
        each sleep between its first and last reading of the clock, the
        shorter of what it asked for and how long the sleep lasted. A busy
        machine makes a sleep end late, and the program's steps between its
        sleeps long, which this leaves out; a program that sleeps too long
        sleeps too long here too."""
        notes = self.notes()
        readings = [i for i, note in enumerate(notes) if note[0] == "clock" and note[1] != "failed"]
        if len(readings) < 2:
            raise AssertionError(f"the program read the clock {len(readings)} times: no pause")
        return sum(min(float(note[1]), float(note[4])) for note in notes[readings[0]:readings[-1]]
                   if note[0] == "pselect" and note[1] != "-" and note[3] != "refused")

    def raised(self):
        """When the shim raised its signal in the latest run (a Moment)."""
        moments = [Moment(float(note[-2]), float(note[-1])) for note in self.noted("inject")
                   if note[0] == "SHIM_RAISE"]
        if not moments:
            raise AssertionError("the shim raised no signal")
        return moments[0]

    def handled(self, number):
        """When the signal first reached the program's handler in the latest
        run (a Moment)."""
        moments = [Moment(float(real), float(program)) for n, real, program in self.noted("signal") if int(n) == number]
        if not moments:
            raise AssertionError(f"signal {number} never reached the program's handler")
        return moments[0]

    def ended(self):
        """When the program of the latest run exited (a Moment)."""
        moments = self.noted("exit")
        if not moments:
            raise AssertionError("the shim noted no exit")
        return Moment(float(moments[-1][-2]), float(moments[-1][-1]))


class ProcessTest(unittest.TestCase):
    """Each test a table: rows(table, check) runs check(row) for every row,
    one after another, each a subtest named by the row and given a stage of
    its own (self.stage)."""

    def setUp(self):
        self.root = tempfile.TemporaryDirectory()
        self.addCleanup(self.root.cleanup)
        self.stages = []
        del STARTED[:]
        self.addCleanup(self.end_started)
        self.addCleanup(self.all_injected)
        self.stage = self.new_stage()

    def new_stage(self):
        stage = Stage(self.root.name, f"stage{len(self.stages) + 1}")
        self.stages.append(stage)
        return stage

    def all_injected(self):
        """The faults of the runs a test made other than by Stage.run were made."""
        for stage in self.stages:
            stage.assert_injected()

    @staticmethod
    def end_started():
        """Ends whatever the test started and left running (after a failure)."""
        for pid in STARTED:
            kill(pid)

    def rows(self, rows, check):
        names = [row.name for row in rows]
        self.assertEqual(len(set(names)), len(names), "each row has a name of its own")
        for row in rows:
            with self.subTest(row.name):
                self.stage = self.new_stage()
                try:
                    check(row)
                except BaseException:
                    self.stage.asked.clear()  # the row has failed already
                    raise
                # The faults of runs made other than by Stage.run.
                self.stage.assert_injected()

    def assertScreen(self, output, expected, message="the screen"):
        """output is expected, byte for byte; if not, the failure shows where
        they differ, line by line."""
        if output != expected:
            self.fail(f"{message} differs from what was expected ({len(output)} bytes, expected "
                      f"{len(expected)}):\n{difference(output, expected)}")

    def assertDiagnostic(self, stderr, message, routines):
        """stderr is the diagnostic for message (where "{full}" and the like
        stand for the system's words for that failure) in routines, innermost
        first, each with the line of its failing statement or call; no line
        reaches column 80 but one of a single word too long for any line.
        Each line break stands for one blank: the lines joined again with one
        are the message and its traceback, every blank in them kept."""
        text = stderr.decode()
        self.assertTrue(text.startswith("\r\n") and text.endswith("\r\n"), text)
        lines = text.split("\r\n")
        self.assertTrue(all(len(line) < 80 or " " not in line for line in lines), text)
        self.assertFalse(any("\r" in line or "\n" in line for line in lines), "a CR or LF inside a line")
        (routine, line), *callers = routines
        expected = f"{message} in {routine} at line {line}" + "".join(
            f" Called by {name} at line {number}" for name, number in callers)
        pattern = re.escape(expected)
        for key, words in REASONS.items():
            pattern = pattern.replace(re.escape("{" + key + "}"),
                                      WINE_REASONS.get(key, ".+") if WINE else re.escape(words))
        self.assertRegex(text[len("\r\n"):-len("\r\n")].replace("\r\n", " "), "^" + pattern + "$")
