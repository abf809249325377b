/*
 * Provides the runtime behind each extension module. A Module keeps its globals dict and the
 * builtins dict and resolves names as Python does at call time. Class builds a type with type()
 * and fills it with C method descriptors over fast-call entries. parse turns fast-call arguments
 * into a Call's slots as a Sig describes, raising Python's own TypeError wording on a mismatch,
 * and resolve checks at registration that a body's named arguments exist in that Sig. Module::init
 * must run before any lookup, import or class creation, since all of them read the stored dicts.
 */
#include "orv/orv.hpp"

#include <cstring>
#include <unordered_map>

namespace orv {

// ---------------------------------------------------------------------------------------------
// Module

void Module::init(py::module_& m) {
    // Both dicts are kept for the life of the process; the released references are never given
    // back.
    globals = py::object(m.attr("__dict__")).release().ptr();
    builtins = py::object(py::module_::import("builtins").attr("__dict__")).release().ptr();
}

std::string Module::name() const {
    // Borrowed lookup; a module without __name__ gives an empty name, which Class then uses as
    // __module__.
    PyObject* n = PyDict_GetItemString(globals, "__name__");
    return n ? py::str(n).cast<std::string>() : std::string();
}

py::object Module::g(const char* name) const { return g(interned(name)); }

// Globals first, then builtins, as a Python name lookup does, e.g. "print" is absent from globals
// so builtins supplies it; an error raised while searching globals stops the search and
// propagates.
py::object Module::g(PyObject* key) const {
    PyObject* v = PyDict_GetItemWithError(globals, key);
    if (!v && !PyErr_Occurred()) v = PyDict_GetItemWithError(builtins, key);
    if (!v) {
        if (!PyErr_Occurred()) PyErr_Format(PyExc_NameError, "name '%U' is not defined", key);
        throw py::error_already_set();
    }
    return py::reinterpret_borrow<py::object>(v);
}

// Checks globals only, not builtins, and PyDict_GetItemString reports any lookup error as absent.
bool Module::has(const char* name) const {
    return PyDict_GetItemString(globals, name) != nullptr;
}

void Module::set(const char* name, py::handle value) const {
    if (PyDict_SetItemString(globals, name, value.ptr()) < 0) throw py::error_already_set();
}

// With as, the dotted module itself is bound to as; without, Python's "import a.b" rule applies:
// the top package is returned and bound under the first component, e.g. "os.path" binds os.
py::object Module::import(const char* dotted, const char* as) const {
    if (as) {
        py::object mod = py::reinterpret_steal<py::object>(PyImport_ImportModule(dotted));
        if (!mod) throw py::error_already_set();
        set(as, mod);
        return mod;
    }
    py::object top = py::reinterpret_steal<py::object>(
        PyImport_ImportModuleLevel(dotted, globals, nullptr, nullptr, 0));
    if (!top) throw py::error_already_set();
    std::string first(dotted);
    first = first.substr(0, first.find('.'));
    set(first.c_str(), top);
    return top;
}

// attr of the module m that `from mod import attr` imported; ImportError as Python words it
static py::object imported_name(const py::object& m, const char* mod, const char* attr) {
    // Only AttributeError becomes ImportError; any other error from the attribute read propagates
    // unchanged.
    PyObject* v = PyObject_GetAttrString(m.ptr(), attr);
    if (!v) {
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw py::error_already_set();
        PyErr_Clear();
        std::string where;
        if (py::hasattr(m, "__file__") && !m.attr("__file__").is_none())
            where = " (" + py::str(m.attr("__file__")).cast<std::string>() + ")";
        PyErr_Format(PyExc_ImportError, "cannot import name '%s' from '%s'%s", attr, mod,
                     where.c_str());
        throw py::error_already_set();
    }
    return py::reinterpret_steal<py::object>(v);
}

// A non-empty fromlist makes the import return the named module itself rather than its top
// package, and imports attr as a submodule when it is one; the value is bound under as or, by
// default, attr.
py::object Module::import_from(const char* mod, const char* attr, const char* as) const {
    py::tuple fromlist = py::make_tuple(py::str(attr));
    py::object m = py::reinterpret_steal<py::object>(
        PyImport_ImportModuleLevel(mod, globals, nullptr, fromlist.ptr(), 0));
    if (!m) throw py::error_already_set();
    py::object val = imported_name(m, mod, attr);
    set(as ? as : attr, val);
    return val;
}

// Goes through the __import__ found by g, so a module-level or patched builtin __import__ is
// honored; the result is returned without being bound in the module.
py::object Module::import_local(const char* mod, const char* attr) const {
    py::object m = g("__import__")(mod, py::handle(globals), py::none(), py::make_tuple(attr), 0);
    return imported_name(m, mod, attr);
}

// ---------------------------------------------------------------------------------------------
// Parameters and argument parsing

Param::Param(const char* n, const char* d) : name(n), def(py::str(d).release().ptr()) {}
// Each default is owned by the Param for the life of the process; a null def is what parse and
// text_signature treat as required.
Param::Param(const char* n, long d) : name(n), def(py::int_(d).release().ptr()) {}
Param::Param(const char* n, double d) : name(n), def(py::float_(d).release().ptr()) {}
Param::Param(const char* n, bool d) : name(n), def(py::bool_(d).release().ptr()) {}

// Joins names as Python's own messages do: ['a'] gives 'a', ['a','b'] gives 'a' and 'b',
// ['a','b','c'] gives 'a', 'b', and 'c'.
static std::string quoted_list(const std::vector<std::string>& names) {
    std::string out;
    for (size_t i = 0; i < names.size(); ++i) {
        if (i) out += names.size() == 2 ? " and " : (i + 1 == names.size() ? ", and " : ", ");
        out += "'" + names[i] + "'";
    }
    return out;
}

// Always throws, so callers need no return after it.
[[noreturn]] static void type_error(const std::string& msg) {
    PyErr_SetString(PyExc_TypeError, msg.c_str());
    throw py::error_already_set();
}

// Slot 0 holds self and later slots the declared parameters, filled from positionals, then
// keywords, then defaults; extra positionals go to out.args with VARARGS and unknown keywords to
// out.kw with VARKW. Every mismatch raises TypeError prefixed with the qualname.
void parse(const Sig& sig, PyObject* self, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames,
           Call& out) {
    const size_t nparams = sig.params.size();
    const size_t nslots = nparams ? nparams - 1 : 0;  // declared parameters after self
    const Py_ssize_t npos = PyVectorcall_NARGS(nargsf);
    out.reserve(nparams);
    if (nparams) out.a[0] = py::reinterpret_borrow<py::object>(self);

    // Positionals beyond the declared slots are not copied here; they go to *args or trigger the
    // count error below.
    const size_t ncopy = std::min<size_t>(static_cast<size_t>(npos), nslots);
    for (size_t i = 0; i < ncopy; ++i) out.a[i + 1] = py::reinterpret_borrow<py::object>(args[i]);
    if (sig.flags & VARARGS) {
        // Example: with one declared slot and three positionals, rest holds args[1] and args[2].
        PyObject* rest = PyTuple_New(static_cast<size_t>(npos) > nslots ? npos - nslots : 0);
        if (!rest) throw py::error_already_set();
        for (Py_ssize_t i = nslots; i < npos; ++i) {
            Py_INCREF(args[i]);
            PyTuple_SET_ITEM(rest, i - nslots, args[i]);
        }
        out.args = py::reinterpret_steal<py::tuple>(rest);
    }
    if (sig.flags & VARKW) out.kw = py::dict();

    const Py_ssize_t nkw = kwnames ? PyTuple_GET_SIZE(kwnames) : 0;
    for (Py_ssize_t j = 0; j < nkw; ++j) {
        PyObject* key = PyTuple_GET_ITEM(kwnames, j);
        // In vectorcall layout the keyword values follow the positionals in args, in kwnames
        // order.
        PyObject* value = args[npos + j];
        size_t idx = 0;
        for (size_t i = 1; i < nparams; ++i)  // keywords of a call site are interned as a rule
            if (sig.names[i] == key) { idx = i; break; }
        if (!idx) {
            for (size_t i = 1; i < nparams; ++i) {
                // The slower comparison catches equal names that are not the same object; -1 with
                // an error set means the comparison itself failed.
                int r = PyUnicode_Compare(sig.names[i], key);
                if (r == -1 && PyErr_Occurred()) throw py::error_already_set();
                if (r == 0) { idx = i; break; }
            }
        }
        if (!idx) {
            if (sig.flags & VARKW) {
                out.kw[key] = value;
                continue;
            }
            const char* k = PyUnicode_AsUTF8(key);
            if (!k) throw py::error_already_set();
            type_error(sig.qualname + "() got an unexpected keyword argument '" + k + "'");
        }
        // A slot already filled, by a positional or an earlier keyword, means the same argument
        // was given twice.
        if (out.a[idx]) type_error(sig.qualname + "() got multiple values for argument '" + sig.params[idx].name + "'");
        out.a[idx] = py::reinterpret_borrow<py::object>(value);
    }

    // Example: for (self, a, b='x') called with three positionals, required is 2 (self and a) and
    // given is 4 counting self, so the message reads "takes from 2 to 3 positional arguments but 4
    // were given".
    if (static_cast<size_t>(npos) > nslots && !(sig.flags & VARARGS)) {
        size_t required = 0;
        for (size_t i = 0; i < nparams; ++i)
            if (!sig.params[i].def) ++required;
        const size_t given = static_cast<size_t>(npos) + (nparams ? 1 : 0);
        std::string takes = required == nparams
                                ? std::to_string(nparams) + " positional argument" + (nparams == 1 ? "" : "s")
                                : "from " + std::to_string(required) + " to " + std::to_string(nparams) +
                                      " positional arguments";
        type_error(sig.qualname + "() takes " + takes + " but " + std::to_string(given) +
                   (given == 1 ? " was given" : " were given"));
    }

    // Defaults are borrowed into a slot only when neither a positional nor a keyword filled it;
    // names without a default are reported together.
    std::vector<std::string> missing;
    for (size_t i = 1; i < nparams; ++i) {
        if (out.a[i]) continue;
        if (sig.params[i].def)
            out.a[i] = py::reinterpret_borrow<py::object>(sig.params[i].def);
        else
            missing.push_back(sig.params[i].name);
    }
    if (!missing.empty())
        type_error(sig.qualname + "() missing " + std::to_string(missing.size()) + " required positional argument" +
                   (missing.size() == 1 ? "" : "s") + ": " + quoted_list(missing));
}

// Maps each name a body asks for to its slot: a parameter's index, kVarargs for "*name", kVarkw
// for "**name"; -3 marks no match. Runs at registration, so a body naming an absent parameter or
// one slot twice fails before any call.
void resolve(const Sig& sig, const char* const* names, size_t n, int* out) {
    for (size_t i = 0; i < n; ++i) {
        const std::string name = names[i];
        int w = -3;
        if (name.rfind("**", 0) == 0) {
            if ((sig.flags & VARKW) && name.substr(2) == sig.varkw_name) w = kVarkw;
        } else if (name.rfind("*", 0) == 0) {
            if ((sig.flags & VARARGS) && name.substr(1) == sig.varargs_name) w = kVarargs;
        } else {
            for (size_t j = 0; j < sig.params.size(); ++j)
                if (name == sig.params[j].name) w = static_cast<int>(j);
        }
        if (w == -3) type_error(sig.qualname + "(): the body names '" + name + "', which its signature lacks");
        for (size_t k = 0; k < i; ++k)
            if (out[k] == w) type_error(sig.qualname + "(): the body names '" + name + "' twice");
        out[i] = w;
    }
}

void registered_twice(const Sig& first, const std::string& qualname) {
    type_error(qualname + "(): its body is already registered as " + first.qualname + "()");
}

// Must be called inside a catch block, since the bare rethrow needs an active exception or
// std::terminate runs. It moves the current C++ exception into the Python error indicator and
// returns nullptr for the C API caller.
PyObject* fail_from_cpp() {
    try {
        throw;
    } catch (py::error_already_set& e) {
        e.restore();
    } catch (py::builtin_exception& e) {
        e.set_error();
    } catch (std::exception& e) {
        PyErr_SetString(PyExc_SystemError, e.what());
    } ORV_BARE_EXCEPT {
        PyErr_SetString(PyExc_SystemError, "unknown C++ exception");
    }
    return nullptr;
}

// ---------------------------------------------------------------------------------------------
// Classes

#if PY_VERSION_HEX >= 0x030D0000
// From 3.13 inspect binds a class's __init__ to the class object itself, which a method
// descriptor refuses, even when a subclass's own __new__ decides. A class's `__signature__` is
// read first, so this descriptor answers there with what inspect gave before: the signature of
// the first __new__ (written in Python) or __init__ along the MRO, without its first parameter;
// None (inspect's own path) when that is a Python __init__.
static PyObject* class_signature_get(PyObject*, PyObject* obj, PyObject* owner) {
    // A read through an instance answers None, so only the class-level read that inspect makes
    // gets a signature.
    if ((obj && obj != Py_None) || !owner || !PyType_Check(owner)) Py_RETURN_NONE;
    try {
        py::handle cls(owner);
        py::object new_ = cls.attr("__new__");
        // A __new__ that is not a builtin function was written in Python and wins over __init__ at
        // the first class in the MRO that defines it.
        const bool user_new = !PyCFunction_Check(new_.ptr());
        for (py::handle base : py::reinterpret_borrow<py::tuple>(cls.attr("__mro__"))) {
            py::object d = base.attr("__dict__");
            py::object fn;
            if (user_new && d.contains("__new__")) {
                fn = new_;
            } else if (d.contains("__init__")) {
                fn = d["__init__"];
                // A Python __init__ ends the search with None, leaving inspect to its own path.
                if (!PyObject_TypeCheck(fn.ptr(), &PyMethodDescr_Type)) break;
            } else {
                continue;
            }
            py::object inspect = py::module_::import("inspect");
            py::object sig = inspect.attr("signature")(fn);
            py::list params(sig.attr("parameters").attr("values")());
            // Example: Et's __init__($self, state=95635, v='default error', *args, **kwas) becomes
            // (state=95635, v='default error', *args, **kwas); a first parameter of kind *args is
            // kept.
            if (params.size() && !params[0].attr("kind").is(inspect.attr("Parameter").attr("VAR_POSITIONAL"))) {
                py::dict kw;
                kw["parameters"] = params[py::slice(1, static_cast<Py_ssize_t>(params.size()), 1)];
                sig = orv::call(sig.attr("replace"), py::tuple(), kw);
            }
            return sig.release().ptr();
        }
        Py_RETURN_NONE;
    } ORV_BARE_EXCEPT {
        return fail_from_cpp();
    }
}

// One instance for the process (deliberately leaked).
static PyObject* class_signature() {
    static PyObject* instance = nullptr;
    if (instance) return instance;
    static PyType_Slot slots[] = {{Py_tp_descr_get, reinterpret_cast<void*>(class_signature_get)},
                                  {0, nullptr}};
    static PyType_Spec spec = {"orvane.ClassSignature", sizeof(PyObject), 0, Py_TPFLAGS_DEFAULT, slots};
    PyObject* type = PyType_FromSpec(&spec);
    if (!type) throw py::error_already_set();
    // The instance holds its own reference to the heap type, so the reference from PyType_FromSpec
    // can be dropped here.
    instance = PyType_GenericAlloc(reinterpret_cast<PyTypeObject*>(type), 0);
    Py_DECREF(type);
    if (!instance) throw py::error_already_set();
    return instance;
}
#endif

// The class is made through builtins type() and bound in the module globals at once, so later
// classes can name it as a base through M.g, as CeleryRetryError does with Et. __module__ comes
// from the module's __name__, hence init must run first.
Class::Class(const Module& m, const char* n, py::tuple bases, const char* doc) : M(&m), name(n) {
    py::dict ns;
    ns["__module__"] = py::str(m.name());
    ns["__qualname__"] = py::str(n);
    ns["__doc__"] = doc ? py::object(py::str(doc)) : py::object(py::none());
#if PY_VERSION_HEX >= 0x030D0000
    ns["__signature__"] = py::handle(class_signature());
#endif
    cls = builtin("type")(py::str(n), bases, ns);
    m.set(n, cls);
}

Sig* Class::make_sig(const char* mname, std::initializer_list<Param> params, unsigned flags,
                     const char* varargs, const char* varkw) {
    Sig* s = new Sig();  // lives as long as the method descriptor
    s->name = mname;
    s->qualname = name + "." + mname;
    // self is slot 0 with no default, which is why parse and resolve start the declared parameters
    // at index 1.
    s->params.push_back(Param("self"));
    for (const Param& p : params) s->params.push_back(p);
    // Interned names let parse match most call-site keywords by pointer alone.
    for (const Param& p : s->params) s->names.push_back(interned(p.name));
    s->flags = flags;
    s->varargs_name = varargs;
    s->varkw_name = varkw;
    return s;
}

// "name($self, a, b='x', *args, **kw)\n--\n\n" when every default reads back as a literal.
static std::string text_signature(const Sig& s) {
    static PyObject* literal_eval = nullptr;  // borrowed from the ast module for life
    if (!literal_eval) literal_eval = py::object(py::module_::import("ast").attr("literal_eval")).release().ptr();
    std::string out = s.name + "($self";
    for (size_t i = 1; i < s.params.size(); ++i) {
        out += ", ";
        out += s.params[i].name;
        if (s.params[i].def) {
            py::handle d(s.params[i].def);
            std::string r = py::repr(d).cast<std::string>();
            // A default enters the signature only if its repr reads back equal through
            // ast.literal_eval and stays on one line; otherwise the whole text signature is left
            // out. Example: Param("tz", "UTC") gives tz='UTC', and an empty dict default gives
            // ctx={}.
            try {
                py::object back = py::reinterpret_borrow<py::object>(literal_eval)(py::str(r));
                if (!back.equal(d)) return {};
            } catch (py::error_already_set&) {
                return {};
            }
            if (r.find('\n') != std::string::npos) return {};
            out += "=" + r;
        }
    }
    if (s.flags & VARARGS) out += ", *" + s.varargs_name;
    if (s.flags & VARKW) out += ", **" + s.varkw_name;
    // The "--" line after the signature is the marker CPython looks for to split
    // __text_signature__ from the docstring.
    return out + ")\n--\n\n";
}

// PyMethodDef and its strings must outlive the descriptor, so they are heap copies never freed.
// METH_FASTCALL | METH_KEYWORDS passes self, the argument array, its count and kwnames, the shape
// parse reads.
PyObject* Class::descriptor(const char* mname, Sig* s, FastFn fn, const char* doc) {
    std::string internal = text_signature(*s) + (doc ? doc : "");
    auto* d = new PyMethodDef{};  // method definitions live for the life of the process
    d->ml_name = strdup(mname);
    d->ml_meth = reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)(void)>(fn));
    d->ml_flags = METH_FASTCALL | METH_KEYWORDS;
    d->ml_doc = internal.empty() ? nullptr : strdup(internal.c_str());
    PyObject* descr = PyDescr_NewMethod(reinterpret_cast<PyTypeObject*>(cls.ptr()), d);
    if (!descr) throw py::error_already_set();
    return descr;
}

