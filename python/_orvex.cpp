// The native half of the orvex Python package: thin bindings over the class
// layer and the catalogue's run-time lookup. The Python half (orvex/__init__.py)
// builds the entity classes from the catalogue that this module hands out,
// so there is no second list of names here, and takes the library's numbers
// (transports, value types, aErr codes) from this module's attributes. A
// plain option of those classes is this module's Option descriptor, so that
// a get runs from the attribute access with no Python frame in between.
//
// Threads: every call that talks to a module releases the GIL for its whole
// length; stream callbacks take the GIL on the Link's dispatch thread, where
// the library holds no lock of its own.
//
// Signals: a Ctrl-C during a call is handled when the call returns (a call
// ends at its own time-out), and KeyboardInterrupt (or whatever the script's
// handler raises) then reaches the script in place of the call's result or
// its orvex.Error.
#include <Orvex.h>
#include <arpa/inet.h>
#include <pybind11/functional.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>
#include <structmember.h>

#include <chrono>
#include <cstring>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <string>

namespace py = pybind11;
using Vantrel::Orvex::Link;
using Vantrel::Orvex::Module;
namespace Catalogue = Vantrel::Orvex::Catalogue;

namespace {

constexpr uint8_t kEntityIndexMax = 31; // the highest entity index a command carries (the catalogue's bound)

// A signal that arrived while a call ran with the GIL released (Ctrl-C) wins over the call's own result: its
// handler runs now, and what it raises (KeyboardInterrupt) reaches the script.
void sCheckSignals() {
    if (PyErr_CheckSignals() != 0) throw py::error_already_set();
}

// Raises orvex.Error(code, name, description), unless a pending signal raises first.
[[noreturn]] void sRaise(aErr err) {
    sCheckSignals();
    // Looked up once, with the GIL held (read and written only so): an import per error was much of the cost of
    // raising one. The reference is kept for good (no destructor runs at the interpreter's end).
    static PyObject* sErrorClass = nullptr;
    if (!sErrorClass) sErrorClass = py::object(py::module_::import("orvex._error").attr("Error")).release().ptr();
    py::handle cls(sErrorClass);
    // The instance is made here rather than by pybind11 when it normalises a pending (type, arguments) pair: that
    // runs Error.__init__, a signal handled there replaces the exception under it, and pybind11 then reports a
    // RuntimeError ("... REPLACED BY KeyboardInterrupt") that no except clause of the script expects. Made here, an
    // exception from __init__ (KeyboardInterrupt among them) propagates as it is.
    py::object error = cls(int(err), aError_GetErrorText(err), aError_GetErrorDescription(err));
    PyErr_SetObject(cls.ptr(), error.ptr());
    throw py::error_already_set();
}

// Raises for anything but aErrNone (and aErrStreamStale: a value all the same); a pending signal raises first.
void sCheck(aErr err) {
    if (err != aErrNone && err != aErrStreamStale) sRaise(err);
    sCheckSignals();
}

std::string sIp(uint32_t networkOrder) {
    char text[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, &networkOrder, text, sizeof text);
    return text;
}

// The inverse of sIp. inet_pton accepts just the full four-part form, so "10.1" raises ValueError
// instead of being read as a shortened address.
uint32_t sIpFrom(const std::string& text) {
    in_addr a{};
    if (inet_pton(AF_INET, text.c_str(), &a) != 1) throw py::value_error("not an IPv4 address: " + text);
    return a.s_addr;
}

// A module with the stream callbacks it registered, so that they end before it goes.
struct PyModule {
    // Held by pointer so the destructor can end the module at a chosen moment, before the
    // callbacks it might still call are dropped.
    std::unique_ptr<Module> module;
    // Taken after the GIL has been released, both in the destructor and in "stream". A thread
    // waiting here with the GIL held could block a callback that the lock's owner is waiting for.
    std::mutex lock;                                             // guards callbacks
    std::map<uint64_t, std::unique_ptr<py::function>> callbacks; // by stream key; the reference the library holds

    explicit PyModule(uint8_t address, bool networking, uint8_t model)
        : module(new Module(address, networking, model)) {}

