#include "inotifywatch.h"

#include <sys/inotify.h>

#include <cerrno>

#include "inotify.h"
#include "inotifyexception.h"

InotifyWatch::~InotifyWatch() {
    if (inotify == nullptr)
        return;
    try {
        inotify->Remove(this);
    } catch (const InotifyException&) {
        // Remove() has forgotten the watch before it reports the kernel's refusal.
    }
}

void InotifyWatch::SetMask(uint32_t mask_) {
    if (inotify != nullptr && wd != -1) {
        const int new_wd = inotify_add_watch(inotify->fd, path.c_str(), mask_);
        if (new_wd == -1)
            throw INOTIFY_EXCEPTION("changing mask failed", errno, inotify);
        if (new_wd != wd) {
            // The path names another file now: follow it, as adding the watch anew would.
            Inotify* owner = inotify;
            auto other = owner->watches.find(new_wd);
            if (other != owner->watches.end()) {
                // That file is watched under another path, whose mask the call above replaced.
                inotify_add_watch(owner->fd, other->second->path.c_str(), other->second->mask);
                throw INOTIFY_EXCEPTION("changing mask failed", EEXIST, owner);
            }
            inotify_rm_watch(owner->fd, wd);
            owner->watches.erase(wd);
            wd = new_wd;
            owner->watches[wd] = this;
        }
    }
    mask = mask_;
}

void InotifyWatch::SetEnabled(bool enabled_) {
    if (enabled_ == enabled)
        return;
    if (inotify != nullptr) {
        if (enabled_) {
            enabled = true;
            try {
                inotify->Arm(this, __PRETTY_FUNCTION__, "enabling watch failed");
            } catch (...) {
                enabled = false;
                throw;
            }
            return;
        }
        // EINVAL: the kernel has dropped the watch already (its file is gone), which is what
        // disabling asks for.
        if (wd != -1 && inotify_rm_watch(inotify->fd, wd) != 0 && errno != EINVAL)
            throw INOTIFY_EXCEPTION("disabling watch failed", errno, inotify);
        inotify->watches.erase(wd);
        wd = -1;
    }
    enabled = enabled_;
}

void InotifyWatch::Disable() {
    if (!enabled)
        throw INOTIFY_EXCEPTION("event cannot occur on disabled watch", EINVAL, inotify);
    if (inotify != nullptr)
        inotify->watches.erase(wd);
    wd = -1;
    enabled = false;
}
