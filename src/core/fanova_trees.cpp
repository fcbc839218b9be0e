/*
 * Turns decision trees into leaf boxes and turns the text of an xgboost JSON dump into the
 * per-node arrays that such a walk reads. The walk keeps one list of bounds for the current path:
 * each edge narrows it through tighten(), and an undo log restores it before another branch is
 * entered. The parser gathers raw nodes in the order their objects close and only then places them
 * by nodeid, so the nesting of the dump matters only while it is read. ParsedTree::arrays() joins
 * the two halves by lending out pointers to the parsed vectors.
 */
#include "core/fanova_trees.hpp"

#include <cmath>
#include <cstdlib>
#include <limits>

#include "core/errors.hpp"

namespace tarsic::core::fanova {

namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();

// Tightens `bounds` by one split on the way to a child.
void tighten(std::vector<Bound>& bounds, std::int64_t feature, double threshold, bool went_left,
             bool missing_follows) {
  Bound* b = nullptr;
  for (Bound& x : bounds)
    if (x.feature == feature) b = &x;
  if (!b) {
    // A feature first met on this path starts as the whole line with missing values admitted, so
    // the updates below leave exactly this split's effect.
    bounds.push_back(Bound{feature, -kInf, kInf, true});
    b = &bounds.back();
  }
  // Only a stricter threshold moves a bound: left at 5 and then left at 8 keeps the upper bound 5,
  // while a further left at 3 lowers it to 3.
  if (went_left) {
    if (threshold < b->upper) b->upper = threshold;
  } else {
    if (threshold > b->lower) b->lower = threshold;
  }
  // A missing value has to follow the path at each split on this feature, so one split that sends
  // it the other way shuts it out for the whole subtree.
  b->missing = b->missing && missing_follows;
}

}  // namespace

std::vector<Box> walk_leaves(const NodeArrays& t, std::int64_t root, const std::vector<Bound>& start) {
  const std::int64_t n = t.n_nodes;
  if (root < 0 || root >= n) throw ValueError("node_id " + std::to_string(root) + " is outside the tree's " +
                                              std::to_string(n) + " nodes");
  // Preorder, left child first. The bounds of the current path are kept in
  // one list and changed edge by edge with an undo log, so a tree of any
  // depth costs time in proportion to its nodes.
  struct Step {
    std::int64_t node, parent;
    std::size_t depth;
  };
  struct Undo {
    std::size_t depth, index;
    Bound old;
    bool added;
  };
  // Nodes are marked when pushed, not when popped, so a cycle or a child shared by two parents is
  // caught at once and the stack never holds a node twice.
  std::vector<std::uint8_t> seen(static_cast<std::size_t>(n), 0);
  std::vector<Step> stack{{root, -1, 0}};
  std::vector<Undo> log;
  std::vector<Bound> bounds = start;
  std::vector<Box> out;
  seen[static_cast<std::size_t>(root)] = 1;
  while (!stack.empty()) {
    Step st = stack.back();
    stack.pop_back();
    // Undoes the edges at this step's depth or deeper, which leaves just those of its ancestors.
    // Coming from a leaf at depth 3 to a waiting sibling at depth 2, the edges at 3 and 2 are
    // undone and the one at 1 stays.
    while (!log.empty() && log.back().depth >= st.depth) {
      const Undo& u = log.back();
      // New entries go to the end of the list and the log unwinds newest first, so the last entry
      // is the one this edge added.
      if (u.added) bounds.pop_back();
      else bounds[u.index] = u.old;
      log.pop_back();
    }
    if (st.parent >= 0) {
      std::int64_t p = st.parent;
      bool went_left = t.left[p] == st.node;
      // Without the array a missing value goes right at each split.
      bool nan_left = t.missing_left ? t.missing_left[p] != 0 : false;
      std::size_t k = 0;
      while (k < bounds.size() && bounds[k].feature != t.feature[p]) ++k;
      // The old bound must be logged before tighten() overwrites it; k equal to the list's size
      // means tighten() will append an entry instead.
      log.push_back(Undo{st.depth, k, k < bounds.size() ? bounds[k] : Bound{}, k == bounds.size()});
      tighten(bounds, t.feature[p], t.threshold[p], went_left, nan_left == went_left);
    }
    std::int64_t l = t.left[st.node];
    if (l < 0) {
      out.push_back(Box{bounds, st.node});
      continue;
    }
    std::int64_t r = t.right[st.node];
    // The right child is pushed first so that the left one is popped first, which gives the
    // left-before-right order of the leaves.
    for (std::int64_t c : {r, l}) {
      if (c < 0 || c >= n) throw ValueError("node " + std::to_string(st.node) + " has the child " +
                                            std::to_string(c) + " outside the tree's " + std::to_string(n) +
                                            " nodes");
      if (seen[static_cast<std::size_t>(c)]) throw ValueError("node " + std::to_string(c) + " is reached twice");
      seen[static_cast<std::size_t>(c)] = 1;
      stack.push_back(Step{c, st.node, st.depth + 1});
    }
  }
  return out;
}

