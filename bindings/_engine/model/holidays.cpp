// Public holidays and their occurrences.
#include "_engine/definitions.h"
#include "_engine/model/model_builder.h"

namespace zz::engine {

using namespace model;

// EnumSpec's default base applies, so StrEnum must be in `d` before this runs. Members are then
// real str objects: Holiday("no/langfredag") gives NO_LANGFREDAG, and that member equals the plain
// text.
void define_Holiday(PyObject* d) {
  // Table order is iteration order, but sorting members compares their texts, so
  // "no/andre_juledag" sorts before "no/langfredag" although it stands later here. Values must
  // stay distinct, because enum turns a second name with a used value into an alias that iteration
  // skips.
  return define_enum(d, EnumSpec{.name = "Holiday",
                                 .members = {
                                     {"NO_FORSTE_NYTTARSDAG", "no/forste_nyttarsdag"},
                                     {"NO_SKJARTORSDAG", "no/skjartorsdag"},
                                     {"NO_LANGFREDAG", "no/langfredag"},
                                     {"NO_FORSTE_PASKEDAG", "no/forste_paskedag"},
                                     {"NO_ANDRE_PASKEDAG", "no/andre_paskedag"},
                                     {"NO_ARBEIDERNES_DAG", "no/arbeidernes_dag"},
                                     {"NO_KRISTI_HIMMELFARTSDAG", "no/kristi_himmelfartsdag"},
                                     {"NO_GRUNNLOVSDAG", "no/grunnlovsdag"},
                                     {"NO_FORSTE_PINSEDAG", "no/forste_pinsedag"},
                                     {"NO_ANDRE_PINSEDAG", "no/andre_pinsedag"},
                                     {"NO_FORSTE_JULEDAG", "no/forste_juledag"},
                                     {"NO_ANDRE_JULEDAG", "no/andre_juledag"},
                                     {"SE_NYARSDAGEN", "se/nyarsdagen"},
                                     {"SE_TRETTONDAGSAFTON", "se/trettondagsafton"},
                                     {"SE_TRETTONDEDAG_JUL", "se/trettondedag_jul"},
                                     {"SE_SKARTORSDAGEN", "se/skartorsdagen"},
                                     {"SE_LANGFREDAGEN", "se/langfredagen"},
                                     {"SE_PASKAFTON", "se/paskafton"},
                                     {"SE_PASKDAGEN", "se/paskdagen"},
                                     {"SE_ANNANDAG_PASK", "se/annandag_pask"},
                                     {"SE_FORSTA_MAJ", "se/forsta_maj"},
                                     {"SE_KRISTI_HIMMELSFARD", "se/kristi_himmelsfard"},
                                     {"SE_PINGSTAFTON", "se/pingstafton"},
                                     {"SE_NATIONALDAGEN", "se/nationaldagen"},
                                     {"SE_MIDSOMMARAFTON", "se/midsommarafton"},
                                     {"SE_ALLHELGONAAFTON", "se/allhelgonaafton"},
                                     {"SE_JULAFTON", "se/julafton"},
                                     {"SE_JULDAGEN", "se/juldagen"},
                                     {"SE_ANNANDAG_JUL", "se/annandag_jul"},
                                     {"SE_NYARSAFTON", "se/nyarsafton"},
                                 }});
}

// With BaseModel as its one base, this class also gets the plain __getattr__ that make_class
// installs on data models. `frozen` makes pydantic refuse assignment to fields and generate a
// __hash__ from them, so occurrences can go into sets as long as the field values are hashable.
void define_HolidayOccurrence(PyObject* d) {
  // None of the fields has a default, so a caller must give all three. The annotations are text
  // that pydantic resolves by name, so Holiday should be bound in the module first for the model
  // to be complete when it is made. `timezone` is a plain str here, not the Timezone alias that
  // TariffComponent uses.
  return define_class(d, ClassSpec{.name = "HolidayOccurrence",
                                   .bases = {"BaseModel"},
                                   .body = {
                                       config("typing.ClassVar[ConfigDict]", {{"frozen", true}}),
                                       field("date", "datetime.date"),
                                       field("holiday", "Holiday"),
                                       field("timezone", "str"),
                                   }});
}

}  // namespace zz::engine
