"""The packages of a Linux build (in RDISCLM_PACKAGES), each read against
what it must hold, as a distribution ships it: every folder 0755, the
program 0755, every other file 0644, all owned by root and dated by the
release (SOURCE_DATE_EPOCH, by default the date of the changelog's latest
entry), in the order of their names.

- The .deb: its ar members as dpkg-deb writes them; the files this build
  installs under /usr (RDISCLM_DEB_FILES, the program first) and their
  folders; a control file for this build's version and Debian architecture
  (RDISCLM_DEB_ARCH, that of the compiler's triplet RDISCLM_TRIPLET) that
  depends on that architecture's C library, and the files' md5sums.
- The binary archive: the same files under its one folder
  (RDISCLM_ARCHIVE_NAME), the program the static one where the build has it.
- The source package: every file git tracks (out of a git checkout, the
  tree less its build trees), its bytes, and its mode as git keeps it."""

import gzip
import hashlib
import io
import os
import re
import subprocess
import tarfile
import unittest

PACKAGES = os.environ["RDISCLM_PACKAGES"]
SOURCE = os.environ["RDISCLM_SOURCE"]
BUILD = os.environ["RDISCLM_BUILD"]
CHANGELOG = os.path.join(SOURCE, "packaging", "changelog")


def changelog(field):
    return subprocess.run(["dpkg-parsechangelog", "-l", CHANGELOG, "-S" + field], capture_output=True, text=True,
                          check=True).stdout.strip()


EPOCH = int(os.environ.get("SOURCE_DATE_EPOCH") or changelog("Timestamp"))
VERSION = changelog("Version")


def with_folders(files):
    """The files and every folder above them."""
    names = set(files)
    for name in files:
        while "/" in name:
            name = name.rsplit("/", 1)[0]
            names.add(name + "/")
    return names


def ar_members(path):
    """The members of an ar archive: (name, mtime, uid, gid, mode, bytes)."""
    with open(path, "rb") as f:
        data = f.read()
    assert data[:8] == b"!<arch>\n", f"{path} is no ar archive"
    members, at = [], 8
    while at < len(data):
        header = data[at:at + 60]
        size = int(header[48:58])
        members.append((header[:16].decode().strip().rstrip("/"), int(header[16:28]), int(header[28:34]),
                        int(header[34:40]), int(header[40:48], 8), data[at + 60:at + 60 + size]))
        at += 60 + size + size % 2
    return members


def listing(archive, strip=""):
    """An archive's members in order: {name: member}, with a folder's name
    ending in "/" and the prefix strip taken off."""
    members = {}
    for member in archive.getmembers():
        name = ("" if member.name == "." else member.name.removeprefix("./").removeprefix(strip))
        name += "/" if member.isdir() else ""
        members[name] = member  # the archive's own top folder, if it has one, as "/"
    return members


