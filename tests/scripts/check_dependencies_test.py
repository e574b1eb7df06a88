#!/usr/bin/python3
# SPDX-License-Identifier: MIT
"""scripts/check-dependencies.py on a small fixture: a filesystem of its own,
a dpkg database of its own, a set-up script, a build tree with one
dependency file, and a checkout with one shell script and one Python file.
Each row adds one use to the fixture and says whether the check passes, and
what it must say."""

import json
import os
import subprocess
import sys
import tempfile
import unittest

CHECKER = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "scripts",
                       "check-dependencies.py")

# The installed packages: name -> (fields, files).
PACKAGES = {
    "good-dev": ("Depends: dep-lib (>= 1), alt-a | alt-b, virtual-thing\n",
                 ["/usr/include/good.h", "/usr/bin/tool-1", "/usr/bin/good-program"]),
    "dep-lib": ("", ["/usr/include/dep.h"]),
    "alt-b": ("", ["/usr/include/alt.h"]),
    "provider": ("Provides: virtual-thing (= 2)\n", ["/usr/include/provided.h"]),
    "essential-tools": ("Essential: yes\nDepends: essential-dep\n",
                        ["/bin/essential-program", "/lib64/ld-linux-x86-64.so.2", "/lib/libc.so.6"]),
    "essential-dep": ("", ["/usr/include/essential-dep.h"]),
    "tester": ("Architecture: i386\nMulti-Arch: same\n", ["/usr/include/tester.h"]),
    "stray": ("", ["/usr/include/stray.h", "/usr/bin/stray-program", "/lib/libstray.so",
                   "/usr/lib/python3/dist-packages/straymodule.py"]),
    "merged": ("", ["/lib/libmerged.so"]),
    "removed": ("Status: deinstall ok config-files\n", ["/usr/include/removed.h"]),
}
SETUP = "build_packages=(good-dev)\ntest_packages=(tester:i386)\n"
# What the fixture's interpreter finds of each module.
MODULES = {"straymodule": "/usr/lib/python3/dist-packages/straymodule.py"}

# name, compiler reads (a depfile's paths), a shell line, a Python line,
# passes, what the output must say.
ROWS = [
    ("a package of the set-up", ["/usr/include/good.h"], "", "", True, []),
    ("its dependency", ["/usr/include/dep.h"], "", "", True, []),
    ("the installed one of two alternatives", ["/usr/include/alt.h"], "", "", True, []),
    ("a provider of a virtual package", ["/usr/include/provided.h"], "", "", True, []),
    ("an Essential package and its dependency",
     ["/usr/include/essential-dep.h"], "essential-program --version", "", True, []),
    ("a package of another architecture", ["/usr/include/tester.h"], "", "", True, []),
    ("a link made by alternatives, to a package's file", ["/usr/bin/tool"], "tool", "", True, []),
    ("a path through the merged /usr", ["/usr/lib/libmerged.so"], "", "", False,
     ["package merged", "/usr/lib/libmerged.so"]),
    ("a header of a package outside the set-up", ["/usr/include/stray.h"], "", "", False,
     ["package stray is used but scripts/setup.sh does not install it: add it to build_packages",
      "/usr/include/stray.h (compiling /source/src/entry_point.cpp in build/default)"]),
    ("a package removed but for its configuration", ["/usr/include/removed.h"], "", "", False,
     ["package removed"]),
    ("a file of no package", ["/usr/include/unowned.h"], "", "", False,
     ["/usr/include/unowned.h (compiling /source/src/entry_point.cpp in build/default) belongs to no package"]),
    ("a program outside the set-up", [], 'if true; then out=$(good-program -x | stray-program); fi', "", False,
     ["package stray is used but scripts/setup.sh does not install it: add it to test_packages",
      "program stray-program, run by tests/use.sh:2"]),
    ("a program behind timeout and xargs", [], "timeout -k 5 10 xargs -0 stray-program", "", False,
     ["program stray-program, run by tests/use.sh:2"]),
    ("a program named by a variable", [], 'tool=${TOOL:-stray-program}\n"$tool" -v', "", False,
     ["program stray-program, run by tests/use.sh:3"]),
    ("a program in a bash -c string", [], 'bash -c "cd $HOME && stray-program"', "", False,
     ["program stray-program, run by tests/use.sh:2"]),
    ("a program of the set-up, a builtin and a function", [],
     "f() { good-program; }\nf; printf x; cd /", "", True, []),
    ("a program that no package has", [], "nowhere-program", "", False,
     ["program nowhere-program (run by tests/use.sh:2) is not installed"]),
    ("a program run from Python", [], "", 'subprocess.run(["stray-program", "-x"])', False,
     ["program stray-program, run by tests/use.py:"]),
    ("a module outside the set-up", [], "", "import straymodule", False,
     ["package stray", "Python module straymodule, imported by tests/use.py:"]),
    ("a module of no installed package", [], "", "import missingmodule", False,
     ["Python module missingmodule (imported by tests/use.py:1) is not installed"]),
]


