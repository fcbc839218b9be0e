// The package's own exception classes; each carries its message as text.
#include <tarsic_tk/toolkit.hpp>
#include <tarsic_tk/store.hpp>

namespace py = pybind11;
namespace tk = tarsic::tk;

// Importing the module runs this body once, registering each exception class with its parent and
// message text before the store code is given the module.
PYBIND11_MODULE(exceptions, m) {
  m.doc() = "Exceptions raised by tarsic.";
  py::handle base = PyExc_Exception;
  tk::exception_class(m, "EmptyDataset", base, "No dataset is set.");
  tk::exception_class(m, "EmptyModel", base, "No model is set.");
  tk::exception_class(m, "ComparisonNotEnable", base, "Model comparison is not enabled.");
  tk::exception_class(m, "ModelNotSupported", base, "The model is not a supported wrapper.");
  // Derives from OSError, unlike its siblings, so a handler for OSError catches it too.
  tk::exception_class(m, "StoreError", PyExc_OSError,
                      "The tracking store could not keep a record (disk full, read-only, files outside the home).");
  tk::exception_class(m, "CorruptedBuiltInDataset", base, "A built-in demo table is damaged.");
  // Kept last, so the module passed on already went through the StoreError registration.
  tk::store::provide_errors(m);
}
