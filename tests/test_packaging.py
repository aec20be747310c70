"""The distribution's metadata and the module's version come from one place, pyproject.toml;
the built module exports its entry point alone."""

import importlib.metadata
import pathlib
import shutil
import subprocess
import tomllib

import quillet_py

PYPROJECT = tomllib.loads(
    (pathlib.Path(__file__).resolve().parent.parent / "pyproject.toml").read_text(encoding="utf-8"))


def test_module_version_is_the_package_version():
    version = PYPROJECT["project"]["version"]
    assert quillet_py.__version__ == version
    assert importlib.metadata.version("quillet-py") == version


def test_installed_metadata_describes_the_package():
    meta = importlib.metadata.metadata("quillet-py")
    assert meta["Requires-Python"] == ">=3.13"
    assert meta["License-Expression"] == PYPROJECT["project"]["license"]
    assert meta["Author-email"]
    classifiers = meta.get_all("Classifier")
    for expected in ("Programming Language :: Python :: 3.13", "Typing :: Typed",
                     "Programming Language :: Python :: Implementation :: CPython"):
        assert expected in classifiers


def test_the_module_exports_its_entry_point_alone():
    # The core is linked in statically: none of its symbols, nor the JSON and standard-library
    # instances it holds, may be left for another library of the process to bind to.
    nm = shutil.which("nm")
    assert nm, "nm (binutils, installed with g++) reads the module's symbol table"
    listing = subprocess.run([nm, "-D", "--defined-only", quillet_py.__file__],
                             capture_output=True, text=True, check=True).stdout
    assert [line.split()[-1] for line in listing.splitlines()] == ["PyInit_quillet_py"]
