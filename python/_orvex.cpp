// The native half of the orvex Python package: thin bindings over the class
// layer and the catalogue's run-time lookup. The Python half (orvex/__init__.py)
// builds the entity classes from the catalogue that this module hands out,
// so there is no second list of names here.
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

// A signal that arrived while a call ran with the GIL released (Ctrl-C) wins over the call's own result: its
// handler runs now, and what it raises (KeyboardInterrupt) reaches the script.
void sCheckSignals() {
    if (PyErr_CheckSignals() != 0) throw py::error_already_set();
}

// Raises orvex.Error(code, name, description), unless a pending signal raises first.
[[noreturn]] void sRaise(aErr err) {
    sCheckSignals();
    py::object cls = py::module_::import("orvex._error").attr("Error");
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

uint32_t sIpFrom(const std::string& text) {
    in_addr a{};
    if (inet_pton(AF_INET, text.c_str(), &a) != 1) throw py::value_error("not an IPv4 address: " + text);
    return a.s_addr;
}

// A module with the stream callbacks it registered, so that they end before it goes.
struct PyModule {
    std::unique_ptr<Module> module;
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
                module->getLink()->registerStreamCallback(
                    Link::getStreamKeyElement(key, Link::STREAM_KEY_MODULE_ADDRESS),
                    Link::getStreamKeyElement(key, Link::STREAM_KEY_CMD),
                    Link::getStreamKeyElement(key, Link::STREAM_KEY_OPTION),
                    Link::getStreamKeyElement(key, Link::STREAM_KEY_INDEX), false, nullptr, nullptr);
            }
            gone.swap(callbacks);
            module.reset();
        }
        gone.clear(); // Python objects go with the GIL held
    }
};

uint8_t sOnSample(const aPacket* packet, void* ref) {
    uint64_t timestamp = 0;
    uint32_t value = 0;
    uint8_t subindex = 0;
    if (Link::getStreamSample(packet, &timestamp, &value, &subindex) != aErrNone) return 0;
    py::gil_scoped_acquire gil;
    try {
        (*static_cast<py::function*>(ref))(timestamp, value, subindex);
    } catch (py::error_already_set& e) {
        e.discard_as_unraisable("orvex stream callback");
    }
    return 1;
}

const Catalogue::OptionInfo* sOption(const Catalogue::ClassInfo* cls, const std::string& name) {
    const Catalogue::OptionInfo* o = Catalogue::findOption(cls, name.c_str());
    if (!o) sCheck(aErrInvalidOption);
    return o;
}

Catalogue::Target sTarget(const std::string& cls, uint8_t index, const std::string& option, uint8_t subindex) {
    Catalogue::Target t;
    t.cls = Catalogue::findClass(cls.c_str());
    if (!t.cls) sCheck(aErrInvalidEntity);
    t.option = sOption(t.cls, option);
    if (index > 31) sCheck(aErrIndexRange);
    t.index = index;
    t.subindex = subindex;
    return t;
}

py::object sGet(PyModule& m, const std::string& cls, uint8_t index, const std::string& option, uint8_t subindex) {
    Catalogue::Target t = sTarget(cls, index, option, subindex);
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
        case Catalogue::kValueTypeI32: return py::int_(static_cast<int32_t>(v.word));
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
        default: return py::int_(v.word);
    }
}

void sSet(PyModule& m, const std::string& cls, uint8_t index, const std::string& option, uint8_t subindex,
          py::object value) {
    Catalogue::Target t = sTarget(cls, index, option, subindex);
    Catalogue::Value v;
    std::string bytes;
    std::vector<uint32_t> list;
    switch (t.option->type) {
        case Catalogue::kValueTypeNone: break;
        case Catalogue::kValueTypeBytes:
            if (!py::isinstance<py::bytes>(value) && !py::isinstance<py::bytearray>(value))
                throw py::type_error(std::string(option) + " takes bytes");
            bytes = py::bytes(value);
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

} // namespace

PYBIND11_MODULE(_orvex, mod) {
    mod.doc() = "Native bindings of the orvex package; use the orvex package itself.";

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
        if (d.size() > 27) sRaise(aErrParam);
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
        if (match.size() > 28) sRaise(aErrParam);
        uint8_t length = uint8_t(match.size());
        uint8_t data[28] = {};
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
