// orrelctl serve over HTTP on the loopback: the JSON, the metrics (read back by a strict reader of
// the exposition format) and the page's files over a status database that the daemon's persister
// wrote; the control endpoint with and without its token and from another origin, checked by what
// the daemon's reader then finds pending; 503 for a missing or locked database while the server
// goes on; and the command line of the binary.
#include <gtest/gtest.h>
#include <httplib.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <fstream>
#include <iterator>
#include <optional>
#include <thread>

#include "argcheck.h"
#include "orm/dbfixture.h"
#include "promparse.h"
#include "statusjsonview.h"
#include "statusmodel.h"
#include "statusplant.h"
#include "statusserver.h"

namespace {

// Reads the whole file as raw bytes, so the tests can show that the config and status files are
// byte for byte the same after the server has run; a file that cannot be opened gives an empty
// string.
std::string fileBytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// A server on a free port of the loopback, serving on a thread of its own.
class Served {
  public:
    // Port 0 lets the system pick a free port; bind returns the port it got, or a value not above
    // zero with the reason in error. A failed bind is only reported, and the serving thread is
    // still started.
    Served(const std::string& cfg, const std::string& status, std::optional<std::string> token = {})
        : server(StatusServer::Options{cfg, status, token}) {
        std::string error;
        port = server.bind("127.0.0.1", 0, &error);
        EXPECT_GT(port, 0) << error;
        // The lambda keeps this, so a Served must stay where it is for as long as its thread runs.
        thread = std::thread([this] { server.run(); });
    }
    // stop has to come before join: the thread ends only when run returns, and without stop the
    // join would wait for ever.
    ~Served() {
        server.stop();
        thread.join();
    }

    // Each call makes a new client with a 30 s read timeout, so a slow machine does not fail a
    // request.
    httplib::Client client() const {
        httplib::Client c("127.0.0.1", port);
        c.set_read_timeout(30, 0);
        return c;
    }
    httplib::Result get(const std::string& path) const { return client().Get(path.c_str()); }
    // Control requests carry an empty body; all that matters to the server is in the headers.
    httplib::Result post(const std::string& path, const httplib::Headers& headers) const {
        return client().Post(path.c_str(), headers, "", "text/plain");
    }

    // The server is public so that a test can reach it directly; port stays -1 until bind has
    // given one.
    StatusServer server;
    int port = -1;

  private:
    std::thread thread;
};

// DbFixture::SetUp must run first, because the plant is built over its cfg, status and lock paths;
// configure then start fill the status database as the daemon's persister would.
class ServeTest : public DbFixture {
  protected:
    void SetUp() override {
        DbFixture::SetUp();
        plant = std::make_unique<StatusPlant>(cfg, status, lock);
        plant->configure();
        plant->start();
    }

    // Whether the daemon's reader finds a switch-up of out-1 pending; consumes it as the daemon does.
    bool switchUpPending() {
        SqlitePersister daemon(cfg, status, lock);
        std::vector<AttributeChangeRecord> changes;
        daemon.readAttributeChanges(changes, plant->out_1, MUX_SWITCH_UP_ONESHOT);
        for (const auto& change : changes) {
            daemon.commitAttributeChange(change);
        }
        return !changes.empty();
    }

    std::unique_ptr<StatusPlant> plant;
};

TEST_F(ServeTest, ServesTheJsonOfStatusJsonThePageAndNothingThatWrites) {
    // The fail-over is made before the bytes are taken and the server starts, so out-1 is on its
    // backup in what is served.
    plant->failOver();
    const std::string cfg_before = fileBytes(cfg);
    const std::string status_before = fileBytes(status);
    Served served(cfg, status);

    const auto res = served.get("/api/status");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200);
    EXPECT_EQ(res->get_header_value("Content-Type"), "application/json");
    EXPECT_EQ(res->get_header_value("Cache-Control"), "no-store");
    nlohmann::json served_json = nlohmann::json::parse(res->body);
    nlohmann::json expected = StatusJsonView::toJson(StatusModel(cfg, status).read());
    // taken_at and status_age depend on when each read happened, so they are removed from both
    // sides. They are first asserted to exist, so the erase cannot pass over a missing key.
    for (auto* j : {&served_json, &expected}) {
        ASSERT_TRUE(j->contains("taken_at") && j->contains("status_age"));
        j->erase("taken_at");
        j->erase("status_age");
    }
    EXPECT_EQ(served_json, expected);
    // The page's own reading of it: out-1 on its backup, with the bitrate of what is on air.
    const auto& out_1 = served_json["outputs"][0];
    EXPECT_EQ(out_1["name"], "out-1");
    EXPECT_EQ(out_1["candidates"][0]["state"], "failed");
    EXPECT_EQ(out_1["candidates"][1]["state"], "on air");
    // The backup's bitrate is the sum over PIDs 512, 513 and 514 of news-b; both the output and
    // its second candidate must report that same sum.
    int64_t backup = 0;
    for (int pid : {512, 513, 514}) {
        backup += plant->streams[plant->news_b][pid]->attributes.at(BITRATE).get<int>();
    }
    EXPECT_EQ(out_1["bitrate"], backup);
    EXPECT_EQ(out_1["candidates"][1]["bitrate"], backup);

