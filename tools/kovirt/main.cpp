// kovirt: controls the device service's virtual recorders (insert, eject, close,
// export media, inject faults) through its virtual-control request.
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>
#include <nlohmann/json.hpp>

#include "control_client.h"
#include "wire.h"

namespace {

using nlohmann::json;

using kowdm::client::defaultSocketPath;

// Leaves out the time limit, so control()'s default of 60000 ms applies.
bool exchange(const std::string& socketPath, const json& request, json& reply, std::string& error) {
    return kowdm::client::control(socketPath, request, reply, error);
}

// DRIVE is a bus name "h%dt%d" or the recorder's index.
bool parseDrive(const std::string& text, json& drive) {
    // Up to three digits are an index and go out as a JSON number, "12" as 12. The length limit
    // keeps stoi within int; longer digit strings fall through to the bus name test and fail
    // there.
    if (!text.empty() && text.find_first_not_of("0123456789") == std::string::npos && text.size() < 4) {
        drive = std::stoi(text);
        return true;
    }
    int bus, target;
    char tail;
    // The extra %c must find nothing: "h1t0" gives 2 conversions, while "h1t0x" gives 3 and is
    // refused. A bus name is sent as the text itself, not as two numbers.
    if (std::sscanf(text.c_str(), "h%dt%d%c", &bus, &target, &tail) == 2 && bus >= 0 && bus < 256 && target >= 0 &&
        target < 256) {
        drive = text;
        return true;
    }
    return false;
}

// A number in decimal or with 0x; false when the text is not one.
bool parseNumber(const std::string& text, long long& value, int base = 0) {
    // strtoll would read an empty text as 0 with `end` at the terminator, which the test at the
    // bottom would accept.
    if (text.empty()) return false;
    char* end = nullptr;
    // strtoll sets errno on overflow but does not clear it on success, so an older error would
    // otherwise make a good number fail.
    errno = 0;
    value = std::strtoll(text.c_str(), &end, base);
    return errno == 0 && end && *end == '\0';
}

// The fault options as typed. An empty string or a negative number means the option was not given,
// and buildFault() then leaves its key out of the request.
struct FaultOptions {
    std::string kind, opcode, lba, sense;
    long long delayMs = -1, count = -1;
};

// The drive's fault request: {"action":"set","kind",...} or {"action":"clear"}.
bool buildFault(const FaultOptions& o, json& request, std::string& error) {
    // Returns before the other options are looked at, so an --opcode or --lba given along with
    // "clear" has no effect.
    if (o.kind == "clear") {
        request["action"] = "clear";
        return true;
    }
    static const char* kinds[] = {"sense", "never", "nosense", "slow", "unreadable"};
    if (std::find(std::begin(kinds), std::end(kinds), o.kind) == std::end(kinds)) {
        error = "fault kind \"" + o.kind + "\" is not one of clear, sense, never, nosense, slow, unreadable";
        return false;
    }
    request["action"] = "set";
    request["kind"] = o.kind;
    long long n;
    if (!o.opcode.empty()) {
        // With base 0 the prefix decides: "0x28" and "40" both give 40.
        if (!parseNumber(o.opcode, n) || n < 0 || n > 255) {
            error = "--opcode \"" + o.opcode + "\" is not an operation code (0 to 0xFF)";
            return false;
        }
        request["opcode"] = n;
    }
    if (!o.lba.empty()) {
        // The search starts at the second character, so a leading minus stays part of the number:
        // "-5" is read as -5 and refused below as negative. "100-199" splits at position 3 into
        // 100 and 199.
        const auto dash = o.lba.find('-', 1);
        long long first, last;
        const bool ok = dash == std::string::npos
                            ? parseNumber(o.lba, first) && (last = first, true)
                            : parseNumber(o.lba.substr(0, dash), first) && parseNumber(o.lba.substr(dash + 1), last);
        if (!ok || first < 0 || last < first) {
            error = "--lba \"" + o.lba + "\" is not an address or a range FIRST-LAST";
            return false;
        }
        // Both ends are sent even for a single address: "16" becomes [16, 16].
        request["lba"] = json::array({first, last});
    }
    if (!o.sense.empty()) {
        // KEY/ASC/ASCQ in hexadecimal, as sense data are written: 3/11/00.
        json sense = json::array();
        size_t pos = 0;
        // Each turn takes the text up to the next slash and reads it in base 16, so "3/11/00"
        // gives 3, 17 and 0. "3/11" stops after two numbers and fails the size test below.
        while (pos <= o.sense.size()) {
            const auto slash = o.sense.find('/', pos);
            const std::string part = o.sense.substr(pos, slash == std::string::npos ? std::string::npos : slash - pos);
            if (!parseNumber(part, n, 16) || n < 0 || n > 255) break;
            sense.push_back(n);
            if (slash == std::string::npos) break;
            pos = slash + 1;
        }
        // The size is tested first, so sense[0] exists when it is read. A sense key is a four-bit
        // field, hence the limit of 15.
        if (sense.size() != 3 || sense[0].get<long long>() > 15) {
            error = "--sense \"" + o.sense + "\" is not KEY/ASC/ASCQ in hexadecimal (e.g. 3/11/00)";
            return false;
        }
        request["sense"] = sense;
    }
    // Zero counts as given and is sent; only negative values, such as the initial -1, are left
    // out.
    if (o.delayMs >= 0) request["delayMs"] = o.delayMs;
    if (o.count >= 0) request["count"] = o.count;
    return true;
}

// Returns the code so that main() can report and leave in one statement. The codes differ by
// cause: 2 for a bad command line, 3 when the exchange itself failed, 1 when the service answered
// without "ok".
int failLine(const std::string& message, int code = 1) {
    std::fprintf(stderr, "kovirt: %s\n", message.c_str());
    return code;
}

// The service is another process with a working directory of its own, so a relative path must be
// resolved here. The cleanup works on the text alone, turning "/a/../b" into "/b". If the working
// directory cannot be read, the path goes out as typed.
std::string absolute(const std::string& path) {
    std::error_code ec;
    auto p = std::filesystem::absolute(path, ec);
    return ec ? path : p.lexically_normal().string();
}

// Prints one row per drive: index, name, personality or "real", description and medium. Missing
// fields fall back to defaults, so a sparse entry still gets its row.
void printList(const json& reply) {
    const json drives = reply.value("drives", json::array());
    if (drives.empty()) std::printf("no drives\n");
    for (const auto& d : drives) {
        const bool isVirtual = d.value("virtual", false);
        // Only virtual recorders have an index to show; a real drive gets "-", and its device
        // takes the place of vendor and product.
        std::string index = isVirtual && d.contains("index") ? std::to_string(d["index"].get<int>()) : "-";
        std::string what = d.value("vendor", std::string()) + " " + d.value("product", std::string());
        if (!isVirtual) what = d.value("device", std::string());
        std::string medium;
        if (isVirtual) {
            const json m = d.value("medium", json());
            // A string is shown as it is, and a null or missing medium as "no medium". Any other
            // value is shown as compact JSON.
            medium = m.is_string() ? m.get<std::string>() : m.is_null() ? "no medium" : m.dump();
            if (d.value("tray", std::string()) == "open") medium += ", tray open";
            if (d.value("locked", false)) medium += ", locked";
        }
        // The strings whose c_str() is passed are temporaries that live until the end of this full
        // expression, so a pointer must not be moved out into a variable of its own.
        std::printf("%-3s %-8s %-8s %-28s %s\n", index.c_str(), d.value("name", std::string("?")).c_str(),
                    isVirtual ? (d.contains("personality") && d["personality"].is_string()
                                     ? d["personality"].get<std::string>().c_str()
                                     : "virtual")
                              : "real",
                    what.c_str(), medium.c_str());
    }
}

}  // namespace

