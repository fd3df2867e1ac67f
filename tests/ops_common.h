// Shared pieces of the operation tests: listing pages built to order, a call wrapper that captures the
// status, the caller's buffer and the result channel, and the expected page description.
#pragma once

#include <gtest/gtest.h>

#include <string.h>

#include <functional>
#include <string>
#include <vector>

#include "kpabi.h"

using namespace kpbase;
using namespace kpops;

namespace ops {

// One row of an nginx index page; size "-" for a folder.
struct Row {
    std::string href, text, size;
    std::string date = "02-Feb-2020 02:02";
};
inline const long long kRowMtime = 1580608920000LL; // 02-Feb-2020 02:02 UTC

inline Row file_row(const std::string &href, const std::string &text, long long size)
{
    return {href, text, std::to_string(size)};
}
inline Row dir_row(const std::string &href, const std::string &text) { return {href, text, "-"}; }

// An nginx autoindex page as the server writes it (CRLF, parent link first).
inline std::string nginx_page(const std::string &index_path, const std::vector<Row> &rows)
{
    std::string s = "<html>\r\n<head><title>Index of " + index_path + "</title></head>\r\n<body>\r\n<h1>Index of " +
                    index_path + "</h1><hr><pre><a href=\"../\">../</a>\r\n";
    for (const Row &r : rows)
        s += "<a href=\"" + r.href + "\">" + r.text + "</a>" + std::string(30, ' ') + r.date + std::string(10, ' ') +
             r.size + "\r\n";
    return s + "</pre><hr></body>\r\n</html>\r\n";
}

// One row of an ASP.NET directory-browsing page: text already HTML-encoded; size "" for a folder.
struct AspRow {
    std::string name, size, modified;
};
inline std::string aspnet_page(const std::string &request_path, const std::vector<AspRow> &rows)
{
    std::string s = "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n  <title>Index of " + request_path +
                    "</title>\n</head>\n<body>\n  <section id=\"main\">\n    <header><h1>Index of <a "
                    "href=\"/\">/</a></h1></header>\n    <table id=\"index\" summary=\"The list of files in the "
                    "given directory.  Column headers are listed in the first row.\">\n    <thead>\n      "
                    "<tr><th abbr=\"Name\">Name</th><th abbr=\"Size\">Size</th><th abbr=\"Modified\">Last "
                    "Modified</th></tr>\n    </thead>\n    <tbody>\n";
    for (const AspRow &r : rows) {
        bool dir = r.size.empty();
        s += std::string("      <tr class=\"") + (dir ? "directory" : "file") +
             "\">\n        <td class=\"name\"><a href=\"./" + r.name + "\">" + r.name + "</a></td>\n        " +
             (dir ? std::string("<td></td>") : "<td class=\"length\">" + r.size + "</td>") +
             "\n        <td class=\"modified\">" + r.modified + " &#x2B;00:00</td>\n      </tr>\n";
    }
    return s + "    </tbody>\n    </table>\n  </section>\n</body>\n</html>";
}

// What one operation left behind: its status, the caller's buffer and the result channel.
struct Res {
    int rc = 0;
    std::string out, err, full;
};

inline Res call(const std::function<int(char *, int)> &op, int cap = 1 << 20)
{
    std::vector<char> buf((size_t)(cap > 0 ? cap : 1) + 1, 'x');
    Res r;
    r.rc = op(buf.data(), cap);
    r.out.assign(buf.data(), strnlen(buf.data(), buf.size()));
    r.err = kpaspnet_last_error();
    r.full = kpaspnet_result_json();
    return r;
}

inline std::string error_doc(const std::string &msg, int code)
{
    return "{\"error\":\"" + msg + "\",\"code\":" + std::to_string(code) + "}";
}

// The page description members as the handlers write them, from "dialect" to "index_of".
struct Meta {
    std::string final_url;
    long long count = 0;
    int redirects = 0;
    std::string transport = "korvalin_http";
    std::string dialect = "nginx", variant = "pre", date_order = "ymd";
    bool hinted = false;
    long long rejected = 0, skipped = 1; // nginx pages link their parent: one link that is no entry
    std::string index_of;                // "" for none
    bool has_index = true;

    std::string json() const
    {
        std::string s = "\"dialect\":\"" + dialect + "\",\"variant\":\"" + variant + "\",\"date_order\":\"" +
                        date_order + "\",\"date_hinted\":" + (hinted ? "true" : "false") + ",\"final_url\":\"" +
                        final_url + "\",\"redirects\":" + std::to_string(redirects) + ",\"transport\":\"" + transport +
                        "\",\"count\":" + std::to_string(count) + ",\"rejected\":" + std::to_string(rejected) +
                        ",\"skipped\":" + std::to_string(skipped);
        if (has_index)
            s += ",\"index_of\":\"" + index_of + "\"";
        return s;
    }
};

// A version-4 UUID in lower case: 8-4-4-4-12 hex digits, "4" opening the third group, 8/9/a/b the fourth.
inline bool is_uuid4(const std::string &s)
{
    if (s.size() != 36)
        return false;
    for (size_t i = 0; i < 36; i++) {
        char c = s[i];
        bool dash = i == 8 || i == 13 || i == 18 || i == 23;
        if (dash ? c != '-' : !((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')))
            return false;
    }
    return s[14] == '4' && strchr("89ab", s[19]) != nullptr;
}

// The ID of an answer {"RuntimeType":"ASPNET","ID":"..."}, or "" when the answer has another shape.
inline std::string answer_id(const std::string &out)
{
    const std::string head = "{\"RuntimeType\":\"ASPNET\",\"ID\":\"";
    if (out.size() != head.size() + 36 + 2 || out.compare(0, head.size(), head) != 0 ||
        out.compare(out.size() - 2, 2, "\"}") != 0)
        return "";
    return out.substr(head.size(), 36);
}

// A fresh scripted transport selected as the default.
inline void fake_fresh()
{
    kpaspnet_fake_reset();
    kpaspnet_use_fake();
}

inline void route(const std::string &url, int code, const std::string &headers, const std::string &body)
{
    ASSERT_EQ(kpaspnet_fake_set(url.c_str(), code, headers.empty() ? nullptr : headers.c_str(), body.c_str()), 0);
}

} // namespace ops
