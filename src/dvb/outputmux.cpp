/*
 * Builds the tables and the routing of one output multiplexer, which carries at most one program
 * at a time. Programs are added per input (sid and program number) and given a free output number.
 * updateProgramInformation keeps each record in step with its input, and activateProgram puts one
 * record on air. Its PAT, SDT and PMT go to per-PID generators, which output hands to the transmit
 * thread, and its PIDs are routed through the engine. With a stable identity every candidate airs
 * under one program number and PMT PID, with its PIDs mapped against a reference candidate;
 * otherwise the program airs under its output number with its input's PMT PID. The entry points
 * take the recursive lock, and the helpers they call rely on it.
 */
#include "outputmux.h"

#include <glog/logging.h>

#include <limits>
#include <set>

#include "dvb/dvblog.h"
#include "dvb/psisi/pmt.h"
#include "net/linux_pf_packet/ethlinuxif.h"
#include "orm/attributenames.h"
#include "utils.h"

namespace {

// Output program numbers run from 1 to 65535; 0 is never given, because PAT entry 0 names the
// network PID.
constexpr int MAX_PROGRAM_NUMBER = 65535;
// Service type written for a program whose attributes carry none.
constexpr int DEFAULT_SERVICE_TYPE = 22;
// Provider name written into every service, replacing whatever the input gave.
const char* const PROVIDER = "Tavrel";

// A PMT PID that the output can carry: not the PAT or SDT PID (their generators live there)
// and not the null PID.
bool usablePmtPid(int pid) {
    // E.g. 0x100 passes while 0 and 0x1FFF fail. Reserved PIDs below 0x20, other than the two
    // table PIDs, pass here; setStableIdentity adds a floor of 0x20.
    return pid > 0 && pid < 0x1FFF && pid != OutputMux::PAT_PID && pid != OutputMux::SDT_PID;
}

// What the output takes from the input for a program on air: its elementary streams and its PCR
// PID, which may carry no elementary stream (PCR-only packets on a PID of their own) or one that
// the stream selection left out. A PCR on a PID the output generates a table on (or a reserved
// one) is not taken: the input's table packets would collide with the regenerated ones.
std::set<int> routedPids(const ProgramInformation& r) {
    // A set, so a PCR PID that is also an elementary stream counts once: streams 0x101 and 0x102
    // with PCR 0x101 give two PIDs, and with PCR 0x1FF they give three.
    std::set<int> pids;
    for (const auto& entry : r.out_streams) {
        pids.insert(entry.first);
    }
    if (r.out_pcr_pid >= 0x20 && r.out_pcr_pid < 0x1FFF && r.out_pcr_pid != r.pmt_pid) {
        pids.insert(r.out_pcr_pid);
    }
    return pids;
}

bool sameStreams(const std::unordered_map<int, PmtEsPayload>& a,
                 const std::unordered_map<int, PmtEsPayload>& b) {
    // Streams are matched by PID. Type, raw bytes, loop position and attributes must all agree, so
    // a reordered ES loop counts as a change.
    if (a.size() != b.size()) {
        return false;
    }
    for (const auto& [pid, es] : a) {
        auto it = b.find(pid);
        if (it == b.end() || it->second.stream_type != es.stream_type || it->second.raw != es.raw ||
            it->second.loop_index != es.loop_index || it->second.attributes != es.attributes) {
            return false;
        }
    }
    return true;
}

// Whether the output PMT of `a` and `b` say the same to a receiver.
bool samePmt(const ProgramInformation& a, const ProgramInformation& b) {
    // Only these output fields are compared; records that differ only in other fields count as the
    // same PMT.
    return a.out_pcr_pid == b.out_pcr_pid && a.out_program_number == b.out_program_number &&
           a.out_program_info == b.out_program_info && a.out_attributes == b.out_attributes &&
           sameStreams(a.out_streams, b.out_streams);
}

// The streams of `r` that its stream selection carries.
std::unordered_map<int, PmtEsPayload> selectedStreams(const ProgramInformation& r) {
    std::unordered_map<int, PmtEsPayload> carried;
    // A class with no selection keeps all of its streams, and a selected class keeps only the
    // chosen PID. E.g. audio on 0x102 and 0x103 with audio selected as 0x103 keeps 0x103 and every
    // video stream.
    for (const auto& [pid, es] : r.streams) {
        auto selected = r.es_selection.find(es.es_class);
        if (selected == r.es_selection.end() || selected->second == pid) {
            carried.emplace(pid, es);
        }
    }
    return carried;
}

bool samePat(const PatPayload& a, const PatPayload& b) {
    // The version is not compared.
    return a.programs == b.programs;
}

}  // namespace