// The pointers refer to this object's own vectors, so the result is usable only while the
// ParsedTree lives and its vectors are not resized.
NodeArrays ParsedTree::arrays() const {
  NodeArrays a;
  a.n_nodes = static_cast<std::int64_t>(left.size());
  a.left = left.data();
  a.right = right.data();
  a.feature = feature.data();
  a.threshold = threshold.data();
  a.missing_left = missing_left.data();
  return a;
}

namespace {

// A reader of the small JSON subset xgboost dumps: objects, arrays, numbers,
// strings, true/false/null. Node objects are taken apart as they are read.
struct Reader {
  const std::string& s;
  std::size_t i = 0;

  [[noreturn]] void fail(const std::string& what) const {
    throw ValueError("cannot read the tree dump at character " + std::to_string(i) + ": " + what);
  }
  void ws() {
    while (i < s.size() && (s[i] == ' ' || s[i] == '\n' || s[i] == '\t' || s[i] == '\r')) ++i;
  }
  // Consumes `c` if it is the next character after white space; otherwise it stays unread, so
  // callers can probe for optional commas and closing brackets.
  bool eat(char c) {
    ws();
    if (i < s.size() && s[i] == c) {
      ++i;
      return true;
    }
    return false;
  }
  void expect(char c) {
    if (!eat(c)) fail(std::string("expected '") + c + "'");
  }
  std::string str() {
    ws();
    if (i >= s.size() || s[i] != '"') fail("expected a text");
    ++i;
    // A backslash is dropped and the character after it taken as it stands, so an escaped quote
    // does not end the text.
    std::string out;
    while (i < s.size() && s[i] != '"') {
      if (s[i] == '\\' && i + 1 < s.size()) ++i;
      out += s[i++];
    }
    if (i >= s.size()) fail("unterminated text");
    ++i;
    return out;
  }
  double number() {
    ws();
    const char* b = s.c_str() + i;
    char* e = nullptr;
    double v = std::strtod(b, &e);
    // strtod leaves the end pointer at the start when it finds no number, so this also stops the
    // reader from standing still.
    if (e == b) fail("expected a number");
    i += static_cast<std::size_t>(e - b);
    return v;
  }
  // Skips any value.
  void skip() {
    ws();
    if (i >= s.size()) fail("unexpected end");
    char c = s[i];
    if (c == '"') {
      str();
    } else if (c == '{' || c == '[') {
      char close = c == '{' ? '}' : ']';
      ++i;
      // An empty object or array has to be caught here, because the loop below expects at least
      // one value.
      if (eat(close)) return;
      do {
        if (c == '{') {
          str();
          expect(':');
        }
        skip();
      } while (eat(','));
      expect(close);
    } else if (s.compare(i, 4, "true") == 0 || s.compare(i, 4, "null") == 0) {
      i += 4;
    } else if (s.compare(i, 5, "false") == 0) {
      i += 5;
    } else {
      number();
    }
  }
};

// The -1 defaults mean that a key was not seen. The threshold needs its own flag because 0 is a
// valid threshold.
struct RawNode {
  std::int64_t id = -1, yes = -1, no = -1, missing = -1, feature = -1;
  double threshold = 0, leaf = 0;
  bool is_leaf = false, has_condition = false, categorical = false;
  std::string split;
};

std::int64_t feature_of(const std::string& split, const std::unordered_map<std::string, std::int64_t>& names) {
  if (!names.empty()) {
    auto it = names.find(split);
    if (it != names.end()) return it->second;
  }
  if (split.size() > 1 && split[0] == 'f') {
    char* e = nullptr;
    // The whole rest of the name must be digits for an index: "f12" gives 12, while "f1x" stops at
    // the x and is refused. This form is also tried when `names` is given but lacks the feature.
    long long v = std::strtoll(split.c_str() + 1, &e, 10);
    if (*e == '\0' && v >= 0) return v;
  }
  throw ValueError("the tree dump splits on the unknown feature '" + split + "'");
}

}  // namespace

