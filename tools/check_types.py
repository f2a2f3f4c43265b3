"""Checks that the type checkers reject a user program with wrong argument types.

Every line of the program marked `# wrong` must get an error from mypy --strict
and from pyright, and no other line may get one; a checker that accepts a
marked line means the stubs have lost precision, one that rejects an unmarked
line (a program without marks: every line) that they refuse what runs.

    python tools/check_types.py tests/type_checks/wrong_arguments.py tests/type_checks/accepted_arguments.py
"""

import json
import re
import subprocess
import sys
from pathlib import Path


def marked_lines(path: Path) -> set[int]:
    return {n for n, line in enumerate(path.read_text().splitlines(), 1) if line.rstrip().endswith("# wrong")}


def mypy_lines(path: Path) -> set[int]:
    run = subprocess.run(
        [sys.executable, "-m", "mypy", "--strict", "--no-incremental", "--hide-error-context", str(path)],
        capture_output=True,
        text=True,
    )
    pattern = re.compile(rf"^{re.escape(str(path))}:(\d+): error:")
    return {int(m.group(1)) for m in map(pattern.match, run.stdout.splitlines()) if m}


def pyright_lines(path: Path) -> set[int]:
    run = subprocess.run(
        [sys.executable, "-m", "pyright", "--outputjson", "--pythonpath", sys.executable, str(path)],
        capture_output=True,
        text=True,
    )
    report = json.loads(run.stdout)
    return {d["range"]["start"]["line"] + 1 for d in report["generalDiagnostics"] if d["severity"] == "error"}


def main() -> int:
    failed = False
    for name in sys.argv[1:]:
        path = Path(name)
        expected = marked_lines(path)
        for checker, lines in (("mypy", mypy_lines(path)), ("pyright", pyright_lines(path))):
            missed, extra = sorted(expected - lines), sorted(lines - expected)
            if missed or extra:
                failed = True
                print(f"{path}: {checker} missed the wrong lines {missed} and reported the lines {extra}")
            else:
                print(f"{path}: {checker} rejects all {len(expected)} wrong lines and nothing else")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
