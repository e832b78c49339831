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

#define KO_BUILD_TEXT "2.0.297"
#define KO_BUILD_TEXT_SIZE 8 /* smallest buffer KoInit fills */

/* Trace destinations of KoSetTrace: a path (longer than two characters), or
 * "F"/"L" the ".inf" file beside the program (also for null or ""),
 * "B"/"M" and any other one- or two-character text: standard error. */
#define KO_TRACE_OFF 0
#define KO_TRACE_ON 1

/* Handle ranges shared by the modules. */
#define KO_DRIVE_HANDLE_FIRST 26985 /* 0x6969 + slot */
#define KO_DRIVE_HANDLE_LAST 27112
#define KO_EVENT_HANDLE_FIRST 201
#define KO_EVENT_HANDLE_LAST 232
#define KO_FILE_HANDLE_FIRST 1001
#define KO_FILE_HANDLE_LAST 1032
#define KO_READER_HANDLE_FIRST 5001
#define KO_READER_HANDLE_LAST 5024
#define KO_FS_HANDLE_FIRST 5001
#define KO_FS_HANDLE_LAST 5024

/* Operating-system codes (KoGetOSVersion); up to KO_OS_WIN_ME the 9x family. */
#define KO_OS_WIN95 1095
#define KO_OS_WIN98 1098
#define KO_OS_WIN98SE 1099
#define KO_OS_WIN_ME 1100
#define KO_OS_WIN_NT4 1500
#define KO_OS_WIN2000 2000
#define KO_OS_WIN_XP 2100 /* XP or later; Linux reports this code */

int32_t KoInit(int32_t transportType, char* buildText);
int32_t KoTerminate(void);
void KoSetTrace(int32_t mode, const char* destination);

/* ======================================================================
 * Engine frame: why a start failed
 * ====================================================================== */

/* Where KoInit's result alone cannot say why it failed (a named lock that
 * cannot be made, for example without /dev/shm), it keeps one line of text
 * saying so, and writes it to the trace when tracing is on. KoGetInitFailure
 * copies that line (at most KO_INIT_FAILURE_SIZE bytes with its NUL) into
 * text: "" after a successful start or when there is nothing more to say.
 * Needs no started engine; 22 for a null text. */
#define KO_INIT_FAILURE_SIZE 256
int32_t KoGetInitFailure(char* text);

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

/* Key-value text files: lines "key = value\r\n", an optional banner and a final
 * "CheckKey" line. A line holds at most 2047 characters with its line end;
 * value buffers of KoProfileGet hold KO_PROFILE_VALUE_SIZE bytes. A key that is
 * not in the file, and a CheckKey that is missing or wrong, give 91; a file that
 * is not such text (NUL bytes) gives 30. A longer line is cut at 2047
 * characters for the lookup and the reading goes on after it; the CheckKey
 * covers all of its bytes. A null or empty key, or one holding CR or LF, gives
 * 22. KoProfileGetInt reads "0x" or "0X" and hexadecimal digits (up to
 * 0xFFFFFFFF) as hexadecimal, else an optionally signed decimal number (the
 * digits at its start count; unsigned values up to 4294967295 come back as
 * their 32-bit pattern); a value that holds no number, or one out of range,
 * gives 30. KoProfileAddBanner needs one free engine file slot. */
#define KO_PROFILE_VALUE_SIZE 2048
#define KO_PROFILE_LINE_MAX 2047
#define KO_PROFILE_NOT_FOUND 91

int32_t KoProfileAppend(const char* path, const char* key, const char* value);
int32_t KoProfileAppendInt(const char* path, const char* key, int32_t value);
int32_t KoProfileAppendHex(const char* path, const char* key, uint32_t value);
int32_t KoProfileGet(const char* path, const char* key, char* value);
int32_t KoProfileGetInt(const char* path, const char* key, int32_t* value);
int32_t KoProfileAddBanner(const char* path);
int32_t KoProfileSign(const char* path);
int32_t KoProfileVerify(const char* path);

/* ======================================================================
 * Files, events and system services
 * ====================================================================== */

/* KoOpenFile modes: read, write, create when missing (never truncates).
 * Mode 6 is what the profile writers use. Modes without read or write (0 and
 * 4), read with create but without write (5), and any bit above 0x7 are
 * refused with 22. */
#define KO_FILE_READ 0x1
#define KO_FILE_WRITE 0x2
#define KO_FILE_CREATE 0x4

