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

/* ======================================================================
 * Profile files
 * ====================================================================== */

/* ======================================================================
 * Files, events and system services
 * ====================================================================== */

/* ======================================================================
 * Device access: commands, drive scan, description, control, command log
 * ====================================================================== */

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
