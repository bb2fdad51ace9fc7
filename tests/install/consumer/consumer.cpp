// A user's C++17 program: includes the umbrella header and calls the library.
#include <Orvex.h>

#include <cstring>
#include <iostream>

int main() {
    if (std::strcmp(aError_GetErrorText(aErrTimeout), "aErrTimeout") != 0) return 1;
    std::cout << "orvex from C++: " << aError_GetErrorDescription(aErrNone) << "\n";
    return 0;
}
