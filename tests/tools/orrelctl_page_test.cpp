// The status page in a real browser: headless Chromium loads the page from orrelctl's server and
// runs its script in virtual time (timers run as fast as the page's own requests allow, so a busy
// machine makes the run longer, not different); the DOM it ends with is checked. One run over the
// plant as the daemon reported it; one in which the daemon fails over while the page is open, which
// the page must show from its own requests, without a reload, and then the status file goes away.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <iterator>
#include <mutex>
#include <regex>
#include <thread>

#include "orm/dbfixture.h"
#include "statusplant.h"
#include "statusserver.h"
#include "statustextview.h"

namespace {

std::string fileText(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::string chromium() {
    const char* configured = getenv("ORREL_CHROMIUM");
    const std::string path = configured != nullptr ? configured : "/usr/bin/chromium";
    return access(path.c_str(), X_OK) == 0 ? path : std::string();
}

// Loads `url` for `budget_ms` of the page's virtual time and returns the DOM it ends with (empty
// when Chromium failed; its log is then in `log`). Chromium runs in a process group of its own,
// which is killed whatever happens, so that none of its helpers outlives the test.
std::string dumpDom(const std::string& url, int budget_ms, const std::string& scratch, std::string* log) {
    static int run = 0;
    const std::string profile = scratch + "/chromium-" + std::to_string(++run);
    const std::string out = profile + ".dom";
    const std::string err = profile + ".log";
    const std::string binary = chromium();
    std::vector<std::string> args = {binary,
                                     "--headless",
                                     "--no-sandbox",
                                     "--disable-gpu",
                                     "--disable-quic",
                                     "--no-first-run",
                                     "--disable-background-networking",
                                     "--disable-component-update",
                                     "--disable-sync",
                                     "--user-data-dir=" + profile,
                                     "--virtual-time-budget=" + std::to_string(budget_ms),
                                     "--dump-dom",
                                     url};
    const pid_t pid = fork();
    if (pid == 0) {
        setpgid(0, 0);
        const int o = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        const int e = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        dup2(o, STDOUT_FILENO);
        dup2(e, STDERR_FILENO);
        std::vector<char*> argv;
        for (auto& a : args) {
            argv.push_back(a.data());
        }
        argv.push_back(nullptr);
        execv(binary.c_str(), argv.data());
        _exit(127);
    }
    setpgid(pid, pid);
    // Far beyond what a run takes on a loaded machine; only a hung browser meets it.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(180);
    int wstatus = 0;
    pid_t done = 0;
    while ((done = waitpid(pid, &wstatus, WNOHANG)) == 0 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    kill(-pid, SIGKILL);
    if (done == 0) {
        waitpid(pid, &wstatus, 0);
    }
    *log = fileText(err);
    if (done != pid || !WIFEXITED(wstatus) || WEXITSTATUS(wstatus) != 0) {
        *log += "\nchromium did not end well: " + std::to_string(wstatus);
        return std::string();
    }
    return fileText(out);
}

// The part of the DOM from the table row of `name` (an input or output) to the end of that row.
std::string row(const std::string& dom, const std::string& kind, const std::string& name) {
    std::smatch m;
    if (!std::regex_search(dom, m,
                           std::regex("<tr class=\"" + kind + "[^\"]*\" data-name=\"" + name + "\">"))) {
        return std::string();
    }
    const size_t at = static_cast<size_t>(m.position(0));
    return dom.substr(at, dom.find("</tr>", at) - at);
}

size_t occurrences(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t p = text.find(what); p != std::string::npos; p = text.find(what, p + 1)) {
        ++n;
    }
    return n;
}

class PageTest : public DbFixture {
  protected:
    void SetUp() override {
        if (chromium().empty()) {
            GTEST_SKIP() << "chromium is not installed (scripts/install-deps installs it)";
        }
        DbFixture::SetUp();
        plant = std::make_unique<StatusPlant>(cfg, status, lock);
        plant->configure();
        plant->start();
    }

    void serve(std::optional<std::string> token = {}) {
        server = std::make_unique<StatusServer>(StatusServer::Options{cfg, status, token});
        std::string error;
        port = server->bind("127.0.0.1", 0, &error);
        ASSERT_GT(port, 0) << error;
    }
    void run() {
        thread = std::thread([this] { server->run(); });
    }
    void TearDown() override {
        if (server) {
            server->stop();
        }
        if (thread.joinable()) {
            thread.join();
        }
    }
    std::string url() const { return "http://127.0.0.1:" + std::to_string(port) + "/"; }

    std::unique_ptr<StatusPlant> plant;
    std::unique_ptr<StatusServer> server;
    std::thread thread;
    int port = -1;
};

TEST_F(PageTest, ShowsInputsServicesAndTheCandidateOnAir) {
    // A service name from the network that is markup.
    plant->add(NODE_SERVICE, plant->inputs[plant->news_b], -1,
               {{SERVICE_ID, 9}, {SERVICE_NAME, "<img src=x id=injected>"}, {SERVICE_TYPE, 1}});
    // news-a loses RTP datagrams; news-b's datagrams are all refused, before any was taken.
    plant->set(plant->inputs[plant->news_a], {{RTP_LOST, "3"}, {RTP_REORDERED, "1"}, {RTP_DUPLICATED, "2"}});
    plant->set(plant->inputs[plant->news_b], {{ENCAPSULATION, ""},
                                              {TS_PER_DATAGRAM, 0},
                                              {REFUSED_DATAGRAMS, "12"},
                                              {REFUSAL, "not whole TS packets"}});
    // The daemon last wrote a minute ago.
    const struct timespec then[2] = {{time(nullptr) - 60, 0}, {time(nullptr) - 60, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, status.c_str(), then, 0), 0);
    serve();
    run();

    std::string log;
    const std::string dom = dumpDom(url(), 3000, dir.path, &log);
    ASSERT_FALSE(dom.empty()) << log;

    // Receive interfaces and inputs with their bitrates, as the text view writes them.
    const int rx0 = plant->rx0->attributes.at(BITRATE).get<int>();
    EXPECT_NE(dom.find("<span class=\"rate\">" + StatusTextView::formatBitrate(rx0) + "</span>"),
              std::string::npos)
        << dom;
    const std::string news_a = row(dom, "input", "news-a");
    ASSERT_FALSE(news_a.empty()) << dom;
    EXPECT_NE(news_a.find("<td>239.1.1.1:5000</td><td>eth1</td>"), std::string::npos) << news_a;
    const int in_rate = plant->inputs[plant->news_a]->attributes.at(BITRATE).get<int>();
    EXPECT_NE(news_a.find(StatusTextView::formatBitrate(in_rate)), std::string::npos) << news_a;
    // How their datagrams arrive: the packaging and RTP counts, or the refusal, which marks the row.
    EXPECT_NE(news_a.find("<td class=\"datagrams\"><span class=\"packaging\">7 TS / RTP</span><span "
                          "class=\"rtp\">lost 3 \xC2\xB7 reordered 1 \xC2\xB7 duplicated 2</span></td>"),
              std::string::npos)
        << news_a;
    EXPECT_EQ(news_a.find("alarm"), std::string::npos) << news_a;
    const std::string news_b = row(dom, "input", "news-b");
    EXPECT_NE(news_b.find("<tr class=\"input alarm\""), std::string::npos) << news_b;
    EXPECT_NE(news_b.find("<td class=\"datagrams\"><span class=\"badge failed\">refused 12: not whole TS "
                          "packets</span></td>"),
              std::string::npos)
        << news_b;

    // Services by name under each input, with their elementary streams.
    EXPECT_EQ(occurrences(dom, "<span class=\"service-name\">Alpha One</span>"), 2u) << dom;
    EXPECT_EQ(occurrences(dom, "<span class=\"service-name\">Beta Two</span>"), 2u);
    EXPECT_NE(dom.find("<span class=\"provider\">Orrel</span>"), std::string::npos);
    EXPECT_NE(
        dom.find("data-pid=\"257\"><span class=\"pid\">257</span><span class=\"type\">MPEG-1 Audio</span>"
                 "<span class=\"language\">eng</span>"),
        std::string::npos)
        << dom;
    // The markup is shown as text, not made into an element.
    EXPECT_NE(dom.find("<span class=\"service-name\">&lt;img src=x id=injected&gt;</span>"),
              std::string::npos);
    EXPECT_EQ(dom.find("<img"), std::string::npos);

    // Outputs with their candidates in priority order, the one on air marked.
    const std::string out_1 = row(dom, "output", "out-1");
    ASSERT_FALSE(out_1.empty()) << dom;
    EXPECT_NE(out_1.find("<td>239.2.2.1:6000</td><td>eth2</td>"), std::string::npos) << out_1;
    const size_t first = out_1.find("<li class=\"candidate on-air\" data-candidate=\"news-a/Alpha One\"");
    const size_t second = out_1.find("<li class=\"candidate\" data-candidate=\"news-b/Alpha One\"");
    ASSERT_NE(first, std::string::npos) << out_1;
    ASSERT_NE(second, std::string::npos) << out_1;
    EXPECT_LT(first, second);
    EXPECT_EQ(occurrences(out_1, "on-air"), 2u) << "one candidate, one badge";
    EXPECT_FALSE(row(dom, "output", "out-2").empty());

    // Stale status: the banner says so. No control without a token.
    std::smatch m;
    ASSERT_TRUE(std::regex_search(dom, m, std::regex("has not been updated for (\\d+) s"))) << dom;
    EXPECT_GE(std::stoi(m[1]), 60);
    EXPECT_EQ(dom.find("class=\"switch-up\""), std::string::npos);
}

TEST_F(PageTest, FollowsAFailoverWithoutReloading) {
    serve(std::string("token"));
    std::mutex lock_;
    int pages = 0;
    int fetches = 0;
    // The daemon fails over between the page's first and second reading of the status.
    server->setRequestObserver([&](const std::string& method, const std::string& path) {
        std::lock_guard<std::mutex> guard(lock_);
        if (method == "GET" && path == "/") {
            ++pages;
        }
        if (method == "GET" && path == "/api/status") {
            ++fetches;
            if (fetches < 6) {
                plant->pass(fetches);
            }
            if (fetches == 2) {
                plant->failOver();
            }
            // Later the status file goes away: the page keeps what it showed and says why it
            // shows nothing newer.
            if (fetches == 6) {
                rename(status.c_str(), (status + ".away").c_str());
            }
        }
    });
    run();

    std::string log;
    const std::string dom = dumpDom(url(), 10000, dir.path, &log);
    ASSERT_FALSE(dom.empty()) << log;
    {
        std::lock_guard<std::mutex> guard(lock_);
        EXPECT_EQ(pages, 1);
        EXPECT_GE(fetches, 7);
    }
    std::smatch m;
    ASSERT_TRUE(std::regex_search(dom, m, std::regex("<body data-control=\"on\" data-updates=\"(\\d+)\">")))
        << dom;
    EXPECT_GE(std::stoi(m[1]), 7);

    const std::string out_1 = row(dom, "output", "out-1");
    ASSERT_FALSE(out_1.empty()) << dom;
    EXPECT_NE(
        out_1.find(
            "<li class=\"candidate failed\" data-candidate=\"news-a/Alpha One\" data-state=\"failed\">"),
        std::string::npos)
        << out_1;
    EXPECT_NE(
        out_1.find(
            "<li class=\"candidate on-air\" data-candidate=\"news-b/Alpha One\" data-state=\"on air\">"),
        std::string::npos)
        << out_1;
    // The sparkline kept the history from before the switch and marks it.
    ASSERT_TRUE(std::regex_search(out_1, m, std::regex("<svg class=\"spark\"[^>]* data-samples=\"(\\d+)\"")))
        << out_1;
    EXPECT_GE(std::stoi(m[1]), 4);
    EXPECT_EQ(occurrences(out_1, "<line class=\"switch\""), 1u) << out_1;
    const std::string out_2 = row(dom, "output", "out-2");
    EXPECT_NE(out_2.find("<svg class=\"spark\""), std::string::npos);
    EXPECT_EQ(occurrences(out_2, "<line class=\"switch\""), 0u) << out_2;
    // The input whose video stopped shows its alarm.
    EXPECT_NE(row(dom, "input", "news-a").find("<td class=\"count alarm\">1</td>"), std::string::npos);
    // The missing file is named, and what is shown is marked as old.
    EXPECT_TRUE(
        std::regex_search(dom, std::regex("<div id=\"banner\" class=\"banner\" role=\"alert\">Status "
                                          "unavailable: [^<]*mux_status.db[^<]* does not exist</div>")))
        << dom;
    EXPECT_NE(dom.find("<main id=\"main\" class=\"stale\">"), std::string::npos);
    // With a token the control shows.
    EXPECT_NE(out_1.find("<button type=\"button\" class=\"switch-up\" data-output=\"out-1\""),
              std::string::npos)
        << out_1;
    EXPECT_NE(dom.find("<label id=\"control\" class=\"control\">"), std::string::npos);
}

}  // namespace
