"""Writes the type stubs (.pyi) of the three native modules from the built modules.

Every class, field, method and signature is read from the imported modules:
their functions carry the parameter kinds, defaults and annotation texts of
the C++ function tables, records their field tables, enumerations their
members. tools/stub_overlay.py adds what the runtime cannot say: the import
header of each stub, annotations more precise than the runtime texts (the
coroutines' results, the adapters' variable types) and the docstrings.

    python tools/gen_stubs.py            # rewrite python/zedozevaza/bindings/*.pyi
    python tools/gen_stubs.py --check    # exit 1 when a stub differs from what would be written

Run it against the in-place build (PYTHONPATH=python), as `make stubs` does.
"""

from __future__ import annotations

import argparse
import difflib
import enum
import importlib
import inspect
import re
import sys
import textwrap
import types
import typing
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
import stub_overlay as overlay  # noqa: E402

ROOT = Path(__file__).resolve().parent.parent
PACKAGE = "zedozevaza.bindings"
MODULES = ("_engine", "timed_cache", "logic")
OUT_DIR = ROOT / "python" / "zedozevaza" / "bindings"
INDENT = "    "
MAX_LINE = 100
ALLOW_MISSING_DOCS = False


class StubError(Exception):
    pass


# ---------------------------------------------------------------- annotations


def rewrite(text: str) -> str:
    """An annotation text of the runtime, as the stub writes it."""
    for pattern, replacement in overlay.ANNOTATION_REWRITES:
        text = re.sub(pattern, replacement, text)
    return text


def render_type(obj: object, module: str) -> str:
    """Source text of a runtime typing object (the module's aliases)."""
    if obj is None or obj is type(None):
        return "None"
    if obj is Ellipsis:
        return "..."
    if obj is typing.Any:
        return "Any"
    if obj is typing.Generic or obj is typing.Protocol:
        return obj.__name__
    if isinstance(obj, typing.TypeVar):
        return obj.__name__
    if isinstance(obj, enum.Enum):
        return f"{render_type(type(obj), module)}.{obj.name}"
    if isinstance(obj, str):
        return rewrite(obj)
    origin = typing.get_origin(obj)
    args = typing.get_args(obj)
    if origin is typing.Annotated:
        # Validation metadata has no static meaning: the alias is its base type.
        return render_type(args[0], module)
    if origin is typing.Union or isinstance(obj, types.UnionType):
        return " | ".join(render_type(a, module) for a in args)
    if origin is typing.Literal:
        return (
            "Literal["
            + ", ".join(render_type(a, module) if isinstance(a, enum.Enum) else repr(a) for a in args)
            + "]"
        )
    if origin is not None:
        import numpy as np

        if origin is np.ndarray and len(args) == 2 and typing.get_origin(args[1]) is np.dtype:
            return f"npt.NDArray[{render_type(typing.get_args(args[1])[0], module)}]"
        if origin is tuple and not args:
            return "tuple[()]"
        return f"{render_type(origin, module)}[{', '.join(render_type(a, module) for a in args)}]"
    if isinstance(obj, typing.TypeAliasType) and obj.__module__.startswith("numpy"):
        return f"npt.{obj.__name__}"
    if isinstance(obj, type):
        mod = obj.__module__
        if mod == f"{PACKAGE}.{module}":
            return obj.__qualname__
        if mod == "builtins":
            return obj.__qualname__
        for prefix, alias in overlay.TYPE_MODULES:
            if mod == prefix or mod.startswith(prefix + "."):
                text = f"{alias}.{obj.__name__}" if alias else obj.__name__
                return rewrite(text)
        raise StubError(f"no stub name for the type {mod}.{obj.__qualname__}")
    raise StubError(f"cannot write {obj!r} as a type")


def annotation(value: object, module: str) -> str:
    return rewrite(value) if isinstance(value, str) else render_type(value, module)


