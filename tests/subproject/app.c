/* An application of the project that builds Varnel as a subproject: it links and runs. */
#include <stdio.h>

#include "varnel.h"

int main(void) {
    printf("%s\n", VarnelResultText(0));
    return 0;
}