ParsedTree parse_xgb_tree(const std::string& json, const std::unordered_map<std::string, std::int64_t>& names) {
  Reader rd{json};
  std::vector<RawNode> nodes;
  // objects still open, read iteratively: each frame is one node object
  struct Frame {
    RawNode node;
    bool in_children = false;
  };
  std::vector<Frame> open;
  rd.expect('{');
  open.push_back(Frame{});
  while (!open.empty()) {
    // A push onto `open` may move the frames, so this reference must not be used after one; both
    // pushes below are followed by leaving this pass.
    Frame& f = open.back();
    if (f.in_children) {
      // after a child object: either ',' and the next child, or ']' then the rest of the node
      if (rd.eat(',')) {
        rd.expect('{');
        open.push_back(Frame{});
        continue;
      }
      rd.expect(']');
      f.in_children = false;
      if (!rd.eat(',')) {
        rd.expect('}');
        nodes.push_back(f.node);
        open.pop_back();
        continue;
      }
    }
    // read keys until the node closes or its children open
    bool descended = false;
    if (rd.eat('}')) {
      nodes.push_back(open.back().node);
      open.pop_back();
      continue;
    }
    do {
      std::string key = rd.str();
      rd.expect(':');
      RawNode& n = open.back().node;
      if (key == "nodeid") n.id = static_cast<std::int64_t>(rd.number());
      else if (key == "yes") n.yes = static_cast<std::int64_t>(rd.number());
      else if (key == "no") n.no = static_cast<std::int64_t>(rd.number());
      else if (key == "missing") n.missing = static_cast<std::int64_t>(rd.number());
      else if (key == "split") n.split = rd.str();
      else if (key == "split_condition") {
        // The next character is inspected directly below, so white space has to be skipped first.
        rd.ws();
        if (rd.i < json.size() && json[rd.i] == '[') {
          n.categorical = true;  // a category list, not a threshold
          rd.skip();
        } else {
          n.threshold = rd.number();
          n.has_condition = true;
        }
      } else if (key == "leaf") {
        n.leaf = rd.number();
        n.is_leaf = true;
      } else if (key == "categories") {
        n.categorical = true;
        rd.skip();
      } else if (key == "children") {
        rd.expect('[');
        // The flag is set before the push, since afterwards open.back() is the child.
        open.back().in_children = true;
        rd.expect('{');
        open.push_back(Frame{});
        descended = true;
        break;
      } else {
        rd.skip();
      }
    } while (rd.eat(','));
    if (descended) continue;
    rd.expect('}');
    nodes.push_back(open.back().node);
    open.pop_back();
  }
  // The arrays are sized by the largest nodeid, not by the node count: ids 0, 1 and 4 give five
  // slots, and slots 2 and 3 keep the defaults with left at -1.
  std::int64_t size = 0;
  for (const RawNode& n : nodes) {
    if (n.id < 0) throw ValueError("a node of the tree dump has no nodeid");
    size = std::max(size, n.id + 1);
  }
  ParsedTree t;
  auto us = static_cast<std::size_t>(size);
  t.left.assign(us, -1);
  t.right.assign(us, -1);
  t.feature.assign(us, -2);
  t.threshold.assign(us, 0.0);
  t.value.assign(us, 0.0);
  t.missing_left.assign(us, 0);
  t.is_leaf.assign(us, 0);
  for (const RawNode& n : nodes) {
    auto k = static_cast<std::size_t>(n.id);
    if (n.is_leaf) {
      t.is_leaf[k] = 1;
      t.value[k] = n.leaf;
      continue;
    }
    if (n.categorical || !n.has_condition)
      throw ValueError("feature '" + n.split + "' has a categorical split, which the effects cannot represent");
    t.feature[k] = feature_of(n.split, names);
    // xgboost compares in single precision: its dumped thresholds are floats
    t.threshold[k] = static_cast<double>(static_cast<float>(n.threshold));
    t.left[k] = n.yes;
    t.right[k] = n.no;
    // A split that names no missing child keeps -1 there, which matches no valid `yes` number, so
    // its missing values go right.
    t.missing_left[k] = n.missing == n.yes ? 1 : 0;
  }
  return t;
}

}  // namespace tarsic::core::fanova