def signature_text(func: object, module: str, *, drop_first: bool = False) -> str:
    """`(params) -> result` of a runtime function, its annotations as texts."""
    sig = inspect.signature(func)  # type: ignore[arg-type]
    parts: list[str] = []
    seen_kw_marker = False
    params = list(sig.parameters.values())
    for i, p in enumerate(params):
        if p.kind is p.KEYWORD_ONLY and not seen_kw_marker:
            parts.append("*")
            seen_kw_marker = True
        if p.kind is p.VAR_POSITIONAL:
            seen_kw_marker = True
        text = p.name
        if p.kind is p.VAR_POSITIONAL:
            text = "*" + text
        elif p.kind is p.VAR_KEYWORD:
            text = "**" + text
        if p.annotation is not p.empty:
            text += ": " + annotation(p.annotation, module)
        if p.default is not p.empty:
            text += " = ..."
        parts.append(text)
        if p.kind is p.POSITIONAL_ONLY and (
            i + 1 == len(params) or params[i + 1].kind is not p.POSITIONAL_ONLY
        ):
            parts.append("/")
    result = "" if sig.return_annotation is sig.empty else " -> " + annotation(sig.return_annotation, module)
    return f"({', '.join(parts)}){result}"


# ---------------------------------------------------------------- writer


class Writer:
    def __init__(self, module: str) -> None:
        self.module = module
        self.lines: list[str] = []
        self.missing_docs: list[str] = []

    def emit(self, depth: int, text: str = "") -> None:
        self.lines.append(INDENT * depth + text if text else "")

    def doc(self, depth: int, key: str, fallback_key: str | None = None) -> bool:
        text = overlay.DOCS.get(key)
        if text is None and fallback_key is not None:
            text = overlay.DOCS.get(fallback_key)
        if text is None:
            self.missing_docs.append(key)
            return False
        body = textwrap.dedent(text).strip("\n")
        lines = body.splitlines()
        if len(lines) == 1:
            self.emit(depth, f'"""{lines[0]}"""')
        else:
            self.emit(depth, f'"""{lines[0]}')
            for line in lines[1:]:
                self.emit(depth, line) if line.strip() else self.emit(0)
            self.emit(depth, '"""')
        return True

    def def_line(self, depth: int, name: str, sig: str, prefix: str = "def") -> None:
        """`def name(...)...:`, one parameter a line when it would be long."""
        line = f"{prefix} {name}{sig}:"
        if len(INDENT * depth + line) <= MAX_LINE:
            self.emit(depth, line)
            return
        level, params, current, end = 0, [], "", 0
        for i, ch in enumerate(sig):
            if ch in "([":
                level += 1
                if level == 1:
                    continue
            elif ch in ")]":
                level -= 1
                if level == 0:
                    end = i
                    break
            if ch == "," and level == 1:
                params.append(current.strip())
                current = ""
            else:
                current += ch
        if current.strip():
            params.append(current.strip())
        self.emit(depth, f"{prefix} {name}(")
        for param in params:
            self.emit(depth + 1, param + ",")
        self.emit(depth, f"){sig[end + 1 :]}:")

    def function(self, depth: int, name: str, func: object, key: str, *, kind: str = "method") -> None:
        """A def (with its decorators) from a runtime function or the overlay's signature."""
        override = overlay.SIGNATURES.get(key)
        if override is not None:
            sig = override
        else:
            sig = signature_text(func, self.module)
        is_async = inspect.iscoroutinefunction(func)
        if name == "__init__" and ") -> " not in sig:
            sig += " -> None"
        for decorator in overlay.DECORATORS.get(key, ()):
            self.emit(depth, decorator)
        if kind == "classmethod":
            self.emit(depth, "@classmethod")
        elif kind == "staticmethod":
            self.emit(depth, "@staticmethod")
        elif kind == "property":
            self.emit(depth, "@property")
        self.def_line(depth, name, sig, prefix="async def" if is_async else "def")
        method_name = key.rsplit(".", 1)[-1]
        if not (name.startswith("__") and name.endswith("__")) or key in overlay.DOCS:
            if self.doc(depth + 1, key, f"*.{method_name}"):
                self.emit(depth + 1, "...")
                return
        self.lines[-1] += " ..."


def public(name: str) -> bool:
    return not name.startswith("_")


def own_module(obj: object, module: str) -> bool:
    return getattr(obj, "__module__", None) == f"{PACKAGE}.{module}"


def class_kind(cls: type) -> str:
    import pydantic

    if isinstance(cls, enum.EnumMeta):
        return "enum"
    if issubclass(cls, pydantic.BaseModel):
        return "model"
    if getattr(cls, "_is_protocol", False) or any(
        getattr(b, "_is_protocol", False) for b in cls.__mro__[1:-1]
    ):
        return "protocol"
    if "__dataclass_fields__" in cls.__dict__:
        return "record"
    return "plain"