    const auto page = served.get("/");
    ASSERT_TRUE(page);
    EXPECT_EQ(page->status, 200);
    EXPECT_EQ(page->get_header_value("Content-Type"), "text/html; charset=utf-8");
    // The page may load scripts only from its own origin, loads status.js that way, and shows
    // control off because this server has no token.
    EXPECT_NE(page->get_header_value("Content-Security-Policy").find("script-src 'self'"), std::string::npos);
    EXPECT_NE(page->body.find("<script src=\"status.js\""), std::string::npos);
    EXPECT_NE(page->body.find("data-control=\"off\""), std::string::npos);
    for (const auto& [path, type] : {std::make_pair("/status.js", "text/javascript; charset=utf-8"),
                                     std::make_pair("/status.css", "text/css; charset=utf-8")}) {
        const auto file = served.get(path);
        ASSERT_TRUE(file);
        EXPECT_EQ(file->status, 200) << path;
        EXPECT_EQ(file->get_header_value("Content-Type"), type);
        // A body over 1000 bytes only shows that the file has real content rather than a stub.
        EXPECT_GT(file->body.size(), 1000u) << path;
    }

    // Refusals, each with a short message.
    const struct {
        const char* method;
        const char* path;
        int status;
    } refusals[] = {
        {"GET", "/nothing.js", 404}, {"GET", "/etc/passwd", 404}, {"GET", "/api/outputs", 404},
        {"PUT", "/api/status", 405}, {"DELETE", "/metrics", 405}, {"POST", "/api/status", 405},
    };
    // A raw request is sent so that any method can be used. Each refusal must carry a body, and a
    // path naming a file on the host gets 404 like any unknown path.
    for (const auto& r : refusals) {
        httplib::Request req;
        req.method = r.method;
        req.path = r.path;
        httplib::Client c = served.client();
        const auto refused = c.send(req);
        ASSERT_TRUE(refused) << r.method << " " << r.path;
        EXPECT_EQ(refused->status, r.status) << r.method << " " << r.path;
        EXPECT_FALSE(refused->body.empty()) << r.method << " " << r.path;
    }

    // /metrics is read as well, so all the read endpoints have run before the files are compared.
    ASSERT_TRUE(served.get("/metrics"));
    EXPECT_EQ(fileBytes(cfg), cfg_before);
    EXPECT_EQ(fileBytes(status), status_before);
}

