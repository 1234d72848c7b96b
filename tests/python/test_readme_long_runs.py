"""The README's section on long runs runs after the tutorial it continues, and
its acceptance table is the one the run gives."""

import contextlib
import io as text_io
import re
from pathlib import Path

README = Path(__file__).resolve().parents[2] / "README.md"


def section(title):
    text = README.read_text()
    start = text.index(f"## {title}")
    end = text.find("\n## ", start + 1)
    return text[start:end if end >= 0 else len(text)]


def test_long_runs_section_runs_and_prints_its_acceptance_table(tmp_path, monkeypatch):
    tutorial = re.findall(r"```python\n(.*?)```", section("Tutorial"), re.S)
    text = section("Long runs")
    blocks = re.findall(r"```python\n(.*?)```", text, re.S)
    shown = re.findall(r"```text\n(.*?)```", text, re.S)
    assert len(blocks) == 5 and len(shown) == 1
    monkeypatch.chdir(tmp_path)
    scope = {"__name__": "tutorial"}
    with contextlib.redirect_stdout(text_io.StringIO()):
        for block in tutorial:
            exec(compile(block, str(README), "exec"), scope)
    files_before = {path: path.read_bytes() for path in (tmp_path / "run").iterdir()}
    printed = []
    for block in blocks:
        out = text_io.StringIO()
        with contextlib.redirect_stdout(out):
            exec(compile(block, str(README), "exec"), scope)
        printed.append(out.getvalue())
    assert printed[2] == shown[0]
    assert printed[3].startswith("50 ('NE', 'NW') ")
    assert printed[4] == "[1, 2]\n"
    # The section's runs wrote nothing: the tutorial's files are as they were.
    assert {path: path.read_bytes() for path in (tmp_path / "run").iterdir()} == files_before
