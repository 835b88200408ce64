"""What importing the package needs: the extension module and the game's classes import
without numpy, in a child interpreter where numpy can't be imported; and what older import
paths still give: the very objects of the modules that now hold them."""

import importlib
import subprocess
import sys
import textwrap

import pytest


def run(script):
    code = "import sys\nsys.modules['numpy'] = None  # any import of numpy now fails\n" + textwrap.dedent(script)
    return subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=60, check=False)


def test_extension_and_game_without_numpy():
    result = run(
        """
        import tessly_rl._tessly
        from tessly_rl import PyObservation, PyTessly
        import tessly_rl

        game = PyTessly()
        game.step(0)
        assert isinstance(game.observe(1), PyObservation) and game.ply == 1
        assert tessly_rl.PyTessly is tessly_rl._tessly.PyTessly
        try:
            from tessly_rl import Observation
        except ImportError as error:
            print("Observation:", error)
        """
    )
    assert result.returncode == 0, result.stderr
    assert result.stdout.startswith("Observation: ") and "numpy" in result.stdout


def test_package_import_loads_numpy_only_when_asked():
    result = subprocess.run(
        [
            sys.executable,
            "-c",
            "import sys, tessly_rl; print('numpy' in sys.modules); "
            "tessly_rl.Observation; print('numpy' in sys.modules)",
        ],
        capture_output=True,
        text=True,
        timeout=60,
        check=False,
    )
    assert (result.returncode, result.stdout.split()) == (0, ["False", "True"]), result.stderr


# The older import paths of the modules that moved into the package's rooms, each with the
# modules that now define its names and the module an extra must supply for it to import.
MOVED = [
    ("tessly_rl.agents", ("tessly_rl.agents.baselines", "tessly_rl.agents.registry"), None),
    ("tessly_rl.learned", ("tessly_rl.agents.learned", "tessly_rl.network", "tessly_rl._network_shape"), None),
    ("tessly_rl.vector", ("tessly_rl.envs.vector",), "gymnasium"),
    ("tessly_rl.trainer", ("tessly_rl.training.trainer",), "torch"),
    ("tessly_rl.tournament", ("tessly_rl.matches.tournament",), None),
    ("tessly_rl.ray_tournament", ("tessly_rl.matches.ray_tournament",), None),
    ("tessly_rl.cli", ("tessly_rl.cli.command",), None),
    ("tessly_rl.openspiel", ("tessly_rl.openspiel.game",), "pyspiel"),
]


@pytest.mark.parametrize(("old", "new", "extra"), MOVED, ids=[old for old, _, _ in MOVED])
def test_old_paths_hand_on_the_new_modules_objects(old, new, extra):
    if extra is not None:
        pytest.importorskip(extra)
    old_module = importlib.import_module(old)
    new_modules = [importlib.import_module(name) for name in new]
    # Every function and class that the new modules define is still reached by the old path.
    defined = {
        name
        for module in new_modules
        for name, value in vars(module).items()
        if not name.startswith("_") and getattr(value, "__module__", None) == module.__name__
    }
    assert defined and defined <= set(old_module.__all__), defined - set(old_module.__all__)
    # The very objects, not copies: each file is imported once, under its new name only.
    for name in old_module.__all__:
        assert any(getattr(module, name, None) is getattr(old_module, name) for module in new_modules), name
    for module in new_modules:
        twins = [key for key, seen in list(sys.modules.items()) if getattr(seen, "__file__", None) == module.__file__]
        assert twins == [module.__name__]


def test_renamed_names_keep_their_documented_old_names():
    from tessly_rl import facts

    assert facts.POLICIES is facts.NATIVE_POLICIES and "mcts" in facts.NATIVE_POLICIES


def test_the_command_line_runs_as_its_own_module():
    # `python -m tessly_rl.cli` is `python -m tessly_rl`.
    args = ["--seed", "3", "--colour", "never"]
    outputs = [
        subprocess.run(
            [sys.executable, "-m", module, *args], capture_output=True, text=True, timeout=60, check=True
        ).stdout
        for module in ("tessly_rl", "tessly_rl.cli")
    ]
    assert outputs[0] == outputs[1] and "Final scores" in outputs[0]


# Each optional part of the package, reached with a module of its extra missing, and the
# extra its error names.
OPTIONAL = [
    ("import tessly_rl.torch", "torch", "train"),
    ("import tessly_rl.trainer", "torch", "train"),
    ("import tessly_rl.trainer", "gymnasium", "train"),
    ("tessly_rl.train", "torch", "train"),
    ("tessly_rl.train", "gymnasium", "train"),
    ("import tessly_rl.openspiel", "pyspiel", "openspiel"),
    ("import tessly_rl.sb3", "stable_baselines3", "sb3"),
    ("import tessly_rl.rllib", "ray", "rllib"),
    ("tessly_rl.env", "pettingzoo", "pettingzoo"),
    ("tessly_rl.parallel_env", "pettingzoo", "pettingzoo"),
    ("tessly_rl.VectorEnv", "gymnasium", "gymnasium"),
]


@pytest.mark.parametrize(("reach", "missing", "extra"), OPTIONAL, ids=[f"{r} without {m}" for r, m, _ in OPTIONAL])
def test_a_missing_optional_module_names_its_extra(reach, missing, extra):
    code = f"import sys\nsys.modules[{missing!r}] = None\nimport tessly_rl\n{reach}\n"
    result = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=60, check=False)
    assert result.returncode == 1
    last = result.stderr.strip().splitlines()[-1]
    assert last.startswith("ImportError: ") and f"pip install 'tessly-rl[{extra}]'" in last, result.stderr
