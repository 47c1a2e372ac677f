"""The real rdisclm binary, run as a user runs it, with COMSPEC naming a
stand-in interpreter that only notes how it was called.

With RDISCLM_WINE set, the binary is the Windows build, run under wine
through that script, and the stand-in is the small program RDISCLM_STANDIN."""

import fcntl
import itertools
import os
import re
import concurrent.futures
import select
import shutil
import signal
import subprocess
import tempfile
import threading
import time
import unittest

# The screen of a normal run, kept once for all the tests as data, and the
# pause its waiting line announces (seconds), which every length and bound of
# the pause below is made of.
from expected_screen import CRLF, PART, WRITES, NORMAL_RUN, UP_TO_PAUSE, PAUSE, first_of, position, record_at, \
    difference

BINARY = os.environ["RDISCLM_BINARY"]
SOURCE = os.environ["RDISCLM_SOURCE"]
SHIM = os.environ.get("PROCESS_SHIM")
WINE = os.environ.get("RDISCLM_WINE")
STANDIN = os.environ.get("RDISCLM_STANDIN")
NOWAIT_PIPE = os.environ.get("RDISCLM_NOWAIT_PIPE")
COMMAND = [WINE, BINARY] if WINE else [BINARY]
# How soon after an interrupt the run must have ended: a run that waits on
# does so for many seconds, and a loaded machine (or a sanitizer's exit)
# takes a while too. Under wine a blocked write is ended by the control
# handler after its grace.
PROMPTLY = 3.0 if WINE else 2.0
# The most clock readings the pause may take: one after each whole second
# and a few at the end, a few more where the program was held up between its
# two readings (on a busy machine); a loop that sleeps a hundredth at a time
# makes a hundred a second, one that spins millions.
FEW_READINGS = PAUSE + 10
# The shortest pause a run may show: as long as announced, to the hundredth
# the clock reads in.
SHORTEST_PAUSE = PAUSE - 0.01

# A program forked while a script is open for writing holds it open until
# it execs, and meanwhile the script cannot be run ("Text file busy"). The
# rows of a table run side by side in threads, so scripts are written, and
# programs started up to their exec, one at a time.
STARTING = threading.Lock()


def write_program(path, content):
    """Writes an executable file that another run may start at once."""
    with STARTING:
        with open(path, "wb") as f:
            f.write(content)
        os.chmod(path, 0o755)
    return path


# Every process a test started, so that whatever a failed test left running
# is ended with it.
STARTED = []
# The longest a run may take, its pause included, before the test gives up
# on it: well inside the time the test itself is given.
RUN_DEADLINE = PAUSE + 30


def start(env, **options):
    """Starts the binary; returns once it has been executed (or has failed)."""
    with STARTING:
        proc = subprocess.Popen(COMMAND, env=env, **options)
    STARTED.append(proc.pid)
    return proc


def kill(pid):
    """Ends pid and its process group (if it leads one) at once, if they are still there."""
    for send in (lambda: os.killpg(pid, signal.SIGKILL), lambda: os.kill(pid, signal.SIGKILL)):
        try:
            send()
        except (ProcessLookupError, PermissionError):
            pass


def wait_for(pid, timeout=RUN_DEADLINE):
    """Waits for pid to end, at most timeout seconds; its wait status and
    resource usage. Still running by then, it is killed and the test fails."""
    deadline = time.monotonic() + timeout
    while True:
        ended, wait_status, usage = os.wait4(pid, os.WNOHANG)
        if ended:
            return wait_status, usage
        if time.monotonic() > deadline:
            kill(pid)
            os.wait4(pid, 0)
            raise AssertionError(f"the program still ran {timeout} s after the test began to wait for it; killed")
        time.sleep(0.01)


if not WINE:
    import pty
    import resource
    import termios

# The system's own words for each failure; under wine, whatever it says.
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
}


ALARM = signal.SIGALRM  # the write guard's


def source_line(path, needle):
    """The number of the first line of the program's source holding needle."""
    with open(os.path.join(SOURCE, path)) as f:
        for number, line in enumerate(f, 1):
            if needle in line:
                return number
    raise AssertionError(f"{needle!r} not in {path}")


VERSION_CLS = source_line("RUN/VERSION.cpp", 'run_command("CLS")')
VERSION_BANNER = source_line("RUN/VERSION.cpp", "check(write_formatted(BANNER")
VERSION_NOTICE = source_line("RUN/VERSION.cpp", "call(DISCLAIM)")
DISCLAIM_NOTICE = source_line("RUN/DISCLAIM.cpp", "check(write_formatted(statement))")
DISCLAIM_CLOCK = source_line("RUN/DISCLAIM.cpp", "TSTART = read_clock()")
DISCLAIM_WAIT = source_line("RUN/DISCLAIM.cpp", "wait_hundredths(")
MAIN_CALL = source_line("RUN/RDISCLM.cpp", "call(VERSION)")
MAIN_SET_UP = source_line("RUN/RDISCLM.cpp", "set_up()")


def windows_path(path):
    """The name a program under wine knows a Linux file by."""
    return "Z:" + os.path.abspath(path).replace("/", "\\")


def standin_with_a_blank(root):
    """The stand-in interpreter, copied once into a folder of root whose name
    has a blank in it: the program must quote the interpreter's path on its
    command line, or the stand-in sees part of it as a first argument."""
    path = os.path.join(root, "stand in", "cmd.exe")
    with STARTING:
        if not os.path.exists(path):
            os.makedirs(os.path.dirname(path))
            shutil.copyfile(STANDIN, path)
    return windows_path(path)


LOGS = {}  # each stage, by the path of each shim log it gave a run


