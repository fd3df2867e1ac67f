// Pages served live by real nginx and Apache over a generated tree parse to exactly that tree's entries.
//
// The tree holds names with spaces, &, <, ", #, %, +, non-ASCII (NFC and NFD), emoji and 255-byte names,
// sizes of 0, 1, 1234 and several MB, and set modification times. Each folder's page is fetched with
// libcurl and handed to kpaspnet_parse with the URL it came from.
#include <gtest/gtest.h>

#include "kpaspnet.h"
#include "servers.h"

#include <yyjson.h>

#include <climits>
#include <cstring>
#include <ostream>
#include <map>
#include <string>
#include <vector>

namespace {

// What a server configuration shows of an entry.
struct Variant {
    const char *name;      // serve.sh variant
    const char *dialect;   // expected "dialect"
    const char *layout;    // expected "variant"
    long long exact_below; // file sizes below this are printed as plain byte counts; larger ones as 1.2K
    bool dates;            // the page shows modification times, to the minute
};

const Variant kVariants[] = {
    {"nginx-default", "nginx", "pre", LLONG_MAX, true},
    {"nginx-noexact", "nginx", "pre", 10000, true}, // 10000 is printed as 10K
    {"apache-table", "apache", "table", 973, true}, // 973 is printed as 1.0K
    {"apache-pre", "apache", "pre", 973, true},
    {"apache-list", "apache", "list", 0, false}, // names only
};

void PrintTo(const Variant &v, std::ostream *os) { *os << v.name; }

struct Item {
    bool folder = false;
    long long size = 0, mtime_ms = 0;
};

struct Answer {
    int rc = 0;
    std::string dialect, layout, date_order, error;
    long long count = -1, rejected = -1;
    std::map<std::string, Item> items;
    std::vector<std::string> duplicates;
};

std::string str(yyjson_val *obj, const char *key)
{
    yyjson_val *v = yyjson_obj_get(obj, key);
    return yyjson_is_str(v) ? std::string(yyjson_get_str(v), yyjson_get_len(v)) : std::string("<missing>");
}

long long num(yyjson_val *obj, const char *key)
{
    yyjson_val *v = yyjson_obj_get(obj, key);
    return yyjson_is_int(v) ? (long long)yyjson_get_sint(v) : LLONG_MIN;
}

Answer parse_page(const std::string &html, const std::string &page_url)
{
    Answer a;
    std::vector<char> out(4 << 20);
    a.rc = kpaspnet_parse(html.c_str(), page_url.c_str(), out.data(), (int)out.size());
    yyjson_doc *doc = yyjson_read(out.data(), strlen(out.data()), 0);
    yyjson_val *root = yyjson_doc_get_root(doc);
    if (a.rc != 0 || !yyjson_is_obj(root)) {
        a.error = out.data();
        yyjson_doc_free(doc);
        return a;
    }
    a.dialect = str(root, "dialect");
    a.layout = str(root, "variant");
    a.date_order = str(root, "date_order");
    a.count = num(root, "count");
    a.rejected = num(root, "rejected");
    size_t i, n;
    yyjson_val *v;
    yyjson_arr_foreach(yyjson_obj_get(root, "items"), i, n, v)
    {
        Item it;
        it.folder = yyjson_get_bool(yyjson_obj_get(v, "folder"));
        it.size = num(v, "size");
        it.mtime_ms = num(v, "mtime_ms");
        std::string name = str(v, "name");
        if (!a.items.emplace(name, it).second)
            a.duplicates.push_back(name);
    }
    yyjson_doc_free(doc);
    return a;
}

// The item the page should yield for an entry of the tree.
Item expected(const Variant &var, const kptest::TruthEntry &e)
{
    Item it;
    it.folder = e.is_dir;
    it.size = !e.is_dir && e.size < var.exact_below ? e.size : -1;
    it.mtime_ms = var.dates ? e.mtime / 60 * 60 * 1000 : -1;
    return it;
}

void check_folder(const Variant &var, const std::string &folder, const std::vector<kptest::TruthEntry> &truth,
                  const std::string &html, const std::string &page_url)
{
    SCOPED_TRACE(std::string(var.name) + " " + page_url);
    Answer a = parse_page(html, page_url);
    ASSERT_EQ(a.rc, 0) << a.error;
    EXPECT_EQ(a.dialect, var.dialect);
    EXPECT_EQ(a.layout, var.layout);
    EXPECT_EQ(a.rejected, 0);
    EXPECT_EQ(a.count, (long long)a.items.size() + (long long)a.duplicates.size());
    EXPECT_TRUE(a.duplicates.empty()) << "first duplicate: " << a.duplicates.front();

    std::map<std::string, Item> want;
    for (const kptest::TruthEntry &e : truth) {
        if (!e.hidden) // neither server lists dotfiles here
            want.emplace(e.name, expected(var, e));
    }
    EXPECT_EQ(a.date_order, var.dates && !want.empty() ? "ymd" : "none");
    for (const auto &[name, w] : want) {
        auto got = a.items.find(name);
        if (got == a.items.end()) {
            ADD_FAILURE() << folder << ": missing \"" << name << "\"";
            continue;
        }
        EXPECT_EQ(got->second.folder, w.folder) << folder << " " << name;
        EXPECT_EQ(got->second.size, w.size) << folder << " " << name;
        EXPECT_EQ(got->second.mtime_ms, w.mtime_ms) << folder << " " << name;
    }
    for (const auto &kv : a.items) {
        if (!want.count(kv.first))
            ADD_FAILURE() << folder << ": unexpected \"" << kv.first << "\"";
    }
}

class ServedPages : public ::testing::TestWithParam<Variant> {};

TEST_P(ServedPages, EveryFolderParsesToItsEntries)
{
    const Variant &var = GetParam();
    KPTEST_SHARED_SERVER(srv, var.name);
    ASSERT_GE(srv->tree->truth.size(), 10u);
    for (const auto &[folder, entries] : srv->tree->truth) {
        std::string url = kptest::folder_url(*srv, folder), body, err;
        long status = 0;
        ASSERT_TRUE(kptest::http_get(url, &body, &status, &err)) << err;
        ASSERT_EQ(status, 200) << url;
        check_folder(var, folder, entries, body, url);
    }
}

// A folder of exactly 100 000 files: nginx's page (about 12 MB) is read whole at the row limit, while
// Apache's table of the same folder (about 21 MB) is over the 16 MiB page limit.
TEST(ServedBigFolder, HundredThousandEntriesAtTheLimits)
{
    const std::vector<int> bigs{100000};
    const std::string folder = "/big100000/";
    KPTEST_SHARED_SERVER_BIGS(ngx, "nginx-default", bigs);
    KPTEST_SHARED_SERVER_BIGS(apa, "apache-table", bigs);
    std::string body, err, url = kptest::folder_url(*ngx, folder);
    long status = 0;
    ASSERT_TRUE(kptest::http_get(url, &body, &status, &err)) << err;
    ASSERT_EQ(status, 200);
    ASSERT_LE(body.size(), 16777216u);
    std::vector<char> out(32 << 20);
    ASSERT_EQ(kpaspnet_parse(body.c_str(), url.c_str(), out.data(), (int)out.size()), 0) << out.data();
    yyjson_doc *doc = yyjson_read(out.data(), strlen(out.data()), 0);
    yyjson_val *items = yyjson_obj_get(yyjson_doc_get_root(doc), "items");
    const std::vector<kptest::TruthEntry> &truth = ngx->tree->truth.at(folder);
    ASSERT_EQ(truth.size(), 100000u);
    ASSERT_EQ(yyjson_arr_size(items), truth.size());
    std::map<std::string, const kptest::TruthEntry *> want;
    for (const kptest::TruthEntry &e : truth)
        want[e.name] = &e;
    size_t i, n, wrong = 0;
    yyjson_val *v;
    yyjson_arr_foreach(items, i, n, v)
    {
        auto w = want.find(str(v, "name"));
        Item e = w == want.end() ? Item{} : expected(kVariants[0], *w->second);
        if (w == want.end() || yyjson_get_bool(yyjson_obj_get(v, "folder")) || num(v, "size") != e.size ||
            num(v, "mtime_ms") != e.mtime_ms) {
            if (wrong++ < 5)
                ADD_FAILURE() << "entry " << i << " \"" << str(v, "name") << "\" does not match the folder";
        }
    }
    EXPECT_EQ(wrong, 0u);

    // A list call reads the page while it arrives, on a thread of its own: the same entries, in order.
    std::vector<char> ans(64 << 20);
    std::string settings = "{\"URL\":\"" + ngx->url + "\"}";
    ASSERT_EQ(kpaspnet_list(settings.c_str(), folder.c_str(), ans.data(), (int)ans.size()), 0) << kpaspnet_last_error();
    yyjson_doc *listed = yyjson_read(ans.data(), strlen(ans.data()), 0);
    yyjson_val *got = yyjson_obj_get(yyjson_doc_get_root(listed), "items");
    ASSERT_EQ(yyjson_arr_size(got), yyjson_arr_size(items));
    wrong = 0;
    for (size_t k = 0; k < yyjson_arr_size(items); k++) {
        yyjson_val *a = yyjson_arr_get(items, k), *b = yyjson_arr_get(got, k);
        if (str(a, "name") != str(b, "name") || num(a, "size") != num(b, "size") ||
            num(a, "mtime_ms") != num(b, "mtime_ms") || str(b, "url") != url + str(a, "name")) {
            if (wrong++ < 5)
                ADD_FAILURE() << "listed entry " << k << " \"" << str(b, "name") << "\" is not the parsed one";
        }
    }
    EXPECT_EQ(wrong, 0u);
    yyjson_doc_free(listed);
    yyjson_doc_free(doc);

    url = kptest::folder_url(*apa, folder);
    ASSERT_TRUE(kptest::http_get(url, &body, &status, &err)) << err;
    ASSERT_GT(body.size(), 16777216u);
    EXPECT_EQ(kpaspnet_parse(body.c_str(), url.c_str(), out.data(), (int)out.size()), -5);
    EXPECT_NE(strstr(out.data(), "\"page too large\""), nullptr) << out.data();
    // Apache sends that page row by row: the parse that ran while it arrived is dropped at the limit.
    settings = "{\"URL\":\"" + apa->url + "\"}";
    EXPECT_EQ(kpaspnet_list(settings.c_str(), folder.c_str(), ans.data(), (int)ans.size()), -5);
    EXPECT_NE(strstr(kpaspnet_last_error(), "the page is larger than 16 MiB"), nullptr) << kpaspnet_last_error();
}

INSTANTIATE_TEST_SUITE_P(Real, ServedPages, ::testing::ValuesIn(kVariants),
                         [](const ::testing::TestParamInfo<Variant> &p) {
                             std::string n = p.param.name;
                             for (char &ch : n)
                                 ch = ch == '-' ? '_' : ch;
                             return n;
                         });

} // namespace
