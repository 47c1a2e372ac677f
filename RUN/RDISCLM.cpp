// RDISCLM: the start-up screen of the multizone simulation model package.
#include "../console/runtime.h"
#include "routines.h"

int main() {
    const Frame frame{"_MAIN"};
    set_up();
    call(VERSION);
    check(close_console());
    return 0;
}
