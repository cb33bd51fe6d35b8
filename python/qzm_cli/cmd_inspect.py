"""qzm inspect: every model, input and output of a model file set, as tables or as JSON."""

import argparse
import json

from QZ_QZMRuntime import QZ_QZMRuntime

from . import console, models
from .arguments import add_model_files

SIDES = ("input", "output")


def add_parser(commands) -> None:
    parser = commands.add_parser(
        "inspect",
        help="show every model, input and output of model files",
        description="Show every model, input and output: shape, strides, element type, quantisation, "
        "descriptions and scheduling.",
    )
    add_model_files(parser)
    parser.add_argument("--json", action="store_true", help="print JSON instead of tables")
    parser.set_defaults(command=run, prog=parser.prog)


def tensor_records(runtime: QZ_QZMRuntime, model: str, side: str) -> list[dict]:
    shapes = getattr(runtime, f"{side}_shapes").get(model, {})
    strides = getattr(runtime, f"{side}_strides").get(model, {})
    dtypes = getattr(runtime, f"{side}_dtypes").get(model, {})
    quants = getattr(runtime, f"{side}_quants").get(model, {})
    descs = getattr(runtime, f"{side}_descs").get(model, {})
    records = []
    for name in getattr(runtime, f"{side}_names")[model]:
        quant = quants[name]
        records.append(
            {
                "name": name,
                "dtype": dtypes[name].name,
                "shape": shapes[name],
                "strides": strides[name],
                "quant": {
                    "type": quant.quant_type.name,
                    "scale": quant.scale.tolist(),
                    "zero_point": quant.zero_point.tolist(),
                    "axis": quant.axis,
                },
                "description": descs[name],
            }
        )
    return records


def catalogue(runtime: QZ_QZMRuntime) -> dict:
    """Everything the runtime reports about the loaded set, in the models' own order."""
    descriptions, sched = runtime.model_descs, runtime.sched_params
    return {
        "version": QZ_QZMRuntime.version,
        "files": runtime.qzm_descs,
        "models": [
            {
                "name": model,
                "description": descriptions[model],
                "inputs": tensor_records(runtime, model, "input"),
                "outputs": tensor_records(runtime, model, "output"),
                "scheduling": {
                    "priority": sched[model].priority,
                    "jpu_cores": sched[model].jpu_cores,
                    "customId": sched[model].customId,
                    "deviceId": sched[model].deviceId,
                },
            }
            for model in dict.fromkeys(runtime.model_names)
        ],
    }


def quant_text(quant: dict) -> str:
    if quant["type"] == "NONE" and not quant["scale"] and not quant["zero_point"]:
        return "none"
    scales = ", ".join(f"{value:g}" for value in quant["scale"])
    parts = [quant["type"], f"scale [{scales}]", f"zero point {quant['zero_point']}"]
    if len(quant["scale"]) > 1:
        parts.append(f"axis {quant['axis']}")
    return ", ".join(parts)


def print_tables(info: dict) -> None:
    from rich.table import Table
    from rich.text import Text

    out = console.stdout_console()
    out.print(Text(f"QZ_QZMRuntime on {info['version']}", style="bold"))
    for path, description in info["files"].items():
        out.print(Text(f"file {path}" + (f": {description}" if description else "")))
    for model in info["models"]:
        title = f"model {model['name']}" + (f": {model['description']}" if model["description"] else "")
        table = Table(title=Text(title, style="bold"), title_justify="left")
        for column in ("", "name", "type", "shape", "strides", "quantisation", "description"):
            table.add_column(column)
        for side in SIDES:
            for tensor in model[f"{side}s"]:
                # Text, not markup: names and descriptions are shown exactly as the file holds them.
                table.add_row(
                    side,
                    *(
                        Text(str(value))
                        for value in (
                            tensor["name"],
                            tensor["dtype"],
                            tensor["shape"],
                            tensor["strides"],
                            quant_text(tensor["quant"]),
                            tensor["description"],
                        )
                    ),
                )
        out.print(table)
        sched = model["scheduling"]
        out.print(
            Text(
                f"scheduling: priority {sched['priority']}, cores {sched['jpu_cores']}, "
                f"custom id {sched['customId']}, device id {sched['deviceId']}"
            )
        )


def run(args: argparse.Namespace) -> int:
    if not args.json:
        console.require("rich", "cli", "drawing tables")
    runtime = models.load(args.model_files, args.prog)
    info = catalogue(runtime)
    if args.json:
        print(json.dumps(info, indent=2, ensure_ascii=False))
    else:
        print_tables(info)
    return 0
