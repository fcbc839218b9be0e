// The two-sample test lives with the distances below the data and the suite.
#pragma once

#include "tarsic/utils/ks_test.hpp"