# Class members every class has, or that the class machinery adds: not API.
SKIP_MEMBERS = {
    "__module__",
    "__qualname__",
    "__doc__",
    "__dict__",
    "__weakref__",
    "__annotations__",
    "__new__",
    "__repr__",
    "__lt__",
    "__le__",
    "__eq__",
    "__ne__",
    "__gt__",
    "__ge__",
    "__dataclass_fields__",
    "__dataclass_params__",
    "__match_args__",
    "__signature__",
    "__orig_bases__",
    "__parameters__",
    "__subclasshook__",
    "__protocol_attrs__",
    "__final__",
    "__abstractmethods__",
    "__class_vars__",
    "__private_attributes__",
    "__format__",
    "__annotate_func__",
    "__annotations_cache__",
    "__static_attributes__",
    "__firstlineno__",
    "model_config",
    "__init_subclass__",
}


def class_bases(cls: type, module: str) -> str:
    orig = cls.__dict__.get("__orig_bases__")
    bases = orig if orig is not None else cls.__bases__
    texts = [render_type(b, module) for b in bases if b is not object]
    return f"({', '.join(texts)})" if texts else ""


def write_class(w: Writer, depth: int, cls: type, key: str) -> None:
    module = w.module
    kind = class_kind(cls)
    for decorator in overlay.DECORATORS.get(key, ()):
        w.emit(depth, decorator)
    if kind in ("record", "plain") and cls.__basicsize__ > cls.__base__.__basicsize__:
        w.emit(depth, "@disjoint_base")  # instances have a native layout of their own
    if getattr(cls, "__final__", False) and "@final" not in overlay.DECORATORS.get(key, ()):
        w.emit(depth, "@final")
    bases = overlay.BASES.get(key, class_bases(cls, module))
    w.emit(depth, f"class {cls.__name__}{bases}:")
    w.doc(depth + 1, key)
    body_start = len(w.lines)

    inner = depth + 1
    # Fields, in their declared order.
    if kind == "enum":
        for member in cls:
            if member.name in cls.__dict__ or member.name in cls._member_map_:
                w.emit(inner, f"{member.name} = {member.value!r}")
    elif kind == "model":
        own = cls.__dict__.get("__annotations__", {})
        for name, info in cls.model_fields.items():
            if name not in own:
                continue
            text = overlay.FIELDS.get(f"{key}.{name}", annotation(own[name], module))
            default = "" if info.is_required() else " = ..."
            w.emit(inner, f"{name}: {text}{default}")
    elif kind == "record":
        # A native record: constructed by position or keyword, fields read-only
        # unless the record checks assignments; dataclasses' helpers accept it.
        params = cls.__dict__["__dataclass_params__"]
        fields = cls.__dict__["__dataclass_fields__"]
        w.emit(inner, "__dataclass_fields__: ClassVar[dict[str, Field[Any]]]")
        w.emit(inner, f"__match_args__ = {tuple(cls.__match_args__)!r}")
        if cls.__dict__.get("__hash__", False) is None:
            w.emit(inner, "__hash__: ClassVar[None]  # type: ignore[assignment]")
        w.def_line(
            inner, "__new__", "(cls, " + signature_text(cls, module)[1:].replace(" -> None", " -> Self")
        )
        w.lines[-1] += " ..."
        inherited = set()
        for base in cls.__mro__[1:]:
            inherited |= set(getattr(base, "__dataclass_fields__", {}))
        for name, f in fields.items():
            if name in inherited:
                continue
            text = overlay.FIELDS.get(f"{key}.{name}", annotation(f.type, module))
            if params.frozen:
                w.emit(inner, "@property")
                w.emit(inner, f"def {name}(self) -> {text}: ...")
            else:
                w.emit(inner, f"{name}: {text}")
    elif kind == "protocol":
        for name, text in cls.__dict__.get("__annotations__", {}).items():
            w.emit(inner, f"{name}: {overlay.FIELDS.get(f'{key}.{name}', annotation(text, module))}")

    for name, text in overlay.EXTRA_MEMBERS.get(key, ()):
        w.emit(inner, text)

    # Nested classes and methods, in definition order.
    for name, value in cls.__dict__.items():
        member_key = f"{key}.{name}"
        if member_key in overlay.SIGNATURES and name.startswith("__"):
            w.function(inner, name, value, member_key)
            continue
        if (
            name in SKIP_MEMBERS
            or name.startswith("__pydantic")
            or (name.startswith("_") and not name.startswith("__"))
        ):
            continue
        if kind == "enum" and (name in cls._member_map_ or name.startswith("_")):
            continue
        if member_key in overlay.OMIT:
            continue
        if isinstance(value, type):
            write_class(w, inner, value, member_key)
        elif isinstance(value, classmethod):
            w.function(inner, name, value.__func__, member_key, kind="classmethod")
        elif isinstance(value, staticmethod):
            w.function(inner, name, value.__func__, member_key, kind="staticmethod")
        elif isinstance(value, property):
            w.function(inner, name, value.fget, member_key, kind="property")
        elif isinstance(value, types.FunctionType):
            if name == "__init__" and getattr(value, "__qualname__", "").startswith("_no_init"):
                continue
            w.function(inner, name, value, member_key)
        elif isinstance(value, (types.MemberDescriptorType, types.GetSetDescriptorType)):
            continue  # record fields, written above
        elif isinstance(value, (types.WrapperDescriptorType, types.BuiltinFunctionType)) or value is None:
            continue  # slots the record machinery fills (hash, comparisons)
        else:
            raise StubError(f"{key}.{name}: no stub form for {type(value).__name__}")
    if len(w.lines) == body_start and not overlay.DOCS.get(key):
        w.emit(inner, "...")