OutputMux::OutputMux(unsigned sid_) : sid(sid_) {}

OutputMux::~OutputMux() {
    // The routes of the program on air are withdrawn, so the engine no longer sends its PIDs to
    // this output.
    std::lock_guard<std::recursive_mutex> guard(lock);
    if (active != -1) {
        clearEsRouting(active);
    }
    // The ring outlives the multiplexer: an output made again on it starts without a map.
    if (rewrite_on) {
        EthLinuxIf::getInstance().setOutputRewrite(sid, false);
        EthLinuxIf::getInstance().clearOutputPidMap(sid);
    }
}

std::ostream& operator<<(std::ostream& os, const OutputMux& mux) {
    return os << utils::string_format("OM %u", mux.sid);
}

std::ostream& operator<<(std::ostream& os, const OutputMux* mux) {
    return os << *mux;
}

PsisiGenerator& OutputMux::generator(int pid) {
    // A generator is created on first use. On a PID that had one before, it resumes from the
    // continuation stored when the old one was retired. The stored entry stays, so a later
    // re-creation on that PID resumes from it as well, unless a newer retirement replaced it.
    std::unique_ptr<PsisiGenerator>& g = generators[pid];
    if (!g) {
        g = std::make_unique<PsisiGenerator>(pid, sid);
        auto before = retired_generators.find(pid);
        if (before != retired_generators.end()) {
            g->continueFrom(before->second);
        }
    }
    return *g;
}

void OutputMux::sendPat() {
    auto p = std::make_unique<PAT>(ST_PAT);
    // A copy of the current payload: later edits of pat reach the output only through another
    // sendPat.
    p->payload = pat;
    generator(PAT_PID).setEncodedTable(std::unique_ptr<Section>(std::move(p)));
}

void OutputMux::sendSdt() {
    auto s = std::make_unique<SDT>(ST_SDT);
    s->payload = sdt;
    generator(SDT_PID).setEncodedTable(std::unique_ptr<Section>(std::move(s)));
}

void OutputMux::sendPatAndSdt() {
    sendPat();
    sendSdt();
}

int OutputMux::init() {
    std::lock_guard<std::recursive_mutex> guard(lock);
    // Versions start at 0, and the tables go out at once, even with no program on air.
    pat.version = 0;
    sdt.version = 0;
    sendPatAndSdt();
    if (stable()) {
        EthLinuxIf& engine = EthLinuxIf::getInstance();
        // A PID map left on the engine for this sid is dropped before rewriting is turned on;
        // rewrite_on tells the destructor to undo both.
        engine.clearOutputPidMap(sid);
        engine.setOutputRewrite(sid, true);
        rewrite_on = true;
    }
    return 0;
}

const StreamProgram* OutputMux::candidateFor(int program) const {
    // addProgram gives each mapping its own output number, so at most one entry matches. The
    // pointer points into input_to_output and lasts only until that map changes.
    for (const auto& [sp, n] : input_to_output) {
        if (n == program) {
            return &sp;
        }
    }
    return nullptr;
}

int OutputMux::getProgramForInput(const StreamProgram& sp) {
    std::lock_guard<std::recursive_mutex> guard(lock);
    auto it = input_to_output.find(sp);
    return it == input_to_output.end() ? -1 : it->second;
}

