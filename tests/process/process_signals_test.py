"""Ctrl-C and the other signals as a run meets them: in the pause, while
the output takes nothing, around the interpreter, as the parent left them,
and a stop and continue."""

import collections
import fcntl
import os
import signal
import subprocess
import time
import typing
import unittest

from expected_screen import CRLF, FEW_READINGS, NORMAL_RUN, PAUSE, SHORTEST_PAUSE, UP_TO_PAUSE, WRITES
from process_harness import ALARM, BINARY, DAY, PROMPTLY, RELAY, WINE, ProcessTest, WineNotes, collect, filled_pipe, \
    finish, kill, no_queued_signals, queued, read_until, start, stopped, table, wait_for, wait_until, \
    waits_on_the_real_clock, wine_process, windows_path

if not WINE:
    import termios

FROZEN = dict(SHIM_CLOCK_RATE=0, SHIM_CLOCK_START=DAY)  # each sleep a whole second
STALLED = "a stalled pipe"
FULL_AT_THE_PAUSE = "a pipe stalled but for room for the records up to the pause"
# The program stops itself just before the pause's first sleep.
STOP_AT_THE_PAUSE = dict(SHIM_RAISE="before:pselect:1:SIGSTOP")


def interpreter_signals(stage):
    """For each start of the stand-in interpreter in turn, the signals it
    ignored ("SigIgn") and held back ("SigBlk")."""
    if not os.path.exists(stage.signals):
        return []
    with open(stage.signals) as f:
        fields = f.read().split()
    # The C library keeps two signals below SIGRTMIN for itself.
    numbers = [n for n in range(1, 65) if n < 32 or n >= signal.SIGRTMIN]
    return [(name.rstrip(":"), {n for n in numbers if int(mask, 16) >> (n - 1) & 1})
            for name, mask in zip(fields[::2], fields[1::2])]


def gone(pid):
    """Whether pid has ended (or is a zombie its parent has not waited for)."""
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().rsplit(")", 1)[1].split()[0] in ("Z", "X")
    except (FileNotFoundError, ProcessLookupError):
        return True


def after_the_interrupt(stage, event):
    """What the shim noted of each event of this kind in the latest run
    once SIGINT had reached the program's handler, in order."""
    notes = stage.notes()
    came = next((i for i, note in enumerate(notes) if note[:2] == ["signal", str(int(signal.SIGINT))]), len(notes))
    return [note[1:] for note in notes[came + 1:] if note[0] == event]


# A run under way: its pid, the test's end of its output, how many bytes
# filled the output before it, and its process (None on a terminal).
Running = collections.namedtuple("Running", "pid reader filled proc")


class NotRead:
    """What a row does not look at: equal to whatever the output got."""

    def __eq__(self, other):
        return True

    def __ne__(self, other):
        return False

    def __repr__(self):
        return "NOT_READ"


NOT_READ = NotRead()


class Pipe:
    """A pipe the reader empties as it fills."""

    def start(self, stage, env, before_start):
        reader, writer = os.pipe()
        proc = start(env=env, stdout=writer, stderr=subprocess.PIPE, preexec_fn=before_start)
        os.close(writer)
        return Running(proc.pid, reader, 0, proc)

    def finish(self, running):
        """Once the run has ended: its status, diagnostic and what the output got."""
        rest = collect(running.reader, timeout=30)
        _, err = finish(running.proc, 30)
        os.close(running.reader)
        return running.proc.returncode, err, rest


class Stalled(Pipe):
    """A pipe that takes nothing until its reader reads, but for room bytes,
    read only once the run has ended."""

    def __init__(self, room=0):
        self.room = room

    def start(self, stage, env, before_start):
        reader, writer, filled = filled_pipe(room=self.room)
        proc = start(env=env, stdout=writer, stderr=subprocess.PIPE, preexec_fn=before_start)
        os.close(writer)
        return Running(proc.pid, reader, filled, proc)

    def finish(self, running):
        _, err = finish(running.proc, 30)
        rest = collect(running.reader, timeout=5)[running.filled:]
        os.close(running.reader)
        return running.proc.returncode, err, rest


class StoppedTerminal:
    """A terminal whose output is stopped (as by Ctrl-S), its standard error
    too: what it holds is not read."""

    def start(self, stage, env, before_start):
        pid, master = stage.on_terminal(env, before_exec=lambda: termios.tcflow(1, termios.TCOOFF))
        return Running(pid, master, 0, None)

    def finish(self, running):
        status, _ = wait_for(running.pid)
        os.close(running.reader)
        return status, b"", NOT_READ


class Raised:
    """SIGINT raised by the shim, where the row's SHIM_RAISE says."""

    @staticmethod
    def send(stage, running):
        """Sends nothing; once the run has ended, when the interrupt was sent
        by real time, and when it came (a Moment)."""
        return lambda: (stage.raised().real, stage.raised())


class Sent:
    """SIGINT sent by the test to the program once ready(stage, running)
    holds, waiting for what."""

    def __init__(self, what, ready):
        self.what, self.ready = what, ready

    def send(self, stage, running):
        wait_until(lambda: self.ready(stage, running), self.what)
        sent = time.monotonic()
        os.kill(running.pid, signal.SIGINT)
        return lambda: (sent, None if WINE else stage.handled(signal.SIGINT))


RAISED = Raised()
ONCE_FILLED = Sent("the first record", lambda stage, running: queued(running.reader) == running.filled + len(WRITES[0]))
ONCE_WRITING = Sent("the program's first write", lambda stage, running: stage.noted("writing"))
ONCE_GUARD_REFUSED = Sent("the guard refused", lambda stage, running: stage.noted("timer_create") == [["-1"]])
ONCE_SECOND_CLEARING = Sent("the interpreter's second start",
                            lambda stage, running: len(stage.interpreter_calls()) >= 2)

