"""The pause against the clock it reads: steps, summer time, midnight, a
clock that stands still or ticks coarsely, and one the system cannot read or
sleep on."""

import os
import re
import shutil
import subprocess
import time
import unittest

from expected_screen import CRLF, FEW_READINGS, NORMAL_RUN, PAUSE, SHORTEST_PAUSE, UP_TO_PAUSE
from process_harness import DAY, DISCLAIM_CLOCK, DISCLAIM_WAIT, MAIN_CALL, PROMPTLY, RELAY, VERSION_NOTICE, WINE, \
    ProcessTest, WineNotes, source_line, start, table, wait_for, waits_on_the_real_clock

LORD_HOWE = "<+1030>-10:30<+11>-11,M10.1.0,M4.1.0"  # summer time: 30 minutes on
TROLL = "<+00>0<+02>-2,M3.5.0/1,M10.5.0/3"  # two hours on
# Days from 1970 to a year past what struct tm holds (its year is an int).
FAR_DAYS = 10**12
# 2016-12-31 23:59:60 in right_zones()'s right/UTC, which knows that one leap
# second: the next second is midnight.
LEAP_SECOND = 1483228800
DISCLAIM_TIMER = source_line("RUN/DISCLAIM.cpp", "real_start = read_timer()")


def right_zones(root):
    """Zone files in root, made by zic as the right/ zones are:
    right/UTC counts the leap second at the end of 2016 (LEAP_SECOND), and
    no other. Their folder, for TZDIR."""
    leap, source, folder = (os.path.join(root, name) for name in ("leapseconds", "zones", "zoneinfo"))
    with open(leap, "w") as f:
        f.write("Leap\t2016\tDec\t31\t23:59:60\t+\tS\n")
    with open(source, "w") as f:
        f.write("Zone\tright/UTC\t0\t-\tUTC\n")
    zic = shutil.which("zic") or "/usr/sbin/zic"
    subprocess.run([zic, "-L", leap, "-d", folder, source], check=True)
    return folder


