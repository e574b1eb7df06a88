#!/usr/bin/python3
# SPDX-License-Identifier: MIT
"""Proves that scripts/setup.sh installs everything the builds and tests use.

What the builds and tests use, as found after the builds have run:
  - every system file a compiler read (the .d files of every build tree) and
    every file CMake read while configuring (CMakeFiles/Makefile.cmake);
  - every shared library that the built Linux programs load, found as the
    loader finds it (readelf's NEEDED, RUNPATH and interpreter);
  - every program that CMake found (CMakeCache.txt) or that the tests run by
    path (CTestTestfile.cmake), and every program that the project's shell,
    Python and CMake files call, read through shfmt's parser and Python's ast;
  - the programs that other programs start for the project, which no file
    of ours names (scripts/indirect-programs.txt);
  - every Python module that the project's Python files import.

Each is mapped to its Debian package through dpkg's file lists, and must
belong to a package that scripts/setup.sh installs, to the dependency closure
of those (Depends and Pre-Depends, alternatives and Provides), or to an
Essential package and its closure. Anything else fails the check, named with
its package and the list of scripts/setup.sh to add it to.

Programs are looked up on Debian's own PATH (/usr/sbin:/usr/bin:/sbin:/bin),
not on the caller's: a fresh machine has nothing in /usr/local, nor a
language manager's shims, and the set-up is proven for that machine.

Everything it reads is given by option, so that its rule can be tested on a
small fixture: --root (the filesystem), --dpkg, --setup, --source, --build,
--python.
"""

import argparse
import ast
import collections
import concurrent.futures
import glob
import json
import os
import re
import subprocess
import sys

DEBIAN_PATH = ("/usr/sbin", "/usr/bin", "/sbin", "/bin")
SYSTEM_PREFIXES = ("/usr/", "/bin/", "/sbin/", "/lib/", "/lib32/", "/lib64/", "/libx32/")
# Debian 12 merged /bin, /sbin and /lib* into /usr; dpkg still lists many
# files under the old names.
MERGED = ("bin", "sbin", "lib", "lib32", "lib64", "libx32")

SHELL_BUILTINS = frozenset("""
    [ [[ . : alias bg bind break builtin caller cd command compgen complete
    compopt continue declare dirs disown echo enable eval exec exit export
    false fc fg getopts hash help history jobs kill let local logout mapfile
    popd printf pushd pwd read readarray readonly return set shift shopt
    source suspend test times trap true type typeset ulimit umask unalias
    unset wait
""".split())

# Words before the command that they run, with the options of theirs that
# take a value of their own.
WRAPPERS = {
    "command": set(),
    "exec": {"-a"},
    "env": {"-u", "-C", "-S"},
    "nice": {"-n"},
    "nohup": set(),
    "setsid": set(),
    "stdbuf": {"-i", "-o", "-e"},
    "taskset": set(),
    "time": set(),
    "timeout": {"-k", "-s", "--kill-after", "--signal"},
    "xargs": {"-a", "-d", "-E", "-e", "-I", "-L", "-l", "-n", "-P", "-s"},
}
# Their arguments before the command, after the options.
WRAPPER_OPERANDS = {"timeout": 1, "taskset": 1}

# shfmt's codes of ${name-word}, ${name:-word}, ${name=word}, ${name:=word}.
DEFAULT_VALUE_OPS = {70, 71, 72, 73}


class Need:
    """One thing the project uses: a system path, or a program's name."""

    def __init__(self, what, origin, purpose):
        self.what = what
        self.origin = origin
        self.purpose = purpose


# --- dpkg's database -------------------------------------------------------


def parse_status(path):
    """The installed packages of dpkg's status file: name -> fields."""
    packages = {}
    with open(path, encoding="utf-8", errors="replace") as status:
        text = status.read()
    for paragraph in text.split("\n\n"):
        fields = {}
        key = None
        for line in paragraph.splitlines():
            if line[:1] in (" ", "\t") and key:
                fields[key] += " " + line.strip()
            elif ":" in line:
                key, _, value = line.partition(":")
                fields[key] = value.strip()
        name = fields.get("Package")
        if not name or not fields.get("Status", "").endswith(" installed"):
            continue
        entry = packages.setdefault(name, {"depends": [], "provides": set(), "essential": False})
        for field in ("Depends", "Pre-Depends"):
            entry["depends"] += parse_relations(fields.get(field, ""))
        for group in parse_relations(fields.get("Provides", "")):
            entry["provides"].update(group)
        entry["essential"] |= fields.get("Essential") == "yes"
    return packages


