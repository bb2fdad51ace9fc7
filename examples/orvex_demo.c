/* Demo: prints the library's version and a few result texts. Grows into the
 * real demo as the link layer and simulated module arrive. */
#include <Orvex.h>
#include <stdio.h>

int main(void) {
    printf("Orvex demo\n");
    printf("aErrTimeout: %s\n", aError_GetErrorDescription(aErrTimeout));
    return 0;
}
