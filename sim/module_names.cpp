// Catalogue names for control commands: "port[3].vbusVoltage" resolved
// against the names the model gives its entities and options.
#include <cctype>

#include "sim/module_internal.h"

namespace orvexsim {

namespace {

// NAME or NAME[N]; false when the text is neither.
bool sNameIndex(const std::string& text, std::string* name, int* index) {
    *index = -1;
    // Without a bracket, find gives npos and substr(0, npos) takes the whole text as the name.
    const size_t open = text.find('[');
    *name = text.substr(0, open);
    if (name->empty()) return false;
    for (char c : *name)
        if (!std::isalnum(static_cast<unsigned char>(c))) return false;
    if (open == std::string::npos) return true;
    // At least one character must stand between the brackets. "port[]" has open = 4 and size 6, so
    // 6 > 5 refuses it; "port[3]" has size 7 and passes.
    if (text.back() != ']' || open + 2 > text.size() - 1) return false;
    const std::string digits = text.substr(open + 1, text.size() - open - 2);
    // Three digits at most, so std::stoi cannot throw out_of_range; the largest index is 999.
    if (digits.empty() || digits.size() > 3) return false;
    for (char c : digits)
        if (!std::isdigit(static_cast<unsigned char>(c))) return false;
    *index = std::stoi(digits);
    return true;
}

} // namespace

// Checks against the model alone and reads no live option value. *out is written only after the
// last check, so a failed call leaves it as it was; error may be null.
bool Module::State::resolve(const std::string& path, ValuePath* out, std::string* error) const {
    auto fail = [&](const std::string& why) {
        if (error) *error = why;
        return false;
    };
    // The first dot splits the path. A second dot lands in the option part, where sNameIndex
    // refuses it.
    const size_t dot = path.find('.');
    if (dot == std::string::npos) return fail("a path is ENTITY[INDEX].OPTION, e.g. port[3].enabled");
    std::string entityName, optionName;
    int index = -1, sub = -1;
    if (!sNameIndex(path.substr(0, dot), &entityName, &index) || !sNameIndex(path.substr(dot + 1), &optionName, &sub))
        return fail("a path is ENTITY[INDEX].OPTION, e.g. port[3].enabled");
    const EntityDef* e = nullptr;
    for (const auto& x : model->entities)
        if (x.name == entityName) e = &x;
    if (!e) return fail("model " + model->name + " has no entity '" + entityName + "'");
    // A bare entity name means its first instance: "port.enabled" resolves like "port[0].enabled".
    if (index < 0) index = 0;
    if (index >= e->count)
        return fail(entityName + "[" + std::to_string(index) + "] out of range (" + std::to_string(e->count) +
                    " instances)");
    const OptionDef* o = nullptr;
    for (const auto& x : model->options)
        if (x.cmd == e->cmd && x.name == optionName) o = &x;
    if (!o) return fail(entityName + " has no option '" + optionName + "' in model " + model->name);
    // An option without subindices refuses even [0]. With a subCount of 8, [7] passes and [8]
    // fails; a bare option name gets subindex 0 below.
    if (sub >= 0 && (!o->subCount || sub >= o->subCount))
        return fail(entityName + "." + optionName + "[" + std::to_string(sub) + "]: subindex out of range");
    out->cmd = e->cmd;
    out->option = o->code;
    out->index = uint8_t(index);
    out->subindex = uint8_t(sub < 0 ? 0 : sub);
    out->isSigned = o->signedRange;
    return true;
}

bool Module::resolve(const std::string& path, ValuePath* out, std::string* error) const {
    try {
        return d_->resolve(path, out, error); // the model is fixed: no lock needed
    } catch (...) {
        if (error) *error = "out of memory";
        return false;
    }
}

// Accepts a plain port number or an entity name with an optional index, and returns -1 on failure.
// The lock is held because the rig's ports are read here, unlike in resolve.
int Module::portOf(const std::string& name, std::string* error) const {
    try {
        std::lock_guard<std::mutex> lock(d_->mutex);
        const unsigned n = unsigned(d_->rig.size());
        int port = -1;
        if (!name.empty() && std::isdigit(static_cast<unsigned char>(name[0]))) {
            // Anything but one to three digits leaves port at -1 and ends in the error below, so
            // "3x" is refused rather than read as 3.
            if (name.size() <= 3 && name.find_first_not_of("0123456789") == std::string::npos) port = std::stoi(name);
        } else {
            std::string entityName;
            int index = -1;
            if (sNameIndex(name, &entityName, &index)) {
                for (const auto& e : d_->model->entities)
                    if (e.name == entityName) port = d_->rigPortOf(e.cmd, uint8_t(index < 0 ? 0 : index));
            }
        }
        // A rig without ports gets its own message; n - 1 would wrap around there.
        if (port < 0 || unsigned(port) >= n) {
            if (error)
                *error = n == 0
                             ? "model " + d_->model->name + " has no supplied ports"
                             : "no supplied port '" + name + "' (ports 0.." + std::to_string(n - 1) + ", e.g. port[0])";
            return -1;
        }
        return port;
    } catch (...) {
        if (error) *error = "out of memory";
        return -1;
    }
}

} // namespace orvexsim