void Class::attach(const char* mname, Sig* s, FastFn fn, const char* doc) {
    py::object descr = py::reinterpret_steal<py::object>(descriptor(mname, s, fn, doc));
    py::setattr(cls, mname, descr);
}

void Class::attach_property(const char* mname, Sig* s, FastFn fn, const char* doc) {
    py::object getter = py::reinterpret_steal<py::object>(descriptor(mname, s, fn, doc));
    // A property calls its getter with the instance only, so the attached body receives no other
    // arguments.
    py::setattr(cls, mname, builtin("property")(getter));
}

Class& Class::attr(const char* n, py::handle value) {
    py::setattr(cls, n, value);
    return *this;
}

// ---------------------------------------------------------------------------------------------
// Errors

void Module::raise_et(py::handle msg) const { raise(g("Et")(2, msg)); }
// Both overloads raise Et(2, msg), so every error raised this way carries state 2.
void Module::raise_et(const char* msg) const { raise_et(py::str(msg)); }

// An exception instance is raised with its own type; anything else is raised as a type with no
// value. Never returns normally.
void raise(py::handle exc) {
    if (PyExceptionInstance_Check(exc.ptr()))
        PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(exc.ptr())), exc.ptr());
    else
        PyErr_SetNone(exc.ptr());
    throw py::error_already_set();
}

