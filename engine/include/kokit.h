/*
 * KoKit: the MIRU mastering engine.
 *
 * The one header that the application and outside programs include. Every
 * function has C linkage, takes plain values, buffers and numeric handles,
 * and returns a 32-bit result code (0 success; positive engine codes;
 * negative SCSI error values packing sense key, ASC, ASCQ and the failed
 * operation code). Out-values are pointers that may be null.
 */
#ifndef KOKIT_H
#define KOKIT_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* ======================================================================
 * Shared types and constants
 * ====================================================================== */

typedef int32_t KoResult;
typedef int32_t KoDriveHandle; /* 26985 .. 27112 */
typedef int32_t KoFSHandle;    /* 5001 .. 5024 */

#define KO_OK 0

/* ======================================================================
 * Engine frame: start, stop, trace
 * ====================================================================== */

#define KO_TRANSPORT_WDM 11
#define KO_TRANSPORT_SPTI 12
#define KO_TRANSPORT_VXD 13
#define KO_TRANSPORT_ASPI 14

int32_t KoInit(int32_t transportType, char* buildText);
int32_t KoTerminate(void);
void KoSetTrace(int32_t mode, const char* destination);

/* ======================================================================
 * Result codes and error descriptions
 * ====================================================================== */

/* Result codes 0 and above are the engine's own (KO_OK, 2 while a job runs, 22
 * parameter error, 23 sequence error, ...). A negative result is a SCSI error value:
 * bit 31 set, sense key in bits 24-27, ASC in 16-23, ASCQ in 8-15 and the failed
 * command's operation code in 0-7. Sense keys 0x0C (command communication failure)
 * and 0x0D (command time-out) are made by the transport, with ASC and ASCQ 0. */
#define KO_SCSI_SENSE_KEY(r) ((uint8_t)(((uint32_t)(r) >> 24) & 0x0Fu))
#define KO_SCSI_ASC(r) ((uint8_t)(((uint32_t)(r) >> 16) & 0xFFu))
#define KO_SCSI_ASCQ(r) ((uint8_t)(((uint32_t)(r) >> 8) & 0xFFu))
#define KO_SCSI_OPCODE(r) ((uint8_t)((uint32_t)(r) & 0xFFu))

/* Room KoDescribeError needs: at most 92 characters and the terminating NUL. */
#define KO_DESCRIPTION_SIZE 93

/* Writes "Err:%d" (code >= 0) or "Err:KK-AA-QQ Cmd:OO" (SCSI error value), followed
 * with a non-zero verbose flag by " - " and the description, into text (null: not
 * wanted). A code >= 0 needs neither a started engine nor a valid drive; a SCSI error
 * value gives 23 while the engine is stopped and 22 for an unknown drive handle, and
 * then text is left untouched. */
int32_t KoDescribeError(KoDriveHandle drive, int32_t code, int32_t verbose, char* text);

/* ======================================================================
 * Profile files
 * ====================================================================== */

/* ======================================================================
 * Files, events and system services
 * ====================================================================== */

/* ======================================================================
 * Device access: commands, drive scan, description, control, command log
 * ====================================================================== */

#define KO_DRIVE_HANDLE_FIRST 26985 /* 0x6969 + slot */
#define KO_DRIVE_HANDLE_SLOTS 128
#define KO_MAX_DRIVES 23
#define KO_DRIVE_NAME_LIST_SIZE (KO_MAX_DRIVES * 8 + 1)

/* Directions of a command's data phase. */
#define KO_DIR_IN 1
#define KO_DIR_OUT 2
#define KO_DIR_NONE 3

/* Media bits of a drive and disc type bits of a disc. */
#define KO_MEDIA_CDROM 0x1u
#define KO_MEDIA_CDR 0x2u
#define KO_MEDIA_CDRW 0x4u
#define KO_MEDIA_DVDROM 0x40u
#define KO_MEDIA_DVDR 0x80u
#define KO_MEDIA_DVDRW 0x100u
#define KO_MEDIA_DVDPR 0x200u
#define KO_MEDIA_DVDPRW 0x400u
#define KO_MEDIA_DVDRAM 0x800u
#define KO_MEDIA_DVDPRDL 0x1000u

/* Capability flags of a drive. */
#define KO_CAP_TAO 0x1u
#define KO_CAP_SAO 0x2u
#define KO_CAP_RAW 0x4u
#define KO_CAP_LOAD_CADDY 0x10u
#define KO_CAP_LOAD_TRAY 0x20u
#define KO_CAP_LOAD_POPUP 0x40u
#define KO_CAP_CHANGER_DISCS 0x80u
#define KO_CAP_CHANGER_MAGAZINE 0x100u
#define KO_CAP_CDTEXT 0x200u
#define KO_CAP_AWS 0x800u
#define KO_CAP_BURPROOF 0x1000u
#define KO_CAP_DVDR_BURPROOF 0x2000u
#define KO_CAP_DVDR_TEST 0x4000u

/* KoEject modes: bit 0 returns at once; 2 and 3 open the tray, others close it. */
#define KO_EJECT_CLOSE 0
#define KO_EJECT_CLOSE_IMMEDIATE 1
#define KO_EJECT_OPEN 2
#define KO_EJECT_OPEN_IMMEDIATE 3

/* KoReserve flags. */
#define KO_RESERVE_LOCK 0x1u
#define KO_RESERVE_UNLOCK 0x2u
#define KO_RESERVE_GUARD_ON 0x4u
#define KO_RESERVE_GUARD_OFF 0x8u

