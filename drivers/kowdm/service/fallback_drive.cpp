// Stands in for the virtual recorder where the drive library is not linked (the
// request fuzzer, a build without drivers/kowdm/drive): a drive without medium
// that answers TEST UNIT READY and INQUIRY.
#include <cstring>

#include "virtual_drive.h"

namespace kowdm {
namespace {

// Keeps no state but its index: each result is built from the command alone, so calls need no
// particular order.
class FallbackDrive final : public VirtualDrive {
public:
    explicit FallbackDrive(int index) : index_(index) {}
    CommandResult execute(std::span<const uint8_t> cdb, int, std::span<uint8_t> data, uint32_t) override {
        CommandResult r;
        // Fills fixed-format sense for a current error. The additional length of 10 in byte 7
        // makes 18 valid bytes, enough to cover the codes at 12 and 13.
        auto check = [&](uint8_t key, uint8_t asc, uint8_t ascq) {
            r.status = 2;
            r.sense[0] = 0x70;
            r.sense[2] = key;
            r.sense[7] = 10;
            r.sense[12] = asc;
            r.sense[13] = ascq;
        };
        // Only the opcode is looked at, so the command must hold at least one byte; decodeExecute
        // refuses a length of 0.
        switch (cdb[0]) {
            // Not ready, medium not present.
            case 0x00: check(0x02, 0x3A, 0x00); break;
            case 0x12: {
                // The fifth byte counts what follows it: 36 - 5 = 31. The text fields have fixed
                // widths, padded with spaces and without a NUL.
                uint8_t inq[36] = {0x05, 0x80, 0x05, 0x32, 31};
                std::memcpy(inq + 8, "KOWDM   ", 8);
                std::memcpy(inq + 16, "VIRTUAL RECORDER", 16);
                std::memcpy(inq + 32, "0001", 4);
                // A short buffer gets only the start of the answer: 5 bytes of room give
                // dataInLength 5.
                const size_t n = std::min(data.size(), sizeof inq);
                std::memcpy(data.data(), inq, n);
                r.dataInLength = uint32_t(n);
                break;
            }
            // Illegal request, invalid command operation code.
            default: check(0x05, 0x20, 0x00); break;
        }
        return r;
    }
    nlohmann::json control(const nlohmann::json&) override {
        return {{"ok", false}, {"error", "this build has no virtual recorder media"}};
    }
    nlohmann::json describe() const override { return {{"vendor", vendor()}, {"product", product()}, {"index", index_}}; }
    void save() override {}
    std::string vendor() const override { return "KOWDM"; }
    std::string product() const override { return "VIRTUAL RECORDER"; }

private:
    int index_;
};

}  // namespace

// This defines the same factory as the real drive library, so a program can link only one of the
// two. The configuration and state folder are ignored.
std::unique_ptr<VirtualDrive> VirtualDrive::create(const nlohmann::json&, const std::string&, int index) {
    return std::make_unique<FallbackDrive>(index);
}

}  // namespace kowdm
