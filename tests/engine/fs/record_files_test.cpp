// miru-cli record --files on a virtual recorder: the tree is laid out from the
// drive's own start, recorded, verified against a second run of the generator
// and exported; the export is read back by 7z (and udfinfo for the bridge).
#include "fs_fixture.h"
#include "kowdm_fixture.h"

using namespace fs_test;

namespace {

// A fresh folder whose src holds the two files every recording here carries.
stdfs::path folderWithSource(char* tmpl) {
    const stdfs::path dir(mkdtemp(tmpl));
    writeAll(dir / "src" / "Привет.txt", "hello");
    writeAll(dir / "src" / "sub" / "big.bin", std::string(300000, 'b'));
    return dir;
}

// miru-cli record --files of `src` on the service's first drive with
// `options`, then the disc exported to `iso` by the service's own tool.
void recordAndExport(miru::test::KowdmService& svc, const stdfs::path& src, const std::string& options,
                     const std::string& iso) {
    const std::string env = "KOWDM_DEVICE=" + quote(svc.socketPath()) + " ";
    const Outcome r = shellRun(env + MIRU_CLI + " record h100t0 --files " + quote(src.string()) + "=/ " + options);
    ASSERT_EQ(r.exitCode, 0) << r.out;
    const Outcome e = shellRun(miru::test::KowdmService::kovirtPath() + " --socket " + quote(svc.socketPath()) +
                               " export 0 " + quote(iso));
    ASSERT_EQ(e.exitCode, 0) << e.out;
}

// The source files as a tool extracted them into `x`.
void expectSourceIn(const stdfs::path& x) {
    EXPECT_EQ(readAll(x / "Привет.txt"), "hello");
    EXPECT_EQ(readAll(x / "sub" / "big.bin"), std::string(300000, 'b'));
}

TEST(RecordFiles, AFolderIsRecordedVerifiedAndReadBack) {
    miru::test::KowdmService svc;
    char tmpl[] = "/tmp/miru-recfs-XXXXXX";
    const stdfs::path dir = folderWithSource(tmpl);
    struct Case {
        const char* medium;
        const char* mode;
    };
    for (const Case& c : {Case{"blank:CD-R", "sao"}, Case{"blank:DVD+RW", "sao"}}) {
        SCOPED_TRACE(c.medium);
        svc.control({{"op", "insert"}, {"drive", 0}, {"medium", c.medium}});
        const std::string iso = (dir / "export.iso").string();
        ASSERT_NO_FATAL_FAILURE(
            recordAndExport(svc, dir / "src", std::string("--volume RECFS --mode ") + c.mode + " --verify", iso));
        const stdfs::path x = dir / "x";
        stdfs::remove_all(x);
        ASSERT_EQ(shellRun("7z x -y -tiso -o" + quote(x.string()) + " " + quote(iso)).exitCode, 0);
        expectSourceIn(x);
    }
    stdfs::remove_all(dir);
}

// The bridge on a DVD: laid out from the disc's start (0, so the partition
// begins at the file set), recorded, verified, and read by both views.
TEST(RecordFiles, TheUdfBridgeIsRecordedVerifiedAndReadBack) {
    miru::test::KowdmService svc;
    char tmpl[] = "/tmp/miru-recudf-XXXXXX";
    const stdfs::path dir = folderWithSource(tmpl);
    svc.control({{"op", "insert"}, {"drive", 0}, {"medium", "blank:DVD-R"}});
    const std::string iso = (dir / "export.iso").string();
    ASSERT_NO_FATAL_FAILURE(recordAndExport(svc, dir / "src", "--volume RECUDF --mode sao --fs 0x1050 --verify", iso));
    const Outcome i = shellRun("udfinfo " + quote(iso));
    for (const char* want : {"lvid=RECUDF\n", "numfiles=2\n", "numdirs=2\n", "integrity=closed\n", "udfrev=1.02\n"})
        EXPECT_NE(i.out.find(want), std::string::npos) << want << "\n" << i.out;
    for (const char* type : {"udf", "iso"}) {
        SCOPED_TRACE(type);
        const stdfs::path x = dir / type;
        const Outcome ux = shellRun(std::string("7z x -y -t") + type + " -o" + quote(x.string()) + " " + quote(iso));
        ASSERT_EQ(ux.exitCode, 0) << ux.out;
        expectSourceIn(x);
    }
    stdfs::remove_all(dir);
}

}  // namespace
