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

// Most bytes one input byte can become in a JSON string (\u00XX) and in a percent-encoding (%XX).
constexpr size_t k_esc_max = 6, k_pct_max = 3;

// Writers into room the caller reserved; each returns the new end.
char *put(char *o, const char *s, size_t n)
{
    memcpy(o, s, n);
    return o + n;
}

// The n bytes as the inside of a JSON string; *high becomes true when a byte is 0x80 or above.
char *put_esc(char *o, const char *s, size_t n, bool *high)
{
    for (size_t i = 0; i < n; i++) {
        unsigned char c = (unsigned char)s[i];
        *high |= c >= 0x80;
        char e = k_escapes[c];
        if (!e) {
            *o++ = (char)c;
            continue;
        }
        *o++ = '\\';
        *o++ = e;
        if (e == 'u') {
            *o++ = '0';
            *o++ = '0';
            *o++ = kpbase::k_hex_upper[c >> 4];
            *o++ = kpbase::k_hex_upper[c & 15];
        }
    }
    return o;
}

// The n bytes percent-encoded as korvalin_percent_encode writes them.
char *put_pct(char *o, const char *s, size_t n)
{
    for (size_t i = 0; i < n; i++) {
        unsigned char c = (unsigned char)s[i];
        if (kpbase::k_unreserved[c]) {
            *o++ = (char)c;
        } else {
            *o++ = '%';
            *o++ = kpbase::k_hex_upper[c >> 4];
            *o++ = kpbase::k_hex_upper[c & 15];
        }
    }
    return o;
}

char *put_int(char *o, long long v)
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
    return put(o, t + i, sizeof t - i);
}

// Room for k more bytes at the end of b (and its NUL): the write position, or NULL when memory runs out.
char *room(kpaspnet_buf *b, size_t k)
{
    size_t n = b->n;
    if (kpaspnet_buf_reserve(b, k) != 0)
        return nullptr;
    return b->p + n;
}

// Ends a write begun at room(): the bytes up to o are kept.
void commit(kpaspnet_buf *b, char *o)
{
    b->n = (size_t)(o - b->p);
    b->p[b->n] = '\0';
}

// A text written once as the inside of a JSON string, for the parts every item repeats.
struct escaped {
    kpaspnet_buf t{};
    bool ok;
    escaped(const char *s, size_t n)
    {
        bool high = false;
        char *o = room(&t, n * k_esc_max);
        ok = o && (commit(&t, put_esc(o, s, n, &high)), !high || kpbase::utf8_valid(s, n));
    }
    ~escaped() { kpaspnet_buf_free(&t); }
    escaped(const escaped &) = delete;
    escaped &operator=(const escaped &) = delete;
};

} // namespace

bool json_str(kpaspnet_buf *b, const char *s, size_t n)
{
    char *o = room(b, n * k_esc_max + 2);
    if (!o)
        return false;
    bool high = false;
    *o++ = '"';
    o = put_esc(o, s, n, &high);
    *o++ = '"';
    if (high && !kpbase::utf8_valid(s, n))
        return false;
    commit(b, o);
    return true;
}

bool json_int(kpaspnet_buf *b, long long v)
{
    char *o = room(b, 24);
    if (!o)
        return false;
    commit(b, put_int(o, v));
    return true;
}

/***  Items  ***/

