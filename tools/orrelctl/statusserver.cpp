/*
 * Serves the status page with its script and style files, the status as JSON, metrics, and one
 * write: a switch-up request for an output. Each status or metrics request builds its own
 * StatusModel and reads a fresh snapshot, and answers 503 with Retry-After when a database is
 * missing or busy. The constructor calls route(), which sets the library's hooks and routes once.
 * bind() must come before run(), which blocks in the accept loop until stop() is called from
 * another thread. A switch-up is taken only when a control token was given, the request is not
 * cross-origin and it carries that token.
 */
#include "statusserver.h"

#include <httplib.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <nlohmann/json.hpp>
#include <thread>

#include "badinput.h"
#include "configeditor.h"
#include "metricsview.h"
#include "orm/databaseexception.h"
#include "statusjsonview.h"
#include "statusmodel.h"
#include "webassets.h"

namespace {

// The page runs only its own script and style, talks only to this server and may not be framed.
const char* const PAGE_POLICY =
    "default-src 'none'; script-src 'self'; style-src 'self'; connect-src 'self'; img-src 'self' data:; "
    "base-uri 'none'; form-action 'none'; frame-ancestors 'none'";

// Short text for an error line; a status not listed gives "internal error" from 500 up and
// "refused" below that.
const char* reason(int status) {
    switch (status) {
        case 400:
            return "bad request";
        case 401:
            return "unauthorized";
        case 403:
            return "forbidden";
        case 404:
            return "not found";
        case 405:
            return "method not allowed";
        case 413:
            return "payload too large";
        case 414:
            return "URI too long";
        case 503:
            return "service unavailable";
        default:
            return status >= 500 ? "internal error" : "refused";
    }
}

bool isApi(const httplib::Request& req) {
    return req.path.rfind("/api/", 0) == 0;
}

// Errors of the API are JSON, which the page shows; the others are one line of text.
void fail(const httplib::Request& req, httplib::Response& res, int status, const std::string& message) {
    res.status = status;
    if (isApi(req)) {
        // The replace handler turns invalid UTF-8 in the message into replacement characters
        // instead of throwing from dump.
        res.set_content(nlohmann::json({{"error", message}})
                            .dump(-1, ' ', false, nlohmann::json::error_handler_t::replace),
                        "application/json");
    } else {
        res.set_content(message + "\n", "text/plain; charset=utf-8");
    }
}

bool fileExists(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// Compares in a time that does not depend on where the texts differ.
bool sameSecret(const std::string& a, const std::string& b) {
    // A length mismatch is set into diff at the start. The loop runs over all of a and indexes b
    // modulo its size, so unequal lengths never read past b.
    unsigned char diff = a.size() == b.size() ? 0 : 1;
    for (size_t i = 0; i < a.size(); ++i) {
        diff |= static_cast<unsigned char>(a[i] ^ b[i % (b.empty() ? 1 : b.size())]);
    }
    // An empty configured token never matches.
    return diff == 0 && !b.empty();
}

bool authorized(const httplib::Request& req, const std::string& token) {
    const std::string header = req.get_header_value("Authorization");
    const std::string scheme = "bearer ";
    // The scheme is matched without regard to case and must be followed by at least one character,
    // so a bare "Bearer " is refused.
    if (header.size() <= scheme.size() || strncasecmp(header.c_str(), scheme.c_str(), scheme.size()) != 0) {
        return false;
    }
    return sameSecret(header.substr(scheme.size()), token);
}

// A browser names the page that sent a request: a form or script of another site (or a page
// without an origin) may not reach the control, whatever it carries.
bool crossOrigin(const httplib::Request& req) {
    const std::string site = req.get_header_value("Sec-Fetch-Site");
    if (!site.empty() && site != "same-origin" && site != "none") {
        return true;
    }
    // Without an Origin header and with no refusing Sec-Fetch-Site, as with curl, the request
    // passes and rests on the token alone.
    if (!req.has_header("Origin")) {
        return false;
    }
    const std::string origin = req.get_header_value("Origin");
    const size_t scheme_end = origin.find("://");
    if (scheme_end == std::string::npos) {
        return true;
    }
    return origin.substr(scheme_end + 3) != req.get_header_value("Host");
}

}  // namespace

StatusServer::StatusServer(Options options_) : options(std::move(options_)), server(new httplib::Server) {
    route();
}

StatusServer::~StatusServer() {
    stop();
}

void StatusServer::setRequestObserver(std::function<void(const std::string&, const std::string&)> o) {
    observer = std::move(o);
}

void StatusServer::setControlLog(std::function<void(const std::string&)> log) {
    control_log = std::move(log);
}

// Port 0 lets the library pick a free port, which is returned. errno is cleared first, so a stale
// value is not reported as the cause.
int StatusServer::bind(const std::string& address, int port, std::string* error) {
    errno = 0;
    const int bound =
        port == 0 ? server->bind_to_any_port(address) : (server->bind_to_port(address, port) ? port : -1);
    if (bound <= 0) {
        *error = errno != 0 ? strerror(errno) : "cannot listen there";
        return -1;
    }
    return bound;
}

// serving covers the accept loop so that stop() keeps calling server->stop() until it ends; a
// failed listen counts as success when a stop was asked for.
bool StatusServer::run() {
    serving = true;
    const bool served = !stopping && server->listen_after_bind();
    serving = false;
    return served || stopping;
}

void StatusServer::stop() {
    // Set first, so a run() that has not started yet returns without listening.
    stopping = true;
    // run() may be between its start and its accept loop, where a stop is not seen yet.
    while (serving) {
        server->stop();
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

void StatusServer::route() {
    httplib::Server& s = *server;
    // The library's default would share the port with a second server started by mistake,
    // splitting the requests between the two.
    s.set_socket_options([](int sock) {
        int yes = 1;
        setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof(yes));
    });
    // The library refuses request bodies larger than this before any handler runs.
    s.set_payload_max_length(4096);
    s.set_default_headers({{"X-Content-Type-Options", "nosniff"},
                           {"Cache-Control", "no-store"},
                           {"Referrer-Policy", "no-referrer"},
                           {"X-Frame-Options", "DENY"}});
    // Reports each request's method and path before routing and always lets routing go on.
    s.set_pre_routing_handler([this](const httplib::Request& req, httplib::Response&) {
        if (observer) {
            observer(req.method, req.path);
        }
        return httplib::Server::HandlerResponse::Unhandled;
    });
    s.set_error_handler([](const httplib::Request& req, httplib::Response& res) {
        // A handler that already wrote a body keeps it; only bare library errors are filled in
        // here.
        if (!res.body.empty()) {
            return;
        }
        // The library takes no POST without a length (curl -X POST sends none).
        if (res.status == 400 && req.method == "POST" && !req.has_header("Content-Length") &&
            !req.has_header("Transfer-Encoding")) {
            fail(req, res, 400, "a POST needs a Content-Length header (curl: -d '')");
        } else {
            fail(req, res, res.status, reason(res.status));
        }
    });
    s.set_exception_handler([](const httplib::Request& req, httplib::Response& res, std::exception_ptr e) {
        std::string what = "unknown error";
        try {
            std::rethrow_exception(e);
        } catch (const std::exception& ex) {
            what = ex.what();
        } catch (...) {
        }
        fail(req, res, 500, "internal error: " + what);
    });

    s.Get("/", [this](const httplib::Request&, httplib::Response& res) { page(res); });
    // Matches one-level lowercase names such as /app.js; asset() then looks the file up in
    // WebAssets.
    s.Get(R"(/[a-z]+\.(js|css))",
          [this](const httplib::Request& req, httplib::Response& res) { asset(req, res); });
    s.Get("/api/status", [this](const httplib::Request& req, httplib::Response& res) { status(req, res); });
    s.Get("/metrics", [this](const httplib::Request& req, httplib::Response& res) { metrics(req, res); });
    s.Post("/api/outputs/([^/]+)/switch-up",
           [this](const httplib::Request& req, httplib::Response& res) { switchUp(req, res); });
    // Nothing else takes a write.
    const auto refused = [](const httplib::Request& req, httplib::Response& res) {
        res.set_header("Allow", "GET");
        fail(req, res, 405, reason(405));
    };
    // Registered after the switch-up route, so the library tries that route first for a POST.
    s.Post(".*", refused);
    s.Put(".*", refused);
    s.Patch(".*", refused);
    s.Delete(".*", refused);
}

void StatusServer::page(httplib::Response& res) const {
    // index is used without a check, so /index.html must be among the WebAssets.
    const WebAssets::Asset* index = WebAssets::find("/index.html");
    std::string html(reinterpret_cast<const char*>(index->data), index->size);
    // The page shows the control only when the server takes it.
    if (options.control_token) {
        // Only the first occurrence of the attribute is switched on.
        const std::string off = "data-control=\"off\"";
        const size_t at = html.find(off);
        if (at != std::string::npos) {
            html.replace(at, off.size(), "data-control=\"on\"");
        }
    }
    res.set_header("Content-Security-Policy", PAGE_POLICY);
    res.set_content(html, WebAssets::contentType("/index.html"));
}

void StatusServer::asset(const httplib::Request& req, httplib::Response& res) const {
    const WebAssets::Asset* file = WebAssets::find(req.path);
    if (file == nullptr) {
        fail(req, res, 404, reason(404));
        return;
    }
    res.set_content(reinterpret_cast<const char*>(file->data), file->size, WebAssets::contentType(req.path));
}

namespace {

// One snapshot; on failure the 503 is set and nothing is returned.
std::optional<StatusSnapshot> snapshot(const std::string& cfg_path, const std::string& status_path,
                                       const httplib::Request& req, httplib::Response& res) {
    std::string error;
    try {
        return StatusModel(cfg_path, status_path).read();
    } catch (const BadInput& e) {
        error = e.what();
    } catch (const DatabaseException& e) {
        error = std::string("database: ") + e.what();
    }
    res.set_header("Retry-After", "1");
    fail(req, res, 503, error);
    return std::nullopt;
}

}  // namespace

void StatusServer::status(const httplib::Request& req, httplib::Response& res) const {
    if (const auto s = snapshot(options.cfg_path, options.status_path, req, res)) {
        res.set_content(
            StatusJsonView::toJson(*s).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace),
            "application/json");
    }
}

void StatusServer::metrics(const httplib::Request& req, httplib::Response& res) const {
    if (const auto s = snapshot(options.cfg_path, options.status_path, req, res)) {
        res.set_content(MetricsView::render(*s), MetricsView::CONTENT_TYPE);
    }
}

void StatusServer::switchUp(const httplib::Request& req, httplib::Response& res) const {
    // The checks run in order: control off gives 403, a cross-origin request 403, and a missing or
    // wrong token 401 with a challenge header.
    if (!options.control_token) {
        fail(req, res, 403, "control is off: orrelctl serve was started without --control-token");
        return;
    }
    if (crossOrigin(req)) {
        fail(req, res, 403, "cross-origin request refused");
        return;
    }
    if (!authorized(req, *options.control_token)) {
        res.set_header("WWW-Authenticate", "Bearer realm=\"orrel\"");
        fail(req, res, 401, "a control token is needed: Authorization: Bearer TOKEN");
        return;
    }
    // The [^/]+ capture, so the output name holds no slash; it goes to ConfigEditor as written.
    const std::string output = req.matches[1];
    // Checked first, so a missing file answers 503 and a BadInput from ConfigEditor can be taken
    // to concern the output.
    if (!fileExists(options.cfg_path)) {
        res.set_header("Retry-After", "1");
        fail(req, res, 503, "configuration database \"" + options.cfg_path + "\" does not exist");
        return;
    }
    try {
        ConfigEditor(options.cfg_path).switchUp(output);
    } catch (const BadInput& e) {
        // The file exists, so the output is what was refused.
        fail(req, res, 404, e.what());
        return;
    } catch (const DatabaseException& e) {
        res.set_header("Retry-After", "1");
        fail(req, res, 503, std::string("database: ") + e.what());
        return;
    }
    res.set_content(nlohmann::json({{"output", output}, {"switch_up", "requested"}})
                        .dump(-1, ' ', false, nlohmann::json::error_handler_t::replace),
                    "application/json");
    // Logged only after the request was taken, with the peer's address.
    if (control_log) {
        control_log("switch-up of " + output + " requested from " + req.remote_addr);
    }
}
