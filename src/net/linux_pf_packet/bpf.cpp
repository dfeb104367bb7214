/*
 * Builds classic BPF programs for packet sockets from one of three sources: a single
 * accept-everything instruction, a text file of instruction lines, or a pcap filter expression
 * compiled against a capture handle that has no device. A program that is read or compiled must
 * pass __bpf_validate before it replaces the caller's sock_fprog. The filter array is allocated
 * here and released with free(). Until validation passes, the readers build into a local program,
 * so a failure leaves the caller's program as it was. The programs can then be attached to or
 * detached from a socket, run on a frame by a user-space interpreter, or printed as assembler
 * text.
 */
#include "bpf.h"

#include <pcap/pcap.h>
#include <sys/socket.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "utils.h"
#include "xmalloc.h"

// pcap's compiled instructions are copied into the kernel's sock_filter array with memcpy. That
// needs both structures to have the same size and k at the same offset; a mismatch stops the build
// here.
static_assert(sizeof(struct bpf_insn) == sizeof(struct sock_filter));
static_assert(offsetof(struct bpf_insn, k) == offsetof(struct sock_filter, k));

namespace {

constexpr uint16_t RET_K = BPF_RET | BPF_K;
constexpr uint32_t ACCEPT_ALL = 0xFFFFFFFF;

// False when the program already holds as many instructions as its 16-bit count can say.
bool append(struct sock_fprog* bpf, const struct sock_filter& insn) {
    if (bpf->len == UINT16_MAX)
        return false;
    // The array grows by one element per call, so n rule lines cost n reallocations. The count is
    // raised first so that the new instruction's index is len - 1.
    bpf->len++;
    bpf->filter =
        static_cast<struct sock_filter*>(xrealloc(bpf->filter, bpf->len, sizeof(struct sock_filter)));
    bpf->filter[bpf->len - 1] = insn;
    return true;
}

bool parse_rule_line(const char* line, struct sock_filter* insn) {
    unsigned code, jt, jf, k;
    // All four numbers must be read, but text after k is not checked, and the width 8 in %08x
    // limits k to eight hex digits. For example "{ 0x28, 0, 0, 0x0000000c }," gives code 0x28, jt
    // 0, jf 0 and k 12.
    if (sscanf(line, "{ 0x%x, %u, %u, 0x%08x },", &code, &jt, &jf, &k) != 4)
        return false;
    // Values that do not fit their fields would silently become another program.
    if (code > 0xFFFF || jt > 0xFF || jf > 0xFF)
        return false;
    *insn = {static_cast<uint16_t>(code), static_cast<uint8_t>(jt), static_cast<uint8_t>(jf), k};
    return true;
}

}  // namespace

int bpf_compile_expression(const char* expression, struct sock_fprog* bpf, uint32_t link_type,
                           std::string* error) {
    // The message is stored only when the caller asked for it. -1 is the default result; -2 is
    // passed for a program that fails validation.
    auto fail = [&](const std::string& why, int result = -1) {
        if (error != nullptr)
            *error = why;
        return result;
    };
    if (expression == nullptr)
        return fail("no filter expression");
    // A capture handle without a device carries only the link type and snap length that
    // pcap_compile needs.
    pcap_t* dead = pcap_open_dead(static_cast<int>(link_type), 65535);
    if (dead == nullptr)
        return fail("cannot open a capture handle for link type " + std::to_string(link_type));
    struct bpf_program compiled;
    if (pcap_compile(dead, &compiled, expression, 1, PCAP_NETMASK_UNKNOWN) < 0) {
        // The error text lives in the handle, so it is copied into a string before pcap_close
        // releases it.
        const std::string why = pcap_geterr(dead);
        pcap_close(dead);
        return fail(why);
    }
    pcap_close(dead);
    // The count is 16 bits wide; a longer program cannot be represented, let alone attached.
    if (compiled.bf_len == 0 || compiled.bf_len > UINT16_MAX) {
        // The length is read before pcap_freecode releases the program, because the message is
        // built afterwards.
        const unsigned len = compiled.bf_len;
        pcap_freecode(&compiled);
        return fail("compiled program of " + std::to_string(len) + " instructions");
    }

    struct sock_fprog program;
    // The instructions are copied into an array from this module's allocator, so the caller
    // releases it with free() like the arrays bpf_read_rules builds.
    program.len = static_cast<uint16_t>(compiled.bf_len);
    program.filter =
        static_cast<struct sock_filter*>(xrealloc(nullptr, 1, program.len * sizeof(struct sock_filter)));
    memcpy(program.filter, compiled.bf_insns, program.len * sizeof(struct sock_filter));
    pcap_freecode(&compiled);
    // Each constant return with a non-zero k becomes ACCEPT_ALL, so an accepted frame is never cut
    // to the snap length. For example, ret #65535 becomes ret #0xffffffff, while ret #0, which
    // drops, and returns of A or X stay as they are.
    for (unsigned i = 0; i < program.len; ++i) {
        if (program.filter[i].code == RET_K && program.filter[i].k != 0)
            program.filter[i].k = ACCEPT_ALL;
    }
    // On failure only the new array is freed; the caller's program is untouched.
    if (!__bpf_validate(&program)) {
        free(program.filter);
        return fail("compiled program is not a valid BPF program", -2);
    }
    // The caller's previous array is released only after the new program has passed validation,
    // and then length and pointer are both replaced.
    free(bpf->filter);
    *bpf = program;
    return 0;
}

