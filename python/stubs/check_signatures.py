"""Compares the stubs' signatures with the signatures pybind11 writes into the
built modules' docstrings.

mypy's stubtest checks that the stubs and the modules hold the same names with
the same kinds (class, method, property, static method), but it cannot see the
parameters of pybind11 functions: they carry no ``__text_signature__``. pybind11
does write every signature on the first line of the docstring
(``name(self: Cls, axis: int) -> float``; for overloads one numbered line each;
for properties ``(self: Cls) -> T`` on the getter and ``(self: Cls, arg0: T) ->
None`` on the setter). This script reads those lines and checks, for every
function and property of every stub class: the number of overloads, the
parameter names (setters excepted), the parameter and return types, whether a
method is static, and whether a property is settable.

Usage: python3 check_signatures.py STUB.pyi [STUB.pyi ...]   (modules importable)
Exit status 1 and one line per difference when they disagree.
"""

from __future__ import annotations

import ast
import importlib
import inspect
import re
import sys
from pathlib import Path
from typing import Any

# The variant of the seven distribution records is registered as the class
# "Distribution", so pybind11 writes that name, but its values cross as objects of
# the record classes (Distribution itself is never instantiated): the stubs spell
# it as the union of the seven, under this private alias.
_RUNTIME_ALIASES = {"kestova_stochastic_py_stochastic.Distribution": "_DistributionRecord"}

# Generic names pybind11 writes, spelled as the stubs spell them. A list argument
# accepts any sequence, so a stub may say Sequence where pybind11 says List.
_RENAMES = {"List": "list", "Sequence": "list", "Dict": "dict", "Tuple": "tuple", "Set": "set",
            "NoneType": "None"}


class Canon:
    """Canonical text of a type annotation, from the stub's AST or pybind11's text."""

    def __init__(self, aliases: dict[str, ast.expr]) -> None:
        self.aliases = aliases

    def __call__(self, node: ast.expr) -> str:
        return self._text(node)

    def _members(self, node: ast.expr) -> set[str]:
        text = self._text(node)
        if text.startswith("Union[") and text.endswith("]") and "|" in text:
            return set(text[len("Union["):-1].split("|"))
        return {text}

    def _union(self, nodes: list[ast.expr]) -> str:
        members: set[str] = set()
        for node in nodes:
            members |= self._members(node)
        if len(members) == 1:
            return members.pop()
        return "Union[" + "|".join(sorted(members)) + "]"

    def _text(self, node: ast.expr) -> str:
        if isinstance(node, ast.Constant) and node.value is None:
            return "None"
        if isinstance(node, ast.Constant) and node.value is Ellipsis:
            return "..."
        if isinstance(node, ast.List):  # the parameter list of a Callable
            return "[" + ", ".join(self._text(item) for item in node.elts) + "]"
        if isinstance(node, ast.Constant) and isinstance(node.value, str):
            return self._text(ast.parse(node.value, mode="eval").body)
        if isinstance(node, ast.Name):
            if node.id in self.aliases:
                return self._text(self.aliases[node.id])
            return _RENAMES.get(node.id, node.id)
        if isinstance(node, ast.Attribute):
            return _RENAMES.get(node.attr, node.attr)
        if isinstance(node, ast.BinOp) and isinstance(node.op, ast.BitOr):
            return self._union([node.left, node.right])
        if isinstance(node, ast.Subscript):
            base = self._text(node.value)
            args = list(node.slice.elts) if isinstance(node.slice, ast.Tuple) else [node.slice]
            if base == "Optional":
                return self._union([args[0], ast.Constant(value=None)])
            if base == "Union":
                return self._union(args)
            return base + "[" + ", ".join(self._text(arg) for arg in args) + "]"
        raise ValueError(f"unsupported annotation {ast.dump(node)}")


