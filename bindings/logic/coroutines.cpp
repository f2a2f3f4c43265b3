// The seven coroutine functions of LogicBindings. A call binds and checks
// its arguments at once and returns a native coroutine; each body below is a
// small state machine whose states are the awaits of the operation. Siblings
// are looked up on `self`, so a subclass may override any of them; the
// client is read from the instance's hidden field.
#include <cstdint>
#include <memory>
#include <vector>

#include "common/coroutine.h"
#include "common/module.h"
#include "logic/logic.h"

namespace zz::logic {
namespace {

Ref flag(bool v) { return boolean(v); }

// self.<name>(args..., use_cache=...): a sibling coroutine of the instance.
template <class... A>
Ref sibling(const Ref& self, const char* name, const A&... a) {
  return call_method(self.get(), name, a...);
}

// What every operation is given: the instance, the window, and whether the
// caches may be read. Each subclass names the awaits it passes through as
// its own states.
class Body : public CoroutineBody {
 public:
  Body(PyObject* self, PyObject* start, PyObject* end, bool use_cache)
      : self_(Ref::borrow(self)), start_(Ref::borrow(start)), end_(Ref::borrow(end)), use_cache_(use_cache) {}

 protected:
  void visit_body(RefVisitor& v) { visit_all(v, self_, start_, end_); }

  Ref self_, start_, end_;
  bool use_cache_;
};

// An operation on one tariff, named by the caller's id.
class TariffBody : public Body {
 public:
  TariffBody(PyObject* self, PyObject* tariff_id, PyObject* start, PyObject* end, bool use_cache)
      : Body(self, start, end, use_cache), tariff_id_(Ref::borrow(tariff_id)) {}

 protected:
  void visit_tariff(RefVisitor& v) {
    visit_body(v);
    v(tariff_id_);
  }
  // The window and the id are refused before anything is fetched.
  void check_entry() {
    check_window(start_.get(), end_.get());
    check_tariff_id(tariff_id_.get());
  }
  // self._get_active_components(tariff_id, start, end, use_cache=...)
  Ref active_components() {
    return sibling(self_, "_get_active_components", tariff_id_, start_, end_,
                   kw("use_cache", flag(use_cache_)));
  }

