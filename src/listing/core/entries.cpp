// The entry table: limits, the name check, the name index and add_entry, the one door into a listing.
#include "core/entries.h"

#include <fcntl.h>
#include <pthread.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

namespace kpdlp {

/***  Limits and release  ***/

void fill_limits(const kpdlp_limits *lim, kpdlp_limits *eff)
{
    kpdlp_limits z{};
    if (!lim)
        lim = &z;
    eff->max_bytes = lim->max_bytes ? lim->max_bytes : KPDLP_DEF_MAX_BYTES;
    eff->max_rows = lim->max_rows ? lim->max_rows : KPDLP_DEF_MAX_ROWS;
    eff->max_href = lim->max_href ? lim->max_href : KPDLP_DEF_MAX_HREF;
    eff->max_name = lim->max_name ? lim->max_name : KPDLP_DEF_MAX_NAME;
    eff->date_hint = lim->date_hint;
    eff->charset = lim->charset;
}

void pctx_free(pctx *c)
{
    if (!c)
        return;
    drop_held(c);
    pool_free(&c->date_pool);
    free(c->dates);
    free(c->hash);
    free(c->url);
    c->dates = nullptr;
    c->dates_valued = 0;
    c->hash = nullptr;
    c->hcap = 0;
    c->base_plain = BASE_UNKNOWN;
    c->url = nullptr;
    c->url_cap = 0;
}

int name_ok(const char *s, size_t n)
{
    if (n == 0 || (n == 1 && s[0] == '.') || (n == 2 && s[0] == '.' && s[1] == '.'))
        return 0;
    bool ascii = true;
    for (size_t i = 0; i < n; i++) {
        unsigned char c = (unsigned char)s[i];
        if (c < 0x20 || c == 0x7F || c == '/')
            return 0;
        ascii = ascii && c < 0x80;
    }
    return ascii || kpdlp_utf8_valid(s, n); // ASCII is well-formed UTF-8
}

/***  Keyed name hash  ***/

// A page chooses its names, so the index slot must not be predictable: SipHash-1-3 (one round per
// word, three to finish; the variant hash tables use against flooding) under a random per-process key.
// A plain FNV-1a slot lets a page plan 100 000 names into one probe chain, and even a mixed FNV-1a keeps
// every full-width FNV collision a collision.

namespace {

uint64_t g_key[2];
pthread_once_t g_key_once = PTHREAD_ONCE_INIT;

uint64_t mix64(uint64_t x)
{
    x ^= x >> 33;
    x *= 0xff51afd7ed558ccdull;
    x ^= x >> 33;
    x *= 0xc4ceb9fe1a85ec53ull;
    x ^= x >> 33;
    return x;
}

// Reads the key with plain read(2), which allocates nothing, so the first parse of a process meets
// the same allocations as any other; falls back on the clocks and addresses.
void init_key()
{
    unsigned char buf[16];
    size_t got = 0;
    int fd = open("/dev/urandom", O_RDONLY | O_CLOEXEC);
    if (fd >= 0) {
        while (got < sizeof buf) {
            ssize_t r = read(fd, buf + got, sizeof buf - got);
            if (r <= 0)
                break;
            got += (size_t)r;
        }
        close(fd);
    }
    if (got == sizeof buf) {
        memcpy(g_key, buf, sizeof g_key);
        return;
    }
    struct timespec a {
    }, b{};
    clock_gettime(CLOCK_REALTIME, &a);
    clock_gettime(CLOCK_MONOTONIC, &b);
    uint64_t s = (uint64_t)a.tv_sec * 1000000007ull ^ (uint64_t)a.tv_nsec ^ (uint64_t)b.tv_nsec << 21 ^
                 (uint64_t)(uintptr_t)&got ^ (uint64_t)getpid() << 40 ^ (uint64_t)(uintptr_t)&init_key;
    g_key[0] = mix64(s);
    g_key[1] = mix64(s ^ 0x9e3779b97f4a7c15ull);
}

inline uint64_t rotl(uint64_t x, int b) { return (x << b) | (x >> (64 - b)); }

struct sip {
    uint64_t v0, v1, v2, v3;
    void round()
    {
        v0 += v1, v1 = rotl(v1, 13), v1 ^= v0, v0 = rotl(v0, 32);
        v2 += v3, v3 = rotl(v3, 16), v3 ^= v2;
        v0 += v3, v3 = rotl(v3, 21), v3 ^= v0;
        v2 += v1, v1 = rotl(v1, 17), v1 ^= v2, v2 = rotl(v2, 32);
    }
    void absorb(uint64_t m)
    {
        v3 ^= m;
        round();
        v0 ^= m;
    }
};

uint64_t siphash13(const uint64_t k[2], const unsigned char *p, size_t n)
{
    sip s{k[0] ^ 0x736f6d6570736575ull, k[1] ^ 0x646f72616e646f6dull, k[0] ^ 0x6c7967656e657261ull,
          k[1] ^ 0x7465646279746573ull};
    size_t whole = n & ~(size_t)7;
    for (size_t i = 0; i < whole; i += 8) {
        uint64_t m;
        memcpy(&m, p + i, 8); // little-endian hosts; the hash only has to be consistent in-process
        s.absorb(m);
    }
    uint64_t last = (uint64_t)n << 56;
    for (size_t i = whole; i < n; i++)
        last |= (uint64_t)p[i] << (8 * (i - whole));
    s.absorb(last);
    s.v2 ^= 0xff;
    for (int r = 0; r < 3; r++)
        s.round();
    return s.v0 ^ s.v1 ^ s.v2 ^ s.v3;
}

} // namespace

uint64_t name_hash(const char *s, size_t n)
{
    pthread_once(&g_key_once, init_key);
    return siphash13(g_key, (const unsigned char *)s, n);
}

/***  add_entry  ***/

namespace {

// A slot holds the entry index + 1 in its low 40 bits and, on 64-bit hosts, the top 24 bits of the
// name's hash above them, so a probe reads an entry's name only when those bits agree: most probes then
// touch no entry at all. 2^40 entries would need far more memory than any host has. The home slot is
// taken from the top bits of the hash as well, so up to 2^24 slots a growing index moves its slots by
// their stored bits alone, in order, without reading a name or hashing again.
constexpr bool k_tagged = sizeof(size_t) >= 8;
constexpr size_t k_idx_mask = k_tagged ? (size_t)((1ull << 40) - 1) : ~(size_t)0;
constexpr unsigned k_tag_bits = 24;

size_t tag_of(uint64_t h) { return (size_t)h & ~k_idx_mask; }

// The home slot of hash hv in an index of hcap (a power of two >= 256) slots.
size_t home(uint64_t hv, size_t hcap) { return (size_t)(hv >> (64 - __builtin_ctzll(hcap))); }

void put_slot(size_t *h, size_t mask, size_t i, size_t slot)
{
    while (h[i])
        i = (i + 1) & mask;
    h[i] = slot;
}

// Fills the new index h of ncap slots with every listed entry.
void reindex(const entry_table *c, size_t *h, size_t ncap)
{
    size_t mask = ncap - 1;
    unsigned bits = (unsigned)__builtin_ctzll(ncap);
    if (k_tagged && c->hash && bits <= k_tag_bits) {
        for (size_t j = 0; j < c->hcap; j++)
            if (size_t s = c->hash[j])
                put_slot(h, mask, (size_t)(((uint64_t)s >> (64 - k_tag_bits)) >> (k_tag_bits - bits)), s);
        return;
    }
    for (size_t i = 0; i < c->out->count; i++) {
        const char *name = c->out->entries[i].name;
        uint64_t hv = name_hash(name, strlen(name));
        put_slot(h, mask, home(hv, ncap), tag_of(hv) | (i + 1));
    }
}

// First sizes from the page's length (kptune.h tells why these).
constexpr size_t k_rows_first = KPDLP_ROWS_FIRST;
constexpr size_t k_slots_first = KPDLP_SLOTS_FIRST;
constexpr size_t k_row_bytes_least = KPDLP_ROW_BYTES_LEAST;
constexpr size_t k_row_bytes_usual = KPDLP_ROW_BYTES_USUAL;

size_t rows_first(const entry_table *c)
{
    size_t est = c->page_len / k_row_bytes_least;
    if (est > c->lim->max_rows)
        est = c->lim->max_rows;
    return est > k_rows_first ? est : k_rows_first;
}

size_t slots_first(const entry_table *c)
{
    size_t est = c->page_len / k_row_bytes_usual;
    if (est > c->lim->max_rows)
        est = c->lim->max_rows;
    size_t n = k_slots_first;
    while (n < 2 * est + 2 && n <= SIZE_MAX / 4 / sizeof(size_t))
        n *= 2;
    return n;
}

int grow_index(entry_table *c)
{
    size_t ncap = c->hcap ? c->hcap * 2 : slots_first(c);
    if (ncap < c->hcap || ncap > SIZE_MAX / sizeof(size_t))
        return -1;
    size_t *h = (size_t *)calloc(ncap, sizeof(size_t));
    if (!h)
        return -1;
    // Each page written once before any probe reads it: a fresh page read first is the shared zero page,
    // and the write that follows faults a second time, with a TLB flush on every processor the process
    // runs on. (A memset would be folded into the calloc.)
    for (size_t o = 0; o < ncap * sizeof(size_t); o += 4096)
        ((volatile char *)h)[o] = 0;
    reindex(c, h, ncap);
    free(c->hash);
    c->hash = h;
    c->hcap = ncap;
    return 0;
}

// Grows entries and dates together; cap_ only rises once both hold the new size, so a half-done
// growth leaves both at least cap_ long.
int grow_rows(kpdlp_listing *out, entry_table *c)
{
    size_t ncap = out->cap_ ? 2 * out->count : rows_first(c);
    if (ncap < out->count || ncap > SIZE_MAX / sizeof(kpdlp_entry))
        return -1;
    kpdlp_entry *e = (kpdlp_entry *)realloc(out->entries, ncap * sizeof *e);
    if (!e)
        return -1;
    out->entries = e;
    char **d = (char **)realloc(c->dates, ncap * sizeof *d);
    if (!d)
        return -1;
    c->dates = d;
    out->cap_ = ncap;
    return 0;
}

} // namespace

int add_entry(pctx *c, char *name, int is_dir, long long size, char *date)
{
    size_t nn = name ? strlen(name) : 0;
    if (!name || !name_ok(name, nn)) {
        c->out->rejected++;
        free(name);
        free(date);
        return 0;
    }
    char *pn = pool_take(&c->out->names_, name);
    if (!pn) {
        free(date);
        return KPDLP_E_OOM;
    }
    char *pd = date ? pool_take(&c->date_pool, date) : nullptr;
    if (date && !pd)
        return KPDLP_E_OOM;
    return add_hashed_entry(c, pn, nn, name_hash(pn, nn), is_dir, size, pd);
}

uint64_t index_prefetch(const entry_table *c, const char *name, size_t nn)
{
    uint64_t hv = name_hash(name, nn);
    index_prefetch_hv(c, hv);
    return hv;
}

void index_prefetch_hv(const entry_table *c, uint64_t hv)
{
    if (c->hash)
        __builtin_prefetch(&c->hash[home(hv, c->hcap)]);
}

namespace {

int insert_entry(entry_table *c, const row &r)
{
    char *name = r.name;
    size_t nn = r.nn;
    uint64_t hv = r.hv;
    kpdlp_listing *out = c->out;
    if (nn > c->lim->max_name) {
        out->rejected++;
        return 0;
    }
    if (c->hcap < 2 * out->count + 2 && grow_index(c) != 0)
        return KPDLP_E_OOM;
    size_t mask = c->hcap - 1;
    size_t i = home(hv, c->hcap), tag = tag_of(hv);
    for (size_t s; (s = c->hash[i]) != 0; i = (i + 1) & mask) {
        if ((s & ~k_idx_mask) != tag)
            continue;
        const char *have = out->entries[(s & k_idx_mask) - 1].name;
        if (strcmp(have, name) == 0) {
            out->rejected++;
            return 0;
        }
    }
    if (out->count >= c->lim->max_rows)
        return KPDLP_E_TOOMANY;
    if (out->count == out->cap_ && grow_rows(out, c) != 0)
        return KPDLP_E_OOM;
    kpdlp_entry *en = &out->entries[out->count];
    en->name = name;
    en->is_dir = r.is_dir ? 1 : 0;
    en->size = r.is_dir ? -1 : r.size;
    en->mtime_ms = r.valued ? r.mtime : -1;
    c->dates_valued |= r.valued;
    c->dates[out->count] = r.date;
    c->hash[i] = tag | (out->count + 1);
    out->count++;
    return 0;
}

} // namespace

int add_row(entry_table *c, const row &r)
{
    if (!c->holding)
        return insert_entry(c, r);
    if (c->held_n < entry_table::k_held) {
        c->held[(c->held_at + c->held_n++) % entry_table::k_held] = r;
        return 0;
    }
    // The oldest row's slot has had the time of the rows since to arrive.
    row oldest = c->held[c->held_at];
    c->held[c->held_at] = r;
    c->held_at = (c->held_at + 1) % entry_table::k_held;
    return insert_entry(c, oldest);
}

int add_hashed_entry(pctx *c, char *name, size_t nn, uint64_t hv, int is_dir, long long size, char *date)
{
    row r{name, nn, hv, size, date, is_dir};
    return c->sink ? c->sink->offer(c->sink, r) : add_row(c, r);
}

int add_valued_entry(pctx *c, char *name, size_t nn, uint64_t hv, int is_dir, long long size, long long mtime_ms)
{
    row r{name, nn, hv, size, nullptr, is_dir, true, mtime_ms};
    return c->sink ? c->sink->offer(c->sink, r) : add_row(c, r);
}

void drop_held(entry_table *c)
{
    // Their texts stay in the pools, unused.
    c->held_n = c->held_at = 0;
    c->holding = 0;
}

void begin_rows(entry_table *c)
{
    c->holding = 1;
    c->held_n = c->held_at = 0;
}

int end_rows(entry_table *c, int rc)
{
    // Taken in order until one fails; the rest are dropped.
    for (; rc == 0 && c->held_n; c->held_n--) {
        row h = c->held[c->held_at];
        c->held_at = (c->held_at + 1) % entry_table::k_held;
        rc = insert_entry(c, h);
    }
    drop_held(c);
    return rc;
}

void drop_rows(pctx *c)
{
    kpdlp_listing *out = c->out;
    int dialect = out->dialect, variant = out->variant;
    pctx_free(c); // before kpdlp_free: it reads out->count
    kpdlp_free(out);
    out->dialect = dialect;
    out->variant = variant;
}

namespace {

char *copy_n(const char *s, size_t n)
{
    char *p = (char *)malloc(n + 1);
    if (p) {
        memcpy(p, s, n);
        p[n] = 0;
    }
    return p;
}

} // namespace

int add_text_entry(pctx *c, const char *s, size_t n, int how, int is_dir, long long size, const char *date, size_t dn)
{
    // A NUL of the page would end the name early and name another file.
    int bad = n && memchr(s, 0, n) != nullptr;
    char *name = how == NAME_HTML && !plain_text(s, n) ? kpdlp_html_decode(s, n, &bad) : copy_n(s, n);
    if (!name)
        return KPDLP_E_OOM;
    size_t nn = strlen(name);
    if (nn > 1 && name[nn - 1] == '/') {
        name[nn - 1] = 0;
        is_dir = 1;
    }
    if (bad) {
        free(name);
        name = nullptr;
    }
    char *dt = nullptr;
    if (date && !(dt = copy_n(date, dn))) {
        free(name);
        return KPDLP_E_OOM;
    }
    return add_entry(c, name, is_dir, is_dir ? -1 : size, dt);
}

} // namespace kpdlp

void kpdlp_free(kpdlp_listing *l)
{
    if (!l)
        return;
    kpdlp::pool_free(&l->names_);
    free(l->entries);
    free(l->index_path);
    *l = kpdlp_listing{};
}
