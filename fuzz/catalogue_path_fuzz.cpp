// Arbitrary text into the catalogue's path lookup, as a command-line tool or
// a script hands it over: it never reads past the text, and what it accepts
// names a real option of a real class with an index and subindex in range,
// and spells back to a path that resolves to the same target.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "Catalogue.h"

namespace cat = Vantrel::Orvex::Catalogue;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size); // a copy ends at its first zero byte
    cat::Target t;
    const aErr err = cat::resolve(text.c_str(), &t);
    if (err != aErrNone) {
        if (t.cls || t.option || t.index || t.subindex) std::abort(); // a refusal leaves the target alone
        return 0;
    }
    if (!t.cls || !t.option || t.index > 31) std::abort();
    if (cat::findOption(t.cls, t.option->name) != t.option) std::abort();
    if (t.option->subindex != cat::kSubindexArgument && t.subindex != 0) std::abort();
    std::string again = std::string(t.cls->name) + "[" + std::to_string(t.index) + "]." + t.option->name;
    if (t.option->subindex == cat::kSubindexArgument) again += "[" + std::to_string(t.subindex) + "]";
    cat::Target u;
    if (cat::resolve(again.c_str(), &u) != aErrNone || u.cls != t.cls || u.option != t.option || u.index != t.index ||
        u.subindex != t.subindex)
        std::abort();
    return 0;
}
