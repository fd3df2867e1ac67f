// Text values: comparisons, the number reader, UTF-8, Base64 and identifiers.
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include "kpbase.h"

namespace kpbase {

// The text a is bounded by an and needs no NUL, while b must end in one. Running out of a before b
// ends is a mismatch, and an empty b matches anything.
int ci_prefix(const char *a, size_t an, const char *b)
{
    size_t i = 0;
    for (; b[i]; i++)
        if (i >= an || lc((unsigned char)a[i]) != lc((unsigned char)b[i]))
            return 0;
    return 1;
}

// Reads the digits at *pp and moves *pp past them only on success. A missing digit or a value over
// the limit returns -1 with *pp unmoved, so the caller can still see where the number began.
long long read_dec(const char **pp, const char *end, long long max)
{
    const char *p = *pp;
    if (p >= end || !is_digit((unsigned char)*p))
        return -1;
    long long v = 0;
    for (; p < end && is_digit((unsigned char)*p); p++) {
        int d = *p - '0';
        // Tested before multiplying, so v * 10 + d cannot overflow. With max 255 and v 25, a 5
        // passes (250 / 10 is 25) but a 6 fails (249 / 10 is 24).
        if (v > (max - d) / 10)
            return -1;
        v = v * 10 + d;
    }
    *pp = p;
    return v;
}

/***  UTF-8  ***/

int utf8_valid(const char *s, size_t n)
{
    const unsigned char *u = (const unsigned char *)s;
    size_t i = 0;
    while (i < n) {
        unsigned c = u[i];
        if (c < 0x80) {
            i++;
            continue;
        }
        size_t len;
        uint32_t v, min;
        if ((c & 0xE0) == 0xC0) {
            len = 2, v = c & 0x1F, min = 0x80;
        } else if ((c & 0xF0) == 0xE0) {
            len = 3, v = c & 0x0F, min = 0x800;
        } else if ((c & 0xF8) == 0xF0) {
            len = 4, v = c & 0x07, min = 0x10000;
        } else {
            return 0;
        }
        // Compared as a remainder, so a sequence cut off by the end is refused before its missing
        // bytes are read.
        if (n - i < len)
            return 0;
        for (size_t k = 1; k < len; k++) {
            if ((u[i + k] & 0xC0) != 0x80)
                return 0;
            v = (v << 6) | (u[i + k] & 0x3F);
        }
        // min refuses overlong forms: C0 80 decodes to 0, below the 0x80 a two-byte form must
        // reach. Surrogates and values past U+10FFFF are refused too.
        if (v < min || v > 0x10FFFF || (v >= 0xD800 && v <= 0xDFFF))
            return 0;
        i += len;
    }
    return 1;
}

void utf8_cut_tail(char *s) { s[kpaspnet_utf8_whole(s, strlen(s))] = '\0'; }

} // namespace kpbase

// Returns n, or the start of a last sequence that n cuts short. For "a" E2 82 with n = 3, it steps
// back over 82 to E2, which needs three bytes from index 1, so the result is 1. Earlier bytes are
// not validated.
size_t kpaspnet_utf8_whole(const char *s, size_t n)
{
    const unsigned char *u = (const unsigned char *)s;
    size_t i = n;
    while (i > 0 && n - i < 3 && (u[i - 1] & 0xC0) == 0x80)
        i--;
    if (i == 0 || u[i - 1] < 0xC0)
        return n;
    unsigned c = u[i - 1];
    size_t len = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : 2;
    return i - 1 + len > n ? i - 1 : n;
}

/***  Base64 and identifiers  ***/

void kpbase::base64_group(const unsigned char *b, int n, char out[4])
{
    static const char al[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    // Absent bytes count as zero bits and their output places become "=": the single byte "M"
    // (0x4D) gives "TQ==".
    unsigned v = (unsigned)b[0] << 16 | (n > 1 ? (unsigned)b[1] << 8 : 0) | (n > 2 ? (unsigned)b[2] : 0);
    out[0] = al[v >> 18 & 63];
    out[1] = al[v >> 12 & 63];
    out[2] = n > 1 ? al[v >> 6 & 63] : '=';
    out[3] = n > 2 ? al[v & 63] : '=';
}

char *kpaspnet_base64(const char *s)
{
    size_t n = strlen(s);
    // Four characters per started group of three, plus the NUL: 4 bytes need 9. The caller owns
    // the block.
    char *o = (char *)malloc((n + 2) / 3 * 4 + 1);
    if (!o)
        return nullptr;
    const unsigned char *p = (const unsigned char *)s;
    char *w = o;
    for (size_t i = 0; i < n; i += 3, w += 4)
        kpbase::base64_group(p + i, n - i < 3 ? (int)(n - i) : 3, w);
    *w = '\0';
    return o;
}

namespace {

// Fallback seed counter; a lost update only weakens the seed, the atomic add just keeps it race-free.
unsigned long long g_guid_counter;

void random_bytes(unsigned char *b, size_t n)
{
    FILE *f = fopen("/dev/urandom", "rb");
    size_t got = 0;
    if (f) {
        got = fread(b, 1, n, f);
        fclose(f);
    }
    // A short read is not kept: the fallback below refills the whole buffer.
    if (got == n)
        return;
    const unsigned long long golden = 0x9E3779B97F4A7C15ull;
    unsigned long long c = __atomic_add_fetch(&g_guid_counter, 1, __ATOMIC_RELAXED);
    unsigned long long st = (unsigned long long)time(nullptr) ^ (c * golden) ^ (unsigned long long)(uintptr_t)b;
    for (size_t i = 0; i < n; i++) { // SplitMix64, one output per byte
        st += golden;
        unsigned long long z = (st ^ st >> 30) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ z >> 27) * 0x94D049BB133111EBull;
        b[i] = (unsigned char)(z ^ z >> 31);
    }
}

} // namespace

// out must hold 37 bytes: 36 characters and the NUL.
void kpaspnet_guid(char *out)
{
    unsigned char b[16];
    random_bytes(b, sizeof b);
    // Sets the version 4 nibble, then the variant bits 10: 0xAB becomes 0x4B here, and 0xFF
    // becomes 0xBF in b[8].
    b[6] = (unsigned char)((b[6] & 0x0F) | 0x40);
    b[8] = (unsigned char)((b[8] & 0x3F) | 0x80);
    snprintf(out, 37, "%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x", b[0], b[1], b[2], b[3],
             b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13], b[14], b[15]);
}
