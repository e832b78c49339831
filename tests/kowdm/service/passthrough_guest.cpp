// Runs inside a QEMU guest with real (emulated) optical drives: starts kowdmd
// on them alone and speaks its socket as a client would, printing one
// "KOWDM-...=value" line per finding for the host-side test.
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>

#include "kowdm_fixture.h"

namespace {

using miru::test::KowdmClient;
using miru::test::ScsiReply;

std::string utf16At(const std::vector<uint8_t>& out, size_t at) {
    std::string s;
    for (size_t i = at; i + 1 < out.size() && (out[i] || out[i + 1]); i += 2) s += char(out[i]);
    return s;
}

std::string outcome(const ScsiReply& r) {
    char b[64];
    std::snprintf(b, sizeof b, "%d/%u/%X/%02X/%02X", r.wireStatus, r.status, r.key(), r.asc(), r.ascq());
    return b;
}

// FNV-1a over the bytes: the host computes the same over the ISO's sector.
uint64_t fnv(const std::vector<uint8_t>& d) {
    uint64_t h = 1469598103934665603ull;
    for (uint8_t b : d) h = (h ^ b) * 1099511628211ull;
    return h;
}

}  // namespace

int main(int argc, char** argv) {
    const std::string kowdmd = argc > 1 ? argv[1] : "/bin/kowdmd";
    const std::string socket = "/tmp/run/kowdm/KoWDMDevice0";
    // One virtual recorder beside the real drives, to see the order of the list.
    std::ofstream("/tmp/kowdmd.json") << R"({"drives": [{}]})";
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::execl(kowdmd.c_str(), kowdmd.c_str(), "--socket", socket.c_str(), "--state", "/tmp/state/kowdm", "--config",
                "/tmp/kowdmd.json", static_cast<char*>(nullptr));
        ::_exit(127);
    }
    std::unique_ptr<KowdmClient> client;
    for (int i = 0; i < 3000 && !client; ++i) {  // up to a minute in an emulated machine under load
        try {
            client = std::make_unique<KowdmClient>(socket);
        } catch (const std::exception&) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }
    if (!client) {
        std::printf("KOWDM-START=failed\n");
        return 1;
    }
    struct stat st {};
    ::stat(socket.c_str(), &st);
    std::printf("KOWDM-START=ok\nKOWDM-SOCKET-MODE=%o\n", unsigned(st.st_mode & 0777));

    const auto devices = client->list();
    std::printf("KOWDM-DEVICES=%zu\n", devices.size());
    for (size_t i = 0; i < devices.size(); ++i) {
        const auto& d = devices[i];
        const std::string p = "KOWDM-DEV" + std::to_string(i);
        std::printf("%s=%d:%d:%d\n", p.c_str(), d[0], d[1], d[2]);
        auto described = client->request(0x222014, std::span<const uint8_t>(d.data(), 3), 523);
        std::printf("%s-ENUM=%s\n%s-KEY=%s\n", p.c_str(), utf16At(described.out, 3).c_str(), p.c_str(),
                    utf16At(described.out, 263).c_str());

        std::vector<uint8_t> inquiry(36);
        ScsiReply r = client->execute(d[0], d[1], d[2], std::vector<uint8_t>{0x12, 0, 0, 0, 36, 0}, 1, inquiry, 5000);
        std::printf("%s-INQUIRY=%s\n%s-TYPE=%d\n%s-VENDOR=%.8s\n", p.c_str(), outcome(r).c_str(), p.c_str(),
                    inquiry[0] & 0x1F, p.c_str(), reinterpret_cast<const char*>(&inquiry[8]));

        // Ready: a unit attention may come first after the boot.
        std::vector<uint8_t> none;
        for (int k = 0; k < 5; ++k) {
            r = client->execute(d[0], d[1], d[2], std::vector<uint8_t>{0, 0, 0, 0, 0, 0}, 2, none, 5000);
            if (r.good() || r.key() != 6) break;
        }
        std::printf("%s-TUR=%s\n", p.c_str(), outcome(r).c_str());
        if (!r.good()) continue;

        std::vector<uint8_t> sector(2048);
        r = client->execute(d[0], d[1], d[2], std::vector<uint8_t>{0x28, 0, 0, 0, 0, 16, 0, 0, 1, 0}, 1, sector, 10000);
        std::printf("%s-READ16=%s\n%s-READ16-FNV=%016llx\n", p.c_str(), outcome(r).c_str(), p.c_str(),
                    static_cast<unsigned long long>(fnv(sector)));
        // Far beyond the end of the medium: the drive's own refusal with its sense data.
        r = client->execute(d[0], d[1], d[2], std::vector<uint8_t>{0x28, 0, 0x00, 0x7F, 0xFF, 0x00, 0, 0, 1, 0}, 1, sector,
                            10000);
        std::printf("%s-READFAR=%s\n", p.c_str(), outcome(r).c_str());
        // Guard on is held; guard off releases it.
        auto on = client->request(0x22200C, std::span<const uint8_t>(d.data(), 3), 4, 500);
        auto off = client->request(0x222010, std::span<const uint8_t>(d.data(), 3), 4, 5000);
        std::printf("%s-GUARD=%d/%d\n", p.c_str(), on.wireStatus, off.wireStatus);
    }
    client.reset();
    ::kill(pid, SIGTERM);
    int status = 0;
    ::waitpid(pid, &status, 0);
    std::printf("KOWDM-EXIT=%d\n", WIFEXITED(status) ? WEXITSTATUS(status) : -1);
    return 0;
}
