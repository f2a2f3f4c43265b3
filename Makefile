# `make demo` and `make test` are the README's two commands; the rest are development helpers.
SHELL := /bin/bash
VENV ?= .venv
PY := $(VENV)/bin/python
# Exact versions to install: pandas 3 by default, constraints-pandas2.txt for the pandas 2 line.
CONSTRAINTS ?= constraints.txt
# Each venv builds in its own tree (their numpy headers live in different places).
BUILD := build$(patsubst .venv%,%,$(VENV))
# The newest interpreter >= 3.12 on the machine (3.14 preferred).
PYTHON_FOR_VENV ?= $(shell ./.ci/find-python)

.PHONY: test demo venv deps build dev check lint format asan bench clean fuzz fuzz-asan fuzz-identity fuzz-window test-pandas2 test-public-pandas

$(VENV)/.deps: pyproject.toml $(CONSTRAINTS) requirements-dev.txt
	test -x $(PY) || $(PYTHON_FOR_VENV) -m venv $(VENV)
	$(PY) -m pip install -q --upgrade pip
	$(PY) -m pip install -q -c $(CONSTRAINTS) -r requirements-dev.txt
	touch $@

deps: $(VENV)/.deps

# Installs the package (compiling the extensions, warnings as errors as in
# every build of ours; a user's plain pip install builds without) and runs
# the whole suite.
test: deps
	$(PY) -m pip install -q --no-build-isolation --no-deps -c $(CONSTRAINTS) -C build-dir=$(BUILD)/{wheel_tag} \
	  -C cmake.define.ZZ_WERROR=ON .
	cmake -S . -B $(BUILD)/tests -G Ninja -DPython_EXECUTABLE=$(abspath $(PY)) -DZZ_TEST_MODULES=ON -DZZ_WERROR=ON >/dev/null
	ninja -C $(BUILD)/tests _commontest
	cd tests && PYTHONPATH=$(abspath tests/common) $(abspath $(PY)) -m pytest -q -p no:cacheprovider $(ARGS) .

# The suite on the newest pandas 2, in its own venv.
test-pandas2:
	$(MAKE) test VENV=.venv-pandas2 CONSTRAINTS=constraints-pandas2.txt

# The suite with pandas' public constructors only (the fallbacks of the internal ones).
test-public-pandas:
	$(MAKE) test ARGS=--public-pandas

# The main job: prices a catalogue tariff over a year of household load, then
# optimises a home battery against it in HiGHS and plots a winter week.
demo: deps
	$(PY) -m pip install -q --no-build-isolation --no-deps -c $(CONSTRAINTS) -C build-dir=$(BUILD)/{wheel_tag} .
	$(PY) -m pip install -q -c $(CONSTRAINTS) -r requirements-demo.txt
	cd examples && $(abspath $(PY)) home_battery.py --output $(abspath demo-output/winter_week.png)

# In-place development build: the modules land in python/zedozevaza/bindings.
dev: deps
	cmake -S . -B $(BUILD)/dev -G Ninja -DPython_EXECUTABLE=$(abspath $(PY)) \
	  -DZZ_OUTPUT_DIR=$(abspath python/zedozevaza/bindings) -DZZ_TEST_MODULES=ON -DZZ_WERROR=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
	ninja -C $(BUILD)/dev

# The C++ of the modules and of the test-only module, and every Python file.
CXX_SOURCES = $(shell git ls-files 'bindings/*.cpp' 'bindings/*.h' 'tests/common/native/*.cpp' 'tests/common/native/*.h')

# Checks only: the formatters would change nothing and the Python lints pass.
lint: deps
	$(VENV)/bin/clang-format --dry-run -Werror $(CXX_SOURCES)
	$(VENV)/bin/ruff check .
	$(VENV)/bin/ruff format --check .

# Applies both formatters and ruff's safe fixes.
format: deps
	$(VENV)/bin/clang-format -i $(CXX_SOURCES)
	$(VENV)/bin/ruff check --fix .
	$(VENV)/bin/ruff format .

# Lints, then tests against the in-place build (ARGS=... for pytest arguments).
check: lint dev
	cd tests && PYTHONPATH=$(abspath python):$(abspath tests/common) $(abspath $(PY)) -m pytest -q -p no:cacheprovider $(ARGS) .

