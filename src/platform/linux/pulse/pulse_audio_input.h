// Audio input over PulseAudio: microphones are the sources that monitor no sink, the system audio is the
// monitor of the default sink. Each query opens a short connection of its own and each stream a connection
// with its own threaded main loop (its capture thread), so that the idle program holds nothing open.
#pragma once

#include <chrono>
#include <memory>

#include "platform/audio_input.h"

namespace tavolet::platform::pulse {

// The server delivers a stream's audio in fragments of this length. A recording gains nothing from short
// ones (the writer holds audio for the other stream anyway) and pays for each wake-up and chunk.
inline constexpr std::chrono::microseconds kDefaultFragment{100'000};

std::shared_ptr<AudioInput> make_pulse_audio_input(std::chrono::microseconds fragment = kDefaultFragment);

}  // namespace tavolet::platform::pulse
