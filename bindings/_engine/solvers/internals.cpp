// The adapters' internal pieces, as functions for tests and benchmarks (see
// _engine/internals.h).
#include "_engine/internals.h"

#include "_engine/solvers/solvers.h"
#include "common/call.h"

namespace zz::engine::solvers {
namespace {

// (indptr, indices, data) of the one-pass build, or None where it does not
// apply and the adapters call scipy.
PyObject* i_csr_fast(Args& a) {
  auto [coefs, rows, cols, nrows, ncols] = a.unpack<5>();
  CsrArrays csr;
  if (!csr_fast(coefs, rows, cols, static_cast<Py_ssize_t>(as_int(nrows)),
                static_cast<Py_ssize_t>(as_int(ncols)), csr))
    Py_RETURN_NONE;
  return tuple({csr.indptr.get(), csr.indices.get(), csr.data.get()}).release();
}

// Whether scipy.sparse.coo_array is scipy's own class now.
PyObject* i_is_scipy_coo_array(Args&) {
  return Py_NewRef(is_scipy_coo_array(coo_array_now().get()) ? Py_True : Py_False);
}

// pd.DatetimeIndex(timestamps) as to_series builds it.
PyObject* i_datetime_index(Args& a) {
  auto [timestamps] = a.unpack<1>();
  return datetime_index(timestamps).release();
}

FunctionSpec g_specs[] = {
    {.name = "datetime_index",
     .impl = i_datetime_index,
     .params = {{.name = "timestamps", .kind = Kind::List}}},
    {.name = "csr_fast",
     .impl = i_csr_fast,
     .params = {{.name = "coefs"},
                {.name = "rows"},
                {.name = "cols"},
                {.name = "nrows", .kind = Kind::Int},
                {.name = "ncols", .kind = Kind::Int}}},
    {.name = "is_scipy_coo_array", .impl = i_is_scipy_coo_array, .params = {}},
};

}  // namespace
}  // namespace zz::engine::solvers

std::span<zz::FunctionSpec> zz::engine::solvers_internals() { return solvers::g_specs; }
