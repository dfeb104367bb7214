/*
 * Runs the Muxer's two threads and its registries. The engine thread calls input, which copies a
 * packet from rx_pool into rx_queue. The receive thread takes packets off that queue under
 * rx_mutex and, under input_lock, hands each one to the InputMux of its sid; it keeps last_tick
 * per input so that idle inputs get null heartbeats. The transmit thread polls every OutputMux
 * under output_lock, injects what they produced and sleeps until the earliest time any of them
 * asked for.
 */
#include "muxer.h"

#include <glog/logging.h>
#include <pthread.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <limits>
#include <stdexcept>

#include "inputmux.h"
#include "net/linux_pf_packet/ethlinuxif.h"
#include "outputmux.h"
#include "utils.h"

namespace {

// A poll that asks to sleep longer than 1 s gets a 0.9 s idle sleep instead, so no sleep of the
// transmit thread exceeds 1 s.
constexpr uint64_t LONGEST_SLEEP_US = 1000000;
constexpr uint64_t IDLE_SLEEP_US = 900000;

// Relative sleep on the monotonic clock that resumes after signals for the time left.
void sleepUs(uint64_t us) {
    // Splits the microseconds into seconds and nanoseconds, e.g. 1500000 us gives 1 s and
    // 500000000 ns. clock_nanosleep returns the error number rather than setting errno; an
    // interrupted sleep writes what is left back into left, and the loop sleeps that.
    timespec left{static_cast<time_t>(us / 1000000), static_cast<long>((us % 1000000) * 1000)};
    while (clock_nanosleep(CLOCK_MONOTONIC, 0, &left, &left) == EINTR) {
    }
}

}  // namespace

Muxer& Muxer::getInstance() {
    // The process-wide Muxer is the one the engine hands received PSI/SI to.
    static Muxer& instance = []() -> Muxer& {
        static Muxer muxer;
        // Hooked up inside the initialisation of the function-local static, so the engine only
        // gets a constructed Muxer and concurrent first calls wait for one another.
        EthLinuxIf::getInstance().setPsiInput(
            EthLinuxIf::PsiInput::from_method<Muxer, &Muxer::input>(&muxer));
        return muxer;
    }();
    return instance;
}

Muxer::Muxer() : clock(&std::chrono::steady_clock::now), clock_us(&utils::now_us) {
    rx_pool.init(RX_POOL_SIZE);
    // The outputs take their packets from the engine through this delegate, which txStep passes to
    // each poll.
    allocator = fastdelegate::MakeDelegate<&EthLinuxIf::dvbAlloc>(&EthLinuxIf::getInstance());
}

Muxer::~Muxer() {
    // Unhooked from the engine before the threads stop, so no more packets are queued into this
    // Muxer.
    EthLinuxIf::getInstance().clearPsiInput(this);
    stop();
}

void Muxer::start() {
    // A second start only warns; a stop when not running returns at once.
    if (running.exchange(true)) {
        LOG(WARNING) << "Muxer already started";
        return;
    }
    rx_thread = std::thread(&Muxer::rx_thread_fn, this);
    tx_thread = std::thread(&Muxer::tx_thread_fn, this);
}

void Muxer::stop() {
    if (!running.exchange(false)) {
        return;
    }
    // Wakes the receive thread out of its 100 ms wait so that it sees running false; the transmit
    // thread ends after its current sleep, which lasts at most about 1 s.
    rx_ready.notify_all();
    if (rx_thread.joinable()) {
        rx_thread.join();
    }
    if (tx_thread.joinable()) {
        tx_thread.join();
    }
}

void Muxer::input(unsigned int sid, const unsigned char* data, unsigned int len) {
    TsPacket* packet = rx_pool.alloc();
    if (packet == nullptr) {
        // Logs the first of every 100 drops, and only when the LogLimit says a line is due.
        if (rx_pool_empty++ % 100 == 0 && rx_pool_empty_lines.due()) {
            LOG(ERROR) << "PSI/SI receive pool empty";
        }
        return;
    }
    packet->sid = sid;
    memcpy(packet->data, data, len < TS_PACKET_SIZE ? len : TS_PACKET_SIZE);
    {
        std::lock_guard<std::mutex> guard(rx_mutex);
        rx_queue.push_back(packet);
    }
    rx_ready.notify_one();
}

void Muxer::setClock(Clock heartbeat_clock, MicrosecondClock poll_clock) {
    // Takes input_lock, then output_lock, so that neither thread runs a step while the clocks
    // change. last_tick is restamped on the new clock so that heartbeat ages never subtract times
    // from two different clocks.
    std::lock_guard<std::mutex> in(input_lock);
    std::lock_guard<std::mutex> out(output_lock);
    clock = std::move(heartbeat_clock);
    clock_us = std::move(poll_clock);
    for (auto& entry : last_tick) {
        entry.second = clock();
    }
}

