#pragma once
// How long wait_hundredths sleeps (doc/rdisclm.1, THE PAUSE AND THE CLOCK),
// worked out the same way on every system, in the unit of the system's
// clock: `second` of them make a second, and `past_second` of them had passed
// in the second of the last reading; `stood_still`: the clock did not move
// across the last sleep. Never nothing, but one unit (a nanosecond on Linux)
// would not keep a pause from spinning: what does is that the callers never
// ask for 0 hundredths.
#include <algorithm>
#include <cstdint>

constexpr long long sleep_length(std::uint16_t hundredths, long long past_second, long long second, bool stood_still) {
    const long long hundredth = second / 100;
    const long long wanted = hundredths * hundredth;
    const long long sleep = stood_still
                                ? std::min(wanted, second)
                                : std::min(past_second - past_second % hundredth + wanted, second) - past_second;
    return std::max(sleep, 1LL);
}
