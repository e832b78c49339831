// WAV audio inside the engine: the sample-format codes, their conversion to
// CD audio, and the description of a WAV file.
//
// CD audio is 44100 Hz, 16-bit little-endian stereo: 588 frames of 4 bytes in
// a 2352-byte sector. A sample-format code names one of the source formats a
// track may be recorded from; the input thread reads the source bytes of a
// run of sectors and converts them in place with convertToCdAudio.
//
// Resampling is by frame repetition (or, above 44100 Hz, by dropping frames):
// the source frames of a run of sectors are spread evenly over its output
// frames. Which source frames belong to which sectors is fixed by the sector
// position alone, so a track converts to the same samples whatever the size
// of the runs it is read in, and its length never drifts.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace ko::formats {

inline constexpr uint32_t kCdSectorBytes = 2352;
inline constexpr uint32_t kCdFramesPerSector = 588;
inline constexpr uint32_t kCdRate = 44100;

// Sample-format code of CD audio itself (also used for decoded audio).
inline constexpr int32_t kCdAudioCode = 0;
inline constexpr int32_t kNoSampleFormat = -1;

// One row of the code table. num/den is the conversion ratio: CD bytes =
// source bytes x num / den.
struct SampleFormat {
    int32_t code;
    uint32_t rate;
    uint16_t bits;      // 8 or 16
    uint16_t channels;  // 1 or 2
    uint32_t num;
    uint32_t den;
    constexpr uint32_t frameBytes() const { return uint32_t(bits / 8) * channels; }
};

// Every code that converts, in code order.
std::span<const SampleFormat> sampleFormats();
// The row of a code, or null for -1, 31 and anything else without a conversion.
const SampleFormat* findSampleFormat(int32_t code);
// The code of a source format: 8 or 16 bits, 1 or 2 channels, one of the
// nine rates 8000 ... 48000. Anything else is -1.
int32_t sampleFormatCode(uint32_t rate, uint32_t bits, uint32_t channels);
// The conversion ratio of a code; false (and num = den = 0) for an unknown code.
bool conversionRatio(int32_t code, uint32_t& num, uint32_t& den);

// Source bytes that make up sectors [firstSector, firstSector + sectors) of a
// track: whole frames, the same split whatever the run sizes. 0 for an unknown code.
uint64_t sourceBytes(int32_t code, uint64_t firstSector, uint32_t sectors);
// Bytes the buffer of a conversion must hold: the larger of the source bytes
// and the CD bytes. Only 48000 Hz 16-bit stereo (code 35) needs more than the
// CD bytes: 2560 source bytes a sector.
uint64_t conversionBufferBytes(int32_t code, uint64_t firstSector, uint32_t sectors);
// Whole CD sectors that dataBytes of source samples give. The sourceBytes of
// those sectors never exceed dataBytes.
uint32_t cdSectors(int32_t code, uint64_t dataBytes);

// Converts, in place, the source bytes of sectors [firstSector, firstSector +
// sectors) held at the start of buffer into sectors x 2352 bytes of CD audio.
// bytesRead is how many source bytes the caller got (normally
// sourceBytes(code, firstSector, sectors)); missing bytes at the end count as
// silence and extra bytes are ignored. The buffer must hold
// conversionBufferBytes(...). No allocation. 0, or 22 for an unknown code or a
// buffer too small.
int32_t convertToCdAudio(int32_t code, std::span<uint8_t> buffer, uint64_t firstSector,
                         uint32_t sectors, size_t bytesRead);

// The most sectors whose conversion fits a buffer of bufferBytes, at any
// position in a track (a transfer slot of n x 2448 bytes holds n sectors of
// every code but 35).
uint32_t sectorsFitting(int32_t code, size_t bufferBytes);

// Reads sectors [firstSector, firstSector + sectors) of a WAV track whose
// samples start at dataOffset in fd, and converts them in place in buffer
// (which must hold conversionBufferBytes). A file that ends early gives
// silence for the missing samples and 204. 0, a file error, or 22.
int32_t readCdAudio(int fd, uint64_t dataOffset, int32_t code, uint64_t firstSector,
                    uint32_t sectors, std::span<uint8_t> buffer);

// What KoAudioInfo reports about a file.
struct WavDescription {
    int32_t kind = -1;  // 2 for a PCM WAVE file, else -1
    int32_t code = kNoSampleFormat;
    int32_t bits = 0;
    int32_t rate = 0;
    int32_t channels = 0;
    int32_t bitRate = 0;
    int32_t sectors = 0;
    int32_t milliseconds = 0;
    uint32_t dataOffset = 0;
    uint64_t dataBytes = 0;
};

inline constexpr int32_t kKindWave = 2;
inline constexpr int32_t kKindNone = -1;

// Buffer a caller gives for a title or an artist, terminating zero included.
inline constexpr size_t kAudioTextSize = 1024;  // KO_AUDIO_TEXT_SIZE

// Describes the WAV file open on fd (a regular file). title and artist, when
// not empty spans, receive the INFO texts cut to their size (always
// terminated). Never reads past the file's end. 0, or a file error.
int32_t describeWav(int fd, WavDescription& out, std::span<char> title, std::span<char> artist);

}  // namespace ko::formats
