"""Write .pyi stubs for the compiled modules from their runtime signatures.

Usage: gen_stubs.py --tree DIR [--src DIR] --out DIR --package NAME --pyproject FILE module...

--tree holds the compiled modules; --src, when given, holds the plain Python
files (a wheel build keeps them apart), and both are merged in a temporary
tree of links before anything is imported.
"""

import argparse
import ast
import builtins
import importlib
import inspect
import os
import shutil
import sys
import tempfile
import traceback
import typing

TYPING_NAMES = set(typing.__all__)
ALIASES = {"pd": "pandas", "np": "numpy"}
SKIP_ATTRS = {"__module__", "__qualname__", "__doc__", "__dict__", "__weakref__", "__slots__",
              "__annotations__", "__firstlineno__", "__static_attributes__"}


def merge_tree(tree, src):
    # links only: the stubs are written to --out, never into the sources
    root = tempfile.mkdtemp(prefix="tarsic-stubs-")
    for base in (src, tree):
        for dirpath, dirnames, filenames in os.walk(base):
            rel = os.path.relpath(dirpath, base)
            os.makedirs(os.path.join(root, rel), exist_ok=True)
            for f in filenames:
                if f.endswith((".cpp", ".hpp", ".h", ".txt")):
                    continue
                dst = os.path.join(root, rel, f)
                if not os.path.lexists(dst):
                    os.symlink(os.path.join(dirpath, f), dst)
    return root


class _StandInMeta(type):
    def __getattr__(cls, name):
        if name.startswith("__"):
            raise AttributeError(name)
        return cls()

    def __getitem__(cls, item):
        return cls


class _StandIn(metaclass=_StandInMeta):
    """Whatever a missing dependency hands out: callable, indexable, numeric."""

    def __init__(self, *args, **kwargs):
        pass

    def __getattr__(self, name):
        if name.startswith("__"):
            raise AttributeError(name)
        return _StandIn()

    def __call__(self, *args, **kwargs):
        return _StandIn()

    def __getitem__(self, key):
        return _StandIn()

    def __iter__(self):
        return iter(())

    def __float__(self):
        return 0.0

    def __int__(self):
        return 0

    __index__ = __int__

    def __len__(self):
        return 0


class _StandInModule(type(sys)):
    def __init__(self, name):
        super().__init__(name)
        self.__path__ = []
        self._classes = {}

    def __getattr__(self, name):
        if name.startswith("__"):
            raise AttributeError(name)
        if name not in self._classes:
            self._classes[name] = _StandInMeta(name, (_StandIn,), {"__module__": self.__name__,
                                                                   "__qualname__": name})
        return self._classes[name]


class _StandInFinder:
    """Stands in for runtime dependencies a wheel build does not have yet.

    pip builds the wheel before it installs the dependencies, so a fresh
    environment cannot import them; the stubs then name their classes by
    their import path, which is all a stub needs of them."""

    def __init__(self, missing):
        self.missing = missing  # only declared dependencies: optional probes must still fail

    def find_spec(self, name, path=None, target=None):
        import importlib.util
        if name.split(".")[0] not in self.missing:
            return None
        return importlib.util.spec_from_loader(name, self)

    def create_module(self, spec):
        return _StandInModule(spec.name)

    def exec_module(self, module):
        pass


# distributions whose import name is not their own name
IMPORT_NAMES = {"scikit-learn": "sklearn", "umap-learn": "umap", "pillow": "PIL", "ipython": "IPython"}


def missing_dependencies(pyproject):
    """Import names of the declared runtime dependencies this interpreter lacks."""
    import importlib.util
    import re
    text = open(pyproject).read()
    block = re.search(r"^dependencies = \[(.*?)^\]", text, re.S | re.M).group(1)
    names = re.findall(r'^\s*"([A-Za-z0-9_.\-]+)', block, re.M)
    out = set()
    for n in names:
        mod = IMPORT_NAMES.get(n.lower(), n.lower().replace("-", "_"))
        if importlib.util.find_spec(mod) is None:
            out.add(mod)
    return out


