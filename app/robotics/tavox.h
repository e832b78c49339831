/*
 * The robotics plug-in interface: one entry point, "TavoxEntry", in a shared
 * library "Tavox.so" beside the program.
 *
 *   int32_t TavoxEntry(void* context, const TavoxHost* host, int32_t command, void* record);
 *
 * `context` is the plug-in's own value: null at command 11, afterwards what the
 * plug-in stored in TavoxStart.context. `host` is the program's table of
 * services (it stands where the window would). `record` is the command's
 * record; every record starts with its size in bytes, so a plug-in built
 * against a shorter record reads only what it knows. The result is non-zero
 * for success.
 *
 * Texts are UTF-8 and fixed-size; the program terminates every text the
 * plug-in returned at the last byte of its field, so a plug-in that fills a
 * field completely loses its last character but never makes the program read
 * past the field. Labels beyond the drive count are ignored.
 */
#ifndef TAVOX_H
#define TAVOX_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define TAVOX_MAX_DRIVES 26
#define TAVOX_BLOCK_SIZE 1024
#define TAVOX_PARAMETER_SIZE 512
#define TAVOX_NAME_SIZE 64
#define TAVOX_TEXT_SIZE 128
#define TAVOX_LABEL_SIZE 32

/* Commands the program sends. */
#define TAVOX_START 11
#define TAVOX_DRIVES_CHANGED 12
#define TAVOX_EXIT 14
#define TAVOX_SETUP 21
#define TAVOX_RUN_START 22
#define TAVOX_RUN_END 23
#define TAVOX_LOAD 31
#define TAVOX_UNLOAD 32
#define TAVOX_REJECT 33
#define TAVOX_OPTIONS 41
#define TAVOX_CUSTOMIZE 42
#define TAVOX_CALIBRATE 43
#define TAVOX_ABOUT 51

/* One drive as the plug-in sees it. The last three values are the drive
 * handle (the plug-in names the drive by it in its requests), the media bits
 * and the capability bits of the drive description. */
typedef struct TavoxDrive {
    uint32_t size;
    char busName[16];
    int32_t bus, target, lun;
    int32_t busType;
    char vendor[12];
    char product[20];
    int32_t handle;
    uint32_t mediaBits;
    uint32_t capabilities;
} TavoxDrive;

typedef struct TavoxMenuItem {
    char text[TAVOX_NAME_SIZE];
    int32_t show; /* in: the program's default; out: 0 hides the item */
} TavoxMenuItem;

/* Command 11. In: block, menu items (Options, Customize, Calibrate, About),
 * drives. Out: everything after `drives`, and context. */
typedef struct TavoxStart {
    uint32_t size;
    uint8_t block[TAVOX_BLOCK_SIZE];
    TavoxMenuItem items[4];
    int32_t driveCount;
    TavoxDrive drives[TAVOX_MAX_DRIVES];
    void* context;
    char name[TAVOX_NAME_SIZE];
    int32_t multiDrive;
    char menuTitle[TAVOX_NAME_SIZE];
    char statusText[TAVOX_TEXT_SIZE];
    /* A drive with a non-empty label is served by the robot (robotic). */
    char labels[TAVOX_MAX_DRIVES][TAVOX_LABEL_SIZE];
} TavoxStart;

/* Command 12 and the menu commands 41-43 (51 gets none of the drives). */
typedef struct TavoxDrives {
    uint32_t size;
    int32_t driveCount;
    TavoxDrive drives[TAVOX_MAX_DRIVES];
    char labels[TAVOX_MAX_DRIVES][TAVOX_LABEL_SIZE];
} TavoxDrives;

/* Command 14: the plug-in fills the block the settings keep. */
typedef struct TavoxExit {
    uint32_t size;
    uint8_t block[TAVOX_BLOCK_SIZE];
} TavoxExit;

/* Commands 21, 22, 23. */
typedef struct TavoxRun {
    uint32_t size;
    int32_t actionId;
    char caption[TAVOX_TEXT_SIZE];
    int32_t copies;
    int32_t cancel;
    uint8_t parameters[TAVOX_PARAMETER_SIZE];
    int32_t driveCount;
    TavoxDrive drives[TAVOX_MAX_DRIVES];
} TavoxRun;

/* Commands 31, 32, 33: one drive. */
typedef struct TavoxDisc {
    uint32_t size;
    int32_t actionId;
    char caption[TAVOX_TEXT_SIZE];
    int32_t copies;
    uint8_t parameters[TAVOX_PARAMETER_SIZE];
    TavoxDrive drive;
    int32_t driveCount;
    int32_t done;     /* discs finished so far */
    int32_t failed;   /* discs rejected so far */
} TavoxDisc;

/* Request 1095. */
#define TAVOX_SERIAL_OPEN 1
#define TAVOX_SERIAL_CLOSE 2
#define TAVOX_SERIAL_READ 3
#define TAVOX_SERIAL_WRITE 4
typedef struct TavoxSerial {
    uint32_t size;
    int32_t operation;
    int32_t port;       /* n of "COM%d" */
    int32_t baud, byteSize, parity, stopBits; /* parity 0 none, 1 odd, 2 even; stopBits 0 one, 2 two */
    int32_t showLog;
    char logTitle[TAVOX_NAME_SIZE];
    uint8_t* data;
    int32_t length;
    int32_t timeoutMs;
} TavoxSerial;

/* Request 1105: one command block to "@bus:target:lun". */
typedef struct TavoxCommand {
    uint32_t size;
    int32_t bus, target, lun;
    uint8_t cdb[16];
    uint32_t cdbLength;
    int32_t direction; /* as KoCommand */
    void* buffer;
    uint32_t length;
    uint32_t timeoutSeconds;
} TavoxCommand;

/* The program's services. Engine results come back in their low 28 bits. The
 * drive requests (1075-1079) and 1105 run on the caller's thread; the status
 * text and events are posted to the user-interface thread and return at once. */
typedef struct TavoxHost {
    uint32_t size;
    void* self;
    int32_t (*eject)(void* self, int32_t handle, int32_t mode);          /* 1075 */
    int32_t (*readyStatus)(void* self, int32_t handle);                  /* 1076 */
    int32_t (*mediumStatus)(void* self, int32_t handle);                 /* 1077 */
    int32_t (*resetDrive)(void* self, int32_t handle);                   /* 1079 */
    void (*statusText)(void* self, const char* text);                    /* 1085 */
    void (*event)(void* self, int32_t kind, const char* text);           /* 1086 */
    int32_t (*serial)(void* self, TavoxSerial* request);                 /* 1095 */
    int32_t (*command)(void* self, const TavoxCommand* request);         /* 1105 */
} TavoxHost;

typedef int32_t (*TavoxEntryFunction)(void* context, const TavoxHost* host, int32_t command, void* record);

#ifdef __cplusplus
}
#endif

#endif
