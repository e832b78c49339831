// The virtual recorder's state machine. One object per drive; every SCSI
// command runs under the drive's lock, as a real drive serialises them. The
// command families live in their own files (cmd_*.cpp) and are bound to
// operation codes by the table in drive.cpp.
#pragma once
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "cd_codec.h"
#include "medium.h"
#include "personality.h"
#include "virtual_drive.h"

namespace kowdm {

using Clock = std::chrono::steady_clock;

struct Fault {
    enum class Kind { Sense, Never, NoSense, Slow, Unreadable };
    Kind kind = Kind::Sense;
    int opcode = -1;          // -1: any command
    int64_t first = -1, last = -1;  // LBA range; -1: any address
    uint8_t key = 3, asc = 0x11, ascq = 0;
    int delayMs = 0;
    int remaining = -1;       // times it fires; -1 for ever
};

struct CueEntry {
    uint8_t ctlAdr, tno, index, dataForm, scms, m, s, f;
    int32_t lba() const { return (m * 60 + s) * 75 + f - 150; }
};

// Files named by outside input (media descriptions, CUE sheets, the files they name)
// are opened non-blocking and must be regular files: a FIFO or a device would hold
// the drive, and every client waiting for it, for ever. -1 with `error` set otherwise.
int openRegularFile(const std::string& path, std::string& error);
// The whole of such a file, at most maxBytes.
bool readRegularFile(const std::string& path, size_t maxBytes, std::string& out, std::string& error);
// JSON text of bounded nesting parsed; false with `error` set when it is not JSON.
bool parseJsonText(const std::string& text, nlohmann::json& out, std::string& error);
// The description form as text; false when it cannot be written (never throws).
bool jsonToText(const nlohmann::json& j, int indent, std::string& out);

// Removes what exports interrupted by a crash left where they were to go.
void removeStaleExports(const std::string& stateDir);

// Whether a data sector kept as the host wrote it is one a reader accepts
// (sync, header with this address, EDC, parity).
bool sectorIntactAsWritten(const Track& t, const uint8_t* sector, int32_t lba);

class Drive final : public VirtualDrive {
public:
    Drive(const nlohmann::json& config, const std::string& stateDir, int index);
    ~Drive() override;

    CommandResult execute(std::span<const uint8_t> cdb, int direction, std::span<uint8_t> data,
                          uint32_t timeoutMs) override;
    nlohmann::json control(const nlohmann::json& request) override;
    nlohmann::json describe() const override;
    void save() override;
    std::string vendor() const override { return vendor_; }
    std::string product() const override { return product_; }

    // One command on its way through a handler.
    struct Cmd {
        std::span<const uint8_t> cdb;
        int direction;
        std::span<uint8_t> data;
        CommandResult r;
        uint8_t op;
        uint8_t at(size_t i) const { return i < cdb.size() ? cdb[i] : 0; }
        uint32_t be16(size_t i) const { return static_cast<uint32_t>(at(i)) << 8 | at(i + 1); }
        uint32_t be24(size_t i) const { return static_cast<uint32_t>(at(i)) << 16 | be16(i + 1); }
        uint32_t be32(size_t i) const { return static_cast<uint32_t>(at(i)) << 24 | be24(i + 1); }
        bool failed() const { return r.status != 0; }
    };
    using Handler = void (Drive::*)(Cmd&);

    // Flags of the command table rows.
    static constexpr uint32_t kNoAttention = 0x1;   // runs past a pending unit attention
    static constexpr uint32_t kNeedsMedium = 0x2;   // refused without a ready medium
    static constexpr uint32_t kDuringOp = 0x4;      // allowed while a long operation runs
    static constexpr uint32_t kWriter = 0x8;        // a recorder's command (absent on readers)
    static constexpr uint32_t kAddressed = 0x10;    // carries an LBA in bytes 2..5 (for address faults)

