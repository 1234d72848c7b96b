"""The README's section "Topology like the outcrop" runs and prints what it
shows, and its claims hold: the realizations' mean I/Y/X proportions are the
map's within 0.03, and the map's numbers it writes out are KB7's. Its
picture beside the map needs KB7's map of ../shared/realdata (next to the
project, or where KESTOVA_REALDATA points); without it that part does not run."""

import os
import re
from pathlib import Path

import numpy as np

from readme_sections import README, blocks, run_printing, section

REALDATA = Path(os.environ.get("KESTOVA_REALDATA") or README.parent.parent / "shared" / "realdata")


def test_topology_section_runs_and_prints_what_it_shows(tmp_path, monkeypatch):
    text = section("Topology like the outcrop")
    code, shown = blocks(text), blocks(text, "text")
    assert len(code) == len(shown) == 1
    assert "../shared/realdata" in code[0]
    monkeypatch.chdir(tmp_path)
    scope = {"__name__": "readme"}
    assert run_printing(code[0].replace("../shared/realdata", str(REALDATA)), scope) == shown[0]
    result = scope["result"]
    for item in result.targets:
        assert abs(item.achieved - item.target) + 2 * item.mcse <= result.tolerance * item.target
    # The nodes of the realizations are the map's: I, Y and X shares within 0.03.
    assert np.all(np.abs(scope["shares"] - scope["wanted"]) <= 0.03)
    assert np.all(scope["counts"][:, 1] > 0)
    for name in ("topology_ternary.png", "topology_network.png"):
        assert (tmp_path / name).stat().st_size > 0
    # The picture beside the map is drawn exactly when the map is there.
    assert (tmp_path / "topology_beside_map.png").exists() == (REALDATA / "KB7").is_dir()
    for picture in re.findall(r"!\[[^]]*\]\(([^)]+)\)", text):
        assert (README.parent / picture).stat().st_size > 0
