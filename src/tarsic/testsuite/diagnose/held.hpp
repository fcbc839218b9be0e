// What the engine tests of this folder share, one header per concern under
// held/: their class frame built from the request table, the splits they read,
// their metric and its kernel-backed score function, the checks of their
// ranges, the "data_info" records the drift gauge runs, and the batch and
// single modes of the segment tests. Their code is compiled once, into
// libtarsic_testsuite; a test includes this header or only the parts it uses.
#pragma once

#include <tarsic_tk/collector.hpp>
#include <tarsic_tk/columns.hpp>
#include <tarsic_tk/toolkit.hpp>

#include "../records.hpp"
#include "../requests.hpp"
#include "../segment_kernel.hpp"
#include "core/metrics.hpp"
#include "core/parallel.hpp"
#include "core/selection.hpp"

#include "held/basics.hpp"
#include "held/checks.hpp"
#include "held/frame.hpp"
#include "held/metric.hpp"
#include "held/records.hpp"
#include "held/segment_scoring.hpp"
#include "held/segment_tests.hpp"
#include "held/splits.hpp"

#include <cmath>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <vector>