int OutputMux::addProgram(const StreamProgram& sp) {
    std::lock_guard<std::recursive_mutex> guard(lock);
    // An input program that is already mapped is refused with -1 instead of getting a second
    // number.
    auto it = input_to_output.find(sp);
    if (it != input_to_output.end()) {
        VLOG(2) << this << " " << sp << " already muxed to program " << it->second;
        return -1;
    }
    if (programs.size() >= MAX_PROGRAMS) {
        LOG(WARNING) << this << " maximum number of programs reached";
        return -1;
    }
    int n = sp.program_number;
    // Probes upward from the input's own number: input program 5 with 5 and 6 taken gets 7. Input
    // program 0 stays 0 and is refused below, and so is a probe that reaches 65535 when 65535 is
    // taken.
    while (programs.count(n) != 0 && n < MAX_PROGRAM_NUMBER) {
        ++n;
    }
    if (programs.count(n) != 0 || n < 1 || n > MAX_PROGRAM_NUMBER) {
        LOG(WARNING) << this << " no free program number for " << sp;
        return -1;
    }
    LOG(INFO) << this << " add program " << sp << " as program " << n;
    // Only the input sid is set here; the rest of the record comes with updateProgramInformation.
    programs[n].sid = sp.sid;
    input_to_output[sp] = n;
    return n;
}

int OutputMux::updateProgramInformation(const ProgramInformation& info) {
    std::lock_guard<std::recursive_mutex> guard(lock);
    const StreamProgram sp{info.sid, info.program_number};
    auto it = input_to_output.find(sp);
    // An input that was never added also returns 0 and is only logged.
    if (it == input_to_output.end()) {
        LOG(WARNING) << this << " updateProgramInformation called for non-registered input " << sp;
        return 0;
    }
    const int n = it->second;
    DVB_LOG(INFO) << this << " update " << sp << " -> " << n;
    ProgramInformation& r = programs[n];
    // A PCR PID that followed the input follows it further; one configured apart stays.
    if (r.pcr_pid_selected == -1 || r.pcr_pid_selected == r.pcr_pid) {
        r.pcr_pid_selected = info.pcr_pid;
    }
    r.takeInputSide(info);

    if (r.service_attributes.count(SERVICE_TYPE) == 0) {
        r.service_attributes[SERVICE_TYPE] = DEFAULT_SERVICE_TYPE;
    }
    if (r.service_attributes.count(SERVICE_NAME) == 0) {
        // E.g. output sid 300 gives "Program 45" (300 % 256 + 1).
        r.service_attributes[SERVICE_NAME] =
            utils::string_format("Program %d", static_cast<int>(sid % 256 + 1));
    }
    r.service_attributes[PROVIDER_NAME] = PROVIDER;

    // The program on air is aired again with switching set, so its tables and routes follow the
    // new input data.
    if (n == active) {
        activateProgram(sp, true);
    }
    return 0;
}

int OutputMux::updateProgramAttributes(const StreamProgram& sp, const RemuxProperties& properties) {
    std::lock_guard<std::recursive_mutex> guard(lock);
    auto it = input_to_output.find(sp);
    if (it == input_to_output.end()) {
        LOG(WARNING) << this << " updateProgramAttributes(): nonexisting program " << sp;
        return -1;
    }
    const int n = it->second;
    // Stored even when nothing changes, because reference() reads the priority from it.
    remux_properties[sp] = properties;
    bool changed = false;
    for (const auto& [name, value] : properties.attributes) {
        // Only these three attributes act here; a value of -1 returns that selection to its
        // default.
        if (name == AUDIO_STREAM_PID) {
            changed |= selectSingleElementaryStream(n, ES_AUDIO, value.get<int>());
        } else if (name == SUBTITLE_STREAM_PID) {
            changed |= selectSingleElementaryStream(n, ES_SUBTITLE, value.get<int>());
        } else if (name == PCR_SYNC) {
            changed |= setPcrPid(n, value.get<int>());
        }
    }
    if (changed && n == active) {
        activateProgram(sp, true);
    }
    // Returns the input's program number, not the output number n.
    return sp.program_number;
}