# What else a build tree names: its file, a line of it, passes, what the
# output must say.
BUILD_TREE_ROWS = [
    ("a program that the project's find_program found", "CMakeCache.txt",
     "HELP2MAN:FILEPATH=/usr/bin/stray-program\n", False,
     ["/usr/bin/stray-program (build/default's CMake cache HELP2MAN)", "add it to build_packages"]),
    ("a tool that CMake noted but the rules do not run", "CMakeCache.txt",
     "CMAKE_AR:FILEPATH=/usr/bin/stray-program\n", True, []),
    ("a tool that the build rules run", "src/CMakeFiles/radiodriver.dir/link.txt",
     "/usr/bin/stray-program qc libradiodriver.a entry_point.cpp.o\n", False,
     ["run by the build rules of build/default", "add it to build_packages"]),
    ("a file that CMake read configuring", "CMakeFiles/Makefile.cmake",
     'set(CMAKE_MAKEFILE_DEPENDS\n  "CMakeCache.txt"\n  "/usr/include/stray.h"\n  )\n', False,
     ["/usr/include/stray.h (read by CMake configuring build/default)"]),
    ("a program that a test runs by path", "tests/CTestTestfile.cmake",
     'add_test([=[t]=] "/usr/bin/stray-program" "x")\n', False,
     ["/usr/bin/stray-program (a test of build/default)", "add it to test_packages"]),
    ("a program of the set-up, and a folder, that a test is given", "tests/CTestTestfile.cmake",
     'add_test([=[t]=] "/usr/bin/good-program" "/usr/include")\n', True, []),
]


def write(path, text, mode=0o644):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "w", encoding="utf-8") as file:
        file.write(text)
    os.chmod(path, mode)


def make_fixture(top, reads, shell, python):
    root = os.path.join(top, "root")
    for folder in ("lib", "bin", "lib64"):
        os.makedirs(os.path.join(root, "usr", folder))
        os.symlink(f"usr/{folder}", os.path.join(root, folder))
    status = []
    for name, (fields, files) in PACKAGES.items():
        if "Status:" not in fields:
            fields = "Status: install ok installed\n" + fields
        if "Architecture:" not in fields:
            fields += "Architecture: amd64\n"
        status.append(f"Package: {name}\n{fields}")
        listed = "tester:i386" if name == "tester" else name
        write(os.path.join(top, "dpkg", "info", f"{listed}.list"), "".join(f"{f}\n" for f in files))
        for file in files:
            write(root + file, "", 0o755)
    write(os.path.join(top, "dpkg", "status"), "\n".join(status))
    write(os.path.join(root, "usr", "include", "unowned.h"), "")
    os.makedirs(os.path.join(root, "etc", "alternatives"))
    os.symlink("../../usr/bin/tool-1", os.path.join(root, "etc", "alternatives", "tool"))
    os.symlink("../../etc/alternatives/tool", os.path.join(root, "usr", "bin", "tool"))

    source = os.path.join(top, "source")
    write(os.path.join(source, "scripts", "setup.sh"), SETUP)
    build = os.path.join(source, "build", "default")
    depfile = os.path.join(build, "src", "CMakeFiles", "radiodriver.dir", "entry_point.cpp.o.d")
    write(depfile, "src/CMakeFiles/radiodriver.dir/entry_point.cpp.o: \\\n /source/src/entry_point.cpp"
          + "".join(f" \\\n {path}" for path in reads) + "\n")
    write(os.path.join(source, "tests", "use.sh"), f"#!/bin/bash\n{shell}\n", 0o755)
    write(os.path.join(source, "tests", "use.py"), f"{python}\n", 0o755)
    interpreter = os.path.join(top, "python")
    write(interpreter, "#!/usr/bin/python3\nimport json, sys\n"
          f"found = {json.dumps(MODULES)}\n"
          "print(json.dumps({name: found.get(name) for name in json.load(sys.stdin)}))\n", 0o755)
    return ["--root", root, "--dpkg", os.path.join(top, "dpkg"), "--source", source,
            "--build", build, "--python", interpreter]


