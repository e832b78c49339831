// The wire form of the device service's socket, shared by kowdmd and its clients.
//
// The service stands in for a Windows device driver reached through device I/O
// control, so every exchange is one control request and one reply:
//
//   request: WireRequest header, then inLength bytes of input
//   reply:   WireReply header, then outLength bytes of output
//
// All header fields are little-endian 32-bit values. Requests on one connection
// may overlap: the id pairs a reply with its request, and replies to different
// drives may come back in any order. A request the service cannot decode
// (bad magic, a length over kMaxInput) closes the connection.
//
// Control codes and their payloads:
//   0x222004 list devices: no input; output the run of (bus, target, lun)
//            records ended by a 0xFF byte, at most outCapacity bytes.
//   0x222014 describe: input bus, target, lun (3 bytes, the caller's buffer is
//            523 bytes); output 523 bytes: the input echoed, the enumerator name
//            at byte 3 and the driver key name at byte 263, UTF-16LE, NUL-ended.
//   0x22200B execute: input the 69-byte driver request record followed, for
//            data out (direction 0 with a length), by the data; output the
//            record with status, sense and residual filled in, followed, for
//            data in (direction 1), by the data (exactly the record's data
//            length; the residual says how much of its end the drive did not
//            deliver).
//   0x22200C guard on / 0x222010 guard off: input bus, target, lun. The reply
//            to guard on is held back until guard off for that drive or until
//            the connection closes, as the driver keeps such a request pending.
//   0x22F001 virtual control: input a UTF-8 JSON request, output a UTF-8 JSON
//            reply (kovirt's channel to the virtual recorders).
//
// Devices and addresses: real drives come first, each at (SCSI host, target,
// lun) when the host number is below 100 and the triple is free, otherwise at
// the lowest bus number below 100 that no drive uses (target 0, lun 0).
// Virtual recorder i (of the configuration's "drives", default two) is at bus
// 100 + i, target 0, lun 0, named "h%dt0". Describe reports virtual recorders
// with enumerator "SCSI" and driver key "KOWDM\VIRTUAL\%04d" (the index);
// real drives with the enumerator their sysfs place gives (USBSTOR, IDE, SCSI,
// SBP2) and their block device node (/dev/srN, or /dev/sgN without one) as
// driver key. An address no device has gets status ENODEV; an execute request
// whose data phase does not match its input length, or a direction other than
// 0, 1 and 2, gets EINVAL; an outCapacity too small for the reply gets ENOBUFS.
//
// Limits: a control request is at most 64 KiB of JSON nested at most 64 levels
// (json_limits.h); a larger or deeper one is answered {"ok":false,...} unparsed.
//
// Replies: each connection has its own reply queue and writer, so a drive's
// worker never waits for a client; a client must take each reply within 30 s
// or its connection ends. Its requests in flight are bounded (64 MiB), then the
// service stops reading from it.
//
// The socket: $KOWDM_DEVICE, else $XDG_RUNTIME_DIR/kowdm/KoWDMDevice0, else
// /tmp/kowdm-<uid>/KoWDMDevice0 (platform/device_service.h, the one rule of
// kowdmd, kovirt and the engine). Its folder must be the user's (or root's) and
// not writable by others unless sticky; both ends check that the other is the
// user or root (SO_PEERCRED). The service listens only once its drives and
// state folder are ready.
//
// Scheduling: each drive has its own queue, so requests to different drives
// run concurrently even on one connection, and a drive's commands run one at a
// time in the order they arrived. A command the drive never completes (an
// injected fault) gets no reply at all; the client's own time-out ends it and
// the connection stays usable. A guard on is held by the client that sent it:
// that client's guard off for the drive answers both (the guard off first),
// and a client that disconnects releases its guards. The device list is
// rebuilt at every list request, so drives plugged in later appear; a drive
// that went away is no longer listed and its address answers ENODEV.
//
// Virtual control requests (all replies carry "ok", and "error" when not ok):
//   {"op":"list"}                  -> {"ok":true,"drives":[{"name","bus","target",
//                                     "lun","virtual", "index" (virtual only), and the
//                                     drive's own description}]}
//   {"op":"save"}                  all drives persist their media now
//   {"op":"version"}               -> {"ok":true,"major":M,"minor":N,"build":B}
//   {"op":"changes"}               -> {"ok":true,"changes":N}: a number that grows
//                                     whenever the device list changes (a drive
//                                     plugged in, pulled out, unplugged or plugged);
//                                     clients compare it instead of listing again
//   {"op":"unplug","drive":D}      the virtual recorder leaves the device list and
//                                     its address answers ENODEV, as a drive pulled out
//   {"op":"plug","drive":D}        it comes back at its address, its medium kept
//                                     (both answer the new "changes")
//   every other op names a virtual recorder with "drive": its index (number or
//   decimal text) or its name "h%dt%d", and goes to that recorder in order with
//   its commands:
//   {"op":"insert","drive":D,"medium":"blank:CD-R"}   a blank medium of a type
//   {"op":"insert","drive":D,"path":"/abs/file"}      ISO, CUE or media description
//   {"op":"eject","drive":D}  {"op":"close","drive":D}  {"op":"status","drive":D}
//   {"op":"export","drive":D,"path":"/abs/out"[,"format":"iso"|"cue"|"json"]}
//   {"op":"fault","drive":D,"action":"set","kind":"sense"|"never"|"nosense"|"slow"|
//        "unreadable"[,"opcode":N][,"lba":[FIRST,LAST]][,"sense":[KEY,ASC,ASCQ]]
//        [,"delayMs":N][,"count":N]}   or {"op":"fault","drive":D,"action":"clear"}
// Paths are absolute (kovirt makes them so).
//
// WireReply.status is 0 when the control request succeeded (the SCSI outcome
// is in the record), otherwise an errno value saying why the request failed.
#pragma once
#include <cstdint>

