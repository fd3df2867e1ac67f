// Credential scrubbing: no message the library writes carries a user name or password.
#include <string.h>

#include "kpfetch.h"

namespace {

// How a credential may appear in a message: as written, percent-encoded as korvalin_percent_encode
// writes it (a transport may echo the userinfo of the URL it was given), or as the Base64 of
// user ":" password that a Basic Authorization header carries (a transport may echo its request).
enum kind { RAW, PCT, B64 };

struct spec {
    const char *v;    // the value; for B64 the user name
    const char *pass; // B64 only: the password
    kind k;
};

// The bytes of one form, one at a time, computed as they are read: no copy of the secret is made.
struct form {
    const unsigned char *v;
    kind k;
    const unsigned char *pass;
    int sub = 0;       // PCT: position inside a %XX escape
    int part = 0;      // B64: 0 the user name, 1 the ':', 2 the password, 3 done
    char quad[4] = {}; // B64: the current group of four characters
    int qn = 0, qi = 0;

    explicit form(const spec &s) : v((const unsigned char *)s.v), k(s.k), pass((const unsigned char *)s.pass) {}

    int next()
    {
        if (k == B64)
            return next_b64();
        unsigned c = *v;
        if (!c)
            return -1;
        if (k == RAW || kpbase::k_unreserved[c]) {
            v++;
            return (int)c;
        }
        int out = sub == 0 ? '%' : kpbase::k_hex_upper[sub == 1 ? c >> 4 : c & 15];
        if (++sub == 3) {
            sub = 0;
            v++;
        }
        return out;
    }

    // The next byte of user ":" password, or -1 after the last.
    int pair_byte()
    {
        if (part == 0) {
            if (*v)
                return *v++;
            part = 1;
        }
        if (part == 1) {
            part = 2;
            v = pass;
            return ':';
        }
        if (part == 2 && *v)
            return *v++;
        part = 3;
        return -1;
    }

    int next_b64()
    {
        if (qi == qn) {
            unsigned char b[3] = {};
            int n = 0;
            for (int c; n < 3 && (c = pair_byte()) >= 0; n++)
                b[n] = (unsigned char)c;
            if (n == 0)
                return -1;
            kpbase::base64_group(b, n, quad);
            qn = 4;
            qi = 0;
        }
        return (unsigned char)quad[qi++];
    }
};

size_t form_len(const spec &s)
{
    form f(s);
    size_t n = 0;
    while (f.next() >= 0)
        n++;
    return n;
}

// Bytes of the form that match m (at most mn of them); equal to form_len when the whole form matched.
size_t form_match(const char *m, size_t mn, const spec &s)
{
    form f(s);
    size_t i = 0;
    for (int c; i < mn && (c = f.next()) >= 0 && (unsigned char)m[i] == c;)
        i++;
    return i;
}

// Replaces each occurrence, left to right: 1 or 2 bytes by as many '*', longer ones by "***".
void scrub_form(char *m, const spec &s)
{
    size_t L = form_len(s), n = strlen(m);
    size_t rep = L <= 2 ? L : 3;
    for (size_t i = 0; L && i + L <= n;) {
        if (form_match(m + i, L, s) != L) {
            i++;
            continue;
        }
        memset(m + i, '*', rep);
        memmove(m + i + rep, m + i + L, n - i - L + 1);
        n -= L - rep;
        i += rep;
    }
}

// A message cut at its buffer may end in the first bytes of a credential: drop such a tail.
void drop_cut_tail(char *m, const spec &s)
{
    size_t L = form_len(s), n = strlen(m);
    if (!L)
        return;
    for (size_t t = L - 1 < n ? L - 1 : n; t > 0; t--) {
        if (form_match(m + n - t, t, s) == t) {
            m[n - t] = '\0';
            return;
        }
    }
}

} // namespace

// The forms scrubbed: the Basic header's Base64 of user:password (whenever either is set), then
// the password and the user name (skipped when 3 bytes or fewer), each encoded first, since the encoded
// form is never shorter and may hold the text itself.
void kpfetch::scrub(char *m, bool cut, const char *user, const char *pass)
{
    const char *p = pass && *pass ? pass : nullptr, *u = user && strlen(user) > 3 ? user : nullptr;
    spec forms[5];
    int n = 0;
    if (user && (*user || p)) // an empty pair has nothing to hide
        forms[n++] = spec{user, pass ? pass : "", B64};
    for (const char *v : {p, u}) {
        if (!v)
            continue;
        forms[n++] = spec{v, nullptr, PCT};
        forms[n++] = spec{v, nullptr, RAW};
    }
    // Every whole occurrence goes first: a tail dropped early could break one that ends the message.
    for (int i = 0; i < n; i++)
        scrub_form(m, forms[i]);
    for (int i = 0; cut && i < n; i++)
        drop_cut_tail(m, forms[i]);
}
