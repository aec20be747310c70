"""The README's first example is the read road a host serves callers through, and it runs."""

import pathlib
import re

README = pathlib.Path(__file__).resolve().parent.parent / "README.md"


def test_the_first_example_plans_through_plan_query_and_runs():
    code = re.search(r"```python\n(.*?)```", README.read_text(encoding="utf-8"), re.S).group(1)
    assert "reg.plan_query(" in code and "build_pipeline" not in code
    scope = {}
    exec(compile(code, str(README), "exec"), scope)
    assert scope["plan"]["mode"] == "two_phase"
    assert scope["out"]["items"] == [{"_id": "p1", "author": None, "title": "Hi", "total": 6}]
