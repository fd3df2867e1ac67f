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

// Where the writers below put their text: a pen writes it into room the caller reserved, a ruler only
// counts it. One writer serves both, so a text measured first takes exactly the room measured. Each
// writer takes its output by value and returns it moved past what it wrote.
struct pen {
    char *o;
};
struct ruler {
    size_t n;
};

pen put(pen w, const char *s, size_t n)
{
    memcpy(w.o, s, n);
    return pen{w.o + n};
}
ruler put(ruler w, const char *, size_t n) { return ruler{w.n + n}; }
pen put_c(pen w, char c)
{
    *w.o = c;
    return pen{w.o + 1};
}
ruler put_c(ruler w, char) { return ruler{w.n + 1}; }
// Bytes written between two positions of one output.
size_t written(pen from, pen to) { return (size_t)(to.o - from.o); }
size_t written(ruler from, ruler to) { return to.n - from.n; }
// Writes again the n bytes written from position from on.
pen put_again(pen w, pen from, size_t n) { return put(w, from.o, n); }
ruler put_again(ruler w, ruler, size_t n) { return ruler{w.n + n}; }

// The n bytes as the inside of a JSON string; *high becomes true when a byte is 0x80 or above.
template <class Out> Out put_esc(Out w, const char *s, size_t n, bool *high)
{
    for (size_t i = 0; i < n; i++) {
        unsigned char c = (unsigned char)s[i];
        *high |= c >= 0x80;
        char e = k_escapes[c];
        if (!e) {
            w = put_c(w, (char)c);
            continue;
        }
        w = put_c(put_c(w, '\\'), e);
        if (e == 'u')
            w = put_c(put_c(put_c(put_c(w, '0'), '0'), kpbase::k_hex_upper[c >> 4]), kpbase::k_hex_upper[c & 15]);
    }
    return w;
}

// The n bytes percent-encoded as korvalin_percent_encode writes them.
template <class Out> Out put_pct(Out w, const char *s, size_t n)
{
    for (size_t i = 0; i < n; i++) {
        unsigned char c = (unsigned char)s[i];
        if (kpbase::k_unreserved[c])
            w = put_c(w, (char)c);
        else
            w = put_c(put_c(put_c(w, '%'), kpbase::k_hex_upper[c >> 4]), kpbase::k_hex_upper[c & 15]);
    }
    return w;
}

template <class Out> Out put_int(Out w, long long v)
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
    return put(w, t + i, sizeof t - i);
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
        ok = o && (commit(&t, put_esc(pen{o}, s, n, &high).o), !high || kpbase::utf8_valid(s, n));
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
    o = put_c(put_esc(put_c(pen{o}, '"'), s, n, &high), '"').o;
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
    commit(b, put_int(pen{o}, v).o);
    return true;
}

/***  Items  ***/

namespace {

// Every item is {"name","path","folder","size","mtime_ms","url"}: path is the folder's path, "/" and
// the name; url the page's directory URL, the encoded name and "/" for a folder.
constexpr char k_name[] = "{\"name\":\"", k_path[] = "\",\"path\":\"", k_file[] = "\",\"folder\":false,\"size\":",
               k_dir[] = "\",\"folder\":true,\"size\":", k_mtime[] = ",\"mtime_ms\":", k_url[] = ",\"url\":\"";
constexpr size_t k_fixed = sizeof k_name + sizeof k_path + sizeof k_file + sizeof k_mtime + sizeof k_url + 2 * 24 + 8;

// What every item of one folder shares: the folder path and the directory URL, written once.
struct item_parts {
    escaped folder, dir;
    item_parts(const char *norm, const char *d) : folder(norm, strlen(norm)), dir(d, strlen(d)) {}
    bool ok() const { return folder.ok && dir.ok; }
};

// Item e's text (with the comma before it unless first) to *out, moved past it; false, with *out as it
// was, when its name is not valid UTF-8.
template <class Out> bool put_item(Out *out, const kpdlp_entry *e, size_t nn, const item_parts &ip, bool first)
{
    Out w = *out;
    if (!first)
        w = put_c(w, ',');
    w = put(w, k_name, sizeof k_name - 1);
    Out name = w; // where the escaped name starts, to write it again into the path
    bool high = false;
    w = put_esc(w, e->name, nn, &high);
    size_t en = written(name, w);
    if (high && !kpbase::utf8_valid(e->name, nn))
        return false;
    w = put_c(put(put(w, k_path, sizeof k_path - 1), ip.folder.t.p, ip.folder.t.n), '/');
    w = put_again(w, name, en);
    w = e->is_dir ? put(w, k_dir, sizeof k_dir - 1) : put(w, k_file, sizeof k_file - 1);
    w = put_int(put(put_int(w, e->size), k_mtime, sizeof k_mtime - 1), e->mtime_ms);
    w = put_pct(put(put(w, k_url, sizeof k_url - 1), ip.dir.t.p, ip.dir.t.n), e->name, nn);
    if (e->is_dir)
        w = put_c(w, '/');
    *out = put_c(put_c(w, '"'), '}');
    return true;
}

// One thread's share of a large listing (k_items_per_part in kptune.h): its items are measured first,
// then written where the shares before it end. The shares allocate nothing: the text's memory is reserved
// between the two steps. Each share writes its own len[i] and ok[i] once, at its end.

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
    ruler r{0};
    for (size_t k = s->from(i); k < s->to(i); k++) {
        const kpdlp_entry *e = &s->L->entries[k];
        if (!put_item(&r, e, strlen(e->name), *s->ip, k == 0)) {
            r.n = SIZE_MAX;
            break;
        }
    }
    s->len[i] = r.n;
}

void write_share(void *arg, int i)
{
    shares *s = (shares *)arg;
    pen w{s->at[i]};
    bool ok = true;
    for (size_t k = s->from(i); ok && k < s->to(i); k++) {
        const kpdlp_entry *e = &s->L->entries[k];
        ok = put_item(&w, e, strlen(e->name), *s->ip, k == 0);
    }
    s->ok[i] = ok && w.o == s->at[i] + s->len[i];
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
    int parts = kpbase::parts_for(L->count, kpbase::k_items_per_part);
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
        pen w{room(b, k_fixed + ip.folder.t.n + ip.dir.t.n + nn * (2 * k_esc_max + k_pct_max))};
        if (!w.o || !put_item(&w, e, nn, ip, i == 0))
            return false;
        commit(b, w.o);
    }
    o = room(b, 1);
    if (!o)
        return false;
    *o++ = ']';
    commit(b, o);
    return true;
}

} // namespace kpops
