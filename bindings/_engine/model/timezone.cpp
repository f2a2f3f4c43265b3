// Time-zone texts: IANA names or fixed offsets written "UTC+01:00".
#include <string>

#include "_engine/definitions.h"
#include "_engine/engine.h"
#include "_engine/model/model_builder.h"
#include "_engine/state.h"
#include "common/call.h"
#include "common/function.h"
#include "common/module.h"
#include "common/time_units.h"

namespace zz::engine {
namespace {

using namespace model;

// The argument must be exactly a str; the message names the argument's type
// by module and qualified name (built-in types by their bare name).
void check_exact_str(PyObject* value) {
  if (PyUnicode_CheckExact(value)) return;
  raise_incorrect_type("timezone", "str", value, &PyUnicode_Type, GotName::Qualified);
  throw PyError{};
}

// Clears a pending exception that is an Exception; rethrows the others, such
// as KeyboardInterrupt.
void swallow_exception() {
  if (!PyErr_ExceptionMatches(PyExc_Exception)) throw PyError{};
  PyErr_Clear();
}

// The fixed-offset reading of `text`, or an empty Ref when its shape does not
// apply; the caller treats an Exception on the way as "does not apply" too.
Ref fixed_offset(PyObject* text) {
  const bool checks = debug_enabled();
  const Py_ssize_t len = PyUnicode_GET_LENGTH(text);
  if (checks) {
    if (len != 9) return Ref();
    Ref plus = str("UTC+"), minus = str("UTC-");
    if (PyUnicode_Tailmatch(text, plus.get(), 0, len, -1) != 1 &&
        PyUnicode_Tailmatch(text, minus.get(), 0, len, -1) != 1)
      return Ref();
  }
  // offset = text[3:]; sign from its first character; text[4:] split at ":".
  const bool positive = len > 3 && PyUnicode_READ_CHAR(text, 3) == '+';
  Ref rest = check(PyUnicode_Substring(text, len > 4 ? 4 : len, len));
  Ref colon = str(":");
  Ref parts = check(PyUnicode_Split(rest.get(), colon.get(), -1));
  if (PyList_GET_SIZE(parts.get()) != 2) return Ref();
  Ref hours = check(PyLong_FromUnicodeObject(PyList_GET_ITEM(parts.get(), 0), 10));
  Ref minutes = check(PyLong_FromUnicodeObject(PyList_GET_ITEM(parts.get(), 1), 10));
  Ref sign = integer(positive ? 1 : -1);
  Ref signed_hours = check(PyNumber_Multiply(sign.get(), hours.get()));
  Ref signed_minutes = check(PyNumber_Multiply(sign.get(), minutes.get()));
  if (checks) {
    Ref lo = integer(-12), hi = integer(14), zero = integer(0), an_hour = integer(kMinutesPerHour);
    auto holds = [](PyObject* a, PyObject* b, int op) {
      int r = PyObject_RichCompareBool(a, b, op);
      check_status(r);
      return r != 0;
    };
    if (!holds(signed_hours.get(), lo.get(), Py_GE) || !holds(signed_hours.get(), hi.get(), Py_LE))
      return Ref();
    if (!holds(minutes.get(), zero.get(), Py_GE) || !holds(minutes.get(), an_hour.get(), Py_LT)) return Ref();
  }
  Ref dt = Ref::borrow(global(names::datetime));
  Ref timedelta = attr(dt.get(), names::timedelta), timezone = attr(dt.get(), names::timezone);
  Ref delta = call(timedelta, kw("hours", signed_hours), kw("minutes", signed_minutes));
  return check(PyObject_CallOneArg(timezone.get(), delta.get()));
}

Ref timezone_from_str(PyObject* text) {
  check_exact_str(text);
  Ref zone_cls = attr(Ref::borrow(global(names::zoneinfo)).get(), names::ZoneInfo);
  Ref zone(PyObject_CallOneArg(zone_cls.get(), text));
  if (zone) return zone;
  swallow_exception();

  Ref offset;
  try {
    offset = fixed_offset(text);
  } catch (const PyError&) {
    swallow_exception();
  }
  if (offset) return offset;

  PyErr_Format(
      PyExc_ValueError,
      "Invalid timezone '%U'. Must be either a valid IANA timezone name (e.g., 'Europe/Stockholm') or a "
      "UTC offset (e.g., 'UTC+01:00').",
      text);
  throw PyError{};
}

PyObject* timezone_from_str_impl(Args& a) {
  auto [timezone] = a.unpack<1>();
  return timezone_from_str(timezone).release();
}

FunctionSpec kTimezoneFromStr{.name = "timezone_from_str",
                              .impl = timezone_from_str_impl,
                              .params = {{.name = "timezone", .annotation = "str"}},
                              .returns = "datetime.tzinfo"};

StaticRef g_timezone_from_str;  // the function object this module made

PyObject* validate_timezone(Args& a) {
  auto [timezone] = a.unpack<1>();
  check_exact_str(timezone);
  Ref fn = Ref::borrow(global(names::timezone_from_str));
  // Our own function is called directly; a replaced one through Python.
  if (fn.get() == g_timezone_from_str.get())
    timezone_from_str(timezone);
  else
    check(PyObject_CallOneArg(fn.get(), timezone));
  return Py_NewRef(timezone);
}

FunctionSpec kValidateTimezone{.name = "_validate_timezone",
                               .impl = validate_timezone,
                               .params = {{.name = "timezone", .annotation = "str"}},
                               .returns = "str"};

}  // namespace

void define_timezone_from_str(PyObject* d) {
  Ref fn = make_function(kTimezoneFromStr, d, nullptr);
  g_timezone_from_str.set(fn);
  return bind(d, "timezone_from_str", fn);
}

void define__validate_timezone(PyObject* d) {
  return bind(d, "_validate_timezone", make_function(kValidateTimezone, d, nullptr));
}

void define_Timezone(PyObject* d) {
  Ref validator = check(PyObject_CallOneArg(lookup_global(d, "AfterValidator").get(),
                                            lookup_global(d, "_validate_timezone").get()));
  return bind(d, "Timezone",
              subscript(lookup_global(d, "Annotated").get(),
                        {reinterpret_cast<PyObject*>(&PyUnicode_Type), validator.get()}));
}

}  // namespace zz::engine