class Stub:
    def __init__(self, module):
        self.module = module
        self.name = module.__name__
        self.imports = set()
        self.typing = set()
        self.shadow = set()  # member names of the class being written

    # ---------------------------------------------------------- names
    def qualify(self, obj):
        """The stub expression for a class, function or module, or None."""
        if inspect.ismodule(obj):
            if obj.__name__ != self.name:
                self.imports.add(obj.__name__)
            return obj.__name__
        mod = getattr(obj, "__module__", None)
        qual = getattr(obj, "__qualname__", None)
        if not isinstance(mod, str) or not isinstance(qual, str) or "<" in qual:
            return None
        if mod == "builtins":
            if obj is type(None):
                return "None"
            if getattr(builtins, qual, None) is not obj:
                return None  # e.g. PyCapsule: no name to write
            if qual in self.shadow:
                self.imports.add("builtins")
                return "builtins." + qual
            return qual
        if mod == self.name:
            return qual
        if mod == "typing" and qual in TYPING_NAMES:
            self.typing.add(qual)
            return qual
        try:
            found = importlib.import_module(mod)
            for part in qual.split("."):
                found = getattr(found, part)
        except Exception:
            return None
        if found is not obj:
            return None
        # the shortest public path: ipyvuetify.VuetifyTemplate, not its defining submodule
        parts = mod.split(".")
        for i in range(1, len(parts)):
            head = ".".join(parts[:i])
            try:
                alt = importlib.import_module(head)
                for part in qual.split("."):
                    alt = getattr(alt, part)
            except Exception:
                continue
            if alt is obj and not head.startswith(("tarsic", "vistrel")):
                mod = head
                break
        self.imports.add(mod)
        return mod + "." + qual

    def lookup(self, dotted):
        """Resolve a dotted name written in an annotation text."""
        parts = dotted.split(".")
        if len(parts) == 1:
            n = parts[0]
            if n in TYPING_NAMES:
                self.typing.add(n)
                return n
            if n == "None":
                return n
            if hasattr(builtins, n):
                return self.qualify(getattr(builtins, n)) or self.any()
        ns = vars(self.module)
        obj = ns.get(parts[0], None)
        if obj is not None:
            try:
                for p in parts[1:]:
                    obj = getattr(obj, p)
                q = self.qualify(obj)
                if q:
                    return q
            except AttributeError:
                pass
        # "base.ModelBase" written beside a relative import: find the one module it means
        prefix, last = ".".join(parts[:-1]), parts[-1]
        prefix = ALIASES.get(prefix, prefix)
        hits = []
        for mname, m in list(sys.modules.items()):
            if m is None or not (not prefix or mname == prefix or mname.endswith("." + prefix)):
                continue
            obj = vars(m).get(last)
            if (inspect.isclass(obj) and getattr(obj, "__module__", None) == mname) or (
                    prefix and obj is not None and mname == prefix):
                hits.append(obj)
        unique = {id(h): h for h in hits}
        if len(unique) == 1:
            return self.qualify(next(iter(unique.values())))
        return None

    def annotation(self, ann):
        if ann is inspect.Parameter.empty or ann is inspect.Signature.empty:
            return None
        if ann is None or ann is type(None):
            return "None"
        if isinstance(ann, str):
            return self.text(ann)
        if inspect.isclass(ann) and not hasattr(ann, "__origin__"):
            q = self.qualify(ann)
            return q if q else self.any()
        return self.text(repr(ann))

    def any(self):
        self.typing.add("Any")
        return "Any"

    def text(self, source):
        try:
            tree = ast.parse(source.strip(), mode="eval")
        except SyntaxError:
            return self.any()
        stub = self

        class Names(ast.NodeTransformer):
            def chain(self, node):
                if isinstance(node, ast.Name):
                    return node.id
                if isinstance(node, ast.Attribute):
                    head = self.chain(node.value)
                    return head and head + "." + node.attr
                return None

            def swap(self, node):
                dotted = self.chain(node)
                if dotted is None:
                    return self.generic_visit(node)
                got = stub.lookup(dotted) or stub.any()
                return ast.parse(got, mode="eval").body

            visit_Name = swap
            visit_Attribute = swap

        return ast.unparse(Names().visit(tree))

    # ---------------------------------------------------------- values
    def default(self, value):
        if isinstance(value, float) and value != value or value in (float("inf"), float("-inf")):
            return "..."
        if value is None or isinstance(value, (bool, int, float)):
            return repr(value)
        if isinstance(value, str) and len(value) < 60:
            return repr(value)
        return "..."

    def signature(self, f, bound_first, force_return=None):
        try:
            sig = inspect.signature(f)
        except (TypeError, ValueError):
            a = self.any()
            first = "self, " if bound_first else ""
            return "(%s*args: %s, **kwargs: %s) -> %s" % (first, a, a, a)
        out, star_seen = [], False
        prev_kind = None
        for i, p in enumerate(sig.parameters.values()):
            if prev_kind == p.POSITIONAL_ONLY and p.kind != p.POSITIONAL_ONLY:
                out.append("/")
            if p.kind == p.KEYWORD_ONLY and not star_seen:
                out.append("*")
                star_seen = True
            prefix = {p.VAR_POSITIONAL: "*", p.VAR_KEYWORD: "**"}.get(p.kind, "")
            if p.kind == p.VAR_POSITIONAL:
                star_seen = True
            text = prefix + p.name
            ann = None if (bound_first and i == 0) else self.annotation(p.annotation)
            if ann is not None and p.default is None and ann not in ("None", "Any") \
                    and not ann.startswith("Optional["):
                ann = ann + " | None"  # a None default accepts None
            if ann is not None:
                text += ": " + ann
            if p.default is not p.empty:
                text += (" = " if ann else "=") + self.default(p.default)
            out.append(text)
            prev_kind = p.kind
        if prev_kind == inspect.Parameter.POSITIONAL_ONLY:
            out.append("/")
        ret = self.annotation(sig.return_annotation) or force_return
        return "(" + ", ".join(out) + ")" + (" -> " + ret if ret else "")

    def doc(self, obj, indent):
        d = obj.__doc__ if isinstance(getattr(obj, "__doc__", None), str) else None
        if not d:
            return []
        d = inspect.cleandoc(d).replace("\\", "\\\\").replace('"""', '\\"\\"\\"')
        if d.endswith('"'):
            d = d[:-1] + '\\"'  # else the closing quotes would run into it: """...""""
        lines = ('"""' + d + '"""').splitlines()
        return [indent + ln if ln else "" for ln in lines]

    def function(self, name, f, indent, bound_first, decorator=None):
        force = "None" if name == "__init__" else None
        lines = [indent + "@" + decorator] if decorator else []
        body = self.doc(f, indent + "    ")
        head = indent + "def " + name + self.signature(f, bound_first, force) + ":"
        if body:
            return lines + [head] + body
        return lines + [head + " ..."]

    def value_type(self, value):
        q = self.qualify(type(value))
        return q if q else self.any()

    # ---------------------------------------------------------- classes
    def klass(self, cls, indent=""):
        bases = [self.qualify(b) or self.any() for b in cls.__bases__ if b is not object]
        head = indent + "class " + cls.__name__ + ("(" + ", ".join(bases) + ")" if bases else "") + ":"
        inner = indent + "    "
        outer_shadow = self.shadow
        self.shadow = set(cls.__dict__)
        body = self.doc(cls, inner)
        for key, value in cls.__dict__.items():
            if key in SKIP_ATTRS:
                continue
            if isinstance(value, staticmethod):
                body += self.function(key, value.__func__, inner, False, "staticmethod")
            elif isinstance(value, classmethod):
                body += self.function(key, value.__func__, inner, True, "classmethod")
            elif isinstance(value, property):
                fget = value.fget
                ret = None
                if fget is not None:
                    try:
                        ret = self.annotation(inspect.signature(fget).return_annotation)
                    except (TypeError, ValueError):
                        pass
                body += [inner + "@property", inner + "def " + key + "(self)" +
                         (" -> " + ret if ret else "") + ":"]
                body += self.doc(value, inner + "    ") or [inner + "    ..."]
                if value.fset is not None:
                    body += [inner + "@" + key + ".setter",
                             inner + "def " + key + "(self, value" + (": " + ret if ret else "") +
                             ") -> None: ..."]
            elif inspect.isclass(value) and value.__qualname__ == cls.__qualname__ + "." + key:
                body += self.klass(value, inner)
            elif callable(value) and (inspect.isroutine(value) or hasattr(value, "__signature__")):
                body += self.function(key, value, inner, True)
            elif not callable(value) and not key.startswith("_"):
                body.append(inner + key + ": " + self.value_type(value))
        self.shadow = outer_shadow
        return [head] + (body or [inner + "..."])

    # ---------------------------------------------------------- module
    def render(self):
        lines = []
        public = getattr(self.module, "__all__", None)
        for key, value in vars(self.module).items():
            if key.startswith("__") or (key.startswith("_") and (public is None or key not in public)):
                continue
            mod = getattr(value, "__module__", None)
            own = mod == self.name
            if inspect.ismodule(value):
                continue
            if inspect.isclass(value) and own:
                lines += [""] + self.klass(value)
            elif callable(value) and own and (inspect.isroutine(value) or hasattr(value, "__signature__")):
                lines += [""] + self.function(key, value, "", False)
            elif (inspect.isclass(value) or inspect.isroutine(value)) and isinstance(mod, str) \
                    and mod.split(".")[0] in ("tarsic", "vistrel") and not key.startswith("_"):
                q = self.qualify(value)
                if q:
                    lines.append("%s = %s" % (key, q))  # re-exported under this module's name
            elif not callable(value) and not inspect.isclass(value):
                lines.append(key + ": " + self.value_type(value))
        head = ["# Generated at build time from the runtime signatures; do not edit.", ""]
        if self.typing:
            head.append("from typing import " + ", ".join(sorted(self.typing)))
        head += ["import " + m for m in sorted(self.imports) if m != self.name]
        return "\n".join(head + lines) + "\n"


