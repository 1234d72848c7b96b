import os
import sys

# The modules are built into build/python; let a plain `pytest tests/python`
# find them without an install.
_ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
for _path in (os.path.join(_ROOT, "build", "python"), os.path.join(_ROOT, "python")):
    if os.path.isdir(_path) and _path not in sys.path:
        sys.path.append(_path)
