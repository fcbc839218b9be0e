// The models' check of a 0/1 target: one rule for every floor that fits a
// classifier (the data floor's feature selection too), kept with the utils.
#pragma once

#include "tarsic/utils/binary_target.hpp"

namespace tarsic::models {

using tarsic::utils::check_binary_target;
using tarsic::utils::continuous_labels;

}  // namespace tarsic::models
