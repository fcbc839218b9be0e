// How the model zoo names what it makes: a model read back from the registry
// and the tracking experiment a dashboard's zoo of one dataset registers into.
// The zoo and the panels that undo or rebuild these names read them here.
#pragma once

#include <string>

namespace tarsic::models {

// A registered model read back is named "<registered name>-<version>".
inline std::string loaded_model_name(const std::string& registered, const std::string& version) {
  return registered + "-" + version;
}

// The registered name of a loaded model's name: every "-" piece but the last
// ("credit-xgb-3" gives "credit-xgb"; a name without "-" gives "").
inline std::string without_version(const std::string& loaded_name) {
  std::size_t cut = loaded_name.rfind('-');
  return cut == std::string::npos ? std::string() : loaded_name.substr(0, cut);
}

// The tracking experiment of the zoo of dataset `dataset` in the dashboard
// experiment `experiment`: "<dataset>:<experiment>".
inline std::string zoo_experiment_name(const std::string& dataset, const std::string& experiment) {
  return dataset + ":" + experiment;
}

}  // namespace tarsic::models
