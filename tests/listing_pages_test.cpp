// Real listing pages saved from real servers, parsed against the tree they listed.
//
// pages/<variant>/ were saved from servers over tests/servers/mktree.py's tree; the truth comes from a
// fresh run of mktree.py here (its times and sizes are fixed by the script, so they match the saved
// pages). The saved tree also held the big folders /big20000/ and /big100000/ (mktree.py --big), which a
// plain run leaves out: the root pages' two folder entries for them are added to the truth with the
// folder time every folder of the tree has, rather than generating 120 000 files for two rows.
#include <gtest/gtest.h>

#include <yyjson.h>

#include <map>
#include <string>
#include <vector>

#include "listing_parse.h"
#include "files.h"
#include "servers.h"

namespace {

const std::string k_fix = KPTEST_FIXTURES;

using kptest::read_file;

struct Parsed {
    int rc = 0;
    kpdlp_listing l{};
    Parsed(const std::string &html, const std::string &url, int hint = 0)
    {
        kpdlp_limits lim{};
        lim.date_hint = hint;
        rc = kpdlp_parse(html.data(), html.size(), url.c_str(), &lim, &l);
    }
    ~Parsed() { kpdlp_free(&l); }
    Parsed(const Parsed &) = delete;
    Parsed &operator=(const Parsed &) = delete;
};

// What one server shows of an entry.
struct Shows {
    const char *variant;
    int dialect, variant_const;
    long long bytes_below; // sizes below this are written as exact byte counts; 0: none are
    int step_s;            // the precision of the page's times in seconds (60: minutes); 0: no times
    long long offset_s;    // the page's local time minus UTC
    bool dotfiles = false; // the page lists names that begin with "."
    bool index_of = true;  // the title is "Index of <path>"
    bool big = true;       // the saved root lists the big folders
};

constexpr long long k_all = 1LL << 62;
constexpr long long k_kolkata = 5 * 3600 + 1800; // the localtime servers ran at +05:30

const Shows k_shows[] = {
    {"nginx-default", KPDLP_NGINX, KPDLP_V_PRE, k_all, 60, 0},
    {"nginx-auth", KPDLP_NGINX, KPDLP_V_PRE, k_all, 60, 0},
    {"nginx-redirect", KPDLP_NGINX, KPDLP_V_PRE, k_all, 60, 0},
    {"nginx-localtime", KPDLP_NGINX, KPDLP_V_PRE, k_all, 60, k_kolkata},
    {"nginx-noexact", KPDLP_NGINX, KPDLP_V_PRE, 10000, 60, 0},
    {"nginx-noexact-localtime", KPDLP_NGINX, KPDLP_V_PRE, 10000, 60, k_kolkata},
    {"apache-table", KPDLP_APACHE, KPDLP_V_TABLE, 973, 60, 0},
    {"apache-pre", KPDLP_APACHE, KPDLP_V_PRE, 973, 60, 0},
    {"apache-list", KPDLP_APACHE, KPDLP_V_LIST, 0, 0, 0},
    // the readers of more servers; their saved roots were taken without the big folders
    {"apache-xhtml", KPDLP_APACHE, KPDLP_V_TABLE, 973, 60, 0, false, true, false},
    {"lighttpd-default", KPDLP_LIGHTTPD, KPDLP_V_TABLE, 0, 1, 0, false, true, true},
    {"lighttpd-extcss", KPDLP_LIGHTTPD, KPDLP_V_TABLE, 0, 1, 0, false, true, false},
    {"lighttpd-dotfiles", KPDLP_LIGHTTPD, KPDLP_V_TABLE, 0, 1, 0, true, true, false},
    {"caddy", KPDLP_CADDY, KPDLP_V_TABLE, k_all, 1, 0, true, false, false},
    {"rclone", KPDLP_RCLONE, KPDLP_V_TABLE, k_all, 1, 0, true, false, false},
    {"node", KPDLP_NODE, KPDLP_V_TABLE, 1024, 60, 0, true, true, false},
    {"node-nodotfiles", KPDLP_NODE, KPDLP_V_TABLE, 1024, 60, 0, false, true, false},
    {"nginx-fancy", KPDLP_FANCYINDEX, KPDLP_V_TABLE, k_all, 60, 0, false, true, false},
    {"nginx-fancy-noexact", KPDLP_FANCYINDEX, KPDLP_V_TABLE, 1024, 60, 0, false, true, false},
};

// Saved page name -> the folder of the tree it lists ("" for pages that are no listing).
const std::map<std::string, std::string> k_folders = {
    {"root", "/"},
    {"tricky", "/tricky/"},
    {"tricky-dir", "/tricky/Müller & Söhne #1/"},
    {"sizes", "/sizes/"},
    {"dates", "/dates/"},
    {"nested3", "/nested/level1/level2/level3/"},
    {"empty-dir", "/empty-dir/"},
    {"new-followed", "/tricky/"}, // /old/ redirected to /new/, an alias of the root
    {"port2-followed", "/dates/"},
    {"old-301", ""},
    {"noslash-301", ""},
    {"port2-301", ""},
    {"unauthorized", ""},
    {"wrong-password", ""},
};

// The shared tree's truth with the big folders its saved root pages list (served over a tree made with
// them) beside the root's own entries.
const kptest::Truth &truth()
{
    static kptest::Truth t;
    if (t.empty() && !kptest::shared_truth().empty()) {
        t = kptest::shared_truth();
        long long dir_time = 0;
        for (const kptest::TruthEntry &e : t["/"])
            if (e.is_dir)
                dir_time = e.mtime;
        for (const char *big : {"big20000", "big100000"})
            t["/"].push_back(kptest::TruthEntry{big, true, -1, dir_time, false});
    }
    return t;
}

// The Index-of path the server writes in its title: Apache drops the trailing "/".
std::string title_path(const std::string &page, const std::string &key, int dialect)
{
    std::string p = page == "new-followed" ? "/new/tricky/" : page == "port2-followed" ? "/new/dates/" : key;
    if (dialect == KPDLP_APACHE && p.size() > 1)
        p.pop_back();
    return p;
}

void check_page(const Shows &sh, const std::string &page, const std::string &url, const std::string &key)
{
    SCOPED_TRACE(std::string(sh.variant) + "/" + page);
    Parsed p(read_file(k_fix + "/pages/" + sh.variant + "/" + page + ".html"), url);
    if (key.empty()) {
        EXPECT_EQ(p.rc, KPDLP_E_NOTLISTING);
        EXPECT_EQ(p.l.dialect, KPDLP_UNKNOWN);
        return;
    }
    ASSERT_EQ(p.rc, KPDLP_OK);
    EXPECT_EQ(p.l.dialect, sh.dialect);
    EXPECT_EQ(p.l.variant, sh.variant_const);
    EXPECT_EQ(p.l.rejected, 0u);
    if (sh.index_of) {
        ASSERT_NE(p.l.index_path, nullptr);
        EXPECT_EQ(std::string(p.l.index_path), title_path(page, key, sh.dialect));
    } else
        EXPECT_EQ(p.l.index_path, nullptr);

    std::map<std::string, const kptest::TruthEntry *> want;
    for (const kptest::TruthEntry &e : truth().at(key))
        if ((!e.hidden || sh.dotfiles) && (sh.big || e.name.rfind("big", 0) != 0 || !e.is_dir))
            want[e.name] = &e;
    EXPECT_EQ(p.l.count, want.size());
    for (size_t i = 0; i < p.l.count; i++) {
        const kpdlp_entry &got = p.l.entries[i];
        auto it = want.find(got.name);
        if (it == want.end()) {
            ADD_FAILURE() << "not in the folder: " << got.name;
            continue;
        }
        const kptest::TruthEntry &e = *it->second;
        SCOPED_TRACE(e.name);
        EXPECT_EQ(got.is_dir, e.is_dir ? 1 : 0);
        EXPECT_EQ(got.size, !e.is_dir && e.size < sh.bytes_below ? e.size : -1);
        long long t = sh.step_s ? (e.mtime / sh.step_s * sh.step_s + sh.offset_s) * 1000 : -1;
        EXPECT_EQ(got.mtime_ms, t);
        want.erase(it);
    }
    for (const auto &w : want)
        ADD_FAILURE() << "missing: " << w.first;
}

} // namespace

