"""Ctrl-C and the other signals as a run meets them: in the pause, while
the output takes nothing, around the interpreter, as the parent left them,
and a stop and continue."""

import os
import signal
import subprocess
import time
import unittest

from expected_screen import CRLF, NORMAL_RUN, PAUSE, UP_TO_PAUSE
from process_harness import ALARM, PROMPTLY, RUN_DEADLINE, WINE, ProcessTest, collect, exit_status, filled_pipe, \
    finish, kill, once, reap, start, table

if not WINE:
    import termios

SHORTEST_PAUSE = PAUSE - 0.01
FEW_READINGS = PAUSE + 10
FROZEN = dict(SHIM_CLOCK_RATE=0, SHIM_CLOCK_START=86_400 * 20_000)  # each sleep a whole second
STALLED, PIPE, TERMINAL = "a stalled pipe", "a pipe", "a terminal"
SECOND_CLEARING = "once the interpreter runs for the second time"


# Why a run whose Ctrl-C comes from outside once the notice is out is on the
# real clock: the pause's ten seconds are the margin it lands within, and the
# run ends at it.
DURING_THE_PAUSE = "a Ctrl-C from outside comes in the pause"


def at_the_pause(output):
    return output.startswith(UP_TO_PAUSE)


class Tables(ProcessTest):
    def test_interrupt_in_pause(self):
        # Ctrl-C in the pause: status 1, and only the close's CR LF after the
        # notice. Under wine, SIGINT becomes the console's Ctrl-C.
        if WINE:
            proc = start(env=self.stage.env(), stdout=subprocess.PIPE, stderr=subprocess.PIPE)
            pid, source = proc.pid, proc.stdout.fileno()
            press_ctrl_c, interrupted = once(at_the_pause, lambda: os.kill(pid, signal.SIGINT))
        else:
            pid, source = self.stage.on_terminal(self.stage.env(real_time=DURING_THE_PAUSE))
            press_ctrl_c, interrupted = once(at_the_pause, lambda: os.write(source, b"\x03"))
        output = collect(source, press_ctrl_c)
        if WINE:
            finish(proc, 30)
            status = proc.returncode
        else:
            os.close(source)
            status = exit_status(pid)
        self.assertTrue(interrupted, output)
        self.assertEqual(status, 1)
        self.assertEqual(output[len(UP_TO_PAUSE):].replace(b"^C", b""), CRLF, "only the close's CR LF after the notice")

    def test_interrupt_while_blocked(self):
        # An interrupt while the program cannot go on, or just before it
        # would wait, ends the run promptly with status 1, and what the
        # output did not take is dropped, never waited for. output: a pipe
        # the reader empties as it fills, a stalled one, or a terminal whose
        # output is stopped (as by Ctrl-S); press: when the test sends SIGINT
        # (seconds after the start, or SECOND_CLEARING), or None where the
        # shim raises it (timed from the shim's raise to the program's exit);
        # bound: how soon the run ends after it; rest: what the reader gets
        # beyond what filled the pipe (None: not looked at); interpreter: an
        # interpreter that would keep the run waiting for half a minute, and
        # started: whether it was started; writes: how many writes were
        # tried; guard_quiet: the interrupt came, and the guard did not fire.
        Row = table("output changes press bound rest interpreter started writes guard_quiet",
                    rest=b"", interpreter=False, started=None, writes=None, guard_quiet=False)
        if WINE:
            rows = [
                Row("stalled_pipe", STALLED, {}, 1.5, PROMPTLY, rest=None),
                # Ctrl-C while the interpreter clears the screen after the
                # pause ends the run through the program, which closes the
                # console with its CR LF, not through the control handler's
                # last resort (which would end the process after its grace,
                # with status 1 too, but no CR LF).
                Row("interrupt_while_the_interpreter_clears_after_the_pause", PIPE, dict(STANDIN_HOLD=2),
                    SECOND_CLEARING, PROMPTLY, rest=UP_TO_PAUSE + CRLF),
            ]
        else:
            rows = [
                Row("stalled_pipe", STALLED, {}, 0.5, PROMPTLY),
                Row("stopped_terminal", TERMINAL, {}, 0.5, PROMPTLY, rest=None),
                Row("interrupt_just_before_a_blocked_write", STALLED, dict(SHIM_RAISE_BEFORE="write:1"), None, PROMPTLY,
                    writes=1),
                Row("interrupt_just_before_the_wait_for_output", STALLED, dict(SHIM_RAISE_BEFORE="pselect:1"), None,
                    PROMPTLY),
                # The signal is handled before the select starts.
                Row("interrupt_in_a_pselect_of_three_calls_on_output", STALLED,
                    dict(SHIM_PSELECT="split", SHIM_RAISE_BEFORE="pselect:1"), None, PROMPTLY),
                Row("interrupt_just_before_the_pause_sleep", PIPE, dict(SHIM_RAISE_BEFORE="pselect:1", **FROZEN), None,
                    0.7, rest=UP_TO_PAUSE + CRLF),
                Row("interrupt_in_a_pselect_of_three_calls_in_the_pause", PIPE,
                    dict(SHIM_PSELECT="split", SHIM_RAISE_BEFORE="pselect:1", **FROZEN), None, 0.7,
                    rest=UP_TO_PAUSE + CRLF),
                # 0.1 s into the third try of a 1 s write, under a guard of 0.4 s.
                Row("interrupt_during_a_write_slower_than_the_guard", PIPE,
                    dict(SHIM_SLOW_WRITES=1000, SHIM_RAISE_DURING="write:3:100"), None, 0.2),
                # Sent while a write blocks, before its guard fires: the
                # interrupt ends the write itself.
                Row("interrupt_during_a_blocked_write", STALLED, dict(SHIM_RAISE_DURING="write:1:10"), None, PROMPTLY,
                    guard_quiet=True),
                # Just before a try of 2 s under a guard grown to 3.2 s: the
                # handler makes the guard fire at once, and only the last try
                # at the line end, given up after the first guard's 0.1 s,
                # comes before the run ends.
                Row("interrupt_just_before_a_write_under_a_grown_guard", PIPE,
                    dict(SHIM_SLOW_WRITES=2000, SHIM_RAISE_BEFORE="write:6"), None, 0.2),
                Row("interrupt_as_the_interpreter_starts", PIPE, dict(SHIM_RAISE_AFTER="posix_spawn:1"), None, PROMPTLY,
                    interpreter=True),
                # Before the interpreter has started, it is not started at all.
                Row("interrupt_just_before_the_interpreter_starts", PIPE, dict(SHIM_RAISE_BEFORE="getenv:1"), None,
                    PROMPTLY, interpreter=True, started=False),
            ]

        def check(row):
            stage = self.stage
            pid_file = os.path.join(stage.dir, "slow.pid")
            self.addCleanup(self.kill_noted, pid_file)
            changes = dict(row.changes)
            if row.interpreter:
                changes["COMSPEC"] = stage.script("slow", f'echo $$ > "{pid_file}"; '
                                                          f'exec sleep 30 </dev/null >/dev/null 2>&1')
            env = stage.env(**changes)
            filled = 0
            if row.output == TERMINAL:
                pid, reader = stage.on_terminal(env, before_exec=lambda: termios.tcflow(1, termios.TCOOFF))
            else:
                if row.output == STALLED:
                    reader, writer, filled = filled_pipe()
                else:
                    reader, writer = os.pipe()
                proc = start(env=env, stdout=writer, stderr=subprocess.PIPE)
                os.close(writer)
                pid = proc.pid
            if row.press == SECOND_CLEARING:
                deadline = time.monotonic() + RUN_DEADLINE
                while len(stage.interpreter_calls()) < 2:
                    self.assertLess(time.monotonic(), deadline, "the interpreter was not started a second time")
                    time.sleep(0.01)
            elif row.press is not None:
                time.sleep(row.press)
            if row.press is not None:
                sent = time.monotonic()
                os.kill(pid, signal.SIGINT)

            if row.output == TERMINAL:
                status = exit_status(pid)
                ended = time.monotonic()
            else:
                rest = b""
                if row.output == PIPE:  # read as it comes, so that the pipe never fills
                    rest = collect(reader, timeout=30)
                _, err = finish(proc, 30)
                status, ended = proc.returncode, time.monotonic()
                self.assertEqual(err, b"")
                if row.output == STALLED:
                    rest = collect(reader, timeout=5)[filled:]
                os.close(reader)
                if row.rest is not None:
                    self.assertScreen(rest, row.rest, "what the output did not take is dropped")
            if row.press is None:  # from the moment the shim raised it to the one the program ended
                sent, ended = stage.raised(), stage.ended()
            self.assertEqual(status, 1)
            self.assertLess(ended - sent, row.bound, "ends promptly")
            if row.started is not None:
                self.assertEqual(os.path.exists(pid_file), row.started, "the interpreter was started")
            if row.writes is not None:
                self.assertEqual(len(stage.noted("write")), row.writes, "the writes tried")
            if row.guard_quiet:
                handled, came = stage.deliveries()
                self.assertIn(signal.SIGINT, came, "the interrupt came")
                self.assertIn(ALARM, handled, "the shim sees the guard's signal come")
                self.assertNotIn(ALARM, came, "the guard fired")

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
        # itself) and SIGCHLD, and what it held back stays held back but for
        # the signals the program lets in (SIGINT, SIGCHLD, SIGCONT, SIGALRM).
        S = signal.Signals
        own_ignored = {S.SIGPIPE, S.SIGXFSZ, S.SIGCHLD}
        let_in = {S.SIGINT, S.SIGCHLD, S.SIGCONT, S.SIGALRM}
        Row = table("ignored held_back press status real_time", real_time=None)
        rows = [
            Row("child_signals_ignored", {S.SIGCHLD}, set(), False, 0),
            Row("child_signals_held_back", set(), {S.SIGCHLD}, False, 0),
            Row("interrupt_held_back", set(), {S.SIGINT}, True, 1, DURING_THE_PAUSE),
            # Ignored, Ctrl-C leaves the run to the pause's end.
            Row("interrupt_ignored", {S.SIGINT}, set(), True, 0, DURING_THE_PAUSE),
            Row("others_ignored_and_held_back", {S.SIGHUP, S.SIGUSR1, S.SIGPIPE, S.SIGXFSZ},
                {S.SIGUSR2, S.SIGTERM, S.SIGCONT, S.SIGALRM}, False, 0),
        ]

        def check(row):
            def as_the_parent_left_them():
                for number in (S.SIGCHLD, S.SIGINT, S.SIGHUP, S.SIGUSR1, S.SIGPIPE, S.SIGXFSZ):
                    signal.signal(number, signal.SIG_IGN if number in row.ignored else signal.SIG_DFL)
                signal.pthread_sigmask(signal.SIG_SETMASK, row.held_back)

            pid, master = self.stage.on_terminal(self.stage.env(real_time=row.real_time),
                                                 before_exec=as_the_parent_left_them)
            press_ctrl_c, interrupted = once(at_the_pause, lambda: os.write(master, b"\x03"))
            output = collect(master, press_ctrl_c if row.press else None)
            os.close(master)
            self.assertEqual(bool(interrupted), row.press)
            self.assertEqual(exit_status(pid), row.status)
            if row.status == 0:
                self.assertScreen(output.replace(b"^C", b""), NORMAL_RUN)
            else:
                self.assertEqual(output[len(UP_TO_PAUSE):].replace(b"^C", b""), CRLF)
            started = self.stage.interpreter_signals()
            self.assertEqual(len(started), 4 if row.status == 0 else 2, "two lines for each start")
            for what, signals in started:
                expected = row.ignored - own_ignored if what == "SigIgn" else row.held_back - let_in
                self.assertEqual(signals, {int(n) for n in expected}, what)

        self.rows(rows, check)

    @unittest.skipIf(WINE, "POSIX job control")
    def test_stop_and_continue(self):
        # Stopped during the pause and continued after its end by the clock,
        # the program reads the clock at once and goes on, also when it was
        # started with SIGCONT held back. It is stopped just after a whole
        # second, where a sleep to the next one would have most of a second
        # still to go. The same where pselect is made of three calls and the
        # program stops in the gap before the select, with each sleep a whole
        # second long (the clock stands still). Continued before the pause is
        # over, it sleeps on as before, to the end of the pause. stopped_for:
        # seconds of real time from the stop to the continue.
        past_the_end = PAUSE + 1
        Row = table("before_start stopped_for changes", changes={})
        rows = [
            Row("plain", None, past_the_end),
            Row("continue_held_back", lambda: signal.pthread_sigmask(signal.SIG_BLOCK, {signal.SIGCONT}), past_the_end),
            Row("continued_within_the_pause", None, 2),
            Row("stopped_in_a_pselect_of_three_calls", None, past_the_end,
                dict(SHIM_PSELECT="split", SHIM_RAISE_BEFORE="pselect:1", SHIM_RAISE_SIGNAL=int(signal.SIGSTOP),
                     **FROZEN)),
        ]

        def check(row):
            stage = self.stage
            # In a process group of its own, which the test keeps from being
            # orphaned: the system hangs up on a stopped program whose group
            # is orphaned, as when whatever started the test run ends meanwhile.
            proc = start(env=stage.env(real_time="stopped and continued at moments of the real pause", shim=True,
                                       **row.changes), stdout=subprocess.PIPE,
                         stderr=subprocess.PIPE, preexec_fn=row.before_start, process_group=0)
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
                elif "continued" not in timings and "stopped" in timings and now > timings["stopped"] + row.stopped_for:
                    timings["continued"] = time.monotonic()
                    proc.send_signal(signal.SIGCONT)

            output = collect(proc.stdout.fileno(), stop_then_continue)
            status, cpu = reap(proc)
            finish(proc, 30)
            self.assertEqual(status, 0)
            self.assertScreen(output, NORMAL_RUN)
            self.assertIn("continued", timings, "stopped and continued in the pause")
            readings = stage.readings()
            if row.stopped_for > PAUSE:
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

        self.rows(rows, check)


if __name__ == "__main__":
    unittest.main()
