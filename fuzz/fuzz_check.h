// The fuzz targets' assertion: a broken property traps, so the fuzzer keeps a reproducer.
#pragma once

inline void check(bool ok)
{
    if (!ok)
        __builtin_trap();
}
