"""The module frame: what import gives, the two classes' type properties and the stored
signatures and docstrings of every member."""

import gc
import inspect
import shutil
import subprocess
import sys
import textwrap
import types
import weakref

import pytest

import tessly_rl._tessly as m
from tessly_rl._tessly import PyObservation, PyTessly


def test_module_contents():
    assert m.__all__ == ["PyTessly", "PyObservation"]
    assert m.__doc__ == ""
    public = {name for name in vars(m) if not name.startswith("__")}
    assert public == {"PyTessly", "PyObservation"}
    assert not any(isinstance(v, types.BuiltinFunctionType) for v in vars(m).values())


def test_type_names_and_docs():
    assert PyTessly.__module__ == "tessly_rl._tessly"
    assert PyTessly.__name__ == PyTessly.__qualname__ == "PyTessly"
    assert PyTessly.__doc__ == ""
    assert PyTessly.__text_signature__ == "()"
    assert PyObservation.__module__ == "builtins"
    assert PyObservation.__name__ == "PyObservation"
    assert PyObservation.__doc__ == (
        "An observation as bytes of 0/1, cheap to wrap with `numpy.frombuffer`. Agents are in\n"
        "agent-relative order, see `Observation`."
    )
    assert PyTessly.__bases__ == PyObservation.__bases__ == (object,)
    assert repr(PyTessly()).startswith("<tessly_rl._tessly.PyTessly object at ")


# Member, text signature, docstring; in method-table order.
METHODS = [
    ("reset", "($self)", None),
    ("copy", "($self)", "An independent copy of the game."),
    ("__copy__", "($self)", None),
    ("__deepcopy__", "($self, _memo)", None),
    ("__getstate__", "($self)", "Pickles the game as its `to_bytes` state."),
    ("__setstate__", "($self, state)", None),
    ("to_bytes", "($self)", "The game state as bytes, restore it with `from_bytes`."),
    ("from_bytes", "(data)", None),
    (
        "outcome",
        "($self, mode)",
        "The final rewards in `mode`, one of `reward_modes`, None until the game is over.",
    ),
    ("observe", "($self, agent_idx)", None),
    ("step", "($self, action_idx)", None),
    ("render", "($self)", None),
]

PROPERTIES = {
    PyTessly: [
        ("agents", None),
        ("agent_selection", None),
        ("terminations", None),
        ("rewards", "The score of every agent that is done, None for the others."),
        ("scores", "Every agent's official score as if the game ended now."),
        ("is_over", None),
        ("ply", "The number of placements made so far, by all agents."),
    ],
    PyObservation: [
        ("observation", "The occupied cells in (agent, row, col) order."),
        ("corners", "The cells each agent's next piece can attach to, in (agent, row, col) order."),
        ("blocked", "The cells each agent can never fill, in (agent, row, col) order."),
        ("pieces", "The pieces each agent still has, in (agent, piece) order."),
        ("done", "Whether each agent is out of moves."),
        ("action_mask", "The action mask over the flattened action grid."),
    ],
}


def test_methods_in_order_with_stored_texts():
    methods = [name for name, v in vars(PyTessly).items() if callable(v) and not isinstance(v, type)]
    methods = [n for n in methods if n not in ("__new__",)]
    assert methods == [name for name, _, _ in METHODS]
    for name, signature, doc in METHODS:
        member = getattr(PyTessly, name)
        assert member.__text_signature__ == signature, name
        assert member.__doc__ == doc, name


def test_calling_kinds():
    assert isinstance(inspect.getattr_static(PyTessly, "from_bytes"), staticmethod)
    assert str(inspect.signature(PyTessly().step)) == "(action_idx)"
    assert str(inspect.signature(PyTessly.from_bytes)) == "(data)"
    for name, _, _ in METHODS:
        if name != "from_bytes":
            assert type(inspect.getattr_static(PyTessly, name)).__name__ == "method_descriptor", name