// Exception family only; BaseException subclasses such as KeyboardInterrupt and SystemExit fail
// this test, and callers rethrow them.
bool is_exception(const py::error_already_set& e) { return e.matches(PyExc_Exception); }

Handling::Handling(const py::error_already_set& e) : err_(&e) {
    PyObject* value = e.value().ptr();
    if (value && e.trace()) {  // sys.exc_info()[2] is read from the exception
        PyObject* tb = PyException_GetTraceback(value);  // new reference or NULL
        if (!tb) PyException_SetTraceback(value, e.trace().ptr());
        Py_XDECREF(tb);
    }
#if PY_VERSION_HEX >= 0x030C0000
    // Saves the previously handled exception as a new reference and installs this one, so
    // sys.exc_info() inside the scope reports it; the destructor restores the saved one.
    prev_[0] = PyErr_GetHandledException();
    PyErr_SetHandledException(value);
#else
    PyErr_GetExcInfo(&prev_[0], &prev_[1], &prev_[2]);  // new references, given back at the end
    PyObject* trace = value ? PyException_GetTraceback(value) : nullptr;
    PyObject* type = value ? reinterpret_cast<PyObject*>(Py_TYPE(value)) : nullptr;
    // PyErr_SetExcInfo steals all three references, so type and value are incremented first; trace
    // is already a new reference.
    Py_XINCREF(type);
    Py_XINCREF(value);
    PyErr_SetExcInfo(type, value, trace);
#endif
}

