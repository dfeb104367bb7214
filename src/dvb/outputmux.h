#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <ostream>
#include <set>
#include <unordered_map>

#include "dvb/componentmap.h"
#include "dvb/programinformation.h"
#include "dvb/psisi/pat.h"
#include "dvb/psisi/sdt.h"
#include "dvb/psisigenerator.h"
#include "fastdelegate.h"
#include "orm/attributenames.h"
#include "tspacket.h"

// One output stream: its candidate sources (programs of input streams), the one on air, the
// routing of that program's elementary streams to the output's transmit ring, and the
// regenerated PAT, SDT and PMT of the output.
class OutputMux {
  public:
    static constexpr unsigned MAX_PROGRAMS = 255;
    static constexpr int PAT_PID = 0x00;
    static constexpr int SDT_PID = 0x11;

    explicit OutputMux(unsigned sid);
    // Withdraws the routes of the program on air.
    ~OutputMux();
    OutputMux(const OutputMux&) = delete;
    OutputMux& operator=(const OutputMux&) = delete;

    // The PMT PID of a stable identity when none is configured.
    static constexpr int DEFAULT_STABLE_PMT_PID = DEFAULT_OUTPUT_PMT_PID;

    // Starts the PAT and SDT generators with empty tables. Returns 0.
    int init();

    // A stable identity (before init, which turns on the transmit ring's PID rewriting): whichever candidate
    // is on air, the output carries program `program_number` (also the service id) with its PMT on `pmt_pid`
    // (-1: DEFAULT_STABLE_PMT_PID) and the elementary-stream PIDs of its reference candidate
    // (the preferred one whose PMT is known when a candidate goes on air), onto which each
    // candidate's components are mapped (see mapComponents). Continuity counters run on across
    // a switch, and the PAT, SDT and PMT change only when what they say changes. The service
    // is described as the reference candidate's. False (logged) for a number or PID out of range.
    bool setStableIdentity(int program_number, int pmt_pid);
    bool stable() const { return stable_program > 0; }
    int stableProgram() const { return stable_program; }
    int stablePmtPid() const { return stable_pmt_pid; }
    // The components of a candidate (output program number) that a stable identity leaves
    // out, as ComponentMap::unmatchedText says them; "" when all are carried or the output has
    // no stable identity.
    std::string unmatchedComponents(int program);

    // Registers a candidate; its output program number, or -1.
    int addProgram(const StreamProgram& sp);
    // Puts a registered candidate on air; with `switching` also the one on air, whose new facts
    // then change only what they change. Its output program number, or -1.
    int activateProgram(const StreamProgram& sp, bool switching);
    // Takes the candidate off air if it is on air; its output program number, or -1.
    int deactivateProgram(const StreamProgram& sp);
    int deactivateProgram(int program);
    // Takes the candidate off air and forgets it; its output program number, or -1.
    int deleteProgram(const StreamProgram& sp);
    // Output program number of a candidate, -1 when it is not registered.
    int getProgramForInput(const StreamProgram& sp);

    // New facts about a candidate from its input demultiplexer. Returns 0.
    int updateProgramInformation(const ProgramInformation& info);
    // Applies a candidate's settings (stream selection, PCR PID); the candidate's input program
    // number, or -1.
    int updateProgramAttributes(const StreamProgram& sp, const RemuxProperties& properties);
    // Carries only `pid` of class `es_class` (-1: all of them); true when something changed.
    bool selectSingleElementaryStream(int program, EsClass es_class, int pid);
    // Paces by `pid` (-1: the PCR PID of the input PMT); true when something changed.
    bool setPcrPid(int program, int pid);

    void establishEsRouting(int program);
    void clearEsRouting(int program);

    // Polls every generator once; microseconds until the next one is due (all ones when there
    // is no generator).
    uint64_t output(uint64_t now_us, std::deque<TsPacket*>* queue,
                    fastdelegate::FastDelegate0<TsPacket*>& allocate);

    // Version of the table on air at `pid`, -1 when no generator sends there.
    int generatorVersion(int pid);

    const uint32_t sid;
    // output program number -> PMT PID of the program on air
    PatPayload pat;
    // output program number -> its service
    SdtPayload sdt;
    std::unordered_map<StreamProgram, int> input_to_output;
    // output program number -> the candidate's facts
    std::unordered_map<int, ProgramInformation> programs;
    std::unordered_map<StreamProgram, RemuxProperties> remux_properties;
    // Output program number on air, -1 when none.
    int active = -1;
    std::recursive_mutex lock;
    // PID -> generator: PAT, SDT and the PMT of the program on air.
    std::unordered_map<int, std::unique_ptr<PsisiGenerator>> generators;
    // Where the generators of PIDs no longer in use left off: a program that comes back on air
    // on the same PMT PID carries on from there.
    std::unordered_map<int, PsisiGenerator::Continuation> retired_generators;

  private:
    PsisiGenerator& generator(int pid);
    void sendPat();
    void sendSdt();
    void sendPatAndSdt();
    // The output side of `r` from its input side, as program `n`, with the stream selection.
    void putOnAir(ProgramInformation& r, int n);
    // Routes of input `input_sid` from the PIDs `before` to those `after`: only the difference
    // changes, so that a PID in both never misses a packet.
    void moveRoutes(uint32_t input_sid, const std::set<int>& before, const std::set<int>& after);
    // New facts about the program on air, whose PMT PID stays: only what changed changes
    // (routes of PIDs that came or went, the PMT when its content changed, the service when it
    // changed); versions move only with a change.
    void refreshOnAir(int n);
    // Off air: generator, PAT and SDT entries and routes of `program`; the PMT generator stays
    // when the next program's PMT goes out on the same PID, so its version moves on.
    void takeOffAir(int program, int next_pmt_pid);
    const StreamProgram* candidateFor(int program) const;

    // The stable identity's side of activateProgram: `n` on air (again, when it is on air
    // already), with what changed changing and nothing else.
    int putOnAirStable(int n, bool new_source);
    void takeOffAirStable(int program);
    // The candidate whose elementary-stream PIDs the output keeps: the preferred one with a
    // known PMT; null when none has one.
    const ProgramInformation* reference() const;
    ComponentMap componentsOf(const ProgramInformation& r) const;

    int stable_program = -1;
    int stable_pmt_pid = DEFAULT_STABLE_PMT_PID;
    // The output PMT on air under the stable identity (valid while stable_pmt_sent), so that a
    // switch between equivalent candidates leaves its version.
    ProgramInformation stable_air;
    bool stable_pmt_sent = false;
    bool rewrite_on = false;
};

std::ostream& operator<<(std::ostream& os, const OutputMux& mux);
std::ostream& operator<<(std::ostream& os, const OutputMux* mux);