void bpf_try_compile(const char* expression, struct sock_fprog* bpf, uint32_t link_type) {
    const int result = bpf_compile_expression(expression, bpf, link_type, nullptr);
    if (result == -2)
        panic("This is not a valid BPF program!\n");
    if (result != 0)
        panic("Cannot compile filter %s\n", expression);
}

int bpf_read_rules(FILE* fp, struct sock_fprog* bpf, std::string* error) {
    // The program is built locally and moved into bpf only on success, so every failure path frees
    // just this array.
    struct sock_fprog program = {0, nullptr};
    auto fail = [&](const char* why, int result) {
        free(program.filter);
        if (error != nullptr)
            *error = why;
        return result;
    };
    char line[256];
    // A line longer than the buffer arrives in pieces. Only a piece that starts with '{' is
    // parsed, so the rest of a long rule line is skipped.
    while (fgets(line, sizeof(line), fp) != nullptr) {
        line[sizeof(line) - 1] = 0;
        // Only a '{' in the first column marks a rule, so blank lines, comments and indented rules
        // are all skipped.
        if (line[0] != '{')
            continue;
        struct sock_filter insn;
        if (!parse_rule_line(line, &insn))
            return fail("BPF syntax error!", -1);
        // One more instruction would wrap the 16-bit count.
        if (!append(&program, insn))
            return fail("This is not a valid BPF program!", -2);
    }
    // A file without a single rule line leaves the program empty, which validation rejects, so the
    // result is -2.
    if (!__bpf_validate(&program))
        return fail("This is not a valid BPF program!", -2);
    free(bpf->filter);
    *bpf = program;
    return 0;
}

void bpf_parse_rules(const char* rulefile, struct sock_fprog* bpf, uint32_t link_type) {
    if (rulefile == nullptr) {
        // On the zero-initialised program the header asks for, this gives a program of length 1,
        // which bpf_attach_to_sock then never attaches.
        if (!append(bpf, {RET_K, 0, 0, ACCEPT_ALL}))
            panic("This is not a valid BPF program!\n");
        return;
    }
    FILE* fp = fopen(rulefile, "r");
    if (fp == nullptr) {
        // Any name that cannot be opened, whether the file is missing or unreadable, is compiled
        // as a filter expression. A mistyped file name therefore ends in a compile failure rather
        // than a file error.
        bpf_try_compile(rulefile, bpf, link_type);
        return;
    }
    std::string error;
    const int result = bpf_read_rules(fp, bpf, &error);
    fclose(fp);
    if (result != 0)
        panic("%s\n", error.c_str());
}

