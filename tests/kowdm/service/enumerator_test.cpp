// Finding real optical drives in sysfs, on a prepared tree laid out as the kernel does.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "kowdm_fixture.h"
#include "service.h"
#include "sg_device.h"

namespace {

namespace fs = std::filesystem;
using kowdm::service::findOpticalSgDevices;

// /sys/devices/<path>/<h:c:t:l> with type, block/<block>, and the class link sgN.
void addDevice(const fs::path& root, const std::string& devicePath, const std::string& hctl, const std::string& sg,
               int type, const std::string& block) {
    // The nested create_directories below also makes the device folder itself, so the type file
    // and the links have somewhere to go.
    const fs::path dev = root / "devices" / devicePath / hctl;
    fs::create_directories(dev / "scsi_generic" / sg);
    // The number is the SCSI peripheral device type: 5 is a CD/DVD drive, 0 a disk.
    std::ofstream(dev / "type") << type << "\n";
    // An empty name leaves the block folder out, which is how a drive without a block driver
    // looks.
    if (!block.empty()) fs::create_directories(dev / "block" / block);
    // Relative to the sgN folder the link sits in, three steps up reach the target folder, and the
    // h:c:t:l name then leads back down to the device.
    fs::create_symlink("../../../" + hctl, dev / "scsi_generic" / sg / "device");
    fs::create_directories(root / "class" / "scsi_generic");
    // The link goes through the real device path, so resolving class/scsi_generic/sg1 reveals the
    // bus nodes above the drive. Its folder has to exist first, as create_symlink makes no
    // parents.
    fs::create_symlink(fs::relative(dev / "scsi_generic" / sg, root / "class" / "scsi_generic"),
                       root / "class" / "scsi_generic" / sg);
}

class SysfsTree : public ::testing::Test {
protected:
    void SetUp() override {
        // The root has to be set before the first addDevice call, since every path is built from
        // it.
        root = fs::path(svc.folder()) / "sys";
        // The devices are added out of numeric order, so a sorted result cannot come from the
        // order of creation.
        addDevice(root, "pci0000:00/0000:00:1f.2/ata2/host1/target1:0:0", "1:0:0:0", "sg1", 5, "sr0");
        addDevice(root, "pci0000:00/0000:00:14.0/usb1/1-2/1-2:1.0/host6/target6:0:0", "6:0:0:0", "sg10", 5, "sr1");
        addDevice(root, "pci0000:00/0000:00:1f.2/ata1/host0/target0:0:0", "0:0:0:0", "sg0", 0, "sda");
        // No block name here: this drive can be reached through its sg node alone, and its
        // blockNode is expected to be empty.
        addDevice(root, "pci0000:00/0000:00:1c.0/0000:03:00.0/fw1/fw1.0/host7/target7:0:0", "7:0:0:0", "sg2", 5, "");
        // Target and lun both differ from zero here, so a mix-up of the address fields would show.
        addDevice(root, "pci0000:00/0000:00:1d.0/host2/target2:0:3", "2:0:3:1", "sg3", 5, "sr2");
    }
    miru::test::KowdmService svc;  // only for its private scratch folder
    fs::path root;
};

TEST_F(SysfsTree, FindsOpticalDevicesWithTheirAddressAndEnumerator) {
    const auto found = findOpticalSgDevices(root.string(), "/devroot");
    // This has to stop the test on failure, because the loop below indexes four entries.
    ASSERT_EQ(found.size(), 4u) << "the disk sg0 is not optical";
    struct Expect {
        const char* sg;
        // Taken from h:c:t:l without the channel: 2:0:3:1 gives host 2, target 3, lun 1.
        int host, target, lun;
        const char* enumerator;
        const char* block;
    };
    // In sg order, numerically (sg10 after sg3).
    const Expect expect[] = {
        {"sg1", 1, 0, 0, "IDE", "/devroot/sr0"},
        {"sg2", 7, 0, 0, "SBP2", ""},
        {"sg3", 2, 3, 1, "SCSI", "/devroot/sr2"},
        {"sg10", 6, 0, 0, "USBSTOR", "/devroot/sr1"},
    };
    for (size_t i = 0; i < 4; ++i) {
        SCOPED_TRACE(expect[i].sg);
        EXPECT_EQ(found[i].sgName, expect[i].sg);
        EXPECT_EQ(found[i].deviceNode, std::string("/devroot/") + expect[i].sg);
        EXPECT_EQ(found[i].host, expect[i].host);
        EXPECT_EQ(found[i].target, expect[i].target);
        EXPECT_EQ(found[i].lun, expect[i].lun);
        EXPECT_EQ(found[i].enumerator, expect[i].enumerator);
        EXPECT_EQ(found[i].blockNode, expect[i].block);
    }
}

TEST_F(SysfsTree, DevicesTheUserCannotOpenAreNotListed) {
    // The device nodes here are plain files: no pass-through, so only the recorders remain.
    const fs::path dev = fs::path(svc.folder()) / "dev";
    fs::create_directories(dev);
    for (const char* n : {"sg1", "sg2", "sg3", "sg10"}) std::ofstream(dev / n) << "";
    // Real drives are switched on and pointed at the prepared tree, so the four optical entries
    // are found there but fail at their nodes.
    miru::test::KowdmService real({{"realDrives", true}, {"sysfsRoot", root.string()}, {"devRoot", dev.string()}});
    const auto devices = real.client().list();
    ASSERT_EQ(devices.size(), 2u);
    // Host 100 is where the virtual recorders start, so the first entry is not one of the tree's
    // drives.
    EXPECT_EQ(devices[0][0], 100);
}

// Only the path text is passed in; no tree is built for these cases.
TEST(SysfsPaths, TheBusNodesAboveADeviceNameItsEnumerator) {
    using kowdm::service::enumeratorForSysfsPath;
    const struct {
        const char* path;
        const char* enumerator;
    } cases[] = {
        {"/sys/devices/pci0000:00/0000:00:01.1/ata1/host0/target0:0:0/0:0:0:0", "IDE"},
        {"/sys/devices/pci0000:00/0000:00:14.0/usb3/3-1/3-1:1.0/host4/target4:0:0/4:0:0:0", "USBSTOR"},
        {"/sys/devices/pci0000:00/0000:00:1c.0/fw0/fw0.0/host5/target5:0:0/5:0:0:0", "SBP2"},
        {"/sys/devices/pci0000:00/0000:00:04.0/virtio1/host2/target2:0:1/2:0:1:0", "SCSI"},
        // Names that merely begin like a bus node do not count.
        {"/sys/devices/platform/fw_cfg/atapi_x/usbhid/host9/target9:0:0/9:0:0:0", "SCSI"},
    };
    for (const auto& c : cases) EXPECT_EQ(enumeratorForSysfsPath(c.path), c.enumerator) << c.path;
}

TEST(SysfsMissing, NoTreeMeansNoRealDrives) {
    // A missing root gives an empty list; an exception would fail the test.
    EXPECT_TRUE(findOpticalSgDevices("/nonexistent-sysfs", "/dev").empty());
}

}  // namespace
