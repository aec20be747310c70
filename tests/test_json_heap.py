"""The module's JSON values live on a heap of their own, and importing and using the module leaves
the host process's allocator exactly as it was."""

import os
import re
import subprocess
import sys

import quillet_py

# Run in a fresh interpreter, so the import in it is the first one.
PROBE = r"""
import ctypes, json, sys

class DlInfo(ctypes.Structure):
    _fields_ = [("fname", ctypes.c_char_p), ("fbase", ctypes.c_void_p),
                ("sname", ctypes.c_char_p), ("saddr", ctypes.c_void_p)]

_dladdr = ctypes.CDLL(None).dladdr
_dladdr.argtypes = [ctypes.c_void_p, ctypes.POINTER(DlInfo)]

NAMES = ["malloc", "free", "calloc", "realloc", "posix_memalign", "aligned_alloc",
         "malloc_usable_size", "_Znwm", "_ZdlPv", "_ZdlPvm", "_Znam", "_ZdaPv"]

def where(lib):
    # What each name resolves to from `lib` (None: the global scope), and the file defining it.
    out = {}
    for name in NAMES:
        try:
            addr = ctypes.cast(getattr(ctypes.CDLL(lib), name), ctypes.c_void_p).value
        except AttributeError:
            out[name] = None
            continue
        info = DlInfo()
        _dladdr(addr, ctypes.byref(info))
        out[name] = [addr, info.fname.decode()]
    return out

before = where(None)
import quillet_py
reg = quillet_py.Registry()
reg.register({"name": "Doc", "fields": {"title": {"type": "string"}}})
docs = [{"_id": f"d{i}", "title": "t" * (i % 40), "tags": [i, str(i)], "o": {"k": i}}
        for i in range(2000)]
assert reg.filter_writable_data("Doc", None, docs) == docs
after = where(None)
module = where(quillet_py.__file__)
maps = open("/proc/self/maps").read()
print(json.dumps({"before": before, "after": after, "module": module,
                  "file": quillet_py.__file__, "heap": quillet_py._json_allocator,
                  "mimalloc_mapped": "libmimalloc" in maps, "asan": "libasan" in maps}))
"""


def probe(extra_env=None):
    env = {**os.environ, **(extra_env or {})}
    out = subprocess.run([sys.executable, "-c", PROBE], capture_output=True, text=True, env=env)
    assert out.returncode == 0, out.stderr[-3000:]
    import json
    return json.loads(out.stdout.strip().splitlines()[-1]), out.stderr


def test_import_and_use_leave_the_process_allocator_as_it_was():
    got, _ = probe()
    # malloc, free and operator new of the process resolve to the very same code after the
    # module was imported and had converted a batch on its heap.
    assert got["after"] == got["before"]
    assert got["before"]["malloc"] is not None
    for name, found in got["after"].items():
        if found is not None:
            assert "mimalloc" not in found[1] and "quillet_py" not in found[1], (name, found)


def test_module_defines_no_allocator_entry_point():
    got, _ = probe()
    # Looked up from the module's own handle, a name the module defined would be found first.
    for name, found in got["module"].items():
        if found is not None:
            assert found[1] != got["file"] and "mimalloc" not in found[1], (name, found)


def test_heap_is_mimalloc_except_where_asan_must_see_every_block():
    got, _ = probe()
    expect = "std" if got["asan"] else "mimalloc"
    assert got["heap"] == expect == quillet_py._json_allocator
    assert got["mimalloc_mapped"] == (expect == "mimalloc")


BINDING = re.compile(r"binding file (\S+) \[\d+\] to (\S+) \[\d+\]: \w+ symbol `([^']+)'")


def test_nothing_but_the_module_lookups_binds_to_mimalloc():
    got, log = probe({"LD_DEBUG": "bindings"})
    bindings = [m.groups() for m in BINDING.finditer(log)]
    assert bindings, "the dynamic linker reported no bindings"
    to_mimalloc = [(src, sym) for src, dst, sym in bindings if "libmimalloc" in dst]
    if got["heap"] == "mimalloc":
        assert to_mimalloc
    # Only mimalloc itself and the module's lookups of mimalloc's own entry points; no malloc,
    # free or operator new of any file of the process comes from it.
    strays = [(src, sym) for src, sym in to_mimalloc
              if "libmimalloc" not in src and not sym.startswith("mi_")]
    assert strays == []