  Ref tariff_id_;
};

// The items of a mapping as a new list of pairs, taken before any
// conversion runs code that could change the mapping.
Ref items_of(PyObject* mapping) { return check(PySequence_List(check(PyDict_Items(mapping)).get())); }

// ValueError (TypeError for a TypeError) "input dataset '<id>': <message>"
// from the pending one, which becomes its cause.
[[noreturn]] void rewrap_input_error(PyObject* key) {
  PyObject* kind = PyErr_ExceptionMatches(PyExc_ValueError) ? PyExc_ValueError : PyExc_TypeError;
  Ref caught(PyErr_GetRaisedException());
  // A key that is no dataset at all (its conversion is what failed) is
  // named as it is; asking it for an id would replace the error.
  Ref id(PyObject_GetAttrString(key, "id"));
  if (!id) {
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw PyError{};
    PyErr_Clear();
    id = Ref::borrow(key);
  }
  Ref text = check(PyObject_Str(caught.get()));
  Ref message = check(PyUnicode_FromFormat("input dataset %R: %U", id.get(), text.get()));
  PyErr_SetObject(kind, message.get());
  PyObject* err = PyErr_GetRaisedException();
  PyException_SetCause(err, caught.new_ref());
  PyException_SetContext(err, caught.release());
  PyErr_SetRaisedException(err);
  throw PyError{};
}

// make(), its ValueError or TypeError reworded by rewrap_input_error.
template <class Make>
Ref naming_input(PyObject* key, Make make) {
  try {
    return make();
  } catch (const PyError&) {
    if (!PyErr_ExceptionMatches(PyExc_ValueError) && !PyErr_ExceptionMatches(PyExc_TypeError)) throw;
    rewrap_input_error(key);
  }
}

// Refuses a dataset's id given in place of the dataset as a key of `data`
// or `variables` (`argument`), which would fail the conversion with the
// model library's bare message.
void refuse_id_key(PyObject* key, const char* argument) {
  if (!PyUnicode_Check(key)) return;
  PyErr_Format(PyExc_ValueError,
               "input dataset %R: keyed by its id in %s; key %s by the Dataset itself, as get_input_datasets "
               "returns it",
               key, argument, argument);
  throw PyError{};
}

// For each (key, value) of `data`: result[convert(key)] = make(convert(key), value).
// Keys that convert to equal engine datasets collapse, the later one winning.
template <class Make>
Ref convert_keys(PyObject* mapping, Make make) {
  Ref out = check(PyDict_New());
  Ref items = items_of(mapping);
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(items.get()); ++i) {
    PyObject* pair = PyList_GET_ITEM(items.get(), i);
    refuse_id_key(PyTuple_GET_ITEM(pair, 0), "data");
    Ref domain_key = to_domain_dataset(PyTuple_GET_ITEM(pair, 0));
    Ref value = make(domain_key.get(), PyTuple_GET_ITEM(pair, 1));
    check_status(PyDict_SetItem(out.get(), domain_key.get(), value.get()));
  }
  return out;
}

// mapping[key] (borrowed), or nullptr when absent.
PyObject* find(PyObject* mapping, PyObject* key) {
  PyObject* v = PyDict_GetItemWithError(mapping, key);
  if (v == nullptr && PyErr_Occurred()) throw PyError{};
  return v;
}

// engine dataset -> (series, instants) of the caller's data, each mapping
// checked as it is read.
Ref checked_data_series(PyObject* data) {
  return convert_keys(data, [](PyObject* ds, PyObject* values) {
    CheckedInput in = checked_data(values, ds);
    return tuple({in.series.get(), in.instants.get()});
  });
}

// Iterates any iterable, calling fn(item) for each.
template <class F>
void for_each(PyObject* iterable, F fn) {
  Ref it = check(PyObject_GetIter(iterable));
  while (Ref item{PyIter_Next(it.get())}) fn(item.get());
  if (PyErr_Occurred()) throw PyError{};
}

// Calls fn(item) for each item of a list, taking each out of the list (None
// in its place) before fn runs: what an item holds is let go as soon as fn
// is done with it, not when the whole list is.
template <class F>
void take_each(PyObject* list, F fn) {
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(list); ++i) {
    Ref item = Ref::borrow(PyList_GET_ITEM(list, i));
    check_status(PyList_SetItem(list, i, Py_NewRef(Py_None)));
    fn(item.get());
  }
}

Ref one_element(PyObject* item) { return list({item}); }

// ctx.all_series[component.cost.id]
Ref cost_series(PyObject* ctx, PyObject* component) {
  Ref cost_id = getattr(getattr(component, "cost"), "id");
  return getitem(getattr(ctx, "all_series").get(), cost_id.get());
}

// --- _get_active_components -------------------------------------------------

class ActiveComponents : public TariffBody {
 public:
  using TariffBody::TariffBody;

  Step resume(PyObject* value) override {
    if (state_ == State::FetchingTariff) {
      // Stored as fetched, before conversion: whatever use_cache says.
      call_method(tariff_cache(), "put", tariff_id_, value);
      return Step::done(active(value));
    }
    check_entry();
    Ref tariff;
    if (use_cache_) tariff = call_method(tariff_cache(), "get", tariff_id_);
    if (tariff && tariff.get() != Py_None) return Step::done(active(tariff.get()));
    state_ = State::FetchingTariff;
    Ref client = Ref::borrow(client_of(self_.get()));
    return Step::wait(call_method(client.get(), "get_tariff", tariff_id_));
  }

  void for_each_ref(RefVisitor& v) override { visit_tariff(v); }

 private:
  enum class State : uint8_t { Started, FetchingTariff };

  // Every component is converted before any is filtered, so an invalid one
  // fails the call wherever it lies.
  Ref active(PyObject* tariff) {
    Ref converted = check(PyList_New(0));
    for_each(getattr(tariff, "tariff_components").get(), [&](PyObject* c) {
      check_status(PyList_Append(converted.get(), to_domain_component(c).get()));
    });
    Ref out = check(PyList_New(0));
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(converted.get()); ++i) {
      PyObject* c = PyList_GET_ITEM(converted.get(), i);
      Ref is = call_method(c, "is_active_in_period", start_, end_);
      int t = PyObject_IsTrue(is.get());
      check_status(t);
      if (t) check_status(PyList_Append(out.get(), c));
    }
    return out;
  }

  State state_ = State::Started;
};

