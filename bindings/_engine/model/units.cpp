// Units of tariff series and levels, and the constant tables over them.
#include "_engine/definitions.h"
#include "_engine/engine.h"
#include "_engine/model/model_builder.h"
#include "_engine/state.h"
#include "common/call.h"

namespace zz::engine {
namespace {

using namespace model;

// True when `self` is in the module table `table` or equals one of the
// named members of Unit (all read from the namespace at each call).
PyObject* unit_in(PyObject* self, Name& table, std::initializer_list<Name*> members) {
  // Our own reference keeps the table alive during the lookup, whose hashing and comparing can run
  // Python code.
  Ref t = Ref::borrow(global(table));
  // The result is 1, 0 or -1; check_status must see it before it is read as a truth value, since
  // -1 (a failed hash or comparison) would count as true.
  int in = PySequence_Contains(t.get(), self);
  check_status(in);
  if (in) Py_RETURN_TRUE;
  Ref unit = Ref::borrow(global(names::Unit));
  for (Name* name : members) {
    Ref m = attr(unit.get(), *name);
    // Identity settles the usual case of an enum member without a comparison; only another object
    // goes through ==, which may fail with -1.
    int eq = m.get() == self ? 1 : PyObject_RichCompareBool(self, m.get(), Py_EQ);
    check_status(eq);
    if (eq) Py_RETURN_TRUE;
  }
  Py_RETURN_FALSE;
}

PyObject* is_amount(Args& a) { return unit_in(a.self, names::CURRENCIES, {&names::KWH, &names::HOURS}); }

FunctionSpec kIsAmount{.name = "is_amount", .impl = is_amount, .returns = "bool", .binding = Binding::Method};

// With the members listed in define_Unit, is_amount holds for five and is_rate for the other ten,
// never both. A new member answers False to both until it is added to a table or a list here.
PyObject* is_rate(Args& a) {
  return unit_in(a.self, names::RATE_UNITS, {&names::KW, &names::A, &names::KV, &names::PERCENT});
}

FunctionSpec kIsRate{.name = "is_rate", .impl = is_rate, .returns = "bool", .binding = Binding::Method};

// Members of Unit by name, as new references.
std::vector<Ref> unit_members(PyObject* d, std::initializer_list<const char*> names) {
  // A bare pointer: it relies on the namespace `d` holding Unit for the length of the loop.
  PyObject* unit = lookup_global(d, "Unit").get();
  std::vector<Ref> out;
  for (const char* n : names) out.push_back(getattr(unit, n));
  return out;
}

void literal_of_units(PyObject* d, const char* name, std::initializer_list<const char*> members) {
  return bind(d, name, subscript(lookup_global(d, "Literal").get(), unit_members(d, members)));
}

// frozenset(get_args(alias))
void rates_of(PyObject* d, const char* name, const char* alias) {
  // The members are taken from the alias itself, so the Literal and its frozenset cannot list
  // different units.
  Ref args = call(lookup_global(d, "get_args").get(), lookup_global(d, alias).get());
  return bind(d, name, check(PyFrozenSet_New(args.get())));
}

}  // namespace

void define_Unit(PyObject* d) {
  // Each pair is the Python name and the value. The values of the rates follow the pattern
  // "<currency>_per_kWh" and "<currency>_per_kW", which define_CURRENCY_UNITS builds again to find
  // them.
  return define_enum(d, EnumSpec{.name = "Unit",
                                 .members = {{"A", "A"},
                                             {"KV", "kV"},
                                             {"KW", "kW"},
                                             {"KWH", "kWh"},
                                             {"HOURS", "hours"},
                                             {"SEK", "SEK"},
                                             {"NOK", "NOK"},
                                             {"EUR", "EUR"},
                                             {"SEK_PER_KWH", "SEK_per_kWh"},
                                             {"SEK_PER_KW", "SEK_per_kW"},
                                             {"NOK_PER_KWH", "NOK_per_kWh"},
                                             {"NOK_PER_KW", "NOK_per_kW"},
                                             {"EUR_PER_KWH", "EUR_per_kWh"},
                                             {"EUR_PER_KW", "EUR_per_kW"},
                                             {"PERCENT", "%"}},
                                 .body = {method(kIsAmount), method(kIsRate)}});
}

void define_CURRENCIES(PyObject* d) {
  // A set display, made frozen: the iteration order is the set's.
  Ref s = check(PySet_New(nullptr));
  for (const Ref& m : unit_members(d, {"SEK", "NOK", "EUR"})) check_status(PySet_Add(s.get(), m.get()));
  return bind(d, "CURRENCIES", check(PyFrozenSet_New(s.get())));
}

void define_EnergyRateUnit(PyObject* d) {
  return literal_of_units(d, "EnergyRateUnit", {"SEK_PER_KWH", "NOK_PER_KWH", "EUR_PER_KWH"});
}

void define_PowerRateUnit(PyObject* d) {
  return literal_of_units(d, "PowerRateUnit", {"SEK_PER_KW", "NOK_PER_KW", "EUR_PER_KW"});
}

void define_CURRENCY_UNITS(PyObject* d) {
  PyObject* unit = lookup_global(d, "Unit").get();
  Ref table = check(PyDict_New()), it = check(PyObject_GetIter(lookup_global(d, "CURRENCIES").get()));
  // PyIter_Next returns NULL both at the end and on an error, so the loop ends either way and the
  // check after it tells the two apart.
  while (Ref c{PyIter_Next(it.get())}) {
    Ref text = getattr(c, "value");
    // For SEK the texts are "SEK_per_kWh" and "SEK_per_kW"; calling Unit with them finds the
    // members by value, so a currency without both rates stops the loading with an error.
    Ref energy_text = check(PyUnicode_FromFormat("%U_per_kWh", text.get()));
    Ref power_text = check(PyUnicode_FromFormat("%U_per_kW", text.get()));
    Ref energy = call(unit, energy_text), power = call(unit, power_text);
    // The order is fixed as energy rate first, power rate second; readers of the table unpack it
    // by position.
    Ref pair = tuple({energy.get(), power.get()});
    check_status(PyDict_SetItem(table.get(), c.get(), pair.get()));
  }
  if (PyErr_Occurred()) throw PyError{};
  return bind(d, "CURRENCY_UNITS", table);
}

void define__ENERGY_RATES(PyObject* d) { return rates_of(d, "_ENERGY_RATES", "EnergyRateUnit"); }

void define__POWER_RATES(PyObject* d) { return rates_of(d, "_POWER_RATES", "PowerRateUnit"); }

void define_RATE_UNITS(PyObject* d) {
  // The union of two frozensets is again a frozenset, here of three energy and three power rates.
  // Both operands must already be defined.
  return bind(
      d, "RATE_UNITS",
      check(PyNumber_Or(lookup_global(d, "_ENERGY_RATES").get(), lookup_global(d, "_POWER_RATES").get())));
}

}  // namespace zz::engine
