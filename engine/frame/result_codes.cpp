// Turning result codes and SCSI error values into the texts the application shows.
#include "frame/result_codes.h"

#include <algorithm>
#include <cstdio>

#include "device/drive_record.h"
#include "frame/codes.h"
#include "frame/engine.h"
#include "frame/trace.h"
#include "kokit.h"

namespace ko::frame {
namespace {

// The description of a row: its text after the first space.
const char* afterFirstSpace(const char* row) {
    while (*row != '\0' && *row != ' ') ++row;
    return *row == ' ' ? row + 1 : row;
}

// snprintf's count is what it would have written; report what stands in the buffer.
std::size_t written(int n, std::size_t room) {
    if (n < 0) return 0;
    return static_cast<std::size_t>(n) < room ? static_cast<std::size_t>(n) : room - 1;
}

}  // namespace

const char* resultText(int32_t code) {
    if (code < 0) return nullptr;
    for (const detail::ResultRow& r : detail::resultRows())
        if (r.code == code) return afterFirstSpace(r.row);
    return nullptr;
}

const char* senseText(uint8_t senseKey, uint8_t asc, uint8_t ascq) {
    // Table order decides: a row for the drive's own sense key comes before the DC
    // row of the same ASC and ASCQ, and the first match wins.
    for (const detail::SenseRow& r : detail::senseRows()) {
        if (r.key != senseKey && r.key != detail::kAnySenseKey) continue;
        if (r.asc == asc && ascq >= r.ascqLow && ascq <= r.ascqHigh) return afterFirstSpace(r.row);
    }
    return nullptr;
}

std::size_t describeResult(int32_t code, bool verbose, std::span<char> out) {
    if (out.empty()) return 0;
    std::size_t room = std::min(out.size(), kDescriptionMax + 1);
    char* p = out.data();
    int n;
    if (code >= 0) {
        const char* text = verbose ? resultText(code) : nullptr;
        n = text != nullptr ? std::snprintf(p, room, "Err:%d - %s", code, text)
                            : std::snprintf(p, room, "Err:%d", code);
    } else {
        uint8_t key = scsiSenseKey(code), asc = scsiAsc(code), ascq = scsiAscq(code);
        uint8_t op = scsiOpcode(code);
        if (verbose) {
            const char* text = senseText(key, asc, ascq);
            n = std::snprintf(p, room, "Err:%02X-%02X-%02X Cmd:%02X - %s", key, asc, ascq, op,
                              text != nullptr ? text : "Vendor specific error triple");
        } else {
            n = std::snprintf(p, room, "Err:%02X-%02X-%02X Cmd:%02X", key, asc, ascq, op);
        }
    }
    return written(n, room);
}

}  // namespace ko::frame

extern "C" int32_t KoDescribeError(KoDriveHandle drive, int32_t code, int32_t verbose,
                                   char* text) {
    bool wrote = false;
    // A code >= 0 needs neither a started engine nor a drive, so the frame's gate
    // is this function's own: a SCSI error value is described for the drive
    // that reported it.
    return ko::frame::tracedCallWithoutGate(
        [&] {
            if (code < 0 && !ko::frame::engineStarted()) return int32_t(ko::kSequenceError);
            if (code < 0 && ko::device::driveFromHandle(drive) == nullptr) return int32_t(ko::kParameterError);
            if (text != nullptr) {
                ko::frame::describeResult(code, verbose != 0,
                                          std::span<char>(text, ko::frame::kDescriptionMax + 1));
                wrote = true;
            }
            return int32_t(ko::kOk);
        },
        [&](uint32_t seq, int32_t result) {
            ko::frame::traceClose(seq, result, "KoDescribeError ( x%04X %s, x%08X, %d, *%s ) ",
                                  static_cast<uint32_t>(drive), ko::device::driveTraceName(drive),
                                  static_cast<uint32_t>(code), verbose,
                                  wrote ? text : (text == nullptr ? "(NULL)" : ""));
        });
}