def generate(module: str) -> str:
    mod = importlib.import_module(f"{PACKAGE}.{module}")
    w = Writer(module)
    w.lines.extend(textwrap.dedent(overlay.HEADERS[module]).strip("\n").splitlines())
    w.emit(0)
    for name, value in vars(mod).items():
        key = f"{module}.{name}"
        if name.startswith("__") or key in overlay.OMIT:
            continue
        if key in overlay.ALIASES:
            w.emit(0, f"{name}: TypeAlias = {overlay.ALIASES[key]}")
            continue
        if isinstance(value, typing.TypeVar):
            if public(name):
                w.emit(0, f'{name} = TypeVar("{value.__name__}")')
            continue
        if not public(name) or isinstance(value, types.ModuleType):
            continue
        if isinstance(value, type) and own_module(value, module):
            w.emit(0)
            write_class(w, 0, value, key)
            w.emit(0)
        elif isinstance(value, types.FunctionType) and own_module(value, module):
            w.emit(0)
            w.function(0, name, value, key, kind="function")
            w.emit(0)
        elif (
            isinstance(value, type)
            or callable(value)
            and not isinstance(value, (types.GenericAlias, typing._GenericAlias))
        ):  # type: ignore[attr-defined]
            continue  # imported names are not part of the module's stub
        elif isinstance(value, (frozenset, dict, float, int, str, tuple)):
            w.emit(0, f"{name}: Final[{overlay.CONSTANTS[key]}]")
        else:
            w.emit(0, f"{name}: TypeAlias = {render_type(value, module)}")
    if w.missing_docs and not ALLOW_MISSING_DOCS:
        raise StubError("no docstring in tools/stub_overlay.py for: " + ", ".join(w.missing_docs))
    text = "\n".join(w.lines)
    text = re.sub(r"\n{3,}", "\n\n\n", text).strip("\n") + "\n"
    # One blank line between top-level aliases and constants.
    return text


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--check", action="store_true", help="fail when a stub on disk is stale")
    parser.add_argument("--draft", action="store_true", help=argparse.SUPPRESS)
    args = parser.parse_args()
    global ALLOW_MISSING_DOCS
    ALLOW_MISSING_DOCS = args.draft
    stale = False
    for module in MODULES:
        try:
            text = generate(module)
        except StubError as exc:
            print(f"{module}: {exc}", file=sys.stderr)
            return 2
        path = OUT_DIR / f"{module}.pyi"
        current = path.read_text() if path.exists() else ""
        if args.check:
            if current != text:
                stale = True
                sys.stdout.writelines(
                    difflib.unified_diff(
                        current.splitlines(True), text.splitlines(True), str(path), f"{path} (generated)"
                    )
                )
        elif current != text:
            path.write_text(text)
            print(f"wrote {path.relative_to(ROOT)}")
    if stale:
        print("the stubs are stale: run `make stubs` and commit the result", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
