// Folder listing through the scripted transport: exact answers and full documents.
#include "ops_common.h"

#include "kpabi.h"

using namespace kpbase;
using namespace kpops;

namespace {

using namespace ops;

const char kSettings[] = "{\"URL\":\"http://h.test/m/\"}";
const char kBase[] = "http://h.test/m/";

Res list(const char *folder, int cap = 1 << 20, const char *settings = kSettings)
{
    return call([&](char *out, int n) { return kpaspnet_list(settings, folder, out, n); }, cap);
}

std::string item(const std::string &name, const std::string &path, bool folder, long long size, long long mtime,
                 const std::string &url)
{
    return "{\"name\":\"" + name + "\",\"path\":\"" + path + "\",\"folder\":" + (folder ? "true" : "false") +
           ",\"size\":" + std::to_string(size) + ",\"mtime_ms\":" + std::to_string(mtime) + ",\"url\":\"" + url + "\"}";
}

std::string full_doc(const std::string &folder, const Meta &m, const std::string &items)
{
    return "{\"op\":\"list\",\"code\":0,\"folder\":\"" + folder + "\"," + m.json() + ",\"items\":[" + items + "]}";
}

// The root page: a folder, a name with a space, a name with '#'.
std::string root_page()
{
    return nginx_page("/m/", {dir_row("Sub%20Dir/", "Sub Dir/"), file_row("a%20b.mp3", "a b.mp3", 4321),
                              file_row("x%231", "x#1", 7)});
}

std::string root_items(const std::string &prefix)
{
    return item("Sub Dir", prefix + "/Sub Dir", true, -1, kRowMtime,
                "http://h.test/m/" + std::string(prefix.empty() ? "" : prefix.substr(1) + "/") + "Sub%20Dir/") +
           "," +
           item("a b.mp3", prefix + "/a b.mp3", false, 4321, kRowMtime,
                "http://h.test/m/" + std::string(prefix.empty() ? "" : prefix.substr(1) + "/") + "a%20b.mp3") +
           "," +
           item("x#1", prefix + "/x#1", false, 7, kRowMtime,
                "http://h.test/m/" + std::string(prefix.empty() ? "" : prefix.substr(1) + "/") + "x%231");
}

TEST(List, RootUnderEveryName)
{
    for (const char *folder : {(const char *)nullptr, "", "/", "//"}) {
        SCOPED_TRACE(folder ? folder : "(null)");
        fake_fresh();
        route(kBase, 200, "", root_page());
        Res r = list(folder);
        ASSERT_EQ(r.rc, 0) << r.err;
        EXPECT_EQ(r.out, "{\"items\":[" + root_items("") + "]}");
        Meta m;
        m.final_url = kBase;
        m.count = 3;
        m.index_of = "/m/";
        EXPECT_EQ(r.full, full_doc("", m, root_items("")));
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(kpaspnet_fake_calls(nullptr), 1);
    }
}

TEST(List, NestedFolderUnderEitherSpelling)
{
    for (const char *folder : {"Music/", "/Music", "//Music//"}) {
        SCOPED_TRACE(folder);
        fake_fresh();
        route("http://h.test/m/Music/", 200, "",
              nginx_page("/m/Music/", {dir_row("Sub%20Dir/", "Sub Dir/"), file_row("a%20b.mp3", "a b.mp3", 4321),
                                       file_row("x%231", "x#1", 7)}));
        Res r = list(folder);
        ASSERT_EQ(r.rc, 0) << r.err;
        EXPECT_EQ(r.out, "{\"items\":[" + root_items("/Music") + "]}");
        Meta m;
        m.final_url = "http://h.test/m/Music/";
        m.count = 3;
        m.index_of = "/m/Music/";
        EXPECT_EQ(r.full, full_doc("/Music", m, root_items("/Music")));
    }
}

TEST(List, RefusedFolderIdsMakeNoRequest)
{
    const std::string msg = "folder_id is not a valid path (., .. or control characters)";
    for (const char *folder : {"a/../b", "a/./b", "..", "a/b\x01", "a/\x7f", "a/\xff", "a/\xc3"}) {
        SCOPED_TRACE(folder);
        fake_fresh();
        Res r = list(folder);
        EXPECT_EQ(r.rc, KPRCH_E_NOTFOUND);
        EXPECT_EQ(r.out, error_doc(msg, -2));
        EXPECT_EQ(r.err, msg);
        EXPECT_EQ(r.full, r.out);
        EXPECT_EQ(kpaspnet_fake_calls(nullptr), 0);
    }
}

TEST(List, ConfigurationFailures)
{
    fake_fresh();
    std::string long_id(8200, 'a');
    Res r = list(long_id.c_str());
    EXPECT_EQ(r.rc, KPRCH_E_CONFIG);
    EXPECT_EQ(r.out, error_doc("folder URL longer than 8192 bytes", -8));

    char out[512];
    EXPECT_EQ(kpabi::h_list(nullptr, kSettings, "", out, sizeof out), KPRCH_E_CONFIG);
    EXPECT_STREQ(out, error_doc("no korvalin_io transport", -8).c_str());
    korvalin_io none = {};
    EXPECT_EQ(kpabi::h_list(&none, kSettings, "", out, sizeof out), KPRCH_E_CONFIG);
    EXPECT_STREQ(out, error_doc("no korvalin_io transport", -8).c_str());
    // Settings are judged before the transport.
    EXPECT_EQ(kpabi::h_list(nullptr, "{}", "", out, sizeof out), KPRCH_E_CONFIG);
    EXPECT_STREQ(out, error_doc("settings key URL is missing (the ASPNET source needs the directory URL)", -8).c_str());
    EXPECT_EQ(kpaspnet_fake_calls(nullptr), 0);
}

TEST(List, AnotherFolderCheck)
{
    struct {
        const char *folder, *url, *index;
        int rc;
    } rows[] = {
        {"/Video", "http://h.test/m/Video/", "/m/Music/", KPRCH_E_PROTOCOL},
        {"", "http://h.test/m/", "/m/Music/", 0},                   // the root is never compared
        {"/Music", "http://h.test/m/Music/", "/share/m/Music/", 0}, // only the end is compared
        {"/Music", "http://h.test/m/Music/", "/share/OldMusic/", KPRCH_E_PROTOCOL},
        {"/Music", "http://h.test/m/Music/", "/music/", KPRCH_E_PROTOCOL}, // case counts
        {"/a/b", "http://h.test/m/a/b/", "/b/", KPRCH_E_PROTOCOL},
    };
    for (auto &r : rows) {
        SCOPED_TRACE(std::string(r.folder) + " " + r.index);
        fake_fresh();
        route(r.url, 200, "", nginx_page(r.index, {file_row("a.mp3", "a.mp3", 1)}));
        Res res = list(r.folder);
        EXPECT_EQ(res.rc, r.rc) << res.err;
        if (r.rc) {
            std::string msg = std::string("GET ") + r.url +
                              ": the server answered with the listing of another folder (Index of " + r.index + ")";
            EXPECT_EQ(res.out, error_doc(msg, -5));
            EXPECT_EQ(res.err, msg);
        }
    }
}

TEST(List, LongIndexOfIsCutWhole)
{
    // 199 ASCII bytes then a 2-byte character: the 200-byte cut must not split it.
    std::string idx = "/" + std::string(198, 'x') + "\xC3\xA9" + "/";
    fake_fresh();
    route("http://h.test/m/Video/", 200, "", nginx_page(idx, {file_row("a", "a", 1)}));
    Res r = list("/Video");
    ASSERT_EQ(r.rc, KPRCH_E_PROTOCOL);
    std::string msg = "GET http://h.test/m/Video/: the server answered with the listing of another folder (Index of " +
                      idx.substr(0, 199) + ")";
    EXPECT_EQ(r.err, msg);
    EXPECT_EQ(r.out, error_doc(msg, -5));

    // A long folder URL pushes the whole message past its 511 bytes, and the cut lands inside an "é":
    // the message is cut before that character, so the error document can still be written.
    std::string seg(301, 'v');
    idx = "/";
    for (int i = 0; i < 120; i++)
        idx += "\xC3\xA9";
    idx += "/";
    fake_fresh();
    route("http://h.test/m/" + seg + "/", 200, "", nginx_page(idx, {file_row("a", "a", 1)}));
    r = list(seg.c_str());
    ASSERT_EQ(r.rc, KPRCH_E_PROTOCOL);
    msg = "GET http://h.test/m/" + seg + "/: the server answered with the listing of another folder (Index of " +
          idx.substr(0, 199) + ")";
    ASSERT_EQ((unsigned char)msg[510], 0xC3); // a plain 511-byte cut would split this character
    EXPECT_EQ(r.err, msg.substr(0, 510));
    EXPECT_EQ(r.out, error_doc(msg.substr(0, 510), -5));
    EXPECT_EQ(r.full, r.out);
}

TEST(List, RedirectToNonUtf8LocationIsEncoded)
{
    // The server moves the folder to a Latin-1 name; the engine asks for it with the byte encoded, so the
    // page's URL, and every item URL built from it, stays fit for the document.
    fake_fresh();
    route(kBase, 301, "Location: /m/caf\xE9/", "");
    route("http://h.test/m/caf%E9/", 200, "", nginx_page("/m/caf%E9/", {file_row("a.mp3", "a.mp3", 5)}));
    Res r = list("");
    ASSERT_EQ(r.rc, 0) << r.err;
    std::string items = item("a.mp3", "/a.mp3", false, 5, kRowMtime, "http://h.test/m/caf%E9/a.mp3");
    EXPECT_EQ(r.out, "{\"items\":[" + items + "]}");
    Meta m;
    m.final_url = "http://h.test/m/caf%E9/";
    m.redirects = 1;
    m.count = 1;
    m.index_of = "/m/caf%E9/";
    EXPECT_EQ(r.full, full_doc("", m, items));
}

TEST(List, TheAnswersCharsetReachesTheGeneralReader)
{
    // A page of no known server whose Latin-1 names only its Content-Type declares, once small and once
    // large enough to be read while it arrives.
    auto page = [](int filler) {
        std::string p = "<html><body><table><tr><td><a href=\"caf%E9.mp3\">caf\xE9.mp3</a></td><td>5</td></tr>"
                        "<tr><td><a href=\"\xE9t\xE9/\">\xE9t\xE9/</a></td><td>-</td></tr>";
        for (int i = 0; i < filler; i++)
            p += "<tr><td><a href=\"n" + std::to_string(i) + "\">n" + std::to_string(i) + "</a></td><td>" +
                 std::to_string(i) + "</td></tr>";
        return p + "</table></body></html>";
    };
    const std::string items =
        item("caf\xC3\xA9.mp3", "/caf\xC3\xA9.mp3", false, 5, -1, std::string(kBase) + "caf%C3%A9.mp3") + "," +
        item("\xC3\xA9t\xC3\xA9", "/\xC3\xA9t\xC3\xA9", true, -1, -1, std::string(kBase) + "%C3%A9t%C3%A9/");
    for (int filler : {0, 40000}) {
        SCOPED_TRACE(filler);
        std::string html = page(filler);
        ASSERT_EQ(html.size() > (1u << 20), filler > 0);
        fake_fresh();
        route(kBase, 200, "Content-Type: text/html; charset=ISO-8859-1", html);
        Res r = list("", 8 << 20);
        ASSERT_EQ(r.rc, 0) << r.err;
        EXPECT_EQ(r.out.substr(0, 10 + items.size() + 1), "{\"items\":[" + items + (filler ? "," : "]"));
        // Without the header nothing on the page says Latin-1: its rows are refused.
        route(kBase, 200, "Content-Type: text/html", html);
        r = list("", 8 << 20);
        if (!filler) {
            EXPECT_EQ(r.err, "GET http://h.test/m/: HTTP 200 but no entry of the page could be read (general table "
                             "rows: 2 refused)");
            continue;
        }
        ASSERT_EQ(r.rc, 0) << r.err;
        EXPECT_EQ(r.out.find("caf"), std::string::npos);
        EXPECT_NE(r.full.find("\"rejected\":2,"), std::string::npos);
    }
}

TEST(List, EmptyFolder)
{
    fake_fresh();
    route(kBase, 200, "", nginx_page("/m/", {}));
    Res r = list("");
    ASSERT_EQ(r.rc, 0) << r.err;
    EXPECT_EQ(r.out, "{\"items\":[]}");
    Meta m;
    m.final_url = kBase;
    m.date_order = "none";
    m.index_of = "/m/";
    EXPECT_EQ(r.full, full_doc("", m, ""));
}

TEST(List, PageFailureIsTheDocument)
{
    fake_fresh();
    route("http://h.test/m/x/", 404, "", "nope");
    Res r = list("x");
    EXPECT_EQ(r.rc, KPRCH_E_NOTFOUND);
    EXPECT_EQ(r.out, error_doc("GET http://h.test/m/x/: HTTP 404", -2));
    EXPECT_EQ(r.full, r.out);
}

TEST(List, BufferTooSmallKeepsTheFullDocument)
{
    fake_fresh();
    route(kBase, 200, "", root_page());
    Res whole = list("");
    ASSERT_EQ(whole.rc, 0);
    int need = (int)whole.out.size() + 1;
    Res exact = list("", need);
    EXPECT_EQ(exact.rc, 0);
    EXPECT_EQ(exact.out, whole.out);
    for (int cap : {need - 1, 1, 0}) {
        SCOPED_TRACE(cap);
        Res r = list("", cap);
        EXPECT_EQ(r.rc, KPRCH_E_BUFFER);
        EXPECT_EQ(r.out, cap > 0 ? "" : "xx"); // cap 0: the buffer is not touched
        EXPECT_EQ(r.err, "output buffer too small: " + std::to_string(need) + " bytes needed");
        EXPECT_EQ(r.full, whole.full);
    }
}

TEST(List, ThroughTheHandlerTableWithTheV1Table)
{
    fake_fresh();
    route(kBase, 200, "", root_page());
    korvalin_io v1 = *kpaspnet_io_fake();
    v1.ctx = &v1; // another pair than the built-in one: no extension is paired
    char out[4096];
    ASSERT_EQ(kprch_get()->list(&v1, kSettings, "", out, sizeof out), 0);
    EXPECT_EQ(std::string(out), "{\"items\":[" + root_items("") + "]}");
    Meta m;
    m.final_url = kBase;
    m.count = 3;
    m.index_of = "/m/";
    m.redirects = -1;
    m.transport = "korvalin_io";
    EXPECT_EQ(std::string(kpaspnet_result_json()), full_doc("", m, root_items("")));
}

TEST(SameFolder, Table)
{
    struct {
        const char *index, *norm;
        int same;
    } rows[] = {
        {"/share/Music/", "/Music", 1},
        {"/Music", "/Music", 1},
        {"/Music///", "/Music", 1},
        {"/share/OldMusic/", "/Music", 0},
        {"/music/", "/Music", 0},
        {"/", "/Music", 0},
        {"", "/a", 0},
        {"/a/b/", "/a/b", 1},
        {"/x/a/b/", "/b", 1},
    };
    for (auto &r : rows)
        EXPECT_EQ(same_folder(r.index, r.norm) != 0, r.same != 0) << r.index << " vs " << r.norm;
}

} // namespace