TEST_F(ServeTest, MetricsAreWellFormedAndCarryTheStatus) {
    plant->failOver();
    plant->set(plant->inputs[plant->news_b], {{TR101290_ERROR, "PAT repetition interval exceeded 2s"}});
    // news-a loses RTP datagrams; news-b's sender has started sending what cannot be taken.
    plant->set(plant->inputs[plant->news_a],
               {{RTP_LOST, "3"}, {RTP_REORDERED, "1"}, {RTP_DUPLICATED, "5000000000"}});
    plant->set(plant->inputs[plant->news_b], {{REFUSED_DATAGRAMS, "12"}, {REFUSAL, "not whole TS packets"}});
    // A service name as a network may send it: quotes, backslashes, a line end, a byte that is
    // not UTF-8, markup.
    const std::string hostile = "Say \"hi\" \\ now\nthen \xff <b>bold</b>";
    auto service = plant->add(NODE_SERVICE, plant->inputs[plant->news_b], -1,
                              {{SERVICE_ID, 9}, {SERVICE_NAME, hostile}, {SERVICE_TYPE, 1}});
    plant->add(NODE_ELEMENTARY_STREAM, service, -1, {{PID, 700}, {ES_TYPE, 5}, {BITRATE, 1234}});
    // The daemon last wrote a minute and a half ago.
    const struct timespec then[2] = {{time(nullptr) - 90, 0}, {time(nullptr) - 90, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, status.c_str(), then, 0), 0);
    Served served(cfg, status);

    const auto res = served.get("/metrics");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200);
    EXPECT_EQ(res->get_header_value("Content-Type"), "text/plain; version=0.0.4; charset=utf-8");
    const promparse::Exposition m = promparse::parse(res->body);
    EXPECT_TRUE(m.errors.empty()) << ::testing::PrintToString(m.errors) << "\n" << res->body;
    // Each sample name needs exactly one TYPE and one HELP line, so every series uses its family
    // name as it is.
    for (const auto& sample : m.samples) {
        EXPECT_EQ(m.types.count(sample.name), 1u) << sample.name;
        EXPECT_EQ(m.help.count(sample.name), 1u) << sample.name;
    }
    // Counts are counters, named as such; everything else is a gauge.
    for (const auto& [family, type] : m.types) {
        // The size check keeps a name that is only the suffix from counting. For example,
        // orrel_input_rtp_lost_total must be a counter and orrel_input_reported a gauge; every
        // family starts with orrel_.
        const bool total = family.size() > 6 && family.compare(family.size() - 6, 6, "_total") == 0;
        EXPECT_EQ(type, total ? "counter" : "gauge") << family;
        EXPECT_EQ(family.rfind("orrel_", 0), 0u) << family;
    }

    auto at = [this](const std::shared_ptr<Node>& node) { return node->attributes.at(BITRATE).get<int>(); };
    const int news_a = plant->news_a, news_b = plant->news_b;
    const std::map<std::string, std::string> a{{"input", "news-a"}}, b{{"input", "news-b"}};
    const std::map<std::string, std::string> cand_a{
        {"output", "out-1"}, {"candidate", "news-a/Alpha One"}, {"priority", "1"}};
    const std::map<std::string, std::string> cand_b{
        {"output", "out-1"}, {"candidate", "news-b/Alpha One"}, {"priority", "2"}};
    const std::map<std::string, std::string> cand_out_2{
        {"output", "out-2"}, {"candidate", "news-a/Beta Two"}, {"priority", "1"}};
    // On air is news-b's sum over PIDs 512 to 514, because the fail-over moved out-1 onto news-b.
    int64_t on_air = 0;
    for (int pid : {512, 513, 514}) {
        on_air += at(plant->streams[news_b][pid]);
    }
    // The table includes series whose value is zero, such as rx1, PID 256 and news-a's refusing
    // with an empty reason. A state series must appear even when nothing is wrong.
    const struct {
        const char* name;
        std::map<std::string, std::string> labels;
        double value;
    } expected[] = {
        {"orrel_interface_bitrate_bits_per_second", {{"interface", "rx0"}}, 1.0 * at(plant->rx0)},
        {"orrel_interface_bitrate_bits_per_second", {{"interface", "rx1"}}, 0},
        {"orrel_input_reported", {{"input", "news-a"}, {"group", "239.1.1.1:5000"}}, 1},
        {"orrel_input_bitrate_bits_per_second",
         {{"input", "news-a"}, {"group", "239.1.1.1:5000"}},
         1.0 * at(plant->inputs[news_a])},
        {"orrel_input_rtp_lost_total", {{"input", "news-a"}, {"group", "239.1.1.1:5000"}}, 3},
        {"orrel_input_rtp_reordered_total", {{"input", "news-a"}, {"group", "239.1.1.1:5000"}}, 1},
        {"orrel_input_rtp_duplicated_total", {{"input", "news-a"}, {"group", "239.1.1.1:5000"}}, 5e9},
        {"orrel_input_rtp_lost_total", {{"input", "news-b"}, {"group", "239.1.1.2:5000"}}, 0},
        {"orrel_input_refused_datagrams_total", {{"input", "news-a"}, {"group", "239.1.1.1:5000"}}, 0},
        {"orrel_input_refused_datagrams_total", {{"input", "news-b"}, {"group", "239.1.1.2:5000"}}, 12},
        {"orrel_input_refusing", {{"input", "news-a"}, {"group", "239.1.1.1:5000"}, {"reason", ""}}, 0},
        {"orrel_input_refusing",
         {{"input", "news-b"}, {"group", "239.1.1.2:5000"}, {"reason", "not whole TS packets"}},
         1},
        {"orrel_input_ts_error", a, 0},
        {"orrel_input_ts_error", b, 1},
        {"orrel_input_alarms", a, 1},
        {"orrel_input_alarms", b, 0},
        {"orrel_service_alarms", {{"input", "news-a"}, {"service", "Alpha One"}, {"service_id", "101"}}, 1},
        {"orrel_es_bitrate_bits_per_second",
         {{"input", "news-a"}, {"service", "Alpha One"}, {"pid", "257"}},
         1.0 * at(plant->streams[news_a][257])},
        {"orrel_es_bitrate_bits_per_second",
         {{"input", "news-a"}, {"service", "Alpha One"}, {"pid", "256"}},
         0},
        {"orrel_es_bitrate_bits_per_second",
         {{"input", "news-b"},
          {"service", "Say \"hi\" \\ now\nthen \xEF\xBF\xBD <b>bold</b>"},
          {"pid", "700"}},
         1234},
        {"orrel_output_reported", {{"output", "out-1"}, {"group", "239.2.2.1:6000"}}, 1},
        {"orrel_output_bitrate_bits_per_second",
         {{"output", "out-1"}, {"group", "239.2.2.1:6000"}},
         static_cast<double>(on_air)},
        {"orrel_output_delay_seconds", {{"output", "out-1"}, {"group", "239.2.2.1:6000"}}, 0.150012},
        {"orrel_output_on_air", {{"output", "out-1"}}, 1},
        {"orrel_output_candidate_active", cand_a, 0},
        {"orrel_output_candidate_failed", cand_a, 1},
        {"orrel_output_candidate_active", cand_b, 1},
        {"orrel_output_candidate_failed", cand_b, 0},
        {"orrel_output_candidate_active", cand_out_2, 1},
    };
    // The lookup needs the exact label set, and the double is compared exactly, so any rounding of
    // an integer count would fail.
    for (const auto& e : expected) {
        EXPECT_EQ(m.value(e.name, e.labels), e.value) << e.name << ::testing::PrintToString(e.labels);
    }
    // The counts show that no extra series exist beyond the ones checked; out-2 has no delay
    // series at all.
    EXPECT_EQ(m.count("orrel_output_candidate_active"), 4u);
    EXPECT_EQ(m.count("orrel_input_reported"), 2u);
    EXPECT_EQ(m.count("orrel_output_delay_seconds"), 1u);  // out-2 reports none
    EXPECT_EQ(m.count("orrel_input_refusing"), 2u);

    // The age follows the file's time; a generous upper bound for a slow machine.
    const double age = m.value("orrel_status_age_seconds");
    EXPECT_GE(age, 90.0);
    EXPECT_LT(age, 150.0);
}

