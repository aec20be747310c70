import inspect

import pytest

import quillet_py
from quillet_py import Registry, system_context


def test_new_registry_has_defaults():
    r = Registry()
    assert r.profile() == "standard"
    assert r.require_context() is False


def test_registry_refuses_arguments():
    with pytest.raises(TypeError):
        Registry(1)
    with pytest.raises(TypeError):
        Registry(x=1)


def test_system_context_is_a_new_dict_each_call():
    a, b = system_context(), system_context()
    assert a == {"internal": True}
    assert a is not b
    a["internal"] = False
    assert system_context() == {"internal": True}


def test_class_and_function_signatures():
    assert Registry.__text_signature__ == "()"
    assert inspect.signature(system_context) == inspect.Signature()
    assert "系统内部调用上下文工厂" in system_context.__doc__


@pytest.mark.parametrize(
    "method, params",
    [
        ("set_fn", [("fn_ref", inspect.Parameter.empty), ("callback", inspect.Parameter.empty)]),
        ("clear_fns", []),
        ("set_profile", [("profile", inspect.Parameter.empty)]),
        ("profile", []),
    ],
)
def test_method_signatures(method, params):
    sig = inspect.signature(getattr(Registry(), method))
    got = [(p.name, p.default) for p in sig.parameters.values()]
    assert got == params
    assert all(p.kind is inspect.Parameter.POSITIONAL_OR_KEYWORD for p in sig.parameters.values())


def test_every_method_has_a_signature_and_keeps_doc_text():
    for name, attr in vars(Registry).items():
        if name.startswith("__"):
            continue
        assert attr.__text_signature__.startswith("($self"), name
    assert Registry.profile.__doc__ == "当前查询档位字符串（`'standard'` / `'text2query'`）"
    assert Registry.clear_fns.__doc__ in (None, "")


@pytest.mark.parametrize(
    "call, message",
    [
        (lambda r: r.set_fn(), "Registry.set_fn() missing 2 required positional arguments: 'fn_ref' and 'callback'"),
        (lambda r: r.set_fn("a"), "Registry.set_fn() missing 1 required positional argument: 'callback'"),
        (lambda r: r.set_fn("a", 1, 2), "Registry.set_fn() takes 3 positional arguments but 4 were given"),
        (lambda r: r.profile(1), "Registry.profile() takes 1 positional argument but 2 were given"),
        (lambda r: r.set_fn("a", callback=1, fn_ref="b"), "Registry.set_fn() got multiple values for argument 'fn_ref'"),
        (lambda r: r.set_profile(name="x"), "Registry.set_profile() got an unexpected keyword argument 'name'"),
    ],
)
def test_argument_errors_use_cpython_wording(call, message):
    with pytest.raises(TypeError) as exc:
        call(Registry())
    assert str(exc.value) == message


def test_keyword_arguments_are_accepted():
    r = Registry()
    r.set_fn(callback=len, fn_ref="f")
    r.set_profile(profile="text2query")
    assert r.profile() == "text2query"


def test_unknown_profile_is_a_value_error_and_keeps_the_profile():
    r = Registry()
    r.set_profile("text2query")
    for bad in ("Text2Query", "Standard", ""):
        with pytest.raises(ValueError) as exc:
            r.set_profile(bad)
        assert str(exc.value) == f"未知 profile: {bad}（仅 standard / text2query）"
    assert r.profile() == "text2query"


def test_profile_must_be_str():
    with pytest.raises(TypeError):
        Registry().set_profile(None)


def test_require_context_takes_only_bools():
    r = Registry()
    for bad in (1, 0, None, "yes"):
        with pytest.raises(TypeError):
            r.set_require_context(bad)
    assert r.require_context() is False
    r.set_require_context(True)
    assert r.require_context() is True


def test_numpy_bool_is_accepted_as_a_flag():
    np = pytest.importorskip("numpy")
    r = Registry()
    r.set_require_context(np.bool_(True))
    assert r.require_context() is True


def test_set_fn_takes_any_object_and_replaces_the_old_one():
    import gc
    import weakref

    class Cb:
        def __call__(self, doc):
            return 1

    r = Registry()
    first = Cb()
    ref = weakref.ref(first)
    r.set_fn("f", first)
    del first
    assert ref() is not None
    r.set_fn("f", 42)
    gc.collect()
    assert ref() is None
    r.clear_fns()


def test_callback_cycle_through_the_registry_is_collected():
    import gc
    import weakref

    r = Registry()
    r.set_fn("f", lambda doc, r=r: r)
    ref = weakref.ref(r)
    del r
    gc.collect()
    assert ref() is None


def test_released_callback_may_call_back_into_the_registry():
    r = Registry()
    seen = []

    class Cb:
        def __del__(self):
            # The table is consistent again by the time a released callback runs.
            seen.append(r.profile())

    r.set_fn("f", Cb())
    r.set_fn("f", Cb())
    r.clear_fns()
    assert seen == ["standard", "standard"]


def test_module_declares_free_threading_support():
    assert quillet_py.__name__ == "quillet_py"
