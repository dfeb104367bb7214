/*
 * Keeps the PSI/SI state of one input and hands its programs to outputs. Packets on subscribed
 * PIDs go to one PsisiParser per PID, each built with this mux, and completed tables come back
 * through sectionNotify, which checks the PID and dispatches by section type. PAT sections decide
 * which PMT and NIT PIDs are parsed and which program records exist. PMTs and SDT service entries
 * fill ProgramInformation records that updatePmt pushes to the OutputMux objects registered for
 * the program. PMT and SDT are refused until every PAT section is held with one version, and tick
 * flags an input whose PAT stops. One recursive mutex guards everything, because a delivery
 * re-enters the mux while holding it.
 */
#include "inputmux.h"

#include <glog/logging.h>

#include <algorithm>
#include <climits>
#include <stdexcept>

#include "dvb/dvblog.h"
#include "loglimit.h"
#include "net/linux_pf_packet/ethlinuxif.h"
#include "orm/attributenames.h"
#include "outputmux.h"
#include "utils.h"

namespace {

constexpr int PAT_PID = 0x00;
constexpr int NIT_PID = 0x10;
constexpr int SDT_PID = 0x11;
constexpr int NULL_PID = 0x1FFF;
// One flag per 13-bit PID value for the wanted table in subscribeTablePids.
constexpr int PID_COUNT = 0x2000;
// tick raises the alarm only when more than this has passed since the last PAT section; exactly
// 2000 ms does not.
constexpr long PAT_TIMEOUT_MS = 2000;

// A section numbered beyond its own last_section_number has no record to go into.
void checkSectionNumber(const Section& s) {
    if (s.section_number > s.last_section_number) {
        throw std::invalid_argument(utils::string_format("section_number %d > last_section_number %d",
                                                         s.section_number, s.last_section_number));
    }
}

// The PAT and SDT PIDs are parsed for as long as the input runs. A PAT that names one of them
// as a PMT or network PID must not make us replace their parser: the PAT parser is the caller
// when the PAT is taken over, and the tables found there are decoded by table_id anyway.
bool alwaysParsed(int pid) {
    return pid == PAT_PID || pid == SDT_PID;
}

// A PID that a PAT may send us to for a PMT or a NIT: not one of the PIDs above, and not the
// null PID, whose stuffing packets we would otherwise copy and parse by the thousand.
bool tablePid(int pid) {
    return pid >= 0 && pid < NULL_PID && !alwaysParsed(pid);
}

// The program number that a name made of decimal digits only gives (as a management
// application that configures by program number writes it); 0 for any other text, so that a
// service called "3 Rivers TV" is never taken for program 3.
int numberOnly(const std::string& text) {
    // Example: "0012" gives 12, while "" and "3 Rivers TV" give 0. A digit string beyond INT_MAX
    // gives 0 as soon as the running value exceeds it.
    if (text.empty()) {
        return 0;
    }
    long n = 0;
    for (char c : text) {
        if (c < '0' || c > '9') {
            return 0;
        }
        n = n * 10 + (c - '0');
        if (n > INT_MAX) {
            return 0;
        }
    }
    return static_cast<int>(n);
}

}  // namespace

// The PAT timeout counts from construction, so an input that never delivers a PAT raises the alarm
// on the first tick after two seconds.
InputMux::InputMux(unsigned sid_)
    : sid(sid_), last_pat_time(std::chrono::steady_clock::now()), clock(&std::chrono::steady_clock::now) {}

InputMux::~InputMux() {
    // Removes every parser, and with it the PID routing set up for this sid.
    stop();
    DVB_LOG(INFO) << this << " destroyed :(";
}

std::ostream& operator<<(std::ostream& os, const InputMux& mux) {
    return os << "IM " << mux.sid;
}

// Lets log lines that stream `this` print "IM <sid>"; the pointer is dereferenced, so it must not
// be null.
std::ostream& operator<<(std::ostream& os, const InputMux* mux) {
    return os << *mux;
}

void InputMux::setTableObserver(std::function<void(const Section&)> observer) {
    std::lock_guard<std::recursive_mutex> guard(lock);
    table_observer = std::move(observer);
}

