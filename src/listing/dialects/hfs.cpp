// HFS (HTTP File Server): its template titles a page "HFS /path/" and, for an empty folder, shows no rows
// but a "No files in this folder" panel. Its rows are the general reader's to read (tables whose rows and
// cells leave out their end tags, a hits column beside the size); the record is here so that such a page
// is named for what it is, and so that an empty folder is answered as one rather than as no listing.
#include <string.h>

#include "dialects/shared.h"
#include "general/general.h"

namespace kpdlp {

namespace {

constexpr char k_nothing[] = "<div id='nothing'>";

bool hfs_owns(const page_head *h)
{
    constexpr char k_title[] = "HFS /";
    return h->title && (size_t)(h->e - h->title) >= sizeof k_title - 1 &&
           !memcmp(h->title, k_title, sizeof k_title - 1);
}

int read_hfs(pctx *c, const char *html, size_t len, int *found)
{
    int rc = parse_general(c, html, len, found);
    if (rc == 0 && !*found && c->out->count == 0) {
        count_work(len);
        // The empty folder's panel, which the template writes only where it lists no entry.
        *found = memmem(html, len, k_nothing, sizeof k_nothing - 1) != nullptr;
    }
    return rc;
}

} // namespace

extern const dialect dialect_hfs = {
    KPDLP_HFS, "hfs", hfs_owns, nullptr, {{read_hfs, KPDLP_V_NONE, nullptr, SETTLES_FOUND}}, nullptr};

} // namespace kpdlp