// --- _fetch_holidays --------------------------------------------------------

class FetchHolidays : public Body {
 public:
  FetchHolidays(PyObject* self, PyObject* components, PyObject* start, PyObject* end, bool use_cache)
      : Body(self, start, end, use_cache), components_(Ref::borrow(components)) {}

  Step resume(PyObject* value) override {
    if (state_ == State::FetchingHolidays) {
      call_method(holiday_cache(), "put", key_, value);
      return Step::done(converted(value));
    }
    Ref referenced = referenced_holidays();
    if (PyList_GET_SIZE(referenced.get()) == 0) return Step::done(check(PyList_New(0)));

    // Years around the window, read in the first component's zone.
    // Checked access: collect_holidays may have emptied the caller's list.
    Ref first = check(PySequence_GetItem(components_.get(), 0));
    Ref tz = call(global_attr("domain", "timezone_from_str"), getattr(first, "timezone"));
    Ref start_year = check(PyNumber_Subtract(local_year(start_, tz).get(), integer(1).get()));
    Ref end_year = check(PyNumber_Add(local_year(end_, tz).get(), integer(2).get()));

    PyObject* holiday = global("Holiday");
    Ref wanted = check(PyList_New(0));
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(referenced.get()); ++i) {
      Ref text = getattr(PyList_GET_ITEM(referenced.get(), i), "value");
      check_status(PyList_Append(wanted.get(), call(holiday, text).get()));
    }
    key_ = tuple({start_year.get(), end_year.get(), check(PyFrozenSet_New(wanted.get())).get()});

    Ref occurrences;
    if (use_cache_) occurrences = call_method(holiday_cache(), "get", key_);
    if (occurrences && occurrences.get() != Py_None) return Step::done(converted(occurrences.get()));
    state_ = State::FetchingHolidays;
    Ref client = Ref::borrow(client_of(self_.get()));
    return Step::wait(call_method(client.get(), "list_holidays", kw("start_year", start_year),
                                  kw("end_year", end_year), kw("holiday", wanted)));
  }

  void for_each_ref(RefVisitor& v) override {
    visit_body(v);
    visit_all(v, components_, key_);
  }

 private:
  enum class State : uint8_t { Started, FetchingHolidays };

  // The distinct engine holidays the components name, in order of their texts.
  Ref referenced_holidays() {
    Ref set = check(PySet_New(nullptr));
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(components_.get()); ++i) {
      Ref c = Ref::borrow(PyList_GET_ITEM(components_.get(), i));
      for_each(call_method(c.get(), "collect_holidays").get(),
               [&](PyObject* h) { check_status(PySet_Add(set.get(), h)); });
    }
    Ref sorted = check(PySequence_List(set.get()));
    call_method(sorted.get(), "sort", kw("key", value_getter()));
    return sorted;
  }

  static Ref local_year(const Ref& when, const Ref& tz) {
    return getattr(call_method(when.get(), "astimezone", tz), "year");
  }

  Ref converted(PyObject* occurrences) {
    Ref out = check(PyList_New(0));
    for_each(occurrences,
             [&](PyObject* o) { check_status(PyList_Append(out.get(), to_domain_holiday(o).get())); });
    return out;
  }

  Ref components_;
  Ref key_;  // the holiday cache's key, made before the fetch
  State state_ = State::Started;
};

// --- get_input_datasets -----------------------------------------------------

class InputDatasets : public TariffBody {
 public:
  using TariffBody::TariffBody;

  Step resume(PyObject* value) override {
    if (state_ == State::Started) {
      check_entry();
      state_ = State::FetchingComponents;
      return Step::wait(active_components());
    }
    Ref set = check(PySet_New(nullptr));
    for_each(value, [&](PyObject* c) {
      for_each(getattr(c, "datasets").get(), [&](PyObject* ds) { check_status(PySet_Add(set.get(), ds)); });
    });
    Ref out = check(PyList_New(0));
    for_each(set.get(),
             [&](PyObject* ds) { check_status(PyList_Append(out.get(), to_public_dataset(ds).get())); });
    call_method(out.get(), "sort", kw("key", id_getter()));
    return Step::done(out);
  }

