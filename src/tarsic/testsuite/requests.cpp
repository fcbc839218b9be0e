/*
 * Holds the table of requests the suite answers and turns its rows into Python signatures. Each
 * row gives a request's name, family and parameters, together with the class and method that
 * document it. Callers reach a row through requests or find_request, then hand it to make_params,
 * which calls make_param for each parameter, which in turn asks declared_type how strictly to
 * check it. Annotations and defaults are kept as text and only become Python objects when a
 * signature is built, so a typing mistake in a default shows up then and not when the table is
 * made.
 */
#include "requests.hpp"

#include <stdexcept>

namespace tarsic::testsuite {

// Returns the one shared table, built on the first call and kept for the life of the program. C++
// makes the initialisation of a local static happen once even when several threads arrive
// together. The rows hold plain C strings and no Python objects, so building the table does not
// need the interpreter, and nothing in it has to be released before Python shuts down.
const std::vector<Request>& requests() {
  using F = Family;
  // These three spellings are more than shorthand: declared_type compares the annotation text
  // exactly, so changing one of them here without changing it there would turn the matching
  // parameters into unchecked ones.
  static const char* S = "str";
  static const char* I = "int";
  static const char* D = "float";
  // In a parameter the three texts are name, annotation and default. The default is Python source:
  // "'test'" needs its inner quotes to become a string, "5000" becomes an int and "(0, 1)" a
  // tuple. A null default makes the parameter required, which is not the same as "None", and "**"
  // marks one that collects further keywords. Required parameters stand before those with defaults
  // and a collector stands last, as a Python signature demands. The second braced list repeats
  // names from the row's own parameters, so a rename has to be made in both places.
  static const std::vector<Request> table = {
      // ---------------------------------------------------------------- explain
      {"explain_perm_importance", F::Explain,
       {{"dataset", S, "'test'"}, {"sample_size", I, "5000"}, {"n_repeats", I, "10"}, {"random_state", I, "0"}},
       {}, "explain.perm_importance", "PermImportanceExplainer", "run",
       "explain.perm_importance", "PermImportanceExplainer"},
      {"explain_hstatistic", F::Explain,
       {{"features", "Union[Tuple, List]", "None"}, {"dataset", S, "'test'"}, {"sample_size", I, "5000"},
        {"percentiles", "Tuple", "(0, 1)"}, {"grid_resolution", I, "10"}, {"response_method", S, "'auto'"},
        {"random_state", I, "0"}},
       {}, "explain.hstatistic", "HStatistics", "run", "explain.hstatistic", "HStatistics"},
      {"explain_pdp", F::Explain,
       {{"features", "Union[str, Tuple[str]]", nullptr}, {"dataset", S, "'test'"}, {"sample_size", I, "5000"},
        {"percentiles", "Tuple", "(0, 1)"}, {"grid_resolution", I, "20"}, {"response_method", S, "'auto'"},
        {"random_state", I, "0"}},
       {}, "explain.pdp", "PDPExplainer", "run", "explain.pdp", "PDPExplainer"},
      {"explain_ale", F::Explain,
       {{"features", "Union[str, Tuple[str]]", nullptr}, {"dataset", S, "'test'"}, {"sample_size", I, "5000"},
        {"grid_resolution", I, "20"}, {"response_method", S, "'auto'"}, {"random_state", I, "0"}},
       {}, "explain.ale", "ALEExplainer", "run", "explain.ale", "ALEExplainer"},
      {"explain_lime", F::Explain,
       {{"dataset", S, "'test'"}, {"sample_index", I, "0"}, {"centered", "bool", "True"}, {"random_state", I, "0"}},
       {}, "explain.lime", "LIMEExplainer", "run", "explain.lime", "LIMEExplainer"},
      {"explain_shap", F::Explain,
       {{"dataset", S, "'test'"}, {"sample_index", I, "0"}, {"baseline_dataset", S, "'train'"},
        {"baseline_sample_index", I, "None"}, {"baseline_sample_size", I, "500"}, {"random_state", I, "0"},
        {"shap_kwargs", "", "**"}},
       {}, "explain.shap", "SHAPExplainer", "run", "explain.shap", "SHAPExplainer"},
      // ---------------------------------------------------------------- diagnose
      {"diagnose_accuracy_table", F::Diagnose,
       {{"train_dataset", S, "'train'"}, {"test_dataset", S, "'test'"}, {"metric", "Union[str, Tuple]", "None"}},
       {}, "diagnose.accuracy", "AccuracyTable", "run", "diagnose.accuracy", "AccuracyTable"},
      {"diagnose_residual_analysis", F::Diagnose,
       {{"features", S, "None"}, {"use_prediction", "bool", "False"}, {"dataset", S, "'test'"},
        {"sample_size", I, "2000"}, {"random_state", I, "0"}},
       {}, "diagnose.residual", "ResidualAnalysis", "run", "diagnose.residual", "ResidualAnalysis"},
      {"diagnose_residual_explain", F::Diagnose,
       {{"dataset", S, "'test'"}, {"n_estimators", I, "100"}, {"max_depth", I, "2"}, {"xgb_kwargs", "", "**"}},
       {"xgb_kwargs"}, "diagnose.residual_explain", "ResidualExplain", "run", "diagnose.residual_explain",
       "ResidualExplain"},
      {"diagnose_residual_groups", F::Diagnose,
       {{"dataset", S, "'test'"}, {"response_type", S, "'abs_residual'"}, {"metric", S, "None"},
        {"n_clusters", I, "10"}, {"cluster_method", S, "'pam'"}, {"sample_size", I, "2000"},
        {"rf_n_estimators", I, "100"}, {"rf_max_depth", I, "5"}, {"random_state", I, "0"}, {"n_repeats", I, "10"},
        {"perturb_features", "Union[str, Tuple]", "None"}, {"perturb_method", S, "'normal'"},
        {"noise_level", "Union[float, int]", "0.1"}, {"alpha", D, "0.1"}},
       {}, "diagnose.residual_groups", "ResidualGroupsTest", "run", "diagnose.residual_groups",
       "ResidualGroupsTest"},
      {"diagnose_segment_accuracy", F::Diagnose,
       {{"features", "Union[str, Tuple]", "None"}, {"dataset", S, "'test'"}, {"metric", S, "None"},
        {"method", S, "'uniform'"}, {"bins", "Union[int, Dict]", "10"}, {"n_estimators", I, "1000"},
        {"threshold", "Union[float, int]", "None"}},
       {"features", "bins"}, "diagnose.segment_accuracy", "SegmentAccuracy", "run", "diagnose.segment_accuracy",
       "SegmentAccuracy"},
      {"diagnose_slicing_overfit", F::Diagnose,
       {{"features", "Union[str, Tuple]", "None"}, {"train_dataset", S, "'train'"}, {"test_dataset", S, "'test'"},
        {"metric", S, "None"}, {"method", S, "'uniform'"}, {"bins", "Union[int, Dict]", "10"},
        {"n_estimators", I, "1000"}, {"threshold", "Union[float, int]", "None"}},
       {"features", "bins"}, "diagnose.slicing_overfit", "SlicingOverfit", "run", "diagnose.slicing_overfit",
       "SlicingOverfit"},
      {"diagnose_slicing_reliability", F::Diagnose,
       {{"features", "Union[str, Tuple]", "None"}, {"train_dataset", S, "'test'"}, {"test_dataset", S, "'test'"},
        {"test_size", D, "0.5"}, {"method", S, "'uniform'"}, {"bins", "Union[int, Dict]", "10"},
        {"n_estimators", I, "1000"}, {"threshold", "Union[float, int]", "None"}, {"metric", S, "'width'"},
        {"alpha", D, "0.1"}, {"max_depth", I, "5"}, {"random_state", I, "0"}},
       {"features", "bins"}, "diagnose.slicing_reliability", "SlicingReliability", "run",
       "diagnose.slicing_reliability", "SlicingReliability"},
      {"diagnose_segment_robustness", F::Diagnose,
       {{"features", "Union[str, Tuple]", "None"}, {"dataset", S, "'test'"}, {"method", S, "'uniform'"},
        {"bins", "Union[int, Dict]", "10"}, {"metric", S, "None"}, {"n_estimators", I, "1000"},
        {"threshold", "Union[float, int]", "None"}, {"n_repeats", I, "10"},
        {"perturb_features", "Union[str, Tuple]", "None"}, {"perturb_method", S, "'normal'"},
        {"noise_levels", "Union[float, int]", "0.1"}, {"random_state", I, "0"}},
       {"features", "bins", "perturb_features", "noise_levels"}, "diagnose.segment_robustness",
       "SegmentRobustness", "run", "diagnose.segment_robustness", "SegmentRobustness"},
      {"diagnose_segment_fairness", F::Diagnose,
       {{"group_config", "", nullptr}, {"features", "Union[str, Tuple]", "None"}, {"favorable_label", I, "1"},
        {"dataset", S, "'test'"}, {"metric", S, "None"}, {"method", S, "'uniform'"},
        {"bins", "Union[int, Dict]", "10"}, {"n_estimators", I, "1000"},
        {"threshold", "Union[float, int]", "None"}},
       {"features", "group_config"}, "diagnose.segment_fairness", "SegmentFairness", "run",
       "diagnose.segment_fairness", "SegmentFairness"},
      {"diagnose_robustness", F::Diagnose,
       {{"dataset", S, "'test'"}, {"threshold", D, "0.1"}, {"metric", S, "None"}, {"n_repeats", I, "10"},
        {"perturb_features", "Union[str, Tuple]", "None"}, {"perturb_method", S, "'normal'"},
        {"noise_levels", "Union[float, int, Tuple]", "0.1"}, {"random_state", I, "0"}},
       {"perturb_features", "noise_levels"}, "diagnose.robustness", "RobustnessTest", "run",
       "diagnose.robustness", "RobustnessTest"},
      {"diagnose_reliability", F::Diagnose,
       {{"train_dataset", S, "'test'"}, {"test_dataset", S, "'test'"}, {"test_size", D, "0.5"},
        {"alpha", D, "0.1"}, {"max_depth", I, "5"}, {"width_threshold", D, "0.1"}, {"random_state", I, "0"}},
       {}, "diagnose.reliability", "ReliabilityTest", "run", "diagnose.reliability", "ReliabilityTest"},
      {"diagnose_resilience", F::Diagnose,
       {{"dataset", S, "'test'"}, {"method", S, "'worst-sample'"}, {"metric", S, "None"},
        {"alphas", "tuple", "None"}, {"n_clusters", I, "10"}, {"random_state", I, "0"}},
       {}, "diagnose.resilience", "ResilienceTest", "run", "diagnose.resilience", "ResilienceTest"},
      {"diagnose_fairness", F::Diagnose,
       {{"group_config", "", nullptr}, {"favorable_label", I, "1"}, {"dataset", S, "'test'"},
        {"metric", S, "None"}, {"threshold", "Union[float, int]", "None"}},
       {"group_config"}, "diagnose.fairness", "FairnessTest", "run", "diagnose.fairness", "FairnessTest"},
      {"diagnose_rethreshold_for_parity", F::Diagnose,
       {{"group_config", "", nullptr}, {"favorable_label", I, "1"}, {"dataset", S, "'test'"},
        {"metric", S, "None"}, {"performance_metric", S, "None"}, {"proba_cutoff", "Union[int, Tuple]", "None"}},
       {"group_config", "proba_cutoff"}, "diagnose.rethreshold_for_parity", "RethresholdForParity", "run",
       "diagnose.rethreshold_for_parity", "RethresholdForParity", Special::OmitNoneCutoff},
      {"diagnose_rebin_for_parity", F::Diagnose,
       {{"group_config", "", nullptr}, {"favorable_label", I, "1"}, {"dataset", S, "'test'"},
        {"metric", S, "None"}, {"performance_metric", S, "None"},
        {"binning_features", "Union[str, Tuple]", "None"}, {"binning_method", S, "'uniform'"},
        {"bins", "Union[int, Dict]", "10"}},
       {"group_config", "bins"}, "diagnose.rebin_for_parity", "RebinForParity", "run",
       "diagnose.rebin_for_parity", "RebinForParity"},
      // ---------------------------------------------------------------- compare
      {"compare_accuracy_table", F::Compare,
       {{"train_dataset", S, "'train'"}, {"test_dataset", S, "'test'"}, {"metric", "Union[str, Tuple]", "None"}},
       {"metric"}, "compare.accuracy", "CompareAccuracyTable", "run", "compare.accuracy", "CompareAccuracyTable"},
      {"compare_segment_accuracy", F::Compare,
       {{"features", S, nullptr}, {"dataset", S, "'test'"}, {"metric", S, "None"}, {"method", S, "'uniform'"},
        {"bins", "Union[int, Dict]", "10"}, {"n_estimators", I, "1000"},
        {"threshold", "Union[float, int]", "None"}},
       {"bins"}, "compare.segment_accuracy", "CompareSegmentAccuracy", "run", "compare.segment_accuracy",
       "CompareSegmentAccuracy"},
      {"compare_slicing_overfit", F::Compare,
       {{"features", S, nullptr}, {"train_dataset", S, "'train'"}, {"test_dataset", S, "'test'"},
        {"metric", S, "None"}, {"method", S, "'uniform'"}, {"bins", "Union[int, Dict]", "10"},
        {"n_estimators", I, "1000"}, {"threshold", "Union[float, int]", "None"}},
       {"bins"}, "compare.slicing_overfit", "CompareSlicingOverfit", "run", "compare.slicing_overfit",
       "CompareSlicingOverfit"},
      {"compare_slicing_reliability", F::Compare,
       {{"features", S, nullptr}, {"train_dataset", S, "'test'"}, {"test_dataset", S, "'test'"},
        {"test_size", D, "0.5"}, {"method", S, "'uniform'"}, {"bins", "Union[int, Dict]", "10"},
        {"n_estimators", I, "1000"}, {"threshold", "Union[float, int]", "None"}, {"metric", S, "'width'"},
        {"alpha", D, "0.1"}, {"max_depth", I, "5"}, {"random_state", I, "0"}},
       {"bins"}, "compare.slicing_reliability", "CompareSlicingReliability", "run", "compare.slicing_reliability",
       "CompareSlicingReliability"},
      {"compare_segment_robustness", F::Compare,
       {{"features", S, nullptr}, {"dataset", S, "'test'"}, {"metric", S, "None"}, {"method", S, "'uniform'"},
        {"bins", "Union[int, Dict]", "10"}, {"n_estimators", I, "1000"},
        {"threshold", "Union[float, int]", "None"}, {"n_repeats", I, "10"},
        {"perturb_features", "Union[str, Tuple]", "None"}, {"perturb_method", S, "'normal'"},
        {"noise_levels", "Union[float, int]", "0.1"}, {"random_state", I, "0"}},
       {"bins", "perturb_features", "noise_levels"}, "compare.segment_robustness", "CompareSegmentRobustness",
       "run", "compare.segment_robustness", "CompareSegmentRobustness"},
      {"compare_segment_fairness", F::Compare,
       {{"group_config", "", nullptr}, {"features", S, nullptr}, {"favorable_label", I, "1"},
        {"dataset", S, "'test'"}, {"metric", S, "None"}, {"method", S, "'uniform'"},
        {"bins", "Union[int, Dict]", "10"}, {"n_estimators", I, "1000"},
        {"threshold", "Union[float, int]", "None"}},
       {"group_config", "bins"}, "compare.segment_fairness", "CompareSegmentFairness", "run",
       "compare.segment_fairness", "CompareSegmentFairness"},
      {"compare_robustness", F::Compare,
       {{"dataset", S, "'test'"}, {"metric", S, "None"}, {"n_repeats", I, "10"},
        {"perturb_features", "Union[str, Tuple]", "None"}, {"perturb_method", S, "'normal'"},
        {"noise_levels", "Union[float, int, Tuple]", "0.1"}, {"random_state", I, "0"}},
       {"perturb_features", "noise_levels"}, "compare.robustness", "CompareRobustness", "run",
       "compare.robustness", "CompareRobustness"},
      {"compare_reliability", F::Compare,
       {{"train_dataset", S, "'test'"}, {"test_dataset", S, "'test'"}, {"test_size", D, "0.5"},
        {"alpha", D, "0.1"}, {"max_depth", I, "5"}, {"random_state", I, "0"}},
       {}, "compare.reliability", "CompareReliability", "run", "compare.reliability", "CompareReliability"},
      {"compare_resilience", F::Compare,
       {{"dataset", S, "'test'"}, {"method", S, "'worst-sample'"}, {"metric", S, "None"},
        {"alphas", "tuple", "None"}, {"n_clusters", I, "10"}, {"random_state", I, "0"}},
       {}, "compare.resilience", "CompareResilience", "run", "compare.resilience", "CompareResilience"},
      {"compare_fairness", F::Compare,
       {{"group_config", "", nullptr}, {"favorable_label", I, "1"}, {"dataset", S, "'test'"},
        {"metric", S, "None"}, {"threshold", "Union[float, int]", "None"}},
       {"group_config"}, "compare.fairness", "CompareFairness", "run", "compare.fairness", "CompareFairness"},
      // ---------------------------------------------------------------- interpret
      {"get_main_effects", F::Interpret, {}, {}, "interpret.fanova.base", "InterpretFANOVA", "get_main_effects",
       "get_main_effects", nullptr},
      {"get_interactions", F::Interpret, {}, {}, "interpret.fanova.base", "InterpretFANOVA", "get_interactions",
       "get_interactions", nullptr},
      {"interpret_effects", F::Interpret,
       {{"features", "Union[str, Tuple]", nullptr}, {"dataset", S, "'test'"}, {"grid_size", I, "200"}},
       {"features"}, "interpret.fanova.base", "InterpretFANOVA", "run_effects", "run_effects", nullptr},
      {"interpret_ei", F::Interpret, {{"dataset", S, "'test'"}}, {}, "interpret.fanova.base", "InterpretFANOVA",
       "run_ei", "run_ei", nullptr},
      {"interpret_pointwise_ei", F::Interpret, {{"dataset", S, "'test'"}, {"sample_index", I, "0"}}, {},
       "interpret.fanova.base", "InterpretFANOVA", "run_pointwise_ei", "run_pointwise_ei", nullptr},
      {"interpret_coef", F::Interpret, {{"features", "Union[str, Tuple[str]]", "None"}}, {"features"},
       "interpret.linear_fit.base", "InterpretLinearFit", "run_coef", "run_coef", nullptr},
      {"interpret_fi", F::Interpret, {{"dataset", S, "'test'"}}, {}, "interpret.fanova.overall_fi",
       "GlobalFeatureImportance", "run_fi", "run_fi", nullptr},
      {"interpret_pointwise_fi", F::Interpret,
       {{"dataset", S, "'test'"}, {"sample_index", I, "0"}, {"centered", "bool", "True"}}, {},
       "interpret.fanova.pointwise_fi", "LocalFeatureImportance", "run_pointwise_fi", "run_pointwise_fi", nullptr},
      {"interpret_pointwise_linear_fi", F::Interpret,
       {{"dataset", S, "'test'"}, {"sample_index", I, "0"}, {"centered", "bool", "True"}}, {},
       "interpret.fanova.pointwise_linear_fi", "LocalLinearFeatureImportance", "run_pointwise_linear_fi",
       "run_pointwise_linear_fi", nullptr},
      {"interpret_region_summary", F::Interpret, {{"dataset", S, "'test'"}}, {}, "interpret.orbisel.base",
       "InterpretReLUDNN", "run_region_summary", "run_region_summary", nullptr},
      {"interpret_llm_pc", F::Interpret, {{"dataset", S, "'test'"}}, {}, "interpret.orbisel.base",
       "InterpretReLUDNN", "run_llm_pc", "run_llm_pc", nullptr},
      {"interpret_region_profile", F::Interpret, {{"feature", S, "None"}, {"dataset", S, "'test'"}}, {},
       "interpret.orbisel.base", "InterpretReLUDNN", "run_region_profile", "run_region_profile", nullptr},
      {"interpret_llm_violin", F::Interpret, {{"feature", S, "None"}, {"dataset", S, "'test'"}}, {},
       "interpret.orbisel.base", "InterpretReLUDNN", "run_llm_violin", "run_llm_violin", nullptr},
      {"interpret_global_tree", F::Interpret, {}, {}, "interpret.split_tree", "InterpretSplitTree",
       "run_global_tree", "run_global_tree", nullptr},
      {"interpret_local_tree", F::Interpret, {{"dataset", S, "'test'"}, {"sample_index", I, "0"}}, {},
       "interpret.split_tree", "InterpretSplitTree", "run_local_tree", "run_local_tree", nullptr},
      {"interpret_local_expert_mix_weights", F::Interpret, {{"dataset", S, "'test'"}, {"sample_index", I, "0"}},
       {}, "interpret.expert_mix", "InterpretExpertMixFANOVA", "run_local_expert_mix_weights",
       "run_local_expert_mix_weights", nullptr},
      {"interpret_effects_expert_mix_average", F::Interpret,
       {{"features", "Union[str, Tuple]", nullptr}, {"dataset", S, "'test'"}, {"grid_size", I, "100"},
        {"sample_size", I, "5000"}, {"random_state", I, "0"}},
       {}, "interpret.expert_mix", "InterpretExpertMixFANOVA", "run_effects_expert_mix_average",
       "run_effects_expert_mix_average", nullptr},
      {"interpret_expert_mix_cluster_analysis", F::Interpret, {{"dataset", S, "'test'"}}, {},
       "interpret.expert_mix", "InterpretExpertMixFANOVA", "run_cluster_analysis", "run_cluster_analysis",
       nullptr},
  };
  // Handing out a reference is sound because the table is static and const; references to single
  // rows stay valid too, since the vector never grows after it is built.
  return table;
}

// Finds a row by its exact, case-sensitive name with a walk from the top of the table.
// "explain_pdp" returns its row, while "pdp" matches nothing and throws. Names have to stay
// unique, because the first match wins and a second row of the same name could not be reached from
// here. The returned reference points into the static table, so callers may keep it, as
// pending_test does while it builds its class.
const Request& find_request(const std::string& name) {
  for (const Request& r : requests())
    if (name == r.name) return r;
  // An unknown name is an error and not an empty result, so callers can use the returned row
  // without testing it. The message carries the name that was asked for.
  throw std::out_of_range("no request " + name);
}

// Maps annotation text to the type the toolkit checks. The match is on the whole text, so "int"
// gives Int but "Union[int, Dict]" falls through to Any, and so does "Union[float, int]" although
// both of its members are numbers. A new annotation in the table therefore goes unchecked until it
// gets a line here.
tk::Type declared_type(const std::string& annot) {
  if (annot == "str") return tk::Type::Str;
  if (annot == "int") return tk::Type::Int;
  if (annot == "float") return tk::Type::Float;
  // Both spellings occur in the table: percentiles uses "Tuple" and alphas uses "tuple". A form
  // with element types, such as "Tuple[str]", would not match and would end up as Any.
  if (annot == "Tuple" || annot == "tuple") return tk::Type::Tuple;
  return tk::Type::Any;  // bool, unions and undeclared: documentation only
}

// Turns one table entry into a toolkit parameter, step by step: default, annotation, type check,
// then keyword-only. With typed set, the entry "sample_size", "int", "5000" becomes a parameter
// with default 5000, annotation "int" and type Int. Without it, the annotation is still shown but
// no type is attached and the default is not checked. The annotation pointer must not be null,
// since it is read below in either case; an empty text stands for no annotation.
tk::Param make_param(const ParamSpec& p, bool typed, bool keyword_only) {
  // This has to come before the default is evaluated, because "**" is not a Python literal and
  // literal_eval would raise on it. A collector such as shap_kwargs therefore leaves with its name
  // alone: it gets no default, annotation or type, and the keyword_only flag has no effect on it.
  if (collects_keywords(p)) return tk::starstar(p.name);
  // literal_eval accepts only Python literals, so a default in the table can be a number, string,
  // tuple, bool or None, but not a call or a name from a module. A malformed text raises a Python
  // error here. The evaluation calls into Python, so the caller must hold the interpreter lock. A
  // null default takes the other branch and leaves the parameter required.
  tk::Param out = p.def ? tk::arg(p.name, tk::import("ast").attr("literal_eval")(p.def)) : tk::arg(p.name);
  // Skipping the empty text keeps entries such as group_config free of an annotation, where
  // passing it on would attach an empty one.
  if (*p.annot) out.annot(p.annot);
  if (typed) {
    // The type comes from the annotation and not from the default. A "bool" entry such as
    // centered, with default "True", is thus typed Any, and a "float" entry such as alpha is typed
    // Float whatever its default looks like.
    tk::Type t = declared_type(p.annot);
    // an integer default must itself be exactly an integer
    if (t == tk::Type::Int && out.default_value)
      tk::check_type(out.default_value, p.name, tk::Type::Int, true);
    // Attached to Any parameters as well, so with typed set each parameter that is not a collector
    // carries an explicit type.
    out.typed(t);
    // Only entries annotated exactly "int" pass through this step, so n_repeats does, while bins,
    // a union of int and Dict, does not. The call takes the parameter over and hands back the one
    // to use, hence the assignment to the same variable.
    if (t == tk::Type::Int) out = tk::with_limits(std::move(out));
  }
  // Applied last, to the parameter as it stands after the steps above, and independent of typed: a
  // caller can ask for keyword-only parameters with or without type checks.
  if (keyword_only) out.kwonly();
  return out;
}

// Builds the full parameter list of a request, ready to be given to a method definition; the
// placeholder classes use it with typed set, so they show the same signature as the table. For
// explain_lime it gives dataset, sample_index, centered and random_state, typed Str, Int, Any and
// Int. A request without parameters, such as get_main_effects, gives an empty list. Defaults are
// evaluated anew on each call, so two signatures built from one row do not depend on each other.
std::vector<tk::Param> make_params(const Request& r, bool typed, bool keyword_only) {
  std::vector<tk::Param> out;
  // Table order is kept, and it is the order in which positional arguments are matched, so moving
  // an entry within a row changes what existing positional calls mean. An error from any one entry
  // ends the whole build, and no partial list is returned.
  for (const ParamSpec& p : r.params) out.push_back(make_param(p, typed, keyword_only));
  return out;
}

}  // namespace tarsic::testsuite