TEST_F(ServeTest, SwitchUpNeedsTheTokenAndTheSameOrigin) {
    Served served(cfg, status, std::string("s3cret-token"));
    // The Origin the page itself would send, built from the port this server was given.
    const std::string same_origin = "http://127.0.0.1:" + std::to_string(served.port);
    const struct {
        const char* what;
        httplib::Headers headers;
        int status;
    } cases[] = {
        {"no token", {}, 401},
        {"wrong token", {{"Authorization", "Bearer s3cret-tokeN"}}, 401},
        {"token prefix", {{"Authorization", "Bearer s3cret"}}, 401},
        {"other scheme", {{"Authorization", "Basic s3cret-token"}}, 401},
        {"form of another site",
         {{"Authorization", "Bearer s3cret-token"}, {"Origin", "http://evil.example"}},
         403},
        {"page without origin", {{"Authorization", "Bearer s3cret-token"}, {"Origin", "null"}}, 403},
        {"fetch of another site",
         {{"Authorization", "Bearer s3cret-token"}, {"Sec-Fetch-Site", "cross-site"}},
         403},
        {"the page itself",
         {{"Authorization", "Bearer s3cret-token"},
          {"Origin", same_origin},
          {"Sec-Fetch-Site", "same-origin"}},
         200},
        {"a script", {{"Authorization", "bearer s3cret-token"}}, 200},
    };
    for (const auto& c : cases) {
        const auto res = served.post("/api/outputs/out-1/switch-up", c.headers);
        ASSERT_TRUE(res) << c.what;
        EXPECT_EQ(res->status, c.status) << c.what << ": " << res->body;
        // Nothing may be pending unless the answer was 200; the helper also consumes what it
        // finds, so each case starts clear.
        EXPECT_EQ(switchUpPending(), c.status == 200) << c.what;
        if (c.status == 401) {
            // Every 401 names the scheme and realm the client should use.
            EXPECT_EQ(res->get_header_value("WWW-Authenticate"), "Bearer realm=\"orrel\"");
        }
    }
    const httplib::Headers token{{"Authorization", "Bearer s3cret-token"}};
    // By configuration id, as `orrelctl switch-up` takes it.
    const auto by_id = served.post("/api/outputs/%23" + std::to_string(plant->out_1) + "/switch-up", token);
    ASSERT_TRUE(by_id);
    EXPECT_EQ(by_id->status, 200) << by_id->body;
    EXPECT_TRUE(switchUpPending());
    const auto unknown = served.post("/api/outputs/out-9/switch-up", token);
    ASSERT_TRUE(unknown);
    EXPECT_EQ(unknown->status, 404);
    // An unknown name gets 404 with a JSON error that quotes the name as given.
    EXPECT_EQ(nlohmann::json::parse(unknown->body)["error"], "unknown output \"out-9\"");
    // An input is not an output.
    EXPECT_EQ(served.post("/api/outputs/news-a/switch-up", token)->status, 404);
    // With a token configured, the page shows control on.
    EXPECT_NE(served.get("/")->body.find("data-control=\"on\""), std::string::npos);

    // Without a token the server takes no control at all.
    Served read_only(cfg, status);
    const auto off = read_only.post("/api/outputs/out-1/switch-up", token);
    ASSERT_TRUE(off);
    EXPECT_EQ(off->status, 403);
    EXPECT_FALSE(switchUpPending());
}