// Nested Handlings are destroyed in reverse order by C++ scoping, so each restores exactly what
// was installed before it.
Handling::~Handling() {
    if (!PyGILState_Check()) {
        // The thread is being ended at interpreter exit and unwinds without the GIL: touch no
        // Python state. A leaked copy keeps the error alive, since freeing it takes the GIL back.
        new py::error_already_set(*err_);
        return;
    }
#if PY_VERSION_HEX >= 0x030C0000
    PyErr_SetHandledException(prev_[0]);
    Py_XDECREF(prev_[0]);
#else
    PyErr_SetExcInfo(prev_[0], prev_[1], prev_[2]);  // steals them
#endif
}

// ---------------------------------------------------------------------------------------------
// Helpers

PyObject* interned(const char* s) {
    // keyed by the address of the text (string constants as a rule), checked against the text;
    // only touched with the GIL held, and nothing here can release it
    struct Entry {
        const char* text;
        PyObject* str;
    };
    static auto* cache = new std::unordered_map<const char*, Entry>();  // leaked with its strings
    auto it = cache->find(s);
    // The strcmp guards against a different text now living at a cached address, such as a freed
    // and reallocated buffer.
    if (it != cache->end() && std::strcmp(it->second.text, s) == 0) return it->second.str;
    PyObject* str = PyUnicode_InternFromString(s);
    if (!str) throw py::error_already_set();
    // The copy keeps the entry's text comparable after the caller's buffer goes away.
    char* text = strdup(s);
    if (it != cache->end()) {
        it->second = Entry{text, str};  // a reused address: the old entry stays alive, unused
    } else {
        cache->emplace(s, Entry{text, str});
    }
    return str;
}