def parse_relations(text):
    """'a (>= 1) | b:any, c [amd64]' -> [['a', 'b'], ['c']]."""
    groups = []
    for group in text.split(","):
        names = []
        for alternative in group.split("|"):
            name = re.split(r"[\s(\[<]", alternative.strip(), maxsplit=1)[0]
            name = name.split(":", 1)[0]
            if name:
                names.append(name)
        if names:
            groups.append(names)
    return groups


def read_file_lists(info):
    """dpkg's file lists: path -> names of the packages that list it."""
    owners = collections.defaultdict(set)
    for entry in os.scandir(info):
        if not entry.name.endswith(".list"):
            continue
        package = entry.name[: -len(".list")].split(":", 1)[0]
        with open(entry.path, encoding="utf-8", errors="surrogateescape") as listing:
            for line in listing:
                owners[line.rstrip("\n")].add(package)
    return owners


def dependency_closure(packages, roots):
    """The packages that roots bring: each group of alternatives is met by
    its first alternative that is installed, or by the installed packages
    that provide it."""
    providers = collections.defaultdict(set)
    for name, entry in packages.items():
        for virtual in entry["provides"]:
            providers[virtual].add(name)

    def meeting(group):
        for name in group:
            if name in packages:
                return {name}
            if providers.get(name):
                return providers[name]
        return set()

    closure = set()
    pending = [name for name in roots if name in packages]
    while pending:
        name = pending.pop()
        if name in closure:
            continue
        closure.add(name)
        for group in packages[name]["depends"]:
            pending.extend(meeting(group) - closure)
    return closure


def setup_lists(path):
    """scripts/setup.sh's arrays NAME_packages=(...): name -> packages."""
    with open(path, encoding="utf-8") as script:
        text = script.read()
    lists = {}
    for match in re.finditer(r"^(\w+_packages)=\(([^)]*)\)", text, re.MULTILINE):
        words = re.sub(r"#[^\n]*", "", match.group(2)).split()
        lists[match.group(1)] = [word.split(":", 1)[0] for word in words]
    return lists


# --- the filesystem --------------------------------------------------------


class FileSystem:
    """Paths of the machine, or of a fixture's tree standing for it."""

    def __init__(self, root, owners):
        self.root = os.path.abspath(root) if root != "/" else ""
        self.owners = owners

    def real(self, path):
        resolved = os.path.realpath(self.root + path)
        if self.root and resolved.startswith(self.root + "/"):
            return resolved[len(self.root):]
        return resolved

    def program(self, name):
        """A program's path on Debian's PATH, or None."""
        for directory in DEBIAN_PATH:
            candidate = f"{directory}/{name}"
            if os.path.isfile(self.root + candidate) and os.access(self.root + candidate, os.X_OK):
                return candidate
        return None

    def spellings(self, path):
        """The path, and its other name across the merged /usr."""
        yield path
        parts = path.split("/", 3)
        if len(parts) > 2 and parts[1] in MERGED:
            yield "/usr" + path
        elif len(parts) > 3 and parts[1] == "usr" and parts[2] in MERGED:
            yield path[len("/usr"):]

    def owner(self, path):
        """The packages that list the path, under any of its names: its
        spellings across the merged /usr, and those of the file it links to
        (a link that the set-up of alternatives made is listed by none)."""
        path = os.path.normpath(path)
        for candidate in (path, self.real(path)):
            for spelling in self.spellings(candidate):
                if spelling in self.owners:
                    return self.owners[spelling]
        return set()

    def library_directories(self):
        """The folders where the loader looks for libraries, in its order."""
        folders = []
        for configuration in sorted(glob.glob(self.root + "/etc/ld.so.conf.d/*.conf")):
            with open(configuration, encoding="utf-8") as lines:
                folders += [line.strip() for line in lines if line.startswith("/")]
        return folders + ["/lib", "/usr/lib", "/lib64", "/usr/lib64"]

    def is_file(self, path):
        return os.path.isfile(self.root + path)


# --- what the builds read and made ------------------------------------------


def depfile_paths(text):
    """The prerequisites of a make-syntax dependency file."""
    text = text.replace("\\\n", " ")
    paths = []
    for line in text.splitlines():
        _, separator, rest = line.partition(": ")
        if not separator:
            continue
        for word in re.split(r"(?<!\\)\s+", rest.strip()):
            if word:
                paths.append(word.replace("\\ ", " "))
    return paths