// Called only after a table was taken. A table ignored as unchanged, or refused, never reaches the
// observer.
void InputMux::observe(const Section& table) {
    if (table_observer) {
        table_observer(table);
    }
}

void InputMux::setClock(Clock clock_) {
    std::lock_guard<std::recursive_mutex> guard(lock);
    clock = std::move(clock_);
    // The timer restarts on the new clock, so the next tick does not subtract a time taken from
    // the old one.
    last_pat_time = clock();
}

bool InputMux::limitReached(unsigned& count) {
    // Post-increment means this is true on the 1st, 101st, 201st and later calls, so each limit
    // warning is logged once per hundred occurrences.
    return count++ % 100 == 0;
}

void InputMux::restart() {
    std::lock_guard<std::recursive_mutex> guard(lock);
    stop();
    // stop leaves no records or parsers. The PAT parser returns first and the timer is reset, so
    // the empty state does not raise the alarm at once.
    setPsisiHandlerChain(PAT_PID);
    last_pat_time = clock();
    alarm.clear();
    setPsisiHandlerChain(SDT_PID);
    DVB_LOG(INFO) << this << " restarted";
}

void InputMux::stop() {
    std::lock_guard<std::recursive_mutex> guard(lock);
    // removeHandlerChain erases the entry, so the loop ends; during a delivery the parsers move to
    // retired rather than being destroyed.
    while (!parsers.empty()) {
        removeHandlerChain(parsers.begin()->first);
    }
    pats.clear();
    sdts.clear();
    nits.clear();
    programs.clear();
    DVB_LOG(INFO) << this << " stopped";
}

void InputMux::input(const TsPacket* packet) {
    std::lock_guard<std::recursive_mutex> guard(lock);
    if (packet != nullptr) {
        auto it = parsers.find(static_cast<int>(packet->pid()));
        if (it != parsers.end()) {
            // A copy: the table this packet completes may change the parser map, and may even
            // remove this very parser, which is then kept alive until its delivery returns.
            const PsisiParser::InputDelegate deliver = it->second.input;
            // Counts nested deliveries. Parsers retired while any delivery runs are freed only
            // when the outermost one returns.
            struct Delivery {
                InputMux& mux;
                explicit Delivery(InputMux& m) : mux(m) { ++mux.delivering; }
                ~Delivery() {
                    if (--mux.delivering == 0) {
                        mux.retired.clear();
                    }
                }
            } delivery(*this);
            deliver(packet);
        }
    } else {
        // A null packet only counts a heartbeat. It still reaches tick, so the PAT timeout is
        // checked even without packets.
        ++heartbeats;
    }
    tick();
}

bool InputMux::patComplete() const {
    if (pats.empty()) {
        return false;
    }
    for (const PatPayload& p : pats) {
        // A slot not yet filled, or sections caught midway through a version change, leave the PAT
        // incomplete.
        if (p.version < 0 || p.version != pats[0].version) {
            return false;
        }
    }
    return true;
}

void InputMux::tick() {
    std::lock_guard<std::recursive_mutex> guard(lock);
    const bool complete = patComplete();
    // While the PAT stays complete and section 0 holds pat_lost_version, further ticks stop here.
    if (complete && pats[0].version == pat_lost_version) {
        return;
    }
    const long ms = static_cast<long>(
        std::chrono::duration_cast<std::chrono::milliseconds>(clock() - last_pat_time).count());
    if (ms <= PAT_TIMEOUT_MS) {
        return;
    }
    // Logged and set once. The alarm stays until notifyPat takes a changed section or restart
    // clears it.
    if (alarm.empty()) {
        LOG(ERROR) << this << " no PAT for " << ms;
        alarm = pat_alarm_text;
    }
    if (complete) {
        // The next section 0 with a different version passes notifyPat's unchanged-version check,
        // which is where the alarm is cleared.
        pats[0].version = pat_lost_version;
    }
}