class Shared:
    """A pipe the test reads only once the run has ended, its end kept open
    as another writer's would be, left blocking or not."""

    def __init__(self, blocking=True):
        self.blocking = blocking

    def open(self, stage):
        """The end the run writes to, and what reads the output back once
        that end is closed."""
        reader, writer = os.pipe()
        os.set_blocking(writer, self.blocking)

        def read_back():
            out = collect(reader, timeout=5)
            os.close(reader)
            return out

        return writer, read_back


class File:
    """A file of the stage's, opened for appending."""

    @staticmethod
    def open(stage):
        path = os.path.join(stage.dir, "out")

        def read_back():
            with open(path, "rb") as f:
                return f.read()

        return os.open(path, os.O_WRONLY | os.O_CREAT | os.O_APPEND, 0o600), read_back


HOLDING_PID = "holding.pid"


def HOLDING(stage):  # noqa: N802 (a fixture, named as a constant)
    """An interpreter that would keep the run waiting for half a minute; it
    notes its pid (HOLDING_PID) as it begins. Its path."""
    pid_file = os.path.join(stage.dir, HOLDING_PID)
    return stage.script("holding", f'echo $$ > "{pid_file}"; exec sleep 30 </dev/null >/dev/null 2>&1')


def holding_pid(stage):
    """The pid HOLDING's interpreter noted in stage, once it has."""
    pid_file = os.path.join(stage.dir, HOLDING_PID)
    wait_until(lambda: os.path.exists(pid_file) and os.path.getsize(pid_file) > 0,
               "the interpreter to note its pid (one ended as it began never does)")
    with open(pid_file) as f:
        return int(f.read())


def STANDIN(stage):  # noqa: N802
    """The stand-in interpreter, which ends at once."""
    return stage.interpreter


# What the write guard did once the interrupt had come, as the shim noted it:
# each a check of the row's, called with the test and the row's stage.
def tried(writes):
    """writes writes were tried in all."""
    def check(test, stage):
        test.assertEqual(len(stage.noted("write")), writes, "the writes tried")
    return check


def looked_without_waiting(test, stage):
    """What the output did not take was dropped at the first look after the
    interrupt, which waited for nothing."""
    looks = [timeout for timeout, *_ in after_the_interrupt(stage, "pselect")]
    test.assertTrue(looks, "the output was looked at after the interrupt")
    test.assertEqual(set(looks), {"0.000000"}, "the looks after the interrupt wait for nothing")


def set_again(first, again):
    """The guard as the interrupt set it: due within first seconds and then
    every again seconds, and fired again after it had first fired."""
    def check(test, stage):
        guard = [(float(due), float(every)) for due, every in after_the_interrupt(stage, "guard")]
        test.assertTrue(guard, "the interrupt set the guard")
        test.assertTrue(0 < guard[0][0] <= first and 0 < guard[0][1] <= again,
                        f"the guard as the interrupt set it (first firing, then every): {guard[0]}")
        fired = [n for n, *_ in after_the_interrupt(stage, "signal") if int(n) == ALARM]
        test.assertGreaterEqual(len(fired), 2, "the guard fired again once the write had begun")
    return check


def left_alone(test, stage):
    """The interrupt, outside any write, set no guard to fire again and again."""
    again = [note for note in after_the_interrupt(stage, "guard") if float(note[1]) != 0]
    test.assertEqual(again, [], "the guard set to fire again and again")


def last_tries(*guards):
    """The slow tries from the interrupt on began under these guards, each cut short."""
    def check(test, stage):
        tries = [(note[2], float(note[4])) for note in after_the_interrupt(stage, "inject")
                 if note[0] == "SHIM_SLOW_WRITES"]
        test.assertEqual(tries, [("interrupted", guard) for guard in guards],
                         "the slow tries once the interrupt had come, each cut short, and their guards")
    return check


def ended_by(number):
    """The write that blocked (SHIM_WRITE_BLOCKS) was ended by that signal."""
    def check(test, stage):
        blocked = [note for note in stage.noted("inject") if note[0] == "SHIM_WRITE_BLOCKS"]
        test.assertEqual([int(note[-1]) for note in blocked], [number], "what ended the blocked write")
    return check