namespace kowdm::wire {

constexpr uint32_t kMagic = 0x44574F4B;  // "KOWD"
constexpr uint32_t kMaxInput = 16u * 1024u * 1024u + 4096u;
constexpr uint32_t kMaxOutput = 16u * 1024u * 1024u + 4096u;

// The service's version, answered to {"op":"version"}.
constexpr int kServiceVersionMajor = 1;
constexpr int kServiceVersionMinor = 0;
constexpr int kServiceVersionBuild = 1;

constexpr uint32_t kListDevices = 0x222004;
constexpr uint32_t kDescribe = 0x222014;
constexpr uint32_t kExecute = 0x22200B;
constexpr uint32_t kGuardOn = 0x22200C;
constexpr uint32_t kGuardOff = 0x222010;
constexpr uint32_t kVirtualControl = 0x22F001;

constexpr uint32_t kDriverRequestSize = 69;
constexpr uint32_t kDescribeSize = 523;

struct WireRequest {
    uint32_t magic;
    uint32_t id;
    uint32_t code;
    uint32_t inLength;     // bytes of input that follow
    uint32_t outCapacity;  // the caller's output buffer size; the reply never exceeds it
};

struct WireReply {
    uint32_t magic;
    uint32_t id;
    uint32_t code;
    uint32_t status;     // 0 success, else errno
    uint32_t outLength;  // bytes of output that follow
};

static_assert(sizeof(WireRequest) == 20 && sizeof(WireReply) == 20);

// Offsets inside the 69-byte driver request record.
namespace rec {
constexpr int kBus = 0, kTarget = 1, kLun = 2, kTimeoutMs = 3, kCdbLength = 7, kCdb = 8,
              kDirection = 24, kDataLength = 25, kBufferAddress = 29, kStatus = 33, kSense = 37;
// A buffer address means nothing across the socket: in the reply that field
// carries the residual, the bytes of a data-in phase the drive did not deliver
// (they are zero in the data that follows); 0 for other directions.
constexpr int kResidual = kBufferAddress;
constexpr uint8_t kDirIn = 1, kDirOut = 0, kDirNone = 2;
constexpr uint32_t kStatusGood = 0, kStatusTimeout = 14, kStatusCheckCondition = 2;
}  // namespace rec

}  // namespace kowdm::wire