bool OutputMux::selectSingleElementaryStream(int program, EsClass es_class, int pid) {
    std::lock_guard<std::recursive_mutex> guard(lock);
    auto it = programs.find(program);
    if (it == programs.end()) {
        LOG(WARNING) << this << " selectSingleElementaryStream(): nonexisting program " << program;
        return true;
    }
    std::map<EsClass, int>& selection = it->second.es_selection;
    auto entry = selection.find(es_class);
    // -1 removes the selection so that every stream of the class is carried again. The result is
    // true only when the selection really changed.
    if (pid == -1) {
        if (entry == selection.end()) {
            return false;
        }
        selection.erase(entry);
        LOG(INFO) << this << " es type " << static_cast<int>(es_class) << " PID set to default";
        return true;
    }
    if (entry != selection.end() && entry->second == pid) {
        return false;
    }
    selection[es_class] = pid;
    LOG(INFO) << this << " es type " << static_cast<int>(es_class) << " PID set to " << pid;
    return true;
}

bool OutputMux::setPcrPid(int program, int pid) {
    std::lock_guard<std::recursive_mutex> guard(lock);
    auto it = programs.find(program);
    if (it == programs.end()) {
        LOG(WARNING) << this << " setPcrPid(): nonexisting program " << program;
        return false;
    }
    ProgramInformation& r = it->second;
    // -1 follows the input PCR: with pcr_pid 0x100, -1 selects 0x100 and returns false when 0x100
    // was already selected.
    const int chosen = pid == -1 ? r.pcr_pid : pid;
    if (r.pcr_pid_selected == chosen) {
        return false;
    }
    r.pcr_pid_selected = chosen;
    LOG(INFO) << this << " program " << program << " PCR pid set to " << chosen;
    return true;
}

void OutputMux::establishEsRouting(int program) {
    std::lock_guard<std::recursive_mutex> guard(lock);
    ProgramInformation& r = programs[program];
    EthLinuxIf& engine = EthLinuxIf::getInstance();
    // The PCR PID first: the transmit ring then knows of the switch before the new source's
    // first packet reaches it.
    engine.setPcrPid(sid, static_cast<unsigned>(r.out_pcr_pid));
    // Each PID is bound from the input's sid to this output's sid.
    for (int pid : routedPids(r)) {
        engine.setPidAction(r.sid, static_cast<unsigned>(pid), sid);
    }
}

void OutputMux::clearEsRouting(int program) {
    std::lock_guard<std::recursive_mutex> guard(lock);
    auto it = programs.find(program);
    if (it == programs.end()) {
        return;
    }
    EthLinuxIf& engine = EthLinuxIf::getInstance();
    // The PIDs come from the record as it is now, so this must run before the record's output
    // fields change.
    for (int pid : routedPids(it->second)) {
        engine.clearPidAction(it->second.sid, static_cast<unsigned>(pid), sid);
    }
}

void OutputMux::takeOffAir(int program, int next_pmt_pid) {
    auto listed = pat.programs.find(program);
    if (listed != pat.programs.end()) {
        LOG(INFO) << "delete PMT generator at PID " << listed->second;
        // The PMT generator stays when the next program's PMT uses the same PID, so its output
        // goes on. Otherwise it is retired and its continuation kept for a later generator on that
        // PID.
        if (listed->second != next_pmt_pid) {
            auto g = generators.find(listed->second);
            if (g != generators.end()) {
                retired_generators[listed->second] = g->second->continuation();
                generators.erase(g);
            }
        }
        pat.programs.erase(listed);
    }
    sdt.services.erase(program);
    clearEsRouting(program);
    auto it = programs.find(program);
    if (it != programs.end()) {
        it->second.out_version = -1;
    }
}