/* KoSeekFile methods. */
#define KO_SEEK_CURRENT 1
#define KO_SEEK_START 2
#define KO_SEEK_END 3

/* KoWaitEvent result when the time ran out. */
#define KO_WAIT_TIMEOUT 1

/* Attributes in KoFindData. */
#define KO_FILE_ATTRIBUTE_READONLY 0x01
#define KO_FILE_ATTRIBUTE_HIDDEN 0x02 /* the name begins with "." */
#define KO_FILE_ATTRIBUTE_DIRECTORY 0x10
#define KO_FILE_ATTRIBUTE_NORMAL 0x80

/* What the folder walker knows of an entry beyond its path, times and size. */
typedef struct KoFindData {
    uint32_t attributes;        /* KO_FILE_ATTRIBUTE_* */
    uint32_t mode;              /* st_mode */
    int64_t creationTime;       /* seconds since 1970 (birth time where recorded) */
    int64_t lastAccessTime;
    int64_t lastWriteTime;
    uint64_t size;
    char name[256];             /* the entry's own name, UTF-8 */
} KoFindData;

/* Returns non-zero to go on, zero to stop the walk (which then ends with 28).
 * Folder paths end with "/". */
typedef int32_t (*KoWalkCallBack)(void* context, const char* path, int64_t creationTime,
                                  int64_t lastWriteTime, uint32_t sizeHigh, uint32_t sizeLow,
                                  int32_t isFolder, const KoFindData* findData);

int32_t KoOpenFile(const char* path, uint32_t mode, int32_t* handle);
int32_t KoSeekFile(int32_t handle, int32_t method, int32_t* high, uint32_t* low);
int32_t KoReadFile(int32_t handle, void* buffer, uint32_t count, uint32_t* bytesRead);
int32_t KoWriteFile(int32_t handle, const void* buffer, uint32_t count, uint32_t* bytesWritten);
int32_t KoCloseFile(int32_t handle);
int32_t KoDeleteFile(const char* path);
int32_t KoProbeFile(const char* path);

int32_t KoCreateEvent(int32_t* handle);
int32_t KoSetEvent(int32_t handle, int32_t on);
int32_t KoWaitEvent(int32_t handle, uint32_t milliseconds);
int32_t KoCloseEvent(int32_t handle);

int32_t KoWalkFolder(const char* path, int32_t recurse, void* context, KoWalkCallBack callBack);

/* The display name buffer holds KO_OS_NAME_SIZE bytes. Works before KoInit. */
#define KO_OS_NAME_SIZE 256
int32_t KoGetOSVersion(int32_t* code, char* name);

void KoSleep(uint32_t milliseconds);
void KoPumpWait(uint32_t milliseconds);

/* ======================================================================
 * Pumping waits: a per-thread pump call-back
 * ====================================================================== */

/* A thread that runs a message loop registers its pump here; KoPumpWait on that
 * thread then calls it right away and at least every 10 ms until the time is
 * up, and returns early as soon as it gives a non-zero value (a Cancel, say).
 * The registration belongs to the calling thread only: other threads' waits
 * stay plain waits. Registering again replaces the pump; a null call-back is
 * refused with 22. Both functions need a started engine (23 otherwise). */
typedef int32_t (*KoPumpCallBack)(void* context);
int32_t KoRegisterPumpCallBack(KoPumpCallBack callBack, void* context);
int32_t KoUnregisterPumpCallBack(void);

/* ======================================================================
 * Device access: commands, drive scan, description, control, command log
 * ====================================================================== */

#define KO_DRIVE_HANDLE_SLOTS 128 /* handles KO_DRIVE_HANDLE_FIRST (0x6969) + slot */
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
 * dropping the `dropOldest` oldest ones (dropOldest -1: the list was cleared).
 * The calls hand their work to the toolkit's thread and return: KoTerminate
 * waits for every window thread, so a call that waits for the thread calling
 * KoTerminate never ends. KoCommandLogWindowCommand may be called from any thread. */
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

/* Disc type codes (one bit each); -1 (all bits) not known. */
#define KO_DISC_UNKNOWN 0xFFFFFFFFu
#define KO_DISC_CDROM 0x1u
#define KO_DISC_CDR 0x2u
#define KO_DISC_CDRW 0x4u
#define KO_DISC_DDCDROM 0x8u
#define KO_DISC_DDCDR 0x10u
#define KO_DISC_DDCDRW 0x20u
#define KO_DISC_DVDROM 0x40u
#define KO_DISC_DVDR 0x80u
#define KO_DISC_DVDRW 0x100u
#define KO_DISC_DVDPLUSR 0x200u
#define KO_DISC_DVDPLUSRW 0x400u
#define KO_DISC_DVDRAM 0x800u
#define KO_DISC_DVDPLUSR_DL 0x1000u
#define KO_DISC_CD_MASK 0x7u
#define KO_DISC_DVD_MASK 0x1FC0u
#define KO_DISC_RECORDABLE_DVD_MASK 0x1F80u
#define KO_DISC_REWRITABLE_MASK 0xD24u