class Stage:
    """One run's own directory: the stand-in interpreter, what it notes about
    how it was called, and the shim's notes. Runs made side by side each have
    one of their own."""

    def __init__(self, root, name):
        self.dir = os.path.join(root, name)
        os.makedirs(self.dir)
        self.calls = os.path.join(self.dir, "calls")
        # The shim's notes of the latest run; each run has its own file.
        self.log = os.path.join(self.dir, "shim")
        self.runs = itertools.count(1)
        # The faults asked of the shim, by the log of the run that asked for
        # them, not yet seen injected.
        self.asked = {}
        if WINE:
            self.interpreter = standin_with_a_blank(root)
        else:
            # Also notes the signals it was started with, what it ignores and
            # what it holds back, read by the shell itself before it starts
            # anything (a shell holds signals back around its own children).
            self.signals = os.path.join(self.dir, "signals")
            self.interpreter = self.script(
                "cmd", f'while read -r name value; do case $name in SigBlk:|SigIgn:) '
                       f'echo "$name $value" >> "{self.signals}";; esac; done < /proc/$$/status\n'
                       f'printf "%s|" "$@" >> "{self.calls}"; echo >> "{self.calls}"')

    def script(self, name, body):
        return write_program(os.path.join(self.dir, name), f"#!/bin/sh\n{body}\n".encode())

    def env(self, shim=False, **changes):
        """The environment of a run. With shim, or with changes that switch
        the fault-injection shim (SHIM_...), the shim is preloaded and its
        notes kept here."""
        env = {k: v for k, v in os.environ.items() if k != "COMSPEC"}
        env["COMSPEC"] = self.interpreter
        if WINE:
            env["STANDIN_LOG"] = windows_path(self.calls)
        if shim or any(k.startswith("SHIM_") for k in changes):
            asan = os.environ.get("ASAN_OPTIONS")
            self.log = os.path.join(self.dir, f"shim{next(self.runs)}")
            LOGS[self.log] = self
            env.update(LD_PRELOAD=SHIM, SHIM_LOG=self.log,
                       ASAN_OPTIONS=(asan + ":" if asan else "") + "verify_asan_link_order=0")
            faults = {k: v for k, v in changes.items() if k.startswith("SHIM_") and v is not None}
            if faults:
                self.asked[self.log] = faults
        env.update({k: str(v) if v is not None else None for k, v in changes.items()})
        return {k: v for k, v in env.items() if v is not None}

    def assert_injected(self):
        """Each fault asked of the shim since the last look was made: the shim
        noted it ("inject SHIM_..."). A row whose fault never happened tests
        nothing it says. Checked after every run by the helpers that run the
        program, and after every row and test for the runs made otherwise."""
        asked, self.asked = self.asked, {}
        for log, faults in asked.items():
            made = set()
            if os.path.exists(log):
                with open(log) as f:
                    made = {line.split()[1] for line in f if line.startswith("inject ")}
            missing = [f"{k}={v}" for k, v in faults.items() if k not in made]
            if missing:
                raise AssertionError(f"the shim was asked for {', '.join(missing)} but never made that fault "
                                     f"(its notes: {log})")

    def interpreter_calls(self):
        if not os.path.exists(self.calls):
            return []
        with open(self.calls) as f:
            return f.read().splitlines()

    def interpreter_signals(self):
        """For each start of the interpreter in turn, the signals it ignored
        ("SigIgn") and held back ("SigBlk")."""
        if not os.path.exists(self.signals):
            return []
        with open(self.signals) as f:
            fields = f.read().split()
        # The C library keeps two signals below SIGRTMIN for itself.
        numbers = [n for n in range(1, 65) if n < 32 or n >= signal.SIGRTMIN]
        return [(name.rstrip(":"), {n for n in numbers if int(mask, 16) >> (n - 1) & 1})
                for name, mask in zip(fields[::2], fields[1::2])]

    def noted(self, event):
        """What the shim noted of each event of this kind in the latest run,
        in order."""
        if not os.path.exists(self.log):
            return []
        with open(self.log) as f:
            return [line.split()[1:] for line in f if line.split()[0] == event]

    def readings(self):
        """The program's readings of the time of day in the latest run, as
        the shim noted them: for each, the time of day it was given and the
        real (monotonic) time it was made at, both in seconds."""
        return [(float(day), float(real)) for day, real in self.noted("clock") if day != "failed"]

    def raised(self):
        """When (in monotonic seconds) the shim raised its signal in the latest run."""
        moments = [float(note[2]) for note in self.noted("inject")
                   if note[0] in ("SHIM_RAISE_BEFORE", "SHIM_RAISE_AFTER", "SHIM_RAISE_DURING")]
        if not moments:
            raise AssertionError("the shim raised no signal")
        return moments[0]

    def deliveries(self):
        """The signals that reached the program's handlers in the latest run,
        in order: a set of the signals it handles (the shim notes them as it
        installs each handler), and for each coming its number."""
        return {int(n) for n, in self.noted("handler")}, [int(n) for n, _ in self.noted("signal")]

    def ended(self):
        """When (in monotonic seconds) the program of the latest run exited."""
        moments = self.noted("exit")
        if not moments:
            raise AssertionError("the shim noted no exit")
        return float(moments[-1][0])

    def slow_tries(self):
        """Each try of a slow write in the latest run, in order: the signal that
        cut it short (None where it got through) and how long it took."""
        tries, came = [], []
        with open(self.log) as f:
            for fields in map(str.split, f):
                if fields[0] == "signal" and int(fields[1]) != signal.SIGCHLD:  # the interpreter's end, before any write
                    came.append(int(fields[1]))
                elif fields[:2] == ["inject", "SHIM_SLOW_WRITES"]:
                    if fields[3] == "interrupted" and len(came) != 1:
                        raise AssertionError(f"a slow write cut short by {came or 'no signal'}")
                    tries.append((came[0] if fields[3] == "interrupted" else None, float(fields[4])))
                    came = []
        return tries

    def pause(self):
        """How long the pause lasted by the program's own readings: from its
        first reading of the clock to its last, in real time."""
        readings = self.readings()
        if len(readings) < 2:
            raise AssertionError(f"the program read the clock {len(readings)} times: no pause")
        return readings[-1][1] - readings[0][1]


def reap(proc, timeout=RUN_DEADLINE):
    """Waits for proc to end (at most timeout seconds); its status, and the
    CPU time it took."""
    wait_status, usage = wait_for(proc.pid, timeout)
    proc.returncode = os.waitstatus_to_exitcode(wait_status)
    return proc.returncode, usage.ru_utime + usage.ru_stime


class Run:
    """What run_timed saw of a run."""

    def __init__(self, status, out, err, elapsed, cpu):
        self.status, self.out, self.err, self.elapsed, self.cpu = status, out, err, elapsed, cpu


