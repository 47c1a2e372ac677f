"""The descriptors a run is started with: nearly all of them in use, the
standard ones closed, and what the interpreter gets of them."""

import os
import resource
import subprocess
import unittest

from expected_screen import NORMAL_RUN
from process_harness import IN_THE_BANNER, MAIN_SET_UP, SANITIZED, WINE, ProcessTest, Run, collect, filled_pipe, \
    finish, queued, start, table, wait_for, wait_until

# What the program's standard input holds where it must stay unread.
UNREAD = b"not for the program"


def waits_in_a_select(pid):
    """Whether pid sleeps in a select (pselect) of the system's."""
    with open(f"/proc/{pid}/wchan") as f:
        return f.read() == "do_select"


@unittest.skipIf(WINE, "POSIX descriptors")
class Tables(ProcessTest):
    def test_used_up(self):
        # Started with nearly every descriptor that pselect can wait on in
        # use, the program cannot make its wake-up pipe, or cannot move it
        # out of the way, or could only where no wait can watch it: a set-up
        # failure that says so, before anything is written or started.
        # With three left just below what a wait can watch (3 to 1020 in
        # use), or one at 3 and one there, the run is normal. limit: the soft
        # limit on descriptors; first, in_use: descriptors from first up to
        # this one open; closed: the standard ones closed; normal: the run
        # is a normal one; error_full: standard error is a full non-blocking
        # pipe, read only once the program waits on it, and standard input
        # holds bytes, which the wait leaves unread.
        _, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
        Row = table("limit in_use closed normal first error_full", closed=(), normal=False, first=3,
                    error_full=False)
        rows = [
            # The shim's notes go above what a wait can watch.
            Row("three_left_below_what_a_wait_can_watch", 1100, 1021, normal=True),
            Row("one_left_at_3_and_one_below_what_a_wait_can_watch", 1100, 1022, normal=True, first=4),
            Row("one_descriptor_left", 1024, 1023),
            Row("two_descriptors_left", 1024, 1022),
            Row("room_only_beyond_what_a_wait_can_watch", 1100, 1022),
            # The pipe not made, or given up, the diagnostic waits for a
            # full standard error as a write does, and on nothing else.
            Row("one_descriptor_left_and_standard_error_full", 1024, 1023, error_full=True),
            Row("room_only_beyond_what_a_wait_can_watch_and_standard_error_full", 1100, 1022, error_full=True),
            # No descriptor allowed beyond standard error, standard input and
            # output closed: the pipe could be made only in their places.
            Row("none_allowed_beyond_standard_error", 3, 3, (0, 1)),
        ]

        def check(row):
            if hard != resource.RLIM_INFINITY and hard < row.limit:
                self.skipTest(f"the hard limit on descriptors is {hard}")
            if row.closed and SANITIZED:
                # It opens a file and moves it above 2 before main, and where
                # it cannot, it tries again for ever.
                self.skipTest("the sanitizers cannot start without a descriptor beyond standard error")

            def use_descriptors():
                for fd in row.closed:
                    os.close(fd)
                resource.setrlimit(resource.RLIMIT_NOFILE, (row.limit, hard))
                if row.in_use > 3:
                    null = os.open(os.devnull, os.O_RDONLY)
                    os.set_inheritable(null, True)
                    for fd in range(3, row.in_use):
                        os.dup2(null, fd)
                    os.closerange(3, row.first)

            if row.normal:
                run = self.stage.run(self.stage.env(), preexec_fn=use_descriptors, close_fds=False)
                self.assertEqual(run.status, 0, run.err)
                self.assertScreen(run.out, NORMAL_RUN)
                self.assertEqual(self.stage.interpreter_calls(), ["/c|CLS|", "/c|CLS|"])
                return
            if row.error_full:
                run = self.with_standard_error_full(use_descriptors)
            else:
                run = self.stage.run(self.stage.env(shim=False), preexec_fn=use_descriptors, close_fds=False)
            self.assertEqual(run.status, 4)
            self.assertEqual(run.out, b"")
            self.assertDiagnostic(run.err, "Cannot set up the wake-up of waits on an interrupt: {too_many_files}",
                                  [("_MAIN", MAIN_SET_UP)])
            self.assertEqual(self.stage.interpreter_calls(), [], "nothing was started")

        self.rows(rows, check)

    def test_wake_up_pipe_not_made_non_blocking(self):
        # A wake-up pipe the system will not make non-blocking could hang the
        # program's own signal handler: a set-up failure in the system's
        # words, before anything is written or started. A call that did it
        # but left errno set, as a successful call may, is no failure.
        Row = table("changes status message")
        rows = [
            Row("refused", dict(SHIM_FAIL="nonblock:*:EBADF"), 4,
                "Cannot set up the wake-up of waits on an interrupt: {bad_descriptor}"),
            Row("made_with_errno_left_set", dict(SHIM_FAIL="nonblock:*:ok+EINVAL"), 0, None),
        ]

        def check(row):
            run = self.stage.run(self.stage.env(**row.changes))
            self.assertEqual(run.status, row.status, run.err)
            if row.message is None:
                self.assertScreen(run.out, NORMAL_RUN)
                self.assertEqual(run.err, b"")
                return
            self.assertEqual(run.out, b"")
            self.assertDiagnostic(run.err, row.message, [("_MAIN", MAIN_SET_UP)])
            self.assertEqual(self.stage.interpreter_calls(), [], "nothing was started")

        self.rows(rows, check)

    def with_standard_error_full(self, use_descriptors):
        """A run whose standard error is a full non-blocking pipe, read once
        the program waits in a select; its standard input holds UNREAD, which
        is still there at that moment."""
        reader, writer, filled = filled_pipe(non_blocking=True)
        given, feed = os.pipe()
        os.write(feed, UNREAD)
        proc = start(self.stage.env(shim=False), stdin=given, stdout=subprocess.PIPE, stderr=writer,
                     preexec_fn=use_descriptors, close_fds=False)
        os.close(writer)
        try:
            wait_until(lambda: waits_in_a_select(proc.pid), "the program to wait on its standard error", timeout=15)
            self.assertEqual(queued(given), len(UNREAD), "standard input was read")
            err = collect(reader)[filled:]
            status, cpu = wait_for(proc.pid)
            out = proc.stdout.read()
        finally:
            for fd in (reader, given, feed):
                os.close(fd)
            proc.stdout.close()
        return Run(status, out, err, None, cpu)

    def test_at_start(self):
        # The program's own descriptors (its wake-up pipe) keep out of the
        # places of standard input, output and error, also where those were
        # closed when it started, and the interpreter gets none of them: it
        # gets what the program was given. A write to a closed standard output
        # fails and says so. The stand-in interpreter notes its own
        # descriptors and the program's (its parent's).
        Row = table("closed status")
        rows = [
            Row("input_and_output_closed", (0, 1), 4),
            Row("output_alone_closed", (1,), 4),
            Row("error_alone_closed", (2,), 0),
            Row("all_open_and_one_more_passed_on", (), 0),
        ]

        def check(row):
            stage = self.stage
            listing = os.path.join(stage.dir, "descriptors")
            stage.interpreter = stage.script(
                "cmd", f'find /proc/$$/fd /proc/$PPID/fd -mindepth 1 -fprintf "{listing}" "%p %l\\n"\n'
                       f'printf "%s|" "$@" >> "{stage.calls}"; echo >> "{stage.calls}"')
            passed = os.open(os.path.join(stage.dir, "passed"), os.O_WRONLY | os.O_CREAT, 0o600)
            self.addCleanup(os.close, passed)
            proc = start(env=stage.env(), stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                         pass_fds=(passed,), preexec_fn=lambda: [os.close(fd) for fd in row.closed])
            out, err = finish(proc)
            given = {0, 1, 2, passed} - set(row.closed)
            held = {}  # each process's descriptors, as the interpreter saw them as it started
            with open(listing) as f:
                for path, *target in map(str.split, f):
                    _, _, pid, _, fd = path.split("/")
                    if target not in ([stage.interpreter], [stage.log]):  # the shell's script, the shim's notes
                        held.setdefault(int(pid) == proc.pid and "program" or "interpreter", {})[int(fd)] = target
            self.assertEqual(set(held["interpreter"]), given, f"the interpreter's descriptors: {held}")
            own = {fd: target for fd, target in held["program"].items() if fd not in given}
            self.assertEqual(set(held["program"]) - set(own), given, f"the program's descriptors: {held}")
            self.assertEqual(len(own), 2, f"the program's own descriptors: {own}")
            self.assertTrue(all(fd > 2 and target == list(own.values())[0] and target[0].startswith("pipe:")
                                for fd, target in own.items()), f"two ends of one pipe, above 2: {own}")
            self.assertEqual(proc.returncode, row.status, err)
            if row.status == 0:
                self.assertScreen(out, NORMAL_RUN)
                self.assertEqual(err, b"")
            else:
                self.assertDiagnostic(err, "Cannot write to the console: {bad_descriptor}, File=STDOUT, Unit=*, "
                                           "Record=1, Position=0", IN_THE_BANNER)

        self.rows(rows, check)


if __name__ == "__main__":
    unittest.main()