class PackagesTest(unittest.TestCase):
    def package(self, pattern):
        found = [name for name in sorted(os.listdir(PACKAGES)) if re.fullmatch(pattern, name)]
        self.assertEqual(len(found), 1, f"one package {pattern} in {PACKAGES}: {found}")
        return os.path.join(PACKAGES, found[0])

    def assert_shipped(self, members, programs, exact_date=True):
        """Each member as a distribution ships it; programs are 0755."""
        for name, member in members.items():
            with self.subTest(name):
                wanted = 0o755 if name.endswith("/") or name in programs else 0o644
                self.assertEqual(oct(member.mode), oct(wanted))
                self.assertEqual((member.uid, member.gid, member.uname, member.gname), (0, 0, "root", "root"))
                if exact_date:
                    self.assertEqual(member.mtime, EPOCH)
                else:  # dpkg-deb dates by the release what is newer
                    self.assertLessEqual(member.mtime, EPOCH)
        self.assertEqual(list(members), sorted(members), "in the order of the names")

    def assert_gzipped_without_name_or_time(self, path):
        with open(path, "rb") as f:
            header = f.read(10)
        self.assertEqual(header[:3], b"\x1f\x8b\x08")
        self.assertEqual(header[3] & 0x08, 0, "no file name")
        self.assertEqual(header[4:8], b"\0\0\0\0", "no time")

    def static(self, data):
        """True if the ELF program data starts without a loader."""
        path = os.path.join(PACKAGES, "_program")
        with open(path, "wb") as f:
            f.write(data)
        shown = subprocess.run([os.environ["RDISCLM_READELF"], "--wide", "--segments", path], capture_output=True,
                               text=True, check=True).stdout
        return not re.search(r"^\s+INTERP\s", shown, re.M)

    def test_deb(self):
        deb = self.package(r"rdisclm_[^_]+_[^_]+\.deb")
        members = ar_members(deb)
        self.assertEqual([m[0] for m in members], ["debian-binary", "control.tar.xz", "data.tar.xz"])
        for name, mtime, uid, gid, mode, _ in members:
            with self.subTest(name):
                self.assertEqual((mtime, uid, gid, oct(mode)), (EPOCH, 0, 0, oct(0o100644)))
        self.assertEqual(members[0][5], b"2.0\n")
        control = listing(tarfile.open(fileobj=io.BytesIO(members[1][5]), mode="r:xz"))
        data_archive = tarfile.open(fileobj=io.BytesIO(members[2][5]), mode="r:xz")
        data = listing(data_archive)

        files = os.environ["RDISCLM_DEB_FILES"].split()
        self.assertEqual(set(data), with_folders(files) | {"/"})
        self.assert_shipped(data, files[:1], exact_date=False)
        self.assertEqual(set(control), {"/", "control", "md5sums"})
        self.assert_shipped(control, [], exact_date=False)

        tar = tarfile.open(fileobj=io.BytesIO(members[1][5]), mode="r:xz")
        fields = dict(re.findall(r"^([\w-]+): (.*)$", tar.extractfile("./control").read().decode(), re.M))
        self.assertEqual((fields["Package"], fields["Version"], fields["Architecture"]),
                         ("rdisclm", VERSION, os.environ["RDISCLM_DEB_ARCH"]))
        # The architecture is the compiler's: its processor and system (the
        # triplet without a vendor) are the ones Debian's architecture has.
        triplet = os.environ["RDISCLM_TRIPLET"].split("-")
        debian = [subprocess.run(["dpkg-architecture", "-a" + fields["Architecture"], "-q" + variable],
                                 capture_output=True, text=True, check=True).stdout.strip()
                  for variable in ("DEB_HOST_GNU_CPU", "DEB_HOST_GNU_SYSTEM")]
        self.assertEqual(debian, [triplet[0], "-".join(triplet[-2:])], os.environ["RDISCLM_TRIPLET"])
        # The target's C library; a cross build's names it with its
        # architecture, as the cross C library's shlibs file does.
        self.assertRegex(fields["Depends"], rf"^libc6(:{re.escape(fields['Architecture'])})? \(>= [\d.]+\)")
        md5sums = tar.extractfile("./md5sums").read().decode().splitlines()
        self.assertEqual(md5sums, [f"{hashlib.md5(data_archive.extractfile(data[name]).read()).hexdigest()}  {name}"
                                   for name in sorted(files)])

    def test_binary_archive(self):
        top = os.environ["RDISCLM_ARCHIVE_NAME"]
        path = self.package(re.escape(top) + r"\.tar\.gz")
        self.assert_gzipped_without_name_or_time(path)
        archive = tarfile.open(path)
        self.assertTrue(all(m.name.startswith(top + "/") for m in archive.getmembers()), "all in one folder")
        members = listing(archive, top + "/")
        files = [name.removeprefix("usr/") for name in os.environ["RDISCLM_DEB_FILES"].split()]
        self.assertEqual(set(members), with_folders(files), "the files of the .deb")
        self.assert_shipped(members, files[:1])
        program = archive.extractfile(members[files[0]]).read()
        self.assertEqual(self.static(program), os.environ["RDISCLM_STATIC_PROGRAM"] == "1",
                         "the static program where the build has one")

    def test_source_package(self):
        top = f"rdisclm-{VERSION}"
        path = self.package(re.escape(top) + r"\.tar\.gz")
        self.assert_gzipped_without_name_or_time(path)
        archive = tarfile.open(path)
        members = listing(archive, top + "/")
        git = subprocess.run(["git", "-C", SOURCE, "rev-parse", "--show-toplevel"], capture_output=True, text=True)
        if git.returncode == 0 and os.path.samefile(git.stdout.strip(), SOURCE):
            tracked = subprocess.run(["git", "-C", SOURCE, "ls-files", "-s", "-z"], capture_output=True, text=True,
                                     check=True).stdout.split("\0")
            modes = {line.split("\t", 1)[1]: line.split()[0] for line in tracked if line}
            programs = [name for name, mode in modes.items() if mode == "100755"]
        else:  # an unpacked source package: its own files, less the build trees
            modes, programs = {}, []
            for folder, folders, names in os.walk(SOURCE):
                folders[:] = [f for f in folders if f not in (".git", "__pycache__") and
                              os.path.join(folder, f) not in (os.path.join(SOURCE, "build"), BUILD)]
                for name in names:
                    relative = os.path.relpath(os.path.join(folder, name), SOURCE)
                    modes[relative] = ""
                    if os.stat(os.path.join(folder, name)).st_mode & 0o100:
                        programs.append(relative)
        self.assertEqual(set(members), set(modes))
        self.assert_shipped(members, programs)
        for name, member in members.items():
            with self.subTest(name), open(os.path.join(SOURCE, name), "rb") as f:
                self.assertEqual(archive.extractfile(member).read(), f.read())


if __name__ == "__main__":
    unittest.main()
