// Audio input over PulseAudio: microphones are the sources that monitor no sink, the system audio is the
// monitor of the default sink. Each query opens a short connection of its own and each stream a connection
// with its own threaded main loop (its capture thread), so that the idle program holds nothing open.
#pragma once

#include <memory>

#include "platform/audio_input.h"

namespace tavolet::platform::pulse {

std::shared_ptr<AudioInput> make_pulse_audio_input();

}  // namespace tavolet::platform::pulse