def elf_kind(path):
    """An ELF file's class, byte order and machine, or None for any other
    file: the loader takes only libraries of the program's own kind."""
    try:
        with open(path, "rb") as binary:
            header = binary.read(20)
    except OSError:
        return None
    if len(header) < 20 or header[:4] != b"\x7fELF":
        return None
    return header[4:6] + header[18:20]


def is_elf(path):
    return elf_kind(path) is not None


def is_system(path):
    return path.startswith(SYSTEM_PREFIXES)


def project_uses(entry, kind):
    """Whether a CMake cache entry names a program that the build runs: the
    compilers, make, CMake's own programs, and what the project's
    find_program found. CMake also notes archivers, linkers and the like
    that it happened to find; the build rules show which of those run."""
    if kind == "INTERNAL":
        return entry in ("CMAKE_COMMAND", "CMAKE_CPACK_COMMAND", "CMAKE_CTEST_COMMAND")
    return (re.match(r"^CMAKE_\w+_COMPILER$", entry) or entry == "CMAKE_MAKE_PROGRAM"
            or not entry.startswith("CMAKE_"))


def walk_build(build):
    """Every file of a build tree, but its Wine prefix's."""
    for directory, folders, files in os.walk(build):
        folders[:] = [f for f in folders if f != "wine-prefix" and not f.startswith(".")]
        for name in files:
            yield os.path.join(directory, name)


def build_needs(build, source, purpose_of_object):
    """What one build tree's compilers and CMake read, and which programs
    its cache and tests name; and the ELF files it made."""
    needs = []
    elf_files = []
    name = os.path.basename(build.rstrip("/"))
    tree_purpose = "build" if name == "default" else "test"
    for path in walk_build(build):
        if path.endswith(".d"):
            with open(path, encoding="utf-8", errors="surrogateescape") as depfile:
                read = depfile_paths(depfile.read())
            purpose = purpose_of_object(name, os.path.relpath(path, build))
            compiled = read[0] if read else path
            compiled = os.path.relpath(compiled, source) if compiled.startswith(source + "/") else compiled
            for dependency in read:
                if is_system(dependency):
                    needs.append(Need(os.path.normpath(dependency),
                                      f"compiling {compiled} in build/{name}", purpose))
        elif path.endswith("CMakeFiles/Makefile.cmake"):
            with open(path, encoding="utf-8") as makefile:
                text = makefile.read()
            listed = re.search(r"set\(CMAKE_MAKEFILE_DEPENDS(.*?)\)", text, re.DOTALL)
            for dependency in re.findall(r'"([^"]+)"', listed.group(1) if listed else ""):
                if is_system(dependency):
                    needs.append(Need(dependency, f"read by CMake configuring build/{name}", tree_purpose))
        elif os.path.basename(path) == "CMakeCache.txt":
            with open(path, encoding="utf-8") as cache:
                for line in cache:
                    match = re.match(r"^(\w+):(FILEPATH|INTERNAL)=(/.*)$", line.rstrip("\n"))
                    if match and is_system(match.group(3)) and project_uses(match.group(1), match.group(2)):
                        needs.append(Need(match.group(3), f"build/{name}'s CMake cache {match.group(1)}",
                                          tree_purpose))
        elif os.path.basename(path) in ("link.txt", "build.make"):
            purpose = purpose_of_object(name, os.path.relpath(path, build))
            with open(path, encoding="utf-8") as rules:
                for line in rules:
                    if path.endswith("link.txt") or line.startswith("\t"):
                        for program in re.findall(r"(?:^|[\s;&|])(/(?:usr|bin|sbin)/[^\s;&|]+)", line):
                            needs.append(Need(program, f"run by the build rules of build/{name}", purpose))
        elif os.path.basename(path) == "CTestTestfile.cmake":
            with open(path, encoding="utf-8") as tests:
                for program in re.findall(r'"(/(?:usr|bin|sbin|lib)[^"\s]*)"', tests.read()):
                    needs.append(Need(program, f"a test of build/{name}", "test"))
        elif os.access(path, os.X_OK) or ".so" in os.path.basename(path):
            if is_elf(path):
                elf_files.append(path)
    return needs, elf_files


