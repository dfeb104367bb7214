// Arbitrary contents of a rule file of the receive address filter, read as bpf_parse_rules reads
// a filter expression that names a readable file. Every input either gives a program that
// passes validation, which then runs on frames cut from the same bytes and is printed, or is
// refused with one of the two messages the daemon ends with, leaving the caller's program as it
// was.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "fuzz_logging.h"
#include "net/linux_pf_packet/bpf.h"

namespace {

void check(bool ok) {
    if (!ok) {
        abort();
    }
}

constexpr uint32_t BEFORE = 0x12345678;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char*** argv) {
    formatEveryLogLineWriteNone((*argv)[0]);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // fmemopen refuses an empty buffer; an empty line is the same file for the reader.
    std::vector<char> text(data, data + size);
    if (text.empty()) {
        text.push_back('\n');
    }
    FILE* fp = fmemopen(text.data(), text.size(), "r");
    check(fp != nullptr);

    struct sock_fprog prog;
    prog.len = 1;
    prog.filter = static_cast<struct sock_filter*>(malloc(sizeof(struct sock_filter)));
    prog.filter[0] = {BPF_RET | BPF_K, 0, 0, BEFORE};
    std::string error;
    const int result = bpf_read_rules(fp, &prog, &error);
    fclose(fp);

    if (result != 0) {
        check((result == -1 && error == "BPF syntax error!") ||
              (result == -2 && error == "This is not a valid BPF program!"));
        check(prog.len == 1 && prog.filter[0].code == (BPF_RET | BPF_K) && prog.filter[0].k == BEFORE);
        free(prog.filter);
        return 0;
    }
    check(prog.len >= 1 && prog.filter != nullptr && __bpf_validate(&prog) == 1);
    check(BPF_CLASS(prog.filter[prog.len - 1].code) == BPF_RET);
    // The program runs as the kernel would run it, on frames of every length the input offers.
    for (size_t length : {size_t{0}, size_t{14}, size_t{42}, size_t{60}, size_t{230}, size}) {
        bpf_run_filter(&prog, data, length < size ? length : size);
    }
    for (unsigned i = 0; i < prog.len && i < 64; ++i) {
        check(!bpf_image(&prog.filter[i], i).empty());
    }
    free(prog.filter);
    return 0;
}