int OutputMux::activateProgram(const StreamProgram& sp, bool switching) {
    std::lock_guard<std::recursive_mutex> guard(lock);
    auto it = input_to_output.find(sp);
    if (it == input_to_output.end()) {
        LOG(WARNING) << this << " activateProgram(): nonexisting program " << sp;
        return -1;
    }
    const int n = it->second;
    // Without switching, activating the program that is already on air does nothing; with
    // switching, the program is aired again.
    if (!switching && active == n) {
        LOG(INFO) << this << " " << sp << " -> " << n << " already active";
        return n;
    }
    // With a stable identity, the same program is updated in place, and a different one first has
    // the current program's routes taken down.
    if (stable()) {
        if (active == n) {
            return putOnAirStable(n, false);
        }
        if (active != -1) {
            LOG(INFO) << this << " switch to " << sp << " -> " << n;
            takeOffAirStable(active);
            active = -1;
        } else {
            LOG(INFO) << this << " activate  " << sp << " -> " << n;
        }
        return putOnAirStable(n, true);
    }
    ProgramInformation& r = programs[n];
    // Same program and same PMT PID: only what changed is updated. A changed PMT PID falls through
    // to a full re-air, where takeOffAir removes the program's own old entry.
    if (switching && active == n) {
        auto listed = pat.programs.find(n);
        if (listed != pat.programs.end() && listed->second == r.pmt_pid) {
            refreshOnAir(n);
            return n;
        }
    }
    // Checked before anything is torn down, so a refused program leaves the current one on air.
    if (!usablePmtPid(r.pmt_pid)) {
        LOG(WARNING) << this << " " << sp << " -> " << n << " has no usable PMT PID (" << r.pmt_pid
                     << "), not activated";
        return -1;
    }
    if (!switching && active == -1) {
        LOG(INFO) << this << " activate  " << sp << " -> " << n;
    } else {
        LOG(INFO) << this << " switch to " << sp << " -> " << n;
        if (active != -1) {
            // Passing the new PMT PID lets takeOffAir keep the generator when both programs share
            // that PID.
            takeOffAir(active, r.pmt_pid);
        }
    }

    pat.programs[n] = r.pmt_pid;
    SdtServicePayload& service = sdt.services[n];
    service.version = r.service_version;
    service.spare = r.service_spare;
    service.attributes = r.service_attributes;

    // Fills the output side of the record before the routes and the PMT are built from it.
    putOnAir(r, n);
    // Before the routes: the ring must know of the new source before its first packet.
    EthLinuxIf::getInstance().newOutputSource(sid);
    establishEsRouting(n);

    // The generator on this PID may be the one that takeOffAir kept; it then just gets the new
    // table.
    generator(r.pmt_pid).setEncodedTable(std::unique_ptr<Section>(r.outputPmt()));

    sendPatAndSdt();
    active = n;
    return n;
}

bool OutputMux::setStableIdentity(int program_number, int pmt_pid) {
    std::lock_guard<std::recursive_mutex> guard(lock);
    // Only records the identity; nothing is aired again here.
    if (program_number < 1 || program_number > MAX_PROGRAM_NUMBER) {
        LOG(ERROR) << this << " output program number " << program_number << " refused (1-65535)";
        return false;
    }
    if (pmt_pid == -1) {
        pmt_pid = DEFAULT_STABLE_PMT_PID;
    }
    // E.g. 0x1F and 0x1FFF are refused, while 0x20 and 0x1FFE are accepted.
    if (!usablePmtPid(pmt_pid) || pmt_pid < 0x20) {
        LOG(ERROR) << this << " output PMT PID " << pmt_pid << " refused (32-8190)";
        return false;
    }
    stable_program = program_number;
    stable_pmt_pid = pmt_pid;
    LOG(INFO) << this << " stable identity: program " << program_number << ", PMT PID " << pmt_pid;
    return true;
}

// Among the candidates with a PMT (pmt_version >= 0), the lowest priority value wins, and a
// candidate without stored properties counts as 0. Priorities 2 and 1 pick the 1; two at priority
// 0 on outputs 3 and 7 pick 3. Null when no candidate has a PMT.
const ProgramInformation* OutputMux::reference() const {
    const ProgramInformation* best = nullptr;
    int best_priority = 0;
    int best_number = 0;
    for (const auto& [sp, n] : input_to_output) {
        auto record = programs.find(n);
        if (record == programs.end() || record->second.pmt_version < 0) {
            continue;
        }
        auto properties = remux_properties.find(sp);
        const int priority = properties == remux_properties.end() ? 0 : properties->second.priority;
        // Equal priorities fall to the lower output number, so that the choice does not depend on
        // the order of a hash table.
        if (best == nullptr || priority < best_priority || (priority == best_priority && n < best_number)) {
            best = &record->second;
            best_priority = priority;
            best_number = n;
        }
    }
    return best;
}