/* Passed in the disc type of KoGetDiscBasicInfo: analyse the disc anew. */
#define KO_DISC_REREAD (-2)

/* Session flags: write mode, closing, format. */
#define KO_SES_TAO 0x1u
#define KO_SES_SAO 0x2u
#define KO_SES_RAW 0x4u
#define KO_SES_DVD_INCREMENTAL 0x10u
#define KO_SES_DVD_AT_ONCE 0x20u
#define KO_SES_OPEN 0x100u
#define KO_SES_CLOSED 0x200u
#define KO_SES_CDDA_CDROM 0x1000u
#define KO_SES_CDROM_XA 0x2000u
#define KO_SES_CDI 0x4000u
#define KO_SES_INCOMPLETE 0x8000u

/* Buffer sizes of the texts. */
#define KO_DISC_TYPE_NAME_SIZE 16 /* at least 9 */
#define KO_UPC_SIZE 14
#define KO_ISRC_SIZE 13
#define KO_CDTEXT_TEXT_SIZE 8192 /* up to 8 language blocks */
#define KO_SPEED_LIST_SIZE 18    /* 32-bit entries, ended by 0 */

int32_t KoGetDiscBasicInfo(KoDriveHandle drive, int32_t* discType, int32_t* blank, int32_t* writable,
                           int32_t* freeSectors, char* typeName);
int32_t KoGetDiscAdvancedInfo(KoDriveHandle drive, int32_t* sessions, int32_t* tracks, int32_t* nextWritable,
                              int32_t* rewritableCapacity, int32_t* readSpeeds, int32_t* writeSpeeds,
                              uint8_t* discId, int32_t* contentProtected, char* upc, char* cdText,
                              int32_t* leadInStart, int32_t* reserved, int32_t* dvdrTestWrite);
int32_t KoGetDiscSessionInfo(KoDriveHandle drive, int32_t session, int32_t* firstTrack, int32_t* trackCount,
                             uint32_t* flags);
int32_t KoGetDiscTrackInfo(KoDriveHandle drive, int32_t track, int32_t* start, int32_t* length, int32_t* pregap,
                           char* isrc, char* cdText, uint32_t* flags);

/* ======================================================================
 * Sector reader
 * ====================================================================== */

/* Blockings and track flags: a blocking is a set of track-flag bits. */
#define KO_TRK_INVISIBLE 0x1000u
#define KO_TRK_AUDIO 0x2000u       /* "CD Audio PCM", 2352 bytes */
#define KO_TRK_MODE1 0x4000u       /* "CD Mode 1" or "DVD Zone", 2048 bytes */
#define KO_TRK_MODE2 0x8000u       /* "CD Mode 2 XA", 2336 bytes */
#define KO_TRK_DAMAGED 0x10000u
#define KO_TRK_PREEMPHASIS 0x20000u
#define KO_TRK_UNWRITTEN 0x80000u  /* reserved and not written */
#define KO_TRK_RAW_PQ 0x100000u    /* whole sector + 16 bytes formatted Q, 2368 bytes */
#define KO_TRK_RAW_PW 0x200000u    /* whole sector + 96 bytes raw P-W, 2448 bytes */

#define KO_BLOCKING_MODE1 KO_TRK_MODE1
#define KO_BLOCKING_MODE2 KO_TRK_MODE2
#define KO_BLOCKING_AUDIO KO_TRK_AUDIO
#define KO_BLOCKING_MODE1_RAW_PQ (KO_TRK_MODE1 | KO_TRK_RAW_PQ)
#define KO_BLOCKING_MODE2_RAW_PQ (KO_TRK_MODE2 | KO_TRK_RAW_PQ)
#define KO_BLOCKING_MODE1_RAW_PW (KO_TRK_MODE1 | KO_TRK_RAW_PW)
#define KO_BLOCKING_MODE2_RAW_PW (KO_TRK_MODE2 | KO_TRK_RAW_PW)