TEST(SavedPages, EveryPageOfEveryReaderGivesTheTreeItListed)
{
    ASSERT_FALSE(truth().empty()) << "mktree.py did not run";
    for (const Shows &sh : k_shows)
        for (const auto &[page, url] : kptest::saved_page_urls(k_fix + "/pages/" + sh.variant))
            check_page(sh, page, url, k_folders.at(page));
}

TEST(SavedPages, DatesOfTheRealPagesSettleTheirOrder)
{
    // Month names (nginx) and year-first dates (Apache) leave nothing to settle.
    for (const char *v : {"nginx-default", "apache-table", "apache-pre"}) {
        Parsed p(read_file(k_fix + "/pages/" + v + "/dates.html"), "http://127.0.0.1/dates/");
        EXPECT_EQ(p.l.date_order, KPDLP_DATE_YMD) << v;
    }
    Parsed list(read_file(k_fix + "/pages/apache-list/dates.html"), "http://127.0.0.1/dates/");
    EXPECT_EQ(list.l.date_order, KPDLP_DATE_NONE);
    Parsed empty(read_file(k_fix + "/pages/nginx-default/empty-dir.html"), "http://127.0.0.1/empty-dir/");
    EXPECT_EQ(empty.l.count, 0u);
    EXPECT_EQ(empty.l.date_order, KPDLP_DATE_NONE);
}

