// The one table of analysis requests of the test suite.
//
// Each row is one request method of the suite: its family (and so its
// engine and gate), its parameters with their declared types and defaults,
// the parameters made hashable before forwarding, the attribute whose
// documentation the method carries, and the route the engine takes: the
// test class whose `run` does the work (explain, diagnose, compare) or the
// interpreter method (interpret). The suite, the four engines and the
// placeholder test classes are all built from this table, so a new test
// only has to fill its own module. The table and its readers are compiled
// once, into libtarsic_testsuite.
#pragma once

#include <tarsic_tk/toolkit.hpp>

#include <string>
#include <vector>

namespace tarsic::testsuite {

namespace py = pybind11;
namespace tk = tarsic::tk;

enum class Family { Explain, Diagnose, Compare, Interpret };

// How an engine departs from "build the test, call run with every keyword".
enum class Special {
  None,
  OmitNoneCutoff,     // a None proba_cutoff is left out so the test's own default applies
};

struct ParamSpec {
  const char* name;
  const char* annot;  // declared type as text; "" for none
  const char* def;    // Python literal of the default; nullptr: required; "**": collects keywords
};

struct Request {
  const char* name;
  Family family;
  std::vector<ParamSpec> params;
  std::vector<const char*> hashed;
  const char* doc_module;  // under tarsic.testsuite
  const char* doc_class;
  const char* doc_attr;
  const char* route;       // test module under tarsic.testsuite (interpret: the host method)
  const char* route_class; // test class (interpret: unused)
  Special special = Special::None;
};

TARSIC_TK_API const std::vector<Request>& requests();

TARSIC_TK_API const Request& find_request(const std::string& name);

inline bool collects_keywords(const ParamSpec& p) { return p.def && std::string(p.def) == "**"; }

// The type the toolkit enforces for a declared type text.
TARSIC_TK_API tk::Type declared_type(const std::string& annot);

// The toolkit parameter of one table entry; `typed` adds the type test.
TARSIC_TK_API tk::Param make_param(const ParamSpec& p, bool typed, bool keyword_only = false);

TARSIC_TK_API std::vector<tk::Param> make_params(const Request& r, bool typed, bool keyword_only = false);

inline std::string module_path(const char* sub) { return std::string("tarsic.testsuite.") + sub; }

}  // namespace tarsic::testsuite