// Returns a new reference; an absent attribute raises rather than giving a null object.
py::object attr(py::handle o, const char* name) {
    PyObject* r = PyObject_GetAttr(o.ptr(), interned(name));
    if (!r) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(r);
}

// Takes ownership of r. An Exception-family error is cleared and gives a null object for the
// caller to test; a BaseException error propagates.
py::object or_null(PyObject* r) {
    if (!r) {
        if (!PyErr_ExceptionMatches(PyExc_Exception)) throw py::error_already_set();
        PyErr_Clear();
    }
    return py::reinterpret_steal<py::object>(r);
}

py::object attr_or_null(py::handle o, const char* name) { return or_null(PyObject_GetAttr(o.ptr(), interned(name))); }

// Example: makedirs(base_dir, exist_ok=True) gives argv [base_dir, True], kwnames ("exist_ok",)
// and a positional count of 1.
py::object callm_kw(py::handle o, const char* name, std::initializer_list<py::handle> pos,
                    std::initializer_list<std::pair<const char*, py::handle>> kw) {
    py::object method = attr(o, name);
    std::vector<PyObject*> argv;
    argv.reserve(pos.size() + kw.size());
    for (py::handle h : pos) argv.push_back(h.ptr());
    py::tuple kwnames(kw.size());
    size_t i = 0;
    for (const auto& [k, v] : kw) {
        PyObject* key = interned(k);
        // PyTuple_SET_ITEM steals a reference, while the cached interned string must keep its own.
        Py_INCREF(key);
        PyTuple_SET_ITEM(kwnames.ptr(), i++, key);
        argv.push_back(v.ptr());
    }
    PyObject* r = PyObject_Vectorcall(method.ptr(), argv.data(), pos.size(), kwnames.ptr());
    if (!r) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(r);
}

