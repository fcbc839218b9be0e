// The split-tree interpreter: a fitted decision tree drawn as a tree chart,
// whole or reduced to the path of one sample. Node labels come from
// scikit-learn's DOT export, matched to nodes by the number that begins each
// node line (best-first trees number their nodes out of export order).
#include "analysis.hpp"

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace py = pybind11;
namespace tk = tarsic::tk;
namespace it = tarsic::interpret;

namespace {

const char* kGlobalDoc =
    "Draws the complete tree, all its nodes and splits: a global view of the model's decision\n"
    "structure.\n\n"
    "Takes no parameters.\n\n"
    "Returns\n-------\nValidationResult\n"
    "    key \"interpret_tree_global\"; data the dataset's name; model the model's name; inputs\n"
    "    (empty); options the global tree diagram, which the result's plot() draws.";

const char* kLocalDoc =
    "Draws the tree with the nodes and path that one sample traverses highlighted.\n\n"
    "Parameters\n----------\n"
    "dataset : str, default \"test\"\n    The split holding the sample: \"main\", \"train\" or \"test\".\n"
    "sample_index : int, default 0\n    The index of the sample in the chosen split.\n\n"
    "Returns\n-------\nValidationResult\n"
    "    key \"interpret_tree_local\"; inputs the arguments; options the tree chart of the\n"
    "    sample's path (its nodes expanded and highlighted, their other children collapsed).";

// Appends one code point as one to four bytes; the lead byte tells the length and each further
// byte carries six bits. For example 0x41 is written as 41, 0xE9 as C3 A9 and 0x20AC as E2 82 AC.
// The largest value the last branch can represent properly is 0x10FFFF, which the caller checks
// for eight-digit escapes.
void append_utf8(std::string& out, std::uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// Reads exactly n hexadecimal digits starting at position at. On false, value may hold a partial
// number and must be ignored, as the callers do. Eight digits fill the 32 bits exactly, so n must
// not be larger than 8.
bool hex_digits(const std::string& s, std::size_t at, std::size_t n, std::uint32_t& value) {
  if (at + n > s.size()) return false;
  value = 0;
  for (std::size_t k = 0; k < n; ++k) {
    const char c = s[at + k];
    value <<= 4;
    if (c >= '0' && c <= '9') value |= static_cast<std::uint32_t>(c - '0');
    else if (c >= 'a' && c <= 'f') value |= static_cast<std::uint32_t>(c - 'a' + 10);
    else if (c >= 'A' && c <= 'F') value |= static_cast<std::uint32_t>(c - 'A' + 10);
    else return false;
  }
  return true;
}

// Backslash escapes undone as string literals undo them, reading the text
// only (never evaluating it); characters beyond ASCII pass unchanged, and an
// unknown escape keeps its backslash, as in a literal.
std::string unescape(const std::string& s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    // A backslash that ends the text has nothing to escape and is copied as it is, which also
    // keeps the read of the next character within bounds.
    if (s[i] != '\\' || i + 1 == s.size()) {
      out += s[i];
      continue;
    }
    // From here i stands on the character after the backslash. Each case that reads digits must
    // advance i to its last digit, because the loop's own increment then steps past it.
    const char c = s[++i];
    std::uint32_t v = 0;
    switch (c) {
      case '\n': break;  // a line continuation
      case '\\': out += '\\'; break;
      case '\'': out += '\''; break;
      case '"': out += '"'; break;
      case 'a': out += '\a'; break;
      case 'b': out += '\b'; break;
      case 'f': out += '\f'; break;
      case 'n': out += '\n'; break;
      case 'r': out += '\r'; break;
      case 't': out += '\t'; break;
      case 'v': out += '\v'; break;
      case 'x':
        // With too few or invalid digits the backslash and letter are put back and i stays on the
        // letter, so the following characters are copied as ordinary text.
        if (hex_digits(s, i + 1, 2, v)) { append_utf8(out, v); i += 2; } else { out += '\\'; out += c; }
        break;
      case 'u':
        if (hex_digits(s, i + 1, 4, v)) { append_utf8(out, v); i += 4; } else { out += '\\'; out += c; }
        break;
      case 'U':
        // The upper bound is the last Unicode code point; a larger number is treated like an
        // unknown escape.
        if (hex_digits(s, i + 1, 8, v) && v <= 0x10FFFF) { append_utf8(out, v); i += 8; } else { out += '\\'; out += c; }
        break;
      default:
        if (c >= '0' && c <= '7') {
          // Octal escapes take one to three digits. Since i already stands on the first digit, i +
          // n scans from there and i is moved by n - 1: for \101 the value is 65, the letter A,
          // and i ends on the last 1.
          std::size_t n = 0;
          while (n < 3 && i + n < s.size() && s[i + n] >= '0' && s[i + n] <= '7') v = v * 8 + static_cast<std::uint32_t>(s[i + n++] - '0');
          append_utf8(out, v);
          i += n - 1;
        } else {
          out += '\\';
          out += c;
        }
    }
  }
  return out;
}

// Node number -> label of one tree's DOT export.
std::map<long, std::string> labels_of(py::handle tree, py::handle feature_names) {
  // The names are passed on so that split tests in the labels read with the dataset's feature
  // names.
  py::dict kw;
  kw["feature_names"] = feature_names;
  std::string dot = tk::lookup("sklearn.tree.export_graphviz")(tree, **kw).cast<std::string>();
  std::map<long, std::string> labels;
  std::size_t start = 0;
  // A last line without a newline is handled by setting end to the text's length; start then
  // becomes one more than the length and the loop stops.
  while (start <= dot.size()) {
    std::size_t end = dot.find('\n', start);
    if (end == std::string::npos) end = dot.size();
    const std::string line = dot.substr(start, end - start);
    start = end + 1;
    // Node lines state the node's value; header and edge lines without that word are passed over
    // here.
    if (line.find("value") == std::string::npos) continue;
    const std::size_t open = line.find("label=\"");
    const std::size_t close = line.find("\"] ;");
    // The 7 is the length of the opening mark label=", so the text begins at open + 7. The last
    // test keeps the length given to substr from wrapping below zero.
    if (open == std::string::npos || close == std::string::npos || close < open + 7) continue;
    std::size_t k = 0;
    // The leading digits form the node number, so a line starting with 12 [label= is stored under
    // 12. Lines that do not begin with a digit are skipped.
    long node = 0;
    while (k < line.size() && line[k] >= '0' && line[k] <= '9') node = node * 10 + (line[k++] - '0');
    if (k == 0) continue;
    labels[node] = unescape(line.substr(open + 7, close - open - 7));
  }
  return labels;
}

// Holds one tree's labels, child arrays and the set of nodes to expand while record walks it from
// the root. All three are indexed by the same node numbers, so they must come from the same tree.
struct Walk {
  std::map<long, std::string> labels;
  std::vector<long> left, right;
  py::object display;  // None: every node expanded

