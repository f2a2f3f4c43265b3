#include "common/instants.h"

#include <vector>

#include "common/call.h"

// After Python.h, which call.h brings in.
#include "common/civil_date.h"

namespace zz {

namespace {

// Whether `stamp` is a datetime of the second copy of a repeated hour.
bool second_copy(PyObject* stamp) {
  if (PyDateTime_CheckExact(stamp)) return PyDateTime_DATE_GET_FOLD(stamp) != 0;
  Ref fold{PyObject_GetAttrString(stamp, "fold")};
  if (!fold) {  // not a datetime
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw PyError{};
    PyErr_Clear();
    return false;
  }
  const int t = PyObject_IsTrue(fold.get());
  if (t < 0) throw PyError{};
  return t != 0;
}

}  // namespace

Ref distinct_instants(PyObject* stamps) {
  require_datetime_api();
  Ref out = check(PySequence_List(stamps));
  PyObject* list = out.get();
  std::vector<Py_ssize_t> seconds;
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(list); ++i)
    if (second_copy(PyList_GET_ITEM(list, i))) seconds.push_back(i);
  if (seconds.empty()) return out;
  // Only where the second copy equals the first as a key (one tzinfo for both
  // offsets, as ZoneInfo) is it re-expressed; a zone with one tzinfo per
  // offset already tells them apart, and keeps its keys.
  Ref seen = check(PySet_New(list));
  Ref timezone = getattr(import("datetime").get(), "timezone");
  for (Py_ssize_t i : seconds) {
    PyObject* stamp = PyList_GET_ITEM(list, i);
    Ref offset = call_method(stamp, "utcoffset");
    if (offset.get() == Py_None) continue;
    Ref first = call_method(stamp, "replace", kw("fold", Ref(PyLong_FromLong(0))));
    const int collides = PySet_Contains(seen.get(), first.get());
    if (collides < 0) throw PyError{};
    Ref first_offset = call_method(first.get(), "utcoffset");
    const int same_offset = PyObject_RichCompareBool(first_offset.get(), offset.get(), Py_EQ);
    if (same_offset < 0) throw PyError{};
    if (!collides || same_offset) continue;
    Ref zone = call(timezone.get(), offset);
    Ref fixed = call_method(stamp, "astimezone", zone);
    check_status(PyList_SetItem(list, i, fixed.release()));
  }
  return out;
}

}  // namespace zz