def elf_dependencies(files):
    """What the dynamic sections of ELF files ask for: file -> (its
    interpreter or None, the names it needs, its search paths)."""
    found = {}
    for start in range(0, len(files), 200):
        chunk = files[start : start + 200]
        run = subprocess.run(["readelf", "--wide", "--dynamic", "--program-headers", *chunk],
                             capture_output=True, text=True, check=False)
        current = chunk[0] if len(chunk) == 1 else None
        for line in run.stdout.splitlines():
            header = re.match(r"^File: (.*)$", line)
            if header:
                current = header.group(1)
                continue
            if current is None:
                continue
            entry = found.setdefault(current, [None, [], []])
            match = re.search(r"\[Requesting program interpreter: (\S+)\]", line)
            if match:
                entry[0] = match.group(1)
            match = re.search(r"\((NEEDED|RUNPATH|RPATH)\).*\[(.*)\]", line)
            if match and match.group(1) == "NEEDED":
                entry[1].append(match.group(2))
            elif match:
                origin = os.path.dirname(current)
                entry[2] += [p.replace("$ORIGIN", origin) for p in match.group(2).split(":")]
    return found


def loaded_libraries(fs, elf_files):
    """The shared libraries that the ELF files load, as the loader finds
    them (their search paths, then the system's folders), and the libraries
    those load: system path -> the first file found loading it."""
    def on_disk(path):
        return fs.root + path if is_system(path) else path

    def system_path(path):
        return path[len(fs.root):] if fs.root and path.startswith(fs.root + "/") else path

    loaded = {}
    folders = fs.library_directories()
    pending = list(elf_files)
    seen = set(pending)
    while pending:
        batch, pending = pending, []
        for path, (interpreter, needed, search) in elf_dependencies(batch).items():
            wanted = [on_disk(interpreter)] if interpreter else []
            kind = elf_kind(path)
            for name in needed:
                for directory in [*search, *folders]:
                    candidate = on_disk(os.path.join(directory, name))
                    if os.path.isfile(candidate) and elf_kind(candidate) == kind:
                        wanted.append(candidate)
                        break
            for library in wanted:
                library = os.path.normpath(library)
                if is_system(system_path(library)):
                    loaded.setdefault(system_path(library), loaded.get(system_path(path), path))
                if library not in seen:
                    seen.add(library)
                    pending.append(library)
    return loaded


# --- what the project's scripts call ----------------------------------------


def project_files(source):
    """The project's shell, Python and CMake files (build trees and git's
    own files left out)."""
    shell, python, cmake = [], [], []
    for directory, folders, files in os.walk(source):
        if directory == source:
            folders[:] = [f for f in folders if f not in ("build", ".git")]
        folders[:] = [f for f in folders if f != "__pycache__"]
        for name in files:
            path = os.path.join(directory, name)
            if name == "CMakeLists.txt" or name.endswith(".cmake"):
                cmake.append(path)
            elif name.endswith(".sh"):
                shell.append(path)
            elif name.endswith(".py"):
                python.append(path)
            elif os.access(path, os.X_OK):
                with open(path, "rb") as script:
                    first = script.readline()
                if first.startswith(b"#!") and b"python" in first:
                    python.append(path)
                elif first.startswith(b"#!") and re.search(rb"\b(ba)?sh\b", first):
                    shell.append(path)
    return sorted(shell), sorted(python), sorted(cmake)


def parse_shell(text):
    run = subprocess.run(["shfmt", "--to-json"], input=text, capture_output=True, text=True, check=False)
    if run.returncode != 0:
        raise ValueError(run.stderr.strip())
    return json.loads(run.stdout)


def nodes(tree):
    """Every dict of a shfmt syntax tree."""
    stack = [tree]
    while stack:
        node = stack.pop()
        if isinstance(node, dict):
            yield node
            stack.extend(node.values())
        elif isinstance(node, list):
            stack.extend(node)


def literal(word):
    """A word's text when it has no expansion in it, else None."""
    text = ""
    for part in word.get("Parts", []):
        if part["Type"] == "Lit" or part["Type"] == "SglQuoted":
            text += part.get("Value", "")
        elif part["Type"] == "DblQuoted":
            inner = literal(part)
            if inner is None:
                return None
            text += inner
        else:
            return None
    return text


def values(word, variables, depth=0):
    """The texts a word can have: its literal text, or the values given to
    the one variable it expands, as far as they are literal."""
    text = literal(word)
    if text is not None:
        return {text}
    parts = word.get("Parts", [])
    if len(parts) == 1 and parts[0]["Type"] == "DblQuoted":
        parts = parts[0].get("Parts", [])
    if depth > 4 or len(parts) != 1 or parts[0]["Type"] != "ParamExp":
        return set()
    expansion = parts[0]
    found = set()
    if expansion.get("Exp") and expansion["Exp"]["Op"] in DEFAULT_VALUE_OPS:
        found |= values(expansion["Exp"].get("Word", {}), variables, depth + 1)
    elif expansion.get("Exp") or expansion.get("Length") or expansion.get("Index"):
        return found
    for assigned in variables.get(expansion["Param"]["Value"], []):
        found |= values(assigned, variables, depth + 1)
    return found


