import os
import sys

# The helper modules beside the tests (import mode is importlib).
sys.path.insert(0, os.path.dirname(__file__))
