// Metadata of a dataset: one Feature per column (position, name, type,
// activity, role flags, statistics) and the DataSchema that orders them,
// keeps the roles consistent and writes itself as a dictionary or JSON.
#include <tarsic_tk/files.hpp>
#include <tarsic_tk/names.hpp>
#include <tarsic_tk/toolkit.hpp>

#include <string>
#include <vector>

namespace py = pybind11;
namespace tk = tarsic::tk;

namespace {

using tk::arg;
using tk::Type;

// Module-lifetime references, never released (the interpreter outlives them).
py::handle g_numerical, g_categorical, g_mixed, g_regression, g_classification;
// Filled at the end of build_feature and called by new_feature, so the Feature class has to be
// built before the first DataSchema is constructed.
py::handle g_feature_cls;

// ---------------------------------------------------------------- Feature fields

const char* const kFeatureFields[] = {"_Feature__id",        "_Feature__name",
                                      "_Feature__type",      "_Feature__active",
                                      "_Feature__target",    "_Feature__sample_weight",
                                      "_Feature__prediction", "_Feature__prediction_proba",
                                      "_Feature__statistics"};
// Runs in step with kFeatureFields: entry i is the constructor keyword and dictionary key of field
// i. The statistics stay last because to_dict copies the first 8 entries and adds the ninth on
// request.
const char* const kFeatureKeys[] = {"id",     "name",          "type",       "active",          "target",
                                    "sample_weight", "prediction", "prediction_proba", "statistics"};

// Fields are addressed by the spelling Python gives a class's double-underscore attributes, so
// `__id` of Feature is read as `_Feature__id`. Plain `__id` would not find them from here.
py::object fget(py::handle f, const char* field) { return f.attr(field); }
void fset(py::handle f, const char* field, py::object v) { py::setattr(f, field, std::move(v)); }
// Python truthiness rather than a cast to bool, so a flag stored as 1 counts as set and one stored
// as None as unset.
bool truth(py::handle v) { return PyObject_IsTrue(v.ptr()) == 1; }

// Reads the stored fields directly, whereas the Python method of the same name asks the object's
// predicates. A new role flag has to be added to both lists, or the schema's queries and
// Feature.is_feature would disagree.
bool is_feature(py::handle f) {
  if (!truth(fget(f, "_Feature__active"))) return false;
  for (const char* role : {"_Feature__target", "_Feature__prediction_proba", "_Feature__prediction",
                           "_Feature__sample_weight"})
    if (truth(fget(f, role))) return false;
  return true;
}

py::object none() { return py::none(); }

// ---------------------------------------------------------------- schema fields

const char* const SF_NAME = "_DataSchema__name";
const char* const SF_DESC = "_DataSchema__description";
const char* const SF_TAGS = "_DataSchema__tags";
const char* const SF_VERSION = "_DataSchema__version";
const char* const SF_FEATURES = "_DataSchema__features";
// The four role fields hold a column name or None, not the Feature. The same fact is also kept as
// a flag on the Feature itself, and set_role updates both sides together.
const char* const SF_TARGET = "_DataSchema__target_feature";
const char* const SF_WEIGHT = "_DataSchema__sample_weight_feature";
const char* const SF_PRED = "_DataSchema__prediction_feature";
const char* const SF_PROBA = "_DataSchema__prediction_proba_feature";
const char* const SF_TASK = "_DataSchema__task_type";
// The index fields are stored as they are passed in, with no check against the number of rows or
// against one another.
const char* const SF_TRAIN = "_DataSchema__raw_train_idx";
const char* const SF_TEST = "_DataSchema__raw_test_idx";
const char* const SF_INACTIVE = "_DataSchema__inactive_sample_idx";
const char* const SF_INACTIVE_TRAIN = "_DataSchema__inactive_sample_idx_train";
const char* const SF_INACTIVE_TEST = "_DataSchema__inactive_sample_idx_test";

// Wraps the stored dictionary without copying it, so a change made through the result is a change
// to the schema.
py::dict features_of(py::handle s) { return s.attr(SF_FEATURES); }

// Compares name by name, so the cost grows with the number of columns. The names gathered on the
// way are used just for the error text when nothing matches.
void validate_name(py::handle s, py::handle name) {
  py::list names;
  for (auto kv : features_of(s)) {
    if (py::reinterpret_borrow<py::object>(kv.first).equal(name)) return;
    names.append(kv.first);
  }
  throw py::value_error("Invalid feature name: " + py::repr(name).cast<std::string>() +
                        " is not a column of the dataset, whose columns are " + tk::names_text(names, 20) + ".");
}

// get_feature(name): typed as text, validated, the stored object itself.
py::object get_feature(py::handle s, py::handle name) {
  tk::check_type(name, "name", Type::Str);
  // Has to come before the lookup: an unknown name then gives the ValueError that lists the
  // columns instead of a bare KeyError from the dictionary.
  validate_name(s, name);
  return features_of(s)[name];
}

// What differs between the four roles, kept as data so that set_role can serve them all. The
// method names are called on the Feature through Python, so they have to match those registered in
// build_feature.
struct Role {
  const char* word;        // role word of the messages
  const char* field;       // schema field holding the column name
  const char* flag;        // Feature field of the flag
  const char* set_as;      // Feature method taking the role
  const char* remove_as;   // Feature method releasing it
  // The role's own word is absent, which lets a column be given the role it already holds. The
  // order decides which conflict is reported when a column carries several other flags.
  const char* checks[3];   // role words tested first, in order
};

// set_role recognises the target by the address of this object, so it must be passed by reference
// or pointer; a copy would skip the update of the task type.
const Role kTarget{"target", SF_TARGET, "_Feature__target", "set_as_target", "remove_as_target",
                   {"prediction", "prediction_proba", "sample_weight"}};
const Role kWeight{"sample_weight", SF_WEIGHT, "_Feature__sample_weight", "set_as_sample_weight",
                   "remove_as_sample_weight", {"prediction", "prediction_proba", "target"}};
const Role kPred{"prediction", SF_PRED, "_Feature__prediction", "set_as_prediction", "remove_as_prediction",
                 {"sample_weight", "prediction_proba", "target"}};
const Role kProba{"prediction_proba", SF_PROBA, "_Feature__prediction_proba", "set_as_prediction_proba",
                  "remove_as_prediction_proba", {"prediction", "sample_weight", "target"}};

// Words other than the first three fall through to the last predicate, so a further role word
// needs its own branch here.
const char* predicate_of(const std::string& word) {
  if (word == "target") return "is_target";
  if (word == "sample_weight") return "is_sample_weight";
  if (word == "prediction") return "is_prediction";
  return "is_prediction_proba";
}

// A refused call changes nothing: the name and the conflicts are checked
// before the current holder is released.
void set_role(py::handle s, const Role& r, py::handle feature) {
  // None is a valid request: it skips the checks, releases the current holder and stops there.
  tk::check_type(feature, "feature", Type::Str, true);
  py::object target_feature;
  if (!feature.is_none()) {
    target_feature = get_feature(s, feature);
    for (const char* h : r.checks) {
      if (truth(target_feature.attr(predicate_of(h))())) {
        std::string w = h;
        throw py::value_error("This feature is already assigned to be " + w + ".Please reset " + w +
                              " to be None or another feature before setting it as " + r.word + " feature.");
      }
    }
  }
  // Moving the target from y to z clears y's flag, sets the field to None, flags z and stores "z".
  // The release comes before the assignment because both may concern the same column: in the
  // opposite order, setting y again would end with its flag cleared.
  py::object holder = s.attr(r.field);
  if (!holder.is_none()) {
    // Releasing clears the role flag but leaves the column active, so a former holder with no
    // other role turns up among the model features again.
    get_feature(s, holder).attr(r.remove_as)();
    py::setattr(s, r.field, py::none());
  }
  // Releasing the target this way keeps the task type that was derived from it.
  if (feature.is_none()) return;
  // Taking a role also activates the column, so a column that had been deactivated comes back into
  // use here.
  target_feature.attr(r.set_as)();
  py::setattr(s, r.field, feature);
  // The task type follows the target's column type: numerical gives regression, categorical gives
  // classification. A mixed target leaves the previous task type in place, and the other three
  // roles do not touch it.
  if (&r == &kTarget) {
    py::object type = target_feature.attr("_Feature__type");
    if (type.equal(g_numerical))
      py::setattr(s, SF_TASK, g_regression);
    else if (type.equal(g_categorical))
      py::setattr(s, SF_TASK, g_classification);
  }
}

// Goes through the class's constructor, so keywords left out take the defaults declared there:
// active, no role and no statistics.
py::object new_feature(py::dict kwargs) { return g_feature_cls(**kwargs); }

// Rebuilds the features and the role fields from a dictionary of column name to Feature keywords.
// The roles come from the flags inside the entries and bypass set_role, so the task type given to
// the constructor stays as it is.
void init_from_dict(py::handle s, py::handle features) {
  py::dict out;
  // The attribute and `out` are the same dictionary, so the entries inserted below land in the
  // schema directly.
  py::setattr(s, SF_FEATURES, out);
  for (const char* f : {SF_TARGET, SF_WEIGHT, SF_PRED, SF_PROBA}) py::setattr(s, f, py::none());
  for (auto kv : py::reinterpret_borrow<py::dict>(features)) {
    py::object key = py::reinterpret_borrow<py::object>(kv.first);
    py::object entry = py::reinterpret_borrow<py::object>(kv.second);
    // Each entry must carry all four role keys, since a missing one raises here. If several
    // entries are flagged for a role, the last one in dictionary order supplies the field.
    if (truth(entry[py::str("sample_weight")])) py::setattr(s, SF_WEIGHT, key);
    if (truth(entry[py::str("target")])) py::setattr(s, SF_TARGET, key);
    if (truth(entry[py::str("prediction")])) py::setattr(s, SF_PRED, key);
    if (truth(entry[py::str("prediction_proba")])) py::setattr(s, SF_PROBA, key);
    py::dict kw;
    // Copies the pairs into a dictionary of its own, which is what the keyword call needs; the
    // entry itself can be any mapping with `items()`.
    for (auto item : entry.attr("items")()) kw[item[py::int_(0)]] = item[py::int_(1)];
    // Lookups go by this key; the Feature's own name comes from the entry, and the two are not
    // compared.
    out[key] = new_feature(kw);
  }
}

void init_from_scratch(py::handle s, py::handle names, py::handle types) {
  // Both checks have to precede the borrows below, because reinterpret_borrow takes the object for
  // a list without looking.
  tk::check_type(names, "feature_names", Type::List);
  tk::check_type(types, "feature_types", Type::List);
  py::list n = py::reinterpret_borrow<py::list>(names), t = py::reinterpret_borrow<py::list>(types);
  // A repeated column name would silently drop a feature: refuse it.
  py::set seen;
  for (auto name : n) {
    if (seen.contains(name))
      throw py::value_error("Duplicate feature name " + py::repr(name).cast<std::string>() +
                            ": every column needs its own name");
    seen.add(name);
  }
  py::dict out;
  py::setattr(s, SF_FEATURES, out);
  for (const char* f : {SF_TARGET, SF_WEIGHT, SF_PRED, SF_PROBA}) py::setattr(s, f, py::none());
  // The shorter list sets the number of features. With names a, b, c and two types, a and b are
  // created, and the call then fails with a ValueError because the last name, c, is not a column.
  // With more types than names the surplus types are ignored.
  std::size_t k = std::min(n.size(), t.size());
  for (std::size_t i = 0; i < k; ++i) {
    py::dict kw;
    // The id is the position in the name list, from 0, and is not renumbered when columns are
    // deactivated.
    kw["id"] = py::int_(i);
    kw["name"] = n[i];
    kw["type"] = t[i];
    out[n[i]] = new_feature(kw);
  }
  // An empty list has no last name to become the target. Without this test `n.size() - 1` would
  // wrap round to a huge unsigned index.
  if (n.size() == 0) {
    PyErr_SetString(PyExc_IndexError, "list index out of range");
    throw py::error_already_set();
  }
  // Going through set_role also derives the task type, so for a numerical or categorical last
  // column it replaces a `task_type` passed to the constructor.
  set_role(s, kTarget, n[n.size() - 1]);
}

// Python dictionaries keep insertion order, so this is the order in which the features were added,
// and all_types lines up with it entry by entry.
py::list all_names(py::handle s) {
  py::list out;
  for (auto kv : features_of(s)) out.append(kv.first);
  return out;
}

py::list all_types(py::handle s) {
  py::list out;
  for (auto kv : features_of(s)) out.append(fget(kv.second, "_Feature__type"));
  return out;
}

// Model features (active, no role), as names, ids or types.
py::list model_features(py::handle s, int what, py::object type = py::object()) {
  // `what` is 0 for names, 1 for ids and any other value for types. The three forms walk the same
  // features in the same order, so their entries correspond. With a (id 0), b (id 1, inactive), c
  // (id 2) and a target y, the names are a, c and the ids 0, 2: ids are column positions, not
  // positions in this list.
  py::list out;
  for (auto kv : features_of(s)) {
    if (!is_feature(kv.second)) continue;
    // A default-constructed object holds no pointer and tests false, which means no filter on the
    // type.
    if (type && !fget(kv.second, "_Feature__type").equal(type)) continue;
    if (what == 0) out.append(kv.first);
    else if (what == 1) out.append(fget(kv.second, "_Feature__id"));
    else out.append(fget(kv.second, "_Feature__type"));
  }
  return out;
}

py::dict features_to_dict(py::handle s) {
  py::dict out;
  // Called without an argument, to_dict gives its light form, so the statistics are not part of
  // the schema's dictionary or of the text made from it.
  for (auto kv : features_of(s)) out[kv.first] = py::reinterpret_borrow<py::object>(kv.second).attr("to_dict")();
  return out;
}

// Each key is also a keyword of the DataSchema constructor, because from_json passes the whole
// document back as keywords. A key added here needs a matching argument there. The two lists
// feature_names and feature_types are for readers: on the way back `features` is present and takes
// precedence.
py::dict schema_to_dict(py::handle s) {
  py::dict d;
  d["name"] = s.attr(SF_NAME);
  d["description"] = s.attr(SF_DESC);
  d["tags"] = s.attr(SF_TAGS);
  d["version"] = s.attr(SF_VERSION);
  d["features"] = features_to_dict(s);
  d["feature_names"] = all_names(s);
  d["feature_types"] = all_types(s);
  // The stored objects go in uncopied, so changing an index list in the returned dictionary
  // changes the schema as well.
  d["train_idx"] = s.attr(SF_TRAIN);
  d["test_idx"] = s.attr(SF_TEST);
  d["inactive_sample_idx"] = s.attr(SF_INACTIVE);
  d["inactive_sample_idx_train"] = s.attr(SF_INACTIVE_TRAIN);
  d["inactive_sample_idx_test"] = s.attr(SF_INACTIVE_TEST);
  d["task_type"] = s.attr(SF_TASK);
  return d;
}

void build_feature(py::module_& m) {
  py::object Dict = tk::lookup("typing.Dict");
  py::object boolean = tk::lookup("builtins.bool");
  py::object dict_t = tk::lookup("builtins.dict");
  tk::Class c(m, "Feature");
  c.doc(
      "Metadata of one column: position, name, type, activity, role flags and statistics.\n\n"
      "Parameters\n----------\n"
      "id : int\n    The column's position, from 0.\n"
      "name : str\n    The column's name.\n"
      "type : str\n    The column's type ('numerical', 'categorical' or 'mixed').\n"
      "active : bool, default True\n    Whether the column takes part in modelling.\n"
      "target, sample_weight, prediction, prediction_proba : bool, default False\n"
      "    The role flags.\n"
      "statistics : dict, optional\n    Summary statistics of the column.");
  // The argument names must equal the entries of kFeatureKeys, which the body uses to fetch them.
  c.def("__init__",
        {arg("id").typed(Type::Int), arg("name").typed(Type::Str), arg("type").typed(Type::Str),
         arg("active", true).annot(boolean), arg("target", false).annot(boolean),
         arg("sample_weight", false).annot(boolean), arg("prediction", false).annot(boolean),
         arg("prediction_proba", false).annot(boolean), arg("statistics", none()).annot(Dict).typed(Type::Dict)},
        [](tk::Call& call) -> py::object {
          py::object self = call.self();
          // 9 is the length of both tables and has to grow with them when a field is added.
          for (int i = 0; i < 9; ++i) fset(self, kFeatureFields[i], call[kFeatureKeys[i]]);
          return none();
        });
  c.property("id", [](tk::Call& c) -> py::object { return fget(c.self(), "_Feature__id"); }, nullptr, "The column's position.");
  c.property("type", [](tk::Call& c) -> py::object { return fget(c.self(), "_Feature__type"); }, nullptr, "The column's type.");
  c.property("name", [](tk::Call& c) -> py::object { return fget(c.self(), "_Feature__name"); }, nullptr, "The column's name.");
  c.property("statistics", [](tk::Call& c) -> py::object { return fget(c.self(), "_Feature__statistics"); }, nullptr,
             "The column's statistics, None until set.");
  // The inner lambda runs long after this function has returned, so it captures the field name by
  // value; the pointer stays valid because it refers to a string literal.
  auto flag = [&](const char* name, const char* field, const char* doc) {
    c.def(name, {}, [field](tk::Call& c) -> py::object { return fget(c.self(), field); }, doc, boolean);
  };
  flag("is_active", "_Feature__active", "Whether the column takes part in modelling.");
  flag("is_sample_weight", "_Feature__sample_weight", "Whether the column holds sample weights.");
  flag("is_prediction", "_Feature__prediction", "Whether the column holds a model's predictions.");
  flag("is_prediction_proba", "_Feature__prediction_proba", "Whether the column holds predicted probabilities.");
  flag("is_target", "_Feature__target", "Whether the column is the target.");
  c.def("is_feature", {},
        [](tk::Call& c) -> py::object {
          // Asks the object's own methods, so a subclass that overrides one of the predicates
          // changes this answer too.
          py::object self = c.self();
          if (!truth(self.attr("is_active")())) return py::object(py::bool_(false));
          for (const char* p : {"is_target", "is_prediction_proba", "is_prediction", "is_sample_weight"})
            if (truth(self.attr(p)())) return py::object(py::bool_(false));
          return py::object(py::bool_(true));
        },
        "True exactly for an active column that plays no role.", boolean);
  // Captures the address of the global handle, which has static storage, and reads the constant
  // when the method is called.
  auto type_pred = [&](const char* name, py::handle* constant) {
    c.def(name, {}, [constant](tk::Call& c) -> py::object { return fget(c.self(), "_Feature__type").attr("__eq__")(*constant); },
          nullptr, boolean);
  };
  type_pred("is_numerical", &g_numerical);
  type_pred("is_categorical", &g_categorical);
  type_pred("is_mixed", &g_mixed);
  c.def("to_dict", {arg("light", true).annot(boolean)},
        [](tk::Call& c) -> py::object {
          py::object self = c.self();
          py::dict d;
          // Stops at 8, one short of the tables, so that statistics appear just when `light` is
          // false.
          for (int i = 0; i < 8; ++i) d[kFeatureKeys[i]] = fget(self, kFeatureFields[i]);
          if (!truth(c["light"])) d["statistics"] = fget(self, "_Feature__statistics");
          return py::object(d);
        },
        "The feature as a dictionary of its constructor's keywords; the light form\n"
        "(default) leaves out the statistics.",
        dict_t);
  // Registers a method without arguments that writes a fixed list of flags. The list is captured
  // by value, since the one passed in is gone when the method is called.
  auto setter = [&](const char* name, std::vector<std::pair<const char*, bool>> steps) {
    c.def(name, {}, [steps](tk::Call& c) -> py::object {
      py::object self = c.self();
      for (auto& [field, v] : steps) fset(self, field, py::bool_(v));
      return none();
    });
  };
  // These methods change the Feature alone: they neither look for a conflicting role nor update
  // the schema's role field. A role of a column in a schema is therefore changed through the
  // schema's setters, which do both.
  setter("set_as_target", {{"_Feature__active", true}, {"_Feature__target", true}});
  setter("remove_as_target", {{"_Feature__target", false}});
  setter("set_as_sample_weight", {{"_Feature__active", true}, {"_Feature__sample_weight", true}});
  setter("remove_as_sample_weight", {{"_Feature__sample_weight", false}});
  setter("set_as_prediction", {{"_Feature__active", true}, {"_Feature__prediction", true}});
  setter("remove_as_prediction", {{"_Feature__prediction", false}});
  setter("set_as_prediction_proba", {{"_Feature__active", true}, {"_Feature__prediction_proba", true}});
  setter("remove_as_prediction_proba", {{"_Feature__prediction_proba", false}});
  // Clears the four role flags and leaves the activity as it was.
  setter("remove_all_tags", {{"_Feature__target", false},
                             {"_Feature__sample_weight", false},
                             {"_Feature__prediction", false},
                             {"_Feature__prediction_proba", false}});
  setter("activate", {{"_Feature__active", true}});
  // Role flags survive deactivation, so an inactive target still answers is_target with true while
  // is_feature is false.
  setter("deactivate", {{"_Feature__active", false}});
  c.def("set_type", {arg("type_value").typed(Type::Str)},
        [](tk::Call& c) -> py::object {
          py::object t = c["type_value"];
          if (!t.equal(g_numerical) && !t.equal(g_categorical) && !t.equal(g_mixed))
            throw py::value_error("Invalid feature type, must be numerical or categorical");
          fset(c.self(), "_Feature__type", t);
          return none();
        },
        "Change the column's type to 'numerical', 'categorical' or 'mixed'.");
  c.def("set_statistics", {arg("statistics").annot(Dict).typed(Type::Dict)},
        [](tk::Call& c) -> py::object {
          // Keeps a reference, so later edits to the caller's dictionary show up in the feature.
          fset(c.self(), "_Feature__statistics", c["statistics"]);
          return none();
        },
        "Store the column's statistics dictionary as passed.");
  // Gives up ownership so that the class keeps this reference for good; an owning global would
  // drop it in a destructor that may run after the interpreter has shut down.
  g_feature_cls = c.finish().release();
}

void build_schema(py::module_& m) {
  tk::Class c(m, "DataSchema");
  c.doc(
      "Metadata of one dataset: name, description, tags, version, one Feature per\n"
      "column with the four role columns, the task type and the sample indices.\n\n"
      "Built from a features dictionary (its own dictionary layout) or from the column\n"
      "names and types, in which case the last column becomes the target.");
  // With `features` given, feature_names and feature_types are not used; without it, both lists
  // are needed.
  c.def("__init__",
        {arg("name", none()).typed(Type::Str), arg("description", none()).typed(Type::Str),
         arg("features", none()).typed(Type::Dict), arg("feature_names", none()).typed(Type::List),
         arg("feature_types", none()).typed(Type::List), arg("tags", none()).typed(Type::Dict),
         arg("train_idx", none()), arg("test_idx", none()), arg("inactive_sample_idx", none()),
         arg("inactive_sample_idx_train", none()), arg("inactive_sample_idx_test", none()),
         arg("task_type", none()).typed(Type::Str), arg("version", 1).typed(Type::Int)},
        [](tk::Call& call) -> py::object {
          py::object self = call.self();
          py::setattr(self, SF_NAME, call["name"]);
          py::setattr(self, SF_DESC, call["description"]);
          py::setattr(self, SF_TAGS, call["tags"]);
          py::setattr(self, SF_VERSION, call["version"]);
          py::setattr(self, SF_TRAIN, call["train_idx"]);
          py::setattr(self, SF_TEST, call["test_idx"]);
          py::setattr(self, SF_INACTIVE, call["inactive_sample_idx"]);
          py::setattr(self, SF_INACTIVE_TRAIN, call["inactive_sample_idx_train"]);
          py::setattr(self, SF_INACTIVE_TEST, call["inactive_sample_idx_test"]);
          // Has to be stored before the features are built, because building from names may
          // replace it with the type derived from the target.
          py::setattr(self, SF_TASK, call["task_type"]);
          // Calls the builders as methods of the object, so a subclass can override either one.
          if (!call.none("features"))
            self.attr("_init_from_dict")(call["features"]);
          else
            self.attr("_init_from_scratch")(call["feature_names"], call["feature_types"]);
          return none();
        });
  // Both builders replace the features and the role columns of an existing schema as well, while
  // its name, tags and sample indices stay.
  c.def("_init_from_dict", {arg("features")}, [](tk::Call& c) -> py::object {
    init_from_dict(c.self(), c["features"]);
    return none();
  });
  c.def("_init_from_scratch", {arg("feature_names"), arg("feature_types")}, [](tk::Call& c) -> py::object {
    init_from_scratch(c.self(), c["feature_names"], c["feature_types"]);
    return none();
  });
  c.def("is_regression", {}, [](tk::Call& c) -> py::object { return c.self().attr(SF_TASK).attr("__eq__")(g_regression); });
  c.def("is_classification", {},
        [](tk::Call& c) -> py::object { return c.self().attr(SF_TASK).attr("__eq__")(g_classification); });
  // The getters hand out the stored object, not a copy. For `features` that is the live
  // dictionary, and entries added or removed through it do not pass through the role handling.
  auto field = [&](const char* name, const char* f) {
    c.property(name, [f](tk::Call& c) -> py::object { return c.self().attr(f); });
  };
  field("name", SF_NAME);
  field("version", SF_VERSION);
  field("description", SF_DESC);
  field("tags", SF_TAGS);
  field("task_type", SF_TASK);
  field("features", SF_FEATURES);
  field("raw_train_idx", SF_TRAIN);
  field("raw_test_idx", SF_TEST);
  field("inactive_sample_idx", SF_INACTIVE);
  field("inactive_sample_idx_train", SF_INACTIVE_TRAIN);
  field("inactive_sample_idx_test", SF_INACTIVE_TEST);
  // `argname` serves both as the declared argument and as the key that fetches its value, so the
  // two cannot drift apart.
  auto typed_setter = [&](const char* name, const char* argname, Type t, const char* f) {
    c.def(name, {arg(argname).typed(t)}, [argname, f](tk::Call& c) -> py::object {
      py::setattr(c.self(), f, c[argname]);
      return none();
    });
  };
  typed_setter("set_name", "name", Type::Str, SF_NAME);
  typed_setter("set_version", "version", Type::Int, SF_VERSION);
  typed_setter("set_description", "description", Type::Str, SF_DESC);
  typed_setter("set_tags", "tags", Type::Dict, SF_TAGS);
  typed_setter("set_train_idx", "train_idx", Type::Any, SF_TRAIN);
  typed_setter("set_test_idx", "test_idx", Type::Any, SF_TEST);
  typed_setter("set_inactive_sample_idx", "inactive_sample_idx", Type::Any, SF_INACTIVE);
  typed_setter("set_inactive_sample_idx_train", "inactive_sample_idx_train", Type::Any, SF_INACTIVE_TRAIN);
  typed_setter("set_inactive_sample_idx_test", "inactive_sample_idx_test", Type::Any, SF_INACTIVE_TEST);
  // The value set here lasts until a numerical or categorical column is next made the target,
  // which derives it anew.
  typed_setter("set_task_type", "task", Type::Str, SF_TASK);
  c.def("features_to_dict", {}, [](tk::Call& c) -> py::object { return py::object(features_to_dict(c.self())); },
        "Feature name to the feature's light dictionary, in column order.");
  c.def("to_dict", {}, [](tk::Call& c) -> py::object { return py::object(schema_to_dict(c.self())); },
        "The schema in its dictionary layout; passing its members back to the\n"
        "constructor as keywords rebuilds an equal schema.");
  c.def_class("from_json", {arg("path")},
              [](tk::Call& c) -> py::object {
                // JSON is UTF-8 whatever the platform's locale.
                py::object doc = tk::with_file(
                    c["path"], "r", [](py::object f) { return py::object(tk::lookup("json.load")(f)); }, "utf-8");
                // A JSON document may also be a list, a number or null, none of which can be
                // spread into keywords below.
                if (!py::isinstance<py::dict>(doc))
                  throw py::type_error("The schema document must be a JSON object");
                // As a class method its self is the class it was called on, so a subclass gets an
                // instance of its own kind.
                return c.self()(**doc);
              },
              "A new DataSchema read from a UTF-8 JSON file in the dictionary layout.");
  c.def("_repr_html_", {},
        [](tk::Call& c) -> py::object {
          py::dict kw;
          kw["cls"] = tk::lookup("tarsic.utils.helper.NumpyEncoder");
          kw["indent"] = 2;
          // Keeps accented and other non-ASCII column names readable instead of turning them into
          // escape sequences.
          kw["ensure_ascii"] = false;
          py::object text = tk::lookup("json.dumps")(schema_to_dict(c.self()), **kw);
          // The text is escaped before the surrounding element is added. A column named a<b would
          // otherwise be taken for markup, and escaping afterwards would show the element itself
          // as text.
          return py::object(py::str("<pre>") + tk::lookup("html.escape")(text) + py::str("</pre>"));
        },
        "The schema's dictionary layout as escaped HTML text.");

  // ---- roles and queries
  c.def("_validate_feature_name_", {arg("feature_name").typed(Type::Str)}, [](tk::Call& c) -> py::object {
    validate_name(c.self(), c["feature_name"]);
    return none();
  });
  c.def("get_feature", {arg("name").typed(Type::Str)},
        [](tk::Call& c) -> py::object { return get_feature(c.self(), c["name"]); },
        "The Feature stored for the column `name` (the object itself).");
  // These lists are computed anew on each access, so they reflect role and activity changes at
  // once, and editing a returned list leaves the schema alone.
  c.property("all_feature_names", [](tk::Call& c) -> py::object { return py::object(all_names(c.self())); });
  c.property("all_feature_types", [](tk::Call& c) -> py::object { return py::object(all_types(c.self())); });
  c.property("feature_indices", [](tk::Call& c) -> py::object { return py::object(model_features(c.self(), 1)); });
  c.property("feature_names", [](tk::Call& c) -> py::object { return py::object(model_features(c.self(), 0)); });
  c.property("feature_types", [](tk::Call& c) -> py::object { return py::object(model_features(c.self(), 2)); });
  // Borrowing takes a reference of its own for the filter object; its destructor would otherwise
  // use up the one held by the global handle.
  c.property("feature_names_numerical",
             [](tk::Call& c) -> py::object { return py::object(model_features(c.self(), 0, py::reinterpret_borrow<py::object>(g_numerical))); });
  c.property("feature_names_categorical",
             [](tk::Call& c) -> py::object { return py::object(model_features(c.self(), 0, py::reinterpret_borrow<py::object>(g_categorical))); });
  c.property("feature_names_mixed", [](tk::Call& c) -> py::object { return py::object(model_features(c.self(), 0, py::reinterpret_borrow<py::object>(g_mixed))); });
  // Without a target this raises, because None is not a column name, whereas target_feature_name
  // gives None and so do the index properties of the other roles.
  c.property("target_feature_index",
             [](tk::Call& c) -> py::object { return get_feature(c.self(), c.self().attr(SF_TARGET)).attr("_Feature__id"); });
  c.property("target_feature_name", [](tk::Call& c) -> py::object { return c.self().attr(SF_TARGET); });
  c.property("target_feature_type",
             [](tk::Call& c) -> py::object { return get_feature(c.self(), c.self().attr(SF_TARGET)).attr("_Feature__type"); });
  // An unassigned role is an ordinary state here and reads as None instead of reaching the name
  // check.
  auto role_index = [&](const char* name, const char* f) {
    c.property(name, [f](tk::Call& c) -> py::object {
      py::object holder = c.self().attr(f);
      if (holder.is_none()) return none();
      return get_feature(c.self(), holder).attr("_Feature__id");
    });
  };
  role_index("sample_weight_index", SF_WEIGHT);
  field("sample_weight_name", SF_WEIGHT);
  role_index("prediction_index", SF_PRED);
  field("prediction_name", SF_PRED);
  role_index("prediction_proba_index", SF_PROBA);
  field("prediction_proba_name", SF_PROBA);
  c.def("set_active_features", {arg("features").typed(Type::List)},
        [](tk::Call& c) -> py::object {
          py::list keep = c["features"];
          // Works through the dataset's columns, so a listed name that matches no column has no
          // effect. With columns a, b and target y, the list [a] deactivates b and also y, which
          // keeps its target flag.
          for (auto kv : features_of(c.self()))
            py::reinterpret_borrow<py::object>(kv.second).attr(keep.contains(kv.first) ? "activate" : "deactivate")();
          return none();
        },
        "Activate the listed columns and deactivate all others (roles stay).");
  c.def("set_inactive_features", {arg("features")},
        [](tk::Call& c) -> py::object {
          py::object self = c.self(), drop = c["features"];
          // Both refusals come before the loop, so a refused call leaves the activity of all
          // columns unchanged. Prediction columns are not covered by them and may be listed.
          if (drop.contains(self.attr(SF_TARGET)))
            tk::raise(PyExc_RuntimeError, "Cannot set target feature as inactive features");
          if (drop.contains(self.attr(SF_WEIGHT)))
            tk::raise(PyExc_RuntimeError, "Cannot set sample_weight feature as inactive features");
          // Sets the state of all columns afresh, so calls do not add up: dropping a and then, in
          // a second call, b leaves a active again.
          for (auto kv : features_of(self))
            py::reinterpret_borrow<py::object>(kv.second).attr(drop.contains(kv.first) ? "deactivate" : "activate")();
          return none();
        },
        "Deactivate the listed columns and activate all others; the target and the\n"
        "sample-weight column cannot be listed.");
  auto role_setter = [&](const char* name, const Role* r) {
    // Captures the pointer to the namespace-level constant, which keeps the address comparison in
    // set_role working.
    c.def(name, {arg("feature")}, [r](tk::Call& c) -> py::object {
      set_role(c.self(), *r, c["feature"]);
      return none();
    });
  };
  role_setter("set_target_feature", &kTarget);
  role_setter("set_sample_weight", &kWeight);
  role_setter("set_prediction", &kPred);
  role_setter("set_prediction_proba", &kProba);
  // Counts active columns without a role, so a dataset holding nothing but its target has no
  // features in this sense.
  c.def("has_features", {}, [](tk::Call& c) -> py::object { return py::object(py::bool_(model_features(c.self(), 1).size() > 0)); });
  // Looks at the schema's role field and not at the flags on the features.
  auto has = [&](const char* name, const char* f) {
    c.def(name, {}, [f](tk::Call& c) -> py::object { return py::object(py::bool_(!c.self().attr(f).is_none())); });
  };
  has("has_target", SF_TARGET);
  has("has_sample_weight", SF_WEIGHT);
  has("has_prediction", SF_PRED);
  has("has_prediction_proba", SF_PROBA);
  c.def("set_feature_type", {arg("feature").typed(Type::Str), arg("feature_type").typed(Type::Str)},
        [](tk::Call& c) -> py::object {
          // Changing the type of the target column does not touch the task type, which is derived
          // at the moment the target is set.
          get_feature(c.self(), c["feature"]).attr("set_type")(c["feature_type"]);
          return none();
        });
  c.def("set_feature_statistics", {arg("feature").typed(Type::Str), arg("statistics").typed(Type::Dict)},
        [](tk::Call& c) -> py::object {
          py::dict features = features_of(c.self());
          py::object key = c["feature"];
          if (!features.contains(key)) {
            // Raised with the name itself as its argument, as a plain dictionary lookup would do;
            // the other lookups by name report a ValueError instead.
            PyErr_SetObject(PyExc_KeyError, key.ptr());
            throw py::error_already_set();
          }
          features[key].attr("set_statistics")(c["statistics"]);
          return none();
        });
  c.finish();
}

}  // namespace

PYBIND11_MODULE(schema, m) {
  m.doc() = "Feature metadata and the dataset schema.";
  py::module_ constants = tk::import("tarsic.utils.constants");
  // References are released into plain handles for the same reason as the class above. The methods
  // registered below read these handles when called, so they have to be filled before the module
  // is in use.
  g_numerical = py::object(constants.attr("NUMERICAL")).release();
  g_categorical = py::object(constants.attr("CATEGORICAL")).release();
  g_mixed = py::object(constants.attr("MIXED")).release();
  g_regression = py::object(constants.attr("REGRESSION")).release();
  g_classification = py::object(constants.attr("CLASSIFICATION")).release();
  // Makes the constants available as attributes of this module too, as the same objects.
  for (const char* n : {"NUMERICAL", "CATEGORICAL", "MIXED", "REGRESSION", "CLASSIFICATION"})
    m.attr(n) = constants.attr(n);
  build_feature(m);
  build_schema(m);
}