// Declares the command line, turns the chosen subcommand into one request, sends it and prints the
// reply. Mistakes found in the arguments return before the service is contacted.
int main(int argc, char** argv) {
    CLI::App app{"kovirt: control the virtual recorders of the device service"};
    // Exactly one subcommand must be given, which lets the chains of parsed() tests below treat
    // them as alternatives.
    app.require_subcommand(1);
    // Filled in before parsing, so the default stands unless --socket replaces it.
    std::string socketPath = defaultSocketPath();
    bool jsonOut = false;
    app.add_option("--socket", socketPath, "the service's socket (default $KOWDM_DEVICE, else $XDG_RUNTIME_DIR/kowdm/KoWDMDevice0, else /tmp/kowdm-UID/KoWDMDevice0)");
    app.add_flag("--json", jsonOut, "print the service's reply as JSON");

    // The subcommands share these variables. That works because one subcommand runs per call, so a
    // single DRIVE or PATH is ever written.
    std::string driveText, medium, path, format;
    FaultOptions faultOptions;
    auto* list = app.add_subcommand("list", "list the drives of the service");
    auto* changes = app.add_subcommand("changes", "print the service's count of device list changes");
    auto* unplug = app.add_subcommand("unplug", "take a recorder off the bus, as a drive pulled out");
    unplug->add_option("DRIVE", driveText, "h%dt%d or the recorder's index")->required();
    auto* plug = app.add_subcommand("plug", "put an unplugged recorder back on the bus");
    plug->add_option("DRIVE", driveText, "h%dt%d or the recorder's index")->required();
    auto* insert = app.add_subcommand("insert", "insert a medium: blank:TYPE, an ISO, a CUE sheet or a media description");
    insert->add_option("DRIVE", driveText, "h%dt%d or the recorder's index")->required();
    insert->add_option("MEDIUM", medium, "blank:TYPE or FILE")->required();
    auto* eject = app.add_subcommand("eject", "open the tray");
    eject->add_option("DRIVE", driveText)->required();
    auto* close = app.add_subcommand("close", "close the tray");
    close->add_option("DRIVE", driveText)->required();
    auto* status = app.add_subcommand("status", "show a recorder's state");
    status->add_option("DRIVE", driveText)->required();
    auto* exportCmd = app.add_subcommand("export", "write the medium to an ISO, a CUE/BIN or a media description");
    exportCmd->add_option("DRIVE", driveText)->required();
    exportCmd->add_option("PATH", path)->required();
    exportCmd->add_option("--format", format, "iso, cue or json (default: by the extension)");
    auto* fault = app.add_subcommand("fault", "inject a fault, or clear all of them");
    fault->add_option("DRIVE", driveText)->required();
    fault->add_option("KIND", faultOptions.kind, "clear, sense, never, nosense, slow or unreadable")->required();
    fault->add_option("--opcode", faultOptions.opcode, "only this command (e.g. 0x28)");
    fault->add_option("--lba", faultOptions.lba, "only this address or range FIRST-LAST");
    fault->add_option("--sense", faultOptions.sense, "the sense to report, KEY/ASC/ASCQ in hex (e.g. 3/11/00)");
    fault->add_option("--delay", faultOptions.delayMs, "slow: milliseconds added to each command");
    fault->add_option("--count", faultOptions.count, "how many times the fault fires (default: always)");
    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        // CLI11 also throws for --help, with exit code 0; app.exit() then prints the help text.
        // Real mistakes become one line on stderr and code 2.
        if (e.get_exit_code() == 0) return app.exit(e);
        return failLine(e.what(), 2);
    }

    json request;
    if (list->parsed()) {
        request = {{"op", "list"}};
    } else if (changes->parsed()) {
        request = {{"op", "changes"}};
    } else {
        // Apart from list and changes, every subcommand has a required DRIVE, so driveText was
        // given here. A new subcommand without a drive needs its own branch above this one.
        json drive;
        if (!parseDrive(driveText, drive)) return failLine("\"" + driveText + "\" is not a drive (h%dt%d or an index)", 2);
        request = {{"drive", drive}};
        if (insert->parsed()) {
            request["op"] = "insert";
            // rfind with position 0 is a prefix test. Text starting with "blank:" is taken as a
            // medium type and never looked up as a file.
            if (medium.rfind("blank:", 0) == 0) {
                if (medium.size() == 6) return failLine("blank: needs a medium type, e.g. blank:CD-R", 2);
                request["medium"] = medium;
            } else {
                std::error_code ec;
                // The error_code overloads return false on a failed lookup instead of throwing.
                // Testing existence first lets a wrong name and a folder get different messages.
                if (!std::filesystem::exists(medium, ec)) return failLine("no such file: " + medium, 2);
                if (!std::filesystem::is_regular_file(medium, ec)) return failLine("not a regular file: " + medium, 2);
                request["path"] = absolute(medium);
            }
        } else if (unplug->parsed()) {
            request["op"] = "unplug";
        } else if (plug->parsed()) {
            request["op"] = "plug";
        } else if (eject->parsed()) {
            request["op"] = "eject";
        } else if (close->parsed()) {
            request["op"] = "close";
        } else if (status->parsed()) {
            request["op"] = "status";
        } else if (exportCmd->parsed()) {
            request["op"] = "export";
            // Unlike insert, this does not require the file to exist, as it names the output.
            request["path"] = absolute(path);
            if (!format.empty()) request["format"] = format;
        } else if (fault->parsed()) {
            request["op"] = "fault";
            std::string error;
            // Adds its keys to the same object, beside "drive" and "op". On failure the
            // half-filled request is dropped with the return.
            if (!buildFault(faultOptions, request, error)) return failLine(error, 2);
        }
    }
    json reply;
    std::string error;
    if (!exchange(socketPath, request, reply, error)) return failLine(error, 3);
    // A reply without "ok" counts as a failure, and its "error" is used only when it is a string.
    if (!reply.value("ok", false)) {
        std::string message = reply.contains("error") && reply["error"].is_string() ? reply["error"].get<std::string>()
                                                                                      : std::string("the request failed");
        // One line, whatever the drive wrote.
        for (char& c : message) {
            if (c == '\n' || c == '\r') c = ' ';
        }
        return failLine(message, 1);
    }
    // status has no table form, so its reply is printed as indented JSON with or without --json.
    // Subcommands with no branch here, such as insert or eject, print nothing on success unless
    // --json is given.
    if (jsonOut || status->parsed()) {
        std::printf("%s\n", reply.dump(2).c_str());
    } else if (list->parsed()) {
        printList(reply);
    } else if (changes->parsed()) {
        // The cast makes the argument match %llu whichever type uint64_t is on the platform. A
        // reply without the count prints 0.
        std::printf("%llu\n", static_cast<unsigned long long>(reply.value("changes", uint64_t(0))));
    }
    return 0;
}
