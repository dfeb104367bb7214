/*
 * Looks up the compiled-in web files by served path and names their Content-Type.
 */
#include "webassets.h"

#include <cstring>

// A linear scan with an exact, case-sensitive match; no query string is stripped and no path is
// normalised.
const WebAssets::Asset* WebAssets::find(const std::string& path) {
    for (size_t i = 0; i < count; ++i) {
        if (path == table[i].path) {
            return &table[i];
        }
    }
    return nullptr;
}

// Matches the path's ending against the four extensions in order: "/status.js" gives
// text/javascript, and anything else is application/octet-stream.
const char* WebAssets::contentType(const std::string& path) {
    static const std::pair<const char*, const char*> types[] = {
        {".html", "text/html; charset=utf-8"},
        {".js", "text/javascript; charset=utf-8"},
        {".css", "text/css; charset=utf-8"},
        {".svg", "image/svg+xml"},
    };
    for (const auto& [extension, type] : types) {
        const size_t n = strlen(extension);
        if (path.size() >= n && path.compare(path.size() - n, n, extension) == 0) {
            return type;
        }
    }
    return "application/octet-stream";
}