#define KO_SECTOR_MODE1 2048
#define KO_SECTOR_MODE2 2336
#define KO_SECTOR_AUDIO 2352
#define KO_SECTOR_RAW_PQ 2368
#define KO_SECTOR_RAW_PW 2448
#define KO_SECTOR_MAX 2448 /* room for one sector of any blocking */

/* Reader flags (last argument of KoGetSectorsOpen); the raw bits above may be given too. */
#define KO_READ_ZERO_ON_ERROR 0x1u
#define KO_READ_SINGLE_TRY 0x80000000u

/* Read speed: tenths of the medium's 1x speed, or these. */
#define KO_SPEED_MAX ((int32_t)0x80000000u)
#define KO_SPEED_1X (-1)

/* Reader handles 5001 .. 5024. A run the drive answers with fewer bytes than
 * its sectors fill fails with the communication-failure value (0x8C000000 plus
 * the read's operation code), whatever the drive's status: the buffer never
 * keeps old bytes that pass for data. A drive without READ CD has its block
 * length switched for the blocking and given back on close: the length it had,
 * or 2048 (the length every drive starts with) where its MODE SENSE showed no
 * block descriptor. */
int32_t KoGetSectorsOpen(int32_t* reader, KoDriveHandle drive, uint32_t blocking, int32_t readSpeed,
                         uint32_t flags);
int32_t KoGetSectors(int32_t reader, void* buffer, int32_t firstLba, int32_t count);
int32_t KoGetSectorsClose(int32_t reader);

/* ======================================================================
 * WAV audio
 * ====================================================================== */

/* Kinds reported by KoAudioInfo. */
#define KO_AUDIO_KIND_NONE (-1)
#define KO_AUDIO_KIND_WAVE 2

/* Sample-format codes: 0 is CD audio (44100 Hz, 16-bit, stereo), also used for
 * decoded audio; -1 is a format that cannot be recorded. */
#define KO_SAMPLE_FORMAT_CD 0
#define KO_SAMPLE_FORMAT_NONE (-1)

/* Size of the title and artist buffers of KoAudioInfo, terminating zero
 * included; longer texts are cut to it. */
#define KO_AUDIO_TEXT_SIZE 1024

/* A WAV writer; 0 is never a valid writer. */
typedef uint32_t KoWAVWriter;

int32_t KoAudioInfo(const char* path, int32_t* kind, int32_t* sampleFormat,
                    int32_t* bitsPerSample, int32_t* rate, int32_t* channels, int32_t* bitRate,
                    int32_t* lengthSectors, int32_t* lengthMs, char* title, char* artist,
                    uint32_t* dataOffset);
/* title and artist may be null; each at most 2048 bytes. */
int32_t KoWAVWriteOpen(KoWAVWriter* writer, const char* path, const char* title,
                       const char* artist);
int32_t KoWAVWrite(KoWAVWriter writer, const void* data, int32_t byteCount);
int32_t KoWAVWriteClose(KoWAVWriter writer);

/* ======================================================================
 * File-system tree: ISO 9660, Joliet and UDF 1.02 volumes built on the fly
 * ====================================================================== */

/* KoFSCompute flags; several naming levels combine. The ISO part is written
 * with either ISO bit, the Joliet part with either Joliet bit; when both bits
 * of a pair are set, Level 1 and the 64-character rule win. */
#define KO_FS_MODE2 0x1u          /* Mode 2 XA Form 1 sectors of 2336 bytes */
#define KO_FS_ISO_LEVEL1 0x10u
#define KO_FS_ISO_RELAXED 0x20u
#define KO_FS_JOLIET 0x40u        /* up to 64 characters */
#define KO_FS_JOLIET_LONG 0x80u   /* up to 108 characters */
#define KO_FS_UDF 0x1000u         /* any of 0x7000: a UDF 1.02 bridge over the same file data */
#define KO_FS_NO_DVD_ORDER 0x8000u
#define KO_FS_PAD_END 0x10000u

/* Extra flags of KoFSNewDirEx and KoFSNewFileEx. */
#define KO_FS_NODE_HIDDEN 0x100u

/* KoFSNewFile's fixedLba: 0 lays the file out with the others, a positive value
 * is a sector offset from the start of the data area, and with this bit the
 * low 31 bits are the absolute address of data in an earlier session. */
#define KO_FS_FIXED_IMPORTED 0x80000000u

/* Limits: a destination path holds at most 511 bytes; its components are not
 * empty, ".", ".." or with control characters (22). Extra bytes at most 200. */
