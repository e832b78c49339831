// The drive scan, drive handles and drive descriptions against virtual recorders.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>

#include "engine_on_service.h"
#include "shell.h"

namespace {

using devtest::drivesConfig;
using devtest::EngineOnService;
using devtest::recorderName;
using miru::test::ShellOutcome;
using miru::test::shellRun;

// The numbers start at -1 or 0 and the texts empty, so a value that was not filled in stands out.
// Vendor, product and revision have the INQUIRY field widths 8, 16 and 4 plus the terminator.
struct Description {
    int32_t bus = -1, target = -1, lun = -1, busType = -1;
    uint32_t media = 0, caps = 0, bufferKB = 0;
    char vendor[9] = {}, product[17] = {}, revision[5] = {}, serial[25] = {}, display[64] = {},
         mediaText[64] = {};
};

Description describe(KoDriveHandle h) {
    Description d;
    // EXPECT rather than ASSERT, because ASSERT can be used only in functions that return void.
    EXPECT_EQ(KoDriveDescr(h, &d.bus, &d.target, &d.lun, &d.busType, &d.media, &d.caps, &d.bufferKB,
                           d.vendor, d.product, d.revision, d.serial, d.display, d.mediaText),
              0);
    return d;
}

class Drives : public EngineOnService {};

TEST_F(Drives, FirstScanOfANewSetReportsAChangeTheNextNone) {
    startService(drivesConfig({"dvd-burner", "cd-reader", "cd-burner"}));
    std::vector<std::string> names;
    int32_t r = scan(&names);
    // The result compares with the scan before, which this test does not control, so both answers
    // are right here.
    EXPECT_TRUE(r == 0 || r == 1);
    EXPECT_EQ(names, (std::vector<std::string>{"h100t0", "h101t0", "h102t0"}));
    EXPECT_EQ(KoTerminate(), 0);

    // Another set of drives differs from the last scan: 1, then 0.
    startService(drivesConfig({"dvd-reader", "legacy-cd-burner"}));
    // The remembered set outlives KoTerminate and the change of service. The names h100t0 and
    // h101t0 were there before too, so the 1 means that more than the names is compared or that
    // the missing third drive counts.
    EXPECT_EQ(scan(&names), 1);
    EXPECT_EQ(names, (std::vector<std::string>{"h100t0", "h101t0"}));
    EXPECT_EQ(scan(), 0);
    int32_t count = -1;
    // Either output may be null: first the count alone is asked for, then nothing at all.
    EXPECT_EQ(KoScanDrives(&count, nullptr), 0);
    EXPECT_EQ(count, 2);
    EXPECT_EQ(KoScanDrives(nullptr, nullptr), 0);
}

TEST_F(Drives, AtMostTwentyThreeDrivesSorted) {
    nlohmann::json drives = nlohmann::json::array();
    // Two more than the list can hold, so that the limit has to cut something off.
    for (int i = 0; i < 25; ++i) drives.push_back({{"personality", "cd-reader"}});
    startService({{"drives", drives}});
    std::vector<std::string> names;
    scan(&names);
    ASSERT_EQ(names.size(), 23u);
    // Comparing as text gives the numeric order here, because each name has a three-digit number.
    for (std::size_t i = 1; i < names.size(); ++i) EXPECT_LT(names[i - 1], names[i]);
    EXPECT_EQ(names.front(), "h100t0");
    // The first 23 are kept: 100 + 22 = 122, and the last two drives are dropped.
    EXPECT_EQ(names.back(), "h122t0");
}

TEST_F(Drives, ADeviceOfVendorREVEDIsNeverListed) {
    // The first vendor only begins with REVED, so a match on the start of the field is enough to
    // hide a drive.
    startService(
        {{"drives",
          {{{"personality", "cd-reader"}, {"vendor", "REVEDX"}},
           {{"personality", "cd-reader"}, {"vendor", "PLEXTOR"}, {"product", "CD-R   PREMIUM"}}}}});
    std::vector<std::string> names;
    scan(&names);
    // The hidden drive keeps its number; the next one stays h101t0 and does not move up.
    EXPECT_EQ(names, std::vector<std::string>{"h101t0"});
    Description d = describe(open("h101t0"));
    // The vendor comes back padded with blanks to 8 characters, while the display name is tidied:
    // PLEXTOR becomes Plextor and the three blanks inside the product shrink to one.
    EXPECT_STREQ(d.vendor, "PLEXTOR ");
    EXPECT_STREQ(d.display, "Plextor CD-R PREMIUM");
}

TEST_F(Drives, HandlesComeFromAFixedTable) {
    KoDriveHandle h = 0;
    // Asked before the engine has been started, this gives 23; after a scan, a name that is not in
    // the list gives 24.
    EXPECT_EQ(KoGetDriveHandle("h100t0", &h), 23);
    startService(drivesConfig({"cd-reader"}));
    scan();
    EXPECT_EQ(KoGetDriveHandle("h999t0", &h), 24);
    std::vector<KoDriveHandle> all;
    // The same drive may be opened many times. Each call takes another slot, and the handle is the
    // first handle value plus the slot's index, up to 127.
    for (int i = 0; i < 128; ++i) {
        ASSERT_EQ(KoGetDriveHandle("h100t0", &h), 0) << i;
        EXPECT_EQ(h, KO_DRIVE_HANDLE_FIRST + i);
        all.push_back(h);
    }
    // All 128 slots are taken, so one more request fails with 25.
    EXPECT_EQ(KoGetDriveHandle("h100t0", &h), 25);
    EXPECT_EQ(KoReleaseDriveHandle(all[5]), 0);
    // A slot that was given back is no longer valid: a second release and any use of the old value
    // give 22.
    EXPECT_EQ(KoReleaseDriveHandle(all[5]), 22);
    EXPECT_EQ(KoGetReadyStatus(all[5]), 22);
    EXPECT_EQ(KoGetDriveHandle("h100t0", &h), 0);
    EXPECT_EQ(h, all[5]);  // the first free slot is taken again
    // The values just below and just above the table, to test both ends of the range check.
    EXPECT_EQ(KoReleaseDriveHandle(KO_DRIVE_HANDLE_FIRST - 1), 22);
    EXPECT_EQ(KoReleaseDriveHandle(KO_DRIVE_HANDLE_FIRST + 128), 22);
    // The handle is checked even when there is no output to fill.
    EXPECT_EQ(KoDriveDescr(12345, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                           nullptr, nullptr, nullptr, nullptr, nullptr, nullptr),
              22);
    // These handles were taken without the fixture's open(), so the test gives them back itself.
    // When h equals all[5], the loop has already released it and the last call just returns 22,
    // which is ignored.
    for (KoDriveHandle x : all) KoReleaseDriveHandle(x);
    KoReleaseDriveHandle(h);
}

TEST_F(Drives, DescriptionsFollowEachPersonality) {
    startService(drivesConfig({"dvd-burner", "legacy-cd-burner", "cd-burner"}));
    scan();
    Description burner = describe(open(recorderName(0)));
    // Bus and target are the two numbers in the name: h100t0 is bus 100, target 0.
    EXPECT_EQ(burner.bus, 100);
    EXPECT_EQ(burner.target, 0);
    EXPECT_EQ(burner.lun, 0);
    EXPECT_EQ(burner.busType, 's');
    EXPECT_STREQ(burner.vendor, "VIRTUAL ");
    // The product is padded to the 16 characters of its INQUIRY field, so the 13 that matter are
    // compared and the full length is checked separately.
    EXPECT_EQ(std::string(burner.product).substr(0, 13), "DVDRW VR-5016");
    EXPECT_EQ(std::strlen(burner.product), 16u);
    EXPECT_STREQ(burner.display, "Virtual DVDRW VR-5016");
    // One bit for each kind of medium: 0x1FC7 has bits 0 to 2 and 6 to 12 set, ten in all,
    // matching the ten kinds in the text below.
    EXPECT_EQ(burner.media, 0x1FC7u);
    // The blank at the end belongs to the text and is compared too.
    EXPECT_STREQ(burner.mediaText, "CD-ROM/R/RW DVD-ROM/R/RW DVD+R/RW/RAM /+R DL ");
    // The mask picks out the three write modes, so that other capabilities cannot disturb the
    // comparison.
    EXPECT_EQ(burner.caps & (KO_CAP_TAO | KO_CAP_SAO | KO_CAP_RAW),
              KO_CAP_TAO | KO_CAP_SAO | KO_CAP_RAW);
    EXPECT_TRUE(burner.caps & KO_CAP_CDTEXT);
    // The drive was just switched on: its unit attention does not cost the vendor page.
    EXPECT_TRUE(burner.caps & KO_CAP_AWS);
    EXPECT_EQ(burner.bufferKB, 2048u);

    // Without GET CONFIGURATION everything comes from the capabilities page.
    Description legacy = describe(open(recorderName(1)));
    // Bits 0 to 2: CD-ROM, CD-R and CD-RW.
    EXPECT_EQ(legacy.media, 0x7u);
    EXPECT_STREQ(legacy.mediaText, "CD-ROM/R/RW");
    EXPECT_TRUE(legacy.caps & KO_CAP_TAO);
    EXPECT_EQ(legacy.caps & (KO_CAP_SAO | KO_CAP_RAW), KO_CAP_SAO | KO_CAP_RAW);
    EXPECT_EQ(legacy.bufferKB, 1024u);
    // A missing serial number gives an empty text, not an error.
    EXPECT_STREQ(legacy.serial, "");

    Description cdBurner = describe(open(recorderName(2)));
    EXPECT_EQ(cdBurner.media, 0x7u);
    EXPECT_STREQ(cdBurner.mediaText, "CD-ROM/R/RW");

    // Null outputs are skipped.
    EXPECT_EQ(KoDriveDescr(handles[0], nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                           nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr),
              0);
}

// A drive that only reads lists the read-only profiles (CD-ROM, DVD-ROM) and no
// recording features.
TEST_F(Drives, ReaderOnlyDrivesShowReaderMedia) {
    startService(drivesConfig({"cd-reader", "dvd-reader"}));
    scan();
    Description cdReader = describe(open(recorderName(0)));
    EXPECT_EQ(cdReader.media, 0x1u);
    EXPECT_STREQ(cdReader.mediaText, "CD-ROM");
    // A reader has no write mode: the mastering feature it does not report
    // stands for nothing it could do.
    EXPECT_EQ(cdReader.caps & (KO_CAP_TAO | KO_CAP_SAO | KO_CAP_RAW), 0u);

    Description dvdReader = describe(open(recorderName(1)));
    // 0x41 is bit 0 (CD-ROM) plus bit 6 (DVD-ROM).
    EXPECT_EQ(dvdReader.media, 0x41u);
    EXPECT_STREQ(dvdReader.mediaText, "CD-ROM DVD-ROM");
    EXPECT_EQ(dvdReader.caps & (KO_CAP_TAO | KO_CAP_SAO | KO_CAP_RAW), 0u);
}

TEST(MiruCliDrives, ListsEveryRecorderAsTheDriveListShowsIt) {
    miru::test::KowdmService service(drivesConfig({"dvd-burner", "cd-reader"}));
    // The variable set in front of the command points this one run at the test's own service; the
    // quotes keep the path in one piece.
    const std::string cli = "KOWDM_DEVICE='" + service.socketPath() + "' " MIRU_CLI_PATH;
    ShellOutcome run = shellRun(cli + " drives", "");
    // A reference, so after each new run assigned to run the checks on out read the newest output.
    const std::string& out = run.out;
    EXPECT_EQ(run.exitCode, 0) << out;
    EXPECT_NE(out.find("Drive"), std::string::npos) << out;
    EXPECT_NE(out.find("Supported media"), std::string::npos);
    EXPECT_NE(out.find("(h100t0)  Virtual DVDRW VR-5016"), std::string::npos) << out;
    EXPECT_NE(out.find("CD-ROM/R/RW DVD-ROM/R/RW DVD+R/RW/RAM /+R DL"), std::string::npos) << out;
    EXPECT_NE(out.find("BUR-Protection"), std::string::npos) << out;
    EXPECT_NE(out.find("(h101t0)"), std::string::npos) << out;
    run = shellRun(cli + " drives -a -f -b", "");
    EXPECT_EQ(run.exitCode, 0) << out;
    EXPECT_NE(out.find("Bus:100 Id:0 (h100t0)  Virtual DVDRW VR-5016 {1.00} | SCSI"),
              std::string::npos)
        << out;
    // A transport number that is not accepted has to end in a failing exit code and the engine's
    // result in the text.
    run = shellRun(cli + " --transport 13 drives");
    EXPECT_NE(run.exitCode, 0);
    EXPECT_NE(out.find("result 22"), std::string::npos) << out;
}

// Without /dev/shm the engine cannot make its named locks: miru-cli says which
// and why, not just the bare result (run in a mount namespace with a read-only
// /dev/shm; skipped where namespaces are not allowed).
TEST(MiruCliDrives, AStartWithoutSharedMemorySaysWhy) {
    // The mounts are made private first, so that the read-only /dev/shm stays inside this
    // namespace. The marker is printed only after both mounts have worked, and exec makes the
    // program's exit code that of the command.
    const ShellOutcome run = shellRun(
        "unshare -m sh -c 'mount --make-rprivate / && mount -t tmpfs -o ro none /dev/shm && echo @@ns && "
        "exec " MIRU_CLI_PATH " --transport 12 info'");
    const std::string& out = run.out;
    // No marker means that the namespace could not be set up, which says nothing about miru-cli,
    // so the test is skipped.
    if (out.find("@@ns") == std::string::npos) GTEST_SKIP() << "no private mount namespace here: " << out;
    EXPECT_NE(run.exitCode, 0);
    EXPECT_NE(out.find("result 21"), std::string::npos) << out;
    // The message has to name the lock, the place and the system's own reason.
    EXPECT_NE(out.find("miru-cli: the named lock \"Ko pdp Mutex\" cannot be made in shared memory (/dev/shm): "
                       "Read-only file system"),
              std::string::npos)
        << out;
}

// miru-cli read -o writes through a fresh file of its own beside the target:
// a link planted under the name a predictable temporary would have is never
// written through, and a failed read leaves neither the target nor a temporary.
TEST(MiruCliRead, WritesTheTargetWholeAndNeverThroughAPlantedLink) {
    miru::test::KowdmService service(drivesConfig({"cd-burner"}));
    const std::string dir = service.folder();
    std::string image(40 * 2048, '\0');
    // i * 7 repeats every 256 bytes and would make all sectors alike; adding the sector number i /
    // 2048 tells them apart. Sector 16 starts with byte 16, sector 17 with 17.
    for (size_t i = 0; i < image.size(); ++i) image[i] = char((i * 7 + i / 2048) & 0xFF);
    {
        // The block closes the file, so its content is complete on disk before the service is
        // given the image.
        std::ofstream f(dir + "/disc.iso", std::ios::binary);
        f.write(image.data(), std::streamsize(image.size()));
    }
    auto reply = service.control({{"op", "insert"}, {"drive", 0}, {"medium", dir + "/disc.iso"}});
    ASSERT_TRUE(reply.value("ok", false)) << reply.dump();
    const std::string victim = dir + "/victim", out = dir + "/out.bin";
    {
        std::ofstream(victim) << "keep me";
    }
    // Planted before the read: anything written to out.bin.part would land in the victim file.
    ASSERT_EQ(symlink(victim.c_str(), (out + ".part").c_str()), 0);
    const std::string cli = "KOWDM_DEVICE='" + service.socketPath() + "' " MIRU_CLI_PATH " read h100t0 ";
    ShellOutcome read;
    // The drive may still be taking the disc in; a few tries by deadline.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    // The comma expression sleeps only after a failed read with time left, and its true keeps the
    // loop going.
    do {
        read = shellRun(cli + "16 2 -o '" + out + "'");
    } while (read.exitCode != 0 && std::chrono::steady_clock::now() < deadline &&
             (std::this_thread::sleep_for(std::chrono::milliseconds(100)), true));
    ASSERT_EQ(read.exitCode, 0) << read.out;
    std::ifstream in(out, std::ios::binary);
    const std::string got((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // Two sectors from 16 on are the bytes 32768 to 36863. EXPECT_TRUE keeps a mismatch from
    // printing 4096 binary bytes.
    EXPECT_TRUE(got == image.substr(16 * 2048, 2 * 2048)) << "sectors 16 and 17, " << got.size() << " bytes";
    std::ifstream v(victim);
    const std::string kept((std::istreambuf_iterator<char>(v)), std::istreambuf_iterator<char>());
    EXPECT_TRUE(kept == "keep me") << "the file behind the planted link was written: " << kept.size() << " bytes";

    // Past the end of the disc: the read fails and nothing is left behind.
    const std::string missing = dir + "/never.bin";
    // The disc has 40 sectors, so address 1000 lies far beyond its end.
    read = shellRun(cli + "1000 2 -o '" + missing + "'");
    EXPECT_NE(read.exitCode, 0) << read.out;
    for (const auto& e : std::filesystem::directory_iterator(dir)) {
        const std::string name = e.path().filename().string();
        EXPECT_EQ(name.find("never.bin"), std::string::npos) << name;
        // The link planted above is the one .part name allowed to remain; any other would be a
        // left-over temporary.
        EXPECT_TRUE(name.find(".part") == std::string::npos || name == "out.bin.part") << name;
    }
}

}  // namespace
