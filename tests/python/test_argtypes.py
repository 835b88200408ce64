"""The argument types of the command lines (the value of good text, the message of bad),
and the options of ``tessly-rl train``, made from the fields of `TrainConfig`."""

import argparse
import dataclasses

import pytest

from tessly_rl import _argtypes as t
from tessly_rl.training.cli import TrainConfig, build_parser, config_of

SEATS = t.multiples(4, "the same number of matches from each seat")


@pytest.mark.parametrize(
    ("kind", "text", "expected"),
    [
        (t.positive, "1", 1),
        (t.positive, " 12 ", 12),
        (t.positive, "0", "'0' is not a positive whole number"),
        (t.positive, "1.5", "'1.5' is not a positive whole number"),
        (t.positive, "", "'' is not a positive whole number"),
        (t.seed, "0", 0),
        (t.seed, "-1", "'-1' is not a whole number of 0 or more"),
        (t.seed, "0x10", "'0x10' is not a whole number of 0 or more"),
        (t.port, "0", 0),
        (t.port, "65535", 65535),
        (t.port, "65536", "'65536' is not a port number (0..65535)"),
        (t.port, "-1", "'-1' is not a port number (0..65535)"),
        (t.port, "²", "'²' is not a port number (0..65535)"),  # a digit to str.isdigit, not to int
        (t.minutes, "0", 0.0),
        (t.minutes, "0.25", 0.25),
        (t.minutes, "-0.1", "'-0.1' is not a number of minutes, 0 or more"),
        (t.minutes, "nan", "'nan' is not a number of minutes, 0 or more"),
        (t.minutes, "inf", "'inf' is not a number of minutes, 0 or more"),
        (t.positive_minutes, "0.01", 0.01),
        (t.positive_minutes, "0", "'0' is not a positive number of minutes"),
        (t.positive_number, "1e-4", 1e-4),
        (t.positive_number, "0", "'0' is not a positive number"),
        (t.non_negative, "0", 0.0),
        (t.non_negative, "-1e-9", "'-1e-9' is not a number of 0 or more"),
        (t.fraction, "1", 1.0),
        (t.fraction, "1.01", "'1.01' is not a number from 0 to 1"),
        (t.fraction, "x", "'x' is not a number from 0 to 1"),
        (SEATS, "8", 8),
        (SEATS, "10", "'10' is not a multiple of 4 (the same number of matches from each seat)"),
        (SEATS, "0", "'0' is not a positive whole number"),
        (t.names, " greedy, lookahead ", ("greedy", "lookahead")),
        (t.existing_files("checkpoint"), "/no/such.pt", "'/no/such.pt': there is no such checkpoint file"),
        (t.output_path, "/no/such/dir/m.json", "'/no/such/dir/m.json': there is no directory '/no/such/dir'"),
        (t.output_path, "/", "'/' is a directory"),
    ],
)
def test_argument_types(kind, text, expected):
    if isinstance(expected, str):
        with pytest.raises(argparse.ArgumentTypeError) as error:
            kind(text)
        assert str(error.value) == expected
    else:
        value = kind(text)
        assert value == expected and type(value) is type(expected)


def test_paths(tmp_path):
    checkpoint = str(tmp_path / "checkpoint.pt")
    existing = t.existing_files("checkpoint")
    with pytest.raises(argparse.ArgumentTypeError, match="there is no such checkpoint file"):
        existing(str(tmp_path))  # a directory is no checkpoint
    open(checkpoint, "wb").close()
    assert existing(checkpoint) == checkpoint
    assert t.output_path(checkpoint) == checkpoint  # an existing file may be replaced
    assert t.output_path(str(tmp_path / "new.json")) == str(tmp_path / "new.json")


def test_train_options_are_the_config_fields():
    parser = build_parser()
    options = {action.dest: action for action in parser._actions if action.dest != "help"}
    fields = dataclasses.fields(TrainConfig)
    assert list(options) == [field.name for field in fields]
    for field in fields:
        action, meta = options[field.name], field.metadata
        assert action.default == field.default and action.help.startswith(meta["help"].replace("%", "%%"))
        if meta["flag"] is None:
            assert action.option_strings == ["--" + field.name.replace("_", "-")] and action.type is meta["type"]
        else:
            assert action.option_strings == [meta["flag"]] and action.const is not field.default
    assert config_of(parser.parse_args([])) == TrainConfig()
    # The defaults as the help has always stated them.
    helps = {name: action.help for name, action in options.items()}
    assert helps["minutes"] == "training time, wall clock (default: 60)"
    assert helps["opponents"].endswith("split evenly among them (default: greedy,lookahead)")
    assert helps["teacher"].endswith("e.g. guided:16) (default: the strongest built in, mcts)")
    assert helps["learning_rate"].endswith("to 5%% of it at the end of the run (default: 0.001)")
    assert helps["resume"] == "continue from this checkpoint.pt" and helps["progress"] == "no progress bar"
    args = ["--opponents", "lookahead, mcts", "--no-progress", "--beta-floor", "0.2", "--eval-matches", "8"]
    assert config_of(parser.parse_args(args)) == TrainConfig(
        opponents=("lookahead", "mcts"), progress=False, beta_floor=0.2, eval_matches=8
    )
    # --ray alone is a Ray the run starts; with an argument, the cluster at that address.
    assert [config_of(parser.parse_args(a)).ray for a in ([], ["--ray"], ["--ray", "h:1", "--workers", "2"])] == [
        None,
        "local",
        "h:1",
    ]