int __bpf_validate(const struct sock_fprog* bpf) {
    if (bpf == nullptr || bpf->len == 0 || bpf->filter == nullptr)
        return 0;
    // Widening the count to 64 bits keeps i + 1 + k exact: with i below 65535 and k below 2^32, no
    // sum can wrap.
    const uint64_t count = bpf->len;
    for (uint64_t i = 0; i < count; ++i) {
        const struct sock_filter& f = bpf->filter[i];
        switch (BPF_CLASS(f.code)) {
            case BPF_LD:
            case BPF_LDX:
                switch (BPF_MODE(f.code)) {
                    case BPF_IMM:
                    case BPF_ABS:
                    case BPF_IND:
                    case BPF_LEN:
                    case BPF_MSH:
                        break;
                    case BPF_MEM:
                        if (f.k >= BPF_MEMWORDS)
                            return 0;
                        break;
                    default:
                        return 0;
                }
                break;
            case BPF_ST:
            case BPF_STX:
                if (f.k >= BPF_MEMWORDS)
                    return 0;
                break;
            case BPF_ALU:
                switch (BPF_OP(f.code)) {
                    case BPF_ADD:
                    case BPF_SUB:
                    case BPF_MUL:
                    case BPF_OR:
                    case BPF_AND:
                    case BPF_LSH:
                    case BPF_RSH:
                    case BPF_NEG:
                    case BPF_XOR:
                        break;
                    case BPF_DIV:
                    case BPF_MOD:
                        // Only a constant divisor can be checked here; a zero in X is caught when
                        // bpf_run_filter executes the instruction.
                        if (BPF_SRC(f.code) == BPF_K && f.k == 0)
                            return 0;
                        break;
                    default:
                        return 0;
                }
                break;
            case BPF_JMP:
                // 64-bit sums: a huge offset must not wrap back into the program.
                switch (BPF_OP(f.code)) {
                    case BPF_JA:
                        // The target is i + 1 + k and must be an index of the program. For
                        // example, at i = 3 in a program of 10 instructions, k may be at most 5.
                        if (i + 1 + f.k >= count)
                            return 0;
                        break;
                    case BPF_JEQ:
                    case BPF_JGT:
                    case BPF_JGE:
                    case BPF_JSET:
                        if (i + 1 + f.jt >= count || i + 1 + f.jf >= count)
                            return 0;
                        break;
                    default:
                        return 0;
                }
                break;
            // Return and miscellaneous instructions are not checked further; an unknown variant of
            // either gives 0 in bpf_run_filter.
            case BPF_RET:
            case BPF_MISC:
                break;
        }
    }
    // Offsets are unsigned, so execution only moves forward. With every jump landing inside and
    // the last instruction a return, bpf_run_filter returns from within a validated program.
    return BPF_CLASS(bpf->filter[count - 1].code) == BPF_RET;
}

int bpf_attach_to_sock(int sock, struct sock_fprog* bpf) {
    // Only the first instruction is checked. A program that starts with ret #0xffffffff is not
    // attached, and because the socket is not touched, a filter attached earlier stays in place.
    if (bpf->len > 0 && bpf->filter[0].code == RET_K && bpf->filter[0].k == ACCEPT_ALL)
        return 0;
    return setsockopt(sock, SOL_SOCKET, SO_ATTACH_FILTER, bpf, sizeof(*bpf));
}

int bpf_detach_from_sock(int sock) {
    int empty = 0;
    return setsockopt(sock, SOL_SOCKET, SO_DETACH_FILTER, &empty, sizeof(empty));
}

namespace {

bool load(const uint8_t* packet, size_t plen, uint64_t offset, unsigned size, uint32_t* out) {
    // offset is 64 bits wide, so offset + size cannot wrap. A load that would read any byte past
    // the frame fails, and the caller drops the frame.
    if (offset + size > plen)
        return false;
    uint32_t v = 0;
    // Bytes are assembled most significant first: 0x12 0x34 with size 2 give 0x1234.
    for (unsigned i = 0; i < size; ++i)
        v = v << 8 | packet[offset + i];
    *out = v;
    return true;
}

uint32_t shift_left(uint32_t v, uint32_t n) {
    // Shifting a 32-bit value by 32 or more is undefined in C++, so shift_left and shift_right
    // give 0 for such counts.
    return n >= 32 ? 0 : v << n;
}

uint32_t shift_right(uint32_t v, uint32_t n) {
    return n >= 32 ? 0 : v >> n;
}

unsigned size_of(uint16_t code) {
    switch (BPF_SIZE(code)) {
        case BPF_W:
            return 4;
        case BPF_H:
            return 2;
        default:
            return 1;
    }
}

}  // namespace