ComponentMap OutputMux::componentsOf(const ProgramInformation& r) const {
    // The record's selected streams and PCR are matched against those of the reference, and the
    // stable PMT PID is passed along. With no reference, the record is matched against itself.
    const ProgramInformation* ref = reference();
    if (ref == nullptr) {
        ref = &r;
    }
    return mapComponents(selectedStreams(*ref), ref->pcr_pid_selected, selectedStreams(r), r.pcr_pid_selected,
                         stable_pmt_pid);
}

std::string OutputMux::unmatchedComponents(int program) {
    std::lock_guard<std::recursive_mutex> guard(lock);
    auto it = programs.find(program);
    // Empty without a stable identity, for an unknown program, and before the program's PMT.
    if (!stable() || it == programs.end() || it->second.pmt_version < 0) {
        return "";
    }
    return componentsOf(it->second).unmatchedText(selectedStreams(it->second));
}

int OutputMux::putOnAirStable(int n, bool new_source) {
    ProgramInformation& r = programs[n];
    // Nothing goes on air before the program's PMT has been seen.
    if (r.pmt_version < 0) {
        LOG(WARNING) << this << " program " << n << " has no PMT yet, not activated";
        return -1;
    }
    EthLinuxIf& engine = EthLinuxIf::getInstance();
    const bool was_on_air = !new_source;
    // A new source starts from no routes, since takeOffAirStable already cleared the previous
    // program's routes; re-airing the same program diffs against its current routes.
    const std::set<int> routed_before = was_on_air ? routedPids(r) : std::set<int>();
    const int pcr_before = r.out_pcr_pid;

    const ComponentMap map = componentsOf(r);
    putOnAir(r, n);
    // The input side carries what is mapped; the PMT on air says it with the output's PIDs.
    ProgramInformation air = r;
    air.out_program_number = stable_program;
    air.out_streams.clear();
    const ProgramInformation* ref = reference();
    // Streams without a mapping are erased from the record itself, so they are neither routed nor
    // listed. Mapped streams enter the aired copy under their output PID.
    for (auto es = r.out_streams.begin(); es != r.out_streams.end();) {
        auto mapped = map.pids.find(es->first);
        if (mapped == map.pids.end()) {
            es = r.out_streams.erase(es);
            continue;
        }
        PmtEsPayload out = es->second;
        out.pid = mapped->second;
        // Bytes 1 and 2 of an ES loop entry hold 3 reserved bits and the 13-bit PID. Output PID
        // 0x1234 puts 0x12 under the kept reserved bits of byte 1 and 0x34 into byte 2.
        if (out.raw.size() >= 3) {
            out.raw[1] = static_cast<unsigned char>((out.raw[1] & 0xE0) | (mapped->second >> 8));
            out.raw[2] = static_cast<unsigned char>(mapped->second & 0xFF);
        }
        // The reference's order, so that equivalent candidates list their streams alike.
        if (ref != nullptr) {
            auto at = ref->streams.find(mapped->second);
            if (at != ref->streams.end()) {
                out.loop_index = at->second.loop_index;
            }
        }
        air.out_streams[mapped->second] = out;
        ++es;
    }
    air.out_pcr_pid = map.pcr_pid;
    if (!map.unmatched.empty()) {
        LOG(WARNING) << this << " program " << n << " leaves out " << map.unmatchedText(r.streams);
    }

    // Taken after the unmapped streams were erased, so only mapped PIDs are routed.
    const std::set<int> routed_after = routedPids(r);
    if (new_source) {
        // Told before the new routes exist: the ring must see the change of source before the
        // new source's first packet.
        engine.newOutputSource(sid);
    }
    // Each input PID is rewritten to its output PID on this output.
    for (const auto& [in_pid, out_pid] : map.pids) {
        engine.mapOutputPid(sid, in_pid, out_pid);
    }
    // The PCR PID is pushed only for a new source or when it changed; it is the input-side PCR,
    // not the mapped one.
    if (new_source || r.out_pcr_pid != pcr_before) {
        engine.setPcrPid(sid, static_cast<unsigned>(r.out_pcr_pid));
    }
    moveRoutes(r.sid, routed_before, routed_after);

    // The PMT is sent again only when what a receiver sees differs from the last PMT aired, so
    // switching between equivalent candidates leaves it alone.
    const bool pmt_changed = !stable_pmt_sent || !samePmt(air, stable_air);
    if (pmt_changed) {
        generator(stable_pmt_pid).setEncodedTable(std::unique_ptr<Section>(air.outputPmt()));
        stable_air = air;
        stable_pmt_sent = true;
    }
    // The PAT always lists only the stable program, on the stable PMT PID.
    PatPayload listed = pat;
    listed.programs.clear();
    listed.programs[stable_program] = stable_pmt_pid;
    const bool pat_changed = !samePat(listed, pat);
    if (pat_changed) {
        pat.programs = listed.programs;
        sendPat();
    }
    // The service comes from the reference when the reference's service_version is not negative,
    // and from the record otherwise. The version is not compared below.
    const ProgramInformation& described = ref != nullptr && ref->service_version >= 0 ? *ref : r;
    SdtServicePayload service;
    service.version = described.service_version;
    service.spare = described.service_spare;
    service.attributes = described.service_attributes;
    auto current = sdt.services.find(stable_program);
    const bool service_changed = sdt.services.size() != 1 || current == sdt.services.end() ||
                                 current->second.spare != service.spare ||
                                 current->second.attributes != service.attributes;
    if (service_changed) {
        sdt.services.clear();
        sdt.services[stable_program] = service;
        sendSdt();
    }
    active = n;
    LOG(INFO) << this << " program " << n << (new_source ? " on air" : " updated on air") << " as program "
              << stable_program << ": " << (pmt_changed ? "PMT changed" : "PMT unchanged") << ", "
              << (service_changed ? "service changed" : "service unchanged") << ", " << routed_after.size()
              << " PIDs routed";
    return n;
}