bool InputMux::carriedOn(const Section& table, int pid) const {
    switch (table.getSectionType()) {
        case ST_PAT:
            return pid == PAT_PID;
        case ST_SDT:
            return pid == SDT_PID;
        case ST_NIT:
            // A NIT is accepted on 0x10 or on any network PID a PAT section names, never on the
            // PAT, SDT or null PID.
            if (!tablePid(pid)) {
                return false;
            }
            if (pid == NIT_PID) {
                return true;
            }
            for (const PatPayload& record : pats) {
                if (record.nid_pid == pid) {
                    return true;
                }
            }
            return false;
        case ST_PMT: {
            if (!tablePid(pid)) {
                return false;
            }
            // Where the PAT has the program, only that PID will do; a program the PAT does not
            // list (yet) may come on any of its PMT PIDs and is refused as unknown later on.
            const int program = static_cast<const PMT&>(table).program_number;
            // Example: if program 5 is listed on 0x1005, its PMT is refused on 0x1006 even when
            // 0x1006 is another program's PMT PID.
            bool listed = false;
            for (const PatPayload& record : pats) {
                auto it = record.programs.find(program);
                if (it != record.programs.end()) {
                    if (it->second == pid) {
                        return true;
                    }
                    listed = true;
                }
            }
            if (listed) {
                return false;
            }
            for (const PatPayload& record : pats) {
                for (const auto& entry : record.programs) {
                    if (entry.second == pid) {
                        return true;
                    }
                }
            }
            return false;
        }
        // Other section types pass on any PID and are then ignored by the dispatch below.
        default:
            return true;
    }
}

void InputMux::sectionNotify(const std::unique_ptr<Section>& section, int pid) {
    std::lock_guard<std::recursive_mutex> guard(lock);
    if (!carriedOn(*section, pid)) {
        ++wrong_pid_sections;
        throw std::invalid_argument(
            utils::string_format("table_id 0x%02x does not belong on this PID", section->table_id));
    }
    switch (section->getSectionType()) {
        case ST_PAT:
            notifyPat(static_cast<const PAT&>(*section));
            break;
        case ST_PMT:
            notifyPmt(static_cast<const PMT&>(*section));
            break;
        case ST_NIT:
            notifyNit(static_cast<const NIT&>(*section));
            break;
        case ST_SDT:
            notifySdt(static_cast<const SDT&>(*section));
            break;
        default:
            break;
    }
}

void InputMux::setPsisiHandlerChain(int pid) {
    std::lock_guard<std::recursive_mutex> guard(lock);
    // Installing twice is a no-op, so a parser already on the PID keeps its state.
    if (parsers.count(pid) != 0) {
        return;
    }
    PidParserEntry& entry = parsers[pid];
    entry.pid = pid;
    entry.parser = std::make_unique<PsisiParser>(static_cast<unsigned>(pid), this);
    entry.input = entry.parser->getInputDelegate();
    EthLinuxIf::getInstance().setPidAction(sid, pid, EthLinuxIf::MUXER_TARGET);
    DVB_LOG(INFO) << "PSISI parser installed for PID " << pid;
}

void InputMux::removeHandlerChain(int pid) {
    std::lock_guard<std::recursive_mutex> guard(lock);
    auto it = parsers.find(pid);
    if (it == parsers.end()) {
        return;
    }
    // The parser moves into retired instead of dying with the map entry, because the delegate
    // being run may belong to it.
    EthLinuxIf::getInstance().clearPidAction(sid, pid, EthLinuxIf::MUXER_TARGET);
    if (delivering > 0) {
        retired.push_back(std::move(it->second.parser));
    }
    parsers.erase(it);
    DVB_LOG(INFO) << this << " PSISI parser removed for PID " << pid;
}