#define KO_FS_PATH_MAX 511
#define KO_FS_EXTRA_MAX 200
/* KoFSCompute's code for a tree beyond what the on-disc formats can number:
 * more than 65535 directories, children of one directory, or sectors of one
 * directory extent, or an image above 2^32 sectors. */
#define KO_FS_TREE_TOO_LARGE 32
/* KoFSCompute's code, with KO_FS_UDF, for a name whose UDF identifier would
 * exceed 255 bytes: more than 254 characters when all lie below U+0100, else
 * more than 127 UTF-16 units. Names are never cut; the caller shortens them.
 * A file that needs more than 217 UDF extents (about 217 GiB) gives
 * KO_FS_TREE_TOO_LARGE. */
#define KO_FS_NAME_TOO_LONG 22

/* Times are seconds since 1970 UTC; on disc they are clamped to 1970..2106. */
int32_t KoFSInit(KoFSHandle* handle);
/* Refused with 29 while an input made from the volume is open. */
int32_t KoFSEnd(KoFSHandle handle);
/* 102 when the directory exists (or the path ends at a file). */
int32_t KoFSNewDir(KoFSHandle handle, const char* path, int64_t createTime, uint32_t extraLength,
                   const void* extra);
int32_t KoFSNewDirEx(KoFSHandle handle, const char* path, int64_t createTime, uint32_t extraLength,
                     const void* extra, uint32_t extraFlags);
/* 205 when an entry with that path exists: a file with an older modification
 * time is replaced, a directory never. A path through a file gives 205 too. */
int32_t KoFSNewFile(KoFSHandle handle, const char* path, const char* source, int64_t createTime,
                    int64_t modifyTime, uint32_t sizeHigh, uint32_t sizeLow, uint32_t fixedLba,
                    uint32_t extraLength, const void* extra);
int32_t KoFSNewFileEx(KoFSHandle handle, const char* path, const char* source, int64_t createTime,
                      int64_t modifyTime, uint32_t sizeHigh, uint32_t sizeLow, uint32_t fixedLba,
                      uint32_t extraLength, const void* extra, uint32_t extraFlags);
/* Strings are UTF-8; each non-null one is measured in the OEM code page: the
 * volume identifier at most 32 bytes, publisher, preparer, application at most
 * 128 (else 22, earlier strings stay stored). The seven further strings are
 * traced only. */
int32_t KoFSSetStrings(KoFSHandle handle, const char* volumeId, const char* publisher,
                       const char* preparer, const char* application, const char* s5, const char* s6,
                       const char* s7, const char* s8, const char* s9, const char* s10,
                       const char* s11);
int32_t KoFSSort(KoFSHandle handle);
/* where < 1: the image starts at sector -where; where >= 1: a drive handle whose
 * disc information gives the start. dvdOrdered (may be null) receives 1 when
 * the DVD-Video/DVD-Audio placement was made (only with KO_FS_UDF, not with
 * KO_FS_NO_DVD_ORDER): the files of VIDEO_TS and AUDIO_TS then lie where their
 * IFOs say, shifted by padSectors sectors (normally 0; the sectors before the
 * first of them are 0xFF). A volume that grows in place (after
 * KoFSLoadExisting on an overwritable DVD) starts its new area after the old
 * file system, on a multiple of 16, whatever where says; 26 when the old end
 * is unknown or an old file lies in sectors 0..271, which the growth rewrites. */
int32_t KoFSCompute(KoFSHandle handle, int32_t where, uint32_t flags, int32_t* dvdOrdered,
                    uint32_t padSectors);
/* Looks a destination path up as insertion does (without regard to ASCII case):
 * 0 and what is there (isFolder; the source path of a file, cut to sourceSize
 * bytes with its NUL), or 202 when nothing is. Callers use it to tell two
 * sources apart before one would replace the other. */
int32_t KoFSFindEntry(KoFSHandle handle, const char* path, int32_t* isFolder, char* source, uint32_t sourceSize);
/* The computed image: its size in sectors and the bytes of each sector (2048,
 * or 2336 with KO_FS_MODE2). 23 before KoFSCompute. For a file system grown
 * in place the size is the disc's end address once it has grown; the input
 * of KoInputFSOpen produces fewer sectors (its imageSize). */
int32_t KoFSGetImageInfo(KoFSHandle handle, uint32_t* totalSectors, uint32_t* sectorSize);