    struct Row {
        uint8_t opcode;
        uint32_t flags;
        Handler fn;
        const char* name;
    };

private:
    friend struct DriveAccess;
    // --- helpers (drive.cpp)
    // Maker, model, personality, tray and lock as describe and status report them; mu_ is held.
    void addIdentity(nlohmann::json& j) const;
    void fail(Cmd& c, uint8_t key, uint8_t asc, uint8_t ascq);
    void failProgress(Cmd& c, uint8_t key, uint8_t asc, uint8_t ascq, uint16_t progress);
    void reply(Cmd& c, std::span<const uint8_t> bytes, uint32_t allocation);
    bool mediumReady(Cmd& c);
    bool canRead(Profile p) const;
    bool canWrite(Profile p) const;
    void startLongOp(uint32_t ms, std::function<void()> finish);
    void finishLongOpIfDue();
    bool longOpActive() const { return op_.active; }
    uint16_t longOpProgress() const;
    void mediumChanged();
    void closeTray();  // and loads what is in it, as a medium change
    // Saves the description beside the sectors; false when it could not be stored.
    bool persist();
    // At start: finishes an insert that had put its sectors in place and removes what
    // an interrupted insert or save left behind.
    void recoverStateFolder();
    void applyFaults(Cmd& c, bool& handled);
    int64_t cmdLba(const Cmd& c) const;

    // --- basic family (cmd_basic.cpp)
    void cmdTestUnitReady(Cmd& c);
    void cmdRequestSense(Cmd& c);
    void cmdInquiry(Cmd& c);
    void cmdStartStop(Cmd& c);
    void cmdPreventAllow(Cmd& c);
    void cmdEventStatus(Cmd& c);
    // --- configuration, capabilities, mode pages (cmd_config.cpp)
    void cmdGetConfiguration(Cmd& c);
    void cmdModeSense6(Cmd& c);
    void cmdModeSense10(Cmd& c);
    void cmdModeSelect6(Cmd& c);
    void cmdModeSelect10(Cmd& c);
    void modeSense(Cmd& c, bool ten);
    void modeSelect(Cmd& c, bool ten);
    std::vector<uint8_t> modePage(uint8_t code, int pageControl) const;
    void initModePages();
    // --- disc, track and TOC information (cmd_disc.cpp)
    void cmdReadDiscInformation(Cmd& c);
    void cmdReadTrackInformation(Cmd& c);
    void cmdReadToc(Cmd& c);
    void cmdReadCapacity(Cmd& c);
    void cmdReadFormatCapacities(Cmd& c);
    void cmdReadDvdStructure(Cmd& c);
    void cmdSendDvdStructure(Cmd& c);
    // --- reading and playing (cmd_read.cpp)
    void cmdRead10(Cmd& c);
    void cmdRead12(Cmd& c);
    void cmdReadCd(Cmd& c);
    void cmdReadSubChannel(Cmd& c);
    void cmdPlayAudio10(Cmd& c);
    void cmdPlayAudioMsf(Cmd& c);
    void cmdStopPlay(Cmd& c);
    void cmdPauseResume(Cmd& c);
    void readBlocks(Cmd& c, int64_t lba, int64_t count);
    void emulateRead(uint64_t sectors);
    bool checkReadable(Cmd& c, int64_t lba, int64_t count);
    cd::QFrame qAt(int32_t lba, bool& p) const;
    int32_t playPosition() const;
    void play(Cmd& c, int32_t start, int32_t end);  // checks the range, then plays from start
    // --- writing (cmd_write.cpp)
    void cmdWrite10(Cmd& c);
    void cmdWrite12(Cmd& c);
    void cmdSyncCache(Cmd& c);
    void cmdCloseTrackSession(Cmd& c);
    void cmdReserveTrack(Cmd& c);
    void cmdSendOpc(Cmd& c);
    void cmdSendCueSheet(Cmd& c);
    void cmdBlank(Cmd& c);
    void cmdFormatUnit(Cmd& c);
    void write(Cmd& c, int64_t lba, int64_t count);
    void writeData(Cmd& c, int64_t lba, int64_t count);  // by medium and write type
    void writeCd(Cmd& c, int32_t lba, int32_t count);
    void writeCdSao(Cmd& c, int32_t lba, int32_t count, bool raw);
    void writeCdRaw(Cmd& c, int32_t lba, int32_t count);
    void writeDvd(Cmd& c, int32_t lba, int32_t count);
    bool writableNow(Cmd& c);
    int writeType() const { return page5_[2] & 0x0F; }
    bool testWrite() const { return (page5_[2] & 0x10) != 0; }
    int cdBlockSize() const;
    int32_t cdNextPregap() const;
    void closeOpenCdTrack();
    void commitRecording(Cmd& c);      // flush and save; a write error when that fails
    void saveWhileWriting(bool newTrack);
    void finishSaoSession();
    void finishRawSession();
    // --- performance, speed and buffer (cmd_perf.cpp)
    void cmdSetCdSpeed(Cmd& c);
    void cmdSetStreaming(Cmd& c);
    void cmdGetPerformance(Cmd& c);
    void cmdReadBufferCapacity(Cmd& c);
    std::vector<uint32_t> writeSpeeds() const;  // kB/s, fastest first, for the medium in the drive
    uint32_t maxReadSpeed() const;
    uint32_t snapReadSpeed(uint32_t kbs) const;
    // The host sent `bytes` making up `sectors` sectors.
    void bufferAdd(uint64_t bytes, uint64_t sectors);
    // Empties the buffer by the medium's speed over the time since the last
    // call; `hostTime`: that time was the host's to fill it, so running dry
    // is an underrun.
    void bufferDrain(bool hostTime = true);
    // Sectors a second the medium takes at a speed in kB/s: the disc turns by
    // sectors, so the rate does not depend on the block size the host sends.
    uint32_t sectorsPerSecond(uint32_t kbs) const;
    // Underrun protection armed: page 5's BUFE or the vendor page 0x30 switch.
    bool underrunProtected() const { return (page5_[2] & 0x40) != 0 || (page30_[3] & 0x01) != 0; }