void OutputMux::takeOffAirStable(int program) {
    // The PAT, the SDT and the PMT generator stay as they are; the next putOnAirStable or
    // deactivateProgram rewrites them.
    clearEsRouting(program);
    auto it = programs.find(program);
    if (it != programs.end()) {
        it->second.out_version = -1;
    }
}

void OutputMux::moveRoutes(uint32_t input_sid, const std::set<int>& before, const std::set<int>& after) {
    EthLinuxIf& engine = EthLinuxIf::getInstance();
    // Only the difference moves: before {1,2} and after {2,3} clear 1 and set 3, and 2 stays
    // routed untouched.
    for (int pid : before) {
        if (after.count(pid) == 0) {
            engine.clearPidAction(input_sid, static_cast<unsigned>(pid), sid);
        }
    }
    for (int pid : after) {
        if (before.count(pid) == 0) {
            engine.setPidAction(input_sid, static_cast<unsigned>(pid), sid);
        }
    }
}

void OutputMux::putOnAir(ProgramInformation& r, int n) {
    // After the record's own putOnAir, streams of a selected class other than the chosen PID are
    // dropped.
    r.putOnAir(n);
    for (auto es = r.out_streams.begin(); es != r.out_streams.end();) {
        auto selected = r.es_selection.find(es->second.es_class);
        if (selected != r.es_selection.end() && selected->second != es->first) {
            LOG(INFO) << " drop pid " << es->first;
            es = r.out_streams.erase(es);
        } else {
            ++es;
        }
    }
}