def shell_variables(tree):
    variables = collections.defaultdict(list)
    for node in nodes(tree):
        assigned = node.get("Value")
        if isinstance(assigned, dict) and assigned.get("Parts") and isinstance(node.get("Name"), dict):
            if "Value" in node["Name"]:
                variables[node["Name"]["Value"]].append(node["Value"])
    return variables


def runs_its_arguments(function):
    """A function that runs "$@" as a command (a wrapper, like test.sh's stage)."""
    for node in nodes(function):
        if node.get("Type") == "CallExpr" and node.get("Args"):
            parts = node["Args"][0].get("Parts", [])
            if parts and parts[0]["Type"] == "DblQuoted":
                parts = parts[0].get("Parts", [])
            if len(parts) == 1 and parts[0]["Type"] == "ParamExp" and parts[0]["Param"]["Value"] == "@":
                return True
    return False


def unwrap(arguments):
    """The index of the command a wrapper runs, or None."""
    name = arguments[0][1]
    takes_value = WRAPPERS[name]
    operands = WRAPPER_OPERANDS.get(name, 0)
    index = 1
    while index < len(arguments):
        text = arguments[index][1]
        if text is None:
            return None
        if name == "env" and re.match(r"^\w+=", text):
            index += 1
        elif text.startswith("-") and text != "-":
            index += 2 if text in takes_value else 1
        elif operands:
            operands -= 1
            index += 1
        else:
            return index
    return None


class ShellScan:
    """The programs that shell scripts call, each with where it is called."""

    def __init__(self):
        self.calls = []  # (word values, origin, strict)
        self.functions = set()
        self.paths = []  # (literal path, origin)

    def scan(self, origin_name, tree):
        variables = shell_variables(tree)
        wrappers = set()
        for node in nodes(tree):
            if node.get("Type") == "FuncDecl":
                self.functions.add(node["Name"]["Value"])
                if runs_its_arguments(node):
                    wrappers.add(node["Name"]["Value"])
        for node in nodes(tree):
            if node.get("Type") in ("Lit", "SglQuoted"):
                for found in re.findall(r"(?<![\w./-])(/usr/[\w.+/-]*[\w+])", node.get("Value", "")):
                    self.paths.append((found, f"{origin_name}:{node['Pos']['Line']}"))
            if node.get("Type") != "CallExpr" or not node.get("Args"):
                continue
            line = node["Pos"]["Line"]
            origin = f"{origin_name}:{line}"
            arguments = [(word, literal(word)) for word in node["Args"]]
            self.call_at(arguments, 0, variables, wrappers, origin)

    def call_at(self, arguments, index, variables, wrappers, origin):
        word, text = arguments[index]
        if text in WRAPPERS:
            self.calls.append(({text}, origin, True))
            command = unwrap(arguments[index:])
            if command is not None:
                self.call_at(arguments, index + command, variables, wrappers, origin)
            return
        if text in ("bash", "sh") and index + 2 < len(arguments) and arguments[index + 1][1] == "-c":
            self.calls.append(({text}, origin, True))
            self.scan_string(arguments[index + 2][0], origin)
            return
        if text in wrappers:
            for later_word, later in arguments[index + 1 :]:
                if later:
                    self.calls.append(({later}, origin, False))
            return
        self.calls.append((values(word, variables), origin, True))

    def scan_string(self, word, origin):
        """The commands of a `bash -c` string, its expansions as placeholders."""
        text = ""
        parts = word.get("Parts", [])
        for part in parts:
            if part["Type"] == "DblQuoted":
                for inner in part.get("Parts", []):
                    text += inner.get("Value", "") if inner["Type"] == "Lit" else "$__expansion"
            elif part["Type"] in ("Lit", "SglQuoted"):
                text += part.get("Value", "")
            else:
                text += "$__expansion"
        try:
            tree = parse_shell(text.replace("\\$", "$").replace('\\"', '"'))
        except ValueError:
            return
        inner = ShellScan()
        inner.scan(origin, tree)
        self.calls += [(names, origin, strict) for names, _, strict in inner.calls]
        self.functions |= inner.functions
        self.paths += [(path, origin) for path, _ in inner.paths]


# --- Python ----------------------------------------------------------------

