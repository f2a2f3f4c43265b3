#define ZZ_NUMPY_DEFINE_API
#include "common/numpy.h"

namespace zz {
bool import_numpy() {
  if (PyArray_API != nullptr) return true;
  return PyArray_ImportNumPyAPI() == 0;
}
}  // namespace zz