void InputMux::subscribeTablePids(const std::vector<int>& restarted) {
    // tablePid filters out 0, 0x11, 0x1FFF and out-of-range values before a flag is indexed; the
    // list holds each PID once.
    std::vector<bool> wanted(PID_COUNT, false);
    std::vector<int> pids;
    auto want = [&](int pid) {
        if (tablePid(pid) && !wanted[static_cast<size_t>(pid)]) {
            wanted[static_cast<size_t>(pid)] = true;
            pids.push_back(pid);
        }
    };
    for (const PatPayload& record : pats) {
        want(record.nid_pid);
        for (const auto& entry : record.programs) {
            want(entry.second);
        }
    }
    std::vector<int> unwanted;
    for (const auto& entry : parsers) {
        if (!alwaysParsed(entry.first) && !wanted[static_cast<size_t>(entry.first)]) {
            unwanted.push_back(entry.first);
        }
    }
    // Parsers for PIDs that no section names any more are removed first, then the missing ones are
    // installed. The PAT and SDT parsers are never removed here.
    for (int pid : unwanted) {
        removeHandlerChain(pid);
    }
    for (int pid : pids) {
        setPsisiHandlerChain(pid);
    }
    // Never PID 0 or 0x11: the PAT parser may be the one delivering right now.
    for (int pid : restarted) {
        auto it = parsers.find(pid);
        if (tablePid(pid) && it != parsers.end()) {
            it->second.parser->reset();
        }
    }
}

ProgramInformation& InputMux::programRecord(int program) {
    // notifySdt also calls this for programs that have an output but that the PAT has not listed.
    auto [it, created] = programs.try_emplace(program);
    if (created) {
        it->second.sid = sid;
        it->second.program_number = program;
    }
    return it->second;
}

bool InputMux::listedElsewhere(int program, const PatPayload& except, size_t sections) const {
    // Only the first `sections` sections count, so resizePat can ask about the sections that
    // survive the cut.
    for (size_t i = 0; i < sections && i < pats.size(); ++i) {
        if (&pats[i] != &except && pats[i].programs.count(program) != 0) {
            return true;
        }
    }
    return false;
}

bool InputMux::patLists(int program) const {
    for (const PatPayload& record : pats) {
        if (record.programs.count(program) != 0) {
            return true;
        }
    }
    return false;
}

void InputMux::dropProgram(int program, int pmt_pid) {
    DVB_LOG(INFO) << this << " program " << program << " PMT PID " << pmt_pid << " not found in new PAT";
    // The null output matches the first registration for the program, and only that one is
    // removed.
    removeOutputMuxForProgram(program, nullptr);
    programs.erase(program);
}

void InputMux::resizePat(size_t count) {
    // Sections beyond the new last one are gone, and their programs with them.
    for (size_t i = count; i < pats.size(); ++i) {
        for (const auto& [program, pmt_pid] : pats[i].programs) {
            if (!listedElsewhere(program, pats[i], count)) {
                dropProgram(program, pmt_pid);
            }
        }
    }
    pats.resize(count);
}

