#include "sectionassembler.h"

#include <algorithm>

SectionAssembler::SectionAssembler(Handler handler)
    : handler_(std::move(handler)), section_(std::make_unique<SectionData>()) {}

void SectionAssembler::payload(const unsigned char* data, unsigned n, bool unit_start) {
    if (!unit_start) {
        if (state_ != IDLE) {
            continueSection(data, n);
        }
        return;
    }
    if (n == 0) {
        state_ = IDLE;
        return;
    }
    const unsigned pointer_field = data[0];
    if (1 + pointer_field > n) {
        state_ = IDLE;
        return;
    }
    if (state_ != IDLE) {
        continueSection(data + 1, pointer_field);
    }
    // A section still unfinished where the next one starts was cut short.
    state_ = IDLE;
    startSections(data + 1 + pointer_field, n - 1 - pointer_field);
}

void SectionAssembler::startSections(const unsigned char* data, unsigned n) {
    while (n > 0 && data[0] != 0xFF) {
        state_ = HEADER;
        head_length_ = 0;
        const unsigned used = continueSection(data, n);
        if (state_ != IDLE) {
            return;  // goes on in the next packet
        }
        data += used;
        n -= used;
    }
}

unsigned SectionAssembler::continueSection(const unsigned char* data, unsigned n) {
    unsigned used = 0;
    if (state_ == HEADER) {
        // Three bytes tell the form; the long form has five more before its body.
        unsigned need = head_length_ < 3 ? 3 : ((head_[1] & 0x80) ? 8 : 3);
        while (used < n && head_length_ < need) {
            head_[head_length_++] = data[used++];
            if (head_length_ == 3) {
                need = (head_[1] & 0x80) ? 8 : 3;
            }
        }
        if (head_length_ < need) {
            return used;
        }
        const unsigned total = ((head_[1] & 0x0Fu) << 8 | head_[2]) + 3;
        if (total < need || section_->decodeHeader(head_, need) == 0) {
            state_ = IDLE;  // impossible length: nothing of it can be found again
            return n;
        }
        section_->append(head_, need);
        state_ = BODY;
    }
    const unsigned take = std::min(n - used, section_->expected_length - section_->length);
    if (section_->append(data + used, take)) {
        state_ = IDLE;
        handler_(*section_);
    }
    return used + take;
}
