"""pandas: `.loc[list]` whose list is emptied by one of its items while pandas reads it.

The items are the harness's hostile objects (every protocol call clears the
list and a dict beside it). pandas recurses through `DataFrame.__getattr__`
until RecursionError, and the next garbage collection crashes the interpreter
(a segmentation fault in the release build, a SEGV report under the
sanitizers). No native module of ours runs here; `internals.period_numbers`
reaches it when its index holds labels the timeline lacks, since pandas' own
KeyError is asked for through `.loc`.
"""

import subprocess
import sys
from pathlib import Path

ROOT = Path(__file__).resolve().parents[2]

CHILD = r"""
import gc, random, sys
import numpy as np
import pandas as pd
sys.path[:0] = [sys.argv[1] + "/tools", sys.argv[1] + "/tests"]
from fuzz_lib import Evil

ix = pd.date_range("2025-01-01", periods=3840, freq="15min", tz="Asia/Kathmandu")
frame = pd.DataFrame({"x": range(len(ix))}, index=ix)
extra = {"k": np.datetime64("NaT")}
index = [None, pd.Series(np.zeros(len(ix), bool), index=ix), extra]
e = Evil(random.Random(0))
e.mode, e.victims = "ok", [extra, index]
index[0] = (object(), e)
try:
    frame.loc[index]
except Exception as err:
    print(type(err).__name__)
del index, e
gc.collect()
"""

r = subprocess.run([sys.executable, "-c", CHILD, str(ROOT)], capture_output=True, text=True)
if r.returncode != 0:
    print(f"the interpreter ended with {r.returncode} ({r.stdout.strip()}): {r.stderr.strip()[-300:]}")
    sys.exit(1)
print("ok:", r.stdout.strip())
