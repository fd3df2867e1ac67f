// Stat.
#include "kpaspnet_internal.h"

int kpaspnet_stat_io(const korvalin_io *, const char *, const char *, char *out, int cap)
{
    return fail(out, cap, KPRCH_E_NOTSUPPORTED, "stat is not available in this build");
}
