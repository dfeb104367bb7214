/*
 * Formats a StreamProgram and moves a program's PMT fields between four places: a decoded PMT, a
 * record's input side, its output side and a table to encode. takePmt fills the input group from a
 * decoded table, and takeInputSide copies that group, the service fields and the PMT PID from
 * another record. putOnAir copies the input group into the output group under an output program
 * number, and outputPmt builds a table from the output group alone.
 */
#include "programinformation.h"

#include "utils.h"

std::string StreamProgram::toString() const {
    // For sid 3 and program number 101 this gives "(3:101)".
    return utils::string_format("(%u:%d)", sid, program_number);
}

std::ostream& operator<<(std::ostream& os, const StreamProgram& sp) {
    return os << sp.toString();
}

void ProgramInformation::takePmt(const PMT& pmt) {
    pmt_version = pmt.version;
    pcr_pid = pmt.pcr_pid;
    pmt_program_number = pmt.program_number;
    pmt_attributes = pmt.attributes;
    program_info = pmt.program_info;
    streams = pmt.streams;
}

// The record's own sid, program_number, pcr_pid_selected, es_selection and output group are left
// as they are.
void ProgramInformation::takeInputSide(const ProgramInformation& from) {
    pmt_version = from.pmt_version;
    pcr_pid = from.pcr_pid;
    pmt_program_number = from.pmt_program_number;
    pmt_attributes = from.pmt_attributes;
    program_info = from.program_info;
    streams = from.streams;
    service_version = from.service_version;
    service_spare = from.service_spare;
    service_attributes = from.service_attributes;
    pmt_pid = from.pmt_pid;
}

void ProgramInformation::putOnAir(int program) {
    out_version = pmt_version;
    out_attributes = pmt_attributes;
    out_program_info = program_info;
    out_streams = streams;
    out_program_number = program;
    // The output paces by the selected PCR PID, not by the input PMT's pcr_pid.
    out_pcr_pid = pcr_pid_selected;
}

std::unique_ptr<PMT> ProgramInformation::outputPmt() const {
    auto pmt = std::make_unique<PMT>(ST_PMT);
    pmt->version = out_version;
    pmt->pcr_pid = out_pcr_pid;
    pmt->program_number = out_program_number;
    // A PMT section's table_id_extension is its program number, so both take the output number.
    pmt->table_id_extension = out_program_number;
    pmt->attributes = out_attributes;
    pmt->program_info = out_program_info;
    pmt->streams = out_streams;
    return pmt;
}