  // A node without a label stops the drawing with an IndexError instead of producing an unnamed
  // node.
  const std::string& label(long node) const {
    auto found = labels.find(node);
    if (found == labels.end()) throw py::index_error("No label for node " + std::to_string(node) + " in the export.");
    return found->second;
  }

  // Tells whether a node is expanded. Membership is asked of Python, so display may be a list or a
  // numpy array of node numbers, such as the slice that run_local_tree passes.
  bool shown(long node) const {
    if (display.is_none()) return true;
    py::int_ key(node);
    int in = PySequence_Contains(display.ptr(), key.ptr());
    if (in < 0) throw py::error_already_set();
    return in == 1;
  }

  // Builds the nested dictionary of a node and, by recursion, of its subtree; the recursion goes
  // as deep as the tree.
  py::dict record(long node, py::object highlight) const {
    py::dict r;
    r["name"] = label(node);
    r["id"] = std::to_string(node);
    // A node outside display keeps its name and id but gets neither children nor colour. It is
    // therefore still visible as a collapsed sibling beside the path, and its subtree is not
    // visited.
    if (!shown(node)) return r;
    // When the whole tree is drawn nothing stands out, so the colour is replaced by an empty
    // dictionary, which the test below reads as no highlight.
    if (display.is_none()) highlight = py::dict();
    const long L = left.at(static_cast<std::size_t>(node)), R = right.at(static_cast<std::size_t>(node));
    // In scikit-learn's arrays -1 marks a missing child, so a leaf has -1 on both sides and gets
    // no "children" entry.
    if (L != -1 || R != -1) {
      py::list children;
      if (L != -1) children.append(record(L, highlight));
      if (R != -1) children.append(record(R, highlight));
      r["children"] = children;
    }
    if (!highlight.equal(py::dict())) {
      py::dict style;
      style["color"] = highlight;
      r["lineStyle"] = style;
    }
    return r;
  }
};

// Copies the child array into a vector, so the walk does not depend on the lifetime of the numpy
// array.
std::vector<long> ints(py::handle a) {
  auto v = tk::view<std::int64_t>(a);
  return std::vector<long>(v.data, v.data + v.size);
}

py::dict tree_record(py::handle tree, py::handle feature_names, py::object display, py::object highlight) {
  Walk w;
  w.labels = labels_of(tree, feature_names);
  py::object t = tree.attr("tree_");
  w.left = ints(t.attr("children_left"));
  w.right = ints(t.attr("children_right"));
  w.display = std::move(display);
  // The walk starts at node 0, the root in scikit-learn's numbering. For a sample's path, display
  // must contain 0, or the chart would consist of the root alone.
  return w.record(0, std::move(highlight));
}

py::object extract(tk::Call& call) {
  py::object estimator = call["estimator"];
  py::object names = call["feature_names"], display = call["display_nodes"], highlight = call["highlight_color"];
  py::list diagram;
  // This matches a plain Python list exactly; any other type, a list subclass or a tuple included,
  // is treated as one estimator.
  if (PyList_CheckExact(estimator.ptr())) {
    std::size_t idx = 0;
    for (auto tree : estimator) {
      // For a list of trees display is indexed by tree position, so it has to hold one collection
      // of nodes per tree. For a single tree it is the collection itself.
      py::object own = display.is_none() ? py::object(py::none()) : py::object(display[py::int_(idx)]);
      diagram.append(tree_record(tree, names, own, highlight));
      ++idx;
    }
    return diagram;
  }
  diagram.append(tree_record(estimator, names, display, highlight));
  return diagram;
}

// Expects the list of root records that extract returns, even when it holds a single tree.
py::object draw(py::handle diagram) {
  py::dict kw;
  kw["tree_diagram"] = diagram;
  return it::vistrel("treeplot")(**kw).attr("render")();
}

}  // namespace

