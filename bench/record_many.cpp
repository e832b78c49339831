// record_many [MB] [audio-minutes]: one ISO-sized data input (default 300 MB)
// on DVD-R and audio from a byte-counting callback (default 20 minutes) on
// CD-R, each on one and then four virtual recorders that emulate their speed.
// The recorders run at 16x (DVD) and 48x (CD), the emulated medium's pace, so
// a default run takes about two minutes. Prints the seconds of each run, the
// ratio four/one (goal <= 1.2) and the bytes the callback delivered (goal:
// the audio's size once per run).
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <unistd.h>

#include <algorithm>
#include <vector>

#include "kokit.h"
#include "kowdm_fixture.h"

namespace {

// Shared between runOnce and the callback through the context pointer. The callback moves bytes
// from left to delivered, so their sum stays at the input size, and delivered shows how often the
// source was really read.
struct Counter {
    uint64_t left = 0;
    uint64_t delivered = 0;
};

// Audio source for the input list. Operations other than a read are acknowledged with 0 and change
// nothing. A read past the end still succeeds but reports zero bytes.
int32_t countingSource(void* context, int32_t op, void* buffer, uint32_t bytes, uint32_t* got) {
    auto* c = static_cast<Counter*>(context);
    if (op != KO_CALLBACK_READ) return 0;
    // The minimum is taken in 64 bits because left can exceed 32 bits; the result is at most
    // bytes, so narrowing it loses nothing.
    const uint32_t n = uint32_t(std::min<uint64_t>(bytes, c->left));
    std::memset(buffer, int(c->delivered & 0xFF), n);
    c->left -= n;
    c->delivered += n;
    *got = n;
    return 0;
}

// Polls up to 600 times at 50 ms, about 30 seconds, and then also requires both disc information
// calls to succeed. A timeout and a failed information call both give false.
bool waitReady(KoDriveHandle h) {
    for (int i = 0; i < 600; ++i) {
        if (KoGetReadyStatus(h) == 0) {
            int32_t type = KO_DISC_REREAD;
            return KoGetDiscBasicInfo(h, &type, nullptr, nullptr, nullptr, nullptr) == 0 &&
                   KoGetDiscAdvancedInfo(h, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                                         nullptr, nullptr, nullptr, nullptr, nullptr) == 0;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
}

// Seconds to record the input on `drives` recorders, or a negative value on failure.
double runOnce(int drives, bool audio, uint64_t bytes, const std::string& dataFile, uint64_t* delivered) {
    nlohmann::json list = nlohmann::json::array();
    for (int i = 0; i < drives; ++i) list.push_back({{"personality", "dvd-burner"}, {"emulateSpeed", true}, {"loadMs", 50}});
    miru::test::KowdmService svc(nlohmann::json{{"drives", list}});
    setenv("KOWDM_DEVICE", svc.socketPath().c_str(), 1);
    if (KoInit(KO_TRANSPORT_WDM, nullptr) != 0) return -1;
    int32_t count = 0;
    KoScanDrives(&count, nullptr);
    std::vector<KoDriveHandle> h(static_cast<size_t>(drives));
    for (int i = 0; i < drives; ++i) {
        svc.control({{"op", "insert"}, {"drive", i}, {"medium", audio ? "blank:cd-r" : "blank:dvd-r"}});
        if (KoGetDriveHandle(("h" + std::to_string(100 + i) + "t0").c_str(), &h[size_t(i)]) != 0 || !waitReady(h[size_t(i)]))
            return -1;
    }
    KoInputHandle in = 0;
    Counter counter{bytes, 0};
    if (audio) {
        KoInputListOpen(&in, 0, 0x1202, nullptr, nullptr);
        KoInputListAddCallBack(in, nullptr, nullptr, &counter, countingSource, KO_INPUT_CALLBACK, KO_SAMPLE_FORMAT_CD,
                               int32_t(bytes / 2352), 150, KO_TRK_AUDIO, nullptr, nullptr);
    } else {
        KoInputListOpen(&in, 0, KO_SES_DVD_AT_ONCE | KO_SES_CLOSED, nullptr, nullptr);
        KoInputListAdd(in, nullptr, nullptr, dataFile.c_str(), KO_INPUT_RAW_FILE, 2048, 0, KO_TRK_MODE1, nullptr, nullptr);
    }
    const auto start = std::chrono::steady_clock::now();
    // Tenths of 1x: 16x DVD, 48x CD.
    for (auto d : h) KoRecord(d, in, audio ? 480 : 160, KO_REC_BUFE);
    KoInputStart(in, KO_INPUT_BUFFER(32, 32));
    bool ok = true;
    for (auto d : h) {
        int32_t r = 2;
        while ((r = KoComoVa(d, nullptr, nullptr, nullptr, nullptr, nullptr)) == 2)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        ok = ok && r == 0;
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    KoInputEnd(in);
    KoInputClose(in);
    for (auto d : h) KoReleaseDriveHandle(d);
    KoTerminate();
    *delivered = counter.delivered;
    return ok ? seconds : -1;
}

}  // namespace

int main(int argc, char** argv) {
    const uint64_t mb = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 300;
    const uint64_t minutes = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 20;
    const std::string data = "/tmp/record_many_" + std::to_string(getpid()) + ".iso";
    {
        std::ofstream f(data, std::ios::binary);
        std::vector<char> block(1 << 20, 'd');
        for (uint64_t i = 0; i < mb; ++i) f.write(block.data(), std::streamsize(block.size()));
    }
    // Minutes to seconds, to 75 frames a second, to 2352 bytes a frame: 20 minutes are 90,000
    // frames or 211,680,000 bytes. The product divides evenly into the frame count that runOnce
    // passes on.
    const uint64_t audioBytes = minutes * 60 * 75 * 2352;
    for (bool audio : {false, true}) {
        uint64_t d1 = 0, d4 = 0;
        const uint64_t bytes = audio ? audioBytes : mb << 20;
        const double one = runOnce(1, audio, bytes, data, &d1);
        const double four = runOnce(4, audio, bytes, data, &d4);
        std::printf("%s: one %.2f s, four %.2f s, ratio %.2f (goal <= 1.2)", audio ? "audio" : "data", one, four,
                    one > 0 ? four / one : 0.0);
        if (audio) std::printf(", source bytes %llu / %llu per run (goal: each once)", (unsigned long long)d1, (unsigned long long)d4);
        std::printf("\n");
    }
    std::remove(data.c_str());
    return 0;
}
