/* A user's C99 program: includes the umbrella header and calls the library. */
#include <Orvex.h>
#include <stdio.h>
#include <string.h>

int main(void) {
    if (strcmp(aError_GetErrorText(aErrTimeout), "aErrTimeout") != 0) return 1;
    printf("orvex from C: %s\n", aError_GetErrorDescription(aErrNone));
    return 0;
}