/* Loads the tree of the session whose track is trackIndex (into the disc's
 * track table; the disc information must have been read, else 23): UDF
 * first, else the Joliet hierarchy, else the primary ISO 9660 one, named by
 * its Rock Ridge entries when its root announces them. Files come
 * in with the source "bogus", their recorded address with
 * KO_FS_FIXED_IMPORTED and their hidden flag; they are never read. On a
 * DVD+RW, or a DVD-RW in restricted overwrite, the volume then grows in place
 * (session mode 2). 26 when no file system can be followed, 25 for a
 * directory above 64 MiB, more than 2^20 entries or more than 128 MiB held
 * while walking, 205 for two files of one
 * path, reader errors as they come; entries imported before an error stay.
 * Names no path may hold (separators, control characters, "." and "..") and
 * kinds no tree holds (links, devices, associated or interleaved files) are
 * left out and counted (KoFSGetImportInfo); so is the later of two Rock Ridge
 * names that differ in case alone. reserved: 0. */
int32_t KoFSLoadExisting(KoFSHandle handle, KoDriveHandle drive, int32_t trackIndex, uint32_t reserved);

/* What the last KoFSLoadExisting found (each pointer may be null). */
#define KO_FS_FROM_NOTHING 0
#define KO_FS_FROM_ISO 1
#define KO_FS_FROM_JOLIET 2
#define KO_FS_FROM_UDF 3
#define KO_FS_FROM_ROCK_RIDGE 4 /* the ISO 9660 tree, named by its Rock Ridge entries */
/* from: KO_FS_FROM_*; skipped: entries left out; fsEnd: the first sector after
 * the file system that was read; sessionMode: 0, or 2 when the tree grows in
 * place; inPlaceStart: where the new area then starts (0 otherwise). */
int32_t KoFSGetImportInfo(KoFSHandle handle, int32_t* from, uint32_t* skipped, uint32_t* fsEnd,
                          uint32_t* sessionMode, uint32_t* inPlaceStart);

/* Every entry of the tree in pre-order (children in slot order: sorted after
 * KoFSSort or KoFSCompute): its path from the root ("\dir\name"), whether
 * it is a folder, its size, its fixed address as given (KO_FS_FIXED_IMPORTED
 * and the address for imported files) and its node flags (0x4 imported, 0x100
 * hidden). The callback returns non-zero to go on; zero ends the walk with 28.
 * It must not change the tree. */
typedef int32_t (*KoFSEntryCallback)(void* context, const char* path, int32_t isFolder, uint32_t sizeHigh,
                                     uint32_t sizeLow, uint32_t fixedLba, uint32_t flags);
int32_t KoFSEnumerate(KoFSHandle handle, void* context, KoFSEntryCallback callback);
#define KO_FS_NODE_IMPORTED 0x4u

/* ======================================================================
 * Inputs, the transfer buffer, DiscImage jobs, job status and stop
 * ====================================================================== */

/* An input: what a disc to be produced holds and where its sectors come from.
 * Input handles are numbers from a table of open inputs (never 0). */
typedef uint32_t KoInputHandle;

/* Session flags beyond the write mode and closing above. */
#define KO_SES_WRITE_FROM_ZERO 0x40u /* set by KoInputFSOpen for a file system grown in place */
#define KO_SES_CLOSING_VARIANT 0x400u

/* Track flags beyond the blockings. */
#define KO_TRK_PACKET 0x10000u
#define KO_TRK_COPY_PROTECTED 0x40000u
#define KO_TRK_RESERVED 0x80000u
#define KO_TRK_PADDING 0x400000u /* described, never given data */

/* Source kinds of list tracks. */
#define KO_INPUT_RAW_FILE 1
#define KO_INPUT_WAV_FILE 2
#define KO_INPUT_CALLBACK 16

/* Callback operations: open (no buffer), read up to byteCount bytes, close.
 * A read that delivers 0 bytes ends the source (silence follows); more than
 * asked is an error (22). Called only from the input thread. */
#define KO_CALLBACK_OPEN 1
#define KO_CALLBACK_READ 2
#define KO_CALLBACK_CLOSE 3
typedef int32_t (*KoInputCallBack)(void* context, int32_t operation, void* buffer, uint32_t byteCount,
                                   uint32_t* delivered);

/* A list path may end with 0x1E "first" 0x1E "length": the track is `length`
 * sectors read from sector `first` of the file. */
#define KO_LIST_SUFFIX_SEPARATOR '\x1E'

/* The failing path of KoInputComoVa: up to 513 characters and the NUL. */
#define KO_FAILING_PATH_SIZE 514