TEST_F(ServeTest, ASecondServerCannotTakeTheSamePort) {
    Served first(cfg, status);
    StatusServer second(StatusServer::Options{cfg, status, std::nullopt});
    std::string error;
    // The same port is refused with -1, and error holds the system's text for a port already in
    // use.
    EXPECT_EQ(second.bind("127.0.0.1", first.port, &error), -1);
    EXPECT_EQ(error, "Address already in use");
}

// Databases made from the schemas, nothing written by the daemon.
class ServeBareTest : public DbFixture {};

// Without the daemon's status file, or with the file held by a writer beyond the busy timeout,
// the status endpoints answer 503 and the page says so; the server answers again once it can.
TEST_F(ServeBareTest, Answers503WhileTheStatusCannotBeRead) {
    // One input, news-a, is configured, so the read that succeeds at the end has exactly that
    // input.
    ConfigEditor editor(cfg);
    ConfigEditor::StreamSpec spec;
    spec.label = "news-a";
    spec.address = "239.1.1.1";
    spec.port = 5000;
    spec.ifname = "eth1";
    editor.addStream(STREAM_INPUT, spec);
    // Forked while this process has no connection open.
    LockHolder writer(status, "BEGIN EXCLUSIVE;");
    const std::string moved = status + ".away";
    // Moving the file away makes the status path missing while the config stays in place.
    ASSERT_EQ(rename(status.c_str(), moved.c_str()), 0);
    Served served(cfg, status);

    for (const char* path : {"/api/status", "/metrics"}) {
        const auto res = served.get(path);
        ASSERT_TRUE(res) << path;
        EXPECT_EQ(res->status, 503) << path;
        EXPECT_NE(res->body.find("does not exist"), std::string::npos) << res->body;
        // Retry-After 1 tells clients to try again a second later, and the page itself is still
        // served.
        EXPECT_EQ(res->get_header_value("Retry-After"), "1");
    }
    EXPECT_TRUE(nlohmann::json::parse(served.get("/api/status")->body).contains("error"));
    EXPECT_EQ(served.get("/")->status, 200);

    // Putting the file back is enough: the same server answers 200 without a restart.
    ASSERT_EQ(rename(moved.c_str(), status.c_str()), 0);
    EXPECT_EQ(served.get("/api/status")->status, 200);

    // While the exclusive transaction is held, a read waits past the busy timeout and gets 503.
    // The message is the SQLite error text behind a database: prefix.
    ASSERT_TRUE(writer.hold());
    const auto locked = served.get("/api/status");
    ASSERT_TRUE(locked);
    EXPECT_EQ(locked->status, 503);
    EXPECT_EQ(nlohmann::json::parse(locked->body)["error"], "database: database is locked");
    ASSERT_TRUE(writer.release());
    const auto again = served.get("/api/status");
    ASSERT_TRUE(again);
    EXPECT_EQ(again->status, 200);
    EXPECT_EQ(nlohmann::json::parse(again->body)["inputs"][0]["name"], "news-a");
}

