// Every listing server outside nginx's and Apache's stock pages (those are in ops_servers_test), started for
// real on 127.0.0.1 over one generated tree of tricky names: each folder of the tree is listed through the
// library's libcurl transport and compared with the tree at the precision the server's page has, then one
// file of it goes through stat, stream URL and validate.
//
// What each page hides and shows is in tests/fixtures/README.md; its saved pages are in
// tests/fixtures/pages/<server>/.
#include "list_items.h"
#include "ops_common.h"

#include <algorithm>
#include <climits>
#include <map>
#include <ostream>

#include <yyjson.h>

#include "servers.h"

namespace {

using namespace ops;

enum class Times { second, minute, day, none }; // the finest unit the page shows; none: no time at all
enum class Zone {
    utc,
    given,
    local
}; // times in UTC by definition / with their offset / in the
   // server's local time, read as UTC (the servers run in UTC)

const long long kAll = LLONG_MAX; // every file size on the page is an exact byte count

// A name the page writes so that it reads as another one.
struct Alias {
    const char *disk, *read;
};

struct Row {
    const char *server;            // serve.sh variant
    const char *dialect, *variant; // the "dialect" and "variant" of the full document
    long long exact_below;         // file sizes below this are exact on the page, the others read -1
    Times times;
    Zone zone;
    bool dotfiles;                     // the page lists names that begin with "."
    bool ranges;                       // the server answers a one-byte range of a file with 206
    std::vector<Alias> same;           // names the page cannot tell apart from another
    std::vector<const char *> no_year; // files dated without a year (webfs: newer than half a year or
                                       // in the future): mtime -1, or right to the minute by a stated rule
};

const Row kRows[] = {
    {"lighttpd-default", "lighttpd", "table", 0, Times::second, Zone::local, false, true, {}, {}},
    {"lighttpd-extcss", "lighttpd", "table", 0, Times::second, Zone::local, false, true, {}, {}},
    {"lighttpd-dotfiles", "lighttpd", "table", 0, Times::second, Zone::local, true, true, {}, {}},
    {"caddy", "caddy", "table", kAll, Times::second, Zone::given, true, true, {}, {}},
    {"rclone", "rclone", "table", kAll, Times::second, Zone::given, true, true, {}, {}},
    {"python-default", "python", "list", 0, Times::none, Zone::utc, true, false, {}, {}},
    {"go", "go", "pre", 0, Times::none, Zone::utc, true, true, {}, {}},
    {"node", "node", "table", 1024, Times::minute, Zone::local, true, true, {}, {}},
    {"node-nodotfiles", "node", "table", 1024, Times::minute, Zone::local, false, true, {}, {}},
    {"serve", "serve", "list", 0, Times::none, Zone::utc, true, true, {{"&#38;numeric.txt", "&numeric.txt"}}, {}},
    {"webfs", "webfs", "pre", 10000, Times::day, Zone::local, true, true, {}, {"d-2038-01-19_03-14-08.txt"}},
    {"minihttpd", "minihttpd", "pre", kAll, Times::minute, Zone::local, true, false, {}, {}},
    {"twisted", "twisted", "table", 1024, Times::none, Zone::utc, true, true, {}, {}},
    {"tomcat", "tomcat", "table", 0, Times::second, Zone::given, true, true, {}, {}},
    {"nginx-fancy", "fancyindex", "table", kAll, Times::minute, Zone::utc, false, true, {}, {}},
    {"nginx-fancy-noexact", "fancyindex", "table", 1024, Times::minute, Zone::utc, false, true, {}, {}},
    {"nginx-json", "nginx-json", "json", kAll, Times::second, Zone::given, false, true, {}, {}},
    {"nginx-xml", "nginx-xml", "xml", kAll, Times::second, Zone::given, false, true, {}, {}},
    {"apache-xhtml", "apache", "table", 973, Times::minute, Zone::local, false, true, {}, {}},
};

const char *times_name(Times t)
{
    switch (t) {
    case Times::second: return "seconds";
    case Times::minute: return "minutes";
    case Times::day: return "days";
    case Times::none: return "no times";
    }
    return "?";
}

const char *zone_name(Zone z)
{
    switch (z) {
    case Zone::utc: return "UTC";
    case Zone::given: return "with zone";
    case Zone::local: return "local";
    }
    return "?";
}

// The time a page of precision p shows for t (Unix seconds), in milliseconds; -1 for none.
long long shown_ms(long long t, Times p)
{
    if (p == Times::none)
        return -1;
    long long unit = p == Times::second ? 1 : p == Times::minute ? 60 : 86400;
    return t / unit * unit * 1000; // pages cut the finer units off (the tree has no time before 1970)
}

std::string read_name(const Row &row, const std::string &disk)
{
    for (const Alias &a : row.same)
        if (disk == a.disk)
            return a.read;
    return disk;
}

bool aliased(const Row &row, const std::string &read)
{
    for (const Alias &a : row.same)
        if (read == a.read)
            return true;
    return false;
}

bool without_year(const Row &row, const std::string &name)
{
    for (const char *n : row.no_year)
        if (name == n)
            return true;
    return false;
}

bool listed(const Row &row, const std::string &key) { return row.dotfiles || (key.find("/.") == std::string::npos); }

std::string dialect_pair(const Row &row)
{
    return std::string("\"dialect\":\"") + row.dialect + "\",\"variant\":\"" + row.variant + "\"";
}

// Lists folder key ("/", "/tricky/") and compares every item with the tree at the page's precision.
void check_folder(const kptest::Server &srv, const Row &row, const std::string &key)
{
    SCOPED_TRACE("folder " + key);
    std::string norm = key.substr(0, key.size() - 1);
    Res r = list(settings_for(srv.url), norm);
    ASSERT_EQ(r.rc, 0) << r.err;
    EXPECT_NE(r.full.find(dialect_pair(row)), std::string::npos) << r.full.substr(0, 400);

    std::map<std::string, const kptest::TruthEntry *> want;
    std::vector<std::string> want_names, got_names;
    for (const kptest::TruthEntry &e : srv.tree->truth.at(key)) {
        if (e.hidden && !row.dotfiles)
            continue;
        want[read_name(row, e.name)] = &e;
        want_names.push_back(read_name(row, e.name));
    }
    std::vector<Item> items = items_of(r.out);
    for (const Item &it : items)
        got_names.push_back(it.name);
    std::sort(want_names.begin(), want_names.end());
    std::sort(got_names.begin(), got_names.end());
    EXPECT_EQ(got_names, want_names);

    std::string dir_url = kptest::folder_url(srv, key);
    for (const Item &it : items) {
        auto w = want.find(it.name);
        if (w == want.end())
            continue;
        SCOPED_TRACE(it.name);
        const kptest::TruthEntry &e = *w->second;
        EXPECT_EQ(it.folder, e.is_dir);
        EXPECT_EQ(it.path, norm + "/" + it.name);
        if (!aliased(row, it.name)) {
            EXPECT_EQ(it.url, dir_url + kptest::url_path("/" + it.name + (it.folder ? "/" : "")).substr(1));
        }
        long long size = e.is_dir || e.size >= row.exact_below ? -1 : e.size;
        EXPECT_EQ(it.size, size);
        long long when = shown_ms(e.mtime, row.times);
        if (e.is_dir) { // some pages give no time for folders
            if (it.mtime != -1) {
                EXPECT_EQ(it.mtime, when);
            }
        } else if (without_year(row, it.name)) {
            EXPECT_TRUE(it.mtime == -1 || it.mtime == shown_ms(e.mtime, Times::minute)) << it.mtime;
        } else {
            EXPECT_EQ(it.mtime, when);
        }
    }
}

// stat, stream URL and validate on /nested/top.txt (3 bytes) and the root.
void check_one_file(const kptest::Server &srv, const Row &row)
{
    std::string settings = settings_for(srv.url);
    Res st = call([&](char *out, int n) { return kpaspnet_stat(settings.c_str(), "/nested/top.txt", out, n); });
    ASSERT_EQ(st.rc, 0) << st.err;
    EXPECT_NE(st.out.find(std::string("\"range\":") + (row.ranges ? "true" : "false") + ",\"size\":3,"),
              std::string::npos)
        << st.out;

    Res su = call([&](char *out, int n) {
        return kpaspnet_stream_url(settings.c_str(), "{\"path\":\"/nested/top.txt\"}", out, n);
    });
    ASSERT_EQ(su.rc, 0) << su.err;
    EXPECT_EQ(items_of("{\"items\":[" + su.out + "]}").at(0).url, kptest::folder_url(srv, "/nested/") + "top.txt");

    std::string with_id = "{\"URL\":\"" + srv.url + "\",\"ID\":\"x\"}";
    Res v = call([&](char *out, int n) { return kpaspnet_validate(with_id.c_str(), out, n); });
    ASSERT_EQ(v.rc, 0) << v.err;
    EXPECT_EQ(v.out, "{\"RuntimeType\":\"ASPNET\"}");
    EXPECT_NE(v.full.find(dialect_pair(row)), std::string::npos) << v.full.substr(0, 400);
    // The probe takes the first file the page does not show as empty: with the size the tree gives it, the
    // verdict follows from the server's range support.
    yyjson_doc *d = yyjson_read(v.full.data(), v.full.size(), 0);
    yyjson_val *range = yyjson_obj_get(yyjson_doc_get_root(d), "range");
    std::string file = jstr(range, "file"), verdict = jstr(range, "verdict");
    long long probed = jint(range, "size");
    yyjson_doc_free(d);
    long long size = -1;
    for (const kptest::TruthEntry &e : srv.tree->truth.at("/"))
        if (e.name == file)
            size = e.size;
    ASSERT_NE(size, -1) << "probed " << file << ": " << v.full;
    if (size > 0 && row.ranges) {
        EXPECT_EQ(verdict, "verified") << v.full;
        EXPECT_EQ(probed, size);
    } else if (size > 0) {
        EXPECT_EQ(verdict, "ignored") << v.full;
    }
}

void PrintTo(const Row &row, std::ostream *os) { *os << row.server; }

class DialectServer : public testing::TestWithParam<Row> {};

TEST_P(DialectServer, ListsEveryFolderAndServesOneFile)
{
    const Row &row = GetParam();
    kpaspnet_use_curl();
    KPTEST_SHARED_SERVER(srv, row.server);
    std::string sizes = row.exact_below == kAll ? "exact"
                        : row.exact_below       ? "exact below " + std::to_string(row.exact_below)
                                                : "never exact";
    SCOPED_TRACE(std::string(row.server) + ": sizes " + sizes + ", " + times_name(row.times) + " (" +
                 zone_name(row.zone) + "), dotfiles " + (row.dotfiles ? "shown" : "hidden"));
    for (const auto &folder : srv->tree->truth)
        if (listed(row, folder.first))
            check_folder(*srv, row, folder.first);
    check_one_file(*srv, row);
}

INSTANTIATE_TEST_SUITE_P(Servers, DialectServer, testing::ValuesIn(kRows), [](const testing::TestParamInfo<Row> &i) {
    std::string s = i.param.server;
    std::replace(s.begin(), s.end(), '-', '_');
    return s;
});

} // namespace
