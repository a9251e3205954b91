"""examples/predict.py, the host program that scripts/run starts."""

from pathlib import Path

import pytest

import support

PREDICT = Path(support.ROOT) / "examples" / "predict.py"


@pytest.fixture
def predict(tmp_path):
    (tmp_path / "results").mkdir()
    (tmp_path / "notes.txt").write_text("x")

    def run(*argv):
        return support.run_child(PREDICT, *argv, cwd=tmp_path, timeout=60)

    return run


@pytest.mark.parametrize(
    "argv, stdout",
    [
        (
            [],
            [
                "would load model training.model.h5",
                "would predict genes in cubicf1_pc95.pkl",
                "no output directory given, so nothing would be written",
            ],
        ),
        (
            ["--Model", "run7.model.h5", "--SNP", "chr2.pkl"],
            [
                "would load model run7.model.h5",
                "would predict genes in chr2.pkl",
                "no output directory given, so nothing would be written",
            ],
        ),
        (
            ["--output", "results"],
            [
                "Model : training.model.h5",
                "SNP : cubicf1_pc95.pkl",
                "Output : results",
                "would load model training.model.h5",
                "would predict genes in cubicf1_pc95.pkl",
                "would write outputs to results",
            ],
        ),
        (
            ["--SNP", "chr2.pkl", "--output", "./results/"],
            [
                "Model : training.model.h5",
                "SNP : chr2.pkl",
                "Output : ./results/",
                "would load model training.model.h5",
                "would predict genes in chr2.pkl",
                "would write outputs to ./results/",
            ],
        ),
    ],
    ids=["defaults", "model-and-snp", "output", "output-as-typed"],
)
def test_runs(predict, argv, stdout):
    result = predict(*argv)
    assert (result.returncode, result.stderr) == (0, "")
    assert result.stdout.splitlines() == stdout


@pytest.mark.parametrize("path", ["missing", "notes.txt", ""])
def test_bad_output_is_a_one_line_error(predict, path):
    result = predict("--Model", "run7.model.h5", "--output", path)
    assert result.returncode == 2
    assert result.stdout == ""
    assert (
        result.stderr
        == f"predict.py: error: --output {path!r} is not an existing directory\n"
    )


def test_argparse_errors_and_help_are_argparse_own(predict):
    unknown = predict("--bogus")
    assert unknown.returncode == 2 and unknown.stdout == ""
    assert (
        unknown.stderr.splitlines()[-1]
        == "predict.py: error: unrecognized arguments: --bogus"
    )
    helped = predict("-h")
    assert helped.returncode == 0 and helped.stderr == ""
    for option, text in [
        ("--Model", "Trained model files"),
        ("--SNP", "Gene file to be predicted"),
        ("--output", "Specify the path of outputs"),
    ]:
        assert option in helped.stdout and text in helped.stdout