PYBIND11_MODULE(split_tree, m) {
  m.doc() = "Split-tree interpretation.";
  using tk::arg;
  tk::Class c(m, "InterpretSplitTree");
  c.doc(
      "The interpreter of split-tree models: the fitted decision tree as a tree chart.\n\n"
      "Built with (dataset, model). Each node is labelled with its split test, impurity,\n"
      "sample count and value as scikit-learn's export writes them.");
  // The lambda below captures this reference by value, and the two drawing methods in turn capture
  // copies of that lambda. The callbacks run long after this function has returned, so capturing
  // locals by reference would leave them dangling.
  tk::ClassRef ref = c.ref();
  c.def("__init__", {arg("dataset"), arg("model")}, [](tk::Call& call) {
    py::object self = call.self();
    py::setattr(self, "dataset", call["dataset"]);
    py::setattr(self, "model", call["model"]);
    return py::object(py::none());
  });
  c.def_static("_extract_tree_diagram",
               {arg("estimator"), arg("feature_names", py::none()), arg("display_nodes", py::none()),
                arg("highlight_color", py::str("yellow"))},
               extract,
               "The tree diagram of one fitted tree (a list of one root record) or of a list of trees\n"
               "(one root record each). With `display_nodes`, only those nodes are expanded and carry\n"
               "the highlight colour; their other children appear collapsed.");
  // the class's own extraction, whatever a subclass puts in its place
  auto diagram = [ref](py::object model, py::object names, py::object display) {
    py::dict kw;
    kw["estimator"] = model.attr("estimator");
    kw["feature_names"] = names;
    // Left out when None, so that the declared default applies. The highlight colour is not passed
    // at all, which makes the sample's path yellow by default.
    if (!display.is_none()) kw["display_nodes"] = display;
    return py::object((*ref).attr("_extract_tree_diagram")(**kw));
  };
  // Passes None as the nodes to display, which expands every node and turns the highlight off.
  c.def_static("_visualize_global_tree", {arg("model"), arg("feature_names")},
               [diagram](tk::Call& call) { return draw(diagram(call["model"], call["feature_names"], py::none())); },
               "The rendered tree chart of the whole tree.");
  c.def_static("_visualize_local_tree", {arg("model"), arg("feature_names"), arg("display_nodes")},
               [diagram](tk::Call& call) {
                 return draw(diagram(call["model"], call["feature_names"], call["display_nodes"]));
               },
               "The rendered tree chart reduced to the nodes `display_nodes` (one sample's path).");
  // Finds the nodes one sample passes through and draws the tree reduced to them.
  c.def("run_local_tree", it::request_params("interpret_local_tree"),
        [](tk::Call& call) {
          py::object self = call.self();
          py::object X = it::read_split(self, call["dataset"])[0];
          // Indexing with a one-element list keeps two dimensions: the row has shape (1, p), as
          // decision_path expects, where a plain integer would give a flat vector.
          py::list rows;
          rows.append(call["sample_index"]);
          // Scikit-learn's trees compare float32 values, so the sample is converted to that type
          // before its path is asked for.
          py::object row = py::object(X[rows]).attr("astype")(it::np().attr("float32"));
          py::object path = self.attr("model").attr("decision_path")(row);
          py::object indptr = path.attr("indptr");
          // The path is a sparse row matrix, and the column indices of row 0 lie between indptr[0]
          // and indptr[1]. With indptr (0, 4) and indices (0, 1, 5, 6), the sample visits those
          // four nodes.
          py::object nodes = path.attr("indices")[py::slice(indptr[py::int_(0)], indptr[py::int_(1)], py::none())];
          py::dict viz;
          viz["model"] = self.attr("model");
          viz["feature_names"] = self.attr("dataset").attr("feature_names");
          viz["display_nodes"] = nodes;
          // Drawing goes through the static method by keyword, so the keys of viz have to match
          // the names declared for _visualize_local_tree.
          py::object options = self.attr("_visualize_local_tree")(**viz);
          py::dict kw;
          kw["key"] = "interpret_tree_local";
          kw["inputs"] = call.inputs();
          kw["options"] = options;
          return py::object(tk::lookup("tarsic.utils.results.ValidationResult")(**kw));
        },
        kLocalDoc);
  // Uses the fitted tree and the feature names alone; no split is read, so the chart does not
  // depend on any data rows.
  c.def("run_global_tree", {},
        [](tk::Call& call) {
          py::object self = call.self();
          py::dict viz;
          viz["model"] = self.attr("model");
          viz["feature_names"] = self.attr("dataset").attr("feature_names");
          py::object options = self.attr("_visualize_global_tree")(**viz);
          py::dict kw;
          kw["key"] = "interpret_tree_global";
          kw["data"] = self.attr("dataset").attr("name");
          kw["model"] = self.attr("model").attr("name");
          kw["inputs"] = call.inputs();
          kw["options"] = options;
          return py::object(tk::lookup("tarsic.utils.results.ValidationResult")(**kw));
        },
        kGlobalDoc);
  c.finish();
}