void OutputMux::refreshOnAir(int n) {
    ProgramInformation& r = programs[n];
    // A copy of the record before the update, which PCR, routes and PMT are diffed against.
    const ProgramInformation before = r;
    const std::set<int> routed_before = routedPids(r);
    putOnAir(r, n);
    const std::set<int> routed_after = routedPids(r);
    EthLinuxIf& engine = EthLinuxIf::getInstance();
    if (r.out_pcr_pid != before.out_pcr_pid) {
        engine.setPcrPid(sid, static_cast<unsigned>(r.out_pcr_pid));
    }
    moveRoutes(r.sid, routed_before, routed_after);
    const bool pmt_changed = !samePmt(before, r);
    if (pmt_changed) {
        generator(r.pmt_pid).setEncodedTable(std::unique_ptr<Section>(r.outputPmt()));
    }
    SdtServicePayload& service = sdt.services[n];
    // The version is copied every time, but the SDT is sent again only when the spare bits or the
    // attributes changed.
    service.version = r.service_version;
    const bool service_changed =
        service.spare != r.service_spare || service.attributes != r.service_attributes;
    if (service_changed) {
        service.spare = r.service_spare;
        service.attributes = r.service_attributes;
        sendSdt();
    }
    LOG(INFO) << this << " program " << n
              << " updated on air: " << (pmt_changed ? "PMT changed" : "PMT unchanged") << ", "
              << (service_changed ? "service changed" : "service unchanged") << ", " << routed_after.size()
              << " PIDs routed";
}

int OutputMux::deactivateProgram(const StreamProgram& sp) {
    std::lock_guard<std::recursive_mutex> guard(lock);
    auto it = input_to_output.find(sp);
    if (it == input_to_output.end()) {
        LOG(WARNING) << this << " deactivateProgram(): nonexisting program " << sp;
        return -1;
    }
    const int n = it->second;
    // A program that is not on air is left alone, and its number is returned.
    if (n != active) {
        return n;
    }
    LOG(INFO) << this << " deactivate " << sp << " -> " << n;
    if (stable()) {
        // Nothing follows: the program leaves the tables, its PMT generator keeps its place.
        takeOffAirStable(n);
        // The generator is retired with its continuation, so a later activation resumes on the
        // stable PMT PID. Setting stable_pmt_sent to false makes that activation send a PMT.
        auto g = generators.find(stable_pmt_pid);
        if (g != generators.end()) {
            retired_generators[stable_pmt_pid] = g->second->continuation();
            generators.erase(g);
        }
        stable_pmt_sent = false;
        pat.programs.clear();
        sdt.services.clear();
        active = -1;
        // The PAT and the SDT go out empty.
        sendPatAndSdt();
        return n;
    }
    // No program follows, so -1 as the next PMT PID makes takeOffAir retire the PMT generator.
    takeOffAir(n, -1);
    active = -1;
    sendPatAndSdt();
    return n;
}

int OutputMux::deactivateProgram(int program) {
    std::lock_guard<std::recursive_mutex> guard(lock);
    const StreamProgram* sp = candidateFor(program);
    if (sp == nullptr) {
        LOG(WARNING) << this << " deactivateProgram(): nonexisting program " << program;
        return -1;
    }
    // A copy, because sp points into input_to_output.
    const StreamProgram copy = *sp;
    return deactivateProgram(copy);
}

int OutputMux::deleteProgram(const StreamProgram& sp) {
    std::lock_guard<std::recursive_mutex> guard(lock);
    auto it = input_to_output.find(sp);
    if (it == input_to_output.end()) {
        LOG(WARNING) << this << " deleteProgram(): nonexisting program " << sp;
        return -1;
    }
    const int n = it->second;
    // Deactivated first, so its routes and tables are gone before the record is erased.
    deactivateProgram(sp);
    programs.erase(n);
    input_to_output.erase(sp);
    LOG(INFO) << this << " remove " << sp << " -> " << n;
    return n;
}

uint64_t OutputMux::output(uint64_t now_us, std::deque<TsPacket*>* queue,
                           fastdelegate::FastDelegate0<TsPacket*>& allocate) {
    std::lock_guard<std::recursive_mutex> guard(lock);
    uint64_t shortest = std::numeric_limits<uint64_t>::max();
    // Every generator is polled, even when another is due sooner. The earliest time any of them
    // returns is what the transmit thread sleeps; it is the maximum when there is no generator.
    for (auto& entry : generators) {
        const uint64_t t = entry.second->output(now_us, queue, allocate);
        if (t < shortest) {
            shortest = t;
        }
    }
    return shortest;
}

int OutputMux::generatorVersion(int pid) {
    std::lock_guard<std::recursive_mutex> guard(lock);
    auto it = generators.find(pid);
    // -1 when there is no generator on that PID.
    return it == generators.end() ? -1 : it->second->version();
}