namespace {

// Every item is {"name","path","folder","size","mtime_ms","url"}: path is the folder's path, "/" and
// the name; url the page's directory URL, the encoded name and "/" for a folder.
constexpr char k_name[] = "{\"name\":\"", k_path[] = "\",\"path\":\"", k_file[] = "\",\"folder\":false,\"size\":",
               k_dir[] = "\",\"folder\":true,\"size\":", k_mtime[] = ",\"mtime_ms\":", k_url[] = ",\"url\":\"";
constexpr size_t k_fixed = sizeof k_name + sizeof k_path + sizeof k_file + sizeof k_mtime + sizeof k_url + 2 * 24 + 8;

// Bytes put_esc / put_pct / put_int write for the same input.
size_t esc_len(const char *s, size_t n, bool *high)
{
    size_t k = n;
    for (size_t i = 0; i < n; i++) {
        unsigned char c = (unsigned char)s[i];
        *high |= c >= 0x80;
        if (char e = k_escapes[c])
            k += e == 'u' ? 5 : 1;
    }
    return k;
}

size_t pct_len(const char *s, size_t n)
{
    size_t k = n;
    for (size_t i = 0; i < n; i++)
        k += kpbase::k_unreserved[(unsigned char)s[i]] ? 0 : 2;
    return k;
}

size_t int_len(long long v)
{
    unsigned long long u = v < 0 ? 0ull - (unsigned long long)v : (unsigned long long)v;
    size_t k = v < 0 ? 2 : 1;
    while (u >= 10) {
        u /= 10;
        k++;
    }
    return k;
}

// What every item of one folder shares: the folder path and the directory URL, written once.
struct item_parts {
    escaped folder, dir;
    item_parts(const char *norm, const char *d) : folder(norm, strlen(norm)), dir(d, strlen(d)) {}
    bool ok() const { return folder.ok && dir.ok; }
};

// The length of item e's text with the comma before it (first: none); 0 when its name is not valid UTF-8.
size_t item_len(const kpdlp_entry *e, size_t nn, const item_parts &ip, bool first)
{
    bool high = false;
    size_t en = esc_len(e->name, nn, &high);
    if (high && !kpbase::utf8_valid(e->name, nn))
        return 0;
    return !first + sizeof k_name - 1 + en + sizeof k_path - 1 + ip.folder.t.n + 1 + en +
           (e->is_dir ? sizeof k_dir : sizeof k_file) - 1 + int_len(e->size) + sizeof k_mtime - 1 +
           int_len(e->mtime_ms) + sizeof k_url - 1 + ip.dir.t.n + pct_len(e->name, nn) + e->is_dir + 2;
}

// Writes item e's text (with the comma before it unless first) at o: the new end, or NULL when its name
// is not valid UTF-8.
char *put_item(char *o, const kpdlp_entry *e, size_t nn, const item_parts &ip, bool first)
{
    if (!first)
        *o++ = ',';
    char *name = o + sizeof k_name - 1; // where the escaped name starts, to copy it into the path
    bool high = false;
    o = put_esc(put(o, k_name, sizeof k_name - 1), e->name, nn, &high);
    size_t en = (size_t)(o - name);
    if (high && !kpbase::utf8_valid(e->name, nn))
        return nullptr;
    o = put(put(o, k_path, sizeof k_path - 1), ip.folder.t.p, ip.folder.t.n);
    *o++ = '/';
    o = put(o, name, en);
    o = e->is_dir ? put(o, k_dir, sizeof k_dir - 1) : put(o, k_file, sizeof k_file - 1);
    o = put_int(put(put_int(o, e->size), k_mtime, sizeof k_mtime - 1), e->mtime_ms);
    o = put_pct(put(put(o, k_url, sizeof k_url - 1), ip.dir.t.p, ip.dir.t.n), e->name, nn);
    if (e->is_dir)
        *o++ = '/';
    *o++ = '"';
    *o++ = '}';
    return o;
}

// One thread's share of a large listing: its items are measured first, then written where the shares
// before it end. The shares allocate nothing: the text's memory is reserved between the two steps.
constexpr size_t k_items_per_part = 16384;

struct shares {
    const kpdlp_listing *L;
    const item_parts *ip;
    int parts;
    size_t len[kpbase::k_parts_max]; // bytes of each share; SIZE_MAX when a name is not valid UTF-8
    char *at[kpbase::k_parts_max];   // where each share is written
    bool ok[kpbase::k_parts_max];
    size_t from(int i) const { return L->count / (size_t)parts * (size_t)i; }
    size_t to(int i) const { return i + 1 == parts ? L->count : from(i + 1); }
};

void measure_share(void *arg, int i)
{
    shares *s = (shares *)arg;
    size_t n = 0;
    for (size_t k = s->from(i); k < s->to(i); k++) {
        const kpdlp_entry *e = &s->L->entries[k];
        size_t len = item_len(e, strlen(e->name), *s->ip, k == 0);
        if (!len) {
            n = SIZE_MAX;
            break;
        }
        n += len;
    }
    s->len[i] = n;
}

void write_share(void *arg, int i)
{
    shares *s = (shares *)arg;
    char *o = s->at[i];
    for (size_t k = s->from(i); o && k < s->to(i); k++) {
        const kpdlp_entry *e = &s->L->entries[k];
        o = put_item(o, e, strlen(e->name), *s->ip, k == 0);
    }
    s->ok[i] = o == s->at[i] + s->len[i];
}

// The items of a large listing in parts at once; false when memory runs out or a name is not valid UTF-8.
bool items_in_parts(kpaspnet_buf *b, const kpdlp_listing *L, const item_parts &ip, int parts)
{
    shares s{};
    s.L = L;
    s.ip = &ip;
    s.parts = parts;
    kpbase::run_parts(parts, measure_share, &s);
    size_t total = 0;
    for (int i = 0; i < parts; i++) {
        if (s.len[i] == SIZE_MAX)
            return false;
        total += s.len[i];
    }
    char *o = room(b, total + 2);
    if (!o)
        return false;
    *o++ = '[';
    for (int i = 0; i < parts; i++) {
        s.at[i] = o;
        o += s.len[i];
    }
    kpbase::run_parts(parts, write_share, &s);
    for (int i = 0; i < parts; i++)
        if (!s.ok[i])
            return false;
    *o++ = ']';
    commit(b, o);
    return true;
}

} // namespace

bool items_text(kpaspnet_buf *b, const page *p, const char *norm)
{
    item_parts ip(norm, p->dir);
    if (!ip.ok())
        return false;
    const kpdlp_listing *L = &p->L;
    int parts = kpbase::parts_for(L->count, k_items_per_part);
    if (parts > 1)
        return items_in_parts(b, L, ip, parts);
    char *o = room(b, 1);
    if (!o)
        return false;
    *o++ = '[';
    commit(b, o);
    for (size_t i = 0; i < L->count; i++) {
        const kpdlp_entry *e = &L->entries[i];
        size_t nn = strlen(e->name);
        o = room(b, k_fixed + ip.folder.t.n + ip.dir.t.n + nn * (2 * k_esc_max + k_pct_max));
        if (!o || !(o = put_item(o, e, nn, ip, i == 0)))
            return false;
        commit(b, o);
    }
    o = room(b, 1);
    if (!o)
        return false;
    *o++ = ']';
    commit(b, o);
    return true;
}

} // namespace kpops
