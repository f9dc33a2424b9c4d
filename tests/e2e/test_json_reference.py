# SPDX-License-Identifier: ISC
"""The JSON command reference (docs/json-commands.md) holds: every command of the tool's command
table has its section there with an example, and every example block, run on a fresh unit,
prints what the document says."""

import json
import re
import shlex
from dataclasses import dataclass, field
from pathlib import Path

import pytest

from support.paths import SRC
from support.update import wait_until_gone

DOC = SRC / "docs" / "json-commands.md"

# Placeholders of the expected lines: what each stands for.
STRING_TEXT = r'(?:[^"\\]|\\.)*'
PLACEHOLDERS = {
    "int": r"-?[0-9]+",
    "text": STRING_TEXT,
    "hex": r"[0-9a-f]+",
    "definitions": rf'"[A-Z][A-Z0-9_]*":"{STRING_TEXT}"(?:,"[A-Z][A-Z0-9_]*":"{STRING_TEXT}")*',
    "0x03": r"\x03",
    "0x08": r"\x08",
    "CR": r"\r",
    "archive": r"(?s:.*)",
}
PLACEHOLDER = re.compile(r"<(" + "|".join(re.escape(p) for p in PLACEHOLDERS) + r")>")


@dataclass
class Step:
    request: str
    given: list = field(default_factory=list)   # (kind, name, value) before the request
    expected: list = field(default_factory=list)  # lines
    status: int = 0


@dataclass
class Example:
    section: str   # the command whose section holds it, or the heading above it
    line: int
    steps: list

    @property
    def id(self):
        return f"{self.section}-line{self.line}"


def parse_example(section, first_line, lines):
    steps, pending = [], []
    for n, line in enumerate(lines, first_line + 1):
        where = f"{DOC.name}:{n}"
        if line.startswith("> "):
            steps.append(Step(line[2:], given=pending))
            pending = []
        elif line.startswith("< ") or line == "<":
            assert steps, f"{where}: an answer line before any request"
            steps[-1].expected.append(line[2:])
        elif m := re.fullmatch(r"# given the update server answers: (.+)", line):
            pending.append(("update-server", None, m.group(1)))
        elif m := re.fullmatch(r"# given (\S+) prints: (.*)", line):
            pending.append(("prints", m.group(1), shlex.split(m.group(2))))
        elif m := re.fullmatch(r"# given (\S+) exits (\d+)", line):
            pending.append(("exits", m.group(1), int(m.group(2))))
        elif m := re.fullmatch(r"# exit status (\d+)", line):
            assert steps, f"{where}: an exit status before any request"
            steps[-1].status = int(m.group(1))
        elif line.startswith("# given"):
            raise AssertionError(f"{where}: no such given: {line}")
        elif line.startswith("#") or not line.strip():
            continue
        else:
            raise AssertionError(f"{where}: not an example line: {line!r}")
    assert steps and not pending, f"{DOC.name}:{first_line}: an example needs requests, and givens before them"
    return Example(section, first_line, steps)


def read_document():
    """(command sections in order, examples)."""
    sections, examples = [], []
    heading, block, start = "top", None, 0
    for n, line in enumerate(DOC.read_text().splitlines(), 1):
        if block is not None:
            if line.startswith("```"):
                examples.append(parse_example(heading, start, block))
                block = None
            else:
                block.append(line)
        elif line == "```example":
            block, start = [], n
        elif m := re.fullmatch(r"### `(\w+)`", line):
            heading = m.group(1)
            sections.append(heading)
        elif m := re.fullmatch(r"#{1,2} (.+)", line):
            heading = re.sub(r"\W+", "-", m.group(1).lower()).strip("-")
    assert block is None, f"{DOC.name}: an example block is not closed"
    return sections, examples


def command_handlers():
    """(name, handler) of the tool's JSON command tables, from its sources: arrays of
    JsonCommand rows {"name", handler}."""
    rows = []
    for path in sorted((SRC / "src").rglob("*.[ch]pp")):
        for table in re.findall(r"JsonCommand\s+\w+\[\]\s*=\s*\{(.*?)\n\};", path.read_text(), re.S):
            rows += re.findall(r'\{\s*"([^"]+)"\s*,\s*(\w+)\s*\}', table)
    return rows