    ~PyModule() {
        // Unregister with the GIL released: a callback in flight needs it to finish.
        std::map<uint64_t, std::unique_ptr<py::function>> gone;
        {
            py::gil_scoped_release release;
            std::lock_guard<std::mutex> guard(lock);
            for (auto& [key, fn] : callbacks) {
                // The map key packs the address, command, option and index used at registration,
                // so they can be taken apart again here and no second record is needed.
                module->getLink()->registerStreamCallback(
                    Link::getStreamKeyElement(key, Link::STREAM_KEY_MODULE_ADDRESS),
                    Link::getStreamKeyElement(key, Link::STREAM_KEY_CMD),
                    Link::getStreamKeyElement(key, Link::STREAM_KEY_OPTION),
                    Link::getStreamKeyElement(key, Link::STREAM_KEY_INDEX), false, nullptr, nullptr);
            }
            gone.swap(callbacks);
            // Ended while the functions still exist in gone, so a callback that runs until this
            // point has a valid object to call.
            module.reset();
        }
        gone.clear(); // Python objects go with the GIL held
    }
};

// Runs on the dispatch thread for each packet of a registered stream. ref is the raw py::function
// pointer given at registration; PyModule::callbacks owns the object and has to keep it alive for
// as long as the library may call this.
uint8_t sOnSample(const aPacket* packet, void* ref) {
    uint64_t timestamp = 0;
    uint32_t value = 0;
    uint8_t subindex = 0;
    // Decoded before the GIL is taken, so a packet that holds no sample never waits for the
    // interpreter.
    if (Link::getStreamSample(packet, &timestamp, &value, &subindex) != aErrNone) return 0;
    py::gil_scoped_acquire gil;
    try {
        (*static_cast<py::function*>(ref))(timestamp, value, subindex);
    } catch (py::error_already_set& e) {
        // There is no Python caller on this thread to receive the exception. It goes to Python's
        // hook for unraisable errors, the stream carries on, and the packet is answered with 1
        // like any other sample.
        e.discard_as_unraisable("orvex stream callback");
    }
    return 1;
}

const Catalogue::OptionInfo* sOption(const Catalogue::ClassInfo* cls, const std::string& name) {
    const Catalogue::OptionInfo* o = Catalogue::findOption(cls, name.c_str());
    // sCheck throws for this code, so the pointer returned below is never null.
    if (!o) sCheck(aErrInvalidOption);
    return o;
}

Catalogue::Target sTarget(const std::string& cls, uint8_t index, const std::string& option, uint8_t subindex) {
    Catalogue::Target t;
    t.cls = Catalogue::findClass(cls.c_str());
    if (!t.cls) sCheck(aErrInvalidEntity);
    t.option = sOption(t.cls, option);
    if (index > kEntityIndexMax) sCheck(aErrIndexRange);
    t.index = index;
    t.subindex = subindex;
    return t;
}

// Reads a resolved target; the value as Python gets it (the exact integer, bytes, or a list).
py::object sGetTarget(PyModule& m, const Catalogue::Target& t) {
    Catalogue::Value v;
    std::vector<uint8_t> buffer;
    if (t.option->type == Catalogue::kValueTypeBytes) {
        buffer.resize(4096);
        v.capacity = buffer.size();
    } else if (t.option->type == Catalogue::kValueTypeU32List) {
        buffer.resize(4096);
        v.capacity = buffer.size() / 4;
    }
    v.data = buffer.data();
    aErr err;
    {
        py::gil_scoped_release release;
        err = Catalogue::get(m.module.get(), t, &v);
    }
    sCheck(err);
    switch (t.option->type) {
        case Catalogue::kValueTypeI32: return py::reinterpret_steal<py::object>(PyLong_FromLong(int32_t(v.word)));
        case Catalogue::kValueTypeBytes: return py::bytes(reinterpret_cast<const char*>(buffer.data()), v.count);
        case Catalogue::kValueTypeU32List: {
            py::list out;
            for (size_t i = 0; i < v.count; ++i) {
                const uint8_t* b = buffer.data() + i * 4; // as the module sent them: big-endian
                out.append((uint32_t(b[0]) << 24) | (uint32_t(b[1]) << 16) | (uint32_t(b[2]) << 8) | b[3]);
            }
            return out;
        }
        case Catalogue::kValueTypeNone: return py::none();
        default: return py::reinterpret_steal<py::object>(PyLong_FromUnsignedLong(v.word));
    }
}

py::object sGet(PyModule& m, const std::string& cls, uint8_t index, const std::string& option, uint8_t subindex) {
    return sGetTarget(m, sTarget(cls, index, option, subindex));
}

// Writes value (checked against the option's type and range) to a resolved target.
void sSetTarget(PyModule& m, const Catalogue::Target& t, py::handle value) {
    const char* option = t.option->name; // for the messages
    Catalogue::Value v;
    std::string bytes;
    std::vector<uint32_t> list;
    switch (t.option->type) {
        case Catalogue::kValueTypeNone: break;
        case Catalogue::kValueTypeBytes:
            if (!py::isinstance<py::bytes>(value) && !py::isinstance<py::bytearray>(value))
                throw py::type_error(std::string(option) + " takes bytes");
            bytes = py::bytes(py::reinterpret_borrow<py::object>(value));
            v.data = bytes.data();
            v.count = bytes.size();
            break;
        case Catalogue::kValueTypeU32List:
            for (py::handle item : value) {
                uint32_t x = item.cast<uint32_t>();
                uint8_t b[4] = {uint8_t(x >> 24), uint8_t(x >> 16), uint8_t(x >> 8), uint8_t(x)};
                uint32_t wire;
                std::memcpy(&wire, b, 4);
                list.push_back(wire);
            }
            v.data = list.data();
            v.count = list.size();
            break;
        default: {
            if (!py::isinstance<py::int_>(value)) throw py::type_error(std::string(option) + " takes an int");
            long long x = value.cast<long long>();
            long long lo = t.option->type == Catalogue::kValueTypeI32 ? -2147483648LL : 0;
            long long hi = t.option->type == Catalogue::kValueTypeU8    ? 0xFF
                           : t.option->type == Catalogue::kValueTypeU16 ? 0xFFFF
                           : t.option->type == Catalogue::kValueTypeI32 ? 0x7FFFFFFF
                                                                        : 0xFFFFFFFFLL;
            if (x < lo || x > hi) throw py::value_error(std::string(option) + ": value out of range");
            v.word = static_cast<uint32_t>(x);
        }
    }
    aErr err;
    {
        py::gil_scoped_release release;
        err = Catalogue::set(m.module.get(), t, v);
    }
    sCheck(err);
}

void sSet(PyModule& m, const std::string& cls, uint8_t index, const std::string& option, uint8_t subindex,
          py::object value) {
    sSetTarget(m, sTarget(cls, index, option, subindex), value);
}

// ---- the entity classes' plain options -----------------------------------------------------------------
//
// A plain option (one value, no subindex) of a generated entity class is one of these data descriptors:
// reading entity.option runs the get from here, with no Python frame between the attribute and the call, and
// writing it runs the set. A get is what scripts do most, and a Python property, its lambda and the wrapper
// method in front of the native call cost about as much again as the binding itself. The entity (or group)
// gives the module as its _native attribute and the index as its _index attribute.

struct OptionDescriptor {
    PyObject ob_base;                    // the object header (what PyObject_HEAD declares); CPython's
    const Catalogue::ClassInfo* cls;     // set once when made, read only after
    const Catalogue::OptionInfo* option; // set once when made, read only after
    PyObject* doc;                       // set once when made; __doc__, read only after
};

PyTypeObject* sOptionDescriptorType = nullptr; // set once at import, read only after
PyObject* sNativeName = nullptr;               // interned "_native"; set once at import
PyObject* sIndexName = nullptr;                // interned "_index"; set once at import

// The target an entity instance stands for; throws (a Python error set) when it is not one.
Catalogue::Target sEntityTarget(const OptionDescriptor* d, PyObject* instance, PyModule** module) {
    py::object native = py::reinterpret_steal<py::object>(PyObject_GetAttr(instance, sNativeName));
    if (!native) throw py::error_already_set();
    py::object index = py::reinterpret_steal<py::object>(PyObject_GetAttr(instance, sIndexName));
    if (!index) throw py::error_already_set();
    *module = native.cast<PyModule*>();
    long i = PyLong_AsLong(index.ptr());
    if (i == -1 && PyErr_Occurred()) throw py::error_already_set();
    if (i < 0 || i > kEntityIndexMax) sCheck(aErrIndexRange);
    Catalogue::Target t;
    t.cls = d->cls;
    t.option = d->option;
    t.index = uint8_t(i);
    return t;
}

// Runs a descriptor's body, turning what it throws into the Python error CPython expects (no C++ exception
// leaves a slot function).
template <class F>
auto sSlot(F&& body, decltype(body()) failed) -> decltype(body()) {
    try {
        return body();
    } catch (py::error_already_set& e) {
        e.restore();
    } catch (py::builtin_exception& e) {
        e.set_error();
    } catch (std::exception& e) {
        PyErr_SetString(PyExc_RuntimeError, e.what());
    }
    return failed;
}

PyObject* sOptionGet(PyObject* self, PyObject* instance, PyObject*) {
    auto* d = reinterpret_cast<OptionDescriptor*>(self);
    if (!instance || instance == Py_None) { // on the class itself: the descriptor
        Py_INCREF(self);
        return self;
    }
    if (!(d->option->access & Catalogue::kAccessRead)) {
        PyErr_Format(PyExc_AttributeError, "%s cannot be read", d->option->name);
        return nullptr;
    }
    return sSlot(
        [&]() -> PyObject* {
            PyModule* m = nullptr;
            Catalogue::Target t = sEntityTarget(d, instance, &m);
            return sGetTarget(*m, t).release().ptr();
        },
        nullptr);
}

int sOptionSet(PyObject* self, PyObject* instance, PyObject* value) {
    auto* d = reinterpret_cast<OptionDescriptor*>(self);
    if (!value) {
        PyErr_Format(PyExc_AttributeError, "%s cannot be deleted", d->option->name);
        return -1;
    }
    if (!(d->option->access & Catalogue::kAccessWrite)) {
        PyErr_Format(PyExc_AttributeError, "%s cannot be written", d->option->name);
        return -1;
    }
    return sSlot(
        [&]() -> int {
            PyModule* m = nullptr;
            Catalogue::Target t = sEntityTarget(d, instance, &m);
            sSetTarget(*m, t, value);
            return 0;
        },
        -1);
}

void sOptionDealloc(PyObject* self) {
    auto* d = reinterpret_cast<OptionDescriptor*>(self);
    PyTypeObject* type = Py_TYPE(self);
    Py_XDECREF(d->doc);
    type->tp_free(self);
    Py_DECREF(type); // instances of a heap type hold their type
}

PyMemberDef sOptionMembers[] = {
    {const_cast<char*>("__doc__"), T_OBJECT, offsetof(OptionDescriptor, doc), READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

PyType_Slot sOptionSlots[] = {
    {Py_tp_descr_get, reinterpret_cast<void*>(&sOptionGet)},
    {Py_tp_descr_set, reinterpret_cast<void*>(&sOptionSet)},
    {Py_tp_dealloc, reinterpret_cast<void*>(&sOptionDealloc)},
    {Py_tp_members, sOptionMembers},
    {0, nullptr},
};

PyType_Spec sOptionSpec = {"orvex._orvex.Option", sizeof(OptionDescriptor), 0, Py_TPFLAGS_DEFAULT, sOptionSlots};

py::object sMakeOption(const std::string& cls, const std::string& option, const std::string& doc) {
    Catalogue::Target t = sTarget(cls, 0, option, 0);
    if (t.option->subindex == Catalogue::kSubindexArgument || t.option->type == Catalogue::kValueTypeNone)
        throw py::value_error(option + " is not a plain option");
    auto* d = PyObject_New(OptionDescriptor, sOptionDescriptorType);
    if (!d) throw py::error_already_set();
    d->cls = t.cls;
    d->option = t.option;
    d->doc = PyUnicode_FromStringAndSize(doc.data(), Py_ssize_t(doc.size()));
    py::object made = py::reinterpret_steal<py::object>(reinterpret_cast<PyObject*>(d));
    if (!d->doc) throw py::error_already_set();
    return made;
}

} // namespace

PYBIND11_MODULE(_orvex, mod) {
    mod.doc() = "Native bindings of the orvex package; use the orvex package itself.";

    sNativeName = PyUnicode_InternFromString("_native");
    sIndexName = PyUnicode_InternFromString("_index");
    sOptionDescriptorType = reinterpret_cast<PyTypeObject*>(PyType_FromSpec(&sOptionSpec));
    if (!sNativeName || !sIndexName || !sOptionDescriptorType) throw py::error_already_set();
    mod.add_object("Option", reinterpret_cast<PyObject*>(sOptionDescriptorType));
    // The library's numbers, for the Python half to take instead of copying them: transports of a LinkSpec,
    // value types of the catalogue, the entity index bound, the packet size and the aErr codes by name.
    const std::pair<const char*, int> numbers[] = {
        {"LINK_TYPE_NONE", kLinkTypeNone},
        {"LINK_TYPE_USB", kLinkTypeUSB},
        {"LINK_TYPE_TCPIP", kLinkTypeTCPIP},
        {"LINK_TYPE_SERIAL", kLinkTypeSerial},
        {"LINK_TYPE_CLIENT", kLinkTypeClient},
        {"LINK_TYPE_CLIENT_USB", kLinkTypeClientUSB},
        {"LINK_TYPE_CLIENT_TCPIP", kLinkTypeClientTCPIP},
        {"LINK_TYPE_CLIENT_SERIAL", kLinkTypeClientSerial},
        {"VALUE_TYPE_NONE", Catalogue::kValueTypeNone},
        {"VALUE_TYPE_U8", Catalogue::kValueTypeU8},
        {"VALUE_TYPE_U16", Catalogue::kValueTypeU16},
        {"VALUE_TYPE_U32", Catalogue::kValueTypeU32},
        {"VALUE_TYPE_I32", Catalogue::kValueTypeI32},
        {"VALUE_TYPE_BYTES", Catalogue::kValueTypeBytes},
        {"VALUE_TYPE_U32_LIST", Catalogue::kValueTypeU32List},
        {"ENTITY_INDEX_MAX", kEntityIndexMax},
        {"PACKET_DATA_MAX", aMAX_PACKET_DATA},
    };
    for (const auto& [name, value] : numbers) mod.attr(name) = value;
    py::dict errors; // "aErrTimeout" -> 18, every enumerator
    for (int code = aErrNone; code <= aErrUnknown; ++code) errors[aError_GetErrorText(static_cast<aErr>(code))] = code;
    mod.attr("ERRORS") = errors;
    // A plain option of an entity class as its attribute: option(class, option, doc).
    mod.def("option", &sMakeOption, py::arg("cls"), py::arg("option"), py::arg("doc") = "");

    py::class_<linkSpec>(mod, "LinkSpec", "How to reach one module: transport, identity and address.")
        .def(py::init([](uint32_t type) {
                 linkSpec s{};
                 s.type = type;
                 return s;
             }),
             py::arg("type") = 0)
        .def_readwrite("type", &linkSpec::type, "1 USB, 2 TCP/IP, 3 serial, 4-7 client of a sharing server")
        .def_readwrite("serial_number", &linkSpec::serialNumber)
        .def_readwrite("module_address", &linkSpec::moduleAddress)
        .def_readwrite("model", &linkSpec::model)
        .def_property(
            "ip_address", [](const linkSpec& s) { return sIp(s.t.ip.ipAddress); },
            [](linkSpec& s, const std::string& a) { s.t.ip.ipAddress = sIpFrom(a); }, "dotted IPv4 address")
        .def_property(
            "port", [](const linkSpec& s) { return s.t.ip.ipPort & 0xFFFF; },
            [](linkSpec& s, uint32_t p) { s.t.ip.ipPort = p & 0xFFFF; }, "TCP port")
        .def_property(
            "serial_port",
            [](const linkSpec& s) { return std::string(s.t.serial.portName, strnlen(s.t.serial.portName, 99)); },
            [](linkSpec& s, const std::string& n) {
                if (n.size() >= sizeof s.t.serial.portName) throw py::value_error("port name too long");
                std::memset(s.t.serial.portName, 0, sizeof s.t.serial.portName);
                std::memcpy(s.t.serial.portName, n.data(), n.size());
            },
            "serial port name")
        .def_property(
            "baud_rate", [](const linkSpec& s) { return s.t.serial.baudRate; },
            [](linkSpec& s, uint32_t b) { s.t.serial.baudRate = b; });

    py::class_<PyModule>(mod, "NativeModule")
        .def(py::init<uint8_t, bool, uint8_t>(), py::arg("address"), py::arg("networking"), py::arg("model"))
        .def(
            "connect_spec",
            [](PyModule& m, linkSpec spec, bool sharing) {
                aErr err;
                {
                    py::gil_scoped_release release;
                    aEtherConfig c;
                    m.module->getConfig(&c);
                    c.sharingEnabled = sharing;
                    m.module->setConfig(c);
                    err = m.module->connectFromSpec(spec);
                }
                sCheck(err);
            },
            py::arg("spec"), py::arg("sharing"))
        .def("connect",
             [](PyModule& m, uint32_t type, uint32_t serial) {
                 aErr err;
                 {
                     py::gil_scoped_release release;
                     err = m.module->discoverAndConnect(static_cast<linkType>(type), serial);
                 }
                 sCheck(err);
             })
        .def("disconnect",
             [](PyModule& m) {
                 py::gil_scoped_release release;
                 m.module->disconnect();
             })
        .def("is_connected", [](PyModule& m) { return m.module->isConnected(); })
        .def_property(
            "address", [](PyModule& m) { return m.module->getModuleAddress(); },
            [](PyModule& m, uint8_t a) { m.module->setModuleAddress(a); })
        .def("spec",
             [](PyModule& m) {
                 linkSpec s{};
                 sCheck(m.module->getLinkSpecifier(&s));
                 return s;
             })
        .def("build",
             [](PyModule& m) {
                 uint32_t b = 0;
                 aErr err;
                 {
                     py::gil_scoped_release release;
                     err = m.module->getBuild(&b);
                 }
                 sCheck(err);
                 return b;
             })
        .def("class_quantity",
             [](PyModule& m, uint8_t cmd) {
                 uint8_t n = 0;
                 aErr err;
                 {
                     py::gil_scoped_release release;
                     err = m.module->classQuantity(cmd, &n);
                 }
                 sCheck(err);
                 return n;
             })
        .def("get", &sGet)
        .def("set", &sSet)
        .def("stream",
             [](PyModule& m, const std::string& cls, uint8_t index, const std::string& option, py::object callback) {
                 Catalogue::Target t = sTarget(cls, index, option, 0);
                 uint8_t address = m.module->getModuleAddress();
                 uint64_t key = Link::createStreamKey(address, t.cls->command, t.option->code, index, 0);
                 std::unique_ptr<py::function> fn;
                 if (!callback.is_none()) fn.reset(new py::function(callback));
                 py::function* ref = fn.get();
                 std::unique_ptr<py::function> old;
                 aErr err;
                 {
                     py::gil_scoped_release release;
                     std::lock_guard<std::mutex> guard(m.lock);
                     Link* link = m.module->getLink();
                     if (!link) {
                         err = aErrConnection;
                     } else if (ref) {
                         err = link->registerStreamCallback(address, t.cls->command, t.option->code, index, true,
                                                            sOnSample, ref);
                     } else {
                         err = link->registerStreamCallback(address, t.cls->command, t.option->code, index, false,
                                                            nullptr, nullptr);
                     }
                     if (err == aErrNone || !ref) {
                         auto it = m.callbacks.find(key);
                         if (it != m.callbacks.end()) old = std::move(it->second);
                         if (ref)
                             m.callbacks[key] = std::move(fn);
                         else
                             m.callbacks.erase(key);
                     }
                 }
                 // Dropped here, with the GIL held: a removed callback no longer runs.
                 old.reset();
                 fn.reset();
                 sCheck(err);
             });

    // Raw packets on the module's link, for what the catalogue does not cover.
    mod.def("send_packet", [](PyModule& m, uint8_t address, uint8_t command, py::bytes data) {
        std::string d = data;
        if (d.size() > aMAX_PACKET_DATA - 1) sRaise(aErrParam); // the command takes the first byte
        aErr err;
        {
            py::gil_scoped_release release;
            Link* link = m.module->getLink();
            err =
                link ? link->sendPacket(address, command, uint8_t(d.size()), reinterpret_cast<const uint8_t*>(d.data()))
                     : aErrConnection;
        }
        sCheck(err);
    });
    mod.def("receive_packet", [](PyModule& m, uint8_t address, py::bytes prefix) {
        std::string match = prefix;
        if (match.size() > aMAX_PACKET_DATA) sRaise(aErrParam);
        uint8_t length = uint8_t(match.size());
        uint8_t data[aMAX_PACKET_DATA] = {};
        aErr err;
        {
            py::gil_scoped_release release;
            Link* link = m.module->getLink();
            err = link ? link->receivePacket(address, reinterpret_cast<const uint8_t*>(match.data()), &length, data)
                       : aErrConnection;
        }
        sCheck(err);
        return py::bytes(reinterpret_cast<const char*>(data), length);
    });

    mod.def("classes", [] {
        py::list out;
        for (size_t i = 0; i < Catalogue::classCount(); ++i) {
            const Catalogue::ClassInfo* c = Catalogue::classAt(i);
            py::list options;
            for (size_t k = 0; k < c->optionCount; ++k) {
                const Catalogue::OptionInfo& o = c->options[k];
                // Its unit and the names of its codes (units.def), for presenting values; None when it has none.
                py::object unit = py::none();
                if (o.unit)
                    unit = py::dict(py::arg("symbol") = o.unit->symbol, py::arg("quantity") = o.unit->quantity,
                                    py::arg("exponent") = o.unit->exponent, py::arg("guessed") = o.unit->guessed);
                py::dict codes;
                for (size_t n = 0; n < o.codeCount; ++n) codes[py::int_(o.codes[n].value)] = o.codes[n].name;
                options.append(py::dict(
                    py::arg("unit") = unit, py::arg("codes") = codes, py::arg("code_bits") = o.codeBits,
                    py::arg("name") = o.name, py::arg("code") = o.code,
                    py::arg("readable") = bool(o.access & Catalogue::kAccessRead),
                    py::arg("writable") = bool(o.access & Catalogue::kAccessWrite), py::arg("type") = int(o.type),
                    py::arg("subindex") = o.subindex == Catalogue::kSubindexArgument,
                    py::arg("getter") = o.getter ? o.getter : "", py::arg("setter") = o.setter ? o.setter : ""));
            }
            out.append(py::dict(py::arg("name") = c->name, py::arg("class_name") = c->className,
                                py::arg("command") = c->command, py::arg("options") = options));
        }
        return out;
    });

    mod.def(
        "discover",
        [](uint32_t type) {
            std::list<linkSpec> found;
            {
                py::gil_scoped_release release;
                Link::sDiscover(static_cast<linkType>(type), &found, 0);
            }
            return std::vector<linkSpec>(found.begin(), found.end());
        },
        py::arg("type"));
    // Times n reads of the system entity's serial number through the C++ classes, for comparing the
    // binding's cost with the library's own; per-call seconds.
    mod.def("_time_native_gets", [](PyModule& m, int n) {
        std::vector<double> times;
        py::gil_scoped_release release;
        Vantrel::Orvex::SystemClass system;
        system.init(m.module.get(), 0);
        for (int i = 0; i < n; ++i) {
            uint32_t serial = 0;
            auto t0 = std::chrono::steady_clock::now();
            system.getSerialNumber(&serial);
            times.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
        }
        return times;
    });
    // A raw value as people read it, from the catalogue's units: (text, exact decimal in the unit or None, unit
    // symbol or None). No module is asked.
    mod.def("format_value", [](const std::string& cls, const std::string& option, long long raw) {
        Catalogue::Target t = sTarget(cls, 0, option, 0);
        char text[96], scaled[64];
        Catalogue::formatValue(t.option, raw, text, sizeof text);
        if (!t.option->unit) return py::make_tuple(std::string(text), py::none(), py::none());
        Catalogue::scaledText(t.option, raw, scaled, sizeof scaled);
        return py::make_tuple(std::string(text), std::string(scaled), std::string(t.option->unit->symbol));
    });
    mod.def("error_name", [](int code) { return std::string(aError_GetErrorText(static_cast<aErr>(code))); });
    mod.def("error_description",
            [](int code) { return std::string(aError_GetErrorDescription(static_cast<aErr>(code))); });
    mod.def("model_name", [](int model) { return std::string(aDefs_GetModelName(model)); });
    mod.def("version_text", [](uint32_t packed) {
        char text[32] = {};
        aVersion_ParseString(packed, text, sizeof text);
        return std::string(text);
    });
}