PROCESS_CALLS = {
    ("subprocess", "run"), ("subprocess", "Popen"), ("subprocess", "call"),
    ("subprocess", "check_call"), ("subprocess", "check_output"), ("shutil", "which"),
    ("os", "execvp"), ("os", "execlp"), ("os", "spawnlp"), ("os", "spawnvp"),
}


def python_uses(path, text):
    """The modules a Python file imports and the programs it runs."""
    tree = ast.parse(text, filename=path)
    modules, programs, paths = [], [], []
    for node in ast.walk(tree):
        if isinstance(node, ast.Import):
            modules += [(alias.name.split(".")[0], node.lineno) for alias in node.names]
        elif isinstance(node, ast.ImportFrom) and node.level == 0 and node.module:
            modules.append((node.module.split(".")[0], node.lineno))
        elif isinstance(node, ast.Call) and isinstance(node.func, ast.Attribute):
            owner = node.func.value
            if isinstance(owner, ast.Name) and (owner.id, node.func.attr) in PROCESS_CALLS and node.args:
                first = node.args[0]
                if isinstance(first, (ast.List, ast.Tuple)) and first.elts:
                    first = first.elts[0]
                if isinstance(first, ast.Constant) and isinstance(first.value, str) and first.value:
                    programs.append((first.value.split()[0], node.lineno))
        elif isinstance(node, ast.Constant) and isinstance(node.value, str):
            for found in re.findall(r"(?<![\w./-])(/usr/[\w.+/-]*[\w+])", node.value):
                paths.append((found, node.lineno))
    return modules, programs, paths


def module_origins(python, names):
    """Where the interpreter the tests run finds each module: name -> the
    file, 'built-in', or None where it finds none."""
    snippet = (
        "import importlib.util, json, sys\n"
        "found = {}\n"
        "for name in json.load(sys.stdin):\n"
        "    try:\n"
        "        module = importlib.util.find_spec(name)\n"
        "    except (ImportError, ValueError):\n"
        "        module = None\n"
        "    found[name] = None if module is None else (module.origin if module.has_location else 'built-in')\n"
        "print(json.dumps(found))\n"
    )
    run = subprocess.run([python, "-I", "-c", snippet], input=json.dumps(sorted(names)),
                         capture_output=True, text=True, check=True)
    return json.loads(run.stdout)


# --- CMake's own files -----------------------------------------------------


def cmake_uses(text):
    """Programs that a CMake file's COMMANDs name, and the system paths it
    names (its comments left out)."""
    programs, paths = [], []
    for number, line in enumerate(text.splitlines(), 1):
        line = re.sub(r"#.*", "", line)
        for program in re.findall(r"\bCOMMAND\s+([A-Za-z][\w.+-]*)(?=\s|\))", line):
            if program != "COMMAND_ERROR_IS_FATAL":
                programs.append((program, number))
        for found in re.findall(r"(?<![\w./-])(/usr/[\w.+/-]*[\w+])", line):
            paths.append((found, number))
    return programs, paths


# --- the check -------------------------------------------------------------


def purpose_of_object(build, depfile):
    """'build' for what `scripts/setup.sh build` must cover: the library and
    radiohost in the Linux build; 'test' for the rest."""
    if build == "default" and depfile.split(os.sep)[0] in ("src", "host"):
        return "build"
    return "test"


class Uses:
    """What the project uses, gathered from everywhere: needs (system paths),
    programs (names or paths, with where each is run), and the problems
    met on the way."""

    def __init__(self, source):
        self.source = source
        self.needs = []
        self.programs = []  # (name, origin, purpose, strict)
        self.problems = []
        self.functions = set()

    def relative(self, path):
        return os.path.relpath(path, self.source) if path.startswith(self.source + "/") else path


def read_text(path):
    with open(path, encoding="utf-8") as file:
        return file.read()


def gather_builds(uses, fs, builds):
    """What the build trees read, ran and made."""
    elf_files = []
    for build in builds:
        if not os.path.isdir(build):
            uses.problems.append(f"{build}: no such build tree; build it first"
                                 " (scripts/test.sh builds every preset)")
            continue
        found, elves = build_needs(build, uses.source, purpose_of_object)
        uses.needs += found
        elf_files += elves
    for library, loader in loaded_libraries(fs, elf_files).items():
        uses.needs.append(Need(library, f"loaded by {uses.relative(loader)}", "test"))


