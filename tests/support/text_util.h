// Small value builders shared by tests.
#pragma once

#include <time.h>

#include <string>

namespace kptest {

// s written n times.
inline std::string repeat(const std::string &s, int n)
{
    std::string r;
    for (int i = 0; i < n; i++)
        r += s;
    return r;
}

// Milliseconds since the epoch of a UTC calendar time.
inline long long ms(int y, int mo, int d, int h = 0, int mi = 0, int s = 0)
{
    struct tm t = {};
    t.tm_year = y - 1900;
    t.tm_mon = mo - 1;
    t.tm_mday = d;
    t.tm_hour = h;
    t.tm_min = mi;
    t.tm_sec = s;
    return (long long)timegm(&t) * 1000;
}

} // namespace kptest
