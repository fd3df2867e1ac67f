// Stream URL.
#include "kpaspnet_internal.h"

// Refuses each call through fail(), without reading settings or entry.
int h_stream_url(const korvalin_io *, const char *, const char *, char *out, int cap)
{
    return fail(out, cap, KPRCH_E_NOTSUPPORTED, "stream URL is not available in this build");
}
