// The general reader measured on pages nobody here wrote: two peers' own test pages, with what their tests
// assert of each, and saved pages of servers that cannot run here, with every entry they show. The pages
// are read at run time from the shared fixtures folder beside the project; they are never copied in.
//
// KPTEST_GENERAL_REPORT=1 prints every page that misses, and the tally per server.
#include <gtest/gtest.h>

#include <yyjson.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <sys/stat.h>

#include "files.h"
#include "listing_parse.h"

namespace {

// Set at build time; both tests build their paths under this root and skip themselves when their
// own subfolder is not there.
const std::string k_shared = KPTEST_SHARED_FIXTURES;

bool have_dir(const std::string &p)
{
    struct stat st;
    return stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Only the variable's presence counts: an empty value or 0 turns the report on as well.
bool report() { return getenv("KPTEST_GENERAL_REPORT") != nullptr; }

// Parses in the constructor and frees the listing in the destructor, so entries must not be used
// after the object is gone. Copying is deleted because two copies would free the same listing.
// Callers pass the page text as a temporary that dies once construction ends, yet read the names
// later, so the listing must not point into that text.
struct Parsed {
    int rc = 0;
    kpdlp_listing l{};
    Parsed(const std::string &html, const std::string &url)
    {
        rc = kpdlp_parse(html.data(), html.size(), url.c_str(), nullptr, &l);
    }
    ~Parsed() { kpdlp_free(&l); }
    Parsed(const Parsed &) = delete;
    Parsed &operator=(const Parsed &) = delete;
};

// Owns a parsed JSON document; d is null when the text is empty or not valid JSON, which callers
// must check. Values taken from it are valid only while this object lives.
struct Doc {
    yyjson_doc *d;
    explicit Doc(const std::string &text) : d(yyjson_read(text.data(), text.size(), 0)) {}
    ~Doc() { yyjson_doc_free(d); }
    Doc(const Doc &) = delete;
    Doc &operator=(const Doc &) = delete;
};

// A missing key and a value that is not a string both give "", which judge takes as "the peer
// asserts nothing here".
std::string str_of(yyjson_val *o, const char *k)
{
    const char *s = yyjson_get_str(yyjson_obj_get(o, k));
    return s ? s : "";
}

// Goes through a double, so a fraction is dropped and whole numbers are exact up to 2^53. The
// caller picks the fallback for a missing or non-numeric value.
long long int_of(yyjson_val *o, const char *k, long long none)
{
    yyjson_val *v = yyjson_obj_get(o, k);
    return yyjson_is_num(v) ? (long long)yyjson_get_num(v) : none;
}

// What a peer asserts of one page, checked against the library's reading: "" when it matches, else why not.
std::string judge(yyjson_val *c, const Parsed &p)
{
    // -1 stands for a count the peer does not state, and the comparison below then leaves it out.
    long long want_dirs = int_of(c, "folders", -1), want_files = int_of(c, "files", -1);
    long long dirs = 0, files = 0;
    std::string first_dir, first_file;
    // -2 differs from -1, the value of an unknown size, and is overwritten by the first file.
    long long first_size = -2;
    for (size_t i = 0; i < p.l.count; i++) {
        const kpdlp_entry &e = p.l.entries[i];
        if (e.is_dir) {
            // The increment yields the old count, so the name is taken from the first folder only;
            // files work the same way below.
            if (!dirs++)
                first_dir = e.name;
        } else if (!files++) {
            first_file = e.name;
            first_size = e.size;
        }
    }
    char buf[512];
    if (p.rc != 0) {
        snprintf(buf, sizeof buf, "rc %d", p.rc);
        return buf;
    }
    if ((want_dirs >= 0 && dirs != want_dirs) || (want_files >= 0 && files != want_files)) {
        snprintf(buf, sizeof buf, "counts %lld/%lld, peer %lld/%lld", dirs, files, want_dirs, want_files);
        return buf;
    }
    std::string wd = str_of(c, "first_folder"), wf = str_of(c, "first_file");
    if (!wd.empty() && wd != first_dir)
        return "first folder \"" + first_dir + "\", peer \"" + wd + "\"";
    if (!wf.empty() && wf != first_file)
        return "first file \"" + first_file + "\", peer \"" + wf + "\"";
    // Without this object kind stays empty and neither size check runs, leaving the size unjudged.
    yyjson_val *shown = yyjson_obj_get(c, "first_file_size_shown");
    std::string kind = shown ? str_of(shown, "kind") : "";
    long long want_size = int_of(c, "first_file_size", -1);
    if (files && kind == "exact" && first_size != want_size) {
        snprintf(buf, sizeof buf, "first size %lld, peer %lld", first_size, want_size);
        return buf;
    }
    // A rounded text is -1, unless the row also holds the exact count (data-size, title="N bytes"): the
    // peer's product of the rounded text then lies within the rounding of it.
    bool near = want_size > 0 && first_size > 0 && std::llabs(first_size - want_size) * 20 <= want_size;
    // Near means within a twentieth of the peer's size: for 1000, a size of 1050 passes (50 * 20 =
    // 1000) and 1051 does not (1020).
    if (files && kind == "rounded" && first_size != -1 && !near) {
        snprintf(buf, sizeof buf, "first size %lld for a rounded one", first_size);
        return buf;
    }
    return "";
}

// In by_server the pair holds pages passed, then pages seen; a server's first lookup creates it as
// 0/0.
struct Tally {
    int pages = 0, pass = 0, silent = 0;
    std::map<std::string, std::pair<int, int>> by_server;
};

// Adds one peer's cases to the shared tally. It returns void because ASSERT_NE needs that, and a
// failed assertion leaves only this function, so the calling test goes on.
void score_peer(const std::string &peer, Tally *t)
{
    std::string dir = k_shared + "/peer-suites/" + peer;
    Doc doc(kptest::read_file(dir + "/cases.json"));
    ASSERT_NE(doc.d, nullptr) << dir;
    yyjson_val *cases = yyjson_obj_get(yyjson_doc_get_root(doc.d), "cases");
    size_t i, n;
    yyjson_val *c;
    yyjson_arr_foreach(cases, i, n, c)
    {
        // The key's presence alone drops a case, whatever its value, before it reaches the page
        // total.
        if (yyjson_obj_get(c, "outside"))
            continue;
        std::string page = str_of(c, "page");
        Parsed p(kptest::read_file(dir + "/" + page), str_of(c, "url"));
        std::string why = judge(c, p);
        // The fallback is 0 here, not judge's -1, so an unstated count does not lower the sum: 3
        // files with no folder count give 3, not 2.
        long long want = int_of(c, "folders", 0) + int_of(c, "files", 0);
        // A parse that succeeds with no rows although the peer expects some; counted apart from
        // other misses because the caller would see a valid empty folder.
        bool silent = p.rc == 0 && p.l.count == 0 && want > 0;
        t->pages++;
        t->pass += why.empty();
        t->silent += silent;
        std::string server = str_of(c, "server");
        auto &s = t->by_server[server];
        s.first += why.empty();
        s.second++;
        if (report() && !why.empty())
            printf("MISS %s/%s [%s] %s/%s: %s%s\n", peer.c_str(), page.c_str(), server.c_str(),
                   kpdlp_dialect_name(p.l.dialect), kpdlp_variant_name(p.l.variant), why.c_str(),
                   silent ? " (SILENT EMPTY)" : "");
    }
}

TEST(PeerSuites, PagesReadAsThePeersExpect)
{
    if (!have_dir(k_shared + "/peer-suites"))
        GTEST_SKIP() << "no peer suites at " << k_shared << "/peer-suites";
    Tally t;
    score_peer("odd", &t);
    score_peer("httpdirectory", &t);
    if (report())
        for (const auto &[server, s] : t.by_server)
            printf("SERVER %-28s %d/%d\n", server.c_str(), s.first, s.second);
    printf("peer pages as expected: %d of %d, silent empties: %d\n", t.pass, t.pages, t.silent);
    // The exact total catches cases that vanish or are added, while the passes are only held to a
    // minimum.
    EXPECT_EQ(t.pages, 242);
    EXPECT_GE(t.pass, 191);
    EXPECT_EQ(t.silent, 0);
}

// Every entry a foreign page shows, in order, with its exact size or -1 and its time or -1.
std::string judge_foreign(yyjson_val *entries, const Parsed &p)
{
    char buf[512];
    if (p.rc != 0) {
        snprintf(buf, sizeof buf, "rc %d", p.rc);
        return buf;
    }
    // Comparing the counts first keeps the indexing of p.l.entries in the loop within range.
    size_t n = yyjson_arr_size(entries);
    if (n != p.l.count) {
        snprintf(buf, sizeof buf, "%zu entries, truth %zu", p.l.count, n);
        return buf;
    }
    size_t i, m;
    yyjson_val *e;
    yyjson_arr_foreach(entries, i, m, e)
    {
        const kpdlp_entry &g = p.l.entries[i];
        // The truth holds seconds and the listing milliseconds, so 1700000000 becomes
        // 1700000000000; an unknown time stays -1 instead of turning into -1000.
        long long size = int_of(e, "size", -1), t = int_of(e, "mtime", -1);
        long long ms = t < 0 ? -1 : t * 1000;
        bool dir = yyjson_get_bool(yyjson_obj_get(e, "folder"));
        // A folder's size is not compared, only its name, kind and time.
        if (str_of(e, "name") != g.name || dir != (g.is_dir != 0) || (!dir && size != g.size) || ms != g.mtime_ms) {
            snprintf(buf, sizeof buf, "entry %zu: \"%s\" dir %d size %lld ms %lld, truth \"%s\" %d %lld %lld", i,
                     g.name, g.is_dir, g.size, g.mtime_ms, str_of(e, "name").c_str(), dir, size, ms);
            return buf;
        }
    }
    return "";
}

TEST(ForeignPages, EveryEntryOfPagesOfServersThatCannotRunHere)
{
    std::string root = k_shared + "/pages-foreign";
    if (!have_dir(root))
        GTEST_SKIP() << "no foreign pages at " << root;
    const char *folders[] = {"hd-miniserve", "hd-h5ai",        "hd-stil",       "hd-snt",      "hd-caddy27",
                             "odd-iis-day",  "odd-iis-minute", "odd-litespeed", "odd-cherokee"};
    int pages = 0, exact = 0, iis = 0;
    for (const char *f : folders) {
        std::string dir = root + "/" + f;
        Doc truth(kptest::read_file(dir + "/truth.json"));
        ASSERT_NE(truth.d, nullptr) << dir;
        yyjson_val *by_path = yyjson_obj_get(yyjson_doc_get_root(truth.d), "folders");
        std::string urls = kptest::read_file(dir + "/urls.txt");
        size_t at = 0;
        // Walks urls.txt line by line, each "page url"; a last line without a newline is still
        // read, and lines without a space are skipped.
        while (at < urls.size()) {
            size_t nl = urls.find('\n', at);
            std::string line = urls.substr(at, nl == std::string::npos ? std::string::npos : nl - at);
            at = nl == std::string::npos ? urls.size() : nl + 1;
            size_t sp = line.find(' ');
            if (sp == std::string::npos)
                continue;
            std::string page = line.substr(0, sp), url = line.substr(sp + 1);
            // The truth is keyed by the URL's path, unencoded.
            size_t path_at = url.find('/', url.find("//") + 2);
            char *path = kpdlp_pct_decode(url.data() + path_at, url.size() - path_at);
            yyjson_val *entries = yyjson_obj_get(by_path, path);
            free(path);
            ASSERT_NE(entries, nullptr) << f << "/" << page;
            Parsed p(kptest::read_file(dir + "/" + page + ".html"), url);
            std::string why = judge_foreign(entries, p);
            pages++;
            exact += why.empty();
            // rfind with position 0 tests for a prefix, so only the two odd-iis folders count
            // here.
            iis += why.empty() && std::string(f).rfind("odd-iis", 0) == 0;
            if (report() && !why.empty())
                printf("MISS %s/%s %s/%s: %s\n", f, page.c_str(), kpdlp_dialect_name(p.l.dialect),
                       kpdlp_variant_name(p.l.variant), why.c_str());
        }
    }
    printf("foreign pages exact: %d of %d (IIS %d of 5)\n", exact, pages, iis);
    // With 14 pages in total, the minimum of 14 exact ones lets no page miss.
    EXPECT_EQ(pages, 14);
    EXPECT_GE(exact, 14);
    EXPECT_GE(iis, 5);
}

} // namespace
