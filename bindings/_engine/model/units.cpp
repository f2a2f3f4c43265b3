// Units of tariff series and levels, and the constant tables over them.
#include "_engine/definitions.h"
#include "_engine/engine.h"
#include "_engine/model/model_builder.h"
#include "_engine/model/names.h"
#include "common/call.h"

namespace zz::engine {
namespace {

using namespace model;

// True when `self` is in the module table `table` or equals one of the
// named members of Unit (all read from the namespace at each call).
PyObject* unit_in(PyObject* self, Name& table, std::initializer_list<Name*> members) {
  PyObject* d = module_dict();
  Ref t = item(d, table);
  if (!t) return nullptr;
  int in = PySequence_Contains(t.get(), self);
  if (in < 0) return nullptr;
  if (in) Py_RETURN_TRUE;
  Ref unit = item(d, ZZ_NAME("Unit"));
  if (!unit) return nullptr;
  for (Name* name : members) {
    Ref m = attr(unit.get(), *name);
    if (!m) return nullptr;
    int eq = m.get() == self ? 1 : PyObject_RichCompareBool(self, m.get(), Py_EQ);
    if (eq < 0) return nullptr;
    if (eq) Py_RETURN_TRUE;
  }
  Py_RETURN_FALSE;
}

PyObject* is_amount(Args& a) {
  return unit_in(a.self, ZZ_NAME("CURRENCIES"), {&ZZ_NAME("KWH"), &ZZ_NAME("HOURS")});
}
PyObject* is_rate(Args& a) {
  return unit_in(a.self, ZZ_NAME("RATE_UNITS"),
                 {&ZZ_NAME("KW"), &ZZ_NAME("A"), &ZZ_NAME("KV"), &ZZ_NAME("PERCENT")});
}

FunctionSpec kIsAmount{.name = "is_amount", .impl = is_amount, .returns = "bool", .binding = Binding::Method};
FunctionSpec kIsRate{.name = "is_rate", .impl = is_rate, .returns = "bool", .binding = Binding::Method};

// Members of Unit by name, as a list of new references.
bool unit_members(PyObject* d, std::initializer_list<const char*> names, std::vector<Ref>& out) {
  Ref unit = lookup(d, "Unit");
  if (!unit) return false;
  for (const char* n : names) {
    Ref m = getattr(unit, n);
    if (!m) return false;
    out.push_back(std::move(m));
  }
  return true;
}

bool literal_of_units(PyObject* d, const char* name, std::initializer_list<const char*> members) {
  std::vector<Ref> args;
  if (!unit_members(d, members, args)) return false;
  Ref literal = lookup(d, "Literal");
  return literal && bind(d, name, subscript(literal.get(), args));
}

// frozenset(get_args(alias))
bool rates_of(PyObject* d, const char* name, const char* alias) {
  Ref get_args = lookup(d, "get_args"), a = lookup(d, alias);
  if (!get_args || !a) return false;
  Ref args = call(get_args, a);
  return args && bind(d, name, Ref(PyFrozenSet_New(args.get())));
}

}  // namespace

bool define_Unit(PyObject* d) {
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

bool define_CURRENCIES(PyObject* d) {
  std::vector<Ref> members;
  if (!unit_members(d, {"SEK", "NOK", "EUR"}, members)) return false;
  // A set display, made frozen: the iteration order is the set's.
  Ref s(PySet_New(nullptr));
  if (!s) return false;
  for (const Ref& m : members)
    if (PySet_Add(s.get(), m.get()) < 0) return false;
  return bind(d, "CURRENCIES", Ref(PyFrozenSet_New(s.get())));
}

bool define_EnergyRateUnit(PyObject* d) {
  return literal_of_units(d, "EnergyRateUnit", {"SEK_PER_KWH", "NOK_PER_KWH", "EUR_PER_KWH"});
}

bool define_PowerRateUnit(PyObject* d) {
  return literal_of_units(d, "PowerRateUnit", {"SEK_PER_KW", "NOK_PER_KW", "EUR_PER_KW"});
}

bool define_CURRENCY_UNITS(PyObject* d) {
  Ref currencies = lookup(d, "CURRENCIES"), unit = lookup(d, "Unit");
  if (!currencies || !unit) return false;
  Ref table(PyDict_New()), it(PyObject_GetIter(currencies.get()));
  if (!table || !it) return false;
  while (Ref c{PyIter_Next(it.get())}) {
    Ref text = getattr(c, "value");
    if (!text) return false;
    Ref energy_text(PyUnicode_FromFormat("%U_per_kWh", text.get()));
    Ref power_text(PyUnicode_FromFormat("%U_per_kW", text.get()));
    if (!energy_text || !power_text) return false;
    Ref energy = call(unit, energy_text), power = call(unit, power_text);
    if (!energy || !power) return false;
    Ref pair = tuple({energy.get(), power.get()});
    if (!pair || PyDict_SetItem(table.get(), c.get(), pair.get()) < 0) return false;
  }
  if (PyErr_Occurred()) return false;
  return bind(d, "CURRENCY_UNITS", table);
}

bool define__ENERGY_RATES(PyObject* d) { return rates_of(d, "_ENERGY_RATES", "EnergyRateUnit"); }

bool define__POWER_RATES(PyObject* d) { return rates_of(d, "_POWER_RATES", "PowerRateUnit"); }

bool define_RATE_UNITS(PyObject* d) {
  Ref e = lookup(d, "_ENERGY_RATES"), p = lookup(d, "_POWER_RATES");
  if (!e || !p) return false;
  return bind(d, "RATE_UNITS", Ref(PyNumber_Or(e.get(), p.get())));
}

}  // namespace zz::engine
