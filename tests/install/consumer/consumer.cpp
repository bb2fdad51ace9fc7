// A user's C++17 program: includes the umbrella header and calls the library.
#include <Orvex.h>

#include <cstring>
#include <iostream>

int main() {
    if (std::strcmp(aError_GetErrorText(aErrTimeout), "aErrTimeout") != 0) return 1;
    // The entity classes and their tables come with the installed headers.
    Vantrel::Orvex::PortClass port;
    uint8_t enabled = 0;
    if (port.getEnabled(&enabled) == aErrNone) return 1; // unbound: it cannot succeed
    if (!Vantrel::Orvex::Catalogue::findClass("port")) return 1;
    std::cout << "orvex from C++: " << aError_GetErrorDescription(aErrNone) << "\n";
    return 0;
}