/* KoInputStart's buffer parameter: MiB in the low 16 bits (at least 1),
 * sectors per slot in the high 16 (below 16 means 16); 16 to 4096 slots. */
#define KO_INPUT_BUFFER(mib, slotSectors) (((uint32_t)(slotSectors) << 16) | ((uint32_t)(mib) & 0xFFFFu))

/* Input-thread terminated trace results. */
#define KO_INPUT_FINISHED 1002
#define KO_INPUT_FAILED 1004

/* Job states and phases. */
#define KO_JOB_NONE (-1)
#define KO_JOB_STARTING 0
#define KO_JOB_RUNNING 1
#define KO_JOB_FINISHED 2
#define KO_JOB_STOPPED 3
#define KO_JOB_FAILED 4
#define KO_PHASE_INITIALIZING 1001
#define KO_PHASE_POWER_CALIBRATION 1002
#define KO_PHASE_LEAD_IN 1003
#define KO_PHASE_SYNC_CACHE 1004
#define KO_PHASE_LEAD_OUT 1005
#define KO_PHASE_TERMINATING 1006
#define KO_PHASE_ERASING 1007

int32_t KoInputDriveOpen(KoInputHandle* input, int32_t* next, int32_t* total, KoDriveHandle drive,
                         int32_t readSpeed, uint32_t readerFlags);
int32_t KoInputDIOpen(KoInputHandle* input, int32_t* next, int32_t* total, const char* path, uint32_t flags);
/* 22 while no file-system generator is registered or the handle holds no computed tree.
 * imageSize: the sectors the input produces. For a file system grown in place
 * (after KoFSLoadExisting on an overwritable DVD) those are the new area and
 * the 272 header sectors, written last; next is then the new area's end. */
int32_t KoInputFSOpen(KoInputHandle* input, int32_t* next, int32_t* imageSize, KoFSHandle fs,
                      uint32_t sessionFlags);
int32_t KoInputListOpen(KoInputHandle* input, uint32_t flags, uint32_t sessionFlags, const char* upc,
                        const char* cdText);
int32_t KoInputListAdd(KoInputHandle input, int32_t* next, int32_t* total, const char* path, int32_t type,
                       int32_t bytesPerSector, int32_t pregap, uint32_t flags, const char* isrc,
                       const char* cdText);
int32_t KoInputListAddCallBack(KoInputHandle input, int32_t* next, int32_t* total, void* context,
                               KoInputCallBack callBack, int32_t kind, int32_t sampleFormat,
                               int32_t lengthSectors, int32_t pregap, uint32_t flags, const char* isrc,
                               const char* cdText);

int32_t KoInputStart(KoInputHandle input, uint32_t bufferParameter);
int32_t KoInputEnd(KoInputHandle input);
int32_t KoInputClose(KoInputHandle input);
/* 2 while opened or running, 0 finished, the input's error when it failed;
 * failingPath (KO_FAILING_PATH_SIZE bytes) is filled only then. */
int32_t KoInputComoVa(KoInputHandle input, int32_t* oldest, int32_t* produced, char* failingPath);

/* Starts a DiscImage job writing the image of `input` to the descriptor
 * `path` (its data files beside it). Returns once the job runs; the job
 * handle has the drive form and serves KoComoVa and KoStop only. 32 for a
 * file-system input that grows a disc's file system in place (it is only
 * recorded onto that disc). */
int32_t KoDI(const char* path, KoDriveHandle* job, KoInputHandle input, uint32_t flags);

/* A job's state: 2 running, 0 finished, 28 stopped, the error when it failed,
 * 23 when the handle never ran a job. Speed in tenths of the medium's 1x. */
int32_t KoComoVa(KoDriveHandle job, int32_t* phase, int32_t* sectorsDone, int32_t* totalSectors,
                 int32_t* speed, int32_t* bufferFill);
int32_t KoStop(KoDriveHandle job);

/* ======================================================================
 * Recording, verify and erase jobs
 * ====================================================================== */

/* Record flags (last argument of KoRecord). */
#define KO_REC_TEST 0x1u              /* simulation: the disc stays blank */
#define KO_REC_VERIFY 0x2u            /* read the disc back and compare it with the input */
#define KO_REC_BUFE 0x4u              /* buffer-underrun protection */
#define KO_REC_CLOSE_AFTER_FAILURE 0x8u
#define KO_REC_MEASURE_FILL 0x10u     /* the drive buffer's fill every tenth write */

