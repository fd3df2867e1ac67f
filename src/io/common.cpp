// What both transports share.
#include <string.h>

#include "kpio.h"

namespace kpio {

// Failures yield a copied message and -1, so callers can return the call directly; header lines
// are split into spans that point into the caller's line, valid only while it lives.
int fail_with(char **out_err, const char *msg)
{
    *out_err = kpaspnet_strdup(msg);
    return -1;
}

bool header_split(const char *line, size_t n, kpbase::span *name, kpbase::span *value)
{
    const char *colon = (const char *)memchr(line, ':', n);
    if (!colon)
        return false;
    const char *v = colon + 1, *e = line + n;
    while (v < e && (*v == ' ' || *v == '\t'))
        v++;
    // Stopping at v keeps a blank value at length 0, as for "A: \r\n".
    while (e > v && (e[-1] == ' ' || e[-1] == '\t' || e[-1] == '\r' || e[-1] == '\n'))
        e--;
    *name = kpbase::span{line, (size_t)(colon - line), 1};
    *value = kpbase::span{v, (size_t)(e - v), 1};
    return true;
}

} // namespace kpio