uint32_t bpf_run_filter(const struct sock_fprog* bpf, const uint8_t* packet, size_t plen) {
    if (bpf == nullptr || bpf->len == 0 || bpf->filter == nullptr)
        return ACCEPT_ALL;
    uint32_t A = 0, X = 0;
    uint32_t mem[BPF_MEMWORDS] = {};
    // For frames longer than 4 GiB, BPF_LEN loads see only the low 32 bits of the length.
    const uint32_t len32 = static_cast<uint32_t>(plen);
    for (uint64_t pc = 0; pc < bpf->len; ++pc) {
        const struct sock_filter& f = bpf->filter[pc];
        const uint32_t src = BPF_SRC(f.code) == BPF_X ? X : f.k;
        switch (f.code) {
            case BPF_LD | BPF_W | BPF_ABS:
            case BPF_LD | BPF_H | BPF_ABS:
            case BPF_LD | BPF_B | BPF_ABS:
                // An offset past the frame drops it. As unsigned k, the kernel's ancillary offsets
                // from SKF_AD_OFF upwards lie far beyond any frame, so a filter that reads
                // ancillary data drops every frame here.
                if (!load(packet, plen, f.k, size_of(f.code), &A))
                    return 0;
                break;
            case BPF_LD | BPF_W | BPF_IND:
            case BPF_LD | BPF_H | BPF_IND:
            case BPF_LD | BPF_B | BPF_IND:
                // X + k is summed in 64 bits, so a large index cannot wrap back to the start of
                // the frame.
                if (!load(packet, plen, static_cast<uint64_t>(X) + f.k, size_of(f.code), &A))
                    return 0;
                break;
            case BPF_LD | BPF_W | BPF_LEN:
                A = len32;
                break;
            case BPF_LDX | BPF_W | BPF_LEN:
                X = len32;
                break;
            case BPF_LD | BPF_IMM:
                A = f.k;
                break;
            case BPF_LDX | BPF_IMM:
                X = f.k;
                break;
            case BPF_LD | BPF_MEM:
            case BPF_LDX | BPF_MEM:
                // This is checked again because the interpreter also runs programs that never went
                // through __bpf_validate.
                if (f.k >= BPF_MEMWORDS)
                    return 0;
                (BPF_CLASS(f.code) == BPF_LD ? A : X) = mem[f.k];
                break;
            case BPF_LDX | BPF_B | BPF_MSH: {
                uint32_t b;
                if (!load(packet, plen, f.k, 1, &b))
                    return 0;
                // X becomes the low four bits of the byte times four: a byte of 0x45 gives X = 20.
                X = (b & 0xF) << 2;
                break;
            }
            case BPF_ST:
            case BPF_STX:
                if (f.k >= BPF_MEMWORDS)
                    return 0;
                mem[f.k] = BPF_CLASS(f.code) == BPF_ST ? A : X;
                break;
            case BPF_ALU | BPF_ADD | BPF_K:
            case BPF_ALU | BPF_ADD | BPF_X:
                A += src;
                break;
            case BPF_ALU | BPF_SUB | BPF_K:
            case BPF_ALU | BPF_SUB | BPF_X:
                A -= src;
                break;
            case BPF_ALU | BPF_MUL | BPF_K:
            case BPF_ALU | BPF_MUL | BPF_X:
                A *= src;
                break;
            case BPF_ALU | BPF_DIV | BPF_K:
            case BPF_ALU | BPF_DIV | BPF_X:
                // A zero divisor, whether constant or from X, drops the frame instead of dividing;
                // the modulo case below does the same.
                if (src == 0)
                    return 0;
                A /= src;
                break;
            case BPF_ALU | BPF_MOD | BPF_K:
            case BPF_ALU | BPF_MOD | BPF_X:
                if (src == 0)
                    return 0;
                A %= src;
                break;
            case BPF_ALU | BPF_AND | BPF_K:
            case BPF_ALU | BPF_AND | BPF_X:
                A &= src;
                break;
            case BPF_ALU | BPF_OR | BPF_K:
            case BPF_ALU | BPF_OR | BPF_X:
                A |= src;
                break;
            case BPF_ALU | BPF_XOR | BPF_K:
            case BPF_ALU | BPF_XOR | BPF_X:
                A ^= src;
                break;
            case BPF_ALU | BPF_LSH | BPF_K:
            case BPF_ALU | BPF_LSH | BPF_X:
                A = shift_left(A, src);
                break;
            case BPF_ALU | BPF_RSH | BPF_K:
            case BPF_ALU | BPF_RSH | BPF_X:
                A = shift_right(A, src);
                break;
            case BPF_ALU | BPF_NEG:
                A = 0u - A;
                break;
            case BPF_JMP | BPF_JA:
                // The loop's ++pc adds the extra one, so the target is pc + 1 + k, the same target
                // __bpf_validate checks. jt and jf work the same way, and 0 means the next
                // instruction.
                pc += f.k;
                break;
            case BPF_JMP | BPF_JEQ | BPF_K:
            case BPF_JMP | BPF_JEQ | BPF_X:
                pc += A == src ? f.jt : f.jf;
                break;
            case BPF_JMP | BPF_JGT | BPF_K:
            case BPF_JMP | BPF_JGT | BPF_X:
                pc += A > src ? f.jt : f.jf;
                break;
            case BPF_JMP | BPF_JGE | BPF_K:
            case BPF_JMP | BPF_JGE | BPF_X:
                pc += A >= src ? f.jt : f.jf;
                break;
            case BPF_JMP | BPF_JSET | BPF_K:
            case BPF_JMP | BPF_JSET | BPF_X:
                pc += (A & src) != 0 ? f.jt : f.jf;
                break;
            case BPF_RET | BPF_K:
                return f.k;
            case BPF_RET | BPF_A:
                return A;
            case BPF_RET | BPF_X:
                return X;
            case BPF_MISC | BPF_TAX:
                X = A;
                break;
            case BPF_MISC | BPF_TXA:
                A = X;
                break;
            default:
                // Any other opcode, such as an unknown return form or a load whose size its mode
                // does not allow, drops the frame.
                return 0;
        }
    }
    // Ran past the last instruction (only possible for an unvalidated program).
    return 0;
}

