// Status visits on the housekeeping thread while the Muxer's receive thread feeds the input's
// demultiplexer and another thread stands in for the engine thread, counting received frames:
// the visits see consistent tables, and every byte counted shows up in exactly one bitrate.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "dvb/muxer.h"
#include "dvb/psisi_test_support.h"
#include "net/linux_pf_packet/ethlinuxif.h"
#include "status_support.h"
#include "streams/inputstream.h"

namespace {

using status_test::expectWellFormed;
using status_test::service;
using status_test::value;
using ts_fixture::Packet;

TEST(StatusVisitThreads, VisitsWhileTheInputIsFedAndCounted) {
    psisi_test::initCrc();
    const std::vector<Packet>& packets = ts_fixture::twoPrograms().packets;
    ASSERT_GE(packets.size(), 70u) << "ffmpeg could not make the test stream";

    auto engine = std::make_unique<EthLinuxIf>();
    Node config(NODE_STREAM);
    config.database_id = 3;
    InputStream in(1, config, *engine);
    int64_t now = 0;
    in.setClock([&now] { return now; });
    in.init();
    Muxer muxer;
    muxer.registerInputMux(in.input_mux.get());
    muxer.start();
    in.beginStatusVisit();

    constexpr int ROUNDS = 3;
    const size_t frames = packets.size() / 7;
    std::atomic<bool> fed{false};
    std::thread feeder([&] {
        constexpr unsigned MAC = 80;
        std::vector<unsigned char> slot(MAC + 42 + 7 * 188);
        auto* frame = reinterpret_cast<frame_map*>(slot.data());
        frame->tp_mac = MAC;
        frame->tp_len = frame->tp_snaplen = 42 + 7 * 188;
        for (int round = 0; round < ROUNDS; ++round) {
            for (size_t f = 0; f < frames; ++f) {
                for (unsigned k = 0; k < 7; ++k) {
                    const Packet& p = packets[f * 7 + k];
                    std::copy(p.begin(), p.end(), slot.begin() + MAC + 42 + 188 * k);
                    // PSI/SI goes to the Muxer as the engine would hand it over.
                    const int pid = ts_fixture::pidOf(p.data());
                    if (pid == 0 || pid == 0x11 || pid == 0x1000 || pid == 0x1001) {
                        if (round == 0) {
                            muxer.input(1, p.data(), 188);
                        }
                    }
                }
                engine->dissector_delegates[7](1, frame);
                // Leave the receive pool room: the Muxer drops what it cannot queue.
                for (;;) {
                    {
                        std::lock_guard<std::mutex> guard(muxer.rx_mutex);
                        if (muxer.rx_queue.size() < 100) {
                            break;
                        }
                    }
                    std::this_thread::yield();
                }
            }
        }
        fed = true;
    });

    // One visit per simulated second until everything is fed and delivered.
    uint64_t reported_bits = 0;
    auto visit = [&] {
        now += 1000000000;
        in.beginStatusVisit();
        reported_bits += static_cast<uint64_t>(value(status_test::streamNode(in), BITRATE).get<int>());
        expectWellFormed(in.status_tree);
    };
    while (!fed) {
        visit();
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    feeder.join();
    for (int i = 0; i < 200; ++i) {
        {
            std::lock_guard<std::mutex> guard(muxer.rx_mutex);
            if (muxer.rx_queue.empty()) {
                break;
            }
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    muxer.stop();
    visit();

    EXPECT_EQ(reported_bits / 8, static_cast<uint64_t>(ROUNDS) * frames * 7 * 188);
    ASSERT_TRUE(service(in, 1));
    ASSERT_TRUE(service(in, 2));
    EXPECT_EQ(value(service(in, 2), SERVICE_NAME), AttributeValue("Beta Two"));
    muxer.unregisterInputmux(1);
}

}  // namespace