def runtime_type(text: str) -> ast.expr:
    """pybind11's type text as an expression; a C++ name (an unregistered type) is
    kept as an unparsable marker so it never matches a stub type."""
    if "::" in text:
        return ast.Name(id=f"<unregistered C++ type {text}>")
    for runtime_name, stub_alias in _RUNTIME_ALIASES.items():
        text = re.sub(rf"\b{re.escape(runtime_name)}\b", stub_alias, text)
    return ast.parse(text, mode="eval").body


def split_top_level(text: str) -> list[str]:
    parts, depth, current = [], 0, ""
    for char in text:
        if char in "[(":
            depth += 1
        elif char in "])":
            depth -= 1
        if char == "," and depth == 0:
            parts.append(current.strip())
            current = ""
        else:
            current += char
    if current.strip():
        parts.append(current.strip())
    return parts


_SIGNATURE = re.compile(r"^(?:\d+\. )?(?P<name>\w*)\((?P<params>.*)\) -> (?P<ret>.+)$")


def runtime_signatures(doc: str | None, name: str) -> list[tuple[list[tuple[str, str]], str]] | None:
    """[(params [(name, type)], return type)] per overload, or None when the
    docstring carries no pybind11 signature."""
    if not doc:
        return None
    lines = doc.splitlines()
    if len(lines) > 1 and lines[1] == "Overloaded function.":
        candidates = [line for line in lines if re.match(rf"^\d+\. {re.escape(name)}\(", line)]
    else:
        candidates = lines[:1]
    result = []
    for line in candidates:
        match = _SIGNATURE.match(line)
        if match is None or match.group("name") not in (name, ""):
            return None
        params = []
        for part in split_top_level(match.group("params")):
            pname, _, ptype = part.partition(": ")
            ptype = ptype.split(" = ")[0]
            params.append((pname, ptype))
        result.append((params, match.group("ret")))
    return result or None


def stub_params(func: ast.FunctionDef, drop_first: bool) -> list[tuple[str, ast.expr | None]]:
    """The parameters in order; keyword-only ones behind a "*" marker, as
    pybind11 writes them."""
    args = func.args
    positional = list(args.posonlyargs) + list(args.args)
    if drop_first:
        positional = positional[1:]
    result: list[tuple[str, ast.expr | None]] = [(a.arg, a.annotation) for a in positional]
    if args.kwonlyargs:
        result.append(("*", None))
        result += [(a.arg, a.annotation) for a in args.kwonlyargs]
    return result


def decorator_names(func: ast.FunctionDef) -> list[str]:
    names = []
    for dec in func.decorator_list:
        if isinstance(dec, ast.Name):
            names.append(dec.id)
        elif isinstance(dec, ast.Attribute):
            names.append(dec.attr)  # x.setter -> "setter"
    return names