void InputMux::notifyPat(const PAT& pat) {
    checkSectionNumber(pat);
    // Any PAT section past the number check restarts the timeout, even one ignored below.
    last_pat_time = clock();
    if (pat.section_number >= MAX_SECTIONS) {
        if (limitReached(section_limit_warnings)) {
            DVB_LOG(WARNING) << this << " "
                             << utils::string_format("PAT section %d ignored: only %d sections are kept",
                                                     pat.section_number, MAX_SECTIONS);
        }
        return;
    }
    const size_t sections = static_cast<size_t>(std::min(pat.last_section_number + 1, MAX_SECTIONS));
    const bool shrinking = pats.size() > sections;
    resizePat(sections);
    PatPayload& old = pats[pat.section_number];
    const PatPayload& fresh = pat.payload;
    if (old.version >= 0 && old.version == fresh.version) {
        // An unchanged section that arrives with fewer sections than before still has to release
        // the parsers that only the cut sections named.
        if (shrinking) {
            subscribeTablePids({});
        }
        return;
    }
    DVB_LOG(INFO) << this
                  << utils::string_format(" PAT section %d/%d, version %d -> %d", pat.section_number,
                                          pat.last_section_number, old.version, fresh.version)
                  << "\n"
                  << pat.toFancyString();
    alarm.clear();

    // This only logs; subscribeTablePids at the end installs the parser.
    if (tablePid(fresh.nid_pid)) {
        DVB_LOG(INFO) << this << " installed NIT handler for PID " << fresh.nid_pid;
    }

    // The section's programs within what the input may hold: those it already had first.
    size_t held = 0;
    for (const PatPayload& record : pats) {
        if (&record != &old) {
            held += record.programs.size();
        }
    }
    // Example: with held at MAX_PROGRAMS - 2 and a section of five programs, one already held,
    // budget is 2. The held program stays, one new program is taken and three are ignored.
    const size_t budget = held < MAX_PROGRAMS ? MAX_PROGRAMS - held : 0;
    PatPayload taken;
    taken.version = fresh.version;
    taken.transport_stream_id = fresh.transport_stream_id;
    taken.nid_pid = fresh.nid_pid;
    for (const auto& entry : fresh.programs) {
        if (taken.programs.size() < budget && old.programs.count(entry.first) != 0) {
            taken.programs.insert(entry);
        }
    }
    for (const auto& entry : fresh.programs) {
        if (taken.programs.size() < budget && old.programs.count(entry.first) == 0) {
            taken.programs.insert(entry);
        }
    }
    if (taken.programs.size() < fresh.programs.size()) {
        if (limitReached(program_limit_warnings)) {
            DVB_LOG(WARNING) << this << " "
                             << utils::string_format(
                                    "PAT section %d: %zu programs ignored, an input holds %zu",
                                    pat.section_number, fresh.programs.size() - taken.programs.size(),
                                    MAX_PROGRAMS);
        }
    }

    std::vector<int> restarted;
    for (const auto& [program, pmt_pid] : old.programs) {
        auto now = taken.programs.find(program);
        if (now == taken.programs.end()) {
            // pats.size() is already the new count, so a program that moved to another surviving
            // section is kept.
            if (!listedElsewhere(program, old, pats.size())) {
                dropProgram(program, pmt_pid);
            }
        } else if (now->second != pmt_pid) {
            DVB_LOG(INFO) << this << " program " << program << " PMT PID changed from " << pmt_pid << " to "
                          << now->second;
            // The new PMT PID's parser is reset in subscribeTablePids, and pmt_version -1 lets the
            // next PMT be taken even with the version already held.
            restarted.push_back(now->second);
            // The output keeps regenerating the PMT on the PID it started with.
            programRecord(program).pmt_version = -1;
        }
    }

    for (const auto& [program, pmt_pid] : taken.programs) {
        if (old.programs.count(program) != 0) {
            continue;
        }
        DVB_LOG(INFO) << this << " new program " << program << " PMT PID " << pmt_pid;
        ProgramInformation& record = programRecord(program);
        record.pmt_pid = pmt_pid;
        record.program_number = program;
        record.sid = sid;
        // New programs' PMT PIDs also go through the reset in subscribeTablePids.
        restarted.push_back(pmt_pid);
    }

    // Stored only after both loops, which compare old against taken. subscribeTablePids then reads
    // the updated sections.
    old = std::move(taken);
    subscribeTablePids(restarted);
    observe(pat);
}

void InputMux::notifyPmt(const PMT& pmt) {
    const int program = pmt.program_number;
    // Refused by exception until the PAT is complete and one of its sections lists the program.
    if (!patComplete() || !patLists(program)) {
        VLOG(1) << this << utils::string_format(" program %d not defined in PAT", program);
        throw std::invalid_argument("PMT before PAT");
    }
    auto it = programs.find(program);
    // A pmt_version of -1, set on a PMT PID change, never matches here.
    if (it != programs.end() && it->second.pmt_version == pmt.version) {
        return;
    }
    // This program's current streams are not counted, since the PMT replaces them. Beyond
    // MAX_STREAMS the record stays as it was and the caller gets an exception.
    size_t held = 0;
    for (const auto& entry : programs) {
        if (entry.first != program) {
            held += entry.second.streams.size();
        }
    }
    if (held + pmt.streams.size() > MAX_STREAMS) {
        if (limitReached(stream_limit_warnings)) {
            DVB_LOG(WARNING) << this << " "
                             << utils::string_format(
                                    "PMT of program %d ignored: %zu streams, an input holds %zu", program,
                                    pmt.streams.size(), MAX_STREAMS);
        }
        throw std::invalid_argument("PMT beyond the streams an input holds");
    }
    DVB_LOG(INFO) << this
                  << utils::string_format(" PMT section %d/%d, version %d -> %d for program %d",
                                          pmt.section_number, pmt.last_section_number,
                                          it != programs.end() ? it->second.pmt_version : -1, pmt.version,
                                          program)
                  << "\n"
                  << pmt.toFancyString();
    ProgramInformation& record = programRecord(program);
    record.takePmt(pmt);
    updatePmt(record);
    observe(pmt);
}

