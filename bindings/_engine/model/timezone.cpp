// Time-zone texts: IANA names or fixed offsets written "UTC+01:00".
#include <string>

#include "_engine/definitions.h"
#include "_engine/engine.h"
#include "_engine/model/model_builder.h"
#include "_engine/model/names.h"
#include "common/call.h"
#include "common/module.h"

namespace zz::engine {
namespace {

using namespace model;

// The argument must be exactly a str; the message names the argument's type
// by module and qualified name (built-in types by their bare name).
bool check_exact_str(PyObject* value) {
  if (PyUnicode_CheckExact(value)) return true;
  PyObject* type = reinterpret_cast<PyObject*>(Py_TYPE(value));
  Ref module = getattr(type, "__module__"), qualname = getattr(type, "__qualname__");
  if (!module || !qualname) return false;
  Ref name;
  if (PyUnicode_Check(module.get()) && PyUnicode_CompareWithASCIIString(module.get(), "builtins") != 0)
    name = Ref(PyUnicode_FromFormat("%S.%S", module.get(), qualname.get()));
  else
    name = Ref(PyObject_Str(qualname.get()));
  if (!name) return false;
  Ref msg(PyUnicode_FromFormat("Argument '%s' has incorrect type (expected %s, got %.200U)", "timezone",
                               "str", name.get()));
  if (!msg) return false;
  PyErr_SetObject(PyExc_TypeError, msg.get());
  if (PyUnicode_Check(value)) {
    PyObject* exc = PyErr_GetRaisedException();
    Ref note = str("Subclasses of built-in types are rejected: pass an exact str.");
    Ref r = note ? call_method(exc, "add_note", note) : Ref();
    if (!r) PyErr_Clear();
    PyErr_SetRaisedException(exc);
  }
  return false;
}

// Clears a pending exception that is an Exception; false (exception kept)
// for the others, such as KeyboardInterrupt.
bool swallow_exception() {
  if (!PyErr_ExceptionMatches(PyExc_Exception)) return false;
  PyErr_Clear();
  return true;
}

// The fixed-offset reading of `text`; an empty Ref when it does not apply
// (any Exception cleared) or, with an exception set, on a non-Exception error.
Ref fixed_offset(PyObject* text) {
  const bool checks = debug_enabled();
  const Py_ssize_t len = PyUnicode_GET_LENGTH(text);
  if (checks) {
    if (len != 9) return Ref();
    Ref plus = str("UTC+"), minus = str("UTC-");
    if (!plus || !minus) return Ref();
    if (PyUnicode_Tailmatch(text, plus.get(), 0, len, -1) != 1 &&
        PyUnicode_Tailmatch(text, minus.get(), 0, len, -1) != 1)
      return Ref();
  }
  // offset = text[3:]; sign from its first character; text[4:] split at ":".
  const bool positive = len > 3 && PyUnicode_READ_CHAR(text, 3) == '+';
  Ref rest(PyUnicode_Substring(text, len > 4 ? 4 : len, len));
  Ref colon = str(":");
  if (!rest || !colon) return Ref();
  Ref parts(PyUnicode_Split(rest.get(), colon.get(), -1));
  if (!parts) return Ref();
  if (PyList_GET_SIZE(parts.get()) != 2) return Ref();
  Ref hours(PyLong_FromUnicodeObject(PyList_GET_ITEM(parts.get(), 0), 10));
  if (!hours) return Ref();
  Ref minutes(PyLong_FromUnicodeObject(PyList_GET_ITEM(parts.get(), 1), 10));
  if (!minutes) return Ref();
  Ref sign = integer(positive ? 1 : -1);
  if (!sign) return Ref();
  Ref signed_hours(PyNumber_Multiply(sign.get(), hours.get()));
  Ref signed_minutes(PyNumber_Multiply(sign.get(), minutes.get()));
  if (!signed_hours || !signed_minutes) return Ref();
  if (checks) {
    Ref lo = integer(-12), hi = integer(14), zero = integer(0), sixty = integer(60);
    if (!lo || !hi || !zero || !sixty) return Ref();
    int a = PyObject_RichCompareBool(signed_hours.get(), lo.get(), Py_GE);
    int b = a > 0 ? PyObject_RichCompareBool(signed_hours.get(), hi.get(), Py_LE) : a;
    if (b <= 0) return Ref();
    int c = PyObject_RichCompareBool(minutes.get(), zero.get(), Py_GE);
    int e = c > 0 ? PyObject_RichCompareBool(minutes.get(), sixty.get(), Py_LT) : c;
    if (e <= 0) return Ref();
  }
  Ref dt = item(module_dict(), ZZ_NAME("datetime"));
  if (!dt) return dt;
  Ref timedelta = attr(dt.get(), ZZ_NAME("timedelta")), timezone = attr(dt.get(), ZZ_NAME("timezone"));
  if (!timedelta || !timezone) return Ref();
  Ref delta = call(timedelta, kw("hours", signed_hours), kw("minutes", signed_minutes));
  if (!delta) return delta;
  return Ref(PyObject_CallOneArg(timezone.get(), delta.get()));
}

PyObject* timezone_from_str(PyObject* text) {
  if (!check_exact_str(text)) return nullptr;
  Ref zoneinfo = item(module_dict(), ZZ_NAME("zoneinfo"));
  if (!zoneinfo) return nullptr;
  Ref zone_cls = attr(zoneinfo.get(), ZZ_NAME("ZoneInfo"));
  if (!zone_cls) return nullptr;
  Ref zone(PyObject_CallOneArg(zone_cls.get(), text));
  if (zone) return zone.release();
  if (!swallow_exception()) return nullptr;

  Ref offset = fixed_offset(text);
  if (offset) return offset.release();
  if (PyErr_Occurred() && !swallow_exception()) return nullptr;

  PyErr_Format(
      PyExc_ValueError,
      "Invalid timezone '%U'. Must be either a valid IANA timezone name (e.g., 'Europe/Stockholm') or a "
      "UTC offset (e.g., 'UTC+01:00').",
      text);
  return nullptr;
}

PyObject* timezone_from_str_impl(Args& a) { return timezone_from_str(a[0]); }

StaticRef g_timezone_from_str;  // the function object this module made

PyObject* validate_timezone(Args& a) {
  if (!check_exact_str(a[0])) return nullptr;
  Ref fn = item(module_dict(), ZZ_NAME("timezone_from_str"));
  if (!fn) return nullptr;
  // Our own function is called directly; a replaced one through Python.
  Ref zone = fn.get() == g_timezone_from_str.get() ? Ref(timezone_from_str(a[0]))
                                                   : Ref(PyObject_CallOneArg(fn.get(), a[0]));
  if (!zone) return nullptr;
  return Py_NewRef(a[0]);
}

FunctionSpec kTimezoneFromStr{.name = "timezone_from_str",
                              .impl = timezone_from_str_impl,
                              .params = {{.name = "timezone", .annotation = "str"}},
                              .returns = "datetime.tzinfo"};
FunctionSpec kValidateTimezone{.name = "_validate_timezone",
                               .impl = validate_timezone,
                               .params = {{.name = "timezone", .annotation = "str"}},
                               .returns = "str"};

}  // namespace

bool define_timezone_from_str(PyObject* d) {
  Ref fn = make_function(kTimezoneFromStr, d, nullptr);
  if (!fn) return false;
  g_timezone_from_str.set(fn);
  return bind(d, "timezone_from_str", fn);
}

bool define__validate_timezone(PyObject* d) {
  return bind(d, "_validate_timezone", make_function(kValidateTimezone, d, nullptr));
}

bool define_Timezone(PyObject* d) {
  Ref annotated = lookup(d, "Annotated"), after = lookup(d, "AfterValidator"),
      validate = lookup(d, "_validate_timezone");
  if (!annotated || !after || !validate) return false;
  Ref validator(PyObject_CallOneArg(after.get(), validate.get()));
  if (!validator) return false;
  return bind(d, "Timezone",
              subscript(annotated.get(), {reinterpret_cast<PyObject*>(&PyUnicode_Type), validator.get()}));
}

}  // namespace zz::engine
