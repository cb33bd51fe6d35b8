"""qzm bench --per-op: the emulated accelerator's time per graph operation, largest share first."""

from . import console


def output_names(model_files: list[str]) -> dict[str, list[str | None]]:
    """Model -> the name of each operation's first result, by position, as the files hold them (the first
    model of a name wins, as when loading). A file qzmfile cannot read leaves the names out."""
    import qzmfile

    names: dict[str, list[str | None]] = {}
    for path in model_files:
        try:
            models = qzmfile.read(path).models
        except Exception:  # the runtime loaded it; the names only label the table
            continue
        for model in models:
            if model.name in names:
                continue
            tensors = {"input": model.inputs, "output": model.outputs, "scratch": model.scratch}
            names[model.name] = [
                tensors[op.outputs[0].kind][op.outputs[0].index].name if op.outputs else None
                for op in model.ops
            ]
    return names


def summarise(times: list[dict], model_files: list[str], models: list[str], run_seconds: float) -> dict:
    """Every timed operation of the chosen models, the longest total first, with its share of all."""
    chosen = [entry for entry in times if entry["model"] in models]
    total = sum(entry["seconds"] for entry in chosen)
    labels = output_names(model_files)
    operations = []
    for entry in sorted(chosen, key=lambda entry: (-entry["seconds"], entry["model"], entry["position"])):
        results = labels.get(entry["model"], [])
        position = entry["position"]
        operations.append(
            {
                "model": entry["model"],
                "position": position,
                "operation": entry["name"],
                "output": results[position] if position < len(results) else None,
                "count": entry["count"],
                "total_ms": entry["seconds"] * 1e3,
                "mean_us": entry["seconds"] / entry["count"] * 1e6 if entry["count"] else 0.0,
                "share": entry["seconds"] / total if total > 0 else 0.0,
            }
        )
    return {
        "operations_ms": total * 1e3,
        "runs_ms": run_seconds * 1e3,
        "operations": operations,
    }


def print_table(per_op: dict, top: int, several_models: bool) -> None:
    from rich.table import Table
    from rich.text import Text

    out = console.stdout_console()
    operations = per_op["operations"]
    shown = operations[:top]
    title = f"time per graph operation on the emulated accelerator: top {len(shown)} of {len(operations)}"
    table = Table(title=title, title_justify="left")
    columns = ["#", "model", "operation", "output", "runs", "total (ms)", "mean (us)", "share"]
    if not several_models:
        columns.remove("model")
    for column in columns:
        table.add_column(
            column, justify="right" if column in ("#", "runs", "total (ms)", "mean (us)", "share") else "left"
        )
    for entry in shown:
        cells = [
            str(entry["position"]),
            Text(entry["model"]),
            Text(entry["operation"]),
            Text(entry["output"] or "-"),
            str(entry["count"]),
            f"{entry['total_ms']:.3f}",
            f"{entry['mean_us']:.1f}",
            f"{entry['share']:.1%}",
        ]
        if not several_models:
            del cells[1]
        table.add_row(*cells)
    out.print(table)
    within = per_op["operations_ms"] / per_op["runs_ms"] if per_op["runs_ms"] > 0 else 0.0
    out.print(
        Text(
            f"operations: {per_op['operations_ms']:.3f} ms of the timed runs' {per_op['runs_ms']:.3f} ms "
            f"({within:.0%}); the rest is run()'s own work, the task's hand-over and the timing"
        )
    )