// The binary: a refused command line ends with 2 before anything is served; a port that is taken
// with 1; otherwise it prints where it serves and serves until SIGTERM, then ends with 0.
TEST_F(ServeBareTest, CommandLine) {
    const std::string tool = std::string(ORRELCTL_BINARY) + " --cfg-db " + cfg + " --status-db " + status;
    // A server that starts where it should refuse would serve for ever: timeout ends it (124).
    auto exitStatus = [](const std::string& command) {
        const int raw = std::system(("timeout 60 " + command + " >/dev/null 2>&1").c_str());
        return WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
    };
    // A missing port, a port of 65536 and a host name are each refused with 2. So are a token file
    // that does not exist and one holding only a line end, which is empty once trimmed.
    EXPECT_EQ(exitStatus(tool + " serve --listen 127.0.0.1"), 2);
    EXPECT_EQ(exitStatus(tool + " serve --listen 127.0.0.1:65536"), 2);
    EXPECT_EQ(exitStatus(tool + " serve --listen localhost:8080"), 2);
    EXPECT_EQ(exitStatus(tool + " serve --listen 127.0.0.1:0 --control-token " + dir.path + "/none"), 2);
    const std::string empty = dir.path + "/empty-token";
    std::ofstream(empty) << "\n";
    EXPECT_EQ(exitStatus(tool + " serve --listen 127.0.0.1:0 --control-token " + empty), 2);
    {
        // The block ends the first server before the later steps; while it runs, the binary asking
        // for its port must end with 1.
        Served taken(cfg, status);
        EXPECT_EQ(exitStatus(tool + " serve --listen 127.0.0.1:" + std::to_string(taken.port)), 1);
    }

    const std::string token = dir.path + "/token";
    // The blanks around tok-1 must be trimmed away, or the bearer check below fails with 401.
    std::ofstream(token) << "  tok-1 \n";
    int out[2];
    ASSERT_EQ(pipe(out), 0);
    const pid_t pid = fork();
    // In the child, stdout goes to the pipe. _exit(127) is reached only if exec fails, and it
    // leaves without running this process's test teardown.
    if (pid == 0) {
        dup2(out[1], STDOUT_FILENO);
        close(out[0]);
        execl(ORRELCTL_BINARY, "orrelctl", "--cfg-db", cfg.c_str(), "--status-db", status.c_str(), "serve",
              "--listen", "127.0.0.1:0", "--control-token", token.c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }
    // The parent closes its write end so that the read below sees end of file if the child dies
    // without printing, instead of blocking for ever.
    close(out[1]);
    std::string line;
    char c;
    // Only the first line is read, one byte at a time, up to its line end.
    while (read(out[0], &c, 1) == 1 && c != '\n') {
        line += c;
    }
    const std::string prefix = "serving http://127.0.0.1:";
    ASSERT_EQ(line.rfind(prefix, 0), 0u) << line;
    EXPECT_NE(line.find("(control on)"), std::string::npos) << line;
    const int port = std::atoi(line.c_str() + prefix.size());
    httplib::Client client("127.0.0.1", port);
    const auto res = client.Get("/api/status");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200);
    // The bare databases have no daemon data, so no inputs are listed.
    EXPECT_EQ(nlohmann::json::parse(res->body)["inputs"].size(), 0u);
    // The token is the file's text without the blanks around it.
    const auto up =
        client.Post("/api/outputs/none/switch-up", {{"Authorization", "Bearer tok-1"}}, "", "text/plain");
    ASSERT_TRUE(up);
    // 404 rather than 401 shows that the trimmed token was accepted and only the output name was
    // unknown.
    EXPECT_EQ(up->status, 404);
    // SIGTERM must end the server with exit status 0, and waitpid also reaps the child.
    ASSERT_EQ(kill(pid, SIGTERM), 0);
    int wstatus = 0;
    ASSERT_EQ(waitpid(pid, &wstatus, 0), pid);
    EXPECT_TRUE(WIFEXITED(wstatus) && WEXITSTATUS(wstatus) == 0) << wstatus;
    close(out[0]);
}