/* Sends one command block to a bus name ("E:", "h1t0") or to "@bus:target:lun".
 * Needs only an open transport. */
int32_t KoCommand(const char* drive, const uint8_t* cdb, uint32_t cdbLength, int32_t direction,
                  void* buffer, uint32_t length, uint32_t timeoutSeconds);

/* 0 no change since the last scan, 1 the list differs. nameList receives every
 * bus name with its NUL and one more NUL (KO_DRIVE_NAME_LIST_SIZE bytes). */
int32_t KoScanDrives(int32_t* count, char* nameList);
int32_t KoGetDriveHandle(const char* busName, KoDriveHandle* handle);
int32_t KoReleaseDriveHandle(KoDriveHandle handle);

/* Text buffers: vendor 9, product 17, revision 5, serial 25, display name 64,
 * media text 64 bytes. Every out argument may be null. */
int32_t KoDriveDescr(KoDriveHandle handle, int32_t* bus, int32_t* target, int32_t* lun,
                     int32_t* busType, uint32_t* mediaBits, uint32_t* capabilities,
                     uint32_t* bufferKB, char* vendor, char* product, char* revision,
                     char* serial, char* displayName, char* mediaText);

int32_t KoGetReadyStatus(KoDriveHandle handle);
int32_t KoGetMediumStatus(KoDriveHandle handle, int32_t* mediumPresent, int32_t* trayOpen);
int32_t KoEject(KoDriveHandle handle, int32_t mode);
int32_t KoReserve(KoDriveHandle handle, uint32_t flags);
int32_t KoResetDrive(KoDriveHandle handle, uint32_t value);

/* Command monitor: called after every command recorded for the drive, on the
 * thread that sent it. Times are in seconds of the engine's counter (its
 * nanosecond counter would wrap within seconds in 32 bits). data is null for
 * commands without data, sense null when the result is 0 (else 14 bytes). */
typedef void (*KoCommandMonitor)(void* context, int32_t sequence, double startSeconds,
                                 double endSeconds, const uint8_t* cdb, int32_t cdbLength,
                                 int32_t direction, const void* data, int32_t dataLength,
                                 int32_t timeoutSeconds, int32_t result, const uint8_t* sense);
int32_t KoSetCommandMonitor(KoDriveHandle handle, void* context, KoCommandMonitor monitor);

/* The command-log files of a run: one per drive (at most 16 at once, else 27;
 * 207 when the file cannot be created). Open writes the header and registers a
 * monitor that writes one line per command; Restart empties the file and writes
 * the header again (between rounds); Close removes the monitor and closes it. */
int32_t KoCommandLogFileOpen(KoDriveHandle handle, const char* path);
int32_t KoCommandLogFileRestart(KoDriveHandle handle);
int32_t KoCommandLogFileClose(KoDriveHandle handle);

/* The command-log window. The engine keeps the rows, the ring, the flags and
 * Save As; the application's provider only draws. Row texts are the columns
 * "No.", "In s.mmmuuu", "   Command: 00 ...", "TO", "Data:", data bytes,
 * "D. s.mmmuuu", "Result", "Sense". */
typedef struct KoCommandLogRow {
    char number[8];
    char start[20];
    char command[56];
    char timeout[12];
    char dataKind[12];
    char data[100];
    char duration[20];
    char result[12];
    char sense[44];
} KoCommandLogRow;

/* Window menu commands, as the window passes them to KoCommandLogWindowCommand. */
#define KO_CLOG_CLOSE 2
#define KO_CLOG_CLEAR 101
#define KO_CLOG_PAUSE 102
#define KO_CLOG_AUTOSCROLL 103
#define KO_CLOG_GRID 104
#define KO_CLOG_ORANGE_ON_YELLOW 111
#define KO_CLOG_WHITE_ON_BLUE 112
#define KO_CLOG_BLACK_ON_WHITE 113
#define KO_CLOG_GREEN_ON_BLACK 114
#define KO_CLOG_SAVE_AS 121

typedef struct KoCommandLogView {
    int32_t paused, autoScroll, grid;
    uint32_t background, text; /* 0x00BBGGRR */
} KoCommandLogView;

/* Called on the window's own engine thread; window is the drive's bus entry
 * index (0..22). create returns 0 when the window exists; rows adds rows after
 * dropping the `dropOldest` oldest ones (dropOldest -1: the list was cleared). */
typedef struct KoCommandLogProvider {
    void* context;
    int32_t (*create)(void* context, int32_t window, const char* title, int32_t offsetPixels);
    void (*raise)(void* context, int32_t window);
    void (*rows)(void* context, int32_t window, int32_t dropOldest, const KoCommandLogRow* rows,
                 int32_t count);
    void (*view)(void* context, int32_t window, const KoCommandLogView* view);
    void (*destroy)(void* context, int32_t window);
} KoCommandLogProvider;

/* Registers (or with null removes) the provider; the engine copies the record. */
void KoSetCommandLogProvider(const KoCommandLogProvider* provider);
/* 21 without a provider. */
int32_t KoShowCommandLog(KoDriveHandle handle, const char* title);
/* A menu command of a window; path is the file for KO_CLOG_SAVE_AS. */
int32_t KoCommandLogWindowCommand(int32_t window, int32_t command, const char* path);

/* ======================================================================
 * Disc information: basic and advanced facts, sessions, tracks, CD-Text
 * ====================================================================== */

/* ======================================================================
 * Sector reader
 * ====================================================================== */

/* ======================================================================
 * WAV audio
 * ====================================================================== */

#ifdef __cplusplus
}
#endif

#endif /* KOKIT_H */