def package_init(pkg):
    """The package's own stub: what __all__ names, though bound lazily."""
    out = ["# Generated at build time; do not edit.", ""]
    for name in getattr(pkg, "__all__", []):
        value = getattr(pkg, name)
        if inspect.isclass(value) or inspect.isroutine(value):
            out.append("from %s import %s as %s" % (value.__module__, value.__qualname__, name))
        else:
            out.append("%s: %s" % (name, type(value).__name__))
    # a literal __all__: mypy exports what it lists
    out.append("__all__ = %r" % list(getattr(pkg, "__all__", [])))
    out.append("def __dir__() -> list[str]: ...")
    return "\n".join(out) + "\n"


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--tree", required=True)
    ap.add_argument("--src")
    ap.add_argument("--out", required=True)
    ap.add_argument("--package", required=True)
    ap.add_argument("--pyproject", required=True)
    ap.add_argument("modules", nargs="+")
    a = ap.parse_args()
    root = merge_tree(a.tree, a.src) if a.src else a.tree
    sys.path.insert(0, root)
    missing = missing_dependencies(a.pyproject)
    if missing:
        sys.stderr.write("tarsic stubs: not installed yet, stood in for: %s\n" % ", ".join(sorted(missing)))
        sys.meta_path.append(_StandInFinder(missing))
    failed = []
    try:
        for name in a.modules:
            try:
                text = Stub(importlib.import_module(name)).render()
                compile(text, name, "exec")  # a stub that does not parse fails here, not in an editor
            except Exception:
                failed.append((name, traceback.format_exc()))
                continue
            path = os.path.join(a.out, *name.split(".")) + ".pyi"
            os.makedirs(os.path.dirname(path), exist_ok=True)
            with open(path, "w") as fh:
                fh.write(text)
        try:
            pkg = importlib.import_module(a.package)
            with open(os.path.join(a.out, a.package, "__init__.pyi"), "w") as fh:
                fh.write(package_init(pkg))
            open(os.path.join(a.out, a.package, "py.typed"), "w").close()
        except Exception:
            failed.append((a.package, traceback.format_exc()))
    finally:
        if a.src:
            shutil.rmtree(root, ignore_errors=True)
    if failed:
        for name, tb in failed:
            sys.stderr.write("tarsic stubs: %s failed:\n%s\n" % (name, tb))
        sys.stderr.write(
            "tarsic stubs: could not generate stubs for %d module(s): %s.\n"
            "The generator imports every compiled module, so the package's runtime "
            "dependencies must be importable by %s.\n"
            % (len(failed), ", ".join(n for n, _ in failed), sys.executable))
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
