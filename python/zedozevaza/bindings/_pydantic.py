"""The validation library's names as the engine imports them."""

from pydantic import AfterValidator, BaseModel, ConfigDict, Field, model_validator

__all__ = ["AfterValidator", "BaseModel", "ConfigDict", "Field", "model_validator"]
