// The readers of the servers outside the table, pre and list layouts: their saved pages against the tree
// they listed, and each reader's rules on small pages of its server's markup.
//
// pages/<server>-default/ were saved from the servers over tests/servers/mktree.py's tree (python-default
// from a tree that also held /big20000/ and /big100000/, added to its root's truth as in
// listing_pages_test).
#include <gtest/gtest.h>

#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "alloc_fail.h"
#include "files.h"
#include "listing_parse.h"
#include "lp_servers.h"
#include "lp_values.h"
#include "servers.h"

namespace {

const std::string k_fix = KPTEST_FIXTURES;
const char *const k_url = "http://h/d/";

using kptest::read_file;

struct Parsed {
    int rc = 0;
    kpdlp_listing l{};
    Parsed(const std::string &html, const std::string &url = k_url) { rc = run(html, url); }
    ~Parsed() { kpdlp_free(&l); }
    Parsed(const Parsed &) = delete;
    Parsed &operator=(const Parsed &) = delete;

    int run(const std::string &html, const std::string &url)
    {
        return kpdlp_parse(html.data(), html.size(), url.c_str(), nullptr, &l);
    }
    const kpdlp_entry *find(const char *name) const
    {
        for (size_t i = 0; i < l.count; i++)
            if (strcmp(l.entries[i].name, name) == 0)
                return &l.entries[i];
        return nullptr;
    }
};

// What one server's page shows of an entry.
enum { T_NONE, T_DAY, T_MINUTE, T_SECOND };

struct Shows {
    const char *variant;
    int dialect, layout;
    long long bytes_below; // sizes below this are exact byte counts; 0: none are
    int times;             // T_ precision of the page's times
    bool hidden;           // dotfiles listed
    bool index_path;       // the title names the folder's path
};

constexpr long long k_all = 1LL << 62;

const Shows k_shows[] = {
    {"python-default", KPDLP_PYTHON, KPDLP_V_LIST, 0, T_NONE, true, true},
    {"go", KPDLP_GO, KPDLP_V_PRE, 0, T_NONE, true, false},
    {"serve", KPDLP_SERVE, KPDLP_V_LIST, 0, T_NONE, true, false},
    {"webfs", KPDLP_WEBFS, KPDLP_V_PRE, 10000, T_DAY, true, false},
    {"minihttpd", KPDLP_MINIHTTPD, KPDLP_V_PRE, k_all, T_MINUTE, true, false},
    {"twisted", KPDLP_TWISTED, KPDLP_V_TABLE, 1024, T_NONE, true, true},
    {"tomcat", KPDLP_TOMCAT, KPDLP_V_TABLE, 0, T_SECOND, true, true},
    {"nginx-json", KPDLP_NGINX_JSON, KPDLP_V_JSON, k_all, T_SECOND, false, false},
    {"nginx-xml", KPDLP_NGINX_XML, KPDLP_V_XML, k_all, T_SECOND, false, false},
};

const std::map<std::string, std::string> k_folders = {
    {"root", "/"},
    {"tricky", "/tricky/"},
    {"tricky-dir", "/tricky/Müller & Söhne #1/"},
    {"sizes", "/sizes/"},
    {"dates", "/dates/"},
    {"nested3", "/nested/level1/level2/level3/"},
    {"empty-dir", "/empty-dir/"},
};

std::vector<std::pair<std::string, std::string>> read_urls(const std::string &variant)
{
    std::vector<std::pair<std::string, std::string>> v;
    std::istringstream in(read_file(k_fix + "/pages/" + variant + "/urls.txt"));
    std::string name, url;
    while (in >> name >> url)
        v.emplace_back(name, url);
    return v;
}

const kptest::Truth &truth()
{
    static kptest::Truth t;
    if (t.empty()) {
        const kptest::Tree *tree = kptest::shared_tree({}, nullptr);
        if (tree)
            t = tree->truth;
    }
    return t;
}

// The time a page of precision p shows for the UTC second s, in ms; -1 where it shows none. webfs shows
// a time instead of the year for files of the coming months (the 2038 file): no year, no time.
long long shown_time(const Shows &sh, long long s)
{
    switch (sh.times) {
    case T_DAY: return s > 2100000000LL ? -1 : s / 86400 * 86400 * 1000;
    case T_MINUTE: return s / 60 * 60 * 1000;
    case T_SECOND: return s * 1000;
    default: return -1;
    }
}

// The name a page gives for a name on disk: serve writes the name "&#38;numeric.txt" as it writes
// "&numeric.txt", and the reader takes the second.
std::string shown_name(const Shows &sh, const std::string &name)
{
    if (sh.dialect == KPDLP_SERVE && name == "&#38;numeric.txt")
        return "&numeric.txt";
    return name;
}

void check_page(const Shows &sh, const std::string &page, const std::string &url, const std::string &key)
{
    SCOPED_TRACE(std::string(sh.variant) + "/" + page);
    Parsed p(read_file(k_fix + "/pages/" + sh.variant + "/" + page + ".html"), url);
    ASSERT_EQ(p.rc, KPDLP_OK);
    EXPECT_EQ(p.l.dialect, sh.dialect);
    EXPECT_EQ(p.l.variant, sh.layout);
    EXPECT_EQ(p.l.rejected, 0u);
    if (sh.index_path) {
        ASSERT_NE(p.l.index_path, nullptr);
        EXPECT_EQ(std::string(p.l.index_path), key);
    } else
        EXPECT_EQ(p.l.index_path, nullptr);

    std::map<std::string, kptest::TruthEntry> want;
    for (const kptest::TruthEntry &e : truth().at(key))
        if (sh.hidden || !e.hidden)
            want[shown_name(sh, e.name)] = e;
    if (key == "/" && sh.dialect == KPDLP_PYTHON)
        for (const char *big : {"big20000", "big100000"})
            want[big] = kptest::TruthEntry{big, true, -1, want.at("dates").mtime, false};
    EXPECT_EQ(p.l.count, want.size());
    for (size_t i = 0; i < p.l.count; i++) {
        const kpdlp_entry &got = p.l.entries[i];
        auto it = want.find(got.name);
        if (it == want.end()) {
            ADD_FAILURE() << "not in the folder: " << got.name;
            continue;
        }
        const kptest::TruthEntry &e = it->second;
        SCOPED_TRACE(e.name);
        EXPECT_EQ(got.is_dir, e.is_dir ? 1 : 0);
        EXPECT_EQ(got.size, !e.is_dir && e.size < sh.bytes_below ? e.size : -1);
        EXPECT_EQ(got.mtime_ms, shown_time(sh, e.mtime));
        want.erase(it);
    }
    for (const auto &w : want)
        ADD_FAILURE() << "missing: " << w.first;
}

} // namespace

TEST(ServerPages, EverySavedPageGivesTheTreeItListed)
{
    ASSERT_FALSE(truth().empty()) << "mktree.py did not run";
    for (const Shows &sh : k_shows)
        for (const auto &[page, url] : read_urls(sh.variant))
            check_page(sh, page, url, k_folders.at(page));
}
