"""The distribution's metadata and the module's version come from one place, pyproject.toml."""

import importlib.metadata
import pathlib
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
