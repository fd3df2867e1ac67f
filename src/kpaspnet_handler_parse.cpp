// Parse page.
#include "kpaspnet_internal.h"

// Refuses each call through fail(), without looking at the page text.
int kpaspnet_parse_page(const char *, const char *, char *out, int cap)
{
    return fail(out, cap, KPRCH_E_NOTSUPPORTED, "parse is not available in this build");
}