def gather_shell(uses, fs, scripts):
    """What the shell scripts run and name; parsed side by side."""
    with concurrent.futures.ThreadPoolExecutor(max_workers=8) as pool:
        trees = list(pool.map(lambda path: try_parse(read_text(path)), scripts))
    scan = ShellScan()
    for path, tree in zip(scripts, trees):
        if isinstance(tree, str):
            uses.problems.append(f"{uses.relative(path)}: shfmt cannot parse it: {tree}")
        else:
            scan.scan(uses.relative(path), tree)
    for names, origin, strict in scan.calls:
        building = origin.startswith(("scripts/setup.sh", "scripts/run.sh", "packaging/"))
        for name in names:
            uses.programs.append((name, f"run by {origin}", "build" if building else "test", strict))
    for path, origin in scan.paths:
        if fs.is_file(path):
            uses.needs.append(Need(path, f"named in {origin}", "test"))
    uses.functions |= scan.functions


def try_parse(text):
    try:
        return parse_shell(text)
    except ValueError as error:
        return str(error)


def gather_python(uses, fs, files, python):
    """What the Python files import, run and name."""
    modules = collections.defaultdict(list)
    own_modules = {os.path.splitext(os.path.basename(path))[0] for path in files}
    for path in files:
        try:
            imported, called, named = python_uses(path, read_text(path))
        except SyntaxError as error:
            uses.problems.append(f"{uses.relative(path)}: not Python: {error}")
            continue
        where = uses.relative(path)
        for module, line in imported:
            if module not in own_modules:
                modules[module].append(f"{where}:{line}")
        for program, line in called:
            uses.programs.append((program, f"run by {where}:{line}", "test", True))
        for named_path, line in named:
            if fs.is_file(named_path):
                uses.needs.append(Need(named_path, f"named in {where}:{line}", "test"))
    for module, origin in (module_origins(python, modules) if modules else {}).items():
        where = modules[module][0]
        if origin is None:
            uses.problems.append(f"Python module {module} (imported by {where})"
                                 f" is not installed for {python}")
        elif origin == "built-in":
            uses.needs.append(Need(python, f"Python module {module}, built into it,"
                                   f" imported by {where}", "test"))
        elif not origin.startswith(uses.source + "/"):
            uses.needs.append(Need(origin, f"Python module {module}, imported by {where}", "test"))


def gather_cmake(uses, fs, files):
    """The programs that CMake files' COMMANDs name, and the paths they name."""
    for path in files:
        called, named = cmake_uses(read_text(path))
        for program, line in called:
            uses.programs.append((program, f"run by {uses.relative(path)}:{line}", "build", True))
        for named_path, line in named:
            if fs.is_file(named_path):
                uses.needs.append(Need(named_path, f"named in {uses.relative(path)}:{line}", "build"))


def gather_declared(uses):
    """The programs that other programs start for us (indirect-programs.txt)."""
    declared = os.path.join(uses.source, "scripts", "indirect-programs.txt")
    if not os.path.exists(declared):
        return
    for line in read_text(declared).splitlines():
        program, _, starter = line.partition("#")[0].strip().partition(" ")
        if program:
            uses.programs.append((program, f"started by {starter.strip()}", "test", True))


def resolve_programs(uses, fs):
    """Each program's path on Debian's PATH, as a need; a program that is
    nowhere is a problem, unless it was only a guess (an argument of a
    function of ours that runs its arguments)."""
    for name, origin, purpose, strict in uses.programs:
        if name.startswith("/"):
            uses.needs.append(Need(name, origin, purpose))
            continue
        if not re.match(r"^[\w.+-]+$", name) or name in SHELL_BUILTINS or name in uses.functions:
            continue
        found = fs.program(name)
        if found:
            uses.needs.append(Need(found, f"program {name}, {origin}", purpose))
        elif strict:
            uses.problems.append(f"program {name} ({origin}) is not installed:"
                                 " no package of this machine has it")


def gather(options, fs):
    """Everything the builds and tests use: needs, and problems."""
    uses = Uses(options.source)
    gather_builds(uses, fs, options.build)
    shell, python, cmake = project_files(options.source)
    gather_shell(uses, fs, shell)
    gather_python(uses, fs, python, options.python)
    gather_cmake(uses, fs, cmake)
    gather_declared(uses)
    resolve_programs(uses, fs)
    return uses.needs, uses.problems


def allowed_packages(packages, lists, setup_path):
    """The packages that the set-up's lists bring, with the Essential ones,
    and the problems of the lists themselves."""
    wanted = [name for names in lists.values() for name in names]
    problems = [f"{name}, which {setup_path} lists, is not installed: run {setup_path}"
                for name in wanted if name not in packages]
    essential = [name for name, entry in packages.items() if entry["essential"]]
    return dependency_closure(packages, wanted + essential), problems


