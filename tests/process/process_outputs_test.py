"""The program's output as a user's outputs take it: a normal run's screen,
outputs that refuse, take little or take their time, and outputs left
non-blocking."""

import os
import re
import resource
import signal
import subprocess
import time
import unittest

from expected_screen import CRLF, FEW_READINGS, SHORTEST_PAUSE, WRITES, NORMAL_RUN, UP_TO_PAUSE, first_of, position, \
    record_at
from process_harness import no_queued_signals, ALARM, BINARY, IN_THE_BANNER, IN_THE_NOTICE, RELAY, RUN_DEADLINE, WINE, \
    ProcessTest, WineNotes, collect, filled_pipe, finish, start, table, wait_for, wait_until, waits_on_the_real_clock, \
    windows_path


def full_disk(stage):
    return open("/dev/full", "wb"), None, None


def closed_pipe(stage):
    reader, writer = os.pipe()
    os.close(reader)
    return os.fdopen(writer, "wb"), None, None


def file_of_1000_bytes_at_most(stage):
    """A file the run may write 1000 bytes to: a limit inside a record of the notice."""
    path = os.path.join(stage.dir, "out")

    def read_back():
        with open(path, "rb") as f:
            return f.read()

    return open(path, "wb"), read_back, lambda: resource.setrlimit(resource.RLIMIT_FSIZE, (1000, 1000))


def slow_tries(stage):
    """Each try of a slow write in the latest run of stage, in order: the
    signal that cut it short (None where it got through), the guard it began
    under (None: unguarded) and the real time from the setting of that guard
    to the try's end, as the shim noted them."""
    tries, came = [], []
    for fields in stage.notes():
        if fields[0] == "signal" and int(fields[1]) != signal.SIGCHLD:  # the interpreter's end, before any write
            came.append(int(fields[1]))
        elif fields[:2] == ["inject", "SHIM_SLOW_WRITES"]:
            if fields[3] == "interrupted" and len(came) != 1:
                raise AssertionError(f"a slow write cut short by {came or 'no signal'}")
            guard, since_set = float(fields[5]), float(fields[6])
            tries.append((came[0] if fields[3] == "interrupted" else None, guard or None, since_set))
            came = []
    return tries


CONTINUED = "until continued"

# A slow output's row sped up, its guards with it: each slow write takes
# SLOW_WRITE_MS of real time, however long the row says, and each guard
# the program sets fires as much sooner (SHIM_GUARD_SCALE; the shim notes it
# as set), as does a moment in a write (SHIM_RAISE's during). The guards
# the program sets and what ends each try are those of the row as it says,
# in a fraction of its time. SLOW_WRITE_MS is more than the first guard
# (0.1 s), which a write must outlast in real time for the program to guard
# the writes after it.
SLOW_WRITE_MS = 120


def sped_up(SHIM_SLOW_WRITES, **changes):
    ms, colon, count = str(SHIM_SLOW_WRITES).partition(":")
    scale = SLOW_WRITE_MS / int(ms)

    def sooner(entry):
        moment, call, n, *delay, name = entry.split(":")
        delay = [f"{max(1, round(int(at.removesuffix('ms')) * scale))}ms" for at in delay]
        return ":".join([moment, call, n, *delay, name])

    if "SHIM_RAISE" in changes:
        changes["SHIM_RAISE"] = " ".join(sooner(entry) for entry in changes["SHIM_RAISE"].split())
    return dict(changes, SHIM_SLOW_WRITES=f"{SLOW_WRITE_MS}{colon}{count}",
                SHIM_GUARD_SCALE=scale * float(changes.get("SHIM_GUARD_SCALE", 1)))


def refused_at(record, reason):
    return (f"Cannot write to the console: {{{reason}}}, File=STDOUT, Unit=*, Record={record}, "
            f"Position={position(WRITES[record - 1])}")