void InputMux::updatePmt(const ProgramInformation& record) {
    // The outputs are told one after the other from a list taken first, and each only while it
    // is still registered: a notification must not be able to pull the registrations away
    // under the loop.
    const int program = record.program_number;
    std::vector<OutputMux*> targets;
    auto range = outputs.equal_range(program);
    for (auto it = range.first; it != range.second; ++it) {
        targets.push_back(it->second);
    }
    for (OutputMux* out : targets) {
        bool registered = false;
        range = outputs.equal_range(program);
        for (auto it = range.first; it != range.second && !registered; ++it) {
            registered = it->second == out;
        }
        if (registered) {
            out->updateProgramInformation(record);
        }
    }
}

void InputMux::notifySdt(const SDT& sdt) {
    if (!patComplete()) {
        throw std::invalid_argument("SDT before PAT");
    }
    // Compared with section 0's transport_stream_id. An SDT for another id leaves all state
    // untouched.
    if (sdt.payload.transport_stream_id != pats[0].transport_stream_id) {
        // Every repetition of such an SDT comes here.
        static LogLimit lines;
        // The limiter is a function-level static, so every input shares it.
        if (lines.due()) {
            DVB_LOG(WARNING) << this
                             << utils::string_format(" sdt_actual transport_stream_id %d differ from PAT %d",
                                                     sdt.payload.transport_stream_id,
                                                     pats[0].transport_stream_id);
        }
        return;
    }
    // Checked after the transport stream test, so a foreign SDT with a bad section number is
    // dropped without an exception.
    checkSectionNumber(sdt);
    if (sdt.section_number >= MAX_SECTIONS) {
        if (limitReached(section_limit_warnings)) {
            DVB_LOG(WARNING) << this << " "
                             << utils::string_format("SDT section %d ignored: only %d sections are kept",
                                                     sdt.section_number, MAX_SECTIONS);
        }
        return;
    }
    sdts.resize(std::min(sdt.last_section_number + 1, MAX_SECTIONS));
    SdtPayload& old = sdts[sdt.section_number];
    if (old.version == sdt.payload.version) {
        return;
    }
    DVB_LOG(INFO) << this
                  << utils::string_format(" SDT section %d/%d, version %d -> %d", sdt.section_number,
                                          sdt.last_section_number, old.version, sdt.payload.version)
                  << "\n"
                  << sdt.toFancyString();
    old = sdt.payload;

    for (const auto& [service_id, service] : sdt.payload.services) {
        const bool known = programs.count(service_id) != 0;
        const bool carried = outputs.count(service_id) != 0;
        // A service is skipped unless it has a program record or an output is waiting on its id;
        // for the latter, a record is created here.
        if (!known && !carried) {
            continue;
        }
        ProgramInformation& record = programRecord(service_id);
        // A new version of the table that leaves this service as it was changes nothing for it.
        if (record.service_version >= 0 && record.service_spare == service.spare &&
            record.service_attributes == service.attributes) {
            record.service_version = service.version;
            continue;
        }
        record.service_version = service.version;
        record.service_spare = service.spare;
        record.service_attributes = service.attributes;
        // Only a changed service is pushed. Example: a new SDT version that renames service 2
        // alone sends program 2 and nothing else.
        updatePmt(record);
    }
    observe(sdt);
}