TEST(ServeListen, AddressesAndPorts) {
    const struct {
        const char* text;
        const char* address;  // null: refused
        int port;
    } cases[] = {
        {"127.0.0.1:8080", "127.0.0.1", 8080},
        {"0.0.0.0:0", "0.0.0.0", 0},
        {"[::1]:65535", "::1", 65535},
        {"[::]:80", "::", 80},
        {"127.0.0.1", nullptr, 0},
        {":80", nullptr, 0},
        {"127.0.0.1:", nullptr, 0},
        {"127.0.0.1:-1", nullptr, 0},
        {"127.0.0.1:65536", nullptr, 0},
        {"localhost:80", nullptr, 0},
        {"::1:80", nullptr, 0},
        {"[::1:80", nullptr, 0},
        {"[1.2.3.4]:80", nullptr, 0},
        {"1.2.3.4:8o", nullptr, 0},
    };
    // An empty reason means accepted, with address and port filled in. IPv6 is accepted only in
    // brackets, IPv4 only without them, the port only as digits from 0 to 65535, and host names
    // never.
    for (const auto& c : cases) {
        std::string address;
        int port = -1;
        const std::string reason = argcheck::listen(c.text, &address, &port);
        if (c.address == nullptr) {
            EXPECT_FALSE(reason.empty()) << c.text;
        } else {
            EXPECT_EQ(reason, "") << c.text;
            EXPECT_EQ(address, c.address) << c.text;
            EXPECT_EQ(port, c.port) << c.text;
        }
    }
}

// The reader that the metrics test relies on refuses what a scraper refuses.
TEST(PromParse, RefusesMalformedExpositions) {
    const char* const bad[] = {
        "m{a=\"x\"} 1",                           // no final line feed
        "m{a=\"x\\t\"} 1\n",                      // an escape the format lacks
        "m{a=\"\xff\"} 1\n",                      // not UTF-8
        "m{a=\"x\"} 1\nm{a=\"x\"} 2\n",           // a series twice
        "m 1\nn 1\nm{a=\"y\"} 1\n",               // a family split
        "m 1\n# TYPE m gauge\n",                  // TYPE after samples
        "# TYPE m gauge\n# TYPE m gauge\nm 1\n",  // two TYPEs
        "m{a=\"x\" 1\n",                          // unterminated labels
        "1m 1\n",                                 // bad name
        "m{a=\"x\",a=\"y\"} 1\n",                 // a label twice
        "m one\n",                                // bad value
    };
    // Each text breaks a single rule of the format, and each must leave at least one error.
    for (const char* text : bad) {
        EXPECT_FALSE(promparse::parse(text).errors.empty()) << text;
    }
    // The good text uses all three label escapes, a two-byte UTF-8 value, a timestamp after a
    // value and a NaN value. The label lookup below takes the unescaped text.
    const auto good = promparse::parse(
        "# HELP m A \\\\ help\n# TYPE m gauge\nm{a=\"q\\\"\\\\\\n\",b=\"\xc3\xa9\"} 1.5\nm 2 "
        "1700000000000\nn NaN\n");
    EXPECT_TRUE(good.errors.empty()) << ::testing::PrintToString(good.errors);
    EXPECT_EQ(good.value("m", {{"a", "q\"\\\n"}, {"b", "\xc3\xa9"}}), 1.5);
}

}  // namespace