def command_table():
    return [name for name, _ in command_handlers()]


def implemented_in():
    """The command list's "implemented in" column: command name -> source file under src/."""
    rows = re.findall(r"^\| \[`(\w+)`\]\(#\w+\) \|.*\| `([\w/.]+)` \|$", DOC.read_text(), re.M)
    return dict(rows)


SECTIONS, EXAMPLES = read_document()


def request_command(step):
    m = re.match(r'\s*\{\s*"cmd"\s*:\s*"(\w+)"', step.request)
    return m.group(1) if m else None


def test_every_command_of_the_tool_has_its_section_and_an_example_with_an_answer():
    table = command_table()
    assert table, ("no JSON command table found in src/ (arrays of JsonCommand rows); "
                   "if it changed shape, teach command_table() the new one")
    assert len(set(SECTIONS)) == len(SECTIONS), "a command has two sections"
    assert sorted(set(table)) == sorted(SECTIONS), (
        f"undocumented: {sorted(set(table) - set(SECTIONS))}, documented but not in the tool: "
        f"{sorted(set(SECTIONS) - set(table))}")
    for command in SECTIONS:
        answered = [s for e in EXAMPLES if e.section == command for s in e.steps
                    if request_command(s) == command and s.expected]
        assert answered, f"the section of {command} has no example request of it with an answer line"


def test_the_command_list_names_the_file_that_defines_each_handler():
    files = implemented_in()
    handlers = command_handlers()
    assert handlers and sorted(files) == sorted(name for name, _ in handlers)
    for name, handler in handlers:
        source = SRC / "src" / files[name]
        assert source.is_file(), f"{name}: {files[name]} does not exist"
        assert re.search(rf"^void {handler}\(", source.read_text(), re.M), f"{name}: {handler} is not defined in {files[name]}"


def expected_pattern(lines):
    text = "".join(line + "\n" for line in lines)
    if text.endswith("<archive>\n"):
        text = text[:-1]  # the rest of the output, whatever its last byte
    parts, pos = [], 0
    for m in PLACEHOLDER.finditer(text):
        parts.append(re.escape(text[pos:m.start()]))
        parts.append(PLACEHOLDERS[m.group(1)])
        pos = m.end()
    parts.append(re.escape(text[pos:]))
    return re.compile("".join(parts))


@pytest.mark.parametrize("example", EXAMPLES, ids=[e.id for e in EXAMPLES])
def test_example(example, maintd, defsdir, gateway, request):
    if any('"tzconfig"' in step.request for step in example.steps):
        request.getfixturevalue("real_uci")  # the time zone is set through the unit's uci
    try:
        for number, step in enumerate(example.steps, 1):
            for kind, program, value in step.given:
                name = program and Path(program).name  # the fake firmware command of that name
                if kind == "prints":
                    gateway.fake(name, stdout="".join(word + "\n" for word in value))
                elif kind == "exits":
                    gateway.fake(name, status=value)
                else:
                    request.getfixturevalue("update_server").set_check_answer(json=json.loads(value))
            r = maintd.run(f"--defsdir={defsdir.arg}", "--json", step.request)
            out = r.stdout.decode("utf-8", "surrogateescape")
            context = f"{DOC.name}:{example.line}, request {number}: {step.request}"
            assert expected_pattern(step.expected).fullmatch(out), (
                f"{context}\nexpected: {step.expected}\nprinted:  {out!r}\nstderr: {r.err}")
            assert (r.status, r.stderr) == (step.status, b""), context
    finally:
        # What the commands leave running (the upgrade's own process, the shutdown line, the
        # cron restart) ends before the next example's unit.
        for marker in (str(defsdir.path), "qz7mbrd devhubd", "cron restart"):
            wait_until_gone(marker, timeout=30)