  void for_each_ref(RefVisitor& v) override { visit_tariff(v); }

 private:
  enum class State : uint8_t { Started, FetchingComponents };
  State state_ = State::Started;
};

// --- calculate_cost and _add_tariff_cost_to_model ----------------------------

// The two fetch steps both operations share: active components, then the
// holidays they need.
class PricingBody : public TariffBody {
 public:
  using TariffBody::TariffBody;

  Step resume(PyObject* value) override {
    switch (state_) {
      case State::Started:
        check_entry();
        enter();
        state_ = State::FetchingComponents;
        return Step::wait(active_components());
      case State::FetchingComponents:
        state_ = State::FetchingHolidays;
        components_ = Ref::borrow(value);
        return Step::wait(
            sibling(self_, "_fetch_holidays", components_, start_, end_, kw("use_cache", flag(use_cache_))));
      case State::FetchingHolidays:
        break;
    }
    return Step::done(run(Ref::borrow(value)));
  }

 protected:
  // Converts and checks the caller's inputs, before anything is fetched.
  virtual void enter() = 0;
  virtual Ref run(Ref holidays) = 0;
  void visit_shared(RefVisitor& v) {
    visit_tariff(v);
    v(components_);
  }

  // (component, inputs, timeline) of every component, in order, each priced
  // over the part of the window where it applies (priced_part), its inputs
  // read through `lookup` and checked before any component runs. The runs
  // take the entries out one at a time, so only the timelines of the
  // components still to be priced stay held.
  template <class Lookup>
  Ref prepare(PyObject* holidays, Lookup lookup) {
    Ref prepared = check(PyList_New(0));
    for_each(components_.get(), [&](PyObject* component) {
      Ref datasets = check(PySequence_List(getattr(component, "datasets").get()));
      std::vector<Input> inputs;
      for (Py_ssize_t i = 0; i < PyList_GET_SIZE(datasets.get()); ++i)
        inputs.push_back(lookup(PyList_GET_ITEM(datasets.get(), i)));
      PricedPart part = priced_part(component, start_.get(), end_.get(), holidays, datasets.get(), inputs);
      check_status(
          PyList_Append(prepared.get(), tuple({component, part.inputs.get(), part.timeline.get()}).get()));
    });
    return prepared;
  }

  Ref components_;

 private:
  enum class State : uint8_t { Started, FetchingComponents, FetchingHolidays };
  State state_ = State::Started;
};

class CalculateCost : public PricingBody {
 public:
  CalculateCost(PyObject* self, PyObject* tariff_id, PyObject* start, PyObject* end, PyObject* data,
                bool use_cache)
      : PricingBody(self, tariff_id, start, end, use_cache), data_(Ref::borrow(data)) {}

  void for_each_ref(RefVisitor& v) override {
    visit_shared(v);
    visit_all(v, data_, data_series_);
  }

 private:
  // Every key is converted and every mapping read, also when nothing uses it.
  void enter() override { data_series_ = checked_data_series(data_.get()); }

  Ref run(Ref holidays) override {
    // Each component gets a series of its own: a copy of the one built from
    // the caller's mapping for that dataset, which is built once per call,
    // so the timestamps are read once however many components use them.
    Ref prepared = prepare(holidays.get(), [&](PyObject* ds) {
      PyObject* entry = find(data_series_.get(), ds);
      if (entry == nullptr) raise_key_error(ds);
      return Input{call_method(PyTuple_GET_ITEM(entry, 0), "copy"), Ref::borrow(PyTuple_GET_ITEM(entry, 1)),
                   Argument::Data};
    });
    Ref costs = check(PyList_New(0));
    take_each(prepared.get(), [&](PyObject* item) {
      PyObject* component = PyTuple_GET_ITEM(item, 0);
      Ref ctx = call(global_attr("domain", "run_pipeline"), kw("components", one_element(component)),
                     kw("inputs", PyTuple_GET_ITEM(item, 1)), kw("timeline", PyTuple_GET_ITEM(item, 2)));
      Ref cost = cost_series(ctx.get(), component);
      if (debug_enabled()) {
        int ok = PyObject_IsInstance(cost.get(), pd("Series").get());
        check_status(ok);
        if (!check_assertion(ok != 0)) throw PyError{};
      }
      check_status(PyList_Append(costs.get(), to_float_cost(cost.get(), component).get()));
    });
    return costs;
  }

