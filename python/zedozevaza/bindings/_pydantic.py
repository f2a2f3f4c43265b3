"""The validation library's names as the engine imports them, and how the
engine's records and the package's fail an attribute they lack."""

from typing import Any

from pydantic import AfterValidator, BaseModel, ConfigDict, Field, model_validator

__all__ = ["AfterValidator", "BaseModel", "ConfigDict", "Field", "model_validator"]

_LIBRARY_GETATTR = vars(BaseModel)["__getattr__"]


def fail_absent_names_plainly(cls: type[BaseModel]) -> None:
    """Let a record's absent attributes fail in the interpreter itself.

    Validating a record from another record's attributes asks for many
    absent names (a union tries each of its members). The base class's
    __getattr__ answers each in Python, asking the class through its metaclass
    first, at several times the cost of the lookup. Without private attributes
    or extra fields its answer is the plain lookup's: the class attribute's own
    error, or "'<class>' object has no attribute '<name>'" (the interpreter's
    text cuts class names longer than 100 bytes). There the plain lookup itself
    serves as __getattr__; a class that defines its own keeps it.
    """
    inherited = next(vars(klass)["__getattr__"] for klass in cls.__mro__ if "__getattr__" in vars(klass))
    plain = (
        not cls.__private_attributes__
        and cls.model_config.get("extra") != "allow"
        and len(cls.__name__.encode()) <= 100
    )
    # By name: type checkers do not see the base class's __getattr__.
    if inherited is _LIBRARY_GETATTR and plain:
        setattr(cls, "__getattr__", object.__getattribute__)
    elif inherited is object.__getattribute__ and not plain:
        setattr(cls, "__getattr__", _LIBRARY_GETATTR)


def init_subclass(cls: type[BaseModel], **kwargs: Any) -> None:
    """The `__pydantic_init_subclass__` of a record class whose subclasses fail
    absent names as `fail_absent_names_plainly` sets (held as a classmethod)."""
    holder = next(
        klass
        for klass in cls.__mro__[1:]
        if getattr(vars(klass).get("__pydantic_init_subclass__"), "__func__", None) is init_subclass
    )
    # The rest of the chain past the class that holds this hook.
    after: Any = super(holder, cls)
    after.__pydantic_init_subclass__(**kwargs)
    fail_absent_names_plainly(cls)
