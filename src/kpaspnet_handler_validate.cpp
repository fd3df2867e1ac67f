// Validate.
#include "kpaspnet_internal.h"

// Refuses each call through fail(), without reading the settings text.
int h_validate(const korvalin_io *, const char *, char *out, int cap)
{
    return fail(out, cap, KPRCH_E_NOTSUPPORTED, "validate is not available in this build");
}