class Tables(ProcessTest):
    @waits_on_the_real_clock
    def test_normal_run(self):
        # Seen through the C library too (but under wine).
        shim = not WINE
        # The ten seconds and the CPU they take are the point: the real clock.
        run = self.stage.run(self.stage.env(real_sleeps=True, shim=shim))
        self.assertEqual(run.status, 0, run.err)
        self.assertEqual(run.err, b"")
        self.assertScreen(run.out, NORMAL_RUN)
        self.assertEqual(self.stage.interpreter_calls(), ["/c|CLS|", "/c|CLS|"],
                         "the interpreter's arguments (under wine its path has a blank in it)")
        self.assertGreaterEqual(run.elapsed, SHORTEST_PAUSE, "the notice stays as long as its waiting line says")
        if shim:
            self.assertEqual([int(size) for size, _ in self.stage.noted("write")], [len(w) for w in WRITES],
                             "one write per record")
            self.assertEqual([" ".join(argv0) for argv0 in self.stage.noted("spawn")], [self.stage.interpreter] * 2,
                             "the interpreter's argv[0] is its path")
            self.assertGreaterEqual(self.stage.pause(), SHORTEST_PAUSE,
                                    "the notice stays as long as its waiting line says")
            # Each write's guard is disarmed once it is over: none fires in
            # the pause, where nothing is written. (Around a write, one may:
            # a busy machine can hold the program past the guard.)
            handled = {int(n) for n, in self.stage.noted("handler")}
            (_, first), *_, (_, last) = self.stage.readings()
            came = [float(real) for n, real, _ in self.stage.noted("signal") if int(n) == ALARM]
            self.assertIn(ALARM, handled, "the shim sees the guard's signal come")
            self.assertEqual([t for t in came if first <= t <= last], [], "the guard fired in the pause")
            # A sleep to each whole second and one to the end: about one
            # reading a second, where a busy loop makes millions.
            self.assertTrue(2 <= len(self.stage.noted("clock")) <= FEW_READINGS, len(self.stage.noted("clock")))
            self.assertLess(run.cpu, 1.0, "sleeps between readings")

    def test_unwritable(self):
        # An output that refuses the first write, or one inside the notice:
        # status 4 and the system's words, not a death by SIGPIPE or SIGXFSZ;
        # what fitted is there, in order.
        Row = table("sink screen message routines calls", screen=None)
        rows = [
            Row("full_disk", full_disk, None, refused_at(1, "full"), IN_THE_BANNER, ["/c|CLS|"]),
            Row("closed_pipe", closed_pipe, None, refused_at(1, "pipe"), IN_THE_BANNER, ["/c|CLS|"]),
        ]
        if not WINE:
            rows.append(Row("file_size_limit", file_of_1000_bytes_at_most, NORMAL_RUN[:1000],
                            refused_at(record_at(1000), "too_large"), IN_THE_NOTICE, ["/c|CLS|"]))

        def check(row):
            sink, read_back, limit = row.sink(self.stage)
            with sink:
                run = self.stage.run(self.stage.env(), stdout=sink, preexec_fn=limit)
            self.assertEqual(run.status, 4)
            self.assertDiagnostic(run.err, row.message, row.routines)
            if row.screen is not None:
                self.assertScreen(read_back(), row.screen, "all that fitted, in order")
            self.assertEqual(self.stage.interpreter_calls(), row.calls)

        self.rows(rows, check)

    @unittest.skipIf(WINE, "the shim is not there under wine")
    def test_injected_faults(self):
        # Outputs that take a little at a time, give up for a moment, or take
        # nothing; Ctrl-C as a record goes out; a run with no queued signal
        # left to its user. before_start: what the run's process does to
        # itself before the program starts.
        notice = first_of("notice")  # the number of the notice's first hand-over
        up_to_notice = b"".join(WRITES[:notice - 1])
        longer = next(n for n, write in enumerate(WRITES, 1) if len(write) > 64)  # the first one longer than 64 bytes
        close = len(WRITES)  # the close's line end
        Row = table("changes status screen message before_start", message=None, before_start=None)
        # Ctrl-C just after a record of a statement of several went out: that
        # record is the statement's last, and the close's line end follows.
        records = [("first_banner_first_empty_line", 1), ("first_banner_upper_rule", 5),
                   ("notice_last_line_of_text", notice + 16), ("second_banner_first_empty_line", first_of("second_screen"))]
        rows = [
            Row("at_most_64_bytes_a_write", dict(SHIM_WRITE_MAX=64), 0, NORMAL_RUN),
            # The banner's 66-byte records leave one byte each for a write of its own.
            Row("at_most_65_bytes_a_write", dict(SHIM_WRITE_MAX=65), 0, NORMAL_RUN),
            Row("write_cut_short_with_nothing_to_say", dict(SHIM_FAIL=f"write:{notice}:EINTR"), 0, NORMAL_RUN),
            Row("write_that_takes_nothing", dict(SHIM_FAIL=f"write:{notice}:0"), 4, up_to_notice + CRLF,
                refused_at(notice, "io")),
            # Ctrl-C once the failure is being reported (just after the
            # close's line end, before the diagnostic): the failure came
            # first, and the run ends with its status and diagnostic.
            Row("interrupt_while_a_failure_is_reported",
                dict(SHIM_FAIL=f"write:{notice}:ENOSPC", SHIM_RAISE=f"after:write:{notice + 1}:SIGINT"), 4,
                up_to_notice + CRLF, refused_at(notice, "full")),
            # The rest of the statement is not written: only the line end.
            Row("interrupt_during_a_partly_taken_write",
                dict(SHIM_WRITE_MAX=64, SHIM_RAISE=f"after:write:{longer}:SIGINT"),
                1, b"".join(WRITES[:longer - 1]) + WRITES[longer - 1][:64] + CRLF),
            *(Row(f"interrupt_as_the_{record}_goes_out", dict(SHIM_RAISE=f"after:write:{n}:SIGINT"), 1,
                  b"".join(WRITES[:n]) + CRLF) for record, n in records),
            # Ctrl-C in the pause, on an output that takes a byte a write: the
            # last try at the close's line end goes on after its CR.
            Row("interrupt_in_the_pause_on_an_output_that_takes_a_byte_a_write",
                dict(SHIM_WRITE_MAX=1, SHIM_RAISE="before:pselect:1:SIGINT"), 1, UP_TO_PAUSE + CRLF),
            # Ctrl-C as the close writes its line end, cutting that write short:
            # the close that ends the run writes it.
            Row("interrupt_cutting_the_close_short",
                dict(SHIM_RAISE=f"before:write:{close}:SIGINT", SHIM_FAIL=f"write:{close}:EINTR"),
                1, NORMAL_RUN),
            # No write that goes through at once needs the guard on blocked
            # writes, a timer that would take one of the user's queued signals.
            Row("no_queued_signal_left_to_the_user", {}, 0, NORMAL_RUN, before_start=no_queued_signals),
        ]

        def check(row):
            run = self.stage.run(self.stage.env(**row.changes), preexec_fn=row.before_start)
            self.assertEqual(run.status, row.status, run.err)
            self.assertScreen(run.out, row.screen)
            # None of these outputs is full or slow: in a run that took less
            # in all than one write may before it needs the guard (0.1 s),
            # no write needed it, and none was made.
            if run.elapsed < 0.1:
                self.assertEqual(self.stage.noted("timer_create"), [], "the guard on blocked writes")
            if row.message:
                self.assertDiagnostic(run.err, row.message, IN_THE_NOTICE)
            else:
                self.assertEqual(run.err, b"")

        self.rows(rows, check)

    # Outputs that take their time, and honour a signal meanwhile (as a slow
    # network file system or serial line does): the first write that takes
    # longer than a guard goes out unguarded and makes the guard; then each
    # guard that cuts a write short on an output ready for more is twice as
    # long as the one before, up to 12.8 s, and stays so for the writes after
    # it. The writes' waits are real time, the point of these rows, sped up
    # with the guards (sped_up); the pause is on the fast clock. tries: what
    # ended each try of a slow write (None:
    # it got through) and the guard it began under (None: unguarded);
    # guards: the guards the program set for its writes, in seconds, each as
    # the shim notes it (once for a run of writes under the same guard), and
    # that of a last try after an interrupt (the interval timer's, which
    # fires again and again);
    # before_start: what the run's process does to itself before the program
    # starts; quick: every slow write is shorter than a guard, and none needs
    # one.
    Slow = table("changes status screen tries guards before_start quick", tries=None, guards=None, before_start=None,
                 quick=False)

    def check_slow(self, row):
        run = self.stage.run(self.stage.env(**row.changes), timeout=RUN_DEADLINE + 20, preexec_fn=row.before_start)
        self.assertEqual(run.status, row.status, run.err)
        self.assertScreen(run.out, row.screen)
        self.assertEqual(run.err, b"")
        if row.quick:
            # No guard is made, unless the machine held the program in one of
            # the writes for nearly a guard's time (as the shim timed them):
            # that write is then slow, and rightly makes the guard.
            took = [float(note[3]) for note in self.stage.noted("inject") if note[0] == "SHIM_SLOW_WRITES"]
            self.assertTrue(took, "the slow writes made")
            if max(took) < 0.08:
                self.assertEqual(self.stage.noted("timer_create"), [], "the guard, for writes shorter than it")
        if row.tries:
            # Each try under the guard expected, as the program set it; a
            # guard that cut one short did so no sooner than set, sped up as
            # the row asks (a timer never fires early). How late it fired is
            # the machine's load, not the program's doing, and is not looked at.
            made = slow_tries(self.stage)
            self.assertEqual([(cause, guard) for cause, guard, _ in made], row.tries,
                             f"what ended each try of the slow write, and the guard it began under: {made}")
            scale = float(row.changes.get("SHIM_GUARD_SCALE", 1))
            for cause, guard, since_set in made:
                if cause == ALARM:
                    self.assertGreaterEqual(since_set, round(guard * scale, 6),
                                            f"a guard of {guard} s, sped up {scale} times, that fired early: {made}")
        if row.guards:
            set_to = [float(first) for event, first, again in self.stage.noted_of("guard", "itimer")
                      if event == "itimer" or float(again) == 0]
            self.assertEqual(set_to, row.guards, "the guards set for the writes")

    @waits_on_the_real_clock
    @unittest.skipIf(WINE, "the shim is not there under wine")
    def test_slow(self):
        Row = self.Slow
        self.rows([
            # Three records of 300 ms: the first unguarded, the first two tries
            # of the second cut short; the guard of 400 ms lets the rest through.
            Row("output_that_takes_300_ms_a_write", sped_up(SHIM_SLOW_WRITES="300:3"), 0, NORMAL_RUN,
                [(None, None), (ALARM, 0.1), (ALARM, 0.2), (None, 0.4), (None, 0.4)]),
            # At full length: a write of a whole second is longer than a guard
            # also by a reading of the time that lost its seconds.
            Row("output_that_takes_1_s_a_write", dict(SHIM_SLOW_WRITES="1000:2"), 0, NORMAL_RUN,
                [(None, None), (ALARM, 0.1), (ALARM, 0.2), (ALARM, 0.4), (ALARM, 0.8), (None, 1.6)]),
            # Writes of 20 ms, a fifth of a guard, are not slow.
            Row("output_that_takes_20_ms_a_write", dict(SHIM_SLOW_WRITES="20:3"), 0, NORMAL_RUN, quick=True),
            # Without POSIX timers, or with no queued signal left to the user,
            # there is no guard: each slow write goes out whole.
            # SIGALRM ignored by the parent: the program's own handler is back
            # once the interpreter (which gets it ignored) has started.
            Row("output_that_takes_300_ms_a_write_with_alarms_ignored_by_the_parent",
                sped_up(SHIM_SLOW_WRITES="300:3"), 0, NORMAL_RUN,
                [(None, None), (ALARM, 0.1), (ALARM, 0.2), (None, 0.4), (None, 0.4)],
                before_start=lambda: signal.signal(signal.SIGALRM, signal.SIG_IGN)),
            Row("output_that_takes_300_ms_a_write_without_timers",
                dict(SHIM_SLOW_WRITES=f"{SLOW_WRITE_MS}:2", SHIM_FAIL="timer_create:*:ENOSYS"),
                0, NORMAL_RUN, [(None, None), (None, None)]),
            # Interrupted once the guard has grown to let each write take its
            # second (the first record goes out unguarded, the second takes
            # five tries): the line end is the last try, given up after the
            # first guard's 100 ms, not waited for.
            Row("interrupt_on_an_output_that_takes_1_s_a_write",
                sped_up(SHIM_SLOW_WRITES=1000, SHIM_RAISE="after:write:6:SIGINT"), 1, b"".join(WRITES[:2])),
        ], self.check_slow)

    @waits_on_the_real_clock
    @unittest.skipIf(WINE, "the shim is not there under wine")
    def test_growing_guards(self):
        Row = self.Slow
        self.rows([
            # Those of a second and more grow too: the second write of 5 s gets
            # through under the seventh guard, of 6.4 s.
            Row("guards_grow_past_a_second_on_writes_of_5_s", sped_up(SHIM_SLOW_WRITES="5000:2"), 0, NORMAL_RUN,
                tries=[(None, None), (ALARM, 0.1), (ALARM, 0.2), (ALARM, 0.4), (ALARM, 0.8), (ALARM, 1.6),
                       (ALARM, 3.2), (None, 6.4)]),
            # A write cut short by another signal is tried again under the
            # same guard: only a guard that fires makes the next one longer.
            Row("guard_kept_after_a_write_cut_short_by_a_continue",
                sped_up(SHIM_SLOW_WRITES="700:2", SHIM_RAISE="during:write:2:20ms:SIGCONT"),
                0, NORMAL_RUN,
                tries=[(None, None), (signal.SIGCONT, 0.1), (ALARM, 0.1), (ALARM, 0.2), (ALARM, 0.4), (None, 0.8)]),
            # A write cut short before any guard was needed does not count as
            # one the guard cut short: the first guard is still 100 ms.
            Row("first_guard_after_an_unguarded_write_cut_short",
                sped_up(SHIM_FAIL="write:1:EINTR", SHIM_SLOW_WRITES="300:3"),
                0, NORMAL_RUN, guards=[0.1, 0.2, 0.4]),
            # The same once the guard has grown and fired: a guard that fired
            # for an earlier write does not count for this one.
            Row("guard_kept_after_a_continue_once_it_has_fired",
                sped_up(SHIM_SLOW_WRITES="300:4", SHIM_RAISE="during:write:5:100ms:SIGCONT"),
                0, NORMAL_RUN, guards=[0.1, 0.2, 0.4]),
            # An output slower than any guard, each guard firing a thousand
            # times sooner than set: the guards double up to 12.8 s, and
            # stay there for three more tries, until an interrupt ends the run
            # (its last try at the line end under a guard of 0.1 s again, cut
            # short too).
            Row("guards_grow_to_12_8_s_and_no_further",
                sped_up(SHIM_SLOW_WRITES=1000, SHIM_GUARD_SCALE=0.001, SHIM_RAISE="before:write:12:SIGINT"), 1,
                WRITES[0],
                guards=[0.1, 0.2, 0.4, 0.8, 1.6, 3.2, 6.4, 12.8, 0.1]),
        ], self.check_slow)

    @waits_on_the_real_clock
    def test_left_non_blocking(self):
        # Output left non-blocking by another program, and full: the program
        # waits until it takes more, without spinning (it tries the full
        # output once before each wait, and the CPU time of the whole run is
        # well below what the stall alone would take a loop that tries again
        # and again, or that waits without waiting), and nothing is lost.
        # Under wine a Unix pipe left so is waited on by wine itself. Where the system refuses the
        # wait, the run fails at once in its words, never spinning and never
        # waiting for a reader that does not come. stall: how long the pipe
        # stays full before the test reads it (None: until the run has
        # ended; CONTINUED: until a continue has reached the program as it
        # waits); status, rest, message: the run's status, what the reader
        # gets beyond what filled the pipe, and its diagnostic.
        Row = table("stall changes status rest message", changes={}, message=None)
        rows = [
            # The stall is real time; the pause after it is on the fast clock.
            Row("full_for_a_while", 1.5, {}, 0, NORMAL_RUN),
        ]
        if not WINE:
            # A continue ends the wait for the output, which is made again.
            rows.append(Row("continued_while_full", CONTINUED,
                            dict(SHIM_RAISE="during:pselect:1:100ms:SIGCONT"), 0,
                            NORMAL_RUN))
            rows.append(Row("wait_refused", None, dict(SHIM_FAIL="pselect:*:ENOMEM"), 4, b"",
                            refused_at(1, "no_memory")))

        def check(row):
            reader, writer, filled = filled_pipe(non_blocking=True)
            proc = start(env=self.stage.env(**row.changes), stdout=writer, stderr=subprocess.PIPE)
            os.close(writer)
            if row.stall is None:  # a run that fails does so at once: one that waits or spins fails here
                status, cpu = wait_for(proc.pid, 15)
            elif row.stall == CONTINUED:
                wait_until(lambda: [n for n, *_ in self.stage.noted("signal") if int(n) == signal.SIGCONT],
                           "the continue")
            else:
                time.sleep(row.stall)
            output = collect(reader)
            os.close(reader)
            if row.stall is not None:
                status, cpu = wait_for(proc.pid)
            err = proc.stderr.read()
            proc.stderr.close()
            self.stage.assert_injected()
            self.assertEqual(status, row.status, err)
            self.assertScreen(output[filled:], row.rest)
            if row.message:
                self.assertDiagnostic(err, row.message, IN_THE_BANNER)
            else:
                self.assertEqual(err, b"")
            if not WINE:  # wine's own start takes more; and there is no shim
                refused = [result for _, result in self.stage.noted("write") if result == "-1"]
                self.assertLessEqual(len(refused), 2, "tries at the full output, not waits for it")
                self.assertLess(cpu, 0.75, f"{cpu:.2f} s of CPU over a stall of {row.stall} s")

        self.rows(rows, check)

    @waits_on_the_real_clock
    @unittest.skipUnless(WINE, "a Windows pipe")
    def test_pipe_nowait(self):
        # A Windows pipe in PIPE_NOWAIT mode takes nothing and says so by
        # success, and the program tries again every few milliseconds,
        # sleeping in between: its first byte after the stall comes soon
        # after the reader begins to read, not as much as a second later, and
        # it tries no more often than once a millisecond (as wine notes its
        # writes), where a loop without a sleep tries thousands of times. The
        # reader begins 1.1 s into the stall (by then a program that tried
        # once a second would have a second's wait nearly over), and its
        # count runs from there to the first byte: nothing a busy machine or
        # wine's start can make earlier.
        stall_ms = 1100
        proc = start(self.stage.env(RDISCLM_WINEDEBUG=RELAY), [WINE, os.environ["RDISCLM_NOWAIT_PIPE"], "nowait", "2",
                                                               str(stall_ms), windows_path(BINARY)],
                     stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        notes = WineNotes(proc.stderr.fileno())
        output = notes.read_to_end(proc.stdout.fileno())
        status, _ = wait_for(proc.pid)
        proc.stdout.close()
        proc.stderr.close()
        lines = notes.lines()
        self.assertEqual(status, 0, lines)
        self.assertEqual(lines[:-1], ["the output is full"])
        self.assertScreen(output, NORMAL_RUN)
        after = re.fullmatch(r"first byte beyond the room after (-?[0-9]+) ms", lines[-1])
        self.assertTrue(after, lines)
        self.assertTrue(0 <= int(after[1]) < 500, f"the first byte came {after[1]} ms after the reader began")
        # The Windows programs' own calls (the helper's four among them: the
        # filler, its two lines and the output it hands on).
        tries = [call for call in notes.calls() if call[1:3] == ("Call", "WriteFile") and call[5].startswith("14")]
        self.assertLess(len(tries), len(WRITES) + stall_ms, "writes tried while the pipe was full")


if __name__ == "__main__":
    unittest.main()
