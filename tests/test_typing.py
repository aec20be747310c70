"""The type stubs installed with the module: one signature per method, exactly the one the
module reports (or overloads that together take exactly its parameters), and the examples and
the host guide's code type-check under mypy --strict against them."""

import ast
import inspect
import os
import pathlib
import re
import subprocess
import sys
import sysconfig

import pytest

import quillet_py

ROOT = pathlib.Path(__file__).resolve().parent.parent
STUB = ROOT / "core-py" / "quillet_py.pyi"
# Where `pip install .` puts the module: the stubs go beside it (the module may be imported from a
# build tree, as the sanitizer run does).
SITE = pathlib.Path(sysconfig.get_paths()["platlib"])


def stub_tree():
    return ast.parse(STUB.read_text(encoding="utf-8"))


def stub_functions(body):
    """name -> the stub's definitions of that name: one, or its overloads."""
    out = {}
    for node in body:
        if isinstance(node, ast.FunctionDef):
            out.setdefault(node.name, []).append(node)
    return out


def stub_registry(tree):
    (cls,) = [n for n in tree.body if isinstance(n, ast.ClassDef) and n.name == "Registry"]
    return stub_functions(cls.body)


def one_stub_parameters(fn):
    """(name, default) per parameter, the default as the literal the stub writes."""
    args = fn.args
    names = [a.arg for a in args.args]
    defaults = [None] * (len(names) - len(args.defaults)) + [
        ast.literal_eval(d) for d in args.defaults]
    missing = inspect.Parameter.empty
    return [(n, missing if i < len(names) - len(args.defaults) else d)
            for i, (n, d) in enumerate(zip(names, defaults))]


def stub_parameters(defs):
    """The parameters the definitions of one name take together: a lone definition's own, or
    those every overload names alike, each with the one default the overloads write for it."""
    if len(defs) == 1:
        return one_stub_parameters(defs[0])
    assert all(ast.unparse(d) == "overload" for fn in defs for d in fn.decorator_list), defs
    each = [one_stub_parameters(fn) for fn in defs]
    names = [[n for n, _ in params] for params in each]
    assert all(n == names[0] for n in names), names
    merged = []
    for i, name in enumerate(names[0]):
        given = {repr(params[i][1]): params[i][1] for params in each
                 if params[i][1] is not inspect.Parameter.empty}
        assert len(given) <= 1, (name, given)
        merged.append((name, next(iter(given.values()), inspect.Parameter.empty)))
    return merged


def real_parameters(fn):
    return [(p.name, p.default) for p in inspect.signature(fn).parameters.values()]


def public_methods():
    return sorted(n for n in dir(quillet_py.Registry) if not n.startswith("_"))


def test_stubs_are_installed_with_the_module():
    stub = STUB.read_text(encoding="utf-8")
    assert list(SITE.glob("quillet_py.*.so")), "the module is not installed in this environment"
    assert (SITE / "quillet_py.pyi").read_text(encoding="utf-8") == stub
    assert (SITE / "quillet_py-stubs" / "__init__.pyi").read_text(encoding="utf-8") == stub
    assert (SITE / "quillet_py-stubs" / "py.typed").is_file()


def test_every_method_has_exactly_one_stub():
    stubs = stub_registry(stub_tree())
    assert sorted(n for n in stubs if not n.startswith("_")) == public_methods()
    module_level = stub_functions(stub_tree().body)
    assert sorted(module_level) == ["system_context"]


@pytest.mark.parametrize("name", public_methods())
def test_stub_signature_matches_the_text_signature(name):
    stub = stub_registry(stub_tree())[name]
    assert stub_parameters(stub) == real_parameters(getattr(quillet_py.Registry, name))


MEMBER_SETS = ["rbac_readable_fields", "rbac_writable_fields", "readable_computes",
               "readable_fields", "readable_relations", "writable_fields"]


