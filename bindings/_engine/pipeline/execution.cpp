// ExecutionContext, run_pipeline and run_components: the run of tariff
// components' pipelines on a timeline.
#include <vector>

#include "_engine/definitions.h"
#include "_engine/engine.h"
#include "_engine/linear/linear.h"
#include "_engine/pipeline/pipeline.h"
#include "_engine/pipeline/record_support.h"
#include "_engine/pipeline/slot_consumers.h"
#include "_engine/state.h"
#include "common/call.h"
#include "common/numpy.h"
#include "common/record.h"

namespace zz::engine::pipeline {
namespace {

using record::Deletion;
using record::Field;
using record::FieldKind;
// Runs the functions of tariff components one after another against a shared context, whose
// all_series maps each dataset id to its series or variable block. run_pipeline aligns the inputs
// to the timeline, builds the context and hands it to run_components. For each function, execute
// collects the operands from all_series; if none holds model variables it calls compute, otherwise
// it aligns the operands and calls compile. The result is stored under the output's id before the
// next function runs, so a function must come after those whose outputs it reads. The column
// counter next_available_col is passed to compile and moved on when the block is registered.
Global kLevel("Level");

// Given to the spec as a function, so that no Python object is made while the static spec is
// initialized.
Ref false_value() { return boolean(false); }

// The field order matters: run_pipeline passes its values to record::make by position, with null
// in the fourth place, function_blocks.
record::Spec s_context{.name = "zedozevaza.bindings._engine.ExecutionContext",
                       .fields = {Field{.name = "timeline",
                                        .annotation = "Timeline",
                                        .kind = FieldKind::Record,
                                        .type = &types::Timeline,
                                        .writable = true,
                                        .deletion = Deletion::ToNone},
                                  Field{.name = "next_available_col",
                                        .annotation = "int",
                                        .kind = FieldKind::Int,
                                        .writable = true,
                                        .deletion = Deletion::ToNone},
                                  Field{.name = "all_series",
                                        .annotation = "dict[str, pd.Series | VariableSeries]",
                                        .kind = FieldKind::Dict,
                                        .writable = true,
                                        .deletion = Deletion::ToNone,
                                        .default_factory = &PyDict_Type},
                                  Field{.name = "function_blocks",
                                        .annotation = "list[FunctionBlock]",
                                        .kind = FieldKind::List,
                                        .writable = true,
                                        .deletion = Deletion::ToNone,
                                        .default_factory = &PyList_Type},
                                  Field{.name = "assume_convex",
                                        .annotation = "bool",
                                        .kind = FieldKind::Bool,
                                        .default_value = false_value,
                                        .writable = true,
                                        .deletion = Deletion::NotImplemented}},
                       .post_init = true,
                       .hashable = false,
                       .frozen = false};

// Calls body(key, value) for each item of mapping.items().
template <class F>
void for_each_item(PyObject* mapping, F body) {
  // Goes through items() instead of PyDict_Next because run_pipeline accepts any mapping as
  // inputs. Body must not add or remove keys: a dict's iterator raises when the size changes under
  // it.
  Ref items = call_method(mapping, "items");
  Ref it = check(PyObject_GetIter(items.get()));
  while (Ref item = Ref(PyIter_Next(it.get()))) {
    auto [key, value] = unpack_tuple<2>(item.get());
    body(key.get(), value.get());
  }
  // PyIter_Next returns null both at the end and on an error; only the pending exception tells
  // them apart.
  if (PyErr_Occurred()) throw PyError{};
}

// len(o); throws at once, so no later call runs with the error pending.
Py_ssize_t length(PyObject* o) {
  const Py_ssize_t n = PyObject_Size(o);
  if (n < 0) throw PyError{};
  return n;
}

// Number of elements of a column array (len() for anything but an array).
Py_ssize_t element_count(PyObject* cols) {
  // Counts the elements over all dimensions: an array of shape (3, 2) gives 6, where len() would
  // give 3.
  if (PyArray_Check(cols)) return PyArray_SIZE(reinterpret_cast<PyArrayObject*>(cols));
  return length(cols);
}

// int(max(cols)) of a column array with at least one element.
Ref largest_col(PyObject* cols) {
  // The direct read below is valid only for an exact, one-dimensional, aligned int64 array in
  // native byte order; any other input goes through np.max. The caller must rule out an empty
  // array first, since the first element is read before the loop tests the length.
  if (PyArray_CheckExact(cols)) {
    auto* a = reinterpret_cast<PyArrayObject*>(cols);
    if (PyArray_NDIM(a) == 1 && PyArray_TYPE(a) == NPY_INT64 && PyArray_ISNOTSWAPPED(a) &&
        PyArray_ISALIGNED(a)) {
      const npy_intp n = PyArray_DIM(a, 0), stride = PyArray_STRIDE(a, 0);
      const char* p = static_cast<const char*>(PyArray_DATA(a));
      int64_t m = *reinterpret_cast<const int64_t*>(p);
      for (npy_intp i = 1; i < n; ++i) {
        // The stride is in bytes and need not be 8: a view such as cols[::2] of a contiguous array
        // has stride 16, and a reversed one -8.
        const int64_t v = *reinterpret_cast<const int64_t*>(p + i * stride);
        m = v > m ? v : m;
      }
      return check(PyLong_FromLongLong(m));
    }
  }
  Ref top = call(np("max"), cols);
  // np.max gives a NumPy scalar; this makes it a plain Python int, as the direct path does.
  return check(PyNumber_Long(top.get()));
}

// ---- ExecutionContext methods ------------------------------------------------

// The construction check: the next free column lies above every column of
// the input blocks.
PyObject* post_init(Args& a) {
  PyObject* ctx = a.self;
  Ref all_series = attr(ctx, names::all_series);
  for_each_item(all_series.get(), [&](PyObject* series_id, PyObject* series) {
    if (!linear::is_variable_series(series)) return;
    Ref cols = attr(series, names::cols);
    // An empty block has no maximum and takes no column, so it cannot conflict with the counter.
    if (element_count(cols.get()) == 0) return;
    Ref max_col = largest_col(cols.get());
    Ref next = attr(ctx, names::next_available_col);
    // Equality is refused too, because the counter names a column that is still free: with columns
    // 0 to 4 in a block, 4 raises and 5 passes.
    if (!compare(next.get(), max_col.get(), Py_LE)) return;
    Ref next_text = check(PyObject_Str(next.get()));
    PyErr_Format(PyExc_ValueError,
                 "next_available_col (%U) must be greater than max col in VariableSeries %R (%S)",
                 next_text.get(), series_id, max_col.get());
    throw PyError{};
  });
  Py_RETURN_NONE;
}
FunctionSpec s_post_init{.name = "__post_init__",
                         .impl = post_init,
                         .returns = "None",
                         .binding = Binding::Method,
                         .self_type = &types::ExecutionContext};

// Records a compiled block: kept in order, its output stored under the
// output id, and the column counter moved past its columns (never down).
PyObject* register_function_block(Args& a) {
  auto [output_id, block] = a.unpack<2>();
  PyObject* ctx = a.self;
  Ref blocks = attr(ctx, names::function_blocks);
  // Only an exact list is appended to directly; a list subclass or another object gets its own
  // append called.
  if (PyList_CheckExact(blocks.get()))
    check_status(PyList_Append(blocks.get(), block));
  else
    call_method(blocks.get(), "append", block);
  Ref output = attr(block, names::output);
  Ref all_series = attr(ctx, names::all_series);
  // An entry already stored under this id is replaced. Later functions find the output here by its
  // id.
  check_status(PyObject_SetItem(all_series.get(), output_id, output.get()));

  // The auxiliary series count as well as the output, since their columns may lie above the
  // output's.
  std::vector<Ref> col_arrays;
  col_arrays.push_back(attr(output.get(), names::cols));
  Ref auxiliaries = attr(block, names::auxiliaries);
  Ref it = check(PyObject_GetIter(auxiliaries.get()));
  while (Ref series = Ref(PyIter_Next(it.get()))) col_arrays.push_back(attr(series.get(), names::cols));
  if (PyErr_Occurred()) throw PyError{};

  // max(candidates): the first of equal values, compared with `>` as max() does.
  Ref best = attr(ctx, names::next_available_col);
  // The search starts from the current counter, which keeps it from going down. With the counter
  // at 10, an output on columns 10 to 12 and an auxiliary on 13 and 14 give candidates 13 and 15,
  // so it becomes 15. A block that only reuses columns 3 to 5 gives 6, and the counter stays at
  // 10.
  Ref one = integer(1);
  for (const Ref& cols : col_arrays) {
    if (element_count(cols.get()) == 0) continue;
    Ref top = largest_col(cols.get());
    Ref candidate = check(PyNumber_Add(top.get(), one.get()));
    if (compare(candidate.get(), best.get(), Py_GT)) best = std::move(candidate);
  }
  check_status(PyObject_SetAttr(ctx, names::next_available_col.get(), best.get()));
  Py_RETURN_NONE;
}
FunctionSpec s_register_function_block{
    .name = "register_function_block",
    .impl = register_function_block,
    .params = {{.name = "output_id", .annotation = "str", .kind = Kind::Str},
               {.name = "block",
                .annotation = "FunctionBlock",
                .kind = Kind::Instance,
                .type = &types::FunctionBlock}},
    .returns = "None",
    .binding = Binding::Method,
    .self_type = &types::ExecutionContext};

// Compute bodies that name their own result (register_named_compute).
struct NamedEntry {
  // The function object found as the record's compute at registration. It is matched by identity,
  // and the reference held here keeps its address from being reused by another object.
  StaticRef function;
  // Not owned: the spec must live as long as the entry.
  FunctionSpec* spec;
  NamedCompute body;
};
// A local static is built on first use, so registration does not depend on the order in which
// static objects are initialized. The entries stay allocated for the life of the process.
std::vector<NamedEntry*>& named_computes() {
  static std::vector<NamedEntry*> entries;
  return entries;
}

// The named body behind `method` when it is a registered compute bound to
// `fn`, else NULL.
const NamedEntry* named_entry(PyObject* method, PyObject* fn) {
  // The method must be bound to fn itself, since call_named runs the body on fn. A subclass that
  // inherits compute still matches, because the function is the same object; one that overrides it
  // does not and is called normally.
  if (!PyMethod_Check(method) || PyMethod_GET_SELF(method) != fn) return nullptr;
  PyObject* function = PyMethod_GET_FUNCTION(method);
  for (const NamedEntry* e : named_computes())
    if (e->function.get() == function) return e;
  return nullptr;
}

// fn.compute(timeline, **inputs) through its named body, parsed as a call.
Ref call_named(const NamedEntry& e, PyObject* fn, PyObject* timeline, PyObject* inputs, PyObject* name) {
  // fn takes the place of self and inputs supply the keywords, so the arguments are parsed against
  // the spec just as for a call from Python.
  Args parsed;
  parse_call(*e.spec, {fn, timeline}, nullptr, inputs, parsed);
  return e.body(parsed, name);
}

Ref execute(PyObject* ctx, PyObject* fn) {
  Ref operands = check(PyObject_CallMethodNoArgs(fn, names::input_operands.get()));
  Ref all_series = attr(ctx, names::all_series);
  // A fresh dict for this call: align_to_variables replaces values in it, while the entries of
  // all_series stay as they were for later functions.
  Ref inputs = check(PyDict_New());
  bool any_variable = false;
  for_each_item(operands.get(), [&](PyObject* key, PyObject* operand) {
    // An operand of None is left out, so compute or compile does not receive that keyword at all.
    if (operand == Py_None) return;
    Ref value;
    // A Level carries its value itself; any other operand is looked up by id. An id that is not in
    // the dict raises KeyError, as when a function stands before the one that produces its
    // operand.
    if (engine::is_instance(operand, kLevel)) {
      value = attr(operand, names::value);
    } else {
      Ref id = attr(operand, names::id);
      value = check(PyObject_GetItem(all_series.get(), id.get()));
    }
    // One variable operand is enough to choose compile, even when the others are data.
    any_variable = any_variable || linear::is_variable_series(value.get());
    check_status(PyDict_SetItem(inputs.get(), key, value.get()));
  });
  Ref timeline = attr(ctx, names::timeline);
  if (!any_variable) {
    Ref method = attr(fn, names::compute);
    // A registered body takes the output id and names its result itself; the ordinary compute
    // below has its result renamed afterwards.
    if (const NamedEntry* e = named_entry(method.get(), fn)) {
      Ref output = attr(fn, names::output);
      Ref id = attr(output.get(), names::id);
      return call_named(*e, fn, timeline.get(), inputs.get(), id.get());
    }
    PyObject* args[] = {timeline.get()};
    Ref result = check(PyObject_VectorcallDict(method.get(), args, 1, inputs.get()));
    Ref output = attr(fn, names::output);
    Ref id = attr(output.get(), names::id);
    return renamed(result.get(), id.get());
  }
  // Changes the entries of inputs in place, so it has to run before they are passed to compile as
  // keywords.
  align_to_variables(inputs.get(), fn, timeline.get());
  Ref method = attr(fn, names::compile);
  // The counter is only read here. Until the block is registered it does not move, and another
  // compile would be given the same first column.
  Ref next = attr(ctx, names::next_available_col), convex = attr(ctx, names::assume_convex);
  PyObject* args[] = {timeline.get(), next.get(), convex.get()};
  return check(PyObject_VectorcallDict(method.get(), args, 3, inputs.get()));
}

PyObject* execute_function(Args& a) {
  // Returns the result without storing it; run_components stores it or registers the block.
  auto [fn] = a.unpack<1>();
  return execute(a.self, fn).release();
}

// The class's own execute_function, as loading defined it.
StaticRef g_own_execute;

// ctx.execute_function(fn): called here directly while `ctx` is of the
// class itself and the class still holds its own method (a subclass or a
// replaced method is called through the instance).
Ref execute_through(PyObject* ctx, PyObject* fn) {
  PyObject* type = types::ExecutionContext.get();
  // g_own_execute is empty until define_ExecutionContext has run; until then the call goes through
  // the instance.
  if (Py_TYPE(ctx) == reinterpret_cast<PyTypeObject*>(type) && g_own_execute) {
    // Read from the type, the method comes back as the stored function rather than a bound one, so
    // identity shows whether it was replaced.
    Ref method = check(PyObject_GetAttr(type, names::execute_function.get()));
    if (method.get() == g_own_execute.get()) return execute(ctx, fn);
  }
  return check(PyObject_CallMethodOneArg(ctx, names::execute_function.get(), fn));
}
FunctionSpec s_execute_function{.name = "execute_function",
                                .impl = execute_function,
                                .params = {{.name = "fn", .annotation = "Function"}},
                                .returns = "pd.Series | FunctionBlock",
                                .binding = Binding::Method,
                                .self_type = &types::ExecutionContext};

// ---- run_pipeline ---------------------------------------------------------------

// The value of one input, aligned to the timeline: a variable block
// relabelled with the period starts of its dataset's resolution, a series
// re-indexed on them.
Ref aligned_input(PyObject* timeline, PyObject* dataset, PyObject* value) {
  Ref resolution = attr(dataset, names::resolution);
  if (linear::is_variable_series(value)) {
    Ref index = period_starts(timeline, resolution.get());
    Ref cols = attr(value, names::cols);
    const Py_ssize_t n = length(cols.get());
    const Py_ssize_t periods = length(index.get());
    // Columns are matched to periods by position and the block's own index is not read, so the
    // counts must agree: 11 variables on a timeline of 12 months raise.
    if (n != periods) {
      Ref id = attr(dataset, names::id);
      Ref text = value_text(resolution.get());
      PyErr_Format(PyExc_ValueError, "dataset %R: %zd variables but the timeline has %zd %U periods",
                   id.get(), n, periods, text.get());
      throw PyError{};
    }
    Ref lb = attr(value, names::lb), ub = attr(value, names::ub), is_integer = attr(value, names::is_integer);
    return record::make(types::VariableSeries.get(),
                        {cols.get(), lb.get(), ub.get(), is_integer.get(), index.get()});
  }
  Ref id = attr(dataset, names::id);
  // Only for the exact Timeline class, because a subclass may have its own align_dataset, which
  // must then be called.
  if (Py_IS_TYPE(timeline, reinterpret_cast<PyTypeObject*>(types::Timeline.get()))) {
    Ref starts = period_starts(timeline, resolution.get());
    // An empty result means that the fast path does not take this series; the general call below
    // then handles it.
    if (Ref fast = align_fast(timeline, value, starts.get(), resolution.get(), id.get())) return fast;
  }
  Ref named = renamed(value, id.get());
  return call_method(timeline, "align_dataset", named, resolution);
}

PyObject* run_pipeline(Args& a) {
  auto [components, inputs, timeline, next_available_col, assume_convex] = a.unpack<5>();
  // The timeline is tested after the conversions of the two options, so a
  // call that gets several arguments wrong reports the column first.
  if (!engine::is_instance(timeline, types::Timeline.get())) {
    raise_incorrect_type("timeline", reinterpret_cast<PyTypeObject*>(types::Timeline.get())->tp_name,
                         timeline);
    throw PyError{};
  }
  Ref all_series = check(PyDict_New());
  for_each_item(inputs, [&](PyObject* dataset, PyObject* value) {
    Ref aligned = aligned_input(timeline, dataset, value);
    Ref id = attr(dataset, names::id);
    // If two datasets share an id, the later one replaces the earlier.
    check_status(PyObject_SetItem(all_series.get(), id.get(), aligned.get()));
  });
  // Building the context runs the check in post_init before any function runs: with the default
  // counter of 0, an input block that holds column 0 is already refused.
  Ref ctx = record::make(types::ExecutionContext.get(),
                         {timeline, next_available_col, all_series.get(), nullptr, assume_convex});
  run_components(ctx.get(), components);
  return ctx.release();
}
FunctionSpec s_run_pipeline{
    .name = "run_pipeline",
    .impl = run_pipeline,
    .params = {{.name = "components", .annotation = "Sequence[TariffComponent]"},
               {.name = "inputs", .annotation = "Mapping[Dataset, pd.Series | VariableSeries]"},
               {.name = "timeline", .annotation = "Timeline", .kw_only = true},
               {.name = "next_available_col",
                .annotation = "int",
                .kind = Kind::Int,
                .default_expr = "0",
                .kw_only = true},
               {.name = "assume_convex",
                .annotation = "bool",
                .kind = Kind::Bool,
                .default_expr = "False",
                .kw_only = true}},
    .returns = "ExecutionContext"};

}  // namespace

void register_named_compute(PyObject* d, const char* record, FunctionSpec& spec, NamedCompute body) {
  // The record must already be in d with its compute defined, because the function is fetched
  // here, once. A compute assigned to the class later is not matched by named_entry.
  Ref function = getattr(lookup_global(d, record).get(), "compute");
  auto* entry = new NamedEntry{{}, &spec, body};
  entry->function.set(std::move(function));
  named_computes().push_back(entry);
}

void run_components(PyObject* ctx, PyObject* components) {
  Ref block_cls = Ref::borrow(types::FunctionBlock.get());
  Ref it = check(PyObject_GetIter(components));
  while (Ref component = Ref(PyIter_Next(it.get()))) {
    Ref functions = attr(component.get(), names::functions);
    Ref fit = check(PyObject_GetIter(functions.get()));
    // A new tracker for each component, so nothing it notes carries over to the next.
    SlotTracker slots;
    while (Ref fn = Ref(PyIter_Next(fit.get()))) {
      slots.before(fn.get());
      Ref result = execute_through(ctx, fn.get());
      Ref output = attr(fn.get(), names::output);
      Ref id = attr(output.get(), names::id);
      // The result decides, not the operands, since a subclass or a replaced execute_function may
      // return either kind.
      const bool compiled = engine::is_instance(result.get(), block_cls.get());
      slots.after(fn.get(), compiled);
      if (compiled) {
        // Called through the instance, so an override is honoured. It must happen before the next
        // function runs, which needs both the stored output and the moved counter.
        check(PyObject_CallMethodObjArgs(ctx, names::register_function_block.get(), id.get(), result.get(),
                                         nullptr));
      } else {
        Ref all_series = attr(ctx, names::all_series);
        check_status(PyObject_SetItem(all_series.get(), id.get(), result.get()));
      }
    }
    // An error from the iterator is thrown before check_cost, which would otherwise run with the
    // exception pending.
    if (PyErr_Occurred()) throw PyError{};
    slots.check_cost(component.get());
  }
  if (PyErr_Occurred()) throw PyError{};
}

}  // namespace zz::engine::pipeline

namespace zz::engine {

void create_pipeline_types(PyObject* module) {
  Ref type = record::create_type(module, pipeline::s_context);
  check_status(PyModule_AddObjectRef(module, "ExecutionContext", type.get()));
  // define_ExecutionContext and run_pipeline read the type from here, so this function has to run
  // before them. The move comes last because the module is given the type first.
  types::ExecutionContext.set(std::move(type));
}

void define_ExecutionContext(PyObject* d) {
  using namespace pipeline;
  PyObject* t = types::ExecutionContext.get();
  add_function(t, s_post_init, d, "ExecutionContext");
  add_function(t, s_register_function_block, d, "ExecutionContext");
  add_function(t, s_execute_function, d, "ExecutionContext");
  // Must follow the add_function of execute_function, since this is the object that
  // execute_through compares with.
  pipeline::g_own_execute.set(getattr(t, "execute_function"));
  record::attach_dataclass_metadata(t);
}

void define_run_pipeline(PyObject* d) { add_function(d, pipeline::s_run_pipeline, d, nullptr); }

}  // namespace zz::engine
