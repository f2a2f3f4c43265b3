// numpy C API for every translation unit of a module. The API table is one
// hidden symbol per extension module (defined in numpy.cpp); import_numpy()
// fills it once the module has imported numpy.
#pragma once

#include "common/ref.h"

#define PY_ARRAY_UNIQUE_SYMBOL zz_numpy_api
#define NPY_NO_DEPRECATED_API NPY_1_22_API_VERSION
#ifndef ZZ_NUMPY_DEFINE_API
#define NO_IMPORT_ARRAY
#endif
#include <numpy/arrayobject.h>

namespace zz {
// Throws PyError when numpy's C API is unavailable.
void import_numpy();
}  // namespace zz
