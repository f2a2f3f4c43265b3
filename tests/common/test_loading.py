import pathlib

HERE = str(pathlib.Path(__file__).parent)


def test_reinitialisation_is_refused(python_subprocess):
    code = f"""
import sys
sys.path.append({HERE!r})
import _commontest as first
assert __import__("_commontest") is first
del sys.modules["_commontest"]
try:
    import _commontest
except RuntimeError as e:
    print(e)
"""
    out = python_subprocess(code)
    assert out.returncode == 0, out.stderr
    assert out.stdout.strip() == (
        "Module '_commontest' has already been imported. Re-initialisation is not supported."
    )


def test_failed_load_can_be_retried(python_subprocess):
    code = f"""
import os, sys, traceback
sys.path.append({HERE!r})
os.environ["ZZ_COMMONTEST_FAIL_ONCE"] = "1"
try:
    import _commontest
except ValueError as e:
    print(traceback.extract_tb(e.__traceback__)[-1].name)
import _commontest
print(_commontest.counts(1, 2))
"""
    out = python_subprocess(code)
    assert out.returncode == 0, out.stderr
    assert out.stdout.split("\n")[:2] == ["init _commontest", "{'a': 1, 'b': 2, 'c': 3}"]
