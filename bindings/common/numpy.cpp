/*
 * Defines numpy's API table, which import_numpy fills unless already set.
 */
#define ZZ_NUMPY_DEFINE_API
#include "common/numpy.h"

namespace zz {
void import_numpy() {
  if (PyArray_API == nullptr) check_status(PyArray_ImportNumPyAPI());
}
}  // namespace zz
