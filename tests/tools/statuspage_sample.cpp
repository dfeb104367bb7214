// Serves the status page over a sample head-end, for pictures of the page (docs/status.png):
// the plant of statusplant.h in databases of its own, whose status moves on by one daemon pass at
// each reading of /api/status, and whose news-a stops sending Alpha One's video at the given
// reading, so that out-1 fails over to news-b. Serves until interrupted.
//
//   statuspage_sample [--listen ADDR:PORT] [--failover-at N]
//   scripts/status-screenshot http://127.0.0.1:PORT/ docs/status.png 300
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <iostream>
#include <mutex>
#include <string>
#include <thread>

#include "argcheck.h"
#include "orm/dbschema.h"
#include "statusplant.h"
#include "statusserver.h"

namespace {

std::atomic<bool> stop_requested{false};

void requestStop(int) {
    stop_requested = true;
}

}  // namespace

int main(int argc, char** argv) {
    std::string listen = "127.0.0.1:0";
    int failover_at = 240;
    for (int i = 1; i + 1 < argc; i += 2) {
        if (strcmp(argv[i], "--listen") == 0) {
            listen = argv[i + 1];
        } else if (strcmp(argv[i], "--failover-at") == 0) {
            failover_at = atoi(argv[i + 1]);
        } else {
            std::cerr << "usage: statuspage_sample [--listen ADDR:PORT] [--failover-at N]\n";
            return 2;
        }
    }
    std::string address;
    int port = 0;
    const std::string reason = argcheck::listen(listen, &address, &port);
    if (!reason.empty()) {
        std::cerr << "--listen: " << reason << "\n";
        return 2;
    }

    char tmpl[] = "/tmp/statuspage_sample.XXXXXX";
    if (mkdtemp(tmpl) == nullptr) {
        perror("mkdtemp");
        return 1;
    }
    const std::string dir = tmpl;
    const std::string cfg = dir + "/mux_config.db", status = dir + "/mux_status.db";
    createDatabaseFromSchema(cfg, SCHEMA_CONFIG);
    createDatabaseFromSchema(status, SCHEMA_STATUS);
    StatusPlant plant(cfg, status, dir + "/data.db.lock");
    plant.configure();
    plant.start();

    StatusServer server(StatusServer::Options{cfg, status, std::nullopt});
    std::mutex lock;
    int passes = 0;
    server.setRequestObserver([&](const std::string& method, const std::string& path) {
        if (method != "GET" || path != "/api/status") {
            return;
        }
        std::lock_guard<std::mutex> guard(lock);
        plant.pass(++passes);
        if (passes == failover_at) {
            plant.failOver();
        }
    });
    std::string error;
    const int bound = server.bind(address, port, &error);
    if (bound < 0) {
        std::cerr << "cannot listen on " << listen << ": " << error << "\n";
        return 1;
    }
    std::cout << "serving http://" << address << ":" << bound << "/" << std::endl;

    struct sigaction action {};
    action.sa_handler = requestStop;
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
    std::thread watcher([&] {
        while (!stop_requested) {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        server.stop();
    });
    server.run();
    stop_requested = true;
    watcher.join();
    std::system(("rm -rf '" + dir + "'").c_str());
    return 0;
}