def test_the_overloaded_member_sets_answer_as_their_overloads_say():
    """None without a context, a list of names for any caller: a typed host iterates the answer
    for its caller without a check that cannot fail."""
    stubs = stub_registry(stub_tree())
    assert sorted(n for n, defs in stubs.items() if len(defs) > 1) == MEMBER_SETS
    reg = quillet_py.Registry()
    reg.register({"name": "Doc", "idPrefix": "d", "read": ["staff"], "write": ["creator"],
                  "fields": {"t": {"type": "string", "read": ["creator"]}, "n": "int"},
                  "relations": {"up": {"model": "Doc", "type": "one", "localField": "t"}},
                  "computes": {"c": {"fn": True, "depends": ["n"], "read": ["staff"]}}})
    reg.set_rbac({"mode": "enforce", "roles": {"staff": {}}, "grants": [
        {"role": "staff", "model": "Doc", "actions": ["read"], "readFields": ["n"]}]})
    callers = [{}, {"roles": ["staff"]}, {"userId": "u1"}, {"internal": False},
               quillet_py.system_context()]
    for name in MEMBER_SETS:
        method = getattr(reg, name)
        assert method("Doc") is None and method("Doc", None) is None, name
        for ctx in callers:
            answer = method("Doc", ctx)
            assert isinstance(answer, list) and all(isinstance(n, str) for n in answer), (
                name, ctx, answer)


def test_every_route_override_is_typed_as_a_route():
    stubs = stub_registry(stub_tree())
    annotated = [(name, ast.unparse(arg.annotation)) for name, defs in stubs.items()
                 for fn in defs for arg in fn.args.args if arg.arg == "route_override"]
    assert sorted({name for name, _ in annotated}) == sorted(
        n for n in public_methods()
        if "route_override" in inspect.signature(getattr(quillet_py.Registry, n)).parameters)
    assert {annotation for _, annotation in annotated} == {"_RouteArg"}


def test_module_function_and_constructor_signatures():
    module_level = stub_functions(stub_tree().body)
    assert stub_parameters(module_level["system_context"]) == real_parameters(
        quillet_py.system_context)
    init = stub_registry(stub_tree())["__init__"]
    assert stub_parameters(init) == [("self", inspect.Parameter.empty)]


def test_examples_type_check_strictly():
    # mypy reads the installed stubs and runs nothing of the module: no preloaded runtimes.
    env = {k: v for k, v in os.environ.items() if k not in ("LD_PRELOAD", "PYTHONPATH")}
    done = subprocess.run(
        [sys.executable, "-m", "mypy", "--strict", "--no-incremental", "examples"],
        cwd=ROOT, capture_output=True, text=True, env=env)
    assert done.returncode == 0, done.stdout + done.stderr


def mypy_strict(*paths, cwd=ROOT, path=None):
    # mypy reads the installed stubs and runs nothing of the module: no preloaded runtimes.
    env = {k: v for k, v in os.environ.items() if k not in ("LD_PRELOAD", "PYTHONPATH")}
    if path is not None:
        env["MYPYPATH"] = str(path)
    return subprocess.run(
        [sys.executable, "-m", "mypy", "--strict", "--no-incremental", *map(str, paths)],
        cwd=cwd, capture_output=True, text=True, env=env)


def test_stubs_name_only_what_the_module_holds():
    # Imports the module, so the environment stays as it is (a sanitizer run preloads its
    # runtime).
    done = subprocess.run([sys.executable, "-m", "mypy.stubtest", "quillet_py"],
                          cwd=ROOT, capture_output=True, text=True)
    assert done.returncode == 0, done.stdout + done.stderr


TYPED_HOST = """\
from __future__ import annotations

from typing import TYPE_CHECKING, Any

import quillet_py

if TYPE_CHECKING:
    from quillet_py import Context, ReadPlan, RouteOverride, WritePlan


def plan_titles(reg: quillet_py.Registry, ctx: Context, route: RouteOverride) -> ReadPlan:
    return reg.plan_query("Post { title }", None, ctx, route)


def plan_post(reg: quillet_py.Registry, doc: dict[str, Any], ctx: Context) -> WritePlan:
    return reg.plan_insert("Post", doc, 0, "p1", ctx)


reg = quillet_py.Registry()
reg.register({"name": "Post", "idPrefix": "p", "fields": {"title": "string"}})
assert plan_titles(reg, {"roles": ["staff"]}, {"namespace": "t2"})["collection"] == "Post"
assert plan_post(reg, {"title": "Hi"}, {"userId": "u1"})["command"]["doc"]["title"] == "Hi"
"""


def test_a_typed_host_imports_the_typing_names_for_the_checker_alone(tmp_path):
    host = tmp_path / "typed_host.py"
    host.write_text(TYPED_HOST, encoding="utf-8")
    checked = mypy_strict(host, cwd=tmp_path)
    assert checked.returncode == 0, checked.stdout + checked.stderr
    ran = subprocess.run([sys.executable, str(host)], capture_output=True, text=True)
    assert ran.returncode == 0, ran.stderr


