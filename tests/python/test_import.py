"""What importing the package needs: the extension module and the game's classes import
without numpy, in a child interpreter where numpy can't be imported."""

import subprocess
import sys
import textwrap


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
