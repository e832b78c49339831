// The decoder behind a callback track: operations 1 open, 2 read, 3 close.
//
// Reads come in whatever sizes the input thread asks for (a slot of sectors,
// or odd byte counts); decoded frames rarely match them. What a read does not
// take waits in the pending buffer for the next one, so nothing is lost or
// repeated, and a read past the end is filled with silence.
#include <cstring>

#include "glue.h"
#include "pcm_stream.h"

namespace ko::audio::glue {

struct Decoder::State {
    detail::Origin origin;
    std::unique_ptr<detail::PcmStream> stream;
    std::vector<uint8_t> pending;
    size_t pos = 0;
};

Decoder::Decoder() : state_(std::make_unique<State>()) {}
Decoder::~Decoder() = default;

std::unique_ptr<Decoder> Decoder::forFile(const std::string& path) {
    std::unique_ptr<Decoder> d(new Decoder());
    d->state_->origin.path = path;
    return d;
}

std::unique_ptr<Decoder> Decoder::forMemory(std::span<const uint8_t> data) {
    std::unique_ptr<Decoder> d(new Decoder());
    d->state_->origin.memory = data;
    d->state_->origin.inMemory = true;
    return d;
}

int32_t Decoder::operate(int32_t operation, void* buffer, uint32_t length, uint32_t* delivered) {
    State& s = *state_;
    if (delivered) *delivered = 0;
    switch (operation) {
        case 1: {
            // An input restarts for every copy: open again from the start.
            s.stream = std::make_unique<detail::PcmStream>();
            s.pending.clear();
            s.pos = 0;
            const int32_t r = s.stream->open(s.origin);
            if (r != 0) s.stream.reset();
            return r;
        }
        case 2: {
            if (!s.stream || (length > 0 && !buffer)) return 22;
            const size_t want = size_t(length);
            if (s.pos > 0) {
                s.pending.erase(s.pending.begin(), s.pending.begin() + std::ptrdiff_t(s.pos));
                s.pos = 0;
            }
            if (s.pending.size() < want && !s.stream->ended()) {
                const int32_t r = s.stream->fill(s.pending, want);
                if (r != 0) return r;
            }
            const size_t have = std::min(want, s.pending.size());
            auto* out = static_cast<uint8_t*>(buffer);
            if (have) std::memcpy(out, s.pending.data(), have);
            if (have < want) std::memset(out + have, 0, want - have);
            s.pos = have;
            if (delivered) *delivered = length;
            return 0;
        }
        case 3:
            if (!s.stream) return 22;
            s.stream.reset();
            s.pending.clear();
            s.pending.shrink_to_fit();
            s.pos = 0;
            return 0;
    }
    return 22;
}

}  // namespace ko::audio::glue
