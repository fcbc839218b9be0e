// Where the local tracking store lives: the home folder, the SQLite tracking
// address and the artifact folder, and the tracking library's default
// artifact location pointed at that folder.
#include <tarsic_tk/toolkit.hpp>
#include <tarsic_tk/store.hpp>

#include <cctype>
#include <string>

namespace py = pybind11;
namespace tk = tarsic::tk;

namespace {

const char* const kArtifactModules[] = {
    "mlflow.store.tracking",
    "mlflow.store.model_registry",
    "mlflow.store.tracking.file_store",
    "mlflow.store.model_registry.file_store",
    "mlflow.tracking._tracking_service.utils",
};

bool has_drive_letter(const std::string& p) {
  return p.size() >= 2 && std::isalpha(static_cast<unsigned char>(p[0])) && p[1] == ':';
}

std::string default_home() {
  return tk::lookup("os.path.join")("~", "tarsic_mlflow").cast<std::string>();
}

std::string expand(const std::string& p) {
  return tk::lookup("os.path.expanduser")(p).cast<std::string>();
}

void make_folder(const std::string& p) {
  py::dict kw;
  kw["exist_ok"] = true;
  tk::lookup("os.makedirs")(p, **kw);
}

std::string get_home() {
  py::object env = tk::lookup("os.environ").attr("get")("MLFLOW_HOME");
  std::string home = expand(env.is_none() ? default_home() : env.cast<std::string>());
  // A relative home would give the tracking library an address below the
  // file-system root while callers read the relative folder: anchor it here.
  if (!home.empty() && !has_drive_letter(home) && home[0] != '/')
    home = tk::lookup("os.path.abspath")(home).cast<std::string>();
  make_folder(home);
  std::string artifacts = home + "/mlruns";
  std::string address;
  if (!artifacts.empty() && artifacts[0] == '/')
    address = "file://" + artifacts;
  else if (has_drive_letter(artifacts))
    address = "file:///" + artifacts;
  if (!address.empty()) {
    for (const char* name : kArtifactModules)
      tk::import("importlib").attr("import_module")(name).attr("DEFAULT_LOCAL_FILE_AND_ARTIFACT_PATH") =
          address;
  }
  return home;
}

}  // namespace

PYBIND11_MODULE(mlflow, m) {
  m.doc() = "Settings of the local tracking store.";
  py::module_::import("mlflow");
  // the store in the toolkit reads the tracking home and its error class from here
  tk::import("tarsic.exceptions");
  tk::store::provide_settings(m);
  using tk::arg;
  std::string mod = "tarsic.utils.mlflow";
  auto add = [&](const char* name, py::object f) {
    tk::place(f, mod, name);
    m.attr(name) = f;
  };

  // test seam: called with the name of each point between a record's writes
  m.attr("_store_checkpoint") = py::none();

  add("get_mlflow_config",
      tk::function("get_mlflow_config", {},
                   [](tk::Call&) {
                     std::string home = get_home();
                     return py::object(py::make_tuple(home, "sqlite:///" + home + "/tarsic.db",
                                                      home + "/mlruns"));
                   },
                   "Return (home folder, tracking address, artifact folder) of the tracking store.\n\n"
                   "The home folder is created when missing."));

  add("set_mlflow_home",
      tk::function("set_mlflow_home", {arg("mlflow_home", py::none()).typed(tk::Type::Str)},
                   [](tk::Call& c) {
                     std::string home = c.none("mlflow_home") ? default_home() : c.as<std::string>("mlflow_home");
                     home = expand(home);
                     tk::lookup("os.environ")[py::str("MLFLOW_HOME")] = home;
                     make_folder(home);
                     return py::object(py::none());
                   },
                   "Set the tracking home folder (MLFLOW_HOME) and create it.\n\n"
                   "None selects the default home, ~/tarsic_mlflow."));

  add("get_mlflow_home",
      tk::function("get_mlflow_home", {}, [](tk::Call&) { return py::object(py::str(get_home())); },
                   "Return the tracking home folder, creating it when missing.\n\n"
                   "It is read from MLFLOW_HOME (default ~/tarsic_mlflow); '~' is expanded and a\n"
                   "relative folder is taken from the working folder."));

  add("clear_mlflow_home",
      tk::function("clear_mlflow_home", {},
                   [](tk::Call&) {
                     std::string home = get_home();
                     tk::lookup("shutil.rmtree")(home);
                     // the tracking library keeps its database engines by address; without
                     // this the next use writes to the deleted file
                     tk::store::forget_cached_stores("sqlite:///" + home + "/tarsic.db");
                     return py::object(py::none());
                   },
                   "Delete the whole tracking home folder: every registered dataset, model and\n"
                   "test result, and anything else the folder holds."));
}