TEST(SavedPages, ApacheRootInListFormWithoutParentItem)
{
    // A root has no parent item, and the page has no address line: heading and list links alone.
    Parsed p(read_file(k_fix + "/pages/apache-list/root.html"), "http://127.0.0.1:18092/");
    ASSERT_EQ(p.rc, KPDLP_OK);
    EXPECT_EQ(p.l.dialect, KPDLP_APACHE);
    EXPECT_EQ(p.l.variant, KPDLP_V_LIST);
    EXPECT_EQ(p.l.count, 14u);
    EXPECT_EQ(p.l.skipped, 0u);
}

/***  ASP.NET  ***/

namespace {

struct AspTruth {
    std::string name;
    bool dir;
    long long size, mtime;
};

std::vector<AspTruth> asp_truth()
{
    std::vector<AspTruth> v;
    std::string text = read_file(k_fix + "/aspnet/tree.truth.json");
    yyjson_doc *d = yyjson_read(text.data(), text.size(), 0);
    yyjson_val *root = yyjson_obj_get(yyjson_obj_get(yyjson_doc_get_root(d), "folders"), "/");
    size_t i, n;
    yyjson_val *e;
    yyjson_arr_foreach(root, i, n, e)
    {
        if (yyjson_get_bool(yyjson_obj_get(e, "hidden")))
            continue;
        yyjson_val *size = yyjson_obj_get(e, "size");
        v.push_back({yyjson_get_str(yyjson_obj_get(e, "name")), yyjson_get_bool(yyjson_obj_get(e, "is_dir")),
                     yyjson_is_int(size) ? (long long)yyjson_get_sint(size) : -1,
                     (long long)yyjson_get_sint(yyjson_obj_get(e, "mtime_utc"))});
    }
    yyjson_doc_free(d);
    return v;
}

} // namespace

