"""The 32-bit Linux binary at dates a 32-bit time_t cannot hold, run under
qemu-user with libfaketime preloaded into qemu itself: the emulator reads the
faked clock for the guest, and is told (-U LD_PRELOAD) not to hand the 64-bit
library on to the guest's loader.

RDISCLM_EMULATOR is the emulator's command line, RDISCLM_LIBFAKETIME the
library; RDISCLM_BINARY and RDISCLM_SOURCE are those of the process tests, whose
record of a normal run this compares with."""

import datetime
import os
import shlex
import subprocess
import threading
import time
import unittest

from expected_screen import NORMAL_RUN, PAUSE, SHORTEST_PAUSE, UP_TO_PAUSE
from process_harness import collect

EMULATOR = shlex.split(os.environ["RDISCLM_EMULATOR"])
LIBFAKETIME = os.environ["RDISCLM_LIBFAKETIME"]
BINARY = os.environ["RDISCLM_BINARY"]


class Clock2038Test(unittest.TestCase):
    def run_at(self, start, result):
        """Runs the program with the clock starting at start (UTC); notes in
        result its status, standard output and error, and how long, by the
        real monotonic clock, its output stood at the notice from the start."""
        env = {k: v for k, v in os.environ.items() if k not in ("COMSPEC", "LD_PRELOAD")}
        env.update(COMSPEC="/bin/true", TZ="UTC", LD_PRELOAD=LIBFAKETIME, FAKETIME="@" + start)
        command = EMULATOR[:1] + ["-U", "LD_PRELOAD"] + EMULATOR[1:] + [BINARY]
        started = time.monotonic()
        proc = subprocess.Popen(command, env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE)

        def note_the_end_of_the_notice(output):
            if "notice" not in result and len(output) > len(UP_TO_PAUSE):
                result["notice"] = time.monotonic() - started

        output = collect(proc.stdout.fileno(), note_the_end_of_the_notice, timeout=PAUSE + 20)
        proc.kill()  # if the time ran out; nothing if it has ended
        result.update(status=proc.wait(), output=output, stderr=proc.stderr.read())
        proc.stdout.close()
        proc.stderr.close()

    def test_pause_after_2038(self):
        # A clock that runs past 2^31 s, and one that reaches it during the
        # pause, some three fifths of the way in: the whole screen, and the
        # whole pause.
        across = datetime.datetime.fromtimestamp(2**31 - round(PAUSE * 3 / 5), datetime.timezone.utc)
        cases = [("clock_past_2038", "2038-06-01 12:00:00"),
                 ("pause_across_2_to_the_31_seconds", across.strftime("%Y-%m-%d %H:%M:%S"))]
        results = {case: {} for case, _ in cases}
        runs = [threading.Thread(target=self.run_at, args=(start, results[case])) for case, start in cases]
        for run in runs:
            run.start()
        for run in runs:
            run.join()
        for case, _ in cases:
            with self.subTest(case):
                result = results[case]
                self.assertEqual(result["status"], 0, result["stderr"])
                self.assertEqual(result["stderr"], b"")
                self.assertEqual(len(result["output"]), len(NORMAL_RUN))
                self.assertEqual(result["output"], NORMAL_RUN)
                self.assertIn("notice", result, "the output goes on after the notice")
                self.assertGreaterEqual(result["notice"], SHORTEST_PAUSE,
                                        "the notice stays as long as its waiting line says")
                self.assertLess(result["notice"], PAUSE + 10, "and then the run goes on")


if __name__ == "__main__":
    unittest.main()
