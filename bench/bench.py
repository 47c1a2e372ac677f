#!/usr/bin/env python3
"""Runs the rdisclm binary once, as a user would, and prints what it costs:
CPU seconds of the whole run, the length of the pause in hundredths (from the
last byte of the notice to the first byte after it, seen from outside), peak
resident memory, and the time from start to the first byte on standard output.

    python3 bench/bench.py [path/to/rdisclm]     (default: build/default/rdisclm)

COMSPEC is pointed at /bin/true, so that clearing the screen costs as little
as starting a program can. The program is started with posix_spawn, so that
none of this script's own time or memory is counted in; its peak memory is
the high-water mark of its own image (VmHWM), read while it runs."""

import os
import select
import sys
import time

WAITING_LINE_END = b"****** WAITING 10 SEC .... ******" + b"\r\n" + b" " * 79


def high_water_kib(pid):
    try:
        with open(f"/proc/{pid}/status") as status:
            for line in status:
                if line.startswith("VmHWM:"):
                    return int(line.split()[1])
    except OSError:
        pass
    return None


def main():
    binary = sys.argv[1] if len(sys.argv) > 1 else "build/default/rdisclm"
    env = dict(os.environ, COMSPEC="/bin/true")
    read_end, write_end = os.pipe()
    started = time.monotonic()
    pid = os.posix_spawn(binary, [binary], env,
                         file_actions=[(os.POSIX_SPAWN_DUP2, write_end, 1), (os.POSIX_SPAWN_CLOSE, read_end)])
    os.close(write_end)

    output = b""
    first_byte = notice_done = after_pause = None
    peak_kib = 0
    while True:
        ready, _, _ = select.select([read_end], [], [], 0.1)
        now = time.monotonic()
        peak_kib = max(peak_kib, high_water_kib(pid) or 0)
        if not ready:
            continue
        chunk = os.read(read_end, 65536)
        if not chunk:
            break
        if first_byte is None:
            first_byte = now
        if notice_done is not None and after_pause is None:
            after_pause = now
        output += chunk
        if notice_done is None and output.endswith(WAITING_LINE_END):
            notice_done = now
    os.close(read_end)
    _, status, usage = os.wait4(pid, 0)

    if os.waitstatus_to_exitcode(status) != 0 or len(output) != 1926 or after_pause is None:
        sys.exit(f"unexpected run: status {status}, {len(output)} bytes")
    print(f"cpu seconds (user+sys, with the interpreter): {usage.ru_utime + usage.ru_stime:.4f}")
    print(f"pause (hundredths, from outside):              {(after_pause - notice_done) * 100:.2f}")
    print(f"peak RSS (MiB):                                {peak_kib / 1024:.2f}")
    print(f"first byte after start (ms):                   {(first_byte - started) * 1000:.2f}")


if __name__ == "__main__":
    main()
