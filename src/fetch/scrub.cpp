// Credential scrubbing: no message the library writes carries a user name or password.
#include <string.h>

#include "kpfetch.h"

namespace {

// One scrubbed form of a credential: the text itself, or its percent-encoding as korvalin_percent_encode
// writes it (a transport may echo the userinfo of the URL it was given).
struct form {
    const unsigned char *v;
    bool enc;
    int sub = 0; // position inside a %XX escape

    int next()
    {
        unsigned c = *v;
        if (!c)
            return -1;
        if (!enc || kpbase::k_unreserved[c]) {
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
};

size_t form_len(const char *v, bool enc)
{
    form f{(const unsigned char *)v, enc};
    size_t n = 0;
    while (f.next() >= 0)
        n++;
    return n;
}

// Bytes of the form that match m (at most mn of them); equal to form_len when the whole form matched.
size_t form_match(const char *m, size_t mn, const char *v, bool enc)
{
    form f{(const unsigned char *)v, enc};
    size_t i = 0;
    for (int c; i < mn && (c = f.next()) >= 0 && (unsigned char)m[i] == c;)
        i++;
    return i;
}

// Replaces each occurrence, left to right: 1 or 2 bytes by as many '*', longer ones by "***".
void scrub_form(char *m, const char *v, bool enc)
{
    size_t L = form_len(v, enc), n = strlen(m);
    size_t rep = L <= 2 ? L : 3;
    for (size_t i = 0; L && i + L <= n;) {
        if (form_match(m + i, L, v, enc) != L) {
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
void drop_cut_tail(char *m, const char *v, bool enc)
{
    size_t L = form_len(v, enc), n = strlen(m);
    if (!L)
        return;
    for (size_t t = L - 1 < n ? L - 1 : n; t > 0; t--) {
        if (form_match(m + n - t, t, v, enc) == t) {
            m[n - t] = '\0';
            return;
        }
    }
}

} // namespace

// The forms scrubbed: the password and the user name (skipped when 3 bytes or fewer), each encoded first,
// since the encoded form is never shorter and may hold the text itself.
void kpfetch::scrub(char *m, bool cut, const char *user, const char *pass)
{
    const char *vals[2] = {pass && *pass ? pass : nullptr, user && strlen(user) > 3 ? user : nullptr};
    for (const char *v : vals) {
        if (!v)
            continue;
        scrub_form(m, v, true);
        scrub_form(m, v, false);
        if (cut) {
            drop_cut_tail(m, v, true);
            drop_cut_tail(m, v, false);
        }
    }
}
