// The pause of Python's cyclic garbage collector that result builders share.
#pragma once

#include <Python.h>

namespace tarsic {
namespace tk {

// Pauses Python's cyclic garbage collector for the life of the object, while a
// result's many small, acyclic objects (chart options, segment records) are
// built: a collection triggered by them would walk every object of the process,
// several times per result. The collector's earlier state comes back after.
class CollectorPause {
 public:
  CollectorPause() : was_(PyGC_Disable()) {}
  ~CollectorPause() {
    if (was_) PyGC_Enable();
  }
  CollectorPause(const CollectorPause&) = delete;
  CollectorPause& operator=(const CollectorPause&) = delete;

 private:
  int was_;
};

}  // namespace tk
}  // namespace tarsic