py::str cat(std::initializer_list<py::object> parts) {
    py::list pieces;
    // Non-str parts go through str() first, e.g. a name, "." and "csv" join to "name.csv".
    for (const py::object& p : parts) pieces.append(PyUnicode_Check(p.ptr()) ? p : py::str(p));
    PyObject* r = PyUnicode_Join(py::str("").ptr(), pieces.ptr());
    if (!r) throw py::error_already_set();
    return py::reinterpret_steal<py::str>(r);
}

bool truthy(py::handle o) {
    // Raises instead of returning -1, so a failing __bool__ cannot read as false.
    int r = PyObject_IsTrue(o.ptr());
    if (r < 0) throw py::error_already_set();
    return r == 1;
}

bool eq(py::handle a, py::handle b) {
    // An object compared with itself is equal before __eq__ is consulted, as
    // PyObject_RichCompareBool does; a comparison error raises.
    int r = PyObject_RichCompareBool(a.ptr(), b.ptr(), Py_EQ);
    if (r < 0) throw py::error_already_set();
    return r == 1;
}

bool is_none(py::handle o) { return o.is_none(); }

// Only AttributeError yields def; any other error from the read propagates, which is why callers
// wrap it in their own handlers.
py::object getattr(py::handle o, const char* name, py::handle def) {
    PyObject* v = PyObject_GetAttrString(o.ptr(), name);
    if (v) return py::reinterpret_steal<py::object>(v);
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw py::error_already_set();
    PyErr_Clear();
    return py::reinterpret_borrow<py::object>(def);
}

// Reads the builtins module directly, so unlike G a module global of the same name does not shadow
// it.
py::object builtin(const char* name) { return py::module_::import("builtins").attr(name); }

py::object call(py::handle f, py::handle args, py::handle kw) {
    // A null kw handle calls with positional arguments only.
    PyObject* r = PyObject_Call(f.ptr(), args.ptr(), kw ? kw.ptr() : nullptr);
    if (!r) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(r);
}

}  // namespace orv