class Verdict:
    """What the needs come to: the packages used that are allowed, those
    used that are not, and the paths that no package has."""

    def __init__(self):
        self.used = set()
        self.missing = collections.defaultdict(list)  # package -> [(path, origin, purpose)]
        self.unowned = {}
        self.listing = []  # (path, packages, origin), for --list
        self.count = 0


def judge(needs, fs, allowed):
    """Each need and the file it links to, if that is another, by their
    packages."""
    verdict = Verdict()
    checked = set()
    for need in needs:
        if (need.what, need.purpose) in checked:
            continue
        checked.add((need.what, need.purpose))
        if os.path.isdir(fs.root + need.what):
            continue  # a folder that a test is given, which many packages share
        chain = [need.what]
        real = fs.real(need.what)
        if real != need.what and is_system(real):
            chain.append(real)
        owned_somewhere = False
        for path in chain:
            owners = fs.owner(path)
            verdict.listing.append((path, owners, need.origin))
            if not owners:
                continue
            owned_somewhere = True
            if owners & allowed:
                verdict.used |= owners & allowed
                continue
            for owner in sorted(owners):
                verdict.missing[owner].append((path, need.origin, need.purpose))
        if not owned_somewhere:
            verdict.unowned.setdefault(need.what, need.origin)
    verdict.count = len(checked)
    return verdict


def verdict_problems(verdict, setup_path):
    problems = []
    for package, uses in sorted(verdict.missing.items()):
        target = "build_packages" if any(purpose == "build" for _, _, purpose in uses) else "test_packages"
        shown = sorted(set((path, origin) for path, origin, _ in uses))
        problems.append(
            f"package {package} is used but {setup_path} does not install it: add it to {target}\n"
            + "\n".join(f"    {path} ({origin})" for path, origin in shown[:5])
            + (f"\n    ... and {len(shown) - 5} more" if len(shown) > 5 else "")
        )
    for path, origin in sorted(verdict.unowned.items()):
        problems.append(f"{path} ({origin}) belongs to no package, nor does the file it links to")
    return problems


def check(options):
    packages = parse_status(os.path.join(options.dpkg, "status"))
    fs = FileSystem(options.root, read_file_lists(os.path.join(options.dpkg, "info")))
    setup_path = options.setup
    if setup_path.startswith(options.source + "/"):
        setup_path = os.path.relpath(setup_path, options.source)
    allowed, problems = allowed_packages(packages, setup_lists(options.setup), setup_path)
    needs, found_problems = gather(options, fs)
    verdict = judge(needs, fs, allowed)
    problems += found_problems + verdict_problems(verdict, setup_path)

    if options.list:
        for path, owners, origin in sorted(verdict.listing):
            print(f"{','.join(sorted(owners)) or '(no package)'}\t{path}\t{origin}")
    if problems:
        for problem in problems:
            print(f"dependencies: {problem}", file=sys.stderr)
        print(f"dependencies: FAILED, {len(problems)} problem(s) above", file=sys.stderr)
        return 1
    print(f"dependencies: {verdict.count} files and programs used, from {len(verdict.used)} packages,"
          f" all installed by {setup_path} (or their dependencies, or Essential)")
    return 0


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    checkout = os.path.dirname(here)
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--source", default=checkout, help="the checkout whose scripts are read")
    parser.add_argument("--setup", help="the set-up script (default: SOURCE/scripts/setup.sh)")
    parser.add_argument("--build", action="append",
                        help="a build tree, as often as needed (default: SOURCE/build/ of every"
                             " preset that the test command builds)")
    parser.add_argument("--dpkg", default="/var/lib/dpkg", help="dpkg's database")
    parser.add_argument("--root", default="/", help="the filesystem the paths are in")
    parser.add_argument("--python", default="/usr/bin/python3", help="the interpreter that runs the tests")
    parser.add_argument("--list", action="store_true",
                        help="print every file and program used, with its packages and where it is used")
    options = parser.parse_args()
    options.source = os.path.abspath(options.source)
    options.setup = os.path.abspath(options.setup or os.path.join(options.source, "scripts", "setup.sh"))
    options.build = options.build or [
        os.path.join(options.source, "build", preset)
        for preset in ("default", "asan", "fuzz", "win32", "win64")
    ]
    try:
        return check(options)
    except FileNotFoundError as error:
        print(f"dependencies: cannot run {error.filename}: it is not installed"
              " (scripts/setup.sh test installs it)", file=sys.stderr)
        return 1


if __name__ == "__main__":
    sys.exit(main())