def check_module(stub_path: Path) -> list[str]:
    tree = ast.parse(stub_path.read_text(), filename=str(stub_path))
    module = importlib.import_module(stub_path.stem)
    aliases = {node.targets[0].id: node.value for node in tree.body
               if isinstance(node, ast.Assign) and isinstance(node.targets[0], ast.Name)}
    canon = Canon(aliases)
    problems: list[str] = []

    def same(stub_ann: ast.expr | None, runtime_text: str, where: str, is_return: bool,
             lenient_object: bool = False) -> None:
        if stub_ann is None:
            problems.append(f"{where}: the stub has no annotation (runtime: {runtime_text})")
            return
        expected = canon(runtime_type(runtime_text))
        actual = canon(stub_ann)
        if actual == expected or (lenient_object and actual == "object"):
            return
        # py::object, py::tuple, py::dict and py::list carry no more type than
        # that: the stub may say what they hold.
        if expected == "object" or (expected in ("tuple", "dict", "list") and actual.startswith(expected + "[")):
            return
        # pybind11 writes a pointer-returning getter's type without its None case.
        if is_return and actual == canon(ast.BinOp(left=runtime_type(runtime_text), op=ast.BitOr(),
                                                   right=ast.Constant(value=None))):
            return
        problems.append(f"{where}: stub type {ast.unparse(stub_ann)} differs from runtime {runtime_text}")

    for cls_node in tree.body:
        if not isinstance(cls_node, ast.ClassDef) or cls_node.name.startswith("_"):
            continue
        runtime_cls = getattr(module, cls_node.name, None)
        if runtime_cls is None:
            problems.append(f"{module.__name__}.{cls_node.name}: missing at runtime")
            continue
        functions: dict[str, list[ast.FunctionDef]] = {}
        for item in cls_node.body:
            if isinstance(item, ast.FunctionDef):
                functions.setdefault(item.name, []).append(item)
        for name, defs in functions.items():
            where = f"{module.__name__}.{cls_node.name}.{name}"
            try:
                static_attr = inspect.getattr_static(runtime_cls, name)
            except AttributeError:
                problems.append(f"{where}: missing at runtime")
                continue
            kinds = decorator_names(defs[0])
            if "property" in kinds:
                if not isinstance(static_attr, property):
                    problems.append(f"{where}: a property in the stub but not at runtime")
                    continue
                getter = runtime_signatures(static_attr.fget.__doc__ if static_attr.fget else None, "")
                if getter is None:
                    problems.append(f"{where}: no pybind11 signature on the runtime getter")
                    continue
                same(defs[0].returns, getter[0][1], where + " (getter)", is_return=True)
                setters = [d for d in defs if "setter" in decorator_names(d)]
                if bool(setters) != (static_attr.fset is not None):
                    state = "settable" if static_attr.fset is not None else "read-only"
                    problems.append(f"{where}: {state} at runtime but not in the stub")
                elif setters:
                    setter = runtime_signatures(static_attr.fset.__doc__, "")
                    if setter is None or len(setter[0][0]) != 2:
                        problems.append(f"{where}: unexpected runtime setter signature")
                        continue
                    same(stub_params(setters[0], True)[0][1], setter[0][0][1][1], where + " (setter)",
                         is_return=False)
                continue
            runtime_attr = getattr(runtime_cls, name)
            signatures = runtime_signatures(getattr(runtime_attr, "__doc__", None), name)
            if signatures is None:
                continue  # not a pybind11 function (e.g. the inherited constructor); stubtest covers it
            overloads = [d for d in defs if "overload" in decorator_names(d)] or defs
            if len(overloads) != len(signatures):
                problems.append(f"{where}: {len(overloads)} overload(s) in the stub, {len(signatures)} at runtime")
                continue
            for number, (func, (params, ret)) in enumerate(zip(overloads, signatures), start=1):
                label = where + (f" (overload {number})" if len(signatures) > 1 else "")
                stub_static = "staticmethod" in decorator_names(func)
                runtime_static = not params or params[0][0] != "self"
                if stub_static != runtime_static:
                    problems.append(f"{label}: static in {'the stub' if stub_static else 'the runtime'} only")
                    continue
                runtime_params = params if runtime_static else params[1:]
                stub_list = stub_params(func, drop_first=not stub_static)
                stub_names = [p for p, _ in stub_list]
                runtime_names = [p for p, _ in runtime_params]
                if stub_names != runtime_names:
                    problems.append(f"{label}: parameters {stub_names} in the stub, {runtime_names} at runtime")
                    continue
                lenient = name in ("__eq__", "__ne__")
                for (pname, ann), (_, rtype) in zip(stub_list, runtime_params):
                    if pname == "*":
                        continue
                    same(ann, rtype, f"{label} parameter {pname}", is_return=False, lenient_object=lenient)
                same(func.returns, ret, f"{label} return", is_return=True)
    return problems


def main(argv: list[str]) -> int:
    problems: list[str] = []
    for path in argv:
        problems += check_module(Path(path))
    for problem in problems:
        print(problem)
    print(f"signature check: {len(problems)} difference(s) in {len(argv)} stub file(s)")
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