TEST(SavedPages, EveryAspNetCultureGivesItsTruth)
{
    const struct {
        const char *file;
        int order;
    } cultures[] = {
        {"aspnet-en-US", KPDLP_DATE_MDY},
        {"aspnet-en-GB", KPDLP_DATE_DMY},
        {"aspnet-de-DE", KPDLP_DATE_DMY},
        {"aspnet-fr-FR", KPDLP_DATE_DMY},
        {"aspnet-ru-RU", KPDLP_DATE_DMY},
        {"aspnet-ja-JP", KPDLP_DATE_YMD},
        {"aspnet-zh-CN", KPDLP_DATE_YMD},
        {"aspnet-ko-KR", KPDLP_DATE_YMD},
        {"aspnet-en-US-net10-root-lf", KPDLP_DATE_MDY},
    };
    std::vector<AspTruth> want = asp_truth();
    ASSERT_EQ(want.size(), 13u);
    for (const auto &cu : cultures) {
        SCOPED_TRACE(cu.file);
        Parsed p(read_file(k_fix + "/aspnet/" + cu.file + ".html"),
                 "http://127.0.0.1:5000/media/%C3%9Cn%C3%AF%20%26%20co/");
        ASSERT_EQ(p.rc, KPDLP_OK);
        EXPECT_EQ(p.l.dialect, KPDLP_ASPNET);
        EXPECT_EQ(p.l.variant, KPDLP_V_TABLE);
        EXPECT_EQ(p.l.date_order, cu.order);
        EXPECT_EQ(p.l.rejected, 0u);
        ASSERT_EQ(p.l.count, want.size());
        for (const AspTruth &w : want) {
            const kpdlp_entry *got = nullptr;
            for (size_t i = 0; i < p.l.count; i++)
                if (w.name == p.l.entries[i].name)
                    got = &p.l.entries[i];
            if (!got) {
                ADD_FAILURE() << "missing: " << w.name;
                continue;
            }
            SCOPED_TRACE(w.name);
            EXPECT_EQ(got->is_dir, w.dir ? 1 : 0);
            EXPECT_EQ(got->size, w.size);
            EXPECT_EQ(got->mtime_ms, w.mtime * 1000);
        }
    }
    Parsed title(read_file(k_fix + "/aspnet/aspnet-de-DE.html"), "http://127.0.0.1:5000/media/");
    ASSERT_NE(title.l.index_path, nullptr);
    EXPECT_STREQ(title.l.index_path, "/media/Ünï & co/");
}

/***  Other servers  ***/