    // --- media import / export (media_io.cpp)
    bool insertFromSource(const std::string& source, const std::string& typeOverride, std::string& error);
    bool loadSource(const std::string& source, const std::string& typeOverride, std::string& error);
    bool exportMedium(const std::string& path, const std::string& format, std::string& error);

    static const Row kTable[];

    mutable std::mutex mu_;
    const Personality* pers_;
    std::string vendor_, product_, revision_, serial_;
    std::string stateDir_;
    int index_;
    uint32_t bufferBytes_;
    uint32_t loadMs_, blankMs_, formatMs_, closeMs_;
    bool emulateSpeed_;
    bool ignoresAudioPause_ = false;  // Track At Once audio always gets 150 sectors of pause
    bool trace_ = false;
    bool ephemeral_ = false;  // media in a temporary folder, gone with the drive

    bool trayOpen_ = false;
    bool locked_ = false;
    std::unique_ptr<Medium> medium_;
    Clock::time_point readyAt_{};
    uint8_t attention_ = 0;        // pending unit attention ASC (0x28 medium changed, 0x29 power on)
    uint8_t mediaEvent_ = 0;       // pending media event code

    struct LongOp {
        bool active = false;
        Clock::time_point start{};
        uint32_t ms = 0;
        std::function<void()> finish;
    } op_;

    // Mode pages: current, saved and default values.
    std::vector<uint8_t> page5_, page5Default_, page5Saved_;
    std::vector<uint8_t> page1_, page30_;
    uint32_t blockLength_ = 2048;

    uint32_t readSpeed_ = 0, writeSpeed_ = 0;  // kB/s currently selected

    // Audio play.
    bool playing_ = false, paused_ = false, playDone_ = false;
    int32_t playStart_ = 0, playEnd_ = 0, playPos_ = 0;
    Clock::time_point playT0_{};

    // Drive buffer.
    uint64_t bufferFill_ = 0;
    uint64_t bufferSectorBytes_ = 2048;  // bytes per sector of what the buffer holds
    bool recording_ = false;  // a recording streams: the buffer must not run dry (speed emulation)
    bool underrun_ = false;
    bool streaming_ = false;  // the laser writes from the buffer: it filled up once since the last flush
    static constexpr int kLaserStartMs = 200;  // ... or this long after the first data came
    Clock::time_point fillStartedAt_{};
    Clock::time_point bufferT_{};

    // Session At Once / raw writing in progress.
    std::vector<CueEntry> cue_;
    bool saoActive_ = false;
    int32_t saoNext_ = 0, saoFirst_ = 0, saoLeadOut_ = 0;
    std::vector<uint8_t> leadInRw_;      // R-W symbols of the host-sent lead-in
    int rawSession_ = 0;                  // raw: session being laid out from the written Q
    int32_t rawNext_ = 0, rawLeadOut_ = -1;
    bool rawMore_ = false;                // raw: the lead-in pointed to a next session (B0)
    uint8_t rawFormat_ = 0;
    int32_t rawPregapStart_ = 0;
    int32_t simNext_ = 0;                 // test write: the next address as if recorded

    std::map<int, std::string> pendingIsrc_;  // ISRCs from the cue sheet, by track number
    Clock::time_point bgFormatUntil_{};        // DVD+RW background format end
    std::function<void()> bgFormatDone_;

    std::vector<Fault> faults_;
    std::vector<uint8_t> scratch_;        // work area for sector assembly, sized once
    Clock::time_point savedAt_{};         // when the state was last saved while writing
};

}  // namespace kowdm
