// Declaring the module's Python classes from C++ tables: pydantic data
// models, string enumerations, protocols, and the typing objects bound to
// type-alias names.
//
// A class is made with types.new_class (common/classes.h), so the model
// library's metaclass sees exactly what a class statement would give it. The
// class namespace holds, in this order: `__module__` (the module's name),
// `__qualname__`, `__annotations__` (field name to annotation text; only when
// something is annotated), then the body members in table order: field
// defaults or `Field(...)` objects, class variables, nested classes, and the
// methods (trampolines from common/function.h, optionally decorated).
//
// Everything a table names by text (bases, `Field`, `ConfigDict`,
// `model_validator`, `override`, generics) is looked up in the module
// namespace `d` with lookup_global (common/call.h), so it must have been
// imported or defined before; a missing name raises NameError.
//
// Example:
//
//   static FunctionSpec kValidate{.name = "_validate", .impl = validate_impl,
//                                 .returns = "Self", .binding = Binding::Method};
//   ClassSpec spec{
//       .name = "Resample",
//       .bases = {"BaseModel"},
//       .body = {
//           field_default("type", "Literal['resample']", "resample"),
//           field("input", "Dataset"),
//           field("levels", "list[float]", {{"min_length", 2}}),  // = Field(min_length=2)
//           field("output", "Dataset"),
//           method(kValidate, Decorator::ModelValidatorAfter),
//       }};
//   return define_class(d, spec);
//
// FunctionSpecs are referenced, not copied: they must live for the life of
// the process (declare them `static`).
#pragma once

#include <functional>
#include <initializer_list>
#include <string>
#include <variant>
#include <vector>

#include "common/call.h"
#include "common/function.h"
#include "common/ref.h"

namespace zz::engine::model {

// A constant of a declaration table, turned into a Python object when the
// class is made.
class Value {
 public:
  enum class Type : unsigned char { None, Bool, Int, Float, Str, StrList };

  Value() = default;        // None
  Value(std::nullptr_t) {}  // None
  Value(bool b) : type_(Type::Bool), i_(b) {}
  Value(int i) : type_(Type::Int), i_(i) {}
  Value(long long i) : type_(Type::Int), i_(i) {}
  Value(double f) : type_(Type::Float), f_(f) {}
  Value(const char* s) : type_(Type::Str), s_(s) {}
  Value(std::initializer_list<const char*> items) : type_(Type::StrList), list_(items) {}  // list of str

  // A new reference; throws PyError.
  Ref make() const;

 private:
  Type type_ = Type::None;
  long long i_ = 0;
  double f_ = 0;
  const char* s_ = nullptr;
  std::vector<const char*> list_;
};

// A keyword argument of Field(...), ConfigDict(...) or a class statement.
struct KwArg {
  const char* name;
  Value value;
};

// How a method is wrapped in the class body.
enum class Decorator : unsigned char {
  None,
  ModelValidatorAfter,  // model_validator(mode="after")(fn)
  Property,             // property(fn)
  Override,             // typing.override(fn): sets __override__
};

struct FieldDecl {
  const char* name;
  const char* annotation;    // annotation text
  std::vector<KwArg> field;  // Field(**field) when not empty
  bool has_default = false;  // plain default (when `field` is empty)
  Value default_value;
};

struct MethodDecl {
  FunctionSpec* spec;
  Decorator decorator = Decorator::None;
};

// Any other name in the class body: a class variable (annotation optional),
// or a nested class made by `make` from the namespace and its qualified name.
struct AttrDecl {
  const char* name;
  const char* annotation = nullptr;
  std::function<Ref(PyObject* d, const std::string& qualname)> make;
};

using Member = std::variant<FieldDecl, MethodDecl, AttrDecl>;

// A field without default (required; for a protocol, an annotation only).
Member field(const char* name, const char* annotation);
// A field whose class attribute is Field(**kwargs), such as
// {{"description", "..."}, {"examples", {"a", "b"}}, {"min_length", 1}, {"default", nullptr}}.
Member field(const char* name, const char* annotation, std::vector<KwArg> kwargs);
// A field with a plain default value.
Member field_default(const char* name, const char* annotation, Value value);
// A method (bound as its FunctionSpec says), optionally decorated.
Member method(FunctionSpec& spec, Decorator decorator = Decorator::None);
// `model_config` = ConfigDict(**kwargs), annotated with `annotation`
// (e.g. "ClassVar[ConfigDict]").
Member config(const char* annotation, std::vector<KwArg> kwargs);
// A class attribute with a constant value (annotation optional).
Member attr(const char* name, Value value, const char* annotation = nullptr);

struct ClassSpec;
struct EnumSpec;
// A class nested in the body; its qualified name is Outer.Name.
Member nested(ClassSpec spec);
Member nested(EnumSpec spec);

struct ClassSpec {
  const char* name;
  std::vector<const char*> bases;   // names in the module namespace ("BaseModel", "Protocol")
  std::vector<Member> body;         // class-body order
  std::vector<KwArg> class_kwargs;  // keywords of the class statement (metaclass options)
};

struct EnumMember {
  const char* name;
  const char* value;
};

struct EnumSpec {
  const char* name;
  std::vector<EnumMember> members;  // declaration order
  std::vector<Member> body;         // after the members (methods)
  const char* base = "StrEnum";
};

// Everything below throws PyError with the Python exception set.

// Makes the class; `outer_qualname` for a class nested in another.
Ref make_class(PyObject* d, const ClassSpec& spec, const char* outer_qualname = nullptr);
Ref make_enum(PyObject* d, const EnumSpec& spec, const char* outer_qualname = nullptr);
// make_* and store the class in `d` under its name.
void define_class(PyObject* d, const ClassSpec& spec);
void define_enum(PyObject* d, const EnumSpec& spec);

// --- typing objects -------------------------------------------------------

// generic[args...] (one argument is passed alone, several as a tuple), for
// `Literal`, `Annotated`, `ClassVar`, `list`, `Sequence`...
Ref subscript(PyObject* generic, std::initializer_list<PyObject*> args);
Ref subscript(PyObject* generic, const std::vector<Ref>& args);
// typing.Union[members...] (in order).
Ref union_of(const std::vector<Ref>& members);
// Union of the classes named `names` in `d`, in order.
Ref union_of_names(PyObject* d, std::initializer_list<const char*> names);
// Annotated[Union[names...], Field(discriminator=tag)].
Ref discriminated_union(PyObject* d, std::initializer_list<const char*> names, const char* tag);
// Field(**kwargs) from the module namespace.
Ref field_object(PyObject* d, const std::vector<KwArg>& kwargs);
// `callable(**kwargs)` with table values.
Ref call_with_kwargs(PyObject* callable, const std::vector<KwArg>& kwargs);
// Stores `value` in `d` under `name`.
void bind(PyObject* d, const char* name, const Ref& value);

}  // namespace zz::engine::model
