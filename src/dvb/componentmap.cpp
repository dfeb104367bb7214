/*
 * Maps one candidate's elementary streams onto a reference service's PIDs. Both sides are grouped
 * by class and put in PMT loop order. Within each candidate class, a component first takes a
 * reference component with the same language, then any still free where one side names no
 * language. Output PIDs equal to the PMT PID are turned back into unmatched components, and the
 * PCR gets either the output PID of the component it rides on or a PID of its own.
 */
#include "componentmap.h"

#include <algorithm>
#include <set>

#include "orm/attributenames.h"
#include "utils.h"

namespace {

// Components of one kind in the order a receiver reads them (the PMT's loop order).
using Kind = std::vector<const PmtEsPayload*>;

// Sorts by loop_index, then by PID on ties. The pointers point into the map passed in, so they are
// valid only while that map is unchanged.
std::map<EsClass, Kind> byKind(const std::unordered_map<int, PmtEsPayload>& streams) {
    std::map<EsClass, Kind> kinds;
    for (const auto& [pid, es] : streams) {
        kinds[es.es_class].push_back(&es);
    }
    for (auto& [kind, list] : kinds) {
        std::sort(list.begin(), list.end(), [](const PmtEsPayload* a, const PmtEsPayload* b) {
            return a->loop_index != b->loop_index ? a->loop_index < b->loop_index : a->pid < b->pid;
        });
    }
    return kinds;
}

// An empty result means no language in both matching passes.
std::string language(const PmtEsPayload& es) {
    auto it = es.attributes.find(ISO_639_LANGUAGE_CODE);
    return it == es.attributes.end() ? std::string() : it->second.toString();
}

}  // namespace

ComponentMap mapComponents(const std::unordered_map<int, PmtEsPayload>& reference, int reference_pcr,
                           const std::unordered_map<int, PmtEsPayload>& candidate, int candidate_pcr,
                           int pmt_pid) {
    ComponentMap map;
    const std::map<EsClass, Kind> ref_kinds = byKind(reference);
    const std::map<EsClass, Kind> cand_kinds = byKind(candidate);
    std::set<int> used;
    for (const auto& [kind, cands] : cand_kinds) {
        auto found = ref_kinds.find(kind);
        const Kind none;
        const Kind& refs = found == ref_kinds.end() ? none : found->second;
        std::vector<bool> ref_taken(refs.size(), false);
        std::vector<const PmtEsPayload*> pending;
        // Languages first: a component goes to the reference's component of its language.
        for (const PmtEsPayload* c : cands) {
            const std::string lang = language(*c);
            bool matched = false;
            // An unnamed candidate skips this pass. A named one takes the first untaken reference
            // of its class with the same code, e.g. candidate deu audio goes to the reference's
            // deu audio even when that comes second in loop order.
            if (!lang.empty()) {
                for (size_t r = 0; r < refs.size() && !matched; ++r) {
                    if (!ref_taken[r] && language(*refs[r]) == lang) {
                        ref_taken[r] = true;
                        map.pids[c->pid] = refs[r]->pid;
                        matched = true;
                    }
                }
            }
            if (!matched) {
                pending.push_back(c);
            }
        }
        // Then order, where one side names no language.
        for (const PmtEsPayload* c : pending) {
            const bool named = !language(*c).empty();
            bool matched = false;
            for (size_t r = 0; r < refs.size() && !matched; ++r) {
                // Example: a candidate eng audio whose only remaining reference is fra audio ends
                // up unmatched, because both sides name a language.
                if (!ref_taken[r] && (!named || language(*refs[r]).empty())) {
                    ref_taken[r] = true;
                    map.pids[c->pid] = refs[r]->pid;
                    matched = true;
                }
            }
            // A class the reference lacks leaves refs empty, so every candidate of that class
            // lands here.
            if (!matched) {
                map.unmatched.push_back(c->pid);
            }
        }
    }
    // The PMT PID belongs to the regenerated PMT.
    for (auto it = map.pids.begin(); it != map.pids.end();) {
        // A component that would land on the PMT PID becomes unmatched; the output PIDs that stay
        // are collected for the PCR choice.
        if (it->second == pmt_pid) {
            map.unmatched.push_back(it->first);
            it = map.pids.erase(it);
        } else {
            used.insert(it->second);
            ++it;
        }
    }
    // Collisions were appended after the matching order, so the list is sorted again by the
    // candidate's loop order.
    std::sort(map.unmatched.begin(), map.unmatched.end(), [&candidate](int a, int b) {
        const int ia = candidate.at(a).loop_index, ib = candidate.at(b).loop_index;
        return ia != ib ? ia < ib : a < b;
    });

    // When the PCR's component was moved out for colliding with the PMT PID, the PCR no longer
    // finds it in pids and takes a PID of its own.
    if (candidate_pcr >= 0 && candidate_pcr < 0x1FFF) {
        auto carried = map.pids.find(candidate_pcr);
        if (carried != map.pids.end()) {
            map.pcr_pid = carried->second;
        } else {
            int out = -1;
            if (reference_pcr >= 0x20 && reference_pcr < 0x1FFF && reference_pcr != pmt_pid &&
                used.count(reference_pcr) == 0) {
                out = reference_pcr;
            } else {
                // Reached when the reference PCR is below 0x20, is the PMT PID or carries a
                // component. If 0x20..0x1FF0 holds no free PID, out stays -1 for both the map
                // entry and pcr_pid.
                for (int pid = 0x1FF0; pid >= 0x20 && out < 0; --pid) {
                    if (pid != pmt_pid && used.count(pid) == 0) {
                        out = pid;
                    }
                }
            }
            map.pids[candidate_pcr] = out;
            map.pcr_pid = out;
        }
    }
    return map;
}

// A PID that the given candidate map lacks is listed by number alone.
std::string ComponentMap::unmatchedText(const std::unordered_map<int, PmtEsPayload>& candidate) const {
    std::string text;
    for (int pid : unmatched) {
        if (!text.empty()) {
            text += ", ";
        }
        text += utils::string_format("0x%04x", pid);
        auto es = candidate.find(pid);
        if (es != candidate.end()) {
            text += std::string(" ") + esClassName(es->second.es_class);
            const std::string lang = language(es->second);
            if (!lang.empty()) {
                text += " " + lang;
            }
        }
    }
    return text;
}
