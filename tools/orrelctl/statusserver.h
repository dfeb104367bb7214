#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace httplib {
class Server;
struct Request;
struct Response;
}  // namespace httplib

// The status page, its JSON and Prometheus metrics over HTTP, for `orrelctl serve`:
//   GET  /                               the page (its script and style are served beside it)
//   GET  /api/status                     the JSON of `orrelctl status --json`
//   GET  /metrics                        the same snapshot for Prometheus
//   POST /api/outputs/NAME/switch-up     `orrelctl switch-up NAME`, only with a control token
// Every request that needs the status reads one snapshot through its own read-only connection in
// one read transaction, so nothing is held between requests and the daemon's writes are never
// held up for longer than a read. A database that is missing, busy beyond the timeout or damaged
// answers 503 and the server goes on. The switch-up is the only write.
class StatusServer {
  public:
    struct Options {
        std::string cfg_path;
        std::string status_path;
        // The bearer token that switch-up requests must carry; control is off without one.
        std::optional<std::string> control_token;
    };

    explicit StatusServer(Options options);
    ~StatusServer();
    StatusServer(const StatusServer&) = delete;
    StatusServer& operator=(const StatusServer&) = delete;

    // Binds and listens (connections wait in the backlog until run()); port 0 takes a free port.
    // Returns the port, or -1 with the reason in `error`.
    int bind(const std::string& address, int port, std::string* error);
    // Serves until stop(); false when it could not serve (not bound).
    bool run();
    // From any thread, also before run() has started its loop; returns once run() has ended.
    void stop();

    // Called at the start of every request with its method and path, on the thread serving it.
    void setRequestObserver(std::function<void(const std::string&, const std::string&)> observer);
    // Called with one line for each switch-up that was written.
    void setControlLog(std::function<void(const std::string&)> log);

  private:
    void route();
    void page(httplib::Response& res) const;
    void asset(const httplib::Request& req, httplib::Response& res) const;
    void status(const httplib::Request& req, httplib::Response& res) const;
    void metrics(const httplib::Request& req, httplib::Response& res) const;
    void switchUp(const httplib::Request& req, httplib::Response& res) const;

    const Options options;
    std::unique_ptr<httplib::Server> server;
    std::function<void(const std::string&, const std::string&)> observer;
    std::function<void(const std::string&)> control_log;
    std::atomic<bool> stopping{false};
    std::atomic<bool> serving{false};
};