namespace {

// A page over a megabyte, which a list call reads while it arrives (the scripted transport hands it over
// in pieces), and the same page through the v1 table, which hands it over whole.
TEST(List, LargePageReadWhileItArrivesAnswersAsWhole)
{
    std::vector<Row> rows;
    for (int i = 0; i < 25000; i++)
        rows.push_back(file_row("n%20" + std::to_string(i) + ".mp3", "n " + std::to_string(i) + ".mp3", i));
    rows.push_back(file_row("n%200.mp3", "n 0.mp3", 1)); // a duplicate at the end is refused
    std::string page = nginx_page("/m/big/", rows);
    ASSERT_GT(page.size(), 2u << 20);
    fake_fresh();
    route("http://h.test/m/old/", 301, "Location: /m/big/", "");
    route("http://h.test/m/big/", 200, "", page);

    korvalin_io v1 = *kpaspnet_io_fake();
    v1.ctx = &v1; // no extension paired: the page arrives whole
    std::vector<char> whole(8 << 20);
    ASSERT_EQ(kprch_get()->list(&v1, kSettings, "big", whole.data(), (int)whole.size()), 0);
    Res r = list("big", 8 << 20);
    ASSERT_EQ(r.rc, 0) << r.err;
    EXPECT_EQ(r.out, std::string(whole.data()));
    EXPECT_NE(r.full.find("\"count\":25000,\"rejected\":1,"), std::string::npos);

    // Through a redirect, the parse follows the hop that ends the fetch.
    Res moved = list("old", 8 << 20);
    ASSERT_NE(moved.rc, 0); // the page lists /m/big/, not the folder asked for
    EXPECT_NE(moved.err.find("another folder (Index of /m/big/)"), std::string::npos) << moved.err;

    // A page past the limit is refused, its parse dropped half way.
    route("http://h.test/m/huge/", 200, "", nginx_page("/m/huge/", rows) + std::string(15 << 20, ' '));
    Res huge = list("huge");
    EXPECT_EQ(huge.rc, KPRCH_E_PROTOCOL);
    EXPECT_EQ(huge.err, "GET http://h.test/m/huge/: the page is larger than 16 MiB");
}

} // namespace
