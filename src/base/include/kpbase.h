// The base layer: value helpers that every other layer builds on. Bytes in, values out: nothing here
// knows HTTP, JSON, a transport or an operation, and nothing holds state between calls (but the
// random source of kpaspnet_guid). Strings handed out are malloc'd and released with free() unless a
// function says otherwise.
#pragma once

#include <array>
#include <stddef.h>
#include <stdint.h>

#ifndef KPASPNET_VERSION
#error "KPASPNET_VERSION comes from the build (project VERSION)"
#endif
// What the library calls itself in requests; a macro so that header lines can be spelt with it.
#define KPASPNET_USER_AGENT "korvalin-aspnet/" KPASPNET_VERSION

/***  The growable buffer  ***/

// Growable byte buffer, NUL-terminated after every successful add. An all-zero record is empty and
// has no cap; a non-zero max caps the bytes it holds (adds that would pass it fail, or are cut by
// kpaspnet_buf_add_cut). Whoever holds the record owns p (malloc'd) and releases it with
// kpaspnet_buf_free or free().
struct kpaspnet_buf {
    char *p;    // NULL until the first add
    size_t n;   // bytes in use (may include NUL bytes)
    size_t cap; // bytes allocated at p
    size_t max; // most bytes it may hold; 0: no cap
};

int kpaspnet_buf_add(kpaspnet_buf *b, const char *s, size_t n); // 0, or -1 (buffer unchanged)
int kpaspnet_buf_adds(kpaspnet_buf *b, const char *s);
// Makes room for n more bytes and the NUL without adding any: 0, or -1 (buffer unchanged).
int kpaspnet_buf_reserve(kpaspnet_buf *b, size_t n);
// Adds as much of the n bytes as stays within b->max; *over (may be NULL) becomes 1 when some were
// left out. 0, or -1 when memory runs out (buffer unchanged).
int kpaspnet_buf_add_cut(kpaspnet_buf *b, const char *s, size_t n, int *over);
void kpaspnet_buf_free(kpaspnet_buf *b); // NULL does nothing
// Overwrites the allocation with zeros, then frees it: for buffers that held a secret.
void kpaspnet_buf_wipe(kpaspnet_buf *b);

#include "kptune.h"