namespace {

const char* ancillary_name(uint32_t k) {
    // The difference is taken as unsigned. An ancillary offset gives its small SKF_AD_* number,
    // while an ordinary packet offset such as 12 gives a large number that matches no case, so the
    // result is nullptr.
    switch (k - static_cast<uint32_t>(SKF_AD_OFF)) {
        case SKF_AD_PROTOCOL:
            return "#proto";
        case SKF_AD_PKTTYPE:
            return "#type";
        case SKF_AD_IFINDEX:
            return "#ifidx";
        case SKF_AD_NLATTR:
            return "#nla";
        case SKF_AD_NLATTR_NEST:
            return "#nlan";
        case SKF_AD_MARK:
            return "#mark";
        case SKF_AD_QUEUE:
            return "#queue";
        case SKF_AD_HATYPE:
            return "#hatype";
        case SKF_AD_RXHASH:
            return "#rxhash";
        case SKF_AD_CPU:
            return "#cpu";
        case SKF_AD_ALU_XOR_X:
            return "#xor_x";
        case SKF_AD_VLAN_TAG:
            return "#vlan_tci";
        case SKF_AD_VLAN_TAG_PRESENT:
            return "#vlan_avail";
        case SKF_AD_PAY_OFFSET:
            return "#poff";
        case SKF_AD_RANDOM:
            return "#rand";
        case SKF_AD_VLAN_TPID:
            return "#vlan_tpid";
        default:
            return nullptr;
    }
}

const char* load_mnemonic(uint16_t code) {
    bool ldx = BPF_CLASS(code) == BPF_LDX;
    switch (BPF_SIZE(code)) {
        case BPF_H:
            return "ldh";
        case BPF_B:
            return ldx ? "ldxb" : "ldb";
        default:
            return ldx ? "ldx" : "ld";
    }
}

}  // namespace

