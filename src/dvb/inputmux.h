#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <ostream>
#include <string>
#include <unordered_map>
#include <vector>

#include "dvb/programinformation.h"
#include "dvb/psisi/nit.h"
#include "dvb/psisi/pat.h"
#include "dvb/psisi/pmt.h"
#include "dvb/psisi/sdt.h"
#include "dvb/psisi/section.h"
#include "dvb/psisi/tdttot.h"
#include "dvb/psisiparser.h"
#include "tspacket.h"

class OutputMux;

// The PSI/SI side of one input stream: parses the PIDs that carry its tables (PAT, SDT, the NIT
// that the PAT names and every PMT), keeps the tables section by section and one record per
// program, pushes each program's record to the output multiplexers that carry it, and raises
// the input's alarm when the PAT stops coming.
class InputMux {
  public:
    explicit InputMux(unsigned sid);
    ~InputMux();
    InputMux(const InputMux&) = delete;
    InputMux& operator=(const InputMux&) = delete;

    // Starts over: every parser removed and the tables forgotten, then the PAT and SDT PIDs
    // subscribed and the PAT timer started.
    void restart();
    // Removes every parser and forgets the tables; output registrations stay.
    void stop();

    // One PSI/SI packet of this input; null is a heartbeat. Either way PAT supervision runs.
    void input(const TsPacket* packet);
    // Raises the alarm once the PAT has been missing for more than 2 s.
    void tick();

    // Called by the parser of `pid` with each decoded table; other kinds than PAT, PMT, SDT and
    // NIT are ignored. Throws std::invalid_argument for a table that cannot be taken over yet,
    // and for one that does not belong on `pid` (counted in wrong_pid_sections): a PAT comes on
    // PID 0 only, an SDT on 0x11, a NIT on 0x10 or the network PID of the PAT, a PMT on the PID
    // that the PAT gives its program.
    void sectionNotify(const std::unique_ptr<Section>& section, int pid);

    // Parses `pid` from now on and has the engine deliver it to the Muxer; a PID that has a
    // parser keeps it.
    void setPsisiHandlerChain(int pid);
    // Stops parsing `pid` and withdraws its delivery to the Muxer. A parser removed while it
    // delivers a table lives on until that delivery has returned.
    void removeHandlerChain(int pid);

    // `out` carries `program` of this input: it gets the program's record now and whenever it
    // changes.
    void setOutputMuxForProgram(int program, OutputMux* out);
    // Drops the registration of `out` for `program`, or the first one when `out` is null.
    void removeOutputMuxForProgram(int program, const OutputMux* out);

    // The program that a configured source designates: a service name of the SDT, or else the
    // decimal program number; -1 when nothing consistent matches.
    int getProgramNumberForName(const std::string& name);
    // The program whose PMT lists `pid`, or -1 (caller holds the lock).
    int getProgramNumberForPid(int pid);
    // The PAT is complete and the program's PMT was seen (caller holds the lock).
    bool isProgramConsistent(int program);
    // Short description of an elementary stream for status reporting; empty when unknown.
    std::string getElementaryStreamTypeDescription(int pid);

    // Called, with the lock held, with every table version once it has been taken over.
    void setTableObserver(std::function<void(const Section&)> observer);

    using Clock = std::function<std::chrono::steady_clock::time_point()>;
    // Where PAT supervision reads the time (the steady clock unless set); the PAT timer starts
    // over on the new clock.
    void setClock(Clock clock);

    // What one input may make us hold: PAT entries over all sections (and with them program
    // records and PMT parsers), elementary streams over all PMTs, and sections per table. The
    // excess is logged and ignored.
    static constexpr size_t MAX_PROGRAMS = 1024;
    static constexpr size_t MAX_STREAMS = 8192;
    static constexpr int MAX_SECTIONS = 64;

    const uint32_t sid;
    // Latest time table of the input (read by status reporting).
    std::shared_ptr<TdtTot> time_table;
    // Written into the PAT record when the PAT times out: no real 5-bit version, so the next
    // PAT always counts as new.
    const int pat_lost_version = 42;
    const std::string pat_alarm_text = "PAT repetition interval exceeded 2s";

    std::recursive_mutex lock;
    // Current alarm of the input; empty when there is none.
    std::string alarm;
    // One record per section number.
    std::vector<PatPayload> pats;
    std::vector<SdtPayload> sdts;
    std::vector<NitPayload> nits;
    // program number -> everything known about it
    std::unordered_map<int, ProgramInformation> programs;
    // PID -> its parser: PID 0 and 0x11 from restart on, and every network and PMT PID that a
    // section of the PAT names, each once however many programs share it.
    std::unordered_map<int, PidParserEntry> parsers;
    // Output multiplexers that carry a program of this input; not owned.
    std::unordered_multimap<int, OutputMux*> outputs;
    std::chrono::steady_clock::time_point last_pat_time;
    // Heartbeats received (calls of input without a packet).
    uint64_t heartbeats = 0;
    // Sections refused because their table does not belong on the PID they came on.
    uint64_t wrong_pid_sections = 0;

  private:
    void notifyPat(const PAT& pat);
    void notifyPmt(const PMT& pmt);
    void notifySdt(const SDT& sdt);
    void notifyNit(const NIT& nit);
    void updatePmt(const ProgramInformation& record);
    // Every section of the PAT is there, all of one version.
    bool patComplete() const;
    // The record of a program, created for this input when missing.
    ProgramInformation& programRecord(int program);
    void observe(const Section& table);
    // Whether `table` may be taken from `pid`.
    bool carriedOn(const Section& table, int pid) const;
    // The PAT with `count` sections; the programs of sections it no longer has leave.
    void resizePat(size_t count);
    // Whether a section other than `except`, among the first `sections`, lists the program.
    bool listedElsewhere(int program, const PatPayload& except, size_t sections) const;
    // Whether any section of the PAT lists the program.
    bool patLists(int program) const;
    // The program has left the PAT.
    void dropProgram(int program, int pmt_pid);
    // One parser for every network and PMT PID that the PAT names, none for any other PID
    // (PID 0 and 0x11 stay). The parsers of `restarted` take their next section as new.
    void subscribeTablePids(const std::vector<int>& restarted);
    // Whether to log that a limit made us ignore something: the 1st, 101st, 201st... time.
    static bool limitReached(unsigned& count);

    std::function<void(const Section&)> table_observer;
    Clock clock;
    // Nesting depth of parser deliveries, and the parsers removed meanwhile.
    int delivering = 0;
    std::vector<std::unique_ptr<PsisiParser>> retired;
    unsigned program_limit_warnings = 0;
    unsigned stream_limit_warnings = 0;
    unsigned section_limit_warnings = 0;
};

std::ostream& operator<<(std::ostream& os, const InputMux& mux);
std::ostream& operator<<(std::ostream& os, const InputMux* mux);