TEST(SavedPages, PagesOfOtherServers)
{
    const struct {
        const char *file;
        int rc, dialect, variant;
        size_t count, rejected;
    } pages[] = {
        // Apache captures in configurations the tree pages do not cover
        {"other/apache-a-debian.html", KPDLP_OK, KPDLP_APACHE, KPDLP_V_TABLE, 14, 0},
        {"other/apache-a-debian-sorted.html", KPDLP_OK, KPDLP_APACHE, KPDLP_V_TABLE, 14, 0},
        {"other/apache-a-debian-sub.html", KPDLP_OK, KPDLP_APACHE, KPDLP_V_TABLE, 0, 0},
        {"other/apache-a-plain.html", KPDLP_OK, KPDLP_APACHE, KPDLP_V_LIST, 14, 0},
        {"other/apache-a-pre.html", KPDLP_OK, KPDLP_APACHE, KPDLP_V_PRE, 15, 0},
        // no sort links, icons, address line or parent list item: the heading and the column title
        // "Last modified" mark the table as Apache's; the pre form with its header has no heading, and
        // the general reader reads it (the header's own links are entries of the folder too)
        {"other/apache-a-table-xhtml-nosort.html", KPDLP_OK, KPDLP_APACHE, KPDLP_V_TABLE, 15, 0},
        {"other/apache-a-pre-header.html", KPDLP_OK, KPDLP_GENERAL, KPDLP_V_PRE, 16, 0},
        {"other/nginx-tree.html", KPDLP_OK, KPDLP_NGINX, KPDLP_V_PRE, 13, 0},
        {"other/nginx-tree-local.html", KPDLP_OK, KPDLP_NGINX, KPDLP_V_PRE, 13, 0},
        // the fancy index module writes sort links of the Apache form, but its table (id "list", cells
        // classed "link") is its own
        {"other/nginx-fancy.html", KPDLP_OK, KPDLP_FANCYINDEX, KPDLP_V_TABLE, 13, 0},
        {"other/nginx-fancy-opts.html", KPDLP_OK, KPDLP_FANCYINDEX, KPDLP_V_TABLE, 13, 0},
        {"other/nginx-n-fancy-hdr.html", KPDLP_OK, KPDLP_FANCYINDEX, KPDLP_V_TABLE, 13, 0},
        // rows classed "file" as ASP.NET's are, but Caddy's sort links and footer come first
        {"other/caddy.html", KPDLP_OK, KPDLP_CADDY, KPDLP_V_TABLE, 14, 0},
        {"other/go-fileserver.html", KPDLP_OK, KPDLP_GO, KPDLP_V_PRE, 14, 0},
        {"other/go-fileserver-old.html", KPDLP_OK, KPDLP_GO, KPDLP_V_PRE, 14, 0},
        // IIS links every row by its absolute path, here of another folder than the one asked for
        {"other/iis.html", KPDLP_E_NOROWS, KPDLP_IIS, KPDLP_V_PRE, 0, 13},
        {"other/iis-longdate.html", KPDLP_E_NOROWS, KPDLP_IIS, KPDLP_V_PRE, 0, 13},
        {"other/iis-zh-CN.html", KPDLP_E_NOROWS, KPDLP_IIS, KPDLP_V_PRE, 0, 13},
        {"other/lighttpd.html", KPDLP_OK, KPDLP_LIGHTTPD, KPDLP_V_TABLE, 13, 0},
        {"other/lighttpd-readme.html", KPDLP_OK, KPDLP_LIGHTTPD, KPDLP_V_TABLE, 16, 0},
        {"other/node-http-server.html", KPDLP_OK, KPDLP_NODE, KPDLP_V_TABLE, 13, 0},
        {"other/node-serve.html", KPDLP_OK, KPDLP_SERVE, KPDLP_V_LIST, 14, 0},
        {"other/python-http-server.html", KPDLP_OK, KPDLP_PYTHON, KPDLP_V_LIST, 14, 0},
        {"pages/python-default/root.html", KPDLP_OK, KPDLP_PYTHON, KPDLP_V_LIST, 15, 0},
    };
    for (const auto &pg : pages) {
        SCOPED_TRACE(pg.file);
        Parsed p(read_file(k_fix + "/" + pg.file), "http://127.0.0.1:8080/x/");
        EXPECT_EQ(p.rc, pg.rc);
        EXPECT_EQ(p.l.dialect, pg.dialect);
        EXPECT_EQ(p.l.variant, pg.variant);
        EXPECT_EQ(p.l.count, pg.count);
        EXPECT_EQ(p.l.rejected, pg.rejected);
    }
    // Against the folder their links name, the IIS pages are read whole.
    for (const char *f : {"other/iis.html", "other/iis-longdate.html", "other/iis-zh-CN.html"}) {
        SCOPED_TRACE(f);
        Parsed p(read_file(k_fix + "/" + f), "http://127.0.0.1:8080/media/");
        EXPECT_EQ(p.rc, KPDLP_OK);
        EXPECT_EQ(p.l.dialect, KPDLP_IIS);
        EXPECT_EQ(p.l.variant, KPDLP_V_PRE);
        EXPECT_EQ(p.l.count, 13u);
        EXPECT_EQ(p.l.rejected, 0u);
    }
}