class Tables(ProcessTest):
    def ctrl_c_while_stopped(self, pid, master):
        """Types Ctrl-C on the terminal while the program is stopped where the
        shim stopped it, then continues it: an interrupt at that very point.
        Returns what the terminal gave until then."""
        wait_until(lambda: stopped(pid), "the program to stop")
        os.write(master, b"\x03")
        # The terminal turns the key into SIGINT in its own time, and echoes
        # it once it has: continued before that, the program would go on
        # into the pause with no interrupt to see.
        got = read_until(master, b"^C", "the terminal to take the Ctrl-C")
        os.kill(pid, signal.SIGCONT)
        return got

    def test_interrupt_in_pause(self):
        # Ctrl-C in the pause: status 1, and only the close's CR LF after the
        # notice. On POSIX it comes from the terminal while the program is
        # stopped just before the pause's first sleep. Under wine, SIGINT
        # becomes the console's Ctrl-C; it comes just after the pause's first
        # sleep has begun, as wine notes the program setting its timer, on a
        # clock that libfaketime stops on a whole second (where there is
        # one): a sleep of a whole second, so that a program that went on
        # sleeping would outlast the control handler's half-second grace,
        # whose last resort writes nothing more.
        if WINE:
            faketime = os.environ.get("RDISCLM_LIBFAKETIME")
            stopped_clock = dict(LD_PRELOAD=faketime, DONT_FAKE_MONOTONIC=1,
                                 FAKETIME="2026-12-23 09:59:59") if faketime else {}
            proc = start(env=self.stage.env(RDISCLM_WINEDEBUG=RELAY, **stopped_clock), stdout=subprocess.PIPE,
                         stderr=subprocess.PIPE)
            notes = WineNotes(proc.stderr.fileno())
            notes.read_until(lambda n: n.made_by_the_program("SetWaitableTimer", ".*"), "the pause's first sleep")
            os.kill(proc.pid, signal.SIGINT)
            output = notes.read_to_end(proc.stdout.fileno())
            status, _ = wait_for(proc.pid)
            proc.stdout.close()
            proc.stderr.close()
            self.assertFalse(any(name == "TerminateProcess" for _, _, name, *_ in notes.calls()),
                             "ended by the control handler's last resort, not by the program")
        else:
            pid, source = self.stage.on_terminal(self.stage.env(**STOP_AT_THE_PAUSE))
            output = self.ctrl_c_while_stopped(pid, source)
            output += collect(source)
            os.close(source)
            status, _ = wait_for(pid)
        self.assertEqual(status, 1)
        self.assertTrue(output.startswith(UP_TO_PAUSE), output)
        self.assertEqual(output[len(UP_TO_PAUSE):].replace(b"^C", b""), CRLF, "only the close's CR LF after the notice")

    def interrupted(self, output, changes, interrupt, before_start=None):
        """A run on output with changes to its environment, interrupted as
        interrupt says: it ends promptly with status 1 and no diagnostic,
        and sleeps no more after the interrupt. What the output got beyond
        what filled it before the run."""
        stage = self.stage
        running = output.start(stage, stage.env(**changes), before_start)
        moments = interrupt.send(stage, running)
        status, err, rest = output.finish(running)
        seen = time.monotonic()
        self.assertEqual(status, 1, err)
        self.assertEqual(err, b"")
        sent, came = moments()
        if WINE:  # no shim: until the test saw the end
            self.assertLess(seen - sent, PROMPTLY, "ends promptly")
        else:
            # From the moment the interrupt was sent (by the test, or raised
            # by the shim) to the one the program ended, as the shim noted
            # it, however late the test sees the end; and no sleep of the
            # program's between the two, which no load could make.
            ended = stage.ended()
            self.assertLess(ended.real - sent, PROMPTLY, "ends promptly")
            self.assertLess(ended.skipped - came.skipped, 0.001, "no sleep after the interrupt")
        return rest

    @waits_on_the_real_clock
    def test_interrupt_while_blocked(self):
        # An interrupt while the program cannot go on, or just before it would
        # wait, ends the run promptly with status 1, and what the output did
        # not take is dropped, never waited for.
        class Row(typing.NamedTuple):
            name: str
            output: object  # what the run writes to (see Pipe, Stalled, StoppedTerminal)
            changes: dict  # the run's environment: the shim's switches, the stand-in's
            interrupt: object  # how SIGINT comes (RAISED: as SHIM_RAISE says; or sent by the test)
            rest: bytes  # what the output got beyond what filled it (NOT_READ: not looked at)
            before_start: object = None  # what the run's process does to itself before the program starts

        if WINE:
            rows = [
                Row("stalled_pipe", Stalled(room=len(WRITES[0])), {}, ONCE_FILLED, NOT_READ),
                # Ctrl-C while the interpreter clears the screen after the
                # pause ends the run through the program, which closes the
                # console with its CR LF, not through the control handler's
                # last resort (which would end the process after its grace,
                # with status 1 too, but no CR LF).
                Row("interrupt_while_the_interpreter_clears_after_the_pause", Pipe(), dict(STANDIN_HOLD=2),
                    ONCE_SECOND_CLEARING, UP_TO_PAUSE + CRLF),
            ]
        else:
            rows = [
                Row("stalled_pipe", Stalled(room=len(WRITES[0])), {}, ONCE_FILLED, WRITES[0]),
                Row("stopped_terminal", StoppedTerminal(), {}, ONCE_WRITING, NOT_READ),
                Row("interrupt_just_before_the_wait_for_output", Stalled(), dict(SHIM_RAISE="before:pselect:1:SIGINT"),
                    RAISED, b""),
                # The signal is handled before the select starts.
                Row("interrupt_in_a_pselect_of_three_calls_on_output", Stalled(),
                    dict(SHIM_PSELECT="split", SHIM_RAISE="before:pselect:1:SIGINT"), RAISED, b""),
                # The same in the wait for the output after that look (the
                # first write blocked until its guard fired): a wait with no
                # end but the wake-up the handler writes.
                Row("interrupt_in_a_pselect_of_three_calls_waiting_for_output", Stalled(),
                    dict(SHIM_PSELECT="split", SHIM_RAISE="before:pselect:2:SIGINT"), RAISED, b""),
                Row("interrupt_in_a_pselect_of_three_calls_in_the_pause", Pipe(),
                    dict(SHIM_PSELECT="split", SHIM_RAISE="before:pselect:1:SIGINT", **FROZEN), RAISED,
                    UP_TO_PAUSE + CRLF),
                # The last look at the output, the line end's, is refused by
                # the system: the write itself is tried, and the line end
                # goes out.
                Row("last_look_refused", Pipe(),
                    dict(SHIM_RAISE="before:pselect:1:SIGINT", SHIM_FAIL="pselect:after-SIGINT:ENOMEM", **FROZEN),
                    RAISED, UP_TO_PAUSE + CRLF),
                # Without the guard (no POSIX timers; no queued signal left to
                # the user), the program waits for a full output as it waits
                # for anything, Ctrl-C and all.
                Row("stalled_pipe_without_timers", Stalled(), dict(SHIM_FAIL="timer_create:*:ENOSYS"),
                    ONCE_GUARD_REFUSED, b""),
                Row("interrupt_just_before_the_wait_for_output_without_timers", Stalled(),
                    dict(SHIM_FAIL="timer_create:*:ENOSYS", SHIM_RAISE="before:pselect:1:SIGINT"), RAISED, b""),
                Row("stalled_pipe_with_no_queued_signal_left", Stalled(), {}, ONCE_GUARD_REFUSED, b"",
                    before_start=no_queued_signals),
            ]

        def check(row):
            rest = self.interrupted(row.output, row.changes, row.interrupt, row.before_start)
            self.assertScreen(rest, row.rest, "what the output did not take is dropped")

        self.rows(rows, check)

    @unittest.skipIf(WINE, "the shim is not there under wine")
    @waits_on_the_real_clock
    def test_interrupt_and_the_write_guard(self):
        # An interrupt in a write, or just before one, makes the write guard
        # end that write at once, and the last tries after it; one outside
        # any write leaves the guard alone. The shim raises it.
        class Row(typing.NamedTuple):
            name: str
            output: object  # what the run writes to (see Pipe, Stalled)
            changes: dict  # the shim's switches
            rest: bytes  # what the output got beyond what filled it
            shows: tuple  # what the guard did, as the shim noted it (see tried, looked_without_waiting, ...)

        rows = [
            Row("interrupt_just_before_a_blocked_write", Stalled(), dict(SHIM_RAISE="before:write:1:SIGINT"), b"",
                (tried(1), looked_without_waiting)),
            # As the first write's guard is armed, before the handler would
            # cut it short: that write is not even tried.
            Row("interrupt_as_the_guard_is_armed", Stalled(), dict(SHIM_RAISE="after:timer_settime:1:SIGINT"), b"",
                (tried(0),)),
            # The guard's first firing, a millisecond after the interrupt,
            # comes before the write begins: the next one, 10 ms later, ends
            # it.
            Row("interrupt_just_before_a_blocked_write_begun_after_the_guard_fired", Stalled(),
                dict(SHIM_RAISE="before:write:1:SIGINT", SHIM_WRITE_AFTER_GUARD=1), b"",
                (tried(1), set_again(0.001, 0.01), looked_without_waiting)),
            Row("interrupt_just_before_the_pause_sleep", Pipe(), dict(SHIM_RAISE="before:pselect:1:SIGINT", **FROZEN),
                UP_TO_PAUSE + CRLF, (left_alone,)),
            # 0.1 s into the third try of a 1 s write, under a guard of 0.2 s
            # (the first record went out unguarded, the first write to take
            # that long): the last try is given up after the first guard's
            # 0.1 s, not the grown one.
            Row("interrupt_during_a_write_slower_than_the_guard", Pipe(),
                dict(SHIM_SLOW_WRITES=1000, SHIM_RAISE="during:write:3:100ms:SIGINT"), WRITES[0],
                (last_tries(0.2, 0.1),)),
            # Sent while a write to a full pipe blocks, before its guard fires.
            Row("interrupt_during_a_blocked_write", Stalled(), dict(SHIM_RAISE="during:write:1:10ms:SIGINT"), b"",
                (tried(1), looked_without_waiting)),
            # The interrupt ends such a write itself, not the guard it makes
            # fire a millisecond later; the line end then goes out.
            Row("interrupt_ends_a_blocked_write_itself", Pipe(),
                dict(SHIM_WRITE_BLOCKS=1, SHIM_RAISE="during:write:1:10ms:SIGINT"), CRLF, (ended_by(signal.SIGINT),)),
            # Just before a try of 2 s under a guard grown to 1.6 s (the first
            # record went out unguarded): the handler makes the guard fire at
            # once, and only the last try at the line end, given up after the
            # first guard's 0.1 s, comes before the run ends.
            Row("interrupt_just_before_a_write_under_a_grown_guard", Pipe(),
                dict(SHIM_SLOW_WRITES=2000, SHIM_RAISE="before:write:6:SIGINT"), WRITES[0],
                (last_tries(0.001, 0.1),)),
        ]

        def check(row):
            rest = self.interrupted(row.output, row.changes, RAISED)
            self.assertScreen(rest, row.rest, "what the output did not take is dropped")
            for shown in row.shows:
                shown(self, self.stage)

        self.rows(rows, check)

    @waits_on_the_real_clock
    @unittest.skipIf(WINE, "the shim is not there under wine")
    def test_interrupt_around_the_interpreter(self):
        # An interrupt as the interpreter starts, runs or ends ends the run
        # promptly, without waiting for the interpreter, starting no other,
        # and without a diagnostic where the start fails; it comes outside
        # any write and leaves the write guard alone. The shim raises it;
        # the output is a pipe the reader empties as it fills.
        class Row(typing.NamedTuple):
            name: str
            changes: dict  # the shim's switches
            interpreter: object  # the one COMSPEC names: the stand-in, or one HOLDING the run half a minute
            rest: bytes  # what the output got
            started: int  # how many interpreters the program started (as the shim noted them)

        rows = [
            Row("interrupt_as_the_interpreter_starts", dict(SHIM_RAISE="after:posix_spawn:1:SIGINT"), HOLDING, b"", 1),
            # Held back from the look at the running interpreter to the wait,
            # which lets it in: the run does not wait for the interpreter's
            # end.
            Row("interrupt_just_after_the_look_at_the_interpreter", dict(SHIM_RAISE="after:waitpid:1:SIGINT"), HOLDING,
                b"", 1),
            # An interpreter that cannot start, with an interrupt pending: the
            # interrupt wins, and there is no diagnostic.
            Row("interrupt_just_before_a_start_that_fails",
                dict(SHIM_RAISE="before:posix_spawn:1:SIGINT", SHIM_FAIL="posix_spawn:*:ENOENT"), STANDIN, b"", 0),
            Row("interrupt_as_the_start_fails",
                dict(SHIM_RAISE="after:posix_spawn:1:SIGINT", SHIM_FAIL="posix_spawn:*:ENOENT"), STANDIN, b"", 0),
            # Before the interpreter has started, it is not started at all.
            Row("interrupt_just_before_the_interpreter_starts", dict(SHIM_RAISE="before:getenv:1:SIGINT"), HOLDING,
                b"", 0),
            # As the interpreter's end is seen: before anything is written,
            # nothing is; at the second clearing, the close's line end
            # follows the notice.
            Row("interrupt_as_the_first_interpreter_is_reaped", dict(SHIM_RAISE="after:reap:1:SIGINT"), STANDIN, b"",
                1),
            Row("interrupt_as_the_second_interpreter_is_reaped", dict(SHIM_RAISE="after:reap:2:SIGINT"), STANDIN,
                UP_TO_PAUSE + CRLF, 2),
            # The same once slow writes have made the guard and armed it for
            # each write since: the interrupt leaves it alone.
            Row("interrupt_as_the_second_interpreter_is_reaped_after_slow_writes",
                dict(SHIM_SLOW_WRITES="300:2", SHIM_RAISE="after:reap:2:SIGINT"), STANDIN, UP_TO_PAUSE + CRLF, 2),
        ]

        def check(row):
            self.addCleanup(self.kill_noted, os.path.join(self.stage.dir, HOLDING_PID))
            rest = self.interrupted(Pipe(), dict(row.changes, COMSPEC=row.interpreter(self.stage)), RAISED)
            self.assertScreen(rest, row.rest, "what the output did not take is dropped")
            self.assertEqual(len(self.stage.noted("spawn")), row.started, "the interpreters started")
            left_alone(self, self.stage)
            if row.interpreter is HOLDING and row.started:
                # The run has ended; the interpreter it started is left to
                # finish, and still runs.
                self.assertFalse(gone(holding_pid(self.stage)), "the interpreter ended with the run")

        self.rows(rows, check)

    @unittest.skipIf(WINE, "POSIX job control")
    def test_ctrl_c_typed_while_the_interpreter_runs(self):
        # Typed while the interpreter runs (the terminal's output stopped,
        # which the interpreter does not write to): the run ends promptly,
        # and the interpreter ends too, where one in a group of its own would
        # run on.
        stage = self.stage
        self.addCleanup(self.kill_noted, os.path.join(stage.dir, HOLDING_PID))
        terminal = StoppedTerminal()
        running = terminal.start(stage, stage.env(COMSPEC=HOLDING(stage)), None)
        interpreter = holding_pid(stage)  # it runs
        sent = time.monotonic()
        os.write(running.reader, b"\x03")
        status, _, _ = terminal.finish(running)
        self.assertEqual(status, 1)
        ended, came = stage.ended(), stage.handled(signal.SIGINT)
        self.assertLess(ended.real - sent, PROMPTLY, "ends promptly")
        self.assertLess(ended.skipped - came.skipped, 0.001, "no sleep after the interrupt")
        wait_until(lambda: gone(interpreter), "the interpreter to end with the run", timeout=PROMPTLY)

    @unittest.skipIf(WINE, "the shim is not there under wine")
    @waits_on_the_real_clock
    def test_last_try(self):
        # After Ctrl-C the run's last tries at the output (the record under
        # way, the close's CR LF), and a write it comes just before, are
        # bounded: what the output does not take within a moment is dropped,
        # whatever the output and however it came to take nothing, with the
        # guard of blocked writes made before or not, and where none can be
        # made; the run ends at once, and the output is left as it was found.
        # Ctrl-C comes as the third record goes out, unless a row says
        # otherwise, and the close's write is the next. Another writer fills
        # a shared pipe between the program's look at it and that write where
        # the row says so (the shim, SHIM_FILL_PIPE).
        class Row(typing.NamedTuple):
            name: str
            output: object  # what the run writes to (see Shared, File)
            changes: dict  # the shim's switches
            written: bytes  # what the output got of the program's (beyond what the other writer filled)
            last_tries: tuple = ()  # the guards of the slow tries from the interrupt on, each cut short
            before_start: object = None  # what the run's process does to itself before the program starts
            since: object = None  # the moment the run must end promptly after (given the stage): the interrupt's
            tries: int = None  # how many writes the run begins once the interrupt has come (None: any)

        interrupt_at_the_third = dict(SHIM_RAISE="after:write:3:SIGINT")
        filled = dict(interrupt_at_the_third, SHIM_FILL_PIPE=4)
        slow_first = dict(SHIM_SLOW_WRITES="300:1")  # the output found slow: later writes need the guard
        rows = [
            # The look found room, the write blocks: its guard ends it.
            Row("filled_by_another_writer", Shared(), filled, b"".join(WRITES[:3])),
            Row("filled_by_another_writer_once_the_guard_was_made", Shared(), dict(filled, **slow_first),
                b"".join(WRITES[:3])),
            Row("filled_by_another_writer_without_timers", Shared(),
                dict(filled, SHIM_FAIL="timer_create:*:ENOSYS", **slow_first), b"".join(WRITES[:3])),
            Row("filled_by_another_writer_with_no_queued_signal_left", Shared(), dict(filled, **slow_first),
                b"".join(WRITES[:3]), before_start=no_queued_signals),
            Row("filled_by_another_writer_non_blocking", Shared(blocking=False), filled, b"".join(WRITES[:3])),
            # The close's write begun only after its guard first fired (the
            # machine held the program that long): the guard, firing again
            # every 10 ms, ends it all the same.
            Row("filled_by_another_writer_begun_after_the_guard_fired", Shared(),
                dict(filled, SHIM_WRITE_AFTER_GUARD=4), b"".join(WRITES[:3]), since=lambda stage: stage.handled(ALARM)),
            # Ctrl-C just as the fourth record's write begins, unguarded (the
            # look found room), which the other writer's bytes then block: an
            # alarm ends it within a second, and the close's line end, which
            # the full pipe does not take, is dropped.
            Row("interrupt_just_before_a_write_another_writer_blocks", Shared(),
                dict(SHIM_RAISE="before:write:4:SIGINT", SHIM_FILL_PIPE=4), b"".join(WRITES[:3])),
            # The same write begun only after that alarm fired (the machine
            # held the program that long): the alarm, set again as it fired,
            # ends it within a second of its beginning.
            Row("interrupt_just_before_a_write_another_writer_blocks_begun_after_the_alarm", Shared(),
                dict(SHIM_RAISE="before:write:4:SIGINT", SHIM_WRITE_AFTER_GUARD=4, SHIM_FILL_PIPE=4),
                b"".join(WRITES[:3]), since=lambda stage: stage.handled(ALARM)),
            # Every write takes 3 s, and the guard the second one needs cannot
            # be made: the first two records go out whole, Ctrl-C comes after
            # the second, and the close's write is given up after 0.1 s.
            Row("slow_output_without_timers", Shared(),
                dict(SHIM_SLOW_WRITES=3000, SHIM_FAIL="timer_create:*:EAGAIN", SHIM_RAISE="after:write:2:SIGINT"),
                b"".join(WRITES[:2]), last_tries=(0.1,)),
            Row("file", File(), interrupt_at_the_third, b"".join(WRITES[:3]) + CRLF),
            # Ctrl-C in the pause, on an output that takes a byte a write: the
            # guard fires after the close's CR has gone out (a slow output,
            # its 0.1 s up), and no write begins after that.
            Row("guard_fired_between_two_writes_of_a_last_try", File(),
                dict(SHIM_WRITE_MAX=1, SHIM_RAISE=f"before:pselect:1:SIGINT after:write:{len(UP_TO_PAUSE) + 1}:SIGALRM",
                     **FROZEN), UP_TO_PAUSE + CRLF[:1], tries=1),
            # A second Ctrl-C, as the last try goes on after its CR: the run
            # still ends as the first one ends it.
            Row("second_interrupt_during_a_last_try", File(),
                dict(SHIM_WRITE_MAX=1, SHIM_RAISE=f"before:pselect:1:SIGINT after:write:{len(UP_TO_PAUSE) + 1}:SIGINT",
                     **FROZEN), UP_TO_PAUSE + CRLF),
            # The close's line end, which the output takes nothing of and
            # says nothing why: given up at its first try.
            Row("file_that_takes_nothing", File(), dict(interrupt_at_the_third, SHIM_FAIL="write:after-SIGINT:0"),
                b"".join(WRITES[:3]), tries=1),
        ]

        def check(row):
            stage = self.stage
            writer, read_back = row.output.open(stage)
            found = fcntl.fcntl(writer, fcntl.F_GETFL)
            proc = start(env=stage.env(**row.changes), stdout=writer, stderr=subprocess.PIPE,
                         preexec_fn=row.before_start)
            # The test keeps its own end, as the other writer would: the
            # program's description of the output is that end's too.
            _, err = finish(proc, 15)  # a run that waits on blocks for good: the test kills it then
            left = fcntl.fcntl(writer, fcntl.F_GETFL)
            os.close(writer)
            out = read_back()
            self.assertEqual(proc.returncode, 1, err)
            self.assertEqual(err, b"")
            fills = [int(note[2]) for note in stage.noted("inject") if note[0] == "SHIM_FILL_PIPE"]
            self.assertScreen(out, row.written + b"\0" * sum(fills), "what the output got")
            self.assertEqual(left, found, "the output's flags as the program found them")
            ended, came = stage.ended(), row.since(stage) if row.since else stage.raised()
            self.assertLess(ended.real - came.real, PROMPTLY, "ends promptly")
            self.assertLess(ended.skipped - came.skipped, 0.001, "no sleep after the interrupt")
            last_tries(*row.last_tries)(self, stage)
            if row.tries is not None:
                self.assertEqual(len(after_the_interrupt(stage, "writing")), row.tries, "the writes begun after it")

        self.rows(rows, check)

    @unittest.skipUnless(WINE, "the Windows control handler")
    def test_interrupt_on_windows(self):
        # Ctrl-C while the output takes nothing, at a moment wine's notes of
        # the program's calls show, ends the run through the program itself
        # (its own end, status 1), not through the control handler's last
        # resort after its half-second grace (status 1 too, but nothing more
        # written), unless the output takes nothing all the grace long; and
        # the rest of the statement under way is not written. output: a Unix
        # pipe that is full, which wine does not cancel a blocked write on
        # (FULL_AT_THE_PAUSE: full once the notice is in, the interrupt coming
        # in the pause), or a full Windows pipe in PIPE_NOWAIT mode, tried
        # again and again until the program sees the interrupt; read: when the
        # reader begins to read ("noted": once the interrupt is, within the
        # grace, so that the record under way gets out and then the close's
        # CR LF; "within the grace": 0.3 s after that, which the grace still
        # waits for; "ended": once the run has ended, so that only the last
        # resort ends a write that nothing else ends); rest: what the reader
        # gets beyond what filled the pipe.
        Row = table("output read rest")
        rows = [
            Row("write_blocked_on_a_unix_pipe", STALLED, "noted", CRLF + CRLF),
            Row("write_blocked_on_a_unix_pipe_never_read", STALLED, "ended", b""),
            # The close's line end is the write that blocks.
            Row("interrupt_in_the_pause_on_a_full_unix_pipe_read_within_the_grace", FULL_AT_THE_PAUSE,
                "within the grace", UP_TO_PAUSE + CRLF),
            # The first record, which the pipe had room for; nothing after it.
            Row("write_tried_again_on_a_pipe_nowait", "pipe_nowait", "ended", CRLF),
        ]

        def check(row):
            env = self.stage.env(RDISCLM_WINEDEBUG=RELAY)
            if row.output in (STALLED, FULL_AT_THE_PAUSE):
                source, writer, filled = filled_pipe(room=len(UP_TO_PAUSE) if row.output == FULL_AT_THE_PAUSE else 0)
                proc = start(env, stdout=writer, stderr=subprocess.PIPE)
                os.close(writer)
                notes, pid = WineNotes(proc.stderr.fileno()), proc.pid
                if row.output == FULL_AT_THE_PAUSE:
                    notes.read_until(lambda n: n.made_by_the_program("SetWaitableTimer", ".*"),
                                     "the pause's first sleep")
                else:  # the banner's first record (a line end) is handed over
                    notes.read_until(lambda n: n.made_by_the_program("WriteFile", r"[0-9a-f]+,[0-9a-f]+,00000002,.*"),
                                     "the program's first write")
            else:
                proc = start(env, [WINE, os.environ["RDISCLM_NOWAIT_PIPE"], "nowait", "2", "end", windows_path(BINARY)],
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE, process_group=0)
                source, filled = proc.stdout.fileno(), 0
                notes = WineNotes(proc.stderr.fileno())
                notes.read_until(lambda n: "the output is full" in n.lines(), "the output to be full")
                pid = wine_process(proc.pid, windows_path(BINARY))
                self.assertIsNotNone(pid, "the program's process")
            os.kill(pid, signal.SIGINT)
            if row.read in ("noted", "within the grace"):
                # The handler's call has returned: the program, still blocked
                # in its write, cannot have ended the run before.
                notes.read_until(lambda n: "00000001" in n.returned("SetEvent"), "the interrupt to be noted")
                if row.read == "within the grace":
                    time.sleep(0.3)
            else:  # the program may end the run before wine notes the return
                notes.read_until(lambda n: n.made_by_the_program("SetEvent", ".*"), "the interrupt to come")
            if row.read == "ended":  # (the helper reads a Windows pipe only once the program has ended)
                notes.read_to_end()
                status, _ = wait_for(proc.pid)
                rest = collect(source)
            else:
                rest = notes.read_to_end(source)
                status, _ = wait_for(proc.pid)
            if row.output == "pipe_nowait":
                proc.stdout.close()
            else:
                os.close(source)
            proc.stderr.close()
            self.assertEqual(status, 1, notes.lines())
            self.assertScreen(rest[filled:], row.rest, "what the reader got")
            last_resort = row.output == STALLED and row.read == "ended"
            self.assertEqual(any(name == "TerminateProcess" for _, _, name, *_ in notes.calls()), last_resort,
                             "ended by the control handler's last resort")

        self.rows(rows, check)

    @staticmethod
    def kill_noted(pid_file):
        """Ends the process whose pid is in pid_file, if it still runs."""
        if os.path.exists(pid_file):
            with open(pid_file) as f:
                kill(int(f.read()))

    @unittest.skipIf(WINE, "POSIX signal dispositions and masks")
    def test_inherited_state(self):
        # However the parent left the signals, a run ends normally, Ctrl-C
        # ends it (unless the parent ignored it), and the interpreter starts
        # with the program's own signal state: what the parent ignored stays
        # ignored but for SIGPIPE and SIGXFSZ (which the program ignores for
        # itself) and SIGCHLD, also the signals the program handles for
        # itself (SIGCONT, SIGALRM), and what it held back stays held back but
        # for the signals the program lets in (SIGINT, SIGCHLD, SIGCONT,
        # SIGALRM). press: Ctrl-C is typed as the pause begins.
        S = signal.Signals
        own_ignored = {S.SIGPIPE, S.SIGXFSZ, S.SIGCHLD}
        let_in = {S.SIGINT, S.SIGCHLD, S.SIGCONT, S.SIGALRM}
        Row = table("ignored held_back press status")
        rows = [
            Row("child_signals_ignored", {S.SIGCHLD}, set(), False, 0),
            Row("child_signals_held_back", set(), {S.SIGCHLD}, False, 0),
            Row("interrupt_held_back", set(), {S.SIGINT}, True, 1),
            Row("interrupt_ignored", {S.SIGINT}, set(), True, 0),
            Row("others_ignored_and_held_back", {S.SIGHUP, S.SIGUSR1, S.SIGPIPE, S.SIGXFSZ},
                {S.SIGUSR2, S.SIGTERM, S.SIGCONT, S.SIGALRM}, False, 0),
            Row("handled_signals_ignored", {S.SIGCONT, S.SIGALRM}, set(), False, 0),
        ]

        def check(row):
            def as_the_parent_left_them():
                for number in (S.SIGCHLD, S.SIGINT, S.SIGHUP, S.SIGUSR1, S.SIGPIPE, S.SIGXFSZ, S.SIGCONT, S.SIGALRM):
                    signal.signal(number, signal.SIG_IGN if number in row.ignored else signal.SIG_DFL)
                signal.pthread_sigmask(signal.SIG_SETMASK, row.held_back)

            pid, master = self.stage.on_terminal(self.stage.env(**(STOP_AT_THE_PAUSE if row.press else {})),
                                                 before_exec=as_the_parent_left_them)
            output = self.ctrl_c_while_stopped(pid, master) if row.press else b""
            output += collect(master)
            os.close(master)
            self.assertEqual(wait_for(pid)[0], row.status)
            if row.status == 0:
                self.assertScreen(output.replace(b"^C", b""), NORMAL_RUN)
            else:
                self.assertEqual(output[len(UP_TO_PAUSE):].replace(b"^C", b""), CRLF)
            started = interpreter_signals(self.stage)
            self.assertEqual(len(started), 4 if row.status == 0 else 2, "two lines for each start")
            for what, signals in started:
                expected = row.ignored - own_ignored if what == "SigIgn" else row.held_back - let_in
                self.assertEqual(signals, {int(n) for n in expected}, what)

        self.rows(rows, check)

    @waits_on_the_real_clock
    @unittest.skipIf(WINE, "POSIX job control")
    def test_stop_and_continue(self):
        # Stopped in the pause, just before a sleep of a whole second, and
        # continued once the pause is over by the clock, the program reads
        # the clock at once and ends the pause, not at the end of the sleep:
        # also when it was started with SIGCONT held back or ignored, and
        # where pselect is made of three calls and the program stops in the
        # gap before the select, the clock standing still (real time ends
        # that pause).
        # Continued before the pause is over, it sleeps on as before, to the
        # end of the pause. The program stops itself where the shim says; the
        # stop lasts stopped_for seconds of real time, and the sleeps before
        # it are on the fast clock. past_the_end: the stop outlasts the pause.
        Row = table("before_start changes stopped_for past_the_end")
        held_back = lambda: signal.pthread_sigmask(signal.SIG_BLOCK, {signal.SIGCONT})  # noqa: E731
        ignored = lambda: signal.signal(signal.SIGCONT, signal.SIG_IGN)  # noqa: E731
        # Stopped just before the pause's last sleep of a whole second, 1.1 s
        # before its end: the pause begins a tenth past a whole second, and
        # its first sleep ends on the next one, as each of the others does.
        late = dict(SHIM_RAISE=f"before:pselect:{PAUSE}:SIGSTOP", SHIM_CLOCK_START=DAY + 0.1)
        rows = [
            Row("plain", None, late, 1.3, True),
            Row("continue_held_back", held_back, late, 1.3, True),
            # Ignored again while each interpreter starts, then handled again.
            Row("continue_ignored_by_the_parent", ignored, late, 1.3, True),
            Row("continued_within_the_pause", None, dict(late, SHIM_RAISE="before:pselect:2:SIGSTOP"), 1.0, False),
            # A whole second less than the pause of sleeps by real time before
            # the stop.
            Row("stopped_in_a_pselect_of_three_calls", None, dict(late, SHIM_PSELECT="split", **FROZEN), 1.3, True),
        ]

        def check(row):
            stage = self.stage
            # In a process group of its own, which the test keeps from being
            # orphaned: the system hangs up on a stopped program whose group
            # is orphaned, as when whatever started the test run ends meanwhile.
            proc = start(env=stage.env(**row.changes), stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                         preexec_fn=row.before_start, process_group=0)
            wait_until(lambda: stopped(proc.pid), "the program to stop")
            time.sleep(row.stopped_for)
            proc.send_signal(signal.SIGCONT)
            output, err = finish(proc)
            self.assertEqual(proc.returncode, 0, err)
            self.assertScreen(output, NORMAL_RUN)
            readings = stage.readings()
            # Each note's program time is ahead of its real time by the
            # sleeps skipped before it.
            continued = [(float(program), float(program) - float(real)) for number, real, program
                         in stage.noted("signal") if int(number) == signal.SIGCONT]
            self.assertEqual(len(continued), 1, "SIGCONT reaches the program's handler once")
            (continued, skipped), = continued
            after = [(float(program), float(program) - float(real)) for _, real, program in stage.noted("clock")
                     if float(program) >= continued]
            if row.past_the_end:
                # Its next reading comes with no sleep before it (however
                # long a busy machine takes to run it again), and it is the
                # last.
                self.assertEqual(len(after), 1, f"readings after the continue: {after}")
                self.assertLess(after[0][1] - skipped, 0.01, "the clock is read at once, not after a sleep")
            else:
                self.assertLess(continued, readings[0][1] + SHORTEST_PAUSE, "continued within the pause")
                self.assertGreaterEqual(readings[-1][0] - readings[0][0], SHORTEST_PAUSE,
                                        "the rest of the pause is slept")
            self.assertLessEqual(len(readings), FEW_READINGS, "sleeps between readings")

        self.rows(rows, check)


if __name__ == "__main__":
    unittest.main()
