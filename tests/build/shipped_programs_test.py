"""The programs a Linux build ships, as the system's loader sees them (read
by readelf, whatever the architecture): each position-independent, its
relocations read-only and bound at start, and, where the C++ runtime is
linked in (RDISCLM_STATIC_RUNTIME), needing no C++ runtime library; the
static one ("static:" before its path) with no loader and no library at
all. RDISCLM_PROGRAMS lists them, RDISCLM_READELF is this build's readelf."""

import os
import re
import subprocess
import unittest

READELF = os.environ["RDISCLM_READELF"]
PROGRAMS = os.environ["RDISCLM_PROGRAMS"].split()
STATIC_RUNTIME = os.environ["RDISCLM_STATIC_RUNTIME"] == "1"
# What a program may need that the C++ runtime linked in leaves: the C
# library and its loader (which some architectures name as needed).
ALLOWED = re.compile(r"^(libc\.so\.6|ld-linux[-.\w]*\.so\.\d|ld\.so\.1|ld64\.so\.\d)$")


def read(path):
    """What readelf says of the file's header, segments and dynamic section."""
    shown = subprocess.run([READELF, "--wide", "--file-header", "--segments", "--dynamic", path],
                           capture_output=True, text=True, check=True).stdout
    return {
        "type": re.search(r"^\s*Type:\s+(\w+)", shown, re.M).group(1),
        "segments": set(re.findall(r"^\s+([A-Z_]+)\s+0x", shown, re.M)),
        "needed": re.findall(r"\(NEEDED\)\s+Shared library: \[([^]]+)\]", shown),
        "bind_now": bool(re.search(r"\(FLAGS\)\s+.*\bBIND_NOW\b|\(FLAGS_1\)\s+Flags:.*\bNOW\b", shown)),
    }


class ShippedProgramsTest(unittest.TestCase):
    def test_programs(self):
        self.assertTrue(PROGRAMS)
        for entry in PROGRAMS:
            static = entry.startswith("static:")
            path = entry.removeprefix("static:")
            with self.subTest(path):
                elf = read(path)
                self.assertEqual(elf["type"], "DYN", "position-independent")
                self.assertIn("GNU_RELRO", elf["segments"], "relocations made read-only")
                self.assertTrue(elf["bind_now"], "every symbol bound at start (BIND_NOW)")
                if static:
                    self.assertNotIn("INTERP", elf["segments"], "started without a loader")
                    self.assertEqual(elf["needed"], [], "no library")
                else:
                    self.assertIn("INTERP", elf["segments"])
                    self.assertIn("libc.so.6", elf["needed"])
                    if STATIC_RUNTIME:
                        self.assertEqual([n for n in elf["needed"] if not ALLOWED.match(n)], [],
                                         "only the C library and its loader: the C++ runtime is linked in")


if __name__ == "__main__":
    unittest.main()
