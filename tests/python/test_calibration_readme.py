"""The README's section "From field measurements to a model" runs, after the
tutorial it continues, and prints what it shows."""

import contextlib
import io as text_io
import re
from pathlib import Path

README = Path(__file__).resolve().parents[2] / "README.md"


def section(title):
    """A second-level section of the README, up to the next one."""
    text = README.read_text()
    start = text.index(f"## {title}")
    end = text.find("\n## ", start + 1)
    return text[start:end if end >= 0 else len(text)]


def test_calibration_section_runs_and_prints_what_it_shows(tmp_path, monkeypatch):
    tutorial = re.findall(r"```python\n(.*?)```", section("Tutorial"), re.S)
    text = section("From field measurements to a model")
    blocks = re.findall(r"```python\n(.*?)```", text, re.S)
    shown = re.findall(r"```text\n(.*?)```", text, re.S)
    assert len(blocks) == len(shown) == 2
    monkeypatch.chdir(tmp_path)
    scope = {"__name__": "tutorial"}
    with contextlib.redirect_stdout(text_io.StringIO()):
        for block in tutorial:
            exec(compile(block, str(README), "exec"), scope)
    for block, output in zip(blocks, shown):
        printed = text_io.StringIO()
        with contextlib.redirect_stdout(printed):
            exec(compile(block, str(README), "exec"), scope)
        assert printed.getvalue() == output
    # What the text claims: every target met within the tolerance, known to it, and the
    # runner back at the calibrated values after the refused target.
    result, runner = scope["result"], scope["runner"]
    for item in result.targets:
        assert abs(item.relative_error) <= result.tolerance
        assert 2 * item.mcse <= result.tolerance * item.target
    for term, gamma in result.parameters.items():
        assert runner.model_parameter(term) == gamma
    assert (tmp_path / "calibrated.png").stat().st_size > 0
    for picture in re.findall(r"!\[[^]]*\]\(([^)]+)\)", text):
        assert (README.parent / picture).stat().st_size > 0
