"""The README's code, as the tests that run it read it: second-level
sections, their code and output blocks, and the tutorial they continue."""

import contextlib
import io
import re
from pathlib import Path

README = Path(__file__).resolve().parents[2] / "README.md"


def section(title):
    """A second-level section of the README, up to the next one."""
    text = README.read_text()
    start = text.index(f"## {title}")
    end = text.find("\n## ", start + 1)
    return text[start:end if end >= 0 else len(text)]


def blocks(text, language="python"):
    """The fenced blocks of one language, in order."""
    return re.findall(rf"```{language}\n(.*?)```", text, re.S)


def run_printing(block, scope):
    """Runs a block in `scope` and returns what it printed."""
    printed = io.StringIO()
    with contextlib.redirect_stdout(printed):
        exec(compile(block, str(README), "exec"), scope)
    return printed.getvalue()


def run_tutorial():
    """A scope in which the tutorial's blocks have run, silently (in the
    current folder: change to a temporary one first)."""
    scope = {"__name__": "tutorial"}
    for block in blocks(section("Tutorial")):
        run_printing(block, scope)
    return scope