# The suite against an AddressSanitizer + UBSan build of the extensions.
asan: deps
	./.ci/asan $(abspath $(PY))

# Random-argument campaign against the native modules (tools/fuzz.py; crashes land in build/fuzz).
CASES ?= 10000
JOBS ?= 3
SEED ?= 1
FUZZ = nice $(PY) tools/fuzz.py --cases $(CASES) --jobs $(JOBS) --seed $(SEED) --python $(abspath $(PY)) $(FUZZ_ARGS)

fuzz: dev
	$(FUZZ)

# The same campaign against the sanitizer build, staged in build/asan-stage.
fuzz-asan: deps
	ZZ_ASAN_BUILD_ONLY=1 ./.ci/asan $(abspath $(PY))
	$(FUZZ) --asan

# BENCH_ARGS="--quick" for fewer rounds without the largest sizes; area names pick areas.
# Random tariffs priced on data and through HiGHS, compared period by period
# (tools/fuzz_identity.py; SEEDS from FIRST).
SEEDS ?= 2000
FIRST ?= 0
fuzz-identity: dev
	nice $(PY) tools/fuzz_identity.py --seeds $(SEEDS) --first $(FIRST) --jobs $(JOBS)

# Random tariffs with coarse inputs over random windows: data outside the
# window and a cut period's key at the caller's first step never change the
# bill, a misplaced key is refused, a split into two versions is refused
# exactly off the component's periods and priced as the window cut there
# elsewhere, and no cost entry lies outside the window (tools/fuzz_window.py;
# SEEDS from FIRST, every 4th seed also in HiGHS).
fuzz-window: dev
	nice $(PY) tools/fuzz_window.py --seeds $(SEEDS) --first $(FIRST) --jobs $(JOBS)

bench: dev
	PYTHONPATH=$(abspath python):$(abspath tests) $(PY) bench/run.py $(BENCH_ARGS)

clean:
	rm -rf build build-* python/zedozevaza/bindings/*.so

# --- Types and the installable wheel ----------------------------------------
.PHONY: install stubs stubs-check typecheck wheel wheel-check

# The package installed into the venv as a user gets it (the checks below run
# against it, so they see exactly the installed stubs and modules).
install: deps
	$(PY) -m pip install -q --no-build-isolation --no-deps -c constraints.txt .

# Rewrites the .pyi stubs of the native modules from the in-place build.
stubs: dev
	PYTHONPATH=$(abspath python) $(PY) tools/gen_stubs.py

# Fails when the committed stubs differ from what the built modules give.
stubs-check: install
	$(PY) tools/gen_stubs.py --check

# stubtest against the built modules; mypy --strict and pyright over the
# package and the examples, and a user program that both must reject.
MYPY_STRICT = $(PY) -m mypy --strict --untyped-calls-exclude=highspy --untyped-calls-exclude=matplotlib
typecheck: stubs-check
	$(PY) -m pip install -q -c constraints.txt -r requirements-demo.txt
	$(PY) -m mypy.stubtest --allowlist tools/stubtest-allowlist.txt \
	  zedozevaza.bindings._engine zedozevaza.bindings.timed_cache zedozevaza.bindings.logic
	$(MYPY_STRICT) python/zedozevaza
	$(MYPY_STRICT) examples
	$(PY) -m pyright --pythonpath $(PY) python/zedozevaza examples
	$(PY) tools/check_types.py tests/type_checks/wrong_arguments.py tests/type_checks/accepted_arguments.py

# A wheel users install without a compiler: built, then repaired to a manylinux tag.
wheel: deps
	rm -rf dist
	$(PY) -m pip wheel -q --no-build-isolation --no-deps -c constraints.txt -w dist/raw .
	PATH="$(abspath $(VENV))/bin:$$PATH" $(PY) -m auditwheel repair -w dist dist/raw/*.whl
	rm -rf dist/raw

# Installs the wheel into a fresh venv whose PATH holds no compiler and prices
# a catalogue tariff with it.
wheel-check: wheel
	./.ci/wheel-check $(PYTHON_FOR_VENV)