/* Erase flags (last argument of KoEraseDisc). */
#define KO_ERASE_QUICK 0x0u
#define KO_ERASE_FULL 0x1u

/* Starts a record (or verify) job of `input` on the drive; returns once the
 * job runs. Speed in tenths of the medium's 1x, KO_SPEED_MAX or KO_SPEED_1X.
 * The job is polled with KoComoVa and stopped with KoStop on the drive handle. */
int32_t KoRecord(KoDriveHandle drive, KoInputHandle input, int32_t speed, uint32_t flags);
/* Starts an erase job on a CD-RW, DVD-RW, DVD+RW or DVD-RAM (26 for others). */
int32_t KoEraseDisc(KoDriveHandle drive, int32_t speed, uint32_t flags);

/* ======================================================================
 * DiscImage files: check, track facts, delete
 * ====================================================================== */

/* A DiscImage is a descriptor (a profile file, usually ".di") and part files
 * named descriptor + track number ("%02d") + part letter ('a' ..), each holding
 * at most KO_DI_PART_SECTORS sectors unless the image was made unsplit. */
#define KO_DI_PART_SECTORS 524288
#define KO_DI_NO_SPLIT 0x20u              /* job flag: one data file per track */
#define KO_DI_DESCRIPTION_SIZE 64         /* description text of KoDICheck */

/* Checks the CheckKey and contents of the descriptor (30 when it is missing,
 * wrong or unsound) and that every track's part files are there (26 for a
 * missing one) and whole sectors, no more than the track (30). files counts
 * the descriptor and the parts; sizeKB is the track data; description holds
 * KO_DI_DESCRIPTION_SIZE bytes, for example " CD (Session:1 Track:2)". */
int32_t KoDICheck(const char* path, int32_t* files, int32_t* sizeKB, char* description);
/* The facts of track index (from 0) of a checked image; 22 for an index
 * outside the image. isrc holds KO_ISRC_SIZE bytes, cdText KO_CDTEXT_TEXT_SIZE
 * (a CD-Text text of one block). */
int32_t KoGetDITrackInfo(const char* path, int32_t track, int32_t* start, int32_t* length, int32_t* blocking,
                         int32_t* pregap, char* isrc, char* cdText, uint32_t* flags);
/* Deletes the part files and the descriptor; 0 also when nothing was there. */
int32_t KoDIDelete(const char* path);

/* ======================================================================
 * CUE sheets
 * ====================================================================== */

/* Messages of KoReadCueSheet, turned into texts by the application:
 * 196 "Not found", 186 "Invalid or corrupted BIN/CUE image ...". */
#define KO_CUE_MSG_NOT_FOUND 196
#define KO_CUE_MSG_INVALID 186
/* A text area of this size always holds the result (99 tracks with paths
 * of 512 characters). */
#define KO_CUE_TEXT_SIZE 65536

/* Reads the CUE sheet at cuePath. Returns 1 on success: text holds the
 * description, its terminating zero, then the track table (one line per
 * track, "number|BIN path|mode A/1/2|2352|pregap|start|length(%08d)\r\n").
 * Returns 0 on failure: text holds the message number ("196" or "186"), a
 * zero, and a detail line ("line 7: ..."). An empty path gives an empty text
 * and 0. 23 when the engine is not started. */
int32_t KoReadCueSheet(char* text, int32_t textSize, const char* cuePath, int32_t durationDetail);
/* What the sheet says beyond the table, for the recording action: one line
 * per item, "CATALOG|n", "CDTEXTFILE|path", "TEXT|track|title|performer|
 * songwriter" (track 0 for the disc), "ISRC|track|code", "FLAGS|track|DCP 4CH
 * PRE SCMS". '|' and control characters in texts read as '?'. Results as
 * KoReadCueSheet. */
int32_t KoReadCueSheetTexts(char* text, int32_t textSize, const char* cuePath);
/* A list input recording the sheet's BIN/CUE image: Session At Once, closed
 * (0x1202, or 0x2202 with a MODE2 track), each track a raw 2352-byte region
 * of its file with the sheet's pregap, the blocking of its mode (pre-emphasis
 * from FLAGS PRE), the catalogue number as UPC and the sheet's CD-Text.
 * next and total as KoInputListAdd reports them. 202 for a sheet that is not
 * there, 22 for one KoReadCueSheet refuses, or the list functions' results. */
int32_t KoInputCueOpen(KoInputHandle* input, int32_t* next, int32_t* total, const char* cuePath);

#ifdef __cplusplus
}
#endif

#endif /* KOKIT_H */
