// The disc-information calls without their trace lines, for the engine's own users.
#pragma once
#include <cstdint>

namespace ko::disc {

// Four queries, each addressed by a drive number, going from the whole disc down to one session or
// one track. Results come back through caller-supplied pointers and character buffers; no buffer
// size is passed, so the caller must provide enough room for the strings.
int32_t basicInfo(int32_t drive, int32_t* discType, int32_t* blank, int32_t* writable, int32_t* freeSectors,
                  char* typeName);
int32_t advancedInfo(int32_t drive, int32_t* sessions, int32_t* tracks, int32_t* nextWritable,
                     int32_t* rewritable, int32_t* readSpeeds, int32_t* writeSpeeds, uint8_t* discId,
                     int32_t* contentProtected, char* upc, char* cdText, int32_t* leadInStart, int32_t* reserved,
                     int32_t* testWrite);
int32_t sessionInfo(int32_t drive, int32_t session, int32_t* firstTrack, int32_t* trackCount, uint32_t* flags);
int32_t trackInfo(int32_t drive, int32_t track, int32_t* start, int32_t* length, int32_t* pregap, char* isrc,
                  char* cdText, uint32_t* flags);

}  // namespace ko::disc