std::string bpf_image(const struct sock_filter* insn, unsigned index) {
    const struct sock_filter& f = *insn;
    const char* op = nullptr;
    std::string operand;
    const std::string src = BPF_SRC(f.code) == BPF_X ? std::string("x") : utils::string_format("#0x%x", f.k);
    switch (BPF_CLASS(f.code)) {
        case BPF_LD:
        case BPF_LDX:
            op = load_mnemonic(f.code);
            switch (BPF_MODE(f.code)) {
                case BPF_IMM:
                    operand = utils::string_format("#0x%x", f.k);
                    break;
                case BPF_ABS: {
                    const char* name = ancillary_name(f.k);
                    // Offsets print as signed ints, so an ancillary offset that ancillary_name
                    // does not know shows as a negative number.
                    operand = name != nullptr ? name : utils::string_format("[%d]", static_cast<int>(f.k));
                    break;
                }
                case BPF_IND:
                    operand = utils::string_format("[x + %d]", static_cast<int>(f.k));
                    break;
                case BPF_MEM:
                    operand = utils::string_format("M[%d]", static_cast<int>(f.k));
                    break;
                case BPF_LEN:
                    operand = "#len";
                    break;
                case BPF_MSH:
                    operand = utils::string_format("4*([%d]&0xf)", static_cast<int>(f.k));
                    break;
                default:
                    op = nullptr;
            }
            break;
        case BPF_ST:
        case BPF_STX:
            op = BPF_CLASS(f.code) == BPF_ST ? "st" : "stx";
            operand = utils::string_format("M[%d]", static_cast<int>(f.k));
            break;
        case BPF_ALU: {
            static const char* const names[16] = {"add",   "sub",   "mul",   "div",  "or",  "and",
                                                  "lsh",   "rsh",   "neg",   "mod",  "xor", nullptr,
                                                  nullptr, nullptr, nullptr, nullptr};
            // BPF_OP keeps only the bits 0xf0, so shifting by four gives an index from 0 to 15. An
            // empty entry leaves op null, and the instruction prints as unimp.
            op = names[BPF_OP(f.code) >> 4];
            if (BPF_OP(f.code) != BPF_NEG)
                operand = src;
            break;
        }
        case BPF_JMP:
            if (BPF_OP(f.code) == BPF_JA)
                return utils::string_format(" L%u: ja L%u", index, index + 1 + f.k);
            switch (BPF_OP(f.code)) {
                case BPF_JEQ:
                    op = "jeq";
                    break;
                case BPF_JGT:
                    op = "jgt";
                    break;
                case BPF_JGE:
                    op = "jge";
                    break;
                case BPF_JSET:
                    op = "jset";
                    break;
            }
            if (op != nullptr)
                return utils::string_format(" L%u: %s %s, L%u, L%u", index, op, src.c_str(), index + 1 + f.jt,
                                            index + 1 + f.jf);
            break;
        case BPF_RET:
            op = "ret";
            operand = BPF_RVAL(f.code) == BPF_A   ? std::string("a")
                      : BPF_RVAL(f.code) == BPF_X ? std::string("x")
                                                  : utils::string_format("#0x%x", f.k);
            break;
        case BPF_MISC:
            if (BPF_MISCOP(f.code) == BPF_TAX)
                op = "tax";
            else if (BPF_MISCOP(f.code) == BPF_TXA)
                op = "txa";
            break;
    }
    // Anything not decoded prints as unimp followed by its opcode in hex; k, jt and jf are left
    // out.
    if (op == nullptr) {
        op = "unimp";
        operand = utils::string_format("0x%x", f.code);
    }
    return utils::string_format(" L%u: %s %s", index, op, operand.c_str());
}

void bpf_dump_all(const struct sock_fprog* bpf) {
    // Each line carries the label L<i> that jump targets refer to. Standard output is flushed at
    // the end so the listing appears even when output is buffered.
    for (unsigned i = 0; i < bpf->len; ++i)
        printf("%s\n", bpf_image(&bpf->filter[i], i).c_str());
    fflush(stdout);
}
