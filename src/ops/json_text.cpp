// JSON text written directly, for the one document that can be large: a listing's items. Strings are
// written by the rules yyjson writes them with (the tests compare the two byte for byte): '"' and '\'
// escaped, \b \t \n \f \r for those controls, \u00XX (upper-case hex) for the other bytes below 0x20,
// everything else as it is, and a string that is not valid UTF-8 refused.
#include <string.h>

#include "kpops.h"

namespace kpops {

namespace {

// 0: the byte is written as it is; otherwise the letter after '\' ('u' for \u00XX).
constexpr std::array<char, 256> make_escapes()
{
    std::array<char, 256> t{};
    for (int c = 0; c < 0x20; c++)
        t[c] = 'u';
    t['\b'] = 'b', t['\t'] = 't', t['\n'] = 'n', t['\f'] = 'f', t['\r'] = 'r';
    t['"'] = '"', t['\\'] = '\\';
    return t;
}
constexpr std::array<char, 256> k_escapes = make_escapes();
static_assert(k_escapes[0x1F] == 'u' && k_escapes['/'] == 0 && k_escapes[0x7F] == 0 && k_escapes[0xC3] == 0);

} // namespace

bool json_str(kpaspnet_buf *b, const char *s, size_t n)
{
    bool high = false;
    size_t run = 0; // start of the bytes not yet written
    if (kpaspnet_buf_add(b, "\"", 1) != 0)
        return false;
    for (size_t i = 0; i < n; i++) {
        unsigned char c = (unsigned char)s[i];
        high |= c >= 0x80;
        char e = k_escapes[c];
        if (!e)
            continue;
        char esc[6] = {'\\', e, '0', '0', kpbase::k_hex_upper[c >> 4], kpbase::k_hex_upper[c & 15]};
        if (kpaspnet_buf_add(b, s + run, i - run) != 0 || kpaspnet_buf_add(b, esc, e == 'u' ? 6 : 2) != 0)
            return false;
        run = i + 1;
    }
    if (high && !kpbase::utf8_valid(s, n))
        return false;
    return kpaspnet_buf_add(b, s + run, n - run) == 0 && kpaspnet_buf_add(b, "\"", 1) == 0;
}

bool json_int(kpaspnet_buf *b, long long v)
{
    char t[24];
    size_t i = sizeof t;
    unsigned long long u = v < 0 ? 0ull - (unsigned long long)v : (unsigned long long)v;
    do {
        t[--i] = (char)('0' + u % 10);
        u /= 10;
    } while (u);
    if (v < 0)
        t[--i] = '-';
    return kpaspnet_buf_add(b, t + i, sizeof t - i) == 0;
}

} // namespace kpops