  Ref data_;
  Ref data_series_;  // engine dataset -> (series, instants of the caller's keys)
};

class AddTariffCost : public PricingBody {
 public:
  AddTariffCost(PyObject* self, PyObject* tariff_id, PyObject* start, PyObject* end, PyObject* data,
                PyObject* variables, PyObject* adapter, bool minimising_cost, bool use_cache)
      : PricingBody(self, tariff_id, start, end, use_cache),
        data_(Ref::borrow(data)),
        variables_(Ref::borrow(variables)),
        adapter_(Ref::borrow(adapter)),
        minimising_cost_(minimising_cost) {}

  void for_each_ref(RefVisitor& v) override {
    visit_shared(v);
    visit_all(v, data_, variables_, adapter_, data_series_, variable_series_);
  }

 private:
  // Every input is converted and read, also when nothing uses it.
  void enter() override {
    data_series_ = checked_data_series(data_.get());
    variable_series_ = variable_series();
  }

  // to_series of the entry, then the key's conversion; a ValueError or
  // TypeError of either names the dataset (an entry that is no mapping, a
  // value that is no variable). Then the keys are checked, as data keys are.
  Ref variable_series() {
    Ref out = check(PyDict_New());
    Ref items = items_of(variables_.get());
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(items.get()); ++i) {
      PyObject* pair = PyList_GET_ITEM(items.get(), i);
      PyObject* key = PyTuple_GET_ITEM(pair, 0);
      PyObject* mapping = PyTuple_GET_ITEM(pair, 1);
      Ref vs = naming_input(key, [&] { return call_method(adapter_.get(), "to_series", mapping); });
      refuse_id_key(key, "variables");
      Ref domain_key = naming_input(key, [&] { return to_domain_dataset(key); });
      Ref instants = checked_variable_keys(mapping, domain_key.get());
      if (!instants) instants = Ref::borrow(Py_None);
      check_status(PyDict_SetItem(out.get(), domain_key.get(), tuple({vs.get(), instants.get()}).get()));
    }
    return out;
  }

  Ref run(Ref holidays) override {
    // Data wins over variables for a dataset given in both.
    Ref prepared = prepare(holidays.get(), [&](PyObject* ds) {
      Argument argument = Argument::Data;
      PyObject* entry = find(data_series_.get(), ds);
      if (entry == nullptr) {
        argument = Argument::Variables;
        entry = find(variable_series_.get(), ds);
      }
      if (entry == nullptr) raise_key_error(ds);
      return Input{Ref::borrow(PyTuple_GET_ITEM(entry, 0)), Ref::borrow(PyTuple_GET_ITEM(entry, 1)),
                   argument};
    });
    Ref tariff_costs = check(PyList_New(0));
    take_each(prepared.get(), [&](PyObject* item) {
      PyObject* component = PyTuple_GET_ITEM(item, 0);
      PyObject* inputs = PyTuple_GET_ITEM(item, 1);
      PyObject* timeline = PyTuple_GET_ITEM(item, 2);
      Ref column = call_method(adapter_.get(), "get_next_available_col");
      Ref ctx = call(global_attr("domain", "run_pipeline"), kw("components", one_element(component)),
                     kw("inputs", inputs), kw("timeline", timeline), kw("next_available_col", column),
                     kw("assume_convex", flag(minimising_cost_)));
      // The component's columns and rows enter the model before the next
      // component asks for its first free column.
      call_method(adapter_.get(), "add_blocks", getattr(ctx, "function_blocks"));
      Ref cost = cost_series(ctx.get(), component);
      int is_vars = PyObject_IsInstance(cost.get(), global_attr("domain", "VariableSeries").get());
      check_status(is_vars);
      Ref entry;
      if (is_vars) {
        Ref pub = to_public_component(component);
        Ref variables = call_method(adapter_.get(), "to_variables", cost);
        entry = call(global("ComponentCost"), pub, variables);
      } else {
        entry = to_float_cost(cost.get(), component);
      }
      check_status(PyList_Append(tariff_costs.get(), entry.get()));
    });
    return tariff_costs;
  }

  Ref data_, variables_, adapter_;
  Ref data_series_;      // engine dataset -> (series, instants of the caller's keys)
  Ref variable_series_;  // engine dataset -> (VariableSeries, instants or None)
  bool minimising_cost_;
};

