"""Entry point of the prediction step, reduced to its configuration.

Reads the command line through Pre_config_tesra.get_options() and says what
the prediction would do with it: which trained model it loads, which gene
(SNP) file it predicts and where the outputs go.

    python examples/predict.py [--Model FILE] [--SNP FILE] [--output DIR]
"""

import os
import sys

import Pre_config_tesra


def main():
    prog = os.path.basename(sys.argv[0])
    try:
        opt = Pre_config_tesra.get_options()
    except NotADirectoryError as exc:
        path = exc.args[0] if exc.args else ""
        print(
            f"{prog}: error: --output {path!r} is not an existing directory",
            file=sys.stderr,
        )
        return 2
    print(f"would load model {opt.Model}")
    print(f"would predict genes in {opt.SNP}")
    if opt.output is None:
        print("no output directory given, so nothing would be written")
    else:
        print(f"would write outputs to {opt.output}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