class CheckDependencies(unittest.TestCase):
    def test_rows(self):
        for name, reads, shell, python, passes, says in ROWS:
            with self.subTest(name), tempfile.TemporaryDirectory() as top:
                arguments = make_fixture(top, reads, shell, python)
                run = subprocess.run([sys.executable, CHECKER, *arguments], capture_output=True,
                                     text=True, check=False, timeout=60)
                output = run.stdout + run.stderr
                self.assertEqual(run.returncode == 0, passes, output)
                for text in says:
                    self.assertIn(text, output)

    def test_build_tree_rows(self):
        for name, file, text, passes, says in BUILD_TREE_ROWS:
            with self.subTest(name), tempfile.TemporaryDirectory() as top:
                arguments = make_fixture(top, [], "", "")
                write(os.path.join(top, "source", "build", "default", file), text)
                run = subprocess.run([sys.executable, CHECKER, *arguments], capture_output=True,
                                     text=True, check=False, timeout=60)
                output = run.stdout + run.stderr
                self.assertEqual(run.returncode == 0, passes, output)
                for expected in says:
                    self.assertIn(expected, output)

    def test_a_package_of_the_set_up_not_installed(self):
        with tempfile.TemporaryDirectory() as top:
            arguments = make_fixture(top, [], "", "")
            write(os.path.join(top, "source", "scripts", "setup.sh"), SETUP + "extra_packages=(absent)\n")
            run = subprocess.run([sys.executable, CHECKER, *arguments], capture_output=True, text=True,
                                 check=False, timeout=60)
            self.assertEqual(run.returncode, 1, run.stdout)
            self.assertIn("absent, which scripts/setup.sh lists, is not installed", run.stderr)

    def test_a_library_that_a_built_program_loads(self):
        """A program of the build tree that loads a library of a package
        outside the set-up, found as the loader finds it."""
        with tempfile.TemporaryDirectory() as top:
            arguments = make_fixture(top, [], "", "")
            root = os.path.join(top, "root")
            write(os.path.join(top, "stray.c"), "int stray(void) { return 0; }\n")
            write(os.path.join(top, "user.c"), "int stray(void);\nint main(void) { return stray(); }\n")
            program = os.path.join(top, "source", "build", "default", "bin", "user")
            os.makedirs(os.path.dirname(program))
            subprocess.run(["cc", "-shared", "-fPIC", "-o", os.path.join(root, "usr", "lib", "libstray.so"),
                            os.path.join(top, "stray.c")], check=True)
            subprocess.run(["cc", "-o", program, os.path.join(top, "user.c"),
                            "-L" + os.path.join(root, "usr", "lib"), "-lstray"], check=True)
            run = subprocess.run([sys.executable, CHECKER, *arguments], capture_output=True, text=True,
                                 check=False, timeout=60)
            self.assertEqual(run.returncode, 1, run.stdout)
            self.assertIn("package stray is used", run.stderr)
            self.assertIn("/usr/lib/libstray.so (loaded by build/default/bin/user)", run.stderr)

    def test_a_build_tree_that_is_missing(self):
        with tempfile.TemporaryDirectory() as top:
            arguments = make_fixture(top, [], "", "") + ["--build", os.path.join(top, "nowhere")]
            run = subprocess.run([sys.executable, CHECKER, *arguments], capture_output=True, text=True,
                                 check=False, timeout=60)
            self.assertEqual(run.returncode, 1, run.stdout)
            self.assertIn("no such build tree", run.stderr)


if __name__ == "__main__":
    unittest.main()
