// Folder listing.
#include "kpaspnet_internal.h"

// Refuses each call through fail(), without reading the settings or folder.
int h_list(const korvalin_io *, const char *, const char *, char *out, int cap)
{
    return fail(out, cap, KPRCH_E_NOTSUPPORTED, "list is not available in this build");
}
