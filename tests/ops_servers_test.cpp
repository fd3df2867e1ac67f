// The operations through the default libcurl transport against real nginx and Apache (table, pre and
// list form) serving a generated tree with tricky names, on 127.0.0.1. The other listing servers are in
// dialect_servers_test.
#include "list_items.h"
#include "ops_common.h"

#include <fstream>
#include <map>
#include <set>
#include <sstream>

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <yyjson.h>

#include "files.h"
#include "process.h"
#include "servers.h"

namespace {

using namespace ops;

// The folder key of the tree ("/a/b/") for a normalised path ("/a/b", "" for the root).
std::string key_of(const std::string &norm) { return norm + "/"; }

std::string file_bytes(const std::string &path)
{
    std::ifstream f(path, std::ios::binary);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

// Body of url through the library's own libcurl v1 table.
bool curl_body(const std::string &url, std::string *body, long *code)
{
    const korvalin_io *io = kpaspnet_io_curl();
    char *b = nullptr, *e = nullptr;
    int rc = io->http_get(io->ctx, url.c_str(), &b, code, &e);
    if (b)
        *body = b;
    free(b);
    free(e);
    return rc == 0;
}

class RealServer : public testing::TestWithParam<const char *> {
  protected:
    void SetUp() override { kpaspnet_use_curl(); }
};

// List a folder, compare it with the tree, and feed every item back to list, stat and stream URL.
void check_folder(const kptest::Server &srv, const std::string &norm, bool exact_sizes)
{
    SCOPED_TRACE("folder " + norm);
    const std::string settings = settings_for(srv.url);
    Res r = list(settings, norm);
    ASSERT_EQ(r.rc, 0) << r.err;
    std::vector<Item> items = items_of(r.out);
    const std::vector<kptest::TruthEntry> &truth = srv.tree->truth.at(key_of(norm));
    std::map<std::string, const kptest::TruthEntry *> want;
    for (const kptest::TruthEntry &e : truth)
        if (!e.hidden)
            want[e.name] = &e;
    std::set<std::string> got;
    for (const Item &it : items)
        got.insert(it.name);
    std::set<std::string> names;
    for (auto &w : want)
        names.insert(w.first);
    EXPECT_EQ(got, names);

    std::string dir_url = kptest::folder_url(srv, key_of(norm));
    for (const Item &it : items) {
        SCOPED_TRACE(it.name);
        auto w = want.find(it.name);
        if (w == want.end())
            continue;
        EXPECT_EQ(it.folder, w->second->is_dir);
        EXPECT_EQ(it.path, norm + "/" + it.name);
        EXPECT_EQ(it.url, dir_url + kptest::url_path("/" + it.name + (it.folder ? "/" : "")).substr(1));
        if (exact_sizes) {
            EXPECT_EQ(it.size, w->second->size);
        }
        if (it.folder) {
            Res sub = list(settings, it.path);
            EXPECT_EQ(sub.rc, 0) << sub.err;
            EXPECT_NE(sub.full.find(",\"folder\":" + std::string("\"") + it.path), std::string::npos);
            continue;
        }
        long long size = w->second->size;
        if (size <= (1 << 20)) {
            std::string body;
            long code = 0;
            ASSERT_TRUE(curl_body(it.url, &body, &code));
            EXPECT_EQ(code, 200);
            EXPECT_EQ(body, file_bytes(srv.tree->root + key_of(norm) + it.name));
        }
        Res st = call([&](char *out, int n) { return kpaspnet_stat(settings.c_str(), it.path.c_str(), out, n); });
        ASSERT_EQ(st.rc, 0) << st.err;
        // Both servers answer a range request on an empty file with 200 and Content-Length 0.
        std::string want_stat = size ? ",\"http\":206,\"range\":true,\"size\":" + std::to_string(size)
                                     : ",\"http\":200,\"range\":false,\"size\":0";
        EXPECT_NE(st.out.find(want_stat + ",\"redirects\":0}"), std::string::npos) << st.out;
        yyjson_mut_doc *d = yyjson_mut_doc_new(nullptr);
        yyjson_mut_val *o = yyjson_mut_obj(d);
        yyjson_mut_doc_set_root(d, o);
        yyjson_mut_obj_add_strncpy(d, o, "path", it.path.data(), it.path.size());
        char *ej = yyjson_mut_write(d, 0, nullptr);
        yyjson_mut_doc_free(d);
        Res su = call([&](char *out, int n) { return kpaspnet_stream_url(settings.c_str(), ej, out, n); });
        free(ej);
        ASSERT_EQ(su.rc, 0) << su.err;
        EXPECT_EQ(items_of("{\"items\":[" + su.out + "]}").at(0).url, it.url);
    }
}

TEST_P(RealServer, ListsTheTreeAndEveryItemWorks)
{
    KPTEST_SHARED_SERVER(srv, GetParam());
    bool exact = std::string(GetParam()) == "nginx-default";
    for (const char *norm : {"", "/tricky", "/nested/level1/level2"})
        check_folder(*srv, norm, exact);
}

TEST_P(RealServer, ValidateVerifiesTheFirstFile)
{
    KPTEST_SHARED_SERVER(srv, GetParam());
    std::string settings = settings_for(srv->url);
    Res l = list(settings, "");
    ASSERT_EQ(l.rc, 0) << l.err;
    const Item *first = nullptr;
    std::vector<Item> items = items_of(l.out);
    for (const Item &it : items)
        if (!it.folder && it.size != 0) {
            first = &it;
            break;
        }
    ASSERT_NE(first, nullptr);
    long long size = -1;
    for (const kptest::TruthEntry &e : srv->tree->truth.at("/"))
        if (e.name == first->name)
            size = e.size;
    std::string with_id = "{\"URL\":\"" + srv->url + "\",\"ID\":\"x\"}";
    Res v = call([&](char *out, int n) { return kpaspnet_validate(with_id.c_str(), out, n); });
    ASSERT_EQ(v.rc, 0) << v.err;
    EXPECT_EQ(v.out, "{\"RuntimeType\":\"ASPNET\"}");
    std::string range = ",\"url_rewritten\":false,\"range\":{\"verdict\":\"verified\",\"file\":\"" + first->name +
                        "\",\"http\":206,\"size\":" + std::to_string(size) + "},";
    EXPECT_NE(v.full.find(range), std::string::npos) << v.full;
    EXPECT_NE(v.full.find("\"transport\":\"korvalin_http\""), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Variants, RealServer,
                         testing::Values("nginx-default", "apache-table", "apache-pre", "apache-list"),
                         [](const testing::TestParamInfo<const char *> &i) {
                             std::string s = i.param;
                             for (char &c : s)
                                 if (c == '-')
                                     c = '_';
                             return s;
                         });

TEST(RealAuth, CredentialsInTheSettingsUrl)
{
    kpaspnet_use_curl();
    KPTEST_SHARED_SERVER(srv, "nginx-auth");
    std::string host = srv->url.substr(strlen("http://"));
    std::string with = settings_for("http://" + srv->user + ":" + srv->pass + "@" + host);
    Res r = list(with, "/nested");
    ASSERT_EQ(r.rc, 0) << r.err;
    std::vector<Item> items = items_of(r.out);
    std::set<std::string> names;
    for (const Item &it : items)
        names.insert(it.name);
    EXPECT_EQ(names, (std::set<std::string>{"level1", "top.txt"}));
    Res st = call([&](char *out, int n) { return kpaspnet_stat(with.c_str(), "/nested/top.txt", out, n); });
    ASSERT_EQ(st.rc, 0) << st.err;
    EXPECT_EQ(st.out.find(srv->pass), std::string::npos);
    EXPECT_NE(st.out.find("\"range\":true,\"size\":3,"), std::string::npos) << st.out;
    Res v = call([&](char *out, int n) { return kpaspnet_validate(with.c_str(), out, n); });
    ASSERT_EQ(v.rc, 0) << v.err;
    EXPECT_NE(v.full.find("\"verdict\":\"verified\""), std::string::npos) << v.full;
    EXPECT_EQ(v.full.find(srv->pass), std::string::npos);

    std::string without = settings_for(srv->url);
    r = list(without, "/nested");
    EXPECT_EQ(r.rc, KPRCH_E_AUTH);
    EXPECT_EQ(r.out, error_doc("GET " + srv->url + "nested/: HTTP 401", -1));
    st = call([&](char *out, int n) { return kpaspnet_stat(without.c_str(), "/nested/top.txt", out, n); });
    EXPECT_EQ(st.rc, KPRCH_E_AUTH);
    std::string wrong = settings_for("http://" + srv->user + ":nope@" + host);
    r = list(wrong, "");
    EXPECT_EQ(r.rc, KPRCH_E_AUTH);
}

TEST(RealRedirect, PermanentMoveRewritesTheUrl)
{
    kpaspnet_use_curl();
    KPTEST_SHARED_SERVER(srv, "nginx-redirect");
    std::string moved = "{\"URL\":\"" + srv->url + "old/\",\"ID\":\"x\"}";
    Res v = call([&](char *out, int n) { return kpaspnet_validate(moved.c_str(), out, n); });
    ASSERT_EQ(v.rc, 0) << v.err;
    EXPECT_EQ(v.out, "{\"RuntimeType\":\"ASPNET\",\"URL\":\"" + srv->url + "new/\"}");
    EXPECT_NE(v.full.find("\"final_url\":\"" + srv->url + "new/\",\"redirects\":1,"), std::string::npos) << v.full;
    EXPECT_NE(v.full.find("\"url_rewritten\":true"), std::string::npos);

    // The second port moves everything to the first: another origin, so nothing is rewritten.
    std::string other = "{\"URL\":\"" + srv->url2 + "\",\"ID\":\"x\"}";
    v = call([&](char *out, int n) { return kpaspnet_validate(other.c_str(), out, n); });
    ASSERT_EQ(v.rc, 0) << v.err;
    EXPECT_EQ(v.out, "{\"RuntimeType\":\"ASPNET\"}");
    EXPECT_NE(v.full.find("\"url_rewritten\":false"), std::string::npos);

    // A moved folder lists through the move.
    Res l = list(settings_for(srv->url + "old/"), "/nested");
    ASSERT_EQ(l.rc, 0) << l.err;
    EXPECT_NE(l.full.find("\"final_url\":\"" + srv->url + "new/nested/\",\"redirects\":1,"), std::string::npos)
        << l.full;
    EXPECT_NE(l.out.find("\"url\":\"" + srv->url + "new/nested/top.txt\""), std::string::npos) << l.out;
}

} // namespace

namespace {

// Caddy 2.6 reads at most 10 000 entries of a folder and says nothing of the rest: the list answer
// says the folder may hold more, and a folder below that limit is answered as whole.
TEST(RealServers, CaddyPageAtItsBrowseLimitIsPartial)
{
    kpaspnet_use_curl();
    const std::vector<int> big = {10001};
    KPTEST_SHARED_SERVER_BIGS(srv, "caddy", big);
    Res l = list(settings_for(srv->url), "/big10001");
    ASSERT_EQ(l.rc, 0) << l.err;
    EXPECT_NE(l.full.find("\"count\":10000,"), std::string::npos) << l.full.substr(0, 400);
    EXPECT_NE(l.full.find("\"partial\":true"), std::string::npos) << l.full.substr(0, 400);
    Res whole = list(settings_for(srv->url), "/dates");
    ASSERT_EQ(whole.rc, 0) << whole.err;
    EXPECT_EQ(whole.full.find("\"partial\""), std::string::npos) << whole.full.substr(0, 400);
}

// tests/servers/latin1.py over a folder of Latin-1 names: its pages say ISO-8859-1 only in their
// Content-Type, and the general reader gives each name as UTF-8; a name that is UTF-8 on disk stays so.
TEST(RealServers, LatinOneNamesDeclaredOnlyByTheContentType)
{
    if (system("command -v python3 >/dev/null") != 0)
        GTEST_SKIP() << "python3 is not installed";
    kpaspnet_use_curl();
    char t[] = "/tmp/kplatin1.XXXXXX";
    ASSERT_TRUE(mkdtemp(t));
    const std::string dir = t, root = dir + "/root", pf = dir + "/port";
    ASSERT_EQ(mkdir(root.c_str(), 0755), 0);
    ASSERT_EQ(mkdir((root + "/\xE9t\xE9").c_str(), 0755), 0);
    for (const auto &[name, body] :
         {std::pair<std::string, std::string>{"caf\xE9.txt", "12345"}, {"na\xC3\xAFve.txt", "abc"}}) {
        std::ofstream f(root + "/" + name, std::ios::binary);
        f << body;
    }
    pid_t pid = kptest::spawn_logged(
        {"python3", std::string(KPTEST_SOURCE_DIR) + "/tests/servers/latin1.py", "--root", root, "--port-file", pf},
        dir + "/out.log");
    ASSERT_GT(pid, 0);
    int port = 0;
    for (int i = 0; i < 200 && !port && waitpid(pid, nullptr, WNOHANG) == 0; i++) {
        port = atoi(kptest::read_file(pf).c_str());
        if (!port)
            usleep(25000);
    }
    Res l;
    if (port)
        l = list(settings_for("http://127.0.0.1:" + std::to_string(port) + "/"), "");
    kill(-pid, SIGTERM);
    waitpid(pid, nullptr, 0);
    std::string rm = "rm -rf '" + dir + "'";
    EXPECT_EQ(system(rm.c_str()), 0);
    ASSERT_GT(port, 0) << "latin1.py did not start";
    ASSERT_EQ(l.rc, 0) << l.err;
    for (const char *want :
         {"{\"name\":\"caf\xC3\xA9.txt\",\"path\":\"/caf\xC3\xA9.txt\",\"folder\":false,\"size\":5,",
          "{\"name\":\"na\xC3\xAFve.txt\",\"path\":\"/na\xC3\xAFve.txt\",\"folder\":false,\"size\":3,",
          "{\"name\":\"\xC3\xA9t\xC3\xA9\",\"path\":\"/\xC3\xA9t\xC3\xA9\",\"folder\":true,"})
        EXPECT_NE(l.out.find(want), std::string::npos) << want << "\n" << l.out;
    EXPECT_NE(l.full.find("\"dialect\":\"general\""), std::string::npos) << l.full;
    EXPECT_NE(l.full.find("\"count\":3,\"rejected\":0,"), std::string::npos) << l.full;
}

} // namespace
