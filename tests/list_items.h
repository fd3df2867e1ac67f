// The items of a list answer as values, and the list call itself, for the tests that list real servers.
#pragma once

#include <string>
#include <vector>

#include <yyjson.h>

#include "ops_common.h"

namespace ops {

struct Item {
    std::string name, path, url;
    bool folder = false;
    long long size = -1, mtime = -1; // mtime in milliseconds
};

inline std::string jstr(yyjson_val *o, const char *k)
{
    yyjson_val *v = yyjson_obj_get(o, k);
    return yyjson_is_str(v) ? std::string(yyjson_get_str(v), yyjson_get_len(v)) : std::string("(missing)");
}

inline long long jint(yyjson_val *o, const char *k) { return yyjson_get_sint(yyjson_obj_get(o, k)); }

// The "items" of a list answer (or of any {"items":[...]} text), in answer order.
inline std::vector<Item> items_of(const std::string &json)
{
    std::vector<Item> v;
    yyjson_doc *d = yyjson_read(json.data(), json.size(), 0);
    yyjson_val *arr = yyjson_obj_get(yyjson_doc_get_root(d), "items");
    size_t i, n;
    yyjson_val *o;
    yyjson_arr_foreach(arr, i, n, o)
    {
        Item it;
        it.name = jstr(o, "name");
        it.path = jstr(o, "path");
        it.url = jstr(o, "url");
        it.folder = yyjson_get_bool(yyjson_obj_get(o, "folder"));
        it.size = jint(o, "size");
        it.mtime = jint(o, "mtime_ms");
        v.push_back(it);
    }
    yyjson_doc_free(d);
    return v;
}

inline std::string settings_for(const std::string &url) { return "{\"URL\":\"" + url + "\"}"; }

// kpaspnet_list with a buffer big enough for any page of the test trees.
inline Res list(const std::string &settings, const std::string &folder)
{
    return call([&](char *out, int n) { return kpaspnet_list(settings.c_str(), folder.c_str(), out, n); }, 1 << 24);
}

} // namespace ops
