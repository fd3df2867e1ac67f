// The JSON scanning pieces of values/json.h.
#include "values/json.h"

#include <string.h>

namespace kpdlp {

void jws(jin &J)
{
    while (J.p < J.e && (*J.p == ' ' || *J.p == '\t' || *J.p == '\n' || *J.p == '\r'))
        J.p++;
}

bool jtake(jin &J, char ch)
{
    jws(J);
    if (J.p == J.e || *J.p != ch)
        return false;
    J.p++;
    return true;
}

bool jstring(jin &J, jstr *out)
{
    if (J.p == J.e || *J.p != '"')
        return false;
    const char *s = ++J.p;
    bool esc = false;
    for (;;) {
        const char *q = J.p;
        while (q < J.e && *q != '"' && *q != '\\')
            q++;
        if (q == J.e)
            return false;
        if (*q == '"') {
            *out = jstr{s, (size_t)(q - s), esc};
            J.p = q + 1;
            return true;
        }
        esc = true;
        if (J.e - q < 2)
            return false;
        J.p = q + 2;
    }
}

bool jbare(jin &J, jstr *out, bool colon_ends)
{
    const char *q = J.p;
    while (q < J.e && *q != ',' && *q != '}' && *q != ']' && !(colon_ends && *q == ':') && !is_sp((unsigned char)*q))
        q++;
    if (q == J.p)
        return false;
    *out = jstr{J.p, (size_t)(q - J.p), false};
    J.p = q;
    return true;
}

namespace {

int hex4(const char *p)
{
    int v = 0;
    for (int i = 0; i < 4; i++) {
        int d = hex_value((unsigned char)p[i]);
        if (d < 0)
            return -1;
        v = v * 16 + d;
    }
    return v;
}

// One escape at p (its backslash, with a byte after it) into o: bytes consumed, 0 for an escape that is
// no character, a NUL or a lone surrogate; *w the bytes written (at most 4).
size_t unescape1(const char *p, const char *e, char *o, size_t *w)
{
    static const char k_from[] = "\"\\/bfnrt", k_to[] = "\"\\/\b\f\n\r\t";
    if (const char *f = (const char *)memchr(k_from, p[1], 8)) {
        *o = k_to[f - k_from];
        *w = 1;
        return 2;
    }
    if (p[1] != 'u' || e - p < 6)
        return 0;
    int hi = hex4(p + 2);
    if (hi <= 0 || (hi >= 0xDC00 && hi <= 0xDFFF))
        return 0;
    if (hi < 0xD800 || hi > 0xDBFF) {
        *w = utf8_put((uint32_t)hi, o);
        return 6;
    }
    int lo = e - p >= 12 && p[6] == '\\' && p[7] == 'u' ? hex4(p + 8) : -1;
    if (lo < 0xDC00 || lo > 0xDFFF)
        return 0;
    *w = utf8_put(0x10000 + (((uint32_t)hi - 0xD800) << 10) + ((uint32_t)lo - 0xDC00), o);
    return 12;
}

} // namespace

bool jdecode(const jstr &v, sbuf *b, bool *oom)
{
    b->n = 0;
    for (const char *p = v.s, *e = v.s + v.n; p < e;) {
        char o[4];
        size_t w = 1;
        if (*p != '\\') {
            o[0] = *p++;
        } else {
            size_t used = e - p >= 2 ? unescape1(p, e, o, &w) : 0;
            if (!used)
                return false;
            p += used;
        }
        if (sb_add(b, o, w)) {
            *oom = true;
            return false;
        }
    }
    return true;
}

} // namespace kpdlp