void Muxer::registerInputMux(InputMux* mux) {
    std::lock_guard<std::mutex> guard(input_lock);
    input_muxes[mux->sid] = mux;
    // A new input starts with a fresh tick, so the next dispatch does not heartbeat it at once.
    last_tick[mux->sid] = clock();
}

void Muxer::registerOutputMux(OutputMux* mux) {
    std::lock_guard<std::mutex> guard(output_lock);
    output_muxes[mux->sid] = mux;
}

void Muxer::unregisterInputmux(unsigned int sid) {
    std::lock_guard<std::mutex> guard(input_lock);
    input_muxes.erase(sid);
    last_tick.erase(sid);
}

void Muxer::unregisterOutputMux(unsigned int sid) {
    std::lock_guard<std::mutex> guard(output_lock);
    output_muxes.erase(sid);
}

void Muxer::rxStep() {
    TsPacket* packet = nullptr;
    {
        std::unique_lock<std::mutex> guard(rx_mutex);
        // The steady clock: a step of the wall clock must not stretch or cut the wait.
        const auto deadline = std::chrono::steady_clock::now() + HEARTBEAT;
        rx_ready.wait_until(guard, deadline, [this] { return !rx_queue.empty() || !running; });
        // Queued packets are still dispatched after stop; the packet stays null only when the wait
        // ran out while running.
        if (!rx_queue.empty()) {
            packet = rx_queue.front();
            rx_queue.pop_front();
        } else if (!running) {
            return;
        }
    }
    rxDispatch(packet);
}

void Muxer::rxDispatch(TsPacket* packet) {
    std::lock_guard<std::mutex> guard(input_lock);
    if (packet != nullptr) {
        try {
            // at throws for an unregistered sid before last_tick is touched; the packet goes back
            // to the pool either way.
            input_muxes.at(packet->sid)->input(packet);
            last_tick.at(packet->sid) = clock();
        } catch (const std::out_of_range&) {
            LOG(ERROR) << "SID " << packet->sid << " not registered";
        }
        rx_pool.free(packet);
        const auto now = clock();
        // Heartbeats every input that had no packet for more than 100 ms. The cast truncates, so
        // 100.9 ms counts as 100 and gives none. The tick is not reset here, so such an input gets
        // a heartbeat with each packet until its own packet arrives or a wait runs out.
        for (const auto& [sid, when] : last_tick) {
            if (std::chrono::duration_cast<std::chrono::milliseconds>(now - when) > HEARTBEAT) {
                input_muxes.at(sid)->input(nullptr);
            }
        }
    } else {
        // A wait that ran out gives every input a heartbeat and restarts its tick.
        for (const auto& [sid, mux] : input_muxes) {
            mux->input(nullptr);
            last_tick[sid] = clock();
        }
    }
}

void Muxer::rx_thread_fn() {
    pthread_setname_np(pthread_self(), "muxer_rx");
    while (running.load()) {
        rxStep();
    }
}

uint64_t Muxer::txStep(std::deque<TsPacket*>& queue) {
    // The deque is reused; only the pointers of the previous step are dropped.
    queue.clear();
    std::lock_guard<std::mutex> guard(output_lock);
    const uint64_t now = clock_us();
    uint64_t shortest = std::numeric_limits<uint64_t>::max();
    for (const auto& entry : output_muxes) {
        // Each output returns its next due time, and the earliest one wins. With no output
        // registered the result stays at the maximum.
        const uint64_t t = entry.second->output(now, &queue, allocator);
        if (t < shortest) {
            shortest = t;
        }
    }
    if (!queue.empty()) {
        VLOG(2) << queue.size() << " packets to inject";
        EthLinuxIf& engine = EthLinuxIf::getInstance();
        for (TsPacket* packet : queue) {
            const unsigned sid = packet->sid;
            // A nonzero result counts as a failed inject and is logged only at verbose level 2.
            if (engine.dvbInject(sid, packet) != 0) {
                VLOG(2) << "SID " << sid << " inject failed";
            }
        }
    }
    return shortest;
}

void Muxer::tx_thread_fn() {
    pthread_setname_np(pthread_self(), "muxer_tx");
    std::deque<TsPacket*> queue;
    while (running.load()) {
        const uint64_t shortest = txStep(queue);
        if (shortest > LONGEST_SLEEP_US) {
            sleepUs(IDLE_SLEEP_US);
        } else if (shortest == 0) {
            LOG(WARNING) << "shortest_sleep_time = 0";
        } else {
            sleepUs(shortest);
        }
    }
}