def test_the_stubs_private_shorthands_are_not_importable(tmp_path):
    names = ["Json", "Doc", "DocList", "StrList", "CtxArg", "RouteArg"]
    host = tmp_path / "shorthands.py"
    host.write_text(f"from quillet_py import {', '.join(names)}\n", encoding="utf-8")
    checked = mypy_strict(host, cwd=tmp_path)
    assert checked.returncode == 1
    for name in names:
        assert f'Module "quillet_py" has no attribute "{name}"' in checked.stdout


def guide_runners():
    """The guide's program cut to what a host copies from it: its imports, constants and
    functions (the runners), over a registry and a database declared for the checker."""
    text = (ROOT / "docs" / "host-guide.md").read_text(encoding="utf-8")
    program = ast.parse("\n".join(re.findall(r"^```python\n(.*?)^```$", text, re.S | re.M)))

    def kept(node):
        if isinstance(node, (ast.Import, ast.ImportFrom, ast.FunctionDef)):
            return True
        if isinstance(node, ast.If):
            return ast.unparse(node.test) == "TYPE_CHECKING"
        return isinstance(node, ast.Assign) and all(
            isinstance(t, ast.Name) and t.id.isupper() for t in node.targets)

    head = "from typing import Any\n\nimport quillet_py\n\nreg: quillet_py.Registry\ndb: Any\n"
    return head + "\n".join(ast.unparse(node) for node in program.body if kept(node)) + "\n"


def test_the_guides_runners_type_check_strictly(tmp_path):
    runners = tmp_path / "guide_runners.py"
    runners.write_text(guide_runners(), encoding="utf-8")
    assert "def run_remove(" in runners.read_text(encoding="utf-8")
    checked = mypy_strict(runners, cwd=tmp_path, path=ROOT / "examples")
    assert checked.returncode == 0, checked.stdout + checked.stderr


def guide_program(blocks=None):
    """The guide's ```python blocks, in order, as one module, every other line of the guide left
    blank so that the checker's line numbers are the guide's; with `blocks`, only the first that
    many, the program a host holds once it has copied that far."""
    lines = (ROOT / "docs" / "host-guide.md").read_text(encoding="utf-8").split("\n")
    program, inside, copied = [], False, 0
    for line in lines:
        fence = line in ("```python", "```") if not inside else line == "```"
        if fence:
            copied += inside
            inside = line == "```python"
            program.append("")
            if copied == blocks:
                break
        else:
            program.append(line if inside else "")
    return "\n".join(program) + "\n"


def test_the_guides_blocks_type_check_strictly_as_one_program(tmp_path):
    """Every ```python block of the guide, in the guide's order, as the one program a host gets by
    copying them one after the other into a file (the guide runs them so): no block is left out
    or exempt, and nothing is declared for the checker beforehand. Only examples/ is on the path,
    as it is on the guide's."""
    program = tmp_path / "host_guide.py"
    program.write_text(guide_program(), encoding="utf-8")
    blocks = (ROOT / "docs" / "host-guide.md").read_text(encoding="utf-8").count("```python\n")
    assert blocks >= 10
    checked = mypy_strict(program, cwd=tmp_path, path=ROOT / "examples")
    assert checked.returncode == 0, checked.stdout + checked.stderr


def test_the_guides_blocks_type_check_strictly_at_every_block(tmp_path):
    """A host copies the guide block by block and checks what it has so far: after each block the
    program holds types the checker accepts, not ones that a later block settles (an empty
    container filled further down, a name annotated further down). The whole guide is the test
    above; here every shorter run of blocks from the first, in one run of the checker."""
    count = (ROOT / "docs" / "host-guide.md").read_text(encoding="utf-8").count("```python\n")
    programs = []
    for blocks in range(1, count):
        program = tmp_path / f"host_guide_to_block_{blocks:02d}.py"
        program.write_text(guide_program(blocks), encoding="utf-8")
        programs.append(program)
    assert guide_program(count).rstrip() == guide_program().rstrip()
    checked = mypy_strict(*programs, cwd=tmp_path, path=ROOT / "examples")
    assert checked.returncode == 0, checked.stdout + checked.stderr