// --- add_to_highs_model / add_to_gurobi_model --------------------------------

class AddToModel : public TariffBody {
 public:
  AddToModel(PyObject* self, const char* adapter_name, PyObject* tariff_id, PyObject* start, PyObject* end,
             PyObject* data, PyObject* variables, PyObject* model, bool minimising_cost, bool use_cache)
      : TariffBody(self, tariff_id, start, end, use_cache),
        adapter_name_(adapter_name),
        data_(Ref::borrow(data)),
        variables_(Ref::borrow(variables)),
        model_(Ref::borrow(model)),
        minimising_cost_(minimising_cost) {}

  Step resume(PyObject* value) override {
    if (state_ == State::Started) {
      check_entry();
      state_ = State::AddingCost;
      // The adapter wraps the model when the coroutine runs, before any fetch.
      Ref adapter = call(global_attr("domain", adapter_name_), model_);
      return Step::wait(sibling(self_, "_add_tariff_cost_to_model", tariff_id_, start_, end_, data_,
                                variables_, adapter, kw("minimising_cost", flag(minimising_cost_)),
                                kw("use_cache", flag(use_cache_))));
    }
    if (value != Py_None && !PyList_CheckExact(value)) {
      PyErr_Format(PyExc_TypeError, "Expected %s, got %.200s", "list", Py_TYPE(value)->tp_name);
      throw PyError{};
    }
    return Step::done(Ref::borrow(value));
  }

  void for_each_ref(RefVisitor& v) override {
    visit_tariff(v);
    visit_all(v, data_, variables_, model_);
  }

 private:
  enum class State : uint8_t { Started, AddingCost };

  const char* adapter_name_;
  Ref data_, variables_, model_;
  bool minimising_cost_;
  State state_ = State::Started;
};

// --- the functions ------------------------------------------------------------

Ref start(Args& a, std::unique_ptr<CoroutineBody> body) {
  Ref name = check(PyUnicode_InternFromString(a.spec->name));
  Ref qualname = check(PyUnicode_FromFormat("LogicBindings.%s", a.spec->name));
  return make_coroutine(std::move(body), name.get(), qualname.get());
}

PyObject* get_input_datasets_impl(Args& a) {
  auto [tariff_id, start_time, end_time, use_cache] = a.unpack<4>();
  return start(a,
               std::make_unique<InputDatasets>(a.self, tariff_id, start_time, end_time, use_cache == Py_True))
      .release();
}

PyObject* fetch_holidays_impl(Args& a) {
  auto [components, start_time, end_time, use_cache] = a.unpack<4>();
  return start(a, std::make_unique<FetchHolidays>(a.self, components, start_time, end_time,
                                                  use_cache == Py_True))
      .release();
}

PyObject* get_active_components_impl(Args& a) {
  auto [tariff_id, start_time, end_time, use_cache] = a.unpack<4>();
  return start(a, std::make_unique<ActiveComponents>(a.self, tariff_id, start_time, end_time,
                                                     use_cache == Py_True))
      .release();
}

PyObject* calculate_cost_impl(Args& a) {
  auto [tariff_id, start_time, end_time, data, use_cache] = a.unpack<5>();
  return start(a, std::make_unique<CalculateCost>(a.self, tariff_id, start_time, end_time, data,
                                                  use_cache == Py_True))
      .release();
}

PyObject* add_tariff_cost_impl(Args& a) {
  auto [tariff_id, start_time, end_time, data, variables, adapter, minimising_cost, use_cache] =
      a.unpack<8>();
  return start(a, std::make_unique<AddTariffCost>(a.self, tariff_id, start_time, end_time, data, variables,
                                                  adapter, minimising_cost == Py_True, use_cache == Py_True))
      .release();
}

template <const char* Adapter>
PyObject* add_to_model_impl(Args& a) {
  auto [tariff_id, start_time, end_time, data, variables, model, minimising_cost, use_cache] = a.unpack<8>();
  return start(a,
               std::make_unique<AddToModel>(a.self, Adapter, tariff_id, start_time, end_time, data, variables,
                                            model, minimising_cost == Py_True, use_cache == Py_True))
      .release();
}
constexpr char kHighsAdapter[] = "HighsAdapter";
constexpr char kGurobiAdapter[] = "GurobiAdapter";