void InputMux::notifyNit(const NIT& nit) {
    checkSectionNumber(nit);
    if (nit.section_number >= MAX_SECTIONS) {
        if (limitReached(section_limit_warnings)) {
            DVB_LOG(WARNING) << this << " "
                             << utils::string_format("NIT section %d ignored: only %d sections are kept",
                                                     nit.section_number, MAX_SECTIONS);
        }
        return;
    }
    // Nothing in this file reads the stored NIT sections apart from clearing them; the table
    // observer gets each new one.
    nits.resize(std::min(nit.last_section_number + 1, MAX_SECTIONS));
    NitPayload& old = nits[nit.section_number];
    if (old.version >= 0 && old.version == nit.payload.version) {
        return;
    }
    DVB_LOG(INFO) << this
                  << utils::string_format(" NIT section %d/%d, version %d -> %d", nit.section_number,
                                          nit.last_section_number, old.version, nit.payload.version)
                  << "\n"
                  << nit.toFancyString();
    old = nit.payload;
    observe(nit);
}

void InputMux::setOutputMuxForProgram(int program, OutputMux* out) {
    std::lock_guard<std::recursive_mutex> guard(lock);
    // A multimap, so several outputs can carry one program.
    outputs.emplace(program, out);
    // The output gets the current record right away, possibly an empty one created here before the
    // PAT lists the program.
    out->updateProgramInformation(programRecord(program));
}

void InputMux::removeOutputMuxForProgram(int program, const OutputMux* out) {
    std::lock_guard<std::recursive_mutex> guard(lock);
    auto range = outputs.equal_range(program);
    for (auto it = range.first; it != range.second; ++it) {
        // Erases at most one registration, the first that matches; nullptr matches any.
        if (out == nullptr || it->second == out) {
            outputs.erase(it);
            return;
        }
    }
}

bool InputMux::isProgramConsistent(int program) {
    if (!patComplete()) {
        return false;
    }
    auto it = programs.find(program);
    return it != programs.end() && it->second.pmt_version >= 0;
}

int InputMux::getProgramNumberForPid(int pid) {
    // Returns the first program in the map's order whose taken PMT lists the PID. Takes no lock of
    // its own.
    for (const auto& [program, record] : programs) {
        if (record.pmt_version >= 0 && record.streams.count(pid) != 0) {
            return program;
        }
    }
    return -1;
}

int InputMux::getProgramNumberForName(const std::string& name) {
    std::lock_guard<std::recursive_mutex> guard(lock);
    // SDT names come first. A name match on a program with no PMT yet keeps searching.
    for (const auto& [program, record] : programs) {
        if (record.service_version < 0) {
            continue;
        }
        auto it = record.service_attributes.find(SERVICE_NAME);
        if (it == record.service_attributes.end()) {
            continue;
        }
        if (it->second.get<std::string>() == name && isProgramConsistent(program)) {
            return program;
        }
    }
    // Example: "12" finds program 12 when no service is called "12" and program 12's PMT is in.
    const int number = numberOnly(name);
    if (number != 0) {
        VLOG(1) << this << " \"" << name << "\" not in SDT, try as program number " << number;
        if (isProgramConsistent(number)) {
            return number;
        }
    }
    return -1;
}

std::string InputMux::getElementaryStreamTypeDescription(int pid) {
    std::lock_guard<std::recursive_mutex> guard(lock);
    const int program = getProgramNumberForPid(pid);
    if (program < 0) {
        return "";
    }
    // at() finds both, since getProgramNumberForPid just found the PID in that program.
    const PmtEsPayload& es = programs.at(program).streams.at(pid);
    std::string text;
    auto type = pmt_stream_type_description.find(es.stream_type);
    if (type != pmt_stream_type_description.end()) {
        text = type->second;
    }
    // For stream_type 0x06, a string AC3_TYPE attribute replaces the table text; without one, a
    // subtitle stream reads "Subtitle".
    if (es.stream_type == 0x06) {
        auto ac3 = es.attributes.find(AC3_TYPE);
        if (ac3 != es.attributes.end() && ac3->second.is<std::string>()) {
            text = ac3->second.get<std::string>();
        } else if (es.es_class == ES_SUBTITLE) {
            text = "Subtitle";
        }
    }
    auto language = es.attributes.find(ISO_639_LANGUAGE_CODE);
    // Example: a subtitle stream tagged deu gives "Subtitle, deu". A type with no description
    // stays "", language or not.
    if (language != es.attributes.end() && !text.empty()) {
        text += ", " + language->second.toString();
    }
    return text;
}
