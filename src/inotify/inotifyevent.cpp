/*
 * Maps inotify mask bits to their names and back. GetMaskByName searches MASK_NAMES for an exact
 * name. DumpTypes walks DUMP_ORDER and takes a name only when all of its bits are still unclaimed,
 * then clears them, so a combined name such as IN_CLOSE absorbs its parts and they are not listed
 * again.
 */
#include "inotifyevent.h"

#include "inotifywatch.h"

namespace {

struct MaskName {
    const char* name;
    uint32_t mask;
};

constexpr MaskName MASK_NAMES[] = {
    {"IN_ACCESS", IN_ACCESS},
    {"IN_MODIFY", IN_MODIFY},
    {"IN_ATTRIB", IN_ATTRIB},
    {"IN_CLOSE_WRITE", IN_CLOSE_WRITE},
    {"IN_CLOSE_NOWRITE", IN_CLOSE_NOWRITE},
    {"IN_OPEN", IN_OPEN},
    {"IN_MOVED_FROM", IN_MOVED_FROM},
    {"IN_MOVED_TO", IN_MOVED_TO},
    {"IN_CREATE", IN_CREATE},
    {"IN_DELETE", IN_DELETE},
    {"IN_DELETE_SELF", IN_DELETE_SELF},
    {"IN_UNMOUNT", IN_UNMOUNT},
    {"IN_Q_OVERFLOW", IN_Q_OVERFLOW},
    {"IN_IGNORED", IN_IGNORED},
    {"IN_CLOSE", IN_CLOSE},
    {"IN_MOVE", IN_MOVE},
    {"IN_ISDIR", IN_ISDIR},
    {"IN_ONESHOT", IN_ONESHOT},
    {"IN_ALL_EVENTS", IN_ALL_EVENTS},
    {"IN_DONT_FOLLOW", IN_DONT_FOLLOW},
    {"IN_ONLYDIR", IN_ONLYDIR},
    {"IN_MOVE_SELF", IN_MOVE_SELF},
};

// Names written by DumpTypes, in bit order; a combined name stands for all its bits.
constexpr MaskName DUMP_ORDER[] = {
    {"IN_ACCESS", IN_ACCESS},
    {"IN_MODIFY", IN_MODIFY},
    {"IN_ATTRIB", IN_ATTRIB},
    {"IN_CLOSE", IN_CLOSE},
    {"IN_CLOSE_WRITE", IN_CLOSE_WRITE},
    {"IN_CLOSE_NOWRITE", IN_CLOSE_NOWRITE},
    {"IN_OPEN", IN_OPEN},
    {"IN_MOVE", IN_MOVE},
    {"IN_MOVED_FROM", IN_MOVED_FROM},
    {"IN_MOVED_TO", IN_MOVED_TO},
    {"IN_CREATE", IN_CREATE},
    {"IN_DELETE", IN_DELETE},
    {"IN_DELETE_SELF", IN_DELETE_SELF},
    {"IN_MOVE_SELF", IN_MOVE_SELF},
    {"IN_UNMOUNT", IN_UNMOUNT},
    {"IN_Q_OVERFLOW", IN_Q_OVERFLOW},
    {"IN_IGNORED", IN_IGNORED},
    {"IN_ONLYDIR", IN_ONLYDIR},
    {"IN_DONT_FOLLOW", IN_DONT_FOLLOW},
    {"IN_ISDIR", IN_ISDIR},
    {"IN_ONESHOT", IN_ONESHOT},
};

// Both tables and the IN_ALL_EVENTS shortcut in DumpTypes rely on these combined values being the
// unions of the single bits.
static_assert(IN_CLOSE == 0x18 && IN_MOVE == 0xC0 && IN_ALL_EVENTS == 0xFFF, "Linux inotify mask values");

}  // namespace

// An overflow event, or one whose watch was removed, has no watch and gives -1.
int InotifyEvent::GetDescriptor() const {
    return watch != nullptr ? watch->GetDescriptor() : -1;
}

uint32_t InotifyEvent::GetMaskByName(const std::string& name) {
    for (const auto& entry : MASK_NAMES) {
        if (name == entry.name)
            return entry.mask;
    }
    // An unknown name gives 0, which adds no bits when OR'ed into a mask.
    return 0;
}

void InotifyEvent::DumpTypes(uint32_t mask, std::string& out) {
    out.clear();
    uint32_t left = mask;
    // For example, IN_ALL_EVENTS|IN_ISDIR writes IN_ALL_EVENTS, clears those bits, and the loop
    // then adds only IN_ISDIR.
    if ((left & IN_ALL_EVENTS) == IN_ALL_EVENTS) {
        out = "IN_ALL_EVENTS";
        left &= ~static_cast<uint32_t>(IN_ALL_EVENTS);
    }
    for (const auto& entry : DUMP_ORDER) {
        // A combined entry needs every one of its bits, so IN_CLOSE_WRITE alone skips IN_CLOSE and
        // is named by its own entry. Bits with no entry are left out, and a mask of 0 gives an
        // empty string.
        if ((left & entry.mask) != entry.mask)
            continue;
        if (!out.empty())
            out += ",";
        out += entry.name;
        left &= ~entry.mask;
    }
}