// Parameter tables.
constexpr const char* kUuid = "uuid.UUID";
constexpr const char* kDatetime = "datetime.datetime";
constexpr const char* kData = "dict[Dataset, dict[datetime.datetime, float]]";

Param tariff_id() { return {.name = "tariff_id", .annotation = kUuid}; }
Param start_time() { return {.name = "start_time", .annotation = kDatetime}; }
Param end_time() { return {.name = "end_time", .annotation = kDatetime}; }
Param data() { return {.name = "data", .annotation = kData, .kind = Kind::Dict}; }
Param variables(const char* annotation) {
  return {.name = "variables", .annotation = annotation, .kind = Kind::Dict};
}
Param flag_param(const char* name, bool required) {
  return {.name = name,
          .annotation = "bool",
          .kind = Kind::Bool,
          .default_expr = required ? nullptr : "True",
          .kw_only = true};
}

std::vector<Param> model_params(const char* variables_annotation, const char* model_annotation) {
  return {tariff_id(),
          start_time(),
          end_time(),
          data(),
          variables(variables_annotation),
          {.name = "model", .annotation = model_annotation},
          flag_param("minimising_cost", false),
          flag_param("use_cache", false)};
}

// In the order the class lists them.
FunctionSpec g_specs[] = {
    {.name = "get_input_datasets",
     .impl = get_input_datasets_impl,
     .params = {tariff_id(), start_time(), end_time(), flag_param("use_cache", false)},
     .returns = "list[Dataset]",
     .binding = Binding::Method,
     .self_type = &logic_bindings_type},
    {.name = "_fetch_holidays",
     .impl = fetch_holidays_impl,
     .params = {{.name = "components", .annotation = "list[domain.TariffComponent]", .kind = Kind::List},
                start_time(),
                end_time(),
                flag_param("use_cache", true)},
     .returns = "list[domain.HolidayOccurrence]",
     .binding = Binding::Method,
     .self_type = &logic_bindings_type},
    {.name = "_get_active_components",
     .impl = get_active_components_impl,
     .params = {tariff_id(), start_time(), end_time(), flag_param("use_cache", true)},
     .returns = "list[domain.TariffComponent]",
     .binding = Binding::Method,
     .self_type = &logic_bindings_type},
    {.name = "calculate_cost",
     .impl = calculate_cost_impl,
     .params = {tariff_id(), start_time(), end_time(), data(), flag_param("use_cache", false)},
     .returns = "list[ComponentCost[float]]",
     .binding = Binding::Method,
     .self_type = &logic_bindings_type},
    {.name = "_add_tariff_cost_to_model",
     .impl = add_tariff_cost_impl,
     .params = {tariff_id(),
                start_time(),
                end_time(),
                data(),
                variables("dict[Dataset, dict[datetime.datetime, Variable]]"),
                {.name = "adapter", .annotation = "domain.SolverAdapter[Variable]"},
                flag_param("minimising_cost", true),
                flag_param("use_cache", true)},
     .returns = "list[ComponentCost[Variable] | ComponentCost[float]]",
     .binding = Binding::Method,
     .self_type = &logic_bindings_type},
    {.name = "add_to_highs_model",
     .impl = add_to_model_impl<kHighsAdapter>,
     .params =
         model_params("dict[Dataset, dict[datetime.datetime, highspy.highs.highs_var]]", "highspy.Highs"),
     .returns = "list[ComponentCost[highspy.highs.highs_var] | ComponentCost[float]]",
     .binding = Binding::Method,
     .self_type = &logic_bindings_type},
    {.name = "add_to_gurobi_model",
     .impl = add_to_model_impl<kGurobiAdapter>,
     .params = model_params("dict[Dataset, dict[datetime.datetime, Var]]", "Model"),
     .returns = "list[ComponentCost[Var] | ComponentCost[float]]",
     .binding = Binding::Method,
     .self_type = &logic_bindings_type},
};

}  // namespace

std::span<FunctionSpec> coroutine_specs() { return g_specs; }

}  // namespace zz::logic
