"""qzm-import: writes an ONNX model as an emulated .qzm model.

    qzm-import model.onnx -o model.qzm [--input-shape NAME=1,1,28,28 ...] [--name MODEL_NAME]
               [--max-file-bytes BYTES] [--max-folded-bytes BYTES]

A model the emulator cannot run is refused with one line on standard error and exit status 2; nothing is
written then.
"""

import argparse
import pathlib
import sys

from .onnx_errors import ONNX_MISSING_MESSAGE, OnnxImportError

PROGRAM = "qzm-import"


def _input_shape(text: str) -> tuple[str, list[int]]:
    name, sep, sizes = text.rpartition("=")
    if not sep or not name:
        raise argparse.ArgumentTypeError(f"{text!r} is not NAME=SIZE,SIZE,...")
    try:
        dims = [int(size) for size in sizes.split(",")] if sizes.strip() else []
    except ValueError:
        raise argparse.ArgumentTypeError(f"{text!r}: sizes must be integers separated by commas") from None
    return name, dims


def _parser() -> argparse.ArgumentParser:
    parser = argparse.ArgumentParser(
        prog=PROGRAM,
        description="Import an ONNX model as a .qzm model for the emulated JPU accelerator "
        "(not the maker's compiled file: on the board, compile with the maker's tools).",
    )
    parser.add_argument("model", type=pathlib.Path, help="the .onnx file")
    parser.add_argument("-o", "--output", type=pathlib.Path, help="the .qzm file (default: MODEL with .qzm)")
    parser.add_argument(
        "--input-shape",
        action="append",
        type=_input_shape,
        default=[],
        metavar="NAME=1,1,28,28",
        help="sizes of an input, fixing its dynamic dimensions (repeat for several inputs)",
    )
    parser.add_argument(
        "--name",
        help="the model's name (default: the ONNX graph's name when it is a plain identifier, "
        "else the file's stem)",
    )
    parser.add_argument(
        "--max-file-bytes",
        type=_byte_count,
        default=4 << 30,
        metavar="BYTES",
        help="the most bytes read from the model file or any external-data file (default 4 GiB)",
    )
    parser.add_argument(
        "--max-folded-bytes",
        type=_byte_count,
        default=1 << 30,
        metavar="BYTES",
        help="the largest value that folding constants may make (default 1 GiB)",
    )
    return parser


def _byte_count(text: str) -> int:
    try:
        value = int(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"{text!r} is not a whole number of bytes") from None
    if value < 0:
        raise argparse.ArgumentTypeError(f"{text!r} is negative")
    return value


def main(argv=None) -> int:
    args = _parser().parse_args(argv)
    output = args.output or args.model.with_suffix(".qzm")
    try:
        from .onnx_import import from_onnx
    except ImportError:
        print(f"{PROGRAM}: {ONNX_MISSING_MESSAGE}", file=sys.stderr)
        return 1
    try:
        qzm = from_onnx(
            args.model,
            input_shapes=dict(args.input_shape),
            name=args.name,
            max_file_bytes=args.max_file_bytes,
            max_folded_bytes=args.max_folded_bytes,
        )
    except OnnxImportError as error:
        print(f"{PROGRAM}: {refusal_line(str(error))}", file=sys.stderr)
        return 2
    try:
        qzm.write(output)
    except OSError as error:
        print(f"{PROGRAM}: cannot write {str(output)!r}: {error.strerror or error}", file=sys.stderr)
        return 1
    print(summary(qzm, output))
    return 0


# Where a user refused for an operator, attribute or element type finds what the importer does run.
OPERATOR_LIST_HINT = "supported operators and forms: docs/onnx-import.md"


def refusal_line(message: str) -> str:
    """A refusal as qzm-import prints it: refusals of a node, or of what is not supported, point to the
    list of what is; those of the file or the arguments say all there is to say."""
    if message.startswith("node ") or "not supported" in message:
        return f"{message} ({OPERATOR_LIST_HINT})"
    return message


def summary(qzm, output) -> str:
    model = qzm.models[0]

    def tensors(items):
        return ", ".join(f"{t.name} {t.dtype.name}{list(t.dims)}" for t in items)

    counts: dict[str, int] = {}
    for op in model.ops:
        counts[op.name] = counts.get(op.name, 0) + 1
    operations = ", ".join(f"{name} {count}" if count > 1 else name for name, count in counts.items())
    return (
        f"wrote {output}: model {model.name!r}\n"
        f"  inputs:  {tensors(model.inputs)}\n"
        f"  outputs: {tensors(model.outputs)}\n"
        f"  {len(model.ops)} operations ({operations}), {len(model.scratch)} scratch tensors"
    )


if __name__ == "__main__":
    sys.exit(main())