class ProcessTest(unittest.TestCase):
    def setUp(self):
        self.root = tempfile.TemporaryDirectory()
        self.addCleanup(self.root.cleanup)
        self.stages = itertools.count(1)  # next() on it is one step, also from threads
        self.made = []  # every stage of the test
        self.case = threading.local()  # the stages of the row a thread runs
        del STARTED[:]
        self.addCleanup(self.end_started)
        self.addCleanup(self.all_injected)
        self.stage = self.new_stage()
        self.interpreter = self.stage.interpreter

    def new_stage(self):
        stage = Stage(self.root.name, f"run{next(self.stages)}")
        self.made.append(stage)
        getattr(self.case, "stages", []).append(stage)
        return stage

    def all_injected(self):
        for stage in self.made:
            stage.assert_injected()

    @staticmethod
    def end_started():
        """Ends whatever the test started and left running (after a failure)."""
        for pid in STARTED:
            kill(pid)

    # The first stage's, for the tests that make one run at a time.
    def script(self, name, body):
        return self.stage.script(name, body)

    def env(self, **changes):
        return self.stage.env(**changes)

    def interpreter_calls(self):
        return self.stage.interpreter_calls()

    def each_at_once(self, cases, check):
        """Calls check(*case) for every case at the same time (most of a run is
        its pause), each in a thread of its own, then reports each
        case as a subtest named by its first field."""
        def row(*case):
            self.case.stages = []
            try:
                check(*case)
            except BaseException:
                for stage in self.case.stages:  # the row has failed already
                    stage.asked.clear()
                raise
            for stage in self.case.stages:
                stage.assert_injected()

        with concurrent.futures.ThreadPoolExecutor(len(cases)) as pool:
            results = [pool.submit(row, *case) for case in cases]
        for case, result in zip(cases, results):
            with self.subTest(case[0]):
                result.result()

    @staticmethod
    def injected(env):
        """The faults env asked of the shim were made (see Stage.assert_injected)."""
        stage = LOGS.get(env.get("SHIM_LOG"))
        if stage:
            stage.assert_injected()

    def run_timed(self, env, stdout=subprocess.PIPE, timeout=RUN_DEADLINE, **options):
        """One run to its end: status, output, diagnostic, wall time and the
        CPU time it took. A run still going after timeout is killed, and the
        test fails."""
        started = time.monotonic()
        proc = start(env, stdout=stdout, stderr=subprocess.PIPE, **options)
        out_fd, err_fd = proc.stdout.fileno() if proc.stdout else None, proc.stderr.fileno()
        read = self.read_all([fd for fd in (out_fd, err_fd) if fd is not None], timeout)
        for stream in (proc.stdout, proc.stderr):
            if stream:
                stream.close()
        status, cpu = reap(proc, max(1.0, started + timeout - time.monotonic()))
        self.injected(env)
        return Run(status, read.get(out_fd, b""), read[err_fd], time.monotonic() - started, cpu)

    @staticmethod
    def read_all(sources, timeout):
        """Reads every one of sources to its end, at most timeout seconds; what
        each gave, by its descriptor."""
        got = {source: b"" for source in sources}
        deadline = time.monotonic() + timeout
        while sources:
            if time.monotonic() > deadline:
                raise AssertionError(f"the program's output was still open after {timeout} s")
            ready, _, _ = select.select(sources, [], [], 0.1)
            for source in ready:
                chunk = os.read(source, 65536)
                if chunk:
                    got[source] += chunk
                else:
                    sources = [s for s in sources if s != source]
        return got

    def run_binary(self, env, stdout=subprocess.PIPE, timeout=RUN_DEADLINE, **options):
        with start(env, stdout=stdout, stderr=subprocess.PIPE, **options) as proc:
            out, err = self.finish(proc, timeout)
        self.injected(env)
        return subprocess.CompletedProcess(COMMAND, proc.returncode, out, err)

    def assertScreen(self, output, expected, message="the screen"):
        """output is expected, byte for byte; if not, the failure shows where
        they differ, line by line."""
        if output != expected:
            self.fail(f"{message} differs from what was expected ({len(output)} bytes, expected "
                      f"{len(expected)}):\n{difference(output, expected)}")

    def on_terminal(self, env, before_exec=None, stderr=None, stdout=None):
        """Starts the program on a terminal of its own, whose Ctrl-C becomes
        SIGINT; returns its pid and the terminal's other end. stderr and
        stdout name files for standard error and output instead of the
        terminal."""
        # The child closes its end of this pipe as it executes (or exits).
        executed, executing = os.pipe()
        with STARTING:
            pid, master = pty.fork()
            if pid == 0:
                os.close(executed)
            else:
                os.close(executing)
                os.read(executed, 1)
                os.close(executed)
        if pid:
            STARTED.append(pid)
        if pid == 0:
            try:
                # Raw output, so that the terminal passes CR LF through as it is.
                attrs = termios.tcgetattr(0)
                attrs[1] &= ~termios.OPOST
                termios.tcsetattr(0, termios.TCSANOW, attrs)
                for fd, path in ((2, stderr), (1, stdout)):
                    if path:
                        os.dup2(os.open(path, os.O_WRONLY | os.O_CREAT, 0o600), fd)
                if before_exec:
                    before_exec()
                os.execve(BINARY, [BINARY], env)
            finally:
                os._exit(127)
        return pid, master

    @staticmethod
    def collect(source, act=None, timeout=RUN_DEADLINE):
        """Reads source to its end; act(output) is called as output comes. Still
        open after timeout seconds, the test fails."""
        output = b""
        deadline = time.monotonic() + timeout
        while True:
            if time.monotonic() > deadline:
                raise AssertionError(f"the output was still open after {timeout} s, having given "
                                     f"{len(output)} bytes, ending {output[-100:]!r}")
            ready, _, _ = select.select([source], [], [], 0.1)
            if ready:
                try:
                    chunk = os.read(source, 4096)
                except OSError:  # the terminal is gone with the program
                    break
                if not chunk:
                    break
                output += chunk
            if act:
                act(output)
        return output

    @staticmethod
    def once_paused(action):
        """An act for collect() that calls action() once, as soon as the output
        has come to the pause; returns it and a list that holds True once it
        has."""
        done = []

        def act(output):
            if not done and output.startswith(UP_TO_PAUSE):
                action()
                done.append(True)

        return act, done

    @staticmethod
    def finish(proc, timeout=RUN_DEADLINE):
        """Waits for proc to end, at most timeout seconds, reading what is
        left of its output and diagnostic."""
        try:
            return proc.communicate(timeout=timeout)
        except subprocess.TimeoutExpired:
            kill(proc.pid)
            proc.communicate()
            raise AssertionError(f"the program still ran {timeout} s after the test began to wait for it; "
                                 f"killed") from None

    def exit_status(self, pid):
        wait_status, _ = wait_for(pid)
        self.assertTrue(os.WIFEXITED(wait_status), "ends by exiting, not by a signal")
        return os.WEXITSTATUS(wait_status)

    @staticmethod
    def kill_noted(pid_file):
        """Ends the process whose pid is in pid_file, if it still runs."""
        if os.path.exists(pid_file):
            with open(pid_file) as f:
                kill(int(f.read()))

    def filled_pipe(self, non_blocking=False):
        """A pipe that takes nothing more until its reader reads; returns the
        reader, the writer and how many bytes fill it."""
        reader, writer = os.pipe()
        os.set_blocking(writer, False)
        filled = 0
        try:
            while True:
                filled += os.write(writer, b"f" * 4096)
        except BlockingIOError:
            pass
        os.set_blocking(writer, not non_blocking)
        return reader, writer, filled

    def assertDiagnostic(self, stderr, message, routines):
        """stderr is the diagnostic for message (where "{full}" and the like
        stand for the system's words for that failure) in routines, innermost
        first, each with the line of its failing statement or call; no line
        reaches column 80 but one of a single word too long for any line."""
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
            pattern = pattern.replace(re.escape("{" + key + "}"), ".+" if WINE else re.escape(words))
        self.assertRegex(" ".join(text.split()), "^" + pattern + "$")


    def test_normal_run(self):
        shim = not WINE
        run = self.run_timed(self.env(shim=shim))
        self.assertEqual(run.status, 0, run.err)
        self.assertEqual(run.err, b"")
        self.assertScreen(run.out, NORMAL_RUN)
        self.assertEqual(self.interpreter_calls(), ["/c|CLS|", "/c|CLS|"],
                         "the interpreter's arguments (under wine its path has a blank in it)")
        self.assertGreaterEqual(run.elapsed, SHORTEST_PAUSE, "the notice stays as long as its waiting line says")
        if shim:  # seen through the C library
            self.assertEqual([int(size) for size, _ in self.stage.noted("write")], [len(w) for w in WRITES],
                             "one write per record")
            self.assertGreaterEqual(self.stage.pause(), SHORTEST_PAUSE,
                                    "the notice stays as long as its waiting line says")
            # Each write's guard is disarmed once it is over: none fires in
            # the pause, nor anywhere else, as no write takes long.
            handled, came = self.stage.deliveries()
            self.assertIn(signal.SIGALRM, handled, "the shim sees the guard's signal come")
            self.assertNotIn(signal.SIGALRM, came, "the guard fired")
            # A sleep to each whole second and one to the end: about one
            # reading a second, where a busy loop makes millions.
            self.assertTrue(2 <= len(self.stage.noted("clock")) <= FEW_READINGS, len(self.stage.noted("clock")))

    def test_clock_changes(self):
        # The pause ends at the first reading as long as announced on, or
        # earlier than the first one; so a change of the clock ends it early,
        # never late, and real time bounds it where the clock stands still or
        # goes back by less than has passed. It sleeps all the while: a pause
        # of a busy loop would take as much CPU. Each change comes a few
        # seconds into the pause, where it ends the pause well before its end.
        lord_howe = "<+1030>-10:30<+11>-11,M10.1.0,M4.1.0"  # summer time: 30 minutes on
        troll = "<+00>0<+02>-2,M3.5.0/1,M10.5.0/3"  # two hours on
        day = 86_400 * 20_000
        cases = [
            ("steps_forward_400_s", dict(SHIM_CLOCK_STEP="3:400"), 2.9, 4.5),
            ("set_back_200_s", dict(SHIM_CLOCK_STEP="3:-200"), 2.9, 4.5),
            ("set_back_2_s", dict(SHIM_CLOCK_STEP="3:-2"), SHORTEST_PAUSE, PAUSE + 1),
            ("summer_time_in_lord_howe", dict(TZ=lord_howe, SHIM_CLOCK_START=1791041400 - 2.75), 2.7, 3.7),
            ("summer_time_in_troll", dict(TZ=troll, SHIM_CLOCK_START=1774746000 - 2.75), 2.7, 3.7),
            ("midnight", dict(TZ="UTC0", SHIM_CLOCK_START=day - 3.25), 3.2, 4.2),
            ("stands_still_on_a_whole_second", dict(SHIM_CLOCK_RATE=0, SHIM_CLOCK_START=day), SHORTEST_PAUSE,
             PAUSE + 1),
            ("stands_still_just_before_a_whole_second", dict(SHIM_CLOCK_RATE=0, SHIM_CLOCK_START=day - 0.004),
             SHORTEST_PAUSE, PAUSE + 1),
            # A tick a second: a second less than the pause at least, by where
            # in its second the first one fell.
            ("ticks_in_whole_seconds", dict(SHIM_CLOCK_TICK=1), PAUSE - 1, PAUSE + 1),
            # A clock that moves in hundredths gives two equal readings one
            # just after the other, and one in the same second after a sleep
            # a continue cut short: neither is a clock that stands still, so
            # the next sleep still ends at midnight, half a second in.
            ("hundredths_read_twice_before_midnight", dict(TZ="UTC0", SHIM_CLOCK_START=day - 0.5,
                                                           SHIM_CLOCK_TICK=0.01), 0.45, 0.75),
            ("hundredths_continued_within_a_second_before_midnight",
             dict(TZ="UTC0", SHIM_CLOCK_START=day - 0.5, SHIM_CLOCK_TICK=0.01, SHIM_RAISE_DURING="pselect:1:200",
                  SHIM_RAISE_SIGNAL=int(signal.SIGCONT)), 0.45, 0.75),
        ]

        def check(name, changes, shortest, longest):
            # A change that ends the pause early ends it before its end by
            # the clock, or the row would not tell it from a pause that ignores it.
            if longest < PAUSE:
                self.assertLess(longest, SHORTEST_PAUSE - 0.25, "the change comes too late in the pause")
            # The pause as long as the program made it: from its first reading
            # of the clock to its last, so that a busy machine's delays in
            # starting the program or the interpreter are not counted.
            stage = self.new_stage()
            run = self.run_timed(stage.env(**changes))
            self.assertEqual(run.status, 0, run.err)
            self.assertScreen(run.out, NORMAL_RUN)
            self.assertGreaterEqual(stage.pause(), shortest)
            self.assertLess(stage.pause(), longest)
            self.assertLessEqual(len(stage.noted("clock")), FEW_READINGS, "sleeps between readings")
            self.assertLess(run.cpu, 1.0, "sleeps between readings")

        self.each_at_once(cases, check)

    def test_clock_stands_still(self):
        # On Windows: a clock that stands still just before a whole second (as
        # a virtual machine's may; here libfaketime stops the clock wine reads)
        # is slept on, never spun on, and real time ends the pause. Wine,
        # asked to, notes each timer the program sets for a sleep and each
        # process it starts, stamped with wine's own tick count: the pause is
        # timed from its first sleep to the start of the second clearing, so
        # that neither wine's start nor a busy machine counts.
        env = self.env(LD_PRELOAD=os.environ["RDISCLM_LIBFAKETIME"], DONT_FAKE_MONOTONIC=1,
                       FAKETIME="2026-12-23 09:59:59.996", RDISCLM_WINEDEBUG="-all,+sync,+process,+timestamp")
        run = self.run_timed(env)
        self.assertEqual(run.status, 0, run.err)
        self.assertScreen(run.out, NORMAL_RUN)
        lines = run.err.decode(errors="replace").splitlines()
        notes = [re.match(r" *([0-9]+\.[0-9]{3}):([0-9a-f]+):[a-z]+:(?:sync|process):(\w*)", line) for line in lines]
        self.assertEqual([line for line, note in zip(lines, notes) if not note], [],
                         "nothing but wine's notes on its sync and process channels")
        sleeps = [(float(note[1]), note[2]) for note in notes if note and note[3] == "NtSetTimer"]
        self.assertTrue(2 <= len(sleeps) <= FEW_READINGS, f"{len(sleeps)} sleeps")
        (first, program), (last, _) = sleeps[0], sleeps[-1]
        clearing = [float(note[1]) for note in notes
                    if note and note[2] == program and note[3] == "CreateProcessInternalW" and float(note[1]) > last]
        self.assertTrue(clearing, "the program starts the second clearing after its last sleep")
        # Wine's tick count may lag by a few hundredths on a busy machine:
        # the pause is long enough as seen from outside, where every delay
        # only lengthens it, and short enough by wine's notes.
        self.assertGreaterEqual(run.elapsed, SHORTEST_PAUSE, "the notice stays as long as its waiting line says")
        self.assertLess(clearing[0] - first, PAUSE + 0.5, "real time ends the pause")

    def test_clock_faults(self):
        # A clock the system cannot read, or a sleep it refuses: a failure at
        # once, in the system's words, never a busy loop to the pause's end.
        def check(name, changes, message, line):
            stage = self.new_stage()
            run = self.run_timed(stage.env(**changes))
            self.assertEqual(run.status, 4)
            self.assertScreen(run.out, UP_TO_PAUSE + CRLF)
            self.assertDiagnostic(run.err, message,
                                  [("DISCLAIM", line), ("VERSION", VERSION_NOTICE), ("_MAIN", MAIN_CALL)])
            self.assertLess(run.elapsed, PROMPTLY)

        self.each_at_once([
            ("cannot_be_read", dict(SHIM_CLOCK_FAIL=75), "Cannot read the clock: {overflow}", DISCLAIM_CLOCK),  # EOVERFLOW
            ("sleep_refused", dict(SHIM_PSELECT_ERRNO=22), "Cannot wait for the clock: {invalid}", DISCLAIM_WAIT),
        ], check)

    def test_injected_output_faults(self):
        # Outputs that take a little at a time, give up for a moment, take
        # nothing, or take their time; and an interpreter that ends just
        # between the program's look at it and its wait.
        notice = first_of("notice")  # the number of the notice's first hand-over
        up_to_notice = b"".join(WRITES[:notice - 1])
        longer = next(n for n, write in enumerate(WRITES, 1) if len(write) > 64)  # the first one longer than 64 bytes
        cases = [
            ("at_most_64_bytes_a_write", dict(SHIM_WRITE_MAX=64), 0, NORMAL_RUN, None),
            ("write_cut_short_with_nothing_to_say", dict(SHIM_WRITE_EINTR=notice), 0, NORMAL_RUN, None),
            ("write_that_takes_nothing", dict(SHIM_WRITE_ZERO=notice), 4, up_to_notice + CRLF,
             f"Cannot write to the console: {{io}}, File=STDOUT, Unit=*, Record={notice}, "
             f"Position={position(WRITES[notice - 1])}"),
            # The rest of the statement is not written: only the line end.
            ("interrupt_during_a_partly_taken_write", dict(SHIM_WRITE_MAX=64, SHIM_RAISE_AFTER=f"write:{longer}"), 1,
             b"".join(WRITES[:longer - 1]) + WRITES[longer - 1][:64] + CRLF, None),
            ("output_that_takes_200_ms_a_write", dict(SHIM_SLOW_WRITES=200), 0, NORMAL_RUN, None),
            ("output_that_takes_1_s_a_write", dict(SHIM_SLOW_WRITES="1000:3"), 0, NORMAL_RUN, None),
            # Interrupted once the guard has grown to let each write take its
            # second (the first record takes five tries): the line end is the
            # last try, given up after the first guard's 100 ms, not waited for.
            ("interrupt_on_an_output_that_takes_1_s_a_write", dict(SHIM_SLOW_WRITES=1000, SHIM_RAISE_AFTER="write:6"),
             1, b"".join(WRITES[:2]), None),
            # An interpreter that takes half a second, still running when the
            # program first looks, however late the program comes to it.
            ("interpreter_ends_between_the_look_and_the_wait", dict(SHIM_WAITPID_DELAY_MS=3000, SLOW=0.5), 0,
             NORMAL_RUN, None),
            # Each guard that cuts a write short on an output ready for more
            # is twice as long as the one before, those of a second and more
            # too; so a write of 5 s gets through under the seventh, of 6.4 s.
            # The clock set forward ends the pause at its first sleep.
            ("guards_grow_past_a_second_on_writes_of_5_s", dict(SHIM_SLOW_WRITES="5000:1", SHIM_CLOCK_STEP="0.1:400"),
             0, NORMAL_RUN, None, [(ALARM, 0.1), (ALARM, 0.2), (ALARM, 0.4), (ALARM, 0.8), (ALARM, 1.6),
                                         (ALARM, 3.2), (None, 5.0)]),
            # A write cut short by another signal is tried again under the
            # same guard: only a guard that fires makes the next one longer.
            ("guard_kept_after_a_write_cut_short_by_a_continue",
             dict(SHIM_SLOW_WRITES="700:1", SHIM_RAISE_DURING="write:1:20", SHIM_RAISE_SIGNAL=int(signal.SIGCONT)), 0,
             NORMAL_RUN, None, [(signal.SIGCONT, 0.02), (ALARM, 0.1), (ALARM, 0.2), (ALARM, 0.4), (None, 0.7)]),
        ]

        def check(name, changes, status, output, message, tries=None):
            stage = self.new_stage()
            if "SLOW" in changes:
                changes = dict(changes, SLOW=None,
                               COMSPEC=stage.script("slow", f'sleep {changes["SLOW"]}; exec "{stage.interpreter}" "$@"'))
            run = self.run_timed(stage.env(**changes), timeout=RUN_DEADLINE + 20)
            self.assertEqual(run.status, status, run.err)
            self.assertScreen(run.out, output)
            if message:
                self.assertDiagnostic(run.err, message,
                                      [("DISCLAIM", DISCLAIM_NOTICE), ("VERSION", VERSION_NOTICE), ("_MAIN", MAIN_CALL)])
            else:
                self.assertEqual(run.err, b"")
            if tries:
                # Each try as long as expected by the program's own clock: a
                # timer never fires early, and a busy machine may make it late
                # (by a few tenths of a second at worst, seen on two cores).
                made = stage.slow_tries()
                self.assertEqual([cause for cause, _ in made], [cause for cause, _ in tries],
                                 f"what ended each try of the slow write: {made}")
                for (_, took), (_, expected) in zip(made, tries):
                    self.assertTrue(expected - 0.01 <= took < expected + max(expected / 2, 0.3),
                                    f"a try of {took:.3f} s where {expected} s was expected: {made}")

        self.each_at_once(cases, check)

    def test_no_comspec(self):
        # Without COMSPEC the shell runs the terminal's own clearing, keeping
        # its scrollback, and only where standard output is a terminal with
        # a type.
        def check(name, terminal, redirected, term, clearings):
            stage = self.new_stage()
            stage.script("clear", f'echo "clear $*" >> "{stage.calls}"')
            errors = os.path.join(stage.dir, "stderr")
            output = os.path.join(stage.dir, "stdout")
            env = stage.env(COMSPEC=None, PATH=stage.dir + os.pathsep + os.environ["PATH"], TERM=term)
            if terminal:
                pid, master = self.on_terminal(env, stderr=errors, stdout=output if redirected else None)
                out = self.collect(master)
                os.close(master)
                status = self.exit_status(pid)
                with open(errors, "rb") as f:
                    err = f.read()
                if redirected:
                    with open(output, "rb") as f:
                        out = f.read()
            else:
                proc = self.run_binary(env)
                status, out, err = proc.returncode, proc.stdout, proc.stderr
            self.assertEqual(status, 0, err)
            self.assertScreen(out, NORMAL_RUN)
            self.assertEqual(err, b"", "nothing from the clearing on standard error")
            self.assertEqual(stage.interpreter_calls(), clearings)

        self.each_at_once([
            ("redirected", False, False, "xterm", []),
            ("terminal", True, False, "xterm", ["clear -x", "clear -x"]),
            ("terminal_without_type", True, False, None, []),
            ("terminal_with_an_empty_type", True, False, "", []),
            ("only_standard_input_a_terminal", True, True, "xterm", []),
        ], check)

    def test_inherited_signal_state(self):
        # However the parent left the signals, a run ends normally, Ctrl-C
        # ends it (unless the parent ignored it), and the interpreter starts
        # with the program's own signal state: what the parent ignored stays
        # ignored but for SIGPIPE and SIGXFSZ (which the program ignores for
        # itself) and SIGCHLD, and what it held back stays held back but for
        # the signals the program lets in (SIGINT, SIGCHLD, SIGCONT, SIGALRM).
        S = signal.Signals
        own_ignored = {S.SIGPIPE, S.SIGXFSZ, S.SIGCHLD}
        let_in = {S.SIGINT, S.SIGCHLD, S.SIGCONT, S.SIGALRM}
        cases = [
            ("child_signals_ignored", {S.SIGCHLD}, set(), False, 0),
            ("child_signals_held_back", set(), {S.SIGCHLD}, False, 0),
            ("interrupt_held_back", set(), {S.SIGINT}, True, 1),
            ("interrupt_ignored", {S.SIGINT}, set(), True, 0),
            ("others_ignored_and_held_back", {S.SIGHUP, S.SIGUSR1, S.SIGPIPE, S.SIGXFSZ},
             {S.SIGUSR2, S.SIGTERM, S.SIGCONT, S.SIGALRM}, False, 0),
        ]

        def check(name, ignored, held_back, press, status):
            stage = self.new_stage()

            def as_the_parent_left_them():
                for number in (S.SIGCHLD, S.SIGINT, S.SIGHUP, S.SIGUSR1, S.SIGPIPE, S.SIGXFSZ):
                    signal.signal(number, signal.SIG_IGN if number in ignored else signal.SIG_DFL)
                signal.pthread_sigmask(signal.SIG_SETMASK, held_back)

            pid, master = self.on_terminal(stage.env(), before_exec=as_the_parent_left_them)
            press_ctrl_c, interrupted = self.once_paused(lambda: os.write(master, b"\x03"))
            output = self.collect(master, press_ctrl_c if press else None)
            os.close(master)
            self.assertEqual(bool(interrupted), press)
            self.assertEqual(self.exit_status(pid), status)
            if status == 0:
                self.assertScreen(output.replace(b"^C", b""), NORMAL_RUN)
            else:
                self.assertEqual(output[len(UP_TO_PAUSE):].replace(b"^C", b""), CRLF)
            started = stage.interpreter_signals()
            self.assertEqual(len(started), 4 if status == 0 else 2, "two lines for each start")
            for what, signals in started:
                expected = ignored - own_ignored if what == "SigIgn" else held_back - let_in
                self.assertEqual(signals, {int(n) for n in expected}, what)

        self.each_at_once(cases, check)
    def test_full_disk(self):
        with open("/dev/full", "wb") as full:
            proc = self.run_binary(self.env(), stdout=full)
        self.assertEqual(proc.returncode, 4)
        self.assertDiagnostic(proc.stderr, "Cannot write to the console: {full}, File=STDOUT, Unit=*, Record=1, Position=0",
                              [("VERSION", VERSION_BANNER), ("_MAIN", MAIN_CALL)])
        self.assertEqual(self.interpreter_calls(), ["/c|CLS|"])

    def test_closed_pipe(self):
        reader, writer = os.pipe()
        os.close(reader)
        try:
            proc = self.run_binary(self.env(), stdout=writer)
        finally:
            os.close(writer)
        self.assertEqual(proc.returncode, 4, "a failed write, not a death by SIGPIPE")
        self.assertDiagnostic(proc.stderr, "Cannot write to the console: {pipe}, File=STDOUT, Unit=*, Record=1, Position=0",
                              [("VERSION", VERSION_BANNER), ("_MAIN", MAIN_CALL)])

    def test_file_size_limit(self):
        # The limit falls inside a record of the notice: written in part, then refused.
        limit = 1000
        path = os.path.join(self.stage.dir, "out")
        with open(path, "wb") as out:
            proc = self.run_binary(self.env(), stdout=out,
                                   preexec_fn=lambda: resource.setrlimit(resource.RLIMIT_FSIZE, (limit, limit)))
        self.assertEqual(proc.returncode, 4, "a failed write, not a death by SIGXFSZ")
        with open(path, "rb") as f:
            self.assertScreen(f.read(), NORMAL_RUN[:limit], "all that fitted, in order")
        record = record_at(limit)
        self.assertDiagnostic(proc.stderr,
                              f"Cannot write to the console: {{too_large}}, File=STDOUT, Unit=*, Record={record}, "
                              f"Position={position(WRITES[record - 1])}",
                              [("DISCLAIM", DISCLAIM_NOTICE), ("VERSION", VERSION_NOTICE), ("_MAIN", MAIN_CALL)])


    def test_interpreter_cannot_start(self):
        not_executable = self.script("plain", "")
        os.chmod(not_executable, 0o644)
        no_format = write_program(os.path.join(self.stage.dir, "garbage.exe"), b"\x7fELF garbage")
        # What a terminal would obey in the name is shown as escapes; every
        # other character as it is.
        obeyed = "\u009b2J\u009d0;x\u061c\u202e\u2066"
        obeyed_shown = "\\u009b2J\\u009d0;x\\u061c\\u202e\\u2066"
        if WINE:
            no_format = windows_path(no_format)
            cases = [("Z:\\nonexistent\\cmd.exe", "not_found", "{missing}"), (None, "unset", ""),
                     # Set, but empty: no file at all (wine's words for ERROR_FILE_NOT_FOUND).
                     ("", "not_found", "File not found"), (no_format, "other", "{format}"),
                     ("Z:\\nonexistent\\c\r\nmd.exe", "not_found", "{missing}"),
                     ("Z:\\nonexistent\\Z\u00fcrich\\my " + obeyed + ".exe", "not_found", "{missing}",
                      "Z:\\nonexistent\\Z\u00fcrich\\my " + obeyed_shown + ".exe")]
        else:
            # A name without a slash is a path like any other, not looked up
            # in PATH, where one is waiting.
            path_with_cmd = self.stage.dir + os.pathsep + os.environ["PATH"]
            self.script("cmd.exe", "exit 0")
            loop = os.path.join(self.stage.dir, "loop")
            os.symlink(loop, loop)
            cases = [("/nonexistent/cmd", "not_found", "{missing}"), ("", "not_found", "{missing}"),
                     (not_executable, "not_found", "{denied}"), (no_format, "other", "{format}"),
                     ("/etc/passwd/cmd", "not_found", "{not_a_directory}"),
                     (loop, "not_found", "{loop}"), (os.path.join(self.stage.dir, "c" * 300), "not_found", "{name_too_long}"),
                     ("cmd.exe", "not_found", "{missing}", None, dict(PATH=path_with_cmd)),
                     ("/nonexistent/c\r\nmd", "not_found", "{missing}"),
                     ("/nonexistent/Z\u00fcrich/my " + obeyed, "not_found", "{missing}",
                      "/nonexistent/Z\u00fcrich/my " + obeyed_shown),
                     ("/nonexistent/\udc9b2J", "not_found", "{missing}", "/nonexistent/\\x9b2J"),
                     (self.interpreter, "no_memory", "{no_memory}", None, dict(SHIM_SPAWN_ERRNO=12)),
                     (self.interpreter, "too_many_files", "{too_many_files}", None, dict(SHIM_SPAWN_ERRNO=24)),
                     (self.interpreter, "too_many_files", "{too_many_files_in_system}", None,
                      dict(SHIM_SPAWN_ERRNO=23)),
                     # Started, but the wait for it refused (ECHILD): a failure,
                     # not a wait that never ends. An interpreter that notes
                     # nothing, as the program leaves it running.
                     ("/bin/true", "other", "{no_child}", None, dict(SHIM_WAITPID_ERRNO=10))]
        for comspec, cause, reason, *shown_and_changes in cases:
            shown = shown_and_changes[0] if shown_and_changes else None
            changes = shown_and_changes[1] if len(shown_and_changes) > 1 else {}
            with self.subTest(comspec=comspec):
                env = self.env(COMSPEC=comspec, **changes)
                proc = self.run_binary(env, timeout=15)  # each fails at once: one that waits fails here
                self.assertEqual(proc.returncode, 4)
                self.assertEqual(proc.stdout, b"", "nothing was written, so no line end either")
                # Line breaks in the name are shown as escapes.
                if shown is None:
                    shown = (comspec or "").replace("\r", "\\r").replace("\n", "\\n")
                name = f'"{shown}"'
                message = {
                    "not_found": f"Command interpreter {name} not found or access denied: {reason}",
                    "other": f"Cannot start the command interpreter {name}: {reason}",
                    "no_memory": f"Not enough memory to start the command interpreter {name}: {reason}",
                    "too_many_files": f"Too many open files to start the command interpreter {name}: {reason}",
                    "unset": "Command interpreter not found: the environment variable ComSpec is not set",
                }[cause]
                self.assertDiagnostic(proc.stderr, message, [("VERSION", VERSION_CLS), ("_MAIN", MAIN_CALL)])
                self.assertEqual(self.interpreter_calls(), [], "nothing else was started")
                if WINE and cause == "other":  # the system's "Bad EXE format for %1" names it too
                    self.assertEqual(" ".join(proc.stderr.decode().split()).count(comspec), 2, proc.stderr)

    def test_interrupt_in_pause(self):
        if WINE:
            # wine turns SIGINT into the console's Ctrl-C.
            proc = start(env=self.env(), stdout=subprocess.PIPE, stderr=subprocess.PIPE)
            pid, source = proc.pid, proc.stdout.fileno()
        else:
            pid, source = self.on_terminal(self.env())
        press_ctrl_c, interrupted = self.once_paused(
            (lambda: os.kill(pid, signal.SIGINT)) if WINE else (lambda: os.write(source, b"\x03")))
        output = self.collect(source, press_ctrl_c)
        if WINE:
            self.finish(proc, 30)
            status = proc.returncode
        else:
            os.close(source)
            status = self.exit_status(pid)

        self.assertTrue(interrupted, output)
        self.assertEqual(status, 1)
        rest = output[len(UP_TO_PAUSE):]
        self.assertEqual(rest.replace(b"^C", b""), CRLF, "only the close's CR LF after the notice")

    def test_interrupt_while_blocked(self):
        # An interrupt while the program cannot go on, or just before it
        # would wait, ends the run promptly with status 1, and what the
        # output did not take is dropped, never waited for: output that
        # takes nothing (kill -INT from outside, or raised by the shim just
        # before the write or the wait), a pselect made of three calls (the
        # signal is handled before the select starts), the pause's sleep,
        # an output slower than the write guard, and an interrupt as the
        # interpreter starts or just before, with an interpreter that would
        # keep the run waiting for half a minute. Before the interpreter has
        # started, it is not started at all. On Windows, Ctrl-C while the
        # interpreter clears the screen after the pause ends the run through
        # the program, which closes the console with its CR LF, not through
        # the control handler's last resort (which would end the process
        # after its grace, with status 1 too, but no CR LF).
        stalled, ordinary = "stalled pipe", "pipe"
        second_clearing = "once the interpreter runs for the second time"
        frozen = dict(SHIM_CLOCK_RATE=0, SHIM_CLOCK_START=86_400 * 20_000)  # each sleep a whole second
        press = 1.5 if WINE else 0.5  # blocked by then
        cases = [("stalled_pipe", stalled, {}, press, PROMPTLY)]
        if WINE:
            cases += [("interrupt_while_the_interpreter_clears_after_the_pause", ordinary, dict(STANDIN_HOLD=2),
                       second_clearing, PROMPTLY)]
        else:
            cases += [
                ("stopped_terminal", "terminal", {}, press, PROMPTLY),
                ("interrupt_just_before_a_blocked_write", stalled, dict(SHIM_RAISE_BEFORE="write:1"), None, PROMPTLY),
                ("interrupt_just_before_the_wait_for_output", stalled, dict(SHIM_RAISE_BEFORE="pselect:1"), None,
                 PROMPTLY),
                ("interrupt_in_a_pselect_of_three_calls_on_output", stalled,
                 dict(SHIM_PSELECT="split", SHIM_RAISE_BEFORE="pselect:1"), None, PROMPTLY),
                ("interrupt_just_before_the_pause_sleep", ordinary, dict(SHIM_RAISE_BEFORE="pselect:1", **frozen),
                 None, 0.7),
                ("interrupt_in_a_pselect_of_three_calls_in_the_pause", ordinary,
                 dict(SHIM_PSELECT="split", SHIM_RAISE_BEFORE="pselect:1", **frozen), None, 0.7),
                # 0.1 s into the third try of a 1 s write, under a guard of 0.4 s.
                ("interrupt_during_a_write_slower_than_the_guard", ordinary,
                 dict(SHIM_SLOW_WRITES=1000, SHIM_RAISE_DURING="write:3:100"), None, 0.2),
                # Sent while a write blocks, before its guard fires: the
                # interrupt ends the write itself.
                ("interrupt_during_a_blocked_write", stalled, dict(SHIM_RAISE_DURING="write:1:10"), None, PROMPTLY),
                # Just before a try of 2 s under a guard grown to 3.2 s: the
                # handler makes the guard fire at once, and only the last try
                # at the line end, given up after the first guard's 0.1 s,
                # comes before the run ends.
                ("interrupt_just_before_a_write_under_a_grown_guard", ordinary,
                 dict(SHIM_SLOW_WRITES=2000, SHIM_RAISE_BEFORE="write:6"), None, 0.2),
                ("interrupt_as_the_interpreter_starts", ordinary, dict(SLOW=1, SHIM_RAISE_AFTER="posix_spawn:1"), None,
                 PROMPTLY),
                ("interrupt_just_before_the_interpreter_starts", ordinary,
                 dict(SLOW=1, SHIM_RAISE_BEFORE="getenv:1"), None, PROMPTLY),
            ]

        def check(name, output, changes, press_after, bound):
            stage = self.new_stage()
            pid_file = os.path.join(stage.dir, "slow.pid")
            self.addCleanup(self.kill_noted, pid_file)
            if changes.pop("SLOW", None):
                changes["COMSPEC"] = stage.script("slow", f'echo $$ > "{pid_file}"; '
                                                          f'exec sleep 30 </dev/null >/dev/null 2>&1')
            env = stage.env(**changes)
            filled = 0
            if output == "terminal":
                # Its output stopped, as by Ctrl-S.
                pid, reader = self.on_terminal(env, before_exec=lambda: termios.tcflow(1, termios.TCOOFF))
            else:
                if output == stalled:
                    reader, writer, filled = self.filled_pipe()
                else:
                    reader, writer = os.pipe()
                proc = start(env=env, stdout=writer, stderr=subprocess.PIPE)
                os.close(writer)
                pid = proc.pid
            if press_after == second_clearing:
                deadline = time.monotonic() + RUN_DEADLINE
                while len(stage.interpreter_calls()) < 2:
                    self.assertLess(time.monotonic(), deadline, "the interpreter was not started a second time")
                    time.sleep(0.01)
                sent = time.monotonic()
                os.kill(pid, signal.SIGINT)
            elif press_after is not None:
                time.sleep(press_after)
                sent = time.monotonic()
                os.kill(pid, signal.SIGINT)

            if output == "terminal":
                status = self.exit_status(pid)
                ended = time.monotonic()
            else:
                rest = b""
                if output == ordinary:  # read as it comes, so that the pipe never fills
                    rest = self.collect(reader, timeout=30)
                _, err = self.finish(proc, 30)
                status, ended = proc.returncode, time.monotonic()
                self.assertEqual(err, b"")
            if press_after is None:  # from the moment the shim raised it to the one the program ended
                sent, ended = stage.raised(), stage.ended()
            elapsed = ended - sent
            if output != "terminal":
                if output == stalled:
                    rest = self.collect(reader, timeout=5)[filled:]
                if not WINE or output == ordinary:
                    expected = UP_TO_PAUSE + CRLF if "pause" in name else b""
                    self.assertScreen(rest, expected, "what the output did not take is dropped")
            os.close(reader)
            self.assertEqual(status, 1)
            self.assertLess(elapsed, bound, "ends promptly")
            if name == "interrupt_just_before_the_interpreter_starts":
                self.assertFalse(os.path.exists(pid_file), "the interpreter was not started")
            if name == "interrupt_just_before_a_blocked_write":
                self.assertEqual(len(stage.noted("write")), 1, "the last line end is not even tried")
            if name == "interrupt_during_a_blocked_write":
                handled, came = stage.deliveries()
                self.assertIn(signal.SIGINT, came, "the interrupt came")
                self.assertIn(ALARM, handled, "the shim sees the guard's signal come")
                self.assertNotIn(ALARM, came, "the guard fired")

        self.each_at_once(cases, check)

    def test_non_blocking_output(self):
        # Output left non-blocking by another program, and full for a while:
        # the program waits until it takes more, and nothing is lost. Under
        # wine a Unix pipe left so is waited on by wine itself; a Windows pipe
        # in PIPE_NOWAIT mode takes nothing and says so by success, and the
        # program tries again every few milliseconds: its first byte after
        # the stall comes soon after the reader begins to read, not as much
        # as a second later. The reader begins 1.1 s into the stall (by then
        # a program that tried once a second would have a second's wait
        # nearly over), and its count runs from there to the first byte:
        # nothing a busy machine or wine's start can make earlier.
        def check(name, pipe):
            stage = self.new_stage()
            if pipe == "unix":
                # Without spinning: the CPU time of the whole run is far
                # below what the stall alone would take a loop that tries
                # again and again.
                stall = 1.5 if WINE else 3.0
                reader, writer, filled = self.filled_pipe(non_blocking=True)
                proc = start(env=stage.env(), stdout=writer, stderr=subprocess.PIPE)
                os.close(writer)
                time.sleep(stall)
                output = self.collect(reader)
                os.close(reader)
                status, cpu = reap(proc)
                err = proc.stderr.read()
                proc.stderr.close()
                self.assertEqual(status, 0, err)
                self.assertScreen(output[filled:], NORMAL_RUN)
                if not WINE:  # wine's own start takes more
                    self.assertLess(cpu, 0.2, f"{cpu:.2f} s of CPU over a stall of {stall} s")
                return
            with STARTING:
                proc = subprocess.Popen([WINE, NOWAIT_PIPE, "1100", windows_path(BINARY)], env=stage.env(),
                                        stdout=subprocess.PIPE, stderr=subprocess.PIPE)
            STARTED.append(proc.pid)
            output, err = self.finish(proc, RUN_DEADLINE)
            *diagnostic, report = err.decode(errors="replace").splitlines() or [""]
            self.assertEqual(proc.returncode, 0, err)
            self.assertEqual(diagnostic, [])
            self.assertScreen(output, NORMAL_RUN)
            after = re.fullmatch(r"first byte beyond the first record after (-?[0-9]+) ms", report)
            self.assertTrue(after, report)
            self.assertTrue(0 <= int(after[1]) < 500, f"the first byte came {after[1]} ms after the reader began")

        self.each_at_once([("left_non_blocking", "unix")] + ([("pipe_nowait", "nowait")] if WINE else []), check)

    def test_stop_and_continue(self):
        # Stopped during the pause and continued after its end by the clock,
        # the program reads the clock at once and goes on, also when it was
        # started with SIGCONT held back. It is stopped just after a
        # whole second, where a sleep to the next one would have most of a
        # second still to go. The same where pselect is made of three calls
        # and the program stops in the gap before the select, with each
        # sleep a whole second long (the clock stands still). Continued
        # before the pause is over, it sleeps on as before, to the end of
        # the pause.
        def check(name, before_start, stopped_for, changes=None):
            stage = self.new_stage()
            # In a process group of its own, which the test keeps from being
            # orphaned: the system hangs up on a stopped program whose group
            # is orphaned, as when whatever started the test run ends meanwhile.
            proc = start(env=stage.env(shim=True, **(changes or {})), stdout=subprocess.PIPE,
                         stderr=subprocess.PIPE, preexec_fn=before_start, process_group=0)
            source = proc.stdout.fileno()
            timings = {}

            # The pause has begun once the program has read the clock (the
            # shim notes each reading with the moment it was made, on the
            # same monotonic clock as the test's): what it has written and
            # how soon the test saw it do not matter.
            def stop_then_continue(output):
                now = time.monotonic()
                if "stopped" not in timings and stage.readings():
                    time.sleep(0.3)
                    while not 0.02 <= time.time() % 1 < 0.08:
                        time.sleep(0.005)
                    proc.send_signal(signal.SIGSTOP)
                    timings["stopped"] = time.monotonic()
                elif "continued" not in timings and "stopped" in timings and now > timings["stopped"] + stopped_for:
                    timings["continued"] = time.monotonic()
                    proc.send_signal(signal.SIGCONT)

            output = self.collect(source, stop_then_continue)
            status, cpu = reap(proc)
            self.finish(proc, 30)
            self.assertEqual(status, 0)
            self.assertScreen(output, NORMAL_RUN)
            self.assertIn("continued", timings, "stopped and continued in the pause")
            readings = stage.readings()
            if stopped_for > PAUSE:
                # Continued after the pause's end: its next reading of the
                # clock (the last one) comes at once, not at the end of a
                # sleep begun before the stop.
                later = [real for _, real in readings if real >= timings["continued"]]
                self.assertTrue(later, "the clock is read after the program was continued")
                self.assertLess(later[0] - timings["continued"], 0.5, "the clock is read at once")
            else:
                # Continued within it: by the program's own readings, the
                # pause still lasts as long as announced, in clock time.
                self.assertLess(timings["continued"], readings[0][1] + SHORTEST_PAUSE, "continued within the pause")
                self.assertGreaterEqual(readings[-1][0] - readings[0][0], SHORTEST_PAUSE,
                                        "the rest of the pause is slept")
            self.assertLessEqual(len(readings), FEW_READINGS, "sleeps between readings")
            self.assertLess(cpu, 1.0, "sleeps between readings")

        # Stopped for a second more than the whole pause, or for two seconds.
        past_the_end = PAUSE + 1
        self.each_at_once([
            ("plain", None, past_the_end),
            ("continue_held_back", lambda: signal.pthread_sigmask(signal.SIG_BLOCK, {signal.SIGCONT}), past_the_end),
            ("continued_within_the_pause", None, 2),
            ("stopped_in_a_pselect_of_three_calls", None, past_the_end,
             dict(SHIM_PSELECT="split", SHIM_RAISE_BEFORE="pselect:1", SHIM_RAISE_SIGNAL=int(signal.SIGSTOP),
                  SHIM_CLOCK_RATE=0, SHIM_CLOCK_START=86_400 * 20_000)),
        ], check)

    def test_descriptors_used_up(self):
        # Started with nearly every descriptor that pselect can wait on in
        # use, the program cannot make its wake-up pipe, or cannot move it
        # out of the way, or could only where no wait can watch it: a set-up
        # failure that says so, before anything is written or started.
        _, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
        # No descriptor allowed beyond standard error, standard input and
        # output closed: the pipe could be made only in their places.
        cases = [("one_descriptor_left", 1024, 1023), ("two_descriptors_left", 1024, 1022),
                 ("room_only_beyond_what_a_wait_can_watch", 1100, 1022),
                 ("none_allowed_beyond_standard_error", 3, 3, (0, 1))]
        for name, limit, in_use, *closed in cases:
            with self.subTest(name):
                if hard != resource.RLIM_INFINITY and hard < limit:
                    self.skipTest(f"the hard limit on descriptors is {hard}")
                if closed and os.environ.get("RDISCLM_SANITIZED"):
                    # It opens a file and moves it above 2 before main, and
                    # where it cannot, it tries again for ever.
                    self.skipTest("the sanitizers cannot start without a descriptor beyond standard error")

                def use_descriptors():
                    for fd in closed[0] if closed else ():
                        os.close(fd)
                    resource.setrlimit(resource.RLIMIT_NOFILE, (limit, hard))
                    if in_use > 3:
                        null = os.open(os.devnull, os.O_RDONLY)
                        os.set_inheritable(null, True)
                        for fd in range(3, in_use):
                            os.dup2(null, fd)

                proc = self.run_binary(self.env(), preexec_fn=use_descriptors, close_fds=False)
                self.assertEqual(proc.returncode, 4)
                self.assertEqual(proc.stdout, b"")
                self.assertDiagnostic(proc.stderr, "Cannot set up the wake-up of waits on an interrupt: {too_many_files}",
                                      [("_MAIN", MAIN_SET_UP)])
                self.assertEqual(self.interpreter_calls(), [], "nothing was started")

    def test_descriptors_at_start(self):
        # The program's own descriptors (its wake-up pipe) keep out of the
        # places of standard input, output and error, also where those were
        # closed when it started, and the interpreter gets none of them: it
        # gets what the program was given. A write to a closed standard output
        # fails and says so. The stand-in interpreter notes its own
        # descriptors and the program's (its parent's).
        def check(name, closed, status):
            stage = self.new_stage()
            listing = os.path.join(stage.dir, "descriptors")
            stage.interpreter = stage.script(
                "cmd", f'find /proc/$$/fd /proc/$PPID/fd -mindepth 1 -fprintf "{listing}" "%p %l\\n"\n'
                       f'printf "%s|" "$@" >> "{stage.calls}"; echo >> "{stage.calls}"')
            passed = os.open(os.path.join(stage.dir, "passed"), os.O_WRONLY | os.O_CREAT, 0o600)
            self.addCleanup(os.close, passed)
            proc = start(env=stage.env(), stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                         pass_fds=(passed,), preexec_fn=lambda: [os.close(fd) for fd in closed])
            out, err = self.finish(proc, RUN_DEADLINE)
            given = {0, 1, 2, passed} - set(closed)
            held = {}  # each process's descriptors, as the interpreter saw them as it started
            with open(listing) as f:
                for path, *target in map(str.split, f):
                    _, _, pid, _, fd = path.split("/")
                    if target != [stage.interpreter]:  # the shell reading its script
                        held.setdefault(int(pid) == proc.pid and "program" or "interpreter", {})[int(fd)] = target
            self.assertEqual(set(held["interpreter"]), given, f"the interpreter's descriptors: {held}")
            own = {fd: target for fd, target in held["program"].items() if fd not in given}
            self.assertEqual(set(held["program"]) - set(own), given, f"the program's descriptors: {held}")
            self.assertEqual(len(own), 2, f"the program's own descriptors: {own}")
            self.assertTrue(all(fd > 2 and target == list(own.values())[0] and target[0].startswith("pipe:")
                                for fd, target in own.items()), f"two ends of one pipe, above 2: {own}")
            self.assertEqual(proc.returncode, status, err)
            if status == 0:
                self.assertScreen(out, NORMAL_RUN)
                self.assertEqual(err, b"")
            else:
                self.assertDiagnostic(err, "Cannot write to the console: {bad_descriptor}, File=STDOUT, Unit=*, "
                                           "Record=1, Position=0", [("VERSION", VERSION_BANNER), ("_MAIN", MAIN_CALL)])

        self.each_at_once([
            ("input_and_output_closed", (0, 1), 4),
            ("output_alone_closed", (1,), 4),
            ("all_open_and_one_more_passed_on", (), 0),
        ], check)

if __name__ == "__main__":
    unittest.main()
