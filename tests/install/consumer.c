/* A program built against the installed package: public headers from include/kpaspnet, the library by
 * its link name. Parses a small listing page so that a real operation runs through the installed .so. */
#include <stdio.h>
#include <string.h>

#include <kpaspnet.h>

int main(void)
{
    static const char page[] = "<html><head><title>Index of /m/</title></head><body><h1>Index of /m/</h1><hr><pre>"
                               "<a href=\"../\">../</a>\r\n"
                               "<a href=\"a.mp3\">a.mp3</a>  15-Jan-2024 10:30  1234\r\n"
                               "</pre><hr></body></html>";
    char out[1024];
    int rc = kpaspnet_parse(page, "http://127.0.0.1/m/", out, (int)sizeof out);
    printf("%s %s %d %s\n", kpaspnet_runtime_type(), kpaspnet_version(), rc, out);
    return kprch_get() != NULL && strcmp(kpaspnet_version(), "1.0.0") == 0 && rc == KPRCH_OK &&
                   strstr(out, "\"name\":\"a.mp3\"") != NULL
               ? 0
               : 1;
}
