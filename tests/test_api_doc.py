"""The examples of docs/api.md, run in order as one session: the reference shows what the module does."""

import doctest
import re
from pathlib import Path

API_DOC = Path(__file__).resolve().parents[1] / "docs" / "api.md"
BLOCK = re.compile(r"^```(python|pycon)\n(.*?)^```$", flags=re.MULTILINE | re.DOTALL)


def test_every_example_of_the_api_reference_runs_as_shown(tmp_path, monkeypatch):
    """```python blocks run as written, ```pycon blocks as doctests (output compared), in one namespace."""
    monkeypatch.chdir(tmp_path)  # the examples write their model files into the working directory
    text = API_DOC.read_text()
    session: dict = {"__name__": "api_doc"}
    parser = doctest.DocTestParser()
    runner = doctest.DocTestRunner(optionflags=doctest.ELLIPSIS | doctest.NORMALIZE_WHITESPACE)
    report: list[str] = []
    blocks = list(BLOCK.finditer(text))
    for block in blocks:
        kind, code = block.group(1), block.group(2)
        line = text.count("\n", 0, block.start(2))
        if kind == "python":
            exec(compile("\n" * line + code, str(API_DOC), "exec"), session)
        else:
            test = parser.get_doctest(code, session, "docs/api.md", str(API_DOC), line)
            test.globs = session  # a doctest works on a copy; the next blocks need what this one defines
            runner.run(test, out=report.append, clear_globs=False)
    assert runner.failures == 0, "".join(report)
    assert len(blocks) > 10 and runner.tries > 50