@pytest.mark.parametrize("cls", [PyTessly, PyObservation])
def test_properties_in_order_read_only(cls):
    props = [(n, v) for n, v in vars(cls).items() if isinstance(v, types.GetSetDescriptorType)]
    assert [(n, v.__doc__) for n, v in props] == PROPERTIES[cls]
    instance = PyTessly() if cls is PyTessly else PyTessly().observe(0)
    for name, _ in PROPERTIES[cls]:
        with pytest.raises(AttributeError):
            setattr(instance, name, 3)
        with pytest.raises(AttributeError):
            delattr(instance, name)


@pytest.mark.parametrize("make", [PyTessly, lambda: PyTessly().observe(0)], ids=["PyTessly", "PyObservation"])
def test_instances_have_no_dict_weakref_or_gc(make):
    instance = make()
    with pytest.raises(AttributeError):
        instance.extra = 1
    assert not hasattr(instance, "__dict__")
    with pytest.raises(TypeError):
        weakref.ref(instance)
    assert not gc.is_tracked(instance)


@pytest.mark.parametrize("cls", [PyTessly, PyObservation])
def test_no_subclassing(cls):
    with pytest.raises(TypeError):
        type("Sub", (cls,), {})


def test_observation_cannot_be_instantiated():
    with pytest.raises(TypeError):
        PyObservation()
    with pytest.raises(TypeError):
        PyTessly.__new__(PyObservation)


def test_internal_failure_type_is_not_exported():
    # The internal-failure exception derives from BaseException; it is reachable only
    # through a raised instance (see test_render), never as a module attribute.
    assert not any(isinstance(v, type) and issubclass(v, BaseException) for v in vars(m).values())


def test_only_pyinit_is_exported():
    nm = shutil.which("nm")
    if nm is None:
        pytest.skip("nm is not installed")
    out = subprocess.run([nm, "-D", "--defined-only", m.__file__], capture_output=True, text=True, check=True)
    symbols = [line.split()[-1] for line in out.stdout.splitlines() if line.strip()]
    assert symbols == ["PyInit__tessly"]


@pytest.mark.skipif(sys.version_info < (3, 13), reason="needs the _interpreters module of 3.13")
def test_sub_interpreters():
    # The extension file is loaded directly, since numpy (which the package imports) refuses
    # sub-interpreters by itself. An isolated sub-interpreter refuses the module; a legacy
    # one imports it and shares the main interpreter's type objects.
    load = textwrap.dedent(
        f"""
        import importlib.util
        spec = importlib.util.spec_from_file_location("tessly_rl._tessly", {m.__file__!r})
        m = importlib.util.module_from_spec(spec)
        spec.loader.exec_module(m)
        g = m.PyTessly()
        g.step(0)
        assert g.ply == 1
        print(id(m.PyTessly))
        """
    )
    code = textwrap.dedent(
        f"""
        import _interpreters
        import tessly_rl._tessly as main
        for config in ("isolated", "legacy"):
            interp = _interpreters.create(config)
            try:
                err = _interpreters.run_string(interp, {load!r})
                print(config, f"refused {{err.type.__name__}}: {{err.msg}}" if err else "loaded")
            finally:
                _interpreters.destroy(interp)
        print("main", id(main.PyTessly))
        """
    )
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=60)
    assert out.returncode == 0, out.stderr
    isolated, legacy_id, legacy, main_id = out.stdout.splitlines()
    assert (
        isolated == "isolated refused ImportError: module tessly_rl._tessly does not support loading in subinterpreters"
    )
    assert legacy == "legacy loaded"
    assert legacy_id == main_id.split()[1]


def test_reimport_registers_again():
    # A fresh import of the extension (after dropping it from sys.modules) runs the
    # execution step again on a new module, reusing the process-wide types.
    import importlib.util

    spec = importlib.util.find_spec("tessly_rl._tessly")
    fresh = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(fresh)
    assert fresh is not m
    assert fresh.__all__ == ["PyTessly", "PyObservation"]
    assert fresh.PyTessly is PyTessly and fresh.PyObservation is PyObservation
