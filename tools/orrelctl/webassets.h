#pragma once

#include <cstddef>
#include <string>

// The status page's files (tools/orrelctl/web), compiled into the tool so that it serves the page
// on a plant network without any outside resource.
class WebAssets {
  public:
    struct Asset {
        // Where it is served, "/status.js".
        const char* path;
        const unsigned char* data;
        size_t size;
    };

    // The file served at `path`, null when there is none.
    static const Asset* find(const std::string& path);
    // The Content-Type of a file, by its extension.
    static const char* contentType(const std::string& path);

  private:
    // Generated at build time.
    static const Asset table[];
    static const size_t count;
};
