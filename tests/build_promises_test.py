"""What the build promises beyond the one tree the tests run in, seen in a
tree configured (never built) in RDISCLM_SCRATCH with the same compiler:
every build type at once (Ninja Multi-Config), a layout other than the
default, and neither the installed GoogleTest nor a static PIE, so that both
fallbacks are taken.

- Every build type compiles the program's files with the prefix maps (no
  folder of the build in the program) and the hardening (stack protector,
  position-independent code, fortified calls but in Debug), and links it
  position-independent, with read-only relocations bound at start, the C++
  runtime linked in and only the libraries it calls.
- The install puts each file where the layout says, a relative folder under
  the prefix and an absolute one as it is.
- GoogleTest is built from its sources, and the unit tests link that one.
- Without a static PIE the binary archive takes the program of the .deb."""

import os
import re
import shlex
import shutil
import subprocess
import unittest

SOURCE = os.environ["RDISCLM_SOURCE"]
SCRATCH = os.environ["RDISCLM_SCRATCH"]
NINJA = os.environ["RDISCLM_NINJA"]
BUILD_TYPES = ["Debug", "Release", "RelWithDebInfo", "MinSizeRel"]
LAYOUT = {"CMAKE_INSTALL_BINDIR": "games", "CMAKE_INSTALL_MANDIR": "/opt/rdisclm/man",
          "CMAKE_INSTALL_DOCDIR": "share/doc/rdisclm-docs"}
# Where each file goes in that layout.
INSTALLED = {"rdisclm": "${CMAKE_INSTALL_PREFIX}/games", "rdisclm.1.gz": "/opt/rdisclm/man/man1",
             "copyright": "${CMAKE_INSTALL_PREFIX}/share/doc/rdisclm-docs",
             "changelog.gz": "${CMAKE_INSTALL_PREFIX}/share/doc/rdisclm-docs"}
PRODUCT = ["console/writer.cpp", "console/runtime.cpp", "console/platform_posix.cpp", "RUN/VERSION.cpp",
           "RUN/DISCLAIM.cpp", "RUN/RDISCLM.cpp"]


class BuildPromisesTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        shutil.rmtree(SCRATCH, ignore_errors=True)
        options = {"CMAKE_CONFIGURATION_TYPES": ";".join(BUILD_TYPES), "CMAKE_CXX_COMPILER": os.environ["RDISCLM_CXX"],
                   "CMAKE_CXX_FLAGS": os.environ.get("RDISCLM_CXX_FLAGS", ""), "CMAKE_MAKE_PROGRAM": NINJA,
                   "CMAKE_DISABLE_FIND_PACKAGE_GTest": "ON", "RDISCLM_STATIC_PIE_LINKS": "OFF", **LAYOUT}
        if os.environ.get("RDISCLM_GTEST_SOURCE"):  # where this tree found them, if it did
            options["RDISCLM_GTEST_SOURCE"] = os.environ["RDISCLM_GTEST_SOURCE"]
        configure = subprocess.run([os.environ["RDISCLM_CMAKE"], "-S", SOURCE, "-B", SCRATCH, "-G", "Ninja Multi-Config"] +
                                   [f"-D{name}={value}" for name, value in options.items()],
                                   capture_output=True, text=True, timeout=100)
        assert configure.returncode == 0, configure.stdout + configure.stderr
        cls.said = configure.stdout

    @staticmethod
    def commands(build_type, target):
        """The commands that would build target, as the compiler gets them."""
        shown = subprocess.run([NINJA, "-C", SCRATCH, "-f", f"build-{build_type}.ninja", "-t", "commands", target],
                               capture_output=True, text=True, check=True).stdout
        return [shlex.split(line.removeprefix(": && ").removesuffix(" && :")) for line in shown.splitlines()]

    def test_every_build_type(self):
        maps = [f"-ffile-prefix-map={SOURCE}=.", f"-ffile-prefix-map={SCRATCH}=.",
                f"-ffile-prefix-map={SOURCE}/=", f"-ffile-prefix-map={SCRATCH}/="]
        for build_type in BUILD_TYPES:
            commands = self.commands(build_type, "rdisclm")
            compiled = {c[-1]: c for c in commands if "-c" in c}
            self.assertEqual(sorted(os.path.relpath(f, SOURCE) for f in compiled), sorted(PRODUCT))
            for path, command in compiled.items():
                with self.subTest(build_type, compiled=os.path.relpath(path, SOURCE)):
                    for option in maps + ["-fstack-protector-strong"]:
                        self.assertIn(option, command)
                    self.assertTrue({"-fPIE", "-fPIC"} & set(command), "position-independent")
                    self.assertEqual("-D_FORTIFY_SOURCE=2" in command, build_type != "Debug", "fortified but in Debug")
            link = next(c for c in commands if "-o" in c and c[c.index("-o") + 1].endswith("/rdisclm"))
            with self.subTest(build_type, linked="rdisclm"):
                for option in ["-pie", "-Wl,-z,relro", "-Wl,-z,now", "-static-libstdc++", "-static-libgcc",
                               "-Wl,--as-needed"]:
                    self.assertIn(option, link)

    def test_install_paths_of_another_layout(self):
        with open(os.path.join(SCRATCH, "cmake_install.cmake")) as f:
            rules = re.findall(r'file\(INSTALL DESTINATION "([^"]*)" TYPE \w+ (?:\w+ )*FILES\s+((?:"[^"]*"\s*)+)\)',
                               f.read())
        where = {}
        for destination, files in rules:
            for file in re.findall(r'"([^"]*)"', files):
                where.setdefault(os.path.basename(file), set()).add(destination)
        self.assertEqual(where, {name: {folder} for name, folder in INSTALLED.items()})

    def test_googletest_from_its_sources(self):
        self.assertIn("GoogleTest is built from ", self.said)
        link = self.commands("Release", "rdisclm_unit")[-1]
        libraries = [word for word in link if "gtest" in word]
        self.assertTrue(libraries)
        for library in libraries:
            self.assertFalse(os.path.isabs(library) and not library.startswith(SCRATCH),
                             f"{library}: the unit tests link the GoogleTest built here")

    def test_no_static_pie(self):
        self.assertIn("cannot link a static PIE", self.said)
        targets = subprocess.run([NINJA, "-C", SCRATCH, "-f", "build-Release.ninja", "-t", "targets", "all"],
                                 capture_output=True, text=True, check=True).stdout
        self.assertNotIn("rdisclm_static", targets, "no static program")
        with open(os.path.join(SCRATCH, "packages")) as f:
            self.assertRegex(f.read(), r'stage "\$work/archive" / program documents', "the archive takes the .deb's")


if __name__ == "__main__":
    unittest.main()