namespace kpbase {

/***  Limits and the version  ***/

inline constexpr size_t k_page_max = 16777216; // 16 MiB: the largest listing page kept
inline constexpr size_t k_url_max = 8192;      // longest URL built, followed or accepted as an href
inline constexpr size_t k_rows_max = 100000;   // most entries one listing holds
inline constexpr size_t k_name_max = 1024;     // longest decoded entry name
inline constexpr size_t k_probe_max = 64;      // a range probe never keeps more of a body than this
inline constexpr long k_request_ms = 120000;   // two minutes per request unless the caller gives less
inline constexpr const char k_version[] = KPASPNET_VERSION;
inline constexpr const char k_user_agent[] = KPASPNET_USER_AGENT;

/***  Byte classes (ASCII only, no locale)  ***/

enum { C_SP = 1, C_DIGIT = 2, C_ALPHA = 4, C_NAME = 8, C_HEX = 16 };

constexpr std::array<unsigned char, 256> make_cls()
{
    std::array<unsigned char, 256> t{};
    for (int c = 0; c < 256; c++) {
        unsigned char v = 0;
        if (c == 0x09 || c == 0x0A || c == 0x0C || c == 0x0D || c == 0x20)
            v |= C_SP;
        if (c >= '0' && c <= '9')
            v |= C_DIGIT | C_NAME | C_HEX;
        if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'))
            v |= C_ALPHA | C_NAME;
        if ((c >= 'A' && c <= 'F') || (c >= 'a' && c <= 'f'))
            v |= C_HEX;
        if (c == '-' || c == ':')
            v |= C_NAME;
        t[c] = v;
    }
    return t;
}

constexpr std::array<unsigned char, 256> make_lc()
{
    std::array<unsigned char, 256> t{};
    for (int c = 0; c < 256; c++)
        t[c] = (unsigned char)(c >= 'A' && c <= 'Z' ? c + 32 : c);
    return t;
}

// Bytes a percent-encoded URL part keeps as they are: A-Z a-z 0-9 - . _ ~ (the set of
// korvalin_percent_encode, which the public C header spells out for hosts).
constexpr std::array<bool, 256> make_unreserved()
{
    std::array<bool, 256> t{};
    for (int c = 0; c < 256; c++)
        t[c] = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
               c == '_' || c == '~';
    return t;
}

inline constexpr std::array<unsigned char, 256> k_cls = make_cls();
inline constexpr std::array<unsigned char, 256> k_lc = make_lc();
inline constexpr std::array<bool, 256> k_unreserved = make_unreserved();
inline constexpr char k_hex_upper[] = "0123456789ABCDEF";

static_assert(k_cls[0x0B] == 0, "VT is not a space");
static_assert(k_cls[' '] == C_SP && k_cls['\t'] == C_SP && k_cls['\f'] == C_SP);
static_assert(k_cls['-'] == C_NAME && k_cls[':'] == C_NAME && k_cls['_'] == 0);
static_assert(k_cls['f'] == (C_ALPHA | C_NAME | C_HEX) && k_cls['g'] == (C_ALPHA | C_NAME));
static_assert(k_cls[0xC0] == 0 && k_cls[0xE9] == 0, "bytes above 0x7F belong to no class");
static_assert(k_lc['Z'] == 'z' && k_lc['z'] == 'z' && k_lc['@'] == '@' && k_lc[0xC9] == 0xC9);
static_assert(k_unreserved['~'] && k_unreserved['-'] && !k_unreserved['%'] && !k_unreserved['/'] &&
              !k_unreserved[0x80]);

inline bool is_sp(unsigned char c) { return k_cls[c] & C_SP; }
inline bool is_digit(unsigned char c) { return k_cls[c] & C_DIGIT; }
inline bool is_alpha(unsigned char c) { return k_cls[c] & C_ALPHA; }
inline bool is_hex(unsigned char c) { return k_cls[c] & C_HEX; }
inline bool name_char(unsigned char c) { return k_cls[c] & C_NAME; }
inline unsigned char lc(unsigned char c) { return k_lc[c]; }
// Value of a hex digit, -1 for any other byte.
inline int hex_value(unsigned char c) { return is_digit(c) ? c - '0' : is_hex(c) ? lc(c) - 'a' + 10 : -1; }
// 1 for a control byte: below 0x20, or 0x7F.
inline bool is_ctl(unsigned char c) { return c < 0x20 || c == 0x7F; }

/***  Comparisons ignoring ASCII case  ***/

// 1 when the an bytes at a equal the bn bytes at b ignoring ASCII case (lengths must match).
inline int ci_eqn_n(const char *a, size_t an, const char *b, size_t bn)
{
    if (an != bn)
        return 0;
    for (size_t i = 0; i < an; i++)
        if (lc((unsigned char)a[i]) != lc((unsigned char)b[i]))
            return 0;
    return 1;
}
// ci_eqn_n with b NUL-terminated; inline, so a literal's length is known at compile time.
inline int ci_eqn(const char *a, size_t an, const char *b) { return ci_eqn_n(a, an, b, __builtin_strlen(b)); }
// 1 when the NUL-terminated a and b are equal ignoring ASCII case.
inline int ci_eq(const char *a, const char *b) { return ci_eqn_n(a, __builtin_strlen(a), b, __builtin_strlen(b)); }
// 1 when the NUL-terminated b is a prefix of the an bytes at a ignoring ASCII case.
int ci_prefix(const char *a, size_t an, const char *b);

/***  Numbers  ***/

// Decimal digits at *pp, at most up to end (no sign, no blanks), read as a value no larger than max.
// The value, with *pp moved past the digits; -1 with *pp unmoved when there is no digit or the digits
// name a value above max (the one overflow policy of the library: too large is unknown).
long long read_dec(const char **pp, const char *end, long long max);

/***  UTF-8  ***/

// 1 when the n bytes are well-formed UTF-8 (no overlong form, no surrogate, nothing above U+10FFFF).
int utf8_valid(const char *s, size_t n);
// Length of the first n bytes of s without a last UTF-8 sequence that a byte cut left incomplete.
size_t utf8_whole(const char *s, size_t n);
// Drops a last UTF-8 sequence that is cut short, in place: text cut by bytes stays writable as JSON.
void utf8_cut_tail(char *s);

/***  URLs  ***/

// One component of a split URL: a view into the string; has tells present-but-empty from absent.
struct span {
    const char *s;
    size_t n;
    int has;
};

struct uparts {
    span scheme, auth, path, query, frag;
};

// Splits the n bytes at u by RFC 3986 appendix B; no validation, no copy.
void uparse_n(const char *u, size_t n, uparts *p);
void uparse(const char *u, uparts *p);
// 1 when u has an http or https scheme (any case) and a non-empty authority.
int http_url(const char *u);
// Removes the dot segments of the n-byte path at p in place (RFC 3986 5.2.4); returns the new length.
size_t remove_dots(char *p, size_t n);
// Resolves the rn-byte reference ref against the absolute base (RFC 3986, strict) into out (n bytes,
// NUL included; must not overlap either input): 0, or -1 with out "" (when n > 0).
int resolve_n(const char *base, const char *ref, size_t rn, char *out, size_t n);

// Percent-decodes n bytes into a new NUL-terminated string (caller frees); *outn (may be NULL) gets the
// decoded length, which counts a decoded NUL. A "%" without two hex digits stands for itself. NULL when
// s is NULL or memory runs out.
char *pct_decode_n(const char *s, size_t n, size_t *outn);
// pct_decode_n into o, which has room for n bytes and a NUL: the decoded length (decoding never grows).
size_t pct_decode_into(const char *s, size_t n, char *o);

// Appends the n bytes at s with every byte whose escape entry is set written as %XX (upper-case hex).
// 0, or -1 when memory runs out (b as it was).
int pct_encode_add(kpaspnet_buf *b, const char *s, size_t n, const std::array<bool, 256> &escape);
// Bytes of 0x80 and above: what a URL that is not UTF-8 gets escaped, as browsers do.
constexpr std::array<bool, 256> make_high()
{
    std::array<bool, 256> t{};
    for (int c = 0x80; c < 256; c++)
        t[c] = true;
    return t;
}
inline constexpr std::array<bool, 256> k_escape_high = make_high();

// The authority of an http(s) URL: [a, ae); the host part (after any userinfo) starts at h. Empty views
// at the start of u for a URL without an http(s) scheme.
struct authority {
    const char *a, *ae, *h;
    size_t scheme_len; // 4 for http, 5 for https, 0 for anything else
};
authority http_authority(const char *u);
authority http_authority_n(const char *u, size_t n); // the n bytes at u, no NUL needed
// Removes the userinfo of an http(s) URL (up to and including the last '@' of its authority) in place,
// zeroing the bytes the shorter text leaves behind, since a userinfo may hold a password. True when
// there was one.
bool drop_userinfo(char *u);
// The host of an http(s) URL as a view, and its port (80 / 443 when none is written). The port
// separator is the last ':' not followed by a ']', so colons of an IPv6 literal never count.
void hostport(const char *u, const char **h, size_t *hn, int *port);

// The four Base64 characters of n (1 to 3) bytes at b, with '=' for the bytes short of 3.
void base64_group(const unsigned char *b, int n, char out[4]);

/***  Threads  ***/

// The library's threads and the work it shares out among them (base/parts.cpp): every threaded road
// asks parts_for or threads_max before it does any work for a thread. The constants that size them are
// in kptune.h.

// The threads one call may run at once: the CPUs the process may run on (its affinity mask, and its
// cgroup v2 or v1 CPU quota, rounded up), capped by KPASPNET_THREADS and by k_parts_max; at least 1.
// Read once per process. At 1 the library starts no thread at all.
int threads_max();
// The pieces of threads_max, for its tests: the CPUs a quota of quota microseconds per period allows
// (rounded up; 0 for no quota), those a cgroup v2 cpu.max text allows ("max 100000" none, 0), and the
// cap a KPASPNET_THREADS value sets (a whole number from 1 up; 0 for none, which NULL, "", "0" and
// anything else give).
long cpus_of_quota(long quota, long period);
long cpus_of_cpu_max(const char *text);
int threads_cap(const char *env);
// How many parts n units of work make when a part should have at least per units: 1 to threads_max().
int parts_for(size_t n, size_t per);
// Calls fn(arg, i) once for every i below parts, each on a thread of its own (part 0 on the caller's),
// and returns once all have returned. A part whose thread cannot be started runs on the caller's thread.
// The parts must not allocate, so that running out of memory stays on the caller's thread.
void run_parts(int parts, void (*fn)(void *arg, int part), void *arg);
// memcpy of n bytes, in parts when n is large: copying into fresh memory is mostly the kernel giving out
// pages, which it does for several threads at once.
void copy_wide(char *dst, const char *src, size_t n);

} // namespace kpbase

/***  Small values  ***/

char *kpaspnet_strdup(const char *s); // malloc'd copy; NULL for NULL or no memory
// Overwrites the NUL-terminated s with zeros and frees it; NULL does nothing.
void kpaspnet_wipe_free(char *s);
// Length of the first n bytes of s without a last UTF-8 sequence that a byte cut left incomplete.
size_t kpaspnet_utf8_whole(const char *s, size_t n);
int kpaspnet_url_is_http(const char *u);
int kpaspnet_url_is_https(const char *u);
int kpaspnet_same_origin(const char *a, const char *b);
int kpaspnet_is_https_upgrade(const char *from, const char *to);
// URL fit for messages: no userinfo, query and fragment shown as "?<redacted>"; cut to n - 1 bytes.
void kpaspnet_redact(const char *url, char *out, size_t n);
// kpaspnet_redact cut back to whole UTF-8 characters, so that a cut never makes a JSON value unwritable.
void kpaspnet_redact_utf8(const char *url, char *out, size_t n);
char *kpaspnet_base64(const char *s); // malloc'd, NULL when memory runs out
void kpaspnet_guid(char *out);        // 36 characters and NUL; out holds at least 37 bytes
