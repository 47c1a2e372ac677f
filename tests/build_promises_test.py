"""What the build promises beyond the one tree the tests run in, seen in
trees configured (never built) in RDISCLM_SCRATCH with the same compiler:
one for each build type, with a layout other than the default and without
a static PIE; the Debug one with the tests and without the installed
GoogleTest, so that both fallbacks are taken.

- Every build type compiles the program's files with the prefix maps (no
  folder of the build in the program) and the hardening (stack protector,
  position-independent code, fortified calls but in Debug), and links it
  position-independent, with read-only relocations bound at start, the C++
  runtime linked in and only the libraries it calls.
- The install puts each file where the layout says, a relative folder under
  the prefix and an absolute one as it is.
- GoogleTest is built from its sources, and the unit tests link that one.
- Without a static PIE the binary archive takes the program of the .deb."""

import concurrent.futures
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
WITH_TESTS = "Debug"
LAYOUT = {"CMAKE_INSTALL_BINDIR": "games", "CMAKE_INSTALL_MANDIR": "/opt/rdisclm/man",
          "CMAKE_INSTALL_DOCDIR": "share/doc/rdisclm-docs"}
# Where each file goes in that layout.
INSTALLED = {"rdisclm": "${CMAKE_INSTALL_PREFIX}/games", "rdisclm.1.gz": "/opt/rdisclm/man/man1",
             "copyright": "${CMAKE_INSTALL_PREFIX}/share/doc/rdisclm-docs",
             "changelog.gz": "${CMAKE_INSTALL_PREFIX}/share/doc/rdisclm-docs"}
PRODUCT = ["console/writer.cpp", "console/runtime.cpp", "console/platform_posix.cpp", "RUN/VERSION.cpp",
           "RUN/DISCLAIM.cpp", "RUN/RDISCLM.cpp"]


def configure(build_type):
    """Configures the tree of build_type; what CMake said."""
    tree = os.path.join(SCRATCH, build_type)
    options = {"CMAKE_BUILD_TYPE": build_type, "CMAKE_CXX_COMPILER": os.environ["RDISCLM_CXX"],
               "CMAKE_CXX_FLAGS": os.environ.get("RDISCLM_CXX_FLAGS", ""), "CMAKE_MAKE_PROGRAM": NINJA,
               "RDISCLM_STATIC_PIE_LINKS": "OFF", "RDISCLM_TESTS": "OFF", "RDISCLM_PACKAGE": "OFF", **LAYOUT}
    if build_type == WITH_TESTS:
        options.update(RDISCLM_TESTS="ON", RDISCLM_PACKAGE="ON", CMAKE_DISABLE_FIND_PACKAGE_GTest="ON")
        if os.environ.get("RDISCLM_GTEST_SOURCE"):  # where this tree found them, if it did
            options["RDISCLM_GTEST_SOURCE"] = os.environ["RDISCLM_GTEST_SOURCE"]
    done = subprocess.run([os.environ["RDISCLM_CMAKE"], "-S", SOURCE, "-B", tree, "-G", "Ninja"] +
                          [f"-D{name}={value}" for name, value in options.items()],
                          capture_output=True, text=True, timeout=100)
    assert done.returncode == 0, done.stdout + done.stderr
    return done.stdout


def last_of(command, *beginnings):
    """The last option of command that begins with one of beginnings, or None
    (a -D_FORTIFY_SOURCE that a -U after it undoes counts as none)."""
    found = [word for word in command if word.startswith(beginnings)]
    return found[-1] if found and not found[-1].startswith("-U") else None


class BuildPromisesTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        shutil.rmtree(SCRATCH, ignore_errors=True)
        with concurrent.futures.ThreadPoolExecutor(len(BUILD_TYPES)) as pool:
            cls.said = dict(zip(BUILD_TYPES, pool.map(configure, BUILD_TYPES)))

    @staticmethod
    def ninja(build_type, *arguments):
        return subprocess.run([NINJA, "-C", os.path.join(SCRATCH, build_type), *arguments], capture_output=True,
                              text=True, check=True).stdout

    @classmethod
    def commands(cls, build_type, target):
        """The commands that would build target, as the compiler gets them."""
        return [shlex.split(line.removeprefix(": && ").removesuffix(" && :"))
                for line in cls.ninja(build_type, "-t", "commands", target).splitlines()]

    def test_every_build_type(self):
        for build_type in BUILD_TYPES:
            tree = os.path.join(SCRATCH, build_type)
            maps = [f"-ffile-prefix-map={SOURCE}=.", f"-ffile-prefix-map={tree}=.",
                    f"-ffile-prefix-map={SOURCE}/=", f"-ffile-prefix-map={tree}/="]
            commands = self.commands(build_type, "rdisclm")
            compiled = {c[-1]: c for c in commands if "-c" in c}
            self.assertEqual(sorted(os.path.relpath(f, SOURCE) for f in compiled), sorted(PRODUCT))
            fortified = "-D_FORTIFY_SOURCE=2" if build_type != "Debug" else None
            for path, command in compiled.items():
                with self.subTest(build_type, compiled=os.path.relpath(path, SOURCE)):
                    for option in maps:
                        self.assertIn(option, command)
                    # Of the options that undo each other, the last is obeyed.
                    self.assertEqual(last_of(command, "-fstack-protector", "-fno-stack-protector"),
                                     "-fstack-protector-strong")
                    self.assertIn(last_of(command, "-fPI", "-fpi", "-fno-pi", "-fno-PI"), ("-fPIE", "-fPIC"))
                    self.assertEqual(last_of(command, "-D_FORTIFY_SOURCE", "-U_FORTIFY_SOURCE"), fortified,
                                     "fortified but in Debug")
            link = next(c for c in commands if "-o" in c and os.path.basename(c[c.index("-o") + 1]) == "rdisclm")
            with self.subTest(build_type, linked="rdisclm"):
                self.assertEqual(last_of(link, "-pie", "-no-pie", "-static"), "-pie")
                self.assertEqual(last_of(link, "-Wl,-z,relro", "-Wl,-z,norelro"), "-Wl,-z,relro")
                self.assertEqual(last_of(link, "-Wl,-z,now", "-Wl,-z,lazy"), "-Wl,-z,now")
                for option in ["-static-libstdc++", "-static-libgcc", "-Wl,--as-needed"]:
                    self.assertIn(option, link)

    def test_install_paths_of_another_layout(self):
        with open(os.path.join(SCRATCH, WITH_TESTS, "cmake_install.cmake")) as f:
            rules = re.findall(r'file\(INSTALL DESTINATION "([^"]*)" TYPE \w+ (?:\w+ )*FILES\s+((?:"[^"]*"\s*)+)\)',
                               f.read())
        where = {}
        for destination, files in rules:
            for file in re.findall(r'"([^"]*)"', files):
                where.setdefault(os.path.basename(file), set()).add(destination)
        self.assertEqual(where, {name: {folder} for name, folder in INSTALLED.items()})

    def test_googletest_from_its_sources(self):
        self.assertIn("GoogleTest is built from ", self.said[WITH_TESTS])
        link = self.commands(WITH_TESTS, "rdisclm_unit")[-1]
        libraries = [word for word in link if "gtest" in word]
        self.assertTrue(libraries)
        for library in libraries:
            self.assertFalse(os.path.isabs(library) and not library.startswith(SCRATCH),
                             f"{library}: the unit tests link the GoogleTest built here")

    def test_no_static_pie(self):
        self.assertIn("cannot link a static PIE", self.said[WITH_TESTS])
        self.assertNotIn("rdisclm_static", self.ninja(WITH_TESTS, "-t", "targets", "all"), "no static program")
        with open(os.path.join(SCRATCH, WITH_TESTS, "packages")) as f:
            self.assertRegex(f.read(), r'stage "\$work/archive" / program documents', "the archive takes the .deb's")


if __name__ == "__main__":
    unittest.main()
