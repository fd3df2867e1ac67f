// The general reader's gathering pass: how it knows a tag and reads its attributes, shown by the rows a
// small table gives.
#include <gtest/gtest.h>

#include <string>

#include "listing_parse.h"

namespace {

// "name size" per entry of the page read at http://h/d/, one line each; "rc N" when it is refused.
std::string rows(const std::string &body)
{
    std::string html = "<html><body>" + body + "</body></html>", s;
    kpdlp_listing l;
    int rc = kpdlp_parse(html.data(), html.size(), "http://h/d/", nullptr, &l);
    if (rc != KPDLP_OK)
        return "rc " + std::to_string(rc);
    for (size_t i = 0; i < l.count; i++)
        s += std::string(l.entries[i].name) + " " + std::to_string(l.entries[i].size) + "\n";
    kpdlp_free(&l);
    return s;
}

std::string table(const char *cell_a, const char *cell_b)
{
    return std::string("<table><tr><td><a href=\"a\">a</a></td>") + cell_a + "</tr><tr><td><a href=\"b\">b</a></td>" +
           cell_b + "</tr></table>";
}

TEST(GeneralScan, TagsAndAttributesAsTheRowsShowThem)
{
    const struct {
        const char *what;
        std::string body, rows;
    } cases[] = {
        {"a size inside an element of no HTML version stays in its row's cell",
         table("<td><size>1023</size></td>", "<td><size>12</size></td>"), "a 1023\nb 12\n"},
        {"tag and attribute names in any case",
         "<TABLE><TR><TD><A HREF=\"a\">a</A></TD><TD DATA-SIZE=\"7\">1K</TD></TR><TR><TD><A HREF=\"b\">b</A></TD>"
         "<TD Data-Size=\"8\">1K</TD></TR></TABLE>",
         "a 7\nb 8\n"},
        {"unquoted, single-quoted and repeated attributes: the first of a name counts",
         table("<td data-size=5 data-size=\"9\">1K</td>", "<td data-size='6'>x</td>"), "a 5\nb 6\n"},
        {"data-size before data-sort whatever their order in the tag",
         table("<td data-sort=\"1\" data-size=\"2\">1K</td>", "<td data-sort=\"3\">1K</td>"), "a 2\nb 3\n"},
        {"a size in the title only when it is a byte count",
         table("<td title=\"1234 bytes\">1.2K</td>", "<td title=\"big\">1.2K</td>"), "a 1234\nb -1\n"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(rows(c.body), c.rows) << c.what;
}

} // namespace
