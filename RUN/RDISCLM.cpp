// RDISCLM: the start-up screen of the multizone simulation model package.
#include "../console/platform.h"
#include "../console/runtime.h"
#include "routines.h"

int main() {
    platform::start();
    const Frame frame{"_MAIN"};
    call(VERSION);
    check(close_console());
    return 0;
}