class Tables(ProcessTest):
    @unittest.skipIf(WINE, "the shim is not there under wine")
    def test_changes(self):
        # The pause ends at the first reading as long as announced on, or
        # earlier than the first one; so a change of the clock ends it early,
        # never late, and real time bounds it where the clock stands still or
        # goes back by less than has passed. It sleeps all the while: a pause
        # of a busy loop would take as much CPU. Each change comes a few
        # seconds into the pause, where it ends the pause well before its end.
        # shortest, longest: the bounds of the pause by the program's own
        # readings, from its first to its last, so that a busy machine's
        # delays in starting the program or the interpreter do not count
        # (from above, by how long it slept in between, which leaves out the
        # delays between its steps too);
        # slept: the most its sleeps may add up to, where real time ends it
        # (a delay between the program's steps only makes them shorter);
        # real_sleeps: the row's sleeps take real time (a signal sent into
        # one ends a sleep the system makes, as one from outside does).
        Row = table("changes shortest longest slept real_sleeps", slept=None, real_sleeps=False)
        right_utc = dict(TZ="right/UTC", TZDIR=right_zones(self.root.name))
        rows = [
            Row("steps_forward_400_s", dict(SHIM_CLOCK_STEP="3:400"), 2.9, 4.5),
            Row("set_back_200_s", dict(SHIM_CLOCK_STEP="3:-200"), 2.9, 4.5),
            Row("set_back_2_s", dict(SHIM_CLOCK_STEP="3:-2"), SHORTEST_PAUSE, PAUSE + 1),
            Row("summer_time_in_lord_howe", dict(TZ=LORD_HOWE, SHIM_CLOCK_START=1791041400 - 2.75), 2.7, 3.7),
            Row("summer_time_in_troll", dict(TZ=TROLL, SHIM_CLOCK_START=1774746000 - 2.75), 2.7, 3.7),
            Row("midnight", dict(TZ="UTC0", SHIM_CLOCK_START=DAY - 3.25), 3.2, 4.2),
            # A leap second (23:59:60) is a second of the pause like any
            # other: later than the one before it, so the pause goes on to
            # midnight; and, on a clock twice as fast, where a second of it
            # is half a second of real time, the last second that ends it.
            Row("leap_second_before_midnight", dict(SHIM_CLOCK_START=LEAP_SECOND - 2.75, **right_utc), 3.7, 4.2),
            Row("pause_ending_in_a_leap_second_on_a_clock_twice_as_fast",
                dict(SHIM_CLOCK_START=LEAP_SECOND - (PAUSE - 0.5), SHIM_CLOCK_RATE=2, **right_utc), PAUSE / 2 - 0.01,
                PAUSE / 2 + 0.25),
            # An hour (and a minute) turns in the pause, on a clock twice as
            # fast as real time, so that the clock ends it, not real time:
            # half the pause, as at any other moment.
            Row("an_hour_turns_on_a_clock_twice_as_fast",
                dict(TZ="UTC0", SHIM_CLOCK_START=DAY + 13 * 3600 - 3.25, SHIM_CLOCK_RATE=2), PAUSE / 2 - 0.01,
                PAUSE / 2 + 0.25),
            # Real time, read in hundredths, ends it: a hundredth after the
            # pause's length, or two where a hundredth begins in between.
            Row("stands_still_on_a_whole_second", dict(SHIM_CLOCK_RATE=0, SHIM_CLOCK_START=DAY), SHORTEST_PAUSE,
                PAUSE + 1, slept=PAUSE + 0.02),
            Row("stands_still_just_before_a_whole_second", dict(SHIM_CLOCK_RATE=0, SHIM_CLOCK_START=DAY - 0.004),
                SHORTEST_PAUSE, PAUSE + 1, slept=PAUSE + 0.02),
            # Years past what struct tm holds: the time of day in UTC.
            Row("past_the_years_a_tm_holds", dict(SHIM_CLOCK_DAYS=FAR_DAYS), SHORTEST_PAUSE, PAUSE + 1),
            Row("midnight_past_the_years_a_tm_holds",
                dict(TZ="UTC0", SHIM_CLOCK_START=DAY - 3.25, SHIM_CLOCK_DAYS=FAR_DAYS), 3.2, 4.2),
            # A tick a second: a second less than the pause at least, by where
            # in its second the first one fell.
            Row("ticks_in_whole_seconds", dict(SHIM_CLOCK_TICK=1), PAUSE - 1, PAUSE + 1),
            # A clock that moves in hundredths gives two equal readings one
            # just after the other, and one in the same second after a sleep
            # a continue cut short: neither is a clock that stands still, so
            # the next sleep still ends at midnight, half a second in.
            Row("hundredths_read_twice_before_midnight",
                dict(TZ="UTC0", SHIM_CLOCK_START=DAY - 0.5, SHIM_CLOCK_TICK=0.01), 0.45, 0.75),
            Row("hundredths_continued_within_a_second_before_midnight",
                dict(TZ="UTC0", SHIM_CLOCK_START=DAY - 0.5, SHIM_CLOCK_TICK=0.01,
                     SHIM_RAISE="during:pselect:1:200ms:SIGCONT"), 0.45, 0.75, real_sleeps=True),
            # A signal that ends a sleep with nothing in the wake-up pipe (a
            # child's end, sent from outside) ends only that sleep; the pause
            # still ends at midnight (its longest is loose: a busy machine
            # may wake the program late from the sleep after it).
            Row("child_signal_into_a_sleep_before_midnight",
                dict(TZ="UTC0", SHIM_CLOCK_START=DAY - 0.5, SHIM_RAISE="during:pselect:1:200ms:SIGCHLD"), 0.45, 2.0,
                real_sleeps=True),
            # A continue just before the first sleep ends that sleep at once,
            # and only that one: the pause is slept, not spun.
            Row("continued_just_before_the_first_sleep",
                dict(SHIM_RAISE="before:pselect:1:SIGCONT"), SHORTEST_PAUSE, PAUSE + 1),
        ]

        def check(row):
            # A change that ends the pause early ends it before its end by
            # the clock, or the row would not tell it from a pause that ignores it.
            if row.longest < PAUSE:
                self.assertLess(row.longest, SHORTEST_PAUSE - 0.25,
                                f"the change comes too late in a pause of {PAUSE} s: make it come sooner in the row")
            run = self.stage.run(self.stage.env(real_sleeps=row.real_sleeps, **row.changes))
            self.assertEqual(run.status, 0, run.err)
            self.assertScreen(run.out, NORMAL_RUN)
            self.assertGreaterEqual(self.stage.pause(), row.shortest)
            self.assertLess(self.stage.asleep_in_the_pause(), row.longest)
            self.assertLessEqual(len(self.stage.noted("clock")), FEW_READINGS, "sleeps between readings")
            self.assertLess(run.cpu, 1.0, "sleeps between readings")
            if row.slept:
                slept = sum(float(timeout) for timeout, *_ in self.stage.noted("pselect"))
                self.assertLessEqual(slept, row.slept, "the sleeps of the pause")

        self.rows(rows, check)

    @unittest.skipIf(WINE, "the shim is not there under wine")
    def test_faults(self):
        # A clock the system cannot read, or a sleep it refuses: a failure at
        # once, in the system's words, never a busy loop to the pause's end.
        # one_output: standard output and error are one pipe, as a terminal
        # is to a user: the close's line end comes first, then the diagnostic.
        Row = table("changes message line one_output", one_output=False)
        rows = [
            Row("cannot_be_read", dict(SHIM_FAIL="realtime:*:EOVERFLOW"), "Cannot read the clock: {overflow}",
                DISCLAIM_CLOCK),
            Row("cannot_be_read_on_one_output", dict(SHIM_FAIL="realtime:*:EOVERFLOW"),
                "Cannot read the clock: {overflow}", DISCLAIM_CLOCK, one_output=True),
            # The real time that bounds the pause: named as the timer it is.
            Row("timer_cannot_be_read", dict(SHIM_FAIL="monotonic:*:EOVERFLOW"), "Cannot read the timer: {overflow}",
                DISCLAIM_TIMER),
            Row("sleep_refused", dict(SHIM_FAIL="pselect:*:EINVAL"), "Cannot wait for the clock: {invalid}",
                DISCLAIM_WAIT),
            Row("sleep_refused_on_a_bad_descriptor", dict(SHIM_FAIL="pselect:*:EBADF"),
                "Cannot wait for the clock: {bad_descriptor}", DISCLAIM_WAIT),
            Row("sleep_not_permitted", dict(SHIM_FAIL="pselect:*:EPERM"), "Cannot wait for the clock: {not_permitted}",
                DISCLAIM_WAIT),
        ]

        def check(row):
            # Standard error made standard output's pipe in the child, as a
            # shell's 2>&1 does.
            run = self.stage.run(self.stage.env(**row.changes),
                                 preexec_fn=(lambda: os.dup2(1, 2)) if row.one_output else None)
            self.assertEqual(run.status, 4)
            out, err = run.out, run.err
            if row.one_output:
                self.assertEqual(err, b"", "all on standard output")
                out, err = out[:len(UP_TO_PAUSE + CRLF)], out[len(UP_TO_PAUSE + CRLF):]
            self.assertScreen(out, UP_TO_PAUSE + CRLF)
            self.assertDiagnostic(err, row.message,
                                  [("DISCLAIM", row.line), ("VERSION", VERSION_NOTICE), ("_MAIN", MAIN_CALL)])
            self.assertLess(run.elapsed, PROMPTLY)

        self.rows(rows, check)

    @waits_on_the_real_clock
    @unittest.skipUnless(WINE and os.environ.get("RDISCLM_LIBFAKETIME"), "the Windows clock stopped by libfaketime")
    def test_stands_still(self):
        # On Windows: a clock that stands still just before a whole second (as
        # a virtual machine's may; here libfaketime stops the clock wine reads)
        # is slept on, never spun on, and real time ends the pause. Wine,
        # asked to, notes each timer the program sets for a sleep and each
        # process it starts, stamped with wine's own tick count: the pause is
        # timed from its first sleep to the start of the second clearing, so
        # that neither wine's start nor a busy machine counts.
        env = self.stage.env(LD_PRELOAD=os.environ["RDISCLM_LIBFAKETIME"], DONT_FAKE_MONOTONIC=1,
                             FAKETIME="2026-12-23 09:59:59.996", RDISCLM_WINEDEBUG="-all,+sync,+process,+timestamp")
        run = self.stage.run(env)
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

    @waits_on_the_real_clock
    @unittest.skipUnless(WINE and os.environ.get("RDISCLM_LIBFAKETIME"), "the Windows clock set by libfaketime")
    def test_reaches_a_whole_second(self):
        # On Windows: the pause begins in the last tenth of a second, and the
        # clock, stopped there by libfaketime, is set to the next whole second
        # once the pause's first sleep has begun (then stopped again): a
        # reading just after a whole second is later than one just before it,
        # so the pause goes on, and real time ends it. The pause is long
        # enough as seen from outside, where every delay only lengthens it.
        # before, after: the clock's local time before the sleep and after
        # it; tz: the zone, where not the tests' own (libfaketime reads its
        # times in it).
        Row = table("before after tz", tz=None)
        rows = [
            Row("whole_second", "2026-12-23 09:59:59.949", "2026-12-23 10:00:00.000"),
            # Five hours ahead of UTC, the second that turns is UTC's
            # midnight: the time of day is the local one, which goes on to
            # five o'clock, not UTC's, which would fall back to midnight and
            # end the pause at once.
            Row("midnight_in_utc_five_hours_ahead", "2026-12-24 04:59:59.949", "2026-12-24 05:00:00.000",
                tz="<+05>-5"),
        ]

        def check(row):
            moment = os.path.join(self.stage.dir, "faked time")

            def set_clock(text):
                with open(moment + ".new", "w") as f:
                    f.write(text + "\n")
                os.replace(moment + ".new", moment)

            set_clock(row.before)
            started = time.monotonic()
            proc = start(self.stage.env(LD_PRELOAD=os.environ["RDISCLM_LIBFAKETIME"], DONT_FAKE_MONOTONIC=1,
                                        FAKETIME_TIMESTAMP_FILE=moment, FAKETIME_NO_CACHE=1, RDISCLM_WINEDEBUG=RELAY,
                                        **(dict(TZ=row.tz) if row.tz else {})),
                         stdout=subprocess.PIPE, stderr=subprocess.PIPE)
            notes = WineNotes(proc.stderr.fileno())
            notes.read_until(lambda n: n.made_by_the_program("SetWaitableTimer", ".*"), "the pause's first sleep")
            set_clock(row.after)
            output = notes.read_to_end(proc.stdout.fileno())
            status, _ = wait_for(proc.pid)
            elapsed = time.monotonic() - started
            proc.stdout.close()
            proc.stderr.close()
            self.assertEqual(status, 0, notes.lines())
            self.assertScreen(output, NORMAL_RUN)
            self.assertGreaterEqual(elapsed, SHORTEST_PAUSE, "the notice stays as long as its waiting line says")

        self.rows(rows, check)


if __name__ == "__main__":
    unittest.main()
